// Attribute tables: per kind of address, the attribute names in order and a
// renderer for each.
#include <typeinfo>

#include <cxxabi.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "netaddress/internal.h"
#include "netaddress/netaddress.h"

namespace netaddress {

namespace {

std::string AddressText(const std::vector<uint8_t>& b) {
  if (b.size() == 4) return IPv4Text((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return IPv6Text(a);
  }
  return "<nil>";
}

// Names the object's dynamic type: IPAddr is polymorphic, so typeid looks through the reference to
// the derived class.
std::string TypeName(const IPAddr& a) {
  const char* mangled = typeid(a).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The text is copied before the free below, because __cxa_demangle returns a malloc'ed buffer.
  // If demangling fails, the mangled name is used instead and free receives a null pointer, which
  // it accepts.
  std::string out = (status == 0 && d != nullptr) ? d : mangled;
  std::free(d);
  return out;
}

// Keeps the attribute names in listing order beside a lookup from name to renderer. Build fills
// both from the same rows, so a listed name has its renderer.
template <class T>
struct Table {
  std::vector<AttrName> names;
  AttrFuncs<T> funcs;
};

template <class T>
Table<T> Build(std::initializer_list<std::pair<const char*, AttrFunc<T>>> rows) {
  Table<T> t;
  for (const auto& r : rows) t.names.emplace_back(r.first);
  for (const auto& r : rows) t.funcs.emplace(r.first, r.second);
  return t;
}

// The static is initialised on the first call, once even if threads race, and the table is never
// deleted. References handed out by the accessors therefore stay valid until the process ends,
// static destructors included.
const Table<IfAddr>& IfAddrTable() {
  static const auto* t = new Table<IfAddr>(Build<IfAddr>({
      {"flags", [](const IfAddr& a) -> base::Result<std::string> { return InterfaceFlagsString(a.interface.flags); }},
      {"name", [](const IfAddr& a) -> base::Result<std::string> { return a.interface.name; }},
  }));
  return *t;
}

// Attributes that can be rendered through the base type for either family. Size and the integer
// forms depend on the address width and sit in the family tables below.
const Table<IPAddr>& IPAddrTable() {
  using R = base::Result<std::string>;
  static const auto* t = new Table<IPAddr>(Build<IPAddr>({
      {"host", [](const IPAddr& a) -> R { return a.Host()->String(); }},
      {"address", [](const IPAddr& a) -> R { return AddressText(a.NetIP()); }},
      {"port", [](const IPAddr& a) -> R { return base::Sprintf("%d", a.IPPort()); }},
      {"netmask",
       [](const IPAddr& a) -> R {
         // The mask is wrapped as an address of its own, with a host mask and port 0, so that
         // String can print it. The pointer form of dynamic_cast gives null on the wrong family,
         // which lets the IPv6 test follow.
         if (const auto* v4 = dynamic_cast<const IPv4Addr*>(&a)) {
           return IPv4Addr(v4->Mask, IPv4Addr::kHostMask, 0).String();
         }
         if (const auto* v6 = dynamic_cast<const IPv6Addr*>(&a)) {
           return IPv6Addr(v6->Mask, IPv6Addr::kFullMask, 0).String();
         }
         // An address of neither family still gives a successful result whose text names the type;
         // a caller sees no error.
         return base::Sprintf("<unsupported type: %s>", TypeName(a));
       }},
      {"network", [](const IPAddr& a) -> R { return AddressText(a.Network()->NetIP()); }},
      {"mask_bits", [](const IPAddr& a) -> R { return base::Sprintf("%d", a.Maskbits()); }},
      {"binary", [](const IPAddr& a) -> R { return a.AddressBinString(); }},
      {"hex", [](const IPAddr& a) -> R { return a.AddressHexString(); }},
      {"first_usable", [](const IPAddr& a) -> R { return a.FirstUsable()->String(); }},
      {"last_usable", [](const IPAddr& a) -> R { return a.LastUsable()->String(); }},
      {"octets",
       [](const IPAddr& a) -> R {
         // Octets are written in decimal with one blank between them, as in "10 0 0 1".
         std::vector<std::string> parts;
         for (int o : a.Octets()) parts.push_back(base::Sprintf("%d", o));
         return base::Join(parts, " ");
       }},
  }));
  return *t;
}

// Size is 2^(32 - prefix length): a /24 gives 1 << 8 = 256. The 1 is widened to 64 bits because a
// /0 needs 1 << 32 = 4294967296, which 32 bits cannot hold.
const Table<IPv4Addr>& IPv4AddrTable() {
  using R = base::Result<std::string>;
  static const auto* t = new Table<IPv4Addr>(Build<IPv4Addr>({
      {"size", [](const IPv4Addr& a) -> R { return base::Sprintf("%d", uint64_t{1} << (32 - a.Maskbits())); }},
      {"broadcast", [](const IPv4Addr& a) -> R { return a.Broadcast().String(); }},
      {"uint32", [](const IPv4Addr& a) -> R { return base::Sprintf("%d", a.Address); }},
  }));
  return *t;
}

const Table<IPv6Addr>& IPv6AddrTable() {
  using R = base::Result<std::string>;
  static const auto* t = new Table<IPv6Addr>(Build<IPv6Addr>({
      {"size",
       [](const IPv6Addr& a) -> R {
         int bits = a.Maskbits();
         // For a /0 the shift below would be by 128, undefined for a 128-bit type, and the result
         // would not fit anyway, so it is spelled out. A /64 takes the normal path: 1 << 64 =
         // 18446744073709551616.
         if (bits == 0) return std::string("340282366920938463463374607431768211456");  // 2^128
         return Uint128String(static_cast<uint128>(1) << (128 - bits));
       }},
      {"uint128", [](const IPv6Addr& a) -> R { return Uint128String(a.Address); }},
  }));
  return *t;
}

const Table<SockAddr>& SockAddrTable() {
  using R = base::Result<std::string>;
  static const auto* t = new Table<SockAddr>(Build<SockAddr>({
      {"type", [](const SockAddr& a) -> R { return SockAddrTypeString(a.Type()); }},
      {"string", [](const SockAddr& a) -> R { return a.String(); }},
  }));
  return *t;
}

const Table<UnixSock>& UnixTable() {
  static const auto* t = new Table<UnixSock>(Build<UnixSock>({
      {"path", [](const UnixSock& a) -> base::Result<std::string> { return a.Path(); }},
  }));
  return *t;
}

}  // namespace

// The accessors return references into the shared tables without copying. Whichever accessor of a
// pair is called first builds the table for both.
const std::vector<AttrName>& IfAddrAttrNames() { return IfAddrTable().names; }
const AttrFuncs<IfAddr>& IfAddrAttrFuncs() { return IfAddrTable().funcs; }
const std::vector<AttrName>& IPAddrAttrNames() { return IPAddrTable().names; }
const AttrFuncs<IPAddr>& IPAddrAttrFuncs() { return IPAddrTable().funcs; }
const std::vector<AttrName>& IPv4AddrAttrNames() { return IPv4AddrTable().names; }
const AttrFuncs<IPv4Addr>& IPv4AddrAttrFuncs() { return IPv4AddrTable().funcs; }
const std::vector<AttrName>& IPv6AddrAttrNames() { return IPv6AddrTable().names; }
const AttrFuncs<IPv6Addr>& IPv6AddrAttrFuncs() { return IPv6AddrTable().funcs; }
const std::vector<AttrName>& SockAddrAttrNames() { return SockAddrTable().names; }
const AttrFuncs<SockAddr>& SockAddrAttrFuncs() { return SockAddrTable().funcs; }
const std::vector<AttrName>& UnixAttrNames() { return UnixTable().names; }
const AttrFuncs<UnixSock>& UnixAttrFuncs() { return UnixTable().funcs; }

}  // namespace netaddress
