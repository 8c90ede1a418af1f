// The guarded outbound HTTP transport of the credential providers.
//
//     auto transport = internal::ssrfhttp::New();
//     auto resp = transport->RoundTrip(ctx, req);
//
// Every connection the transport opens is checked after name resolution:
// only TCP, only ports 80 and 443, only public addresses. With a proxy (taken
// from the environment), the proxy itself is the operator's choice and may be
// at any address; the destination is resolved and checked here instead, and
// the proxy is asked for a tunnel to that checked address. Keep-alives are
// off, so each request opens a new connection, and redirects are never
// followed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace internal::ssrfhttp {

namespace pooledhttp = ::qorvsdk::pooledhttp;



// Refusal kinds; a refused request's error wraps one of them.
extern const base::Error ErrProhibitedNetwork;  // "prohibited network type"
extern const base::Error ErrInvalidHostPort;    // "invalid host:port pair"
extern const base::Error ErrProhibitedPort;     // "prohibited port number"
extern const base::Error ErrProhibitedIP;       // "prohibited IP address"

// An address range in CIDR form.
struct Prefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  std::string text;  // "10.0.0.0/8"

  static base::Result<Prefix> Parse(const std::string& cidr);
  bool Contains(int family, const uint8_t* ip) const;
};

// The connection guard: permitted networks and ports, refused ranges.
class Guard {
 public:
  Guard();

  // Checks one connection attempt: network "tcp4"/"tcp6", address "ip:port" or "[ip6]:port".
  base::Error Check(const std::string& network, const std::string& address) const;

  // Ranges allowed before any refused range is consulted, and ports allowed
  // besides 80 and 443. Empty in the shipped transport; only tests add to them.
  void AllowRanges(const std::vector<Prefix>& ranges) { allowed_.insert(allowed_.end(), ranges.begin(), ranges.end()); }
  void AllowPorts(const std::vector<int>& ports) { ports_.insert(ports_.end(), ports.begin(), ports.end()); }

 private:
  std::vector<std::string> networks_;
  std::vector<int> ports_;
  std::vector<Prefix> denied_v4_;
  std::vector<Prefix> denied_v6_;
  Prefix global_unicast_;
  std::vector<Prefix> allowed_;
};

// Receives the transport after the guard is installed and may change it.
using Adjustment = std::function<void(pooledhttp::Transport&)>;

// A new guarded transport; the adjustments run in order.
std::shared_ptr<pooledhttp::Transport> New(const std::vector<Adjustment>& adjustments = {});

// For tests only: also admit the given ranges (CIDR texts) and ports, so a
// test can reach a local server. An unparsable range aborts the test program.
Adjustment AllowForTesting(const std::vector<std::string>& cidrs, const std::vector<int>& ports);

}  // namespace internal::ssrfhttp
