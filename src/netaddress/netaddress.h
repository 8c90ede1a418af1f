// Socket addresses: IPv4 and IPv6 addresses (each with a mask and an optional
// port, so one value is a host, a host with a port, or a network), Unix-domain
// socket paths, and addresses bound to a network interface.
//
//     auto a = netaddress::NewIPv4Addr("10.1.2.3/8");   // host bits kept
//     a->String();              // "10.1.2.3/8"
//     a->Network().String();    // "10.0.0.0/8"
//     netaddress::IsRFC(1918, *a);  // true
//
// Every comparison answers -1 when the receiver sorts first, 1 when the
// argument sorts first and 0 when both are equal under the comparison or the
// argument is of a kind the comparison does not order. The comparisons are
// not sort orders over addresses of mixed kinds (see CmpRFC); sort by
// special-purpose networks with RFCLess or SortByRFC.
//
// Addresses are immutable values; every operation returns new values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace netaddress {

// The kind of a socket address.
enum SockAddrType : int {
  TypeUnknown = 0,
  TypeUnix = 1,
  TypeIPv4 = 2,
  TypeIPv6 = 4,
};
// "UNIX", "IPv4" or "IPv6"; the error "unsupported type" for any other value.
base::Result<std::string> SockAddrTypeString(SockAddrType t);

using IPPort = uint16_t;
using IPv4Address = uint32_t;
using IPv4Mask = uint32_t;
using IPv4Network = uint32_t;
using uint128 = unsigned __int128;
using IPv6Address = uint128;
using IPv6Mask = uint128;
using IPv6Network = uint128;
using AttrName = std::string;

// A pair (network name, address text) for opening or accepting connections.
struct NetArgs {
  std::string network;
  std::string address;
  bool operator==(const NetArgs&) const = default;
};

// Address bytes together with mask bytes (4 or 16 of each).
struct IPNet {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

// What every socket address offers.
class SockAddr {
 public:
  virtual ~SockAddr() = default;
  virtual int CmpRFC(uint64_t rfc, const SockAddr& other) const = 0;
  virtual bool Contains(const SockAddr& other) const = 0;
  virtual NetArgs DialPacketArgs() const = 0;
  virtual NetArgs DialStreamArgs() const = 0;
  virtual bool Equal(const SockAddr& other) const = 0;
  virtual NetArgs ListenPacketArgs() const = 0;
  virtual NetArgs ListenStreamArgs() const = 0;
  virtual std::string String() const = 0;
  virtual SockAddrType Type() const = 0;
};

// What IP addresses offer beyond SockAddr.
class IPAddr : public SockAddr {
 public:
  virtual std::string AddressBinString() const = 0;
  virtual std::string AddressHexString() const = 0;
  virtual int Cmp(const SockAddr& other) const = 0;
  virtual int CmpAddress(const SockAddr& other) const = 0;
  virtual int CmpPort(const SockAddr& other) const = 0;
  virtual std::shared_ptr<IPAddr> FirstUsable() const = 0;
  virtual std::shared_ptr<IPAddr> Host() const = 0;
  virtual netaddress::IPPort IPPort() const = 0;  // the port; 0 when none
  virtual std::shared_ptr<IPAddr> LastUsable() const = 0;
  virtual int Maskbits() const = 0;
  virtual std::vector<uint8_t> NetIP() const = 0;
  virtual std::vector<uint8_t> NetIPMask() const = 0;
  virtual IPNet NetIPNet() const = 0;
  virtual std::shared_ptr<IPAddr> Network() const = 0;
  virtual std::vector<int> Octets() const = 0;
};

// An ordered list of socket addresses.
class SockAddrs {
 public:
  SockAddrs() = default;
  explicit SockAddrs(std::vector<std::shared_ptr<const SockAddr>> items) : items_(std::move(items)) {}
  size_t Len() const { return items_.size(); }
  // Exchanges the entries at i and j; positions outside the list are ignored.
  void Swap(size_t i, size_t j);
  const std::shared_ptr<const SockAddr>& operator[](size_t i) const { return items_[i]; }
  void Append(std::shared_ptr<const SockAddr> a) { items_.push_back(std::move(a)); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::shared_ptr<const SockAddr>> items_;
};

class IPv4Addr final : public IPAddr {
 public:
  static constexpr IPv4Mask kHostMask = 0xFFFFFFFFu;

  IPv4Addr() = default;
  IPv4Addr(IPv4Address address, IPv4Mask mask, netaddress::IPPort port) : Address(address), Mask(mask), Port(port) {}

  std::shared_ptr<const IPAddr> delegate;  // consulted by Cmp only; empty in every value built here
  IPv4Address Address = 0;
  IPv4Mask Mask = 0;
  netaddress::IPPort Port = 0;

  std::string AddressBinString() const override;
  std::string AddressHexString() const override;
  IPv4Addr Broadcast() const;
  IPv4Network BroadcastAddress() const;
  int Cmp(const SockAddr& other) const override;
  int CmpAddress(const SockAddr& other) const override;
  int CmpPort(const SockAddr& other) const override;
  int CmpRFC(uint64_t rfc, const SockAddr& other) const override;
  bool Contains(const SockAddr& other) const override;
  bool ContainsAddress(IPv4Address x) const;
  bool ContainsNetwork(const IPv4Addr& other) const;
  NetArgs DialPacketArgs() const override;
  NetArgs DialStreamArgs() const override;
  bool Equal(const SockAddr& other) const override;
  std::shared_ptr<IPAddr> FirstUsable() const override;
  std::shared_ptr<IPAddr> Host() const override;
  netaddress::IPPort IPPort() const override { return Port; }
  std::shared_ptr<IPAddr> LastUsable() const override;
  NetArgs ListenPacketArgs() const override;
  NetArgs ListenStreamArgs() const override;
  int Maskbits() const override;
  std::vector<uint8_t> NetIP() const override;
  std::vector<uint8_t> NetIPMask() const override;
  IPNet NetIPNet() const override;
  std::shared_ptr<IPAddr> Network() const override;
  IPv4Network NetworkAddress() const { return Address & Mask; }
  std::vector<int> Octets() const override;
  std::string String() const override;
  SockAddrType Type() const override { return TypeIPv4; }
};

// Parses an IPv4 host ("10.0.0.1"), host and port ("10.0.0.1:80", or a name
// the resolver looks up), or network in prefix notation ("10.0.0.0/8").
base::Result<IPv4Addr> NewIPv4Addr(std::string_view s);
// As NewIPv4Addr for texts known to be valid; a failure is a programming
// error and stops the process with "Unable to create an IPv4Addr from %+q: %v".
IPv4Addr MustIPv4Addr(std::string_view s);

class IPv6Addr final : public IPAddr {
 public:
  static constexpr IPv6Mask kFullMask = ~static_cast<uint128>(0);

  IPv6Addr() = default;
  IPv6Addr(IPv6Address address, IPv6Mask mask, netaddress::IPPort port) : Address(address), Mask(mask), Port(port) {}

  std::shared_ptr<const IPAddr> delegate;  // consulted by Cmp only; empty in every value built here
  IPv6Address Address = 0;
  IPv6Mask Mask = 0;
  netaddress::IPPort Port = 0;

  std::string AddressBinString() const override;
  std::string AddressHexString() const override;
  int Cmp(const SockAddr& other) const override;
  int CmpAddress(const SockAddr& other) const override;
  int CmpPort(const SockAddr& other) const override;
  int CmpRFC(uint64_t rfc, const SockAddr& other) const override;
  bool Contains(const SockAddr& other) const override;
  bool ContainsAddress(IPv6Address x) const;
  bool ContainsNetwork(const IPv6Addr& other) const;
  NetArgs DialPacketArgs() const override;
  NetArgs DialStreamArgs() const override;
  bool Equal(const SockAddr& other) const override;
  std::shared_ptr<IPAddr> FirstUsable() const override;
  std::shared_ptr<IPAddr> Host() const override;
  netaddress::IPPort IPPort() const override { return Port; }
  std::shared_ptr<IPAddr> LastUsable() const override;
  NetArgs ListenPacketArgs() const override;
  NetArgs ListenStreamArgs() const override;
  int Maskbits() const override;
  std::vector<uint8_t> NetIP() const override;
  std::vector<uint8_t> NetIPMask() const override;
  IPNet NetIPNet() const override;
  std::shared_ptr<IPAddr> Network() const override;
  IPv6Network NetworkAddress() const { return Address & Mask; }
  IPv6Network LastAddress() const { return NetworkAddress() | (kFullMask ^ Mask); }
  std::vector<int> Octets() const override;
  std::string String() const override;
  SockAddrType Type() const override { return TypeIPv6; }
};

// Parses an IPv6 host ("::1", "[::1]"), host and port ("[::1]:80", or a name
// the resolver looks up) or network in prefix notation ("2001:db8::/32").
base::Result<IPv6Addr> NewIPv6Addr(std::string_view s);
// As NewIPv6Addr for texts known to be valid; a failure stops the process.
IPv6Addr MustIPv6Addr(std::string_view s);

// The 16 bytes of a 128-bit value, most significant first.
std::array<uint8_t, 16> BigIntToNetIPv6(uint128 v);
// The decimal text of a 128-bit value.
std::string Uint128String(uint128 v);

// A Unix-domain socket path.
class UnixSock final : public SockAddr {
 public:
  UnixSock() = default;
  explicit UnixSock(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // Unix sockets order by path; other kinds are not ordered.
  int CmpAddress(const SockAddr& other) const;
  int CmpRFC(uint64_t rfc, const SockAddr& other) const override;
  // True only for a Unix socket with the same path.
  bool Contains(const SockAddr& other) const override;
  NetArgs DialPacketArgs() const override { return {"unixgram", path_}; }
  NetArgs DialStreamArgs() const override { return {"unix", path_}; }
  bool Equal(const SockAddr& other) const override;
  NetArgs ListenPacketArgs() const override { return {"unixgram", path_}; }
  NetArgs ListenStreamArgs() const override { return {"unix", path_}; }
  std::string String() const override { return path_; }
  SockAddrType Type() const override { return TypeUnix; }

 private:
  std::string path_;
};

// Interface flag bits.
enum InterfaceFlag : uint32_t {
  FlagUp = 1u << 0,
  FlagBroadcast = 1u << 1,
  FlagLoopback = 1u << 2,
  FlagPointToPoint = 1u << 3,
  FlagMulticast = 1u << 4,
  FlagRunning = 1u << 5,
};
// "up|multicast", ...; "0" when no flag is set.
std::string InterfaceFlagsString(uint32_t flags);

// A network interface as the system describes it.
struct Interface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  uint32_t flags = 0;  // InterfaceFlag bits
};

// An address together with the interface that carries it. The SockAddr
// operations answer for the address; an empty address answers as nothing.
class IfAddr final : public SockAddr {
 public:
  IfAddr() = default;
  IfAddr(std::shared_ptr<const SockAddr> addr, Interface iface) : addr(std::move(addr)), interface(std::move(iface)) {}

  std::shared_ptr<const SockAddr> addr;
  Interface interface;

  int CmpRFC(uint64_t rfc, const SockAddr& other) const override;
  bool Contains(const SockAddr& other) const override;
  NetArgs DialPacketArgs() const override;
  NetArgs DialStreamArgs() const override;
  bool Equal(const SockAddr& other) const override;
  NetArgs ListenPacketArgs() const override;
  NetArgs ListenStreamArgs() const override;
  std::string String() const override;
  SockAddrType Type() const override;
};

// Every IPv4 and IPv6 address of this machine's interfaces, with its
// interface's netmask (port 0).
base::Result<std::vector<IfAddr>> InterfaceAddrs();

// Resolves "host:port" for the network "tcp4" or "tcp6": the host an IP
// literal ("[...]" when it holds colons, IPv6 zones allowed and dropped) or a
// name the system resolver looks up, the port decimal or a service name. An
// empty host resolves to no address (has_address false).
struct TCPEndpoint {
  bool has_address = false;
  std::array<uint8_t, 16> ip{};  // 16-byte form (IPv4 as ::ffff:a.b.c.d)
  IPPort port = 0;
};
base::Result<TCPEndpoint> ResolveTCPAddr(std::string_view network, std::string_view hostport);

// Plain IP address parsing (dotted-quad IPv4 without leading zeros, or IPv6
// text with an optional embedded IPv4 tail; no zone). The result is the
// 16-byte form; is_v4 tells whether the text was an IPv4 dotted quad.
bool ParseIP(std::string_view s, std::array<uint8_t, 16>* out, bool* is_v4 = nullptr);
// The text of a 16-byte address: RFC 5952 form, or dotted decimal for an
// address in ::ffff:0:0/96.
std::string IPv6Text(const std::array<uint8_t, 16>& ip);

// Special-purpose networks by RFC number; the key kNonForwardable holds the
// networks that must not be forwarded.
inline constexpr uint64_t kNonForwardable = 4294967295u;
// A new table; the caller owns it.
std::map<uint64_t, SockAddrs> KnownRFCs();
// Whether addr lies in any network listed under rfc.
bool IsRFC(uint64_t rfc, const SockAddr& addr);

// CmpRFC is no sort order and must not be given to std::sort or the like (a
// sort may then read out of bounds): between an IPv4 and an IPv6 address that
// both lie in the RFC's networks it answers -1 both ways. RFCLess orders by
// the same membership and is a strict weak ordering: addresses in a network
// listed under rfc (an interface address by its address) before all others,
// whatever their kinds, and equivalent within each group. It agrees with
// every answer of CmpRFC except that pair. A null entry counts as outside.
struct RFCLess {
  uint64_t rfc;
  bool operator()(const SockAddr& a, const SockAddr& b) const;
  bool operator()(const std::shared_ptr<const SockAddr>& a, const std::shared_ptr<const SockAddr>& b) const;
};
// A copy of list with the addresses in rfc's networks first, each group in
// its original order.
SockAddrs SortByRFC(uint64_t rfc, const SockAddrs& list);

// Patterns kept for text listings of interfaces: a leading sign, a run of
// white space, and the adapter header and address lines of Windows ipconfig.
const re2::RE2& SignPrefixPattern();
const re2::RE2& WhitespacePattern();
const re2::RE2& AdapterNamePattern();
const re2::RE2& AdapterAddressPattern();

// Attribute tables: for each kind an ordered list of attribute names and a
// renderer per name that writes that attribute of an address as text.
template <class T>
using AttrFunc = std::function<base::Result<std::string>(const T&)>;
template <class T>
using AttrFuncs = std::map<AttrName, AttrFunc<T>>;

const std::vector<AttrName>& IfAddrAttrNames();
const AttrFuncs<IfAddr>& IfAddrAttrFuncs();
const std::vector<AttrName>& IPAddrAttrNames();
const AttrFuncs<IPAddr>& IPAddrAttrFuncs();
const std::vector<AttrName>& IPv4AddrAttrNames();
const AttrFuncs<IPv4Addr>& IPv4AddrAttrFuncs();
const std::vector<AttrName>& IPv6AddrAttrNames();
const AttrFuncs<IPv6Addr>& IPv6AddrAttrFuncs();
const std::vector<AttrName>& SockAddrAttrNames();
const AttrFuncs<SockAddr>& SockAddrAttrFuncs();
const std::vector<AttrName>& UnixAttrNames();
const AttrFuncs<UnixSock>& UnixAttrFuncs();

}  // namespace netaddress
