// Address texts: the plain and prefix parsers must never fail badly, and
// every address they accept prints as a text that parses back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netaddress/internal.h"
#include "netaddress/netaddress.h"

using namespace netaddress;

// The input counts as failing only when the process aborts or crashes; text that neither parser
// takes ends quietly with 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::array<uint8_t, 16> ip{};
  if (ParseIP(s, &ip)) {
    std::string text = IPv6Text(ip);
    std::array<uint8_t, 16> again{};
    // All 16 bytes must match, so a changed byte aborts as surely as a refused text.
    if (!ParseIP(text, &again) || again != ip) std::abort();
    IPv6Addr a(NetIPv6ToBigInt(ip), IPv6Addr::kFullMask, 0);
    for (const auto& [name, f] : IPAddrAttrFuncs()) (void)f(a);
  }
  auto cidr = ParseCIDR(s);
  if (cidr.ok()) {
    IPv6Addr net(NetIPv6ToBigInt(cidr->ip), IPv6PrefixMask(cidr->bits), 0);
    if (net.Maskbits() != cidr->bits) std::abort();
    // Containment both ways means the network and the address with its prefix cover the same
    // range.
    if (!net.Contains(*net.Network()) || !net.Network()->Contains(net)) std::abort();
    for (const auto& [name, f] : IPAddrAttrFuncs()) (void)f(net);
    for (const auto& [name, f] : IPv6AddrAttrFuncs()) (void)f(net);
    if (IsIPv4Mapped(cidr->ip)) {
      // The casts keep the low 32 bits of address and mask: a /120 prefix becomes 0xFFFFFF00, a
      // /64 becomes 0.
      IPv4Addr v4(static_cast<uint32_t>(NetIPv6ToBigInt(cidr->ip)),
                  static_cast<uint32_t>(IPv6PrefixMask(cidr->bits)), 0);
      for (const auto& [name, f] : IPAddrAttrFuncs()) (void)f(v4);
      for (const auto& [name, f] : IPv4AddrAttrFuncs()) (void)f(v4);
    }
  }
  return 0;
}
