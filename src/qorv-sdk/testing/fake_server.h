// Test support: a programmable HTTP or HTTPS server on 127.0.0.1, run by
// /usr/bin/python3, that records every request.
//
//     qorvsdk::testing::FakeServer api(/*tls=*/true);
//     api.Route("GET /iam/2019-12-10/caller-identity", 200, R"({"principal":{}})");
//     ... dial api.Address() trusting api.CAPem() ...
//     auto reqs = api.Requests();  // method, target, headers, body
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorvsdk::testing {

class FakeServer {
 public:
  explicit FakeServer(bool tls);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return std::string(tls_ ? "https" : "http") + "://" + Address(); }
  // The server certificate (its own root), for TLS clients to trust.
  const std::string& CAPem() const { return ca_pem_; }
  // Sets the answer of "METHOD /path" (query ignored); with drip_seconds the
  // body goes out one byte every that many seconds.
  void Route(const std::string& method_path, int status, const std::string& body, double delay_seconds = 0,
             const nlohmann::json& headers = nlohmann::json::object(), double drip_seconds = 0);
  // Every request so far: {"method","target","headers","body"}.
  std::vector<nlohmann::json> Requests() const;

 private:
  bool tls_;
  std::string dir_;
  std::string ca_pem_;
  int port_ = 0;
  int pid_ = -1;
  nlohmann::json routes_ = nlohmann::json::object();
};

}  // namespace qorvsdk::testing
