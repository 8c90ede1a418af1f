// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound clients: it
// records every request with the connection it came on and answers through a
// handler. Bodies are read by Content-Length.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace qorvsdk::pooledhttp::httptest {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: origin form "/x?y" or, through a proxy, absolute form
  Headers headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...

  std::string Header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this answer
  // A slow peer: wait this long before answering at all, then send the body
  // one byte at a time, drip apart (both cut short when the server stops).
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds drip{0};
};

// The parameters of an "Authorization: Digest a=b, c="d"" header (empty for
// any other scheme).
std::map<std::string, std::string> DigestParams(const std::string& header);
// Lower-case hex MD5 of s.
std::string MD5Hex(const std::string& s);
// The response a client must send for HTTP digest authentication (MD5, with
// qop) with the parameters of its Authorization header; fakes compare it with
// the header's "response".
std::string DigestResponse(const std::string& method, const std::map<std::string, std::string>& params,
                           const std::string& user, const std::string& realm, const std::string& password);

// Answers that an outside API under an attacker's control may send, each of
// which a client must survive at a cost bounded by its own caps: 20 MB of
// "[" (status 200), nesting deep enough to refuse but under any cap, and a
// 20 MB error answer (status 400). Bodies are built once and shared.
struct HostileAnswer {
  std::string name;
  int status;
  const std::string* body;
};
const std::vector<HostileAnswer>& HostileAnswers();

class Server {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  std::vector<ServerRequest> Requests() const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, int conn_id);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qorvsdk::pooledhttp::httptest
