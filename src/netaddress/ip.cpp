// Address texts: plain and prefix parsing, the RFC 5952 printer, and TCP
// endpoint resolution.
#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstring>

#include "base/fmt.h"
#include "netaddress/internal.h"
#include "netaddress/netaddress.h"

namespace netaddress {

namespace {

// The value of one hex digit in either case, or -1, which ends a run of digits in the IPv6 parser.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal numbers 0-255 separated by full stops, no leading zeros.
bool ParseIPv4Bytes(std::string_view s, uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Stopping at three digits also bounds v to 999, so it cannot overflow.
      if (n >= 3) return false;
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || v > 255) return false;
    // A lone "0" passes but "01" does not. s has not been advanced yet, so s[0] is still the first
    // digit of this number.
    if (n > 1 && s[0] == '0') return false;
    out[part] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Stores groups from the left and notes in ellipsis the byte offset where "::" stood, then moves
// the groups behind it to the end. *out is written only on success, and a zone such as "%eth0" is
// refused.
bool ParseIPv6Bytes(std::string_view s, std::array<uint8_t, 16>* out) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  int i = 0;
  // A leading "::" is taken here because the loop expects each pass to begin with a group.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      *out = ip;
      return true;
    }
  }
  while (i < 16) {
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && HexValue(s[n]) >= 0) {
      if (n >= 4) return false;
      v = v * 16 + static_cast<uint32_t>(HexValue(s[n]));
      ++n;
    }
    // The digits just scanned were the first decimal number, not a hex group. s still starts at
    // them, so the whole rest is parsed again as IPv4; it needs four free bytes, hence the limit
    // of 12.
    if (n < s.size() && s[n] == '.') {
      // An embedded IPv4 address ends the text.
      if (i > 12) return false;
      uint8_t v4[4];
      if (!ParseIPv4Bytes(s, v4)) return false;
      std::memcpy(&ip[static_cast<size_t>(i)], v4, 4);
      i += 4;
      s = {};
      break;
    }
    if (n == 0) return false;
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      // A second "::" would leave the length of each gap undecided.
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      // "1::" may end here, whereas a single trailing colon, as in "1:", is refused below.
      if (s.empty()) break;
    } else if (s.empty()) {
      return false;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and 2 move to 15 and 14, then bytes 2 to 13
    // are zeroed. Going from the last byte down keeps overlapping moves from overwriting bytes not
    // yet moved.
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  *out = ip;
  return true;
}

std::string AddrError(std::string_view addr, std::string_view why) {
  return base::Sprintf("address %s: %s", addr, why);
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port".
base::Result<HostPort> SplitHostPort(std::string_view hp) {
  static constexpr std::string_view kMissingPort = "missing port in address";
  static constexpr std::string_view kTooManyColons = "too many colons in address";
  // Splitting at the last colon leaves any earlier one in the host, so an unbracketed "::1" is
  // reported as having too many colons.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return base::New(AddrError(hp, kMissingPort));
  // Offsets from which stray '[' and ']' are searched; the bracketed form moves them past its own
  // pair.
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return base::New(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return base::New(AddrError(hp, kMissingPort));
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]x:80" lacks a port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return base::New(AddrError(hp, kTooManyColons));
      return base::New(AddrError(hp, kMissingPort));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return base::New(AddrError(hp, kTooManyColons));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return base::New(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos) return base::New(AddrError(hp, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

// Turns a decimal number or a TCP service name into a port; empty text, as left by "host:", means
// 0.
base::Result<IPPort> LookupPort(std::string_view port) {
  if (port.empty()) return IPPort{0};
  bool digits = port.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    uint32_t v = 0;
    for (char c : port) {
      v = v * 10 + static_cast<uint32_t>(c - '0');
      // Tested after every digit, so v never passes 655359 and cannot wrap however long the text
      // is.
      if (v > 0xFFFF) return base::New(AddrError(port, "invalid port"));
    }
    return static_cast<IPPort>(v);
  }
  // A service name from the services database.
  if (port.size() > 64 || port.find('\0') != std::string_view::npos) {
    return base::New(base::Sprintf("lookup tcp/%s: unknown port", port));
  }
  std::string name(port);
  struct servent se;
  struct servent* result = nullptr;
  char buf[1024];
  // The reentrant call keeps its strings in buf, not in storage shared between threads. An entry
  // too large for buf also comes back as an error and is reported as an unknown port.
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &result) != 0 || result == nullptr) {
    return base::New(base::Sprintf("lookup tcp/%s: unknown port", port));
  }
  // s_port holds the port in network byte order.
  return static_cast<IPPort>(ntohs(static_cast<uint16_t>(result->s_port)));
}

bool IsV4Form(const std::array<uint8_t, 16>& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[static_cast<size_t>(i)] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

bool ParseIP(std::string_view s, std::array<uint8_t, 16>* out, bool* is_v4) {
  uint8_t v4[4];
  if (ParseIPv4Bytes(s, v4)) {
    std::array<uint8_t, 16> ip{};
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], v4, 4);
    *out = ip;
    if (is_v4) *is_v4 = true;
    return true;
  }
  if (is_v4) *is_v4 = false;
  return ParseIPv6Bytes(s, out);
}

bool IsIPv4Mapped(const std::array<uint8_t, 16>& ip) { return IsV4Form(ip); }

std::string IPv4Text(uint32_t a) {
  return base::Sprintf("%d.%d.%d.%d", (a >> 24) & 0xff, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string IPv6Text(const std::array<uint8_t, 16>& ip) {
  if (IsV4Form(ip)) {
    return IPv4Text((uint32_t{ip[12]} << 24) | (uint32_t{ip[13]} << 16) | (uint32_t{ip[14]} << 8) | ip[15]);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((ip[static_cast<size_t>(2 * i)] << 8) | ip[static_cast<size_t>(2 * i + 1)]);
  // The longest run of two or more zero groups; the first of equal runs.
  int best = -1, best_len = 1;
  // In 2001:db8:0:0:1:0:0:1 both zero runs have length 2; the strict comparison keeps the first,
  // giving "2001:db8::1:0:0:1".
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's own increment adds the last step.
      i += best_len - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (i > 0 && out.back() != ':') out.push_back(':');
    bool lead = true;
    for (int sh = 12; sh >= 0; sh -= 4) {
      int d = (g[i] >> sh) & 0xf;
      // Leading zeros are skipped except the last digit, so a zero group still prints "0".
      if (lead && d == 0 && sh > 0) continue;
      lead = false;
      out.push_back(kHex[d]);
    }
  }
  return out;
}

base::Result<CIDR> ParseCIDR(std::string_view s) {
  auto bad = [&] { return base::New(base::Sprintf("invalid CIDR address: %s", s)); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  CIDR c;
  bool v4 = false;
  if (!ParseIP(s.substr(0, slash), &c.ip, &v4)) return bad();
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.find_first_not_of("0123456789") != std::string_view::npos) return bad();
  int bits = v4 ? 32 : 128;
  int n = 0;
  for (char ch : len) {
    n = n * 10 + (ch - '0');
    // Checked per digit, so a long length text is refused before n can overflow.
    if (n > bits) return bad();
  }
  c.is_v4 = v4;
  c.bits = v4 ? n + 96 : n;
  return c;
}

// Resolves in order: port, empty host, literal address, then a name through the system resolver.
// An empty host returns with the port set and no address filled in.
base::Result<TCPEndpoint> ResolveTCPAddr(std::string_view network, std::string_view hostport) {
  bool want4 = network == "tcp4";
  if (!want4 && network != "tcp6") return base::New(base::Sprintf("unknown network %s", network));
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(hostport));
  ASSIGN_OR_RETURN(IPPort port, LookupPort(hp.port));
  TCPEndpoint ep;
  ep.port = port;
  if (hp.host.empty()) return ep;
  auto suitable = [&](const std::array<uint8_t, 16>& ip) { return want4 == IsV4Form(ip); };
  // A literal address; an IPv6 literal may carry a zone, which is dropped.
  std::string_view literal = hp.host;
  size_t pct = literal.find('%');
  bool zoned = pct != std::string_view::npos;
  if (zoned) literal = literal.substr(0, pct);
  std::array<uint8_t, 16> ip{};
  bool v4 = false;
  if (ParseIP(literal, &ip, &v4)) {
    // A zone after an IPv4 address, or an empty one as in "fe80::1%", is an error.
    if (zoned && (v4 || pct + 1 == hp.host.size())) {
      return base::New(base::Sprintf("lookup %s: no such host", hp.host));
    }
    if (!suitable(ip)) return base::New(AddrError(hp.host, "no suitable address found"));
    ep.has_address = true;
    ep.ip = ip;
    return ep;
  }
  // A name for the system resolver.
  // A text the system would read as a numeric address in a looser form
  // ("010.1", "0x7f.1", "1") is not a name: refuse it rather than guess.
  struct in_addr loose;
  // A host still zoned here had no valid address before its '%'. An embedded NUL must be refused
  // because c_str() would cut the name there and look up a different one.
  if (hp.host.size() > 253 || hp.host.find('\0') != std::string::npos || zoned ||
      inet_aton(hp.host.c_str(), &loose) != 0) {
    return base::New(base::Sprintf("lookup %s: no such host", hp.host));
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = want4 ? AF_INET : AF_INET6;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return base::New(base::Sprintf("lookup %s: no such host", hp.host));
    return base::New(base::Sprintf("lookup %s: %s", hp.host, gai_strerror(rc)));
  }
  // The first suitable entry wins, so the resolver's order decides. Each length is checked before
  // the cast to the family's structure.
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::array<uint8_t, 16> got{};
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      got[10] = got[11] = 0xff;
      // sin_addr is already in network order, so its bytes are copied without swapping.
      std::memcpy(&got[12], &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(got.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    if (!suitable(got)) continue;
    ep.has_address = true;
    ep.ip = got;
    break;
  }
  // The address was copied into ep, so the list can be released before either return.
  freeaddrinfo(res);
  if (!ep.has_address) return base::New(AddrError(hp.host, "no suitable address found"));
  return ep;
}

// Writes the low byte to index 15 and works upwards, giving big-endian order: 1 becomes fifteen
// zero bytes and a 1. NetIPv6ToBigInt is the inverse.
std::array<uint8_t, 16> BigIntToNetIPv6(uint128 v) {
  std::array<uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

uint128 NetIPv6ToBigInt(const std::array<uint8_t, 16>& b) {
  uint128 v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

// Division yields the last digit first, so the text is reversed at the end. Zero is handled apart
// because the loop would produce an empty string.
std::string Uint128String(uint128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

}  // namespace netaddress
