// Special-purpose networks by RFC number.
#include <algorithm>
#include <initializer_list>

#include "netaddress/internal.h"
#include "netaddress/netaddress.h"

namespace netaddress {

namespace {

// An initializer_list does not own its elements. The arrays behind these live as long as kRows
// because the rows are initialised in place; a Row built elsewhere and copied in would point at
// elements that are gone.
struct Row {
  uint64_t key;
  std::initializer_list<const char*> networks;
};

// In the order the table is filled; texts with a colon are IPv6 networks.
const Row kRows[] = {
    {919, {"255.255.255.255/32"}},  // limited broadcast
    {1122, {"0.0.0.0/8", "127.0.0.0/8"}},  // "this" network, loopback
    {1112, {"224.0.0.0/4"}},  // multicast
    {1918, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}},  // private networks
    {2544, {"198.18.0.0/15"}},  // benchmarking
    {2765, {"0:0:0:0:0:ffff:0:0/96"}},  // IPv4-mapped (SIIT)
    {2928, {"2001::/16"}},  // IPv6 address allocation
    {3056, {"2002::/16"}},  // 6to4
    {3068, {"192.88.99.0/24", "2002:c058:6301::/120"}},  // 6to4 relay anycast
    {3171, {"224.0.0.0/4"}},  // multicast
    {3330,
     {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.2.0/24",
      "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4"}},
    {3849, {"2001:db8::/32"}},  // IPv6 documentation
    {3927, {"169.254.0.0/16"}},  // IPv4 link-local
    {4038, {"0:0:0:0:0:ffff::/96"}},  // IPv4-mapped
    {4193, {"fc00::/7"}},  // unique local
    {4291, {"::/128", "::1/128", "::/96", "::ffff:0:0/96", "fe80::/10", "fec0::/10", "ff00::/8"}},
    {4380, {"2001:0000::/32"}},  // Teredo
    {4773, {"2001:0000::/23"}},  // IETF protocol assignments
    {4843, {"2001:10::/28"}},  // ORCHID
    {5180, {"2001:0200::/48"}},  // IPv6 benchmarking
    {5735, {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "198.18.0.0/15"}},
    {5737, {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}},  // IPv4 documentation
    {6052, {"64:ff9b::/96"}},  // IPv4/IPv6 translation
    {6333, {"192.0.0.0/29"}},  // DS-Lite
    {6598, {"100.64.0.0/10"}},  // shared address space
    {6666, {"0100::/64"}},  // discard-only
    {6890,
     {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",
      "192.0.0.0/29", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
      "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32", "::1/128", "::/128", "64:ff9b::/96", "::ffff:0:0/96",
      "100::/64", "2001::/16", "2002::/16", "fc00::/7", "fe80::/10"}},
    {7335, {"192.0.0.0/29"}},  // IPv4 service continuity prefix
    {kNonForwardable,
     {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "192.0.0.0/24", "192.0.2.0/24", "198.51.100.0/24",
      "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32", "::1/128", "::/128", "::ffff:0:0/96", "2001:db8::/32",
      "2001:10::/28", "fe80::/10"}},
};

// A colon is enough to tell the two kinds apart, because the IPv4 networks in the table carry no
// port.
bool IsIPv6Text(const char* s) {
  for (; *s; ++s)
    if (*s == ':') return true;
  return false;
}

// Built on first use, which the language makes thread-safe. The map is never deleted, so a lookup
// made while static objects are being destroyed still finds it.
const std::map<uint64_t, SockAddrs>& SharedTable() {
  static const auto* table = new std::map<uint64_t, SockAddrs>(KnownRFCs());
  return *table;
}

}  // namespace

// Parses kRows into a new map on each call, which the caller may change freely; lookups go through
// SharedTable to avoid that cost.
std::map<uint64_t, SockAddrs> KnownRFCs() {
  std::map<uint64_t, SockAddrs> table;
  for (const Row& row : kRows) {
    SockAddrs list;
    for (const char* n : row.networks) {
      if (IsIPv6Text(n)) {
        list.Append(std::make_shared<IPv6Addr>(MustIPv6Addr(n)));
      } else {
        list.Append(std::make_shared<IPv4Addr>(MustIPv4Addr(n)));
      }
    }
    // Keys must be unique in kRows, since a second row with the same key would replace the first
    // instead of adding to it.
    table[row.key] = std::move(list);
  }
  return table;
}

// True as soon as one network of the RFC contains the address. A number that is not in the table
// gives false, the same answer as an address outside its networks.
bool IsRFC(uint64_t rfc, const SockAddr& addr) {
  const auto& table = SharedTable();
  auto it = table.find(rfc);
  if (it == table.end()) return false;
  for (const auto& net : it->second) {
    if (net->Contains(addr)) return true;
  }
  return false;
}

namespace {

// Membership as RFCLess counts it: an interface address by its address.
bool InRFC(uint64_t rfc, const SockAddr* a) {
  // Each step takes off one IfAddr wrapper, so an address in one wrapper is tested on the second
  // step. The limit ends the loop even if wrappers form a cycle; up to seven are followed, and a
  // null address counts as outside.
  for (int hops = 0; a != nullptr && hops < 8; ++hops) {
    const auto* ifa = dynamic_cast<const IfAddr*>(a);
    if (ifa == nullptr) return IsRFC(rfc, *a);
    a = ifa->addr.get();
  }
  return false;
}

}  // namespace

// Members come before non-members and two members rank as equal, which keeps this a valid ordering
// for the standard sorts.
bool RFCLess::operator()(const SockAddr& a, const SockAddr& b) const { return InRFC(rfc, &a) && !InRFC(rfc, &b); }

// A null pointer is allowed and ranks with the non-members.
bool RFCLess::operator()(const std::shared_ptr<const SockAddr>& a, const std::shared_ptr<const SockAddr>& b) const {
  return InRFC(rfc, a.get()) && !InRFC(rfc, b.get());
}

// Moves members to the front and keeps the order inside both groups: with members p and q, the
// list x, p, y, q becomes p, q, x, y. The result matches a stable sort by RFCLess but tests each
// item only once. The given list is not changed, and the new one shares its address objects.
SockAddrs SortByRFC(uint64_t rfc, const SockAddrs& list) {
  std::vector<std::shared_ptr<const SockAddr>> items(list.begin(), list.end());
  std::stable_partition(items.begin(), items.end(),
                        [rfc](const std::shared_ptr<const SockAddr>& a) { return InRFC(rfc, a.get()); });
  return SockAddrs(std::move(items));
}

}  // namespace netaddress
