/*
 * Builds HTTP transports whose connections are limited by network, port and address. New hooks one
 * shared Guard into a pooled transport at two points: the dialer passes it each address about to
 * be connected to, and the proxy hook resolves the destination and passes it each address found.
 * Guard::Check tests the network, the address form, the port and then the address, and stops at
 * the first refusal. The address tests rest on Prefix, which parses a CIDR text once and compares
 * leading bits. Adjustments run last and may replace both hooks.
 */
#include "internal/ssrfhttp/ssrfhttp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/fmt.h"
#include "base/strings.h"

#include <algorithm>

namespace internal::ssrfhttp {

const base::Error ErrProhibitedNetwork = base::New("prohibited network type");
const base::Error ErrInvalidHostPort = base::New("invalid host:port pair");
const base::Error ErrProhibitedPort = base::New("prohibited port number");
const base::Error ErrProhibitedIP = base::New("prohibited IP address");

namespace {

// Searched in this order; the first range that holds the address is the one named in the error.
const char* const kDeniedV4[] = {
    "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",    "127.0.0.0/8",     "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",     "192.31.196.0/24", "192.52.193.0/24",
    "192.88.99.0/24",  "192.168.0.0/16",  "192.175.48.0/24",  "198.18.0.0/15",   "198.51.100.0/24",
    "203.0.113.0/24",  "240.0.0.0/4",     "224.0.0.0/4",
};
// Only ranges inside 2000::/3 need an entry, since Check refuses all other IPv6 addresses before
// it reads this list.
const char* const kDeniedV6[] = {"2001::/23", "2001:db8::/32", "2002::/16", "2620:4f:8000::/48"};

// For ranges fixed in code or in a test: a typing error ends the program at once instead of
// leaving a range out of the guard.
Prefix MustParse(const std::string& cidr) {
  auto p = Prefix::Parse(cidr);
  if (!p.ok()) std::abort();
  return *p;
}

template <class T>
std::string JoinList(const std::vector<T>& items) {
  std::vector<std::string> parts;
  for (const auto& i : items) parts.push_back(base::Sprintf("%v", i));
  return base::Join(parts, ", ");
}

// The guard on every connection, and on the destination of every request
// that goes through a proxy: the name is resolved here and every address it
// has must pass (a name with one refused address is refused), and the proxy
// is told the first one.
void Install(pooledhttp::Transport& t, std::shared_ptr<Guard> guard) {
  // The lambdas hold the guard by shared pointer, so it lives as long as either hook does.
  t.dialer.control = [guard](const std::string& network, const std::string& address) {
    return guard->Check(network, address);
  };
  t.proxy_destination = [guard](const std::string& host, int port) -> base::Result<std::string> {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return base::New(base::Sprintf("lookup %s: %s", host, gai_strerror(rc)));
    std::string first;
    base::Error refused;
    for (addrinfo* a = res; a != nullptr && !refused; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      std::string network, address;
      if (a->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
        network = "tcp4";
        address = base::Sprintf("%s:%d", buf, port);
      } else if (a->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
        network = "tcp6";
        // IPv6 needs the brackets, because Check rejects a bare host that contains colons.
        address = base::Sprintf("[%s]:%d", buf, port);
      } else {
        continue;
      }
      if (auto err = guard->Check(network, address)) {
        refused = base::Errorf("destination %s: %w", address, err);
      } else if (first.empty()) {
        // The bare address, without brackets or port, is what the hook returns.
        first = buf;
      }
    }
    // The loop has no early return, so this one call frees the list for refusals and successes
    // alike.
    freeaddrinfo(res);
    if (refused) return refused;
    if (first.empty()) return base::New(base::Sprintf("lookup %s: no address", host));
    return first;
  };
}

}  // namespace

// Address bits beyond the prefix length are kept as written, and Contains ignores them. An IPv4
// address fills only the first four bytes of addr.
base::Result<Prefix> Prefix::Parse(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return base::New(base::Sprintf("invalid CIDR address: %s", cidr));
  std::string ip = cidr.substr(0, slash);
  std::string bits = cidr.substr(slash + 1);
  Prefix p;
  p.text = cidr;
  if (inet_pton(AF_INET, ip.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, ip.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET6;
  } else {
    return base::New(base::Sprintf("invalid CIDR address: %s", cidr));
  }
  int max = p.family == AF_INET ? 32 : 128;
  // Digits only and at most three of them, checked before atoi, so signs, spaces and overflow
  // cannot get through. "/33" fails for IPv4 but passes for IPv6.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(bits.c_str()) > max) {
    return base::New(base::Sprintf("invalid CIDR address: %s", cidr));
  }
  p.bits = std::atoi(bits.c_str());
  return p;
}

// Compares the whole bytes first, then the leading bits of the next one. The ip buffer must hold 4
// bytes for AF_INET and 16 for AF_INET6; a /0 holds every address of its family.
bool Prefix::Contains(int fam, const uint8_t* ip) const {
  if (fam != family) return false;
  int full = bits / 8;
  if (std::memcmp(ip, addr.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip[full] & mask) == (addr[full] & mask);
}

Guard::Guard() : networks_{"tcp4", "tcp6"}, ports_{80, 443} {
  for (const char* c : kDeniedV4) denied_v4_.push_back(MustParse(c));
  for (const char* c : kDeniedV6) denied_v6_.push_back(MustParse(c));
  global_unicast_ = MustParse("2000::/3");
}

base::Error Guard::Check(const std::string& network, const std::string& address) const {
  // 1. The network.
  if (std::find(networks_.begin(), networks_.end(), network) == networks_.end()) {
    return base::Errorf("%w: %s is not a permitted network type (%s)", ErrProhibitedNetwork, network,
                        JoinList(networks_));
  }
  // 2. "ip:port" or "[ip6]:port".
  std::string host;
  std::string port_text;
  std::string parse_error;
  // The last colon splits off the port, so "[fd00::1]:443" gives "[fd00::1]" and "443".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    parse_error = "missing port in address";
  } else {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
      if (host.back() != ']') {
        parse_error = "missing ']' in address";
      } else {
        host = host.substr(1, host.size() - 2);
      }
    } else if (host.find(':') != std::string::npos) {
      parse_error = "too many colons in address";
    }
  }
  uint8_t ip[16] = {0};
  int family = 0;
  if (parse_error.empty()) {
    if (inet_pton(AF_INET, host.c_str(), ip) == 1 && address.front() != '[') {
      family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
      family = AF_INET6;
    } else {
      parse_error = base::Sprintf("ParseAddr(%q): unable to parse IP", host);
    }
  }
  long port = -1;
  if (parse_error.empty()) {
    // Five digits at most keep strtol far from overflow; 65536 to 99999 are caught by the
    // comparison.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::strtol(port_text.c_str(), nullptr, 10)) > 65535) {
      parse_error = base::Sprintf("invalid port %q parsing %q", port_text, address);
    }
  }
  if (!parse_error.empty()) {
    return base::Errorf("%w: could not parse %s: %s", ErrInvalidHostPort, address, parse_error);
  }
  // 3. The port.
  if (std::find(ports_.begin(), ports_.end(), static_cast<int>(port)) == ports_.end()) {
    return base::Errorf("%w: %d is not a permitted port (%s)", ErrProhibitedPort, port, JoinList(ports_));
  }
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family, ip, text, sizeof text);
  // Allowed ranges skip the address rules only: the network and port have already been checked by
  // now.
  for (const auto& a : allowed_) {
    if (a.Contains(family, ip)) return nullptr;
  }
  // 4. IPv4 ranges.
  if (family == AF_INET) {
    for (const auto& d : denied_v4_) {
      if (d.Contains(family, ip)) {
        return base::Errorf("%w: %s is not a permitted destination (denied by: %s)", ErrProhibitedIP, text, d.text);
      }
    }
    return nullptr;
  }
  // 5. IPv6 (IPv4-mapped forms included): global unicast only, minus the refused ranges.
  if (!global_unicast_.Contains(family, ip)) {
    return base::Errorf("%w: %s is not a permitted destination as it's outside of the IPv6 Global Unicast range",
                        ErrProhibitedIP, text);
  }
  for (const auto& d : denied_v6_) {
    if (d.Contains(family, ip)) {
      return base::Errorf("%w: %s is not a permitted destination (denied by: %s)", ErrProhibitedIP, text, d.text);
    }
  }
  return nullptr;
}

std::shared_ptr<pooledhttp::Transport> New(const std::vector<Adjustment>& adjustments) {
  auto guard = std::make_shared<Guard>();
  auto t = pooledhttp::DefaultPooledTransport();
  // A reused connection would not pass through the dialer, and so would miss the guard's check.
  t->disable_keep_alives = true;
  t->max_idle_conns_per_host = -1;
  // A dialer of our own: the guard on every address, no time-out of its own.
  t->dialer = pooledhttp::Dialer{};
  t->dialer.fallback_delay = std::chrono::milliseconds(300);
  // Has to come after the dialer is replaced, which would drop the control hook, and before the
  // adjustments, so that they can install a guard of their own.
  Install(*t, guard);
  for (const auto& adjust : adjustments) {
    // An empty function is skipped, since calling one throws.
    if (adjust) adjust(*t);
  }
  return t;
}

// The ranges are parsed here, so a bad one aborts at this call and not when the transport is
// built.
Adjustment AllowForTesting(const std::vector<std::string>& cidrs, const std::vector<int>& ports) {
  std::vector<Prefix> ranges;
  for (const auto& c : cidrs) ranges.push_back(MustParse(c));
  return [ranges, ports](pooledhttp::Transport& t) {
    // A new guard takes over both hooks with the usual refused ranges still in it. Nothing is
    // merged: of two such adjustments, the later one decides.
    auto guard = std::make_shared<Guard>();
    guard->AllowRanges(ranges);
    guard->AllowPorts(ports);
    Install(t, guard);
  };
}

}  // namespace internal::ssrfhttp
