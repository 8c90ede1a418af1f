/*
 * Parses text into IPv4Addr values and answers questions about them: range, order, equality, dial
 * and listen arguments, text forms. NewIPv4Addr tries prefix notation, then host and port, then a
 * plain address, and the first form that parses decides mask and port. An address is stored whole
 * beside its mask, so host bits survive until NetworkAddress or BroadcastAddress applies the mask;
 * the range tests and usable hosts build on those two. Maskbits answers 0 for a mask that is not a
 * prefix, which its callers here have to reckon with.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fmt.h"
#include "netaddress/internal.h"
#include "netaddress/netaddress.h"

namespace netaddress {

namespace {

// "/" and eight characters 0 or f at the end of the text: a hexadecimal mask
// that is cut off and not used.
bool HasTrailingHexMask(std::string_view s) {
  if (s.size() < 9 || s[s.size() - 9] != '/') return false;
  for (size_t i = s.size() - 8; i < s.size(); ++i) {
    if (s[i] != '0' && s[i] != 'f') return false;
  }
  return true;
}

// Packs the last four bytes of the 16-byte form, where an IPv4-mapped address keeps its IPv4 part,
// so callers check IsIPv4Mapped first. Widening to uint32_t keeps a first byte of 128 or more from
// being shifted into the sign bit of an int.
uint32_t V4Of(const std::array<uint8_t, 16>& ip) {
  return (uint32_t{ip[12]} << 24) | (uint32_t{ip[13]} << 16) | (uint32_t{ip[14]} << 8) | ip[15];
}

std::string NetworkText(const IPv4Addr& a) {
  int bits = a.Maskbits();
  // Maskbits gives 0 both for an empty mask and for one that is not a prefix. The second is
  // written in hex so that Equal can tell them apart: 0 gives "/0", 0xff00ff00 gives "/ff00ff00".
  if (bits == 0 && a.Mask != 0) return IPv4Text(a.NetworkAddress()) + "/" + base::Sprintf("%08x", a.Mask);
  return base::Sprintf("%s/%d", IPv4Text(a.NetworkAddress()), bits);
}

std::vector<uint8_t> Bytes4(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

}  // namespace

base::Result<IPv4Addr> NewIPv4Addr(std::string_view s) {
  if (HasTrailingHexMask(s)) s = s.substr(0, s.size() - 9);

  // Prefix notation.
  if (auto cidr = ParseCIDR(s); cidr.ok()) {
    if (!IsIPv4Mapped(cidr->ip)) return base::New(base::Sprintf("Unable to convert %s to an IPv4 address", s));
    // The bit count covers the 16-byte form, so the /8 of a dotted quad arrives as 104 and 96 is
    // taken off again.
    uint32_t mask = cidr->is_v4 ? IPv4PrefixMask(cidr->bits - 96)
                                : static_cast<uint32_t>(IPv6PrefixMask(cidr->bits) >> 96);
    size_t slash = s.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < s.size()) {
      std::string_view len = s.substr(slash + 1);
      unsigned v = 0;
      for (char c : len) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 255) {
          return base::New(base::Sprintf(
              "Unable to convert %s to an IPv4 address: unable to parse CIDR netmask: "
              "strconv.ParseUint: parsing %s: value out of range",
              s, base::Quote(len)));
        }
      }
      if (v > 128) return base::New(base::Sprintf("Unable to convert %s to an IPv4 address: invalid CIDR netmask", s));
      if (v >= 96) mask = IPv4PrefixMask(static_cast<int>(v) - 96);
    }
    return IPv4Addr(V4Of(cidr->ip), mask, 0);
  }

  // Host and port.
  auto ep = ResolveTCPAddr("tcp4", s);
  if (ep.ok()) {
    if (!ep->has_address || !IsIPv4Mapped(ep->ip)) {
      return base::New(base::Sprintf("Unable to resolve %+q as an IPv4 address", s));
    }
    return IPv4Addr(V4Of(ep->ip), IPv4Addr::kHostMask, ep->port);
  }

  // Plain address.
  std::array<uint8_t, 16> ip{};
  if (!ParseIP(s, &ip)) {
    return base::New(base::Sprintf("Unable to parse %+q to an IPv4 address: %v", s, ep.error().Message()));
  }
  if (!IsIPv4Mapped(ip)) return base::New(base::Sprintf("Unable to string convert %+q to an IPv4 address", s));
  return IPv4Addr(V4Of(ip), IPv4Addr::kHostMask, 0);
}

IPv4Addr MustIPv4Addr(std::string_view s) {
  auto a = NewIPv4Addr(s);
  if (!a.ok()) Fault(base::Sprintf("Unable to create an IPv4Addr from %+q: %v", s, a.error().Message()));
  return *a;
}

std::string IPv4Addr::AddressBinString() const {
  std::string out(32, '0');
  // Bit i lands at position 31 - i, which puts the most significant bit first.
  for (int i = 0; i < 32; ++i) out[static_cast<size_t>(31 - i)] = ((Address >> i) & 1) ? '1' : '0';
  return out;
}

std::string IPv4Addr::AddressHexString() const { return base::Sprintf("%08x", Address); }

IPv4Addr IPv4Addr::Broadcast() const { return IPv4Addr(BroadcastAddress(), kHostMask, 0); }

IPv4Network IPv4Addr::BroadcastAddress() const { return NetworkAddress() | ~Mask; }

int IPv4Addr::Cmp(const SockAddr& other) const {
  // Only a delegate can order addresses in general; none is set here.
  return delegate ? delegate->Cmp(other) : 0;
}

int IPv4Addr::CmpAddress(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv4Addr*>(&other);
  if (o == nullptr) return 0;
  // Compared rather than subtracted, as the difference of two 32-bit addresses may not fit an int.
  // Mask and port play no part.
  return Address < o->Address ? -1 : Address > o->Address ? 1 : 0;
}

int IPv4Addr::CmpPort(const SockAddr& other) const {
  // The cast is to IPAddr, not IPv4Addr, so ports also compare between IPv4 and IPv6.
  const auto* o = dynamic_cast<const IPAddr*>(&other);
  if (o == nullptr) return 0;
  auto p = o->IPPort();
  return Port < p ? -1 : Port > p ? 1 : 0;
}

int IPv4Addr::CmpRFC(uint64_t rfc, const SockAddr& other) const {
  bool r = IsRFC(rfc, *this);
  const auto* o = dynamic_cast<const IPv4Addr*>(&other);
  // An argument that is not an IPv4Addr is not looked up and counts as outside the networks.
  if (o == nullptr) return r ? -1 : 0;
  bool a = IsRFC(rfc, *o);
  if (r && !a) return -1;
  if (a && !r) return 1;
  return 0;
}

bool IPv4Addr::Contains(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv4Addr*>(&other);
  return o != nullptr && ContainsNetwork(*o);
}

bool IPv4Addr::ContainsAddress(IPv4Address x) const { return NetworkAddress() <= x && x <= BroadcastAddress(); }

bool IPv4Addr::ContainsNetwork(const IPv4Addr& other) const {
  return NetworkAddress() <= other.NetworkAddress() && other.BroadcastAddress() <= BroadcastAddress();
}

NetArgs IPv4Addr::DialPacketArgs() const {
  // Dialling needs a single host and a port; for anything else the address text is left empty.
  if (Mask != kHostMask || Port == 0) return {"udp4", ""};
  return {"udp4", base::Sprintf("%s:%d", IPv4Text(Address), Port)};
}

NetArgs IPv4Addr::DialStreamArgs() const {
  if (Mask != kHostMask || Port == 0) return {"tcp4", ""};
  return {"tcp4", base::Sprintf("%s:%d", IPv4Text(Address), Port)};
}

bool IPv4Addr::Equal(const SockAddr& other) const {
  const auto* o = dynamic_cast<const IPv4Addr*>(&other);
  if (o == nullptr) return false;
  // The network text settles the mask, since address and port already match here.
  return Port == o->Port && Address == o->Address && NetworkText(*this) == NetworkText(*o);
}

std::shared_ptr<IPAddr> IPv4Addr::FirstUsable() const {
  uint32_t net = NetworkAddress();
  if (Maskbits() < 31) net += 1;
  return std::make_shared<IPv4Addr>(net, kHostMask, 0);
}

std::shared_ptr<IPAddr> IPv4Addr::Host() const { return std::make_shared<IPv4Addr>(Address, kHostMask, Port); }

std::shared_ptr<IPAddr> IPv4Addr::LastUsable() const {
  uint32_t b = BroadcastAddress();
  if (Maskbits() < 31) b -= 1;
  return std::make_shared<IPv4Addr>(b, kHostMask, 0);
}

NetArgs IPv4Addr::ListenPacketArgs() const {
  // Unlike for dialling, port 0 is accepted: it lets the system choose a free port.
  if (Mask != kHostMask) return {"udp4", ""};
  return {"udp4", base::Sprintf("%s:%d", IPv4Text(Address), Port)};
}

NetArgs IPv4Addr::ListenStreamArgs() const {
  if (Mask != kHostMask) return {"tcp4", ""};
  return {"tcp4", base::Sprintf("%s:%d", IPv4Text(Address), Port)};
}

int IPv4Addr::Maskbits() const {
  int ones = 0;
  while (ones < 32 && (Mask & (0x80000000u >> ones))) ++ones;
  // The loop has counted the leading ones; a bit left after them means a gap, as in 0xff00ff00,
  // where ones is 8 and the shift leaves 0x00ff0000 plus nothing else. The test ones < 32 must
  // come first, because shifting a 32-bit value by 32 is undefined.
  if (ones < 32 && (Mask << ones) != 0) return 0;  // not a prefix
  return ones;
}

std::vector<uint8_t> IPv4Addr::NetIP() const { return Bytes4(Address); }

std::vector<uint8_t> IPv4Addr::NetIPMask() const { return Bytes4(Mask); }

IPNet IPv4Addr::NetIPNet() const { return IPNet{Bytes4(NetworkAddress()), Bytes4(Mask)}; }

std::shared_ptr<IPAddr> IPv4Addr::Network() const { return std::make_shared<IPv4Addr>(NetworkAddress(), Mask, 0); }

std::vector<int> IPv4Addr::Octets() const {
  return {static_cast<int>(Address >> 24), static_cast<int>((Address >> 16) & 0xff),
          static_cast<int>((Address >> 8) & 0xff), static_cast<int>(Address & 0xff)};
}

std::string IPv4Addr::String() const {
  // A port takes precedence, and the mask is then not shown. Otherwise host bits are kept, and a
  // mask that is not a prefix prints as "/0".
  if (Port != 0) return base::Sprintf("%s:%d", IPv4Text(Address), Port);
  int bits = Maskbits();
  if (bits == 32) return IPv4Text(Address);
  return base::Sprintf("%s/%d", IPv4Text(Address), bits);
}

}  // namespace netaddress
