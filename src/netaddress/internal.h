// Helpers shared by the files of the netaddress module.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netaddress/netaddress.h"

namespace netaddress {

// An address and prefix length in 16-byte form; an IPv4 prefix of n bits is
// kept as n + 96 bits of its IPv4-mapped form.
struct CIDR {
  std::array<uint8_t, 16> ip{};
  int bits = 0;
  bool is_v4 = false;  // written as a dotted quad
};
// "addr/len": an IPv4 dotted quad with 0-32 or an IPv6 text with 0-128.
base::Result<CIDR> ParseCIDR(std::string_view s);

bool IsIPv4Mapped(const std::array<uint8_t, 16>& ip);
std::string IPv4Text(uint32_t a);
uint128 NetIPv6ToBigInt(const std::array<uint8_t, 16>& b);

// Prefix masks.
inline uint32_t IPv4PrefixMask(int bits) { return bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1); }
inline uint128 IPv6PrefixMask(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 128) return ~static_cast<uint128>(0);
  return ~((static_cast<uint128>(1) << (128 - bits)) - 1);
}

// Writes a fault of a constant text that did not parse and stops the process.
[[noreturn]] void Fault(const std::string& text);

}  // namespace netaddress
