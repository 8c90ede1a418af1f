/*
 * Runs a small HTTP/1.1 server on a loopback port for tests, with helpers for checking digest
 * authentication and a set of oversized or deeply nested answers. One thread accepts connections
 * and starts a thread for each, which reads requests, passes them to the handler, records them and
 * writes the answer. The mutex guards the recorded requests, the connection descriptors and the
 * thread list. Connection threads only shut their sockets down; Stop closes the descriptors after
 * joining the threads.
 */
#include "qorv-sdk/pooledhttp/httptest.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"

namespace qorvsdk::pooledhttp::httptest {

// Splits a Digest header into its parameters: Digest username="a, b", nc=00000001 gives username
// "a, b" and nc "00000001". Quoted values may contain commas, which is why splitting on commas
// alone would not do. Another scheme gives an empty map, and a repeated key keeps its last value.
std::map<std::string, std::string> DigestParams(const std::string& header) {
  std::map<std::string, std::string> m;
  std::string_view s(header);
  if (s.rfind("Digest ", 0) != 0) return m;
  s.remove_prefix(7);
  while (!s.empty()) {
    while (!s.empty() && (s.front() == ' ' || s.front() == ',')) s.remove_prefix(1);
    auto eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(0, eq));
    s.remove_prefix(eq + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto end = s.find('"', 1);
      // Without a closing quote, end is npos and the rest of the header becomes the value.
      value = std::string(s.substr(1, end - 1));
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
    } else {
      auto end = s.find(',');
      value = std::string(s.substr(0, end));
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    m[key] = value;
  }
  return m;
}

std::string MD5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return base::HexEncode(std::string(reinterpret_cast<char*>(md), n));
}

// Computes the response a client should have sent, with MD5 and a qop value as in HTTP digest
// authentication. The parameters come from the client's own header, while user, realm and password
// are what the test expects. A missing parameter counts as empty, so the result simply fails to
// match.
std::string DigestResponse(const std::string& method, const std::map<std::string, std::string>& params,
                           const std::string& user, const std::string& realm, const std::string& password) {
  auto get = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  std::string ha1 = MD5Hex(user + ":" + realm + ":" + password);
  std::string ha2 = MD5Hex(method + ":" + get("uri"));
  return MD5Hex(ha1 + ":" + get("nonce") + ":" + get("nc") + ":" + get("cnonce") + ":" + get("qop") + ":" + ha2);
}

namespace {

std::string Reason(int status) {
  std::string text(StatusText(status));
  return text.empty() ? "Status" : text;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

const std::vector<HostileAnswer>& HostileAnswers() {
  // Allocated once and not freed, so the pointers in the answers stay valid until the process
  // ends. 20 << 20 is 20971520 bytes.
  static const std::string* brackets = new std::string(20 << 20, '[');
  static const std::string* deep = new std::string(60000, '[');
  static const std::string* error = new std::string(20 << 20, 'e');
  static const std::vector<HostileAnswer> answers = {
      {"20 MB of [", 200, brackets},
      {"deep nesting under any cap", 200, deep},
      {"20 MB error answer", 400, error},
  };
  return answers;
}

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, so tests can run side by side. getsockname below
  // reads back which it was.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and the port is known. A client may connect as soon as
  // the constructor returns, even before the thread first polls.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

// The order matters. The acceptor is joined first so that no connection is added afterwards, then
// the sockets are shut down to wake threads blocked in recv. The threads are joined without the
// lock, since Serve takes it to record a request and would deadlock. Descriptors are closed last,
// so that their numbers cannot be reused while a thread still holds them. A repeated call returns
// at once.
void Server::Stop() {
  if (stopping_.exchange(true)) return;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  for (int fd : conn_fds_) close(fd);
  conn_fds_.clear();
}

std::vector<ServerRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ at least every 100 ms or so, even if no client
    // connects.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int id = ++connections_;
    // Descriptor and thread are added under one lock, so Stop finds both or neither.
    std::lock_guard lock(mu_);
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

// Serves one connection until the peer leaves, an answer asks for closing or the server stops. buf
// outlives a single request because one recv may bring the end of one request and the start of the
// next.
void Server::Serve(int fd, int conn_id) {
  std::string buf;
  char chunk[4096];
  auto fill = [&]() {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // A header that has not ended after 1 MiB drops the connection, so buf cannot grow without
      // limit.
      if (buf.size() > (1u << 20) || !fill()) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    ServerRequest req;
    req.connection = conn_id;
    auto lines = base::Split(buf.substr(0, end), "\r\n");
    auto first = base::Split(lines[0], " ");
    if (first.size() >= 2) {
      req.method = first[0];
      req.target = first[1];
    }
    size_t content_length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string k(base::TrimSpace(lines[i].substr(0, colon)));
      std::string v(base::TrimSpace(lines[i].substr(colon + 1)));
      if (base::EqualFoldASCII(k, "Content-Length")) content_length = std::strtoull(v.c_str(), nullptr, 10);
      req.headers.emplace_back(k, v);
    }
    buf.erase(0, end + 4);
    // The interim answer is sent only while body bytes are still missing. A client that did not
    // wait for it has no use for it.
    if (req.Header("Expect") == "100-continue" && content_length > 0 && buf.size() < content_length) {
      WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (buf.size() < content_length) {
      if (!fill()) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    req.body = buf.substr(0, content_length);
    buf.erase(0, content_length);

    ServerResponse resp;
    // Runs without the lock, so handlers of different connections can run at the same time and
    // have to guard their own state. The request is recorded before the answer goes out, so a
    // client that has its answer finds the request in Requests().
    handler_(req, resp);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    bool close_after = resp.close || base::EqualFoldASCII(req.Header("Connection"), "close");
    // Waits, unless the server is stopping; false when it is.
    auto wait = [this](std::chrono::milliseconds d) {
      // Sleeps in steps of at most 20 ms, so that Stop does not have to sit out a delay of many
      // seconds.
      auto until = std::chrono::steady_clock::now() + d;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
      }
      return !stopping_;
    };
    if (resp.delay.count() > 0 && !wait(resp.delay)) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    bool sent = true;
    if (resp.drip.count() > 0) {
      sent = WriteAll(fd, out);
      // The header goes out at once and then one body byte after each wait: 10 bytes at 300 ms
      // take about 3 s. The connection is thus slow but not silent.
      for (size_t i = 0; sent && i < resp.body.size(); ++i) {
        sent = wait(resp.drip) && WriteAll(fd, resp.body.substr(i, 1));
      }
    } else {
      sent = WriteAll(fd, out + resp.body);
    }
    if (!sent || close_after) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace qorvsdk::pooledhttp::httptest
