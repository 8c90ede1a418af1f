/*
 * Compares Unix socket addresses, forwards calls on an interface-bound address to the address it
 * wraps, lists the addresses of the local interfaces and hands out compiled patterns.
 * InterfaceAddrs walks the getifaddrs list twice, first for hardware addresses and then for IPv4
 * and IPv6 entries, and pairs each address with a record of its interface. An IfAddr may hold no
 * address, and its forwarding methods then return a neutral value. Patterns are compiled on first
 * use and kept for the life of the process.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fmt.h"
#include "base/strings.h"
#include "netaddress/internal.h"
#include "netaddress/netaddress.h"

namespace netaddress {

// Any value besides the three named types, TypeUnknown included, gives an error and no text.
base::Result<std::string> SockAddrTypeString(SockAddrType t) {
  switch (t) {
    case TypeUnix: return std::string("UNIX");
    case TypeIPv4: return std::string("IPv4");
    case TypeIPv6: return std::string("IPv6");
    default: return base::New("unsupported type");
  }
}

// An index out of range leaves the list as it is.
void SockAddrs::Swap(size_t i, size_t j) {
  if (i >= items_.size() || j >= items_.size()) return;
  std::swap(items_[i], items_[j]);
}

// Does not return, so callers need no path for what comes after it.
void Fault(const std::string& text) {
  std::fprintf(stderr, "netaddress: %s\n", text.c_str());
  std::abort();
}

// Unix-domain sockets.

int UnixSock::CmpAddress(const SockAddr& other) const {
  // Zero here also stands for another kind of address, so a result of 0 does not prove equality;
  // Equal does.
  const auto* o = dynamic_cast<const UnixSock*>(&other);
  if (o == nullptr) return 0;
  int c = path_.compare(o->path_);
  // compare may return any positive or negative number, which is brought down to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int UnixSock::CmpRFC(uint64_t, const SockAddr&) const {
  // A Unix socket lies in no special-purpose network.
  return 0;
}

// A path has no range around it, so it contains only itself.
bool UnixSock::Contains(const SockAddr& other) const { return Equal(other); }

bool UnixSock::Equal(const SockAddr& other) const {
  const auto* o = dynamic_cast<const UnixSock*>(&other);
  return o != nullptr && o->path_ == path_;
}

// Interface-bound addresses.

int IfAddr::CmpRFC(uint64_t rfc, const SockAddr& other) const { return addr ? addr->CmpRFC(rfc, other) : 0; }
bool IfAddr::Contains(const SockAddr& other) const { return addr && addr->Contains(other); }
NetArgs IfAddr::DialPacketArgs() const { return addr ? addr->DialPacketArgs() : NetArgs{}; }
NetArgs IfAddr::DialStreamArgs() const { return addr ? addr->DialStreamArgs() : NetArgs{}; }
// Compares the wrapped address alone: the same address on two interfaces counts as equal, and an
// IfAddr without an address equals nothing.
bool IfAddr::Equal(const SockAddr& other) const { return addr && addr->Equal(other); }
NetArgs IfAddr::ListenPacketArgs() const { return addr ? addr->ListenPacketArgs() : NetArgs{}; }
NetArgs IfAddr::ListenStreamArgs() const { return addr ? addr->ListenStreamArgs() : NetArgs{}; }
std::string IfAddr::String() const { return addr ? addr->String() : std::string(); }
SockAddrType IfAddr::Type() const { return addr ? addr->Type() : TypeUnknown; }

// Bit i is shown as kNames[i], so the names must stay in the bit order of the flags. A value of 19
// has bits 0, 1 and 4 set and gives "up|broadcast|multicast". Higher bits are ignored, and with no
// known bit set the text is "0".
std::string InterfaceFlagsString(uint32_t flags) {
  static const char* const kNames[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"};
  std::vector<std::string> set;
  for (int i = 0; i < 6; ++i) {
    if (flags & (1u << i)) set.emplace_back(kNames[i]);
  }
  return set.empty() ? "0" : base::Join(set, "|");
}

namespace {

// The system's flag bits sit at other positions than the ones used here, so they are translated
// one by one and the rest are dropped.
uint32_t FlagsOf(unsigned int f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

// The socket only serves as a handle for the ioctl and sends nothing. Any failure gives 0.
int MtuOf(const char* name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  // snprintf cuts an overlong name and always ends it with a null byte.
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  int mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  close(fd);
  return mtu;
}

}  // namespace

base::Result<std::vector<IfAddr>> InterfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::New(base::Sprintf("route ip+net: %s", std::strerror(errno)));
  std::map<std::string, std::vector<uint8_t>> hw;
  // Hardware addresses come in AF_PACKET entries of their own, apart from the IP entries.
  // Gathering them first means the second loop does not depend on the order of the list.
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET || ifa->ifa_name == nullptr) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    // The reported length can exceed the bytes that sll_addr has room for, so the copy is limited
    // to the array.
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    hw[ifa->ifa_name] = std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + n);
  }
  // An interface appears once for each of its addresses; keeping the MTU by name saves a socket
  // and an ioctl for each repeat.
  std::map<std::string, int> mtus;
  std::vector<IfAddr> out;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    Interface iface;
    iface.name = ifa->ifa_name;
    iface.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
    auto m = mtus.find(iface.name);
    if (m == mtus.end()) m = mtus.emplace(iface.name, MtuOf(ifa->ifa_name)).first;
    iface.mtu = m->second;
    if (auto h = hw.find(iface.name); h != hw.end()) iface.hardware_addr = h->second;
    iface.flags = FlagsOf(ifa->ifa_flags);
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      // Without a usable netmask the address counts as a single host. The system keeps address and
      // mask in network byte order, hence the ntohl on both.
      uint32_t mask = 0xFFFFFFFFu;
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
        mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
      }
      out.emplace_back(std::make_shared<IPv4Addr>(ntohl(sin->sin_addr.s_addr), mask, 0), std::move(iface));
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), &sin6->sin6_addr, 16);
      uint128 mask = IPv6Addr::kFullMask;
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET6) {
        std::array<uint8_t, 16> mb{};
        std::memcpy(mb.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr, 16);
        mask = NetIPv6ToBigInt(mb);
      }
      out.emplace_back(std::make_shared<IPv6Addr>(NetIPv6ToBigInt(a), mask, 0), std::move(iface));
    }
  }
  // Names and bytes were copied into the results above, so nothing in out points into the freed
  // list.
  freeifaddrs(list);
  return out;
}

// Patterns.

namespace {

// The patterns are fixed in the code, so one that does not compile is a programming error and ends
// the process.
const re2::RE2& Compiled(const char* pattern) {
  auto* re = new re2::RE2(pattern);  // lives as long as the process
  if (!re->ok()) Fault(base::Sprintf("pattern %q does not compile: %s", pattern, re->error()));
  return *re;
}

}  // namespace

// Matches a sign at the start, with or without whitespace before it: "  -name" matches, "name-"
// does not. The static reference makes the pattern compile once, even with several threads.
const re2::RE2& SignPrefixPattern() {
  static const re2::RE2& re = Compiled(R"(^[\s]*[+-])");
  return re;
}

const re2::RE2& WhitespacePattern() {
  static const re2::RE2& re = Compiled(R"([\s]+)");
  return re;
}

// Group 1 is the adapter name up to the first colon, so a line "Ethernet adapter Office:" gives
// "Office".
const re2::RE2& AdapterNamePattern() {
  static const re2::RE2& re = Compiled(R"(^(?:Ethernet|Wireless LAN) adapter ([^:]+):)");
  return re;
}

// Expects exactly three leading spaces and this run of dots; group 1 is the address up to the next
// whitespace.
const re2::RE2& AdapterAddressPattern() {
  static const re2::RE2& re =
      Compiled(R"(^   IPv[46] Address\. \. \. \. \. \. \. \. \. \. \. : ([^\s]+))");
  return re;
}

}  // namespace netaddress
