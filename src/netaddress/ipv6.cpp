/*
 * Parses text into IPv6Addr values and implements their range, order, equality and text operations
 * on 128-bit integers. NewIPv6Addr turns away text that looks like IPv4, then tries host and port,
 * a plain address and prefix notation in that order. PrefixLength is the base for reading masks:
 * NetworkText keeps its -1 apart from a real length, while Maskbits folds it into 0. Text and byte
 * output go through BigIntToNetIPv6, which yields the most significant byte first.
 */
#include "base/fmt.h"
#include "netaddress/internal.h"
#include "netaddress/netaddress.h"

namespace netaddress {

namespace {

std::string AddrText(uint128 v) { return IPv6Text(BigIntToNetIPv6(v)); }

std::vector<uint8_t> Bytes16(uint128 v) {
  auto b = BigIntToNetIPv6(v);
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::string HexDigits(uint128 v, int width) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(width), '0');
  // Fills from the right and stops once v is used up; the zeros already in place pad the left, so
  // 0xff00 at width 8 gives "0000ff00".
  for (int i = width - 1; i >= 0 && v != 0; --i) {
    out[static_cast<size_t>(i)] = kHex[static_cast<int>(v & 0xf)];
    v >>= 4;
  }
  return out;
}

// Prefix length of a mask of `width` bits, or -1 when it is not a prefix.
int PrefixLength(uint128 mask, int width) {
  int ones = 0;
  uint128 top = static_cast<uint128>(1) << (width - 1);
  while (ones < width && (mask & (top >> ones))) ++ones;
  // A full mask has to leave here: at width 32, top >> 32 is 0 and the 0 - 1 below would become
  // all ones, giving -1, and at width 128 the shift itself would be undefined.
  if (ones == width) return ones;
  // Selects the first bit that is not set and all bits below it. For 0xffff0000 at width 32, ones
  // is 16 and the selection 0xffff finds nothing, so the answer is 16; for 0xff00ff00 ones is 8
  // and 0xff00 remains, so it is -1.
  uint128 rest = mask & ((top >> ones) | ((top >> ones) - 1));
  return rest == 0 ? ones : -1;
}

// The address text, a slash and the prefix length (or the mask in hex when it
// is not a prefix); for an IPv4-mapped address only the last 32 mask bits count.
std::string NetworkText(const IPv6Addr& a) {
  auto bytes = BigIntToNetIPv6(a.Address);
  std::string text = IPv6Text(bytes);
  if (IsIPv4Mapped(bytes)) {
    // A mapped address with a /104 mask has 0xff000000 in its low 32 bits and so gets "/8".
    uint128 m = a.Mask & 0xFFFFFFFFu;
    int l = PrefixLength(m, 32);
    return l < 0 ? text + "/" + HexDigits(m, 8) : base::Sprintf("%s/%d", text, l);
  }
  int l = PrefixLength(a.Mask, 128);
  return l < 0 ? text + "/" + HexDigits(a.Mask, 32) : base::Sprintf("%s/%d", text, l);
}

}  // namespace

base::Result<IPv6Addr> NewIPv6Addr(std::string_view s) {
  size_t first = s.find_first_of(".:");
  if (first == std::string_view::npos || s[first] == '.') {
    return base::New(base::Sprintf("Unable to resolve %+q as an IPv6 address, appears to be an IPv4 address", s));
  }

  // Host and port.
  if (auto ep = ResolveTCPAddr("tcp6", s); ep.ok()) {
    if (!ep->has_address) return base::New(base::Sprintf("Unable to resolve %+q as a 16byte IPv6 address", s));
    return IPv6Addr(NetIPv6ToBigInt(ep->ip), IPv6Addr::kFullMask, ep->port);
  }

  // Plain address.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<uint8_t, 16> ip{};
  if (ParseIP(s, &ip)) return IPv6Addr(NetIPv6ToBigInt(ip), IPv6Addr::kFullMask, 0);

  // Prefix notation.
  auto cidr = ParseCIDR(s);
  if (!cidr.ok()) return base::New(base::Sprintf("Unable to parse %+q to an IPv6 address: %v", s, cidr.error().Message()));
  return IPv6Addr(NetIPv6ToBigInt(cidr->ip), IPv6PrefixMask(cidr->bits), 0);
}

IPv6Addr MustIPv6Addr(std::string_view s) {
  auto a = NewIPv6Addr(s);
  if (!a.ok()) Fault(base::Sprintf("Unable to create an IPv6Addr from %+q: %v", s, a.error().Message()));
  return *a;
}

std::string IPv6Addr::AddressBinString() const {
  std::string out(128, '0');
  // Bit i goes to position 127 - i, so the text starts with the most significant bit.
  for (int i = 0; i < 128; ++i) out[static_cast<size_t>(127 - i)] = ((Address >> i) & 1) ? '1' : '0';
  return out;
}

std::string IPv6Addr::AddressHexString() const { return HexDigits(Address, 32); }

int IPv6Addr::Cmp(const SockAddr& other) const { return delegate ? delegate->Cmp(other) : 0; }

int IPv6Addr::CmpAddress(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv6Addr*>(&other);
  if (o == nullptr) return 0;
  // A 128-bit difference would not fit the int result, hence the two comparisons.
  return Address < o->Address ? -1 : Address > o->Address ? 1 : 0;
}

int IPv6Addr::CmpPort(const SockAddr& other) const {
  // Any IPAddr will do, so an IPv4 port can be compared with this one.
  const auto* o = dynamic_cast<const IPAddr*>(&other);
  if (o == nullptr) return 0;
  auto p = o->IPPort();
  return Port < p ? -1 : Port > p ? 1 : 0;
}

int IPv6Addr::CmpRFC(uint64_t rfc, const SockAddr& other) const {
  bool r = IsRFC(rfc, *this);
  const auto* o = dynamic_cast<const IPv6Addr*>(&other);
  // Only an IPv6Addr argument is looked up; other kinds count as outside.
  if (o == nullptr) return r ? -1 : 0;
  bool a = IsRFC(rfc, *o);
  if (r && !a) return -1;
  if (a && !r) return 1;
  return 0;
}

bool IPv6Addr::Contains(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv6Addr*>(&other);
  return o != nullptr && ContainsNetwork(*o);
}

bool IPv6Addr::ContainsAddress(IPv6Address x) const { return NetworkAddress() <= x && x <= LastAddress(); }

bool IPv6Addr::ContainsNetwork(const IPv6Addr& other) const {
  // Compares the first and last addresses of both ranges, so a network contains itself and each
  // narrower prefix within it.
  return NetworkAddress() <= other.NetworkAddress() && other.LastAddress() <= LastAddress();
}

NetArgs IPv6Addr::DialPacketArgs() const {
  if (Mask != kFullMask || Port == 0) return {"udp6", ""};
  // The brackets keep the colons of the address apart from the one before the port.
  return {"udp6", base::Sprintf("[%s]:%d", AddrText(Address), Port)};
}

NetArgs IPv6Addr::DialStreamArgs() const {
  if (Mask != kFullMask || Port == 0) return {"tcp6", ""};
  return {"tcp6", base::Sprintf("[%s]:%d", AddrText(Address), Port)};
}

bool IPv6Addr::Equal(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv6Addr*>(&other);
  if (o == nullptr) return false;
  if (AddrText(Address) != AddrText(o->Address)) return false;
  // For IPv4-mapped addresses this text reflects only the low 32 mask bits, so the same address
  // with /64 and with /96 compares equal: both give "/0".
  if (NetworkText(*this) != NetworkText(*o)) return false;
  return Port == o->Port;
}

std::shared_ptr<IPAddr> IPv6Addr::FirstUsable() const {
  // IPv6 has no broadcast address, so nothing is skipped at either end: 2001:db8::/32 starts at
  // 2001:db8:: itself, and LastUsable is the last address of the range.
  return std::make_shared<IPv6Addr>(NetworkAddress(), kFullMask, 0);
}

std::shared_ptr<IPAddr> IPv6Addr::Host() const { return std::make_shared<IPv6Addr>(Address, kFullMask, Port); }

std::shared_ptr<IPAddr> IPv6Addr::LastUsable() const { return std::make_shared<IPv6Addr>(LastAddress(), kFullMask, 0); }

NetArgs IPv6Addr::ListenPacketArgs() const {
  // Only the mask is checked; port 0 is passed on and leaves the choice of port to the system.
  if (Mask != kFullMask) return {"udp6", ""};
  return {"udp6", base::Sprintf("[%s]:%d", AddrText(Address), Port)};
}

NetArgs IPv6Addr::ListenStreamArgs() const {
  if (Mask != kFullMask) return {"tcp6", ""};
  return {"tcp6", base::Sprintf("[%s]:%d", AddrText(Address), Port)};
}

int IPv6Addr::Maskbits() const {
  int l = PrefixLength(Mask, 128);
  // A caller cannot tell an empty mask from one that is not a prefix, as both give 0.
  return l < 0 ? 0 : l;
}

std::vector<uint8_t> IPv6Addr::NetIP() const { return Bytes16(Address); }

std::vector<uint8_t> IPv6Addr::NetIPMask() const { return Bytes16(Mask); }

// The address goes in with its host bits, whereas the IPv4 counterpart passes the network address.
IPNet IPv6Addr::NetIPNet() const { return IPNet{Bytes16(Address), Bytes16(Mask)}; }

std::shared_ptr<IPAddr> IPv6Addr::Network() const { return std::make_shared<IPv6Addr>(NetworkAddress(), Mask, 0); }

std::vector<int> IPv6Addr::Octets() const {
  auto b = BigIntToNetIPv6(Address);
  return std::vector<int>(b.begin(), b.end());
}

std::string IPv6Addr::String() const {
  // With a port the mask is left out; without one, a full mask prints as the bare address.
  if (Port != 0) return base::Sprintf("[%s]:%d", AddrText(Address), Port);
  int bits = Maskbits();
  if (bits == 128) return AddrText(Address);
  return base::Sprintf("%s/%d", AddrText(Address), bits);
}

}  // namespace netaddress
