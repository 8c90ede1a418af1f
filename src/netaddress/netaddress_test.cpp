/*
 * Checks the address library from outside: parsing and its exact error texts, printing, range
 * arithmetic, containment, comparison, connection arguments, attribute tables, the interface
 * listing and the table of special-purpose networks. Many tests run a local table of inputs
 * through the parsers and compare the text, mask and port that come back. The RFC tests hold an
 * expected copy of the network table, probe each network at its edges, and then use the same
 * membership to judge the sort order over one shared list of mixed addresses. Error wording is
 * compared literally, so a reworded message fails here. The localhost and interface tests also
 * depend on the resolver and loopback interface of the machine they run on.
 */
#include "netaddress/netaddress.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

namespace netaddress {
namespace {

// Gives a failed assertion something to print; an error object that holds no error reads as
// "<nil>".
std::string Err(const base::Error& e) { return e ? e.Message() : "<nil>"; }

// Turns each outcome of an attribute lookup into text, so one string comparison covers a value, an
// unknown name and a failing function. Callers spell out T because the table may be for a base
// class while the object is a derived one, as with IPAddr functions and an IPv4Addr, and T could
// not be deduced from both.
template <class T>
std::string Attr(const AttrFuncs<T>& funcs, const std::string& name, const T& a) {
  auto it = funcs.find(name);
  if (it == funcs.end()) return "<missing>";
  auto r = it->second(a);
  return r.ok() ? *r : "ERR " + r.error().Message();
}

TEST(SockAddrType, Texts) {
  EXPECT_EQ(*SockAddrTypeString(TypeUnix), "UNIX");
  EXPECT_EQ(*SockAddrTypeString(TypeIPv4), "IPv4");
  EXPECT_EQ(*SockAddrTypeString(TypeIPv6), "IPv6");
  // The cast produces values that match none of the three supported types; each must give an error
  // instead of some default name.
  for (int bad : {0, 3, 8, -1}) {
    auto r = SockAddrTypeString(static_cast<SockAddrType>(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unsupported type");
  }
}

// One parse case. Rows that expect an error leave mask and port at their defaults, since the loop
// doesn't read them for a failure.
struct V4Case {
  std::string in;
  std::string text;  // String(), or the error text
  uint32_t mask = 0;
  uint16_t port = 0;
};

TEST(IPv4Addr, Parse) {
  const V4Case cases[] = {
      {"192.168.3.51/00ffffff", "192.168.3.51", 0xFFFFFFFF, 0},
      {"192.168.3.51/FFFFFF00",
       "ERR Unable to parse \"192.168.3.51/FFFFFF00\" to an IPv4 address: address 192.168.3.51/FFFFFF00: missing "
       "port in address"},
      {"10.1.2.3/8", "10.1.2.3/8", 0xFF000000, 0},
      {"10.1.2.3/08", "10.1.2.3/8", 0xFF000000, 0},
      {"0.0.0.0/0", "0.0.0.0/0", 0, 0},
      {"1.2.3.4/32", "1.2.3.4", 0xFFFFFFFF, 0},
      {"::ffff:10.1.2.3/120", "10.1.2.3/24", 0xFFFFFF00, 0},
      {"::ffff:10.1.2.3/64", "10.1.2.3", 0xFFFFFFFF, 0},
      {"::ffff:10.1.2.3", "10.1.2.3", 0xFFFFFFFF, 0},
      {"2001:db8::/32", "ERR Unable to convert 2001:db8::/32 to an IPv4 address"},
      {"::1", "ERR Unable to string convert \"::1\" to an IPv4 address"},
      {":80", "ERR Unable to resolve \":80\" as an IPv4 address"},
      {"1.2.3.4:80", "1.2.3.4:80", 0xFFFFFFFF, 80},
      {"1.2.3.4:0", "1.2.3.4", 0xFFFFFFFF, 0},
      {"1.2.3.4:", "1.2.3.4", 0xFFFFFFFF, 0},
      {"1.2.3.4:http", "1.2.3.4:80", 0xFFFFFFFF, 80},
      {"[::ffff:1.2.3.4]:443", "1.2.3.4:443", 0xFFFFFFFF, 443},
      {"1.2.3.4:65536",
       "ERR Unable to parse \"1.2.3.4:65536\" to an IPv4 address: address 65536: invalid port"},
      {"1.2.3.4:nosuchservice",
       "ERR Unable to parse \"1.2.3.4:nosuchservice\" to an IPv4 address: lookup tcp/nosuchservice: unknown port"},
      {"[::1]:80", "ERR Unable to parse \"[::1]:80\" to an IPv4 address: address ::1: no suitable address found"},
      {"1.2.3.04", "ERR Unable to parse \"1.2.3.04\" to an IPv4 address: address 1.2.3.04: missing port in address"},
      {"01.2.3.4:80", "ERR Unable to parse \"01.2.3.4:80\" to an IPv4 address: lookup 01.2.3.4: no such host"},
      {"0x7f.1:80", "ERR Unable to parse \"0x7f.1:80\" to an IPv4 address: lookup 0x7f.1: no such host"},
      {"256.1.1.1", "ERR Unable to parse \"256.1.1.1\" to an IPv4 address: address 256.1.1.1: missing port in address"},
      {"1.2.3", "ERR Unable to parse \"1.2.3\" to an IPv4 address: address 1.2.3: missing port in address"},
      {"1.2.3.4/33", "ERR Unable to parse \"1.2.3.4/33\" to an IPv4 address: address 1.2.3.4/33: missing port in address"},
      {"", "ERR Unable to parse \"\" to an IPv4 address: address : missing port in address"},
      {"h\xc3\xa9", "ERR Unable to parse \"h\\u00e9\" to an IPv4 address: address h\xc3\xa9: missing port in address"},
      {"1.2.3.4:80:90",
       "ERR Unable to parse \"1.2.3.4:80:90\" to an IPv4 address: address 1.2.3.4:80:90: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = NewIPv4Addr(c.in);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The branch must leave the loop body early, because a failed result has no address to read.
    if (c.text.rfind("ERR ", 0) == 0) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ("ERR " + a.error().Message(), c.text);
      continue;
    }
    // This has to be an ASSERT: the lines below dereference the result, which is valid only on
    // success.
    ASSERT_TRUE(a.ok()) << Err(a.error());
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->Mask, c.mask);
    EXPECT_EQ(a->Port, c.port);
  }
}

TEST(IPv4Addr, LocalhostResolvesThroughTheSystemResolver) {
  auto a = NewIPv4Addr("localhost:8080");
  ASSERT_TRUE(a.ok()) << Err(a.error());
  EXPECT_EQ(a->String(), "127.0.0.1:8080");
  EXPECT_EQ(a->DialStreamArgs(), (NetArgs{"tcp4", "127.0.0.1:8080"}));
}

TEST(IPv4Addr, RangesAndText) {
  auto a = MustIPv4Addr("10.1.2.3/8");
  // The first octet sits in the highest byte: 10, 1, 2, 3 become 0x0A, 0x01, 0x02, 0x03.
  EXPECT_EQ(a.Address, 0x0A010203u);
  EXPECT_EQ(a.Network()->String(), "10.0.0.0/8");
  // The broadcast address sets the 24 host bits of the /8 to ones. It is a single host, so its
  // text carries no prefix.
  EXPECT_EQ(a.Broadcast().String(), "10.255.255.255");

  // A /24 gives up its lowest and highest address, leaving .1 to .254. A /31 has only two
  // addresses and a /32 only one, so nothing is taken away there.
  struct {
    std::string in, first, last;
  } usable[] = {
      {"10.0.0.0/24", "10.0.0.1", "10.0.0.254"},
      {"192.168.0.0/31", "192.168.0.0", "192.168.0.1"},
      {"192.168.0.7/32", "192.168.0.7", "192.168.0.7"},
      {"0.0.0.0/0", "0.0.0.1", "255.255.255.254"},
  };
  for (const auto& u : usable) {
    auto n = MustIPv4Addr(u.in);
    EXPECT_EQ(n.FirstUsable()->String(), u.first) << u.in;
    EXPECT_EQ(n.LastUsable()->String(), u.last) << u.in;
  }

  // 0xFF00FF00 has ones after a zero, so no prefix length describes it, and both Maskbits and the
  // text report 0. The mask itself still applies: 0x0A000001 masked is 0x0A000000, and one above
  // that is 10.0.0.1.
  IPv4Addr odd(0x0A000001, 0xFF00FF00, 0);  // not a prefix
  EXPECT_EQ(odd.Maskbits(), 0);
  EXPECT_EQ(odd.String(), "10.0.0.1/0");
  EXPECT_EQ(odd.FirstUsable()->String(), "10.0.0.1");
  // The prefix length comes from the mask alone; a zero address doesn't disturb it.
  EXPECT_EQ(IPv4Addr(0, 0xFFFFFF00, 0).Maskbits(), 24);

  auto h = MustIPv4Addr("10.0.0.1");
  // Leading zeros are kept, so the binary text always has 32 digits and the hex text 8.
  EXPECT_EQ(h.AddressBinString(), "00001010000000000000000000000001");
  EXPECT_EQ(h.AddressHexString(), "0a000001");
  EXPECT_EQ(h.NetIP(), (std::vector<uint8_t>{10, 0, 0, 1}));
  auto net = MustIPv4Addr("10.1.2.3/16").NetIPNet();
  EXPECT_EQ(net.ip, (std::vector<uint8_t>{10, 1, 0, 0}));
  EXPECT_EQ(net.mask, (std::vector<uint8_t>{255, 255, 0, 0}));
}

TEST(IPv4Addr, ContainsComparesAndEquals) {
  auto big = MustIPv4Addr("10.0.0.0/8");
  auto mid = MustIPv4Addr("10.1.0.0/16");
  auto host = MustIPv4Addr("10.1.2.3");
  auto v6 = MustIPv6Addr("[::1]:443");
  EXPECT_TRUE(big.Contains(mid));
  EXPECT_TRUE(big.Contains(host));
  EXPECT_TRUE(big.ContainsAddress(host.Address));
  // Containment needs the whole range inside, so the /16 that fits in the /8 cannot hold it in
  // turn.
  EXPECT_FALSE(mid.Contains(big));
  EXPECT_FALSE(big.Contains(MustIPv6Addr("::ffff:10.1.2.3")));
  EXPECT_FALSE(big.Contains(UnixSock("/tmp/x")));

  // Zero here means "no order between these kinds", not equality. A caller that treats 0 as equal
  // would merge an IPv4 address with an unrelated IPv6 one.
  EXPECT_EQ(host.CmpAddress(v6), 0);
  // Ports compare across IPv4 and IPv6, here 80 against 443. A socket path has no port, so the
  // comparison with it below gives 0.
  EXPECT_EQ(MustIPv4Addr("1.2.3.4:80").CmpPort(v6), -1);
  EXPECT_EQ(v6.CmpPort(MustIPv4Addr("1.2.3.4:80")), 1);
  EXPECT_EQ(host.CmpPort(UnixSock("/x")), 0);
  EXPECT_EQ(MustIPv4Addr("1.2.3.4").CmpAddress(MustIPv4Addr("1.2.3.5")), -1);
  EXPECT_EQ(MustIPv4Addr("1.2.3.5").CmpAddress(MustIPv4Addr("1.2.3.4")), 1);
  // Only the address numbers are compared; neither the /8 nor port 9 makes a difference.
  EXPECT_EQ(MustIPv4Addr("1.2.3.4/8").CmpAddress(MustIPv4Addr("1.2.3.4:9")), 0);
  EXPECT_EQ(host.Cmp(mid), 0);  // no general order without a delegate

  // Equal is stricter than CmpAddress: the address, the mask and the port must all agree.
  EXPECT_FALSE(MustIPv4Addr("10.1.2.3/8").Equal(MustIPv4Addr("10.1.2.3/16")));
  EXPECT_FALSE(MustIPv4Addr("1.2.3.4:80").Equal(MustIPv4Addr("1.2.3.4:81")));
  EXPECT_TRUE(MustIPv4Addr("1.2.3.4:80").Equal(MustIPv4Addr("1.2.3.4:80")));
  // These masks have no prefix length, so the masks themselves must be compared: 0xFF00FF00 and
  // 0xFF0000FF differ in their two low bytes.
  EXPECT_TRUE(IPv4Addr(1, 0xFF00FF00, 0).Equal(IPv4Addr(1, 0xFF00FF00, 0)));
  EXPECT_FALSE(IPv4Addr(1, 0xFF00FF00, 0).Equal(IPv4Addr(1, 0xFF0000FF, 0)));
  EXPECT_FALSE(host.Equal(MustIPv6Addr("::ffff:10.1.2.3")));
}

TEST(IPv4Addr, ConnectionArguments) {
  IPv4Addr net = MustIPv4Addr("10.0.0.0/8");
  // The port is set by hand because the prefix form of the text carries none. It shows that a
  // network stays undialable even when it has a port, which an empty address string expresses.
  net.Port = 80;
  EXPECT_EQ(net.DialStreamArgs(), (NetArgs{"tcp4", ""}));
  EXPECT_EQ(MustIPv4Addr("1.2.3.4:80").DialStreamArgs(), (NetArgs{"tcp4", "1.2.3.4:80"}));
  EXPECT_EQ(MustIPv4Addr("1.2.3.4:80").DialPacketArgs(), (NetArgs{"udp4", "1.2.3.4:80"}));
  // Dialing needs a port, so a bare host gives an empty address. Listening does not: port 0 asks
  // the system to choose one.
  EXPECT_EQ(MustIPv4Addr("1.2.3.4").DialStreamArgs(), (NetArgs{"tcp4", ""}));
  EXPECT_EQ(MustIPv4Addr("1.2.3.4").ListenStreamArgs(), (NetArgs{"tcp4", "1.2.3.4:0"}));
  EXPECT_EQ(MustIPv4Addr("1.2.3.4").ListenPacketArgs(), (NetArgs{"udp4", "1.2.3.4:0"}));
  EXPECT_EQ(MustIPv4Addr("1.2.3.0/24").ListenPacketArgs(), (NetArgs{"udp4", ""}));
}

// One parse case. The default of 128 bits is a full mask, so rows for single hosts can leave it
// out.
struct V6Case {
  std::string in;
  std::string text;  // String(), or "ERR " and the error text
  int bits = 128;
  uint16_t port = 0;
};

TEST(IPv6Addr, Parse) {
  const V6Case cases[] = {
      {"1.2.3.4", "ERR Unable to resolve \"1.2.3.4\" as an IPv6 address, appears to be an IPv4 address"},
      {"www.example.com:80",
       "ERR Unable to resolve \"www.example.com:80\" as an IPv6 address, appears to be an IPv4 address"},
      {"localhost", "ERR Unable to resolve \"localhost\" as an IPv6 address, appears to be an IPv4 address"},
      {"", "ERR Unable to resolve \"\" as an IPv6 address, appears to be an IPv4 address"},
      {"[::1]:8080", "[::1]:8080", 128, 8080},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {":80", "ERR Unable to resolve \":80\" as a 16byte IPv6 address"},
      {"2001:db8::1/64", "2001:db8::1/64", 64},
      {"2001:DB8:0:0:0:0:0:1/64", "2001:db8::1/64", 64},
      {"fe80::1%eth0", "ERR Unable to parse \"fe80::1%eth0\" to an IPv6 address: invalid CIDR address: fe80::1%eth0"},
      {"[fe80::1%eth0]:22", "[fe80::1]:22", 128, 22},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3/120", "10.1.2.3/120", 120},
      {"::/0", "::/0", 0},
      {"2001:db8::/129", "ERR Unable to parse \"2001:db8::/129\" to an IPv6 address: invalid CIDR address: 2001:db8::/129"},
      {"[2001:db8::/64]", "2001:db8::/64", 64},
      {"[2001:db8::/x]", "ERR Unable to parse \"2001:db8::/x\" to an IPv6 address: invalid CIDR address: 2001:db8::/x"},
      {"1:2:3:4:5:6:7:8:9", "ERR Unable to parse \"1:2:3:4:5:6:7:8:9\" to an IPv6 address: invalid CIDR address: 1:2:3:4:5:6:7:8:9"},
      {"[::ffff:1.2.3.4]:80",
       "ERR Unable to parse \"[::ffff:1.2.3.4]:80\" to an IPv6 address: invalid CIDR address: [::ffff:1.2.3.4]:80"},
      {"::g\xe2\x82\xac", "ERR Unable to parse \"::g\\u20ac\" to an IPv6 address: invalid CIDR address: ::g\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = NewIPv6Addr(c.in);
    if (c.text.rfind("ERR ", 0) == 0) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ("ERR " + a.error().Message(), c.text);
      // Asks a failed result for a fallback, which must be the default address with the number 0.
      EXPECT_EQ(a.value_or(IPv6Addr()).Address, 0u);
      continue;
    }
    ASSERT_TRUE(a.ok()) << Err(a.error());
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->Maskbits(), c.bits);
    EXPECT_EQ(a->Port, c.port);
  }
}

TEST(IPv6Addr, LocalhostResolvesWhenTheSystemKnowsAnIPv6Loopback) {
  auto a = NewIPv6Addr("localhost:80");
  // A machine without an IPv6 entry for localhost is accepted, provided the message names the text
  // that could not be resolved.
  if (!a.ok()) {
    // This machine's hosts file may name only 127.0.0.1.
    EXPECT_NE(a.error().Message().find("Unable to parse \"localhost:80\" to an IPv6 address"), std::string::npos);
    return;
  }
  EXPECT_EQ(a->String(), "[::1]:80");
}

TEST(IPv6Addr, RangesAndText) {
  auto a = MustIPv6Addr("2001:db8::1/64");
  EXPECT_EQ(a.Network()->String(), "2001:db8::/64");
  // IPv6 has no broadcast address, so the usable range is the whole network, unlike an IPv4 /24
  // that loses both ends.
  EXPECT_EQ(a.FirstUsable()->String(), "2001:db8::");
  EXPECT_EQ(a.LastUsable()->String(), "2001:db8::ffff:ffff:ffff:ffff");
  // Texts are padded to full width, 32 hex digits or 128 binary digits, so ::1 is 31 or 127 zeros
  // and a one.
  EXPECT_EQ(MustIPv6Addr("::1").AddressHexString(), std::string(31, '0') + "1");
  EXPECT_EQ(MustIPv6Addr("::1").AddressBinString(), std::string(127, '0') + "1");

  IPv6Addr small(1, 0xFF, 0);  // a mask with one significant byte
  auto m = small.NetIPMask();
  // The later lines index up to 15, so the size has to be right before they run. Short masks must
  // be filled with zero bytes at the front, not returned as one byte.
  ASSERT_EQ(m.size(), 16u);
  EXPECT_EQ(m[15], 0xFF);
  EXPECT_EQ(m[0], 0);
  EXPECT_EQ(small.NetIPNet().mask, m);
  EXPECT_EQ(small.NetIPNet().ip.size(), 16u);
  // The eight ones are at the low end, so they form no prefix and count as 0 bits. The mask still
  // works on the number: 1 & 0xFF is 1.
  EXPECT_EQ(small.Maskbits(), 0);
  EXPECT_EQ(small.NetworkAddress(), 1u);
  EXPECT_EQ(small.String(), "::1/0");

  // Bytes are stored highest first, so 0x0102 ends in 1 at index 14 and 2 at index 15.
  auto bytes = BigIntToNetIPv6(0x0102);
  EXPECT_EQ(bytes[14], 1);
  EXPECT_EQ(bytes[15], 2);
  // The largest 128-bit value, 2^128 - 1, checks that the decimal text loses no digits.
  EXPECT_EQ(Uint128String(IPv6Addr::kFullMask), "340282366920938463463374607431768211455");
}

TEST(IPv6Addr, RFC5952Text) {
  struct {
    std::string in, out;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"1::", "1::"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},  // one zero group is not compressed
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::1.2.3.4", "::102:304"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"ABCD:EF01::", "abcd:ef01::"},
  };
  for (const auto& c : cases) {
    auto a = NewIPv6Addr(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << Err(a.error());
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(IPv6Addr, ContainsComparesAndEquals) {
  auto net = MustIPv6Addr("2001:db8::/64");
  // ContainsAddress takes the bare number, while Contains takes an address with its own mask and
  // tests its whole range.
  EXPECT_TRUE(net.ContainsAddress(MustIPv6Addr("2001:db8::5").Address));
  EXPECT_TRUE(net.Contains(MustIPv6Addr("2001:db8::/96")));
  EXPECT_FALSE(net.Contains(MustIPv6Addr("2001:db9::")));
  // Even the network that covers the whole IPv6 space holds no IPv4 address.
  EXPECT_FALSE(MustIPv6Addr("::/0").Contains(MustIPv4Addr("1.2.3.4")));
  EXPECT_TRUE(MustIPv6Addr("::/0").Contains(MustIPv6Addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));

  EXPECT_FALSE(MustIPv6Addr("[::1]:80").Equal(MustIPv6Addr("[::1]:81")));
  // Two spellings of one address are equal, because the parsed values are compared and not the
  // texts.
  EXPECT_TRUE(MustIPv6Addr("[::1]:80").Equal(MustIPv6Addr("[0::1]:80")));
  // Address and port agree here; the one-bit difference in the mask is enough.
  EXPECT_FALSE(MustIPv6Addr("2001:db8::1/64").Equal(MustIPv6Addr("2001:db8::1/65")));
  EXPECT_FALSE(MustIPv6Addr("::1").Equal(MustIPv4Addr("127.0.0.1")));
  // Only the last 32 mask bits count for an IPv4-mapped address.
  EXPECT_TRUE(IPv6Addr(MustIPv6Addr("::ffff:1.2.3.4").Address, IPv6Addr::kFullMask, 0)
                  .Equal(IPv6Addr(MustIPv6Addr("::ffff:1.2.3.4").Address, 0xFFFFFFFFu, 0)));

  EXPECT_EQ(MustIPv6Addr("[::1]:443").CmpPort(MustIPv4Addr("1.2.3.4:80")), 1);
  EXPECT_EQ(MustIPv6Addr("::1").CmpAddress(MustIPv6Addr("::2")), -1);
  EXPECT_EQ(MustIPv6Addr("::1").CmpAddress(MustIPv4Addr("1.2.3.4")), 0);
  // Cmp stays at 0 although CmpAddress just above puts ::1 before ::2, so Cmp cannot be used to
  // sort by address.
  EXPECT_EQ(MustIPv6Addr("::1").Cmp(MustIPv6Addr("::2")), 0);
}

TEST(IPv6Addr, ConnectionArguments) {
  auto net = MustIPv6Addr("2001:db8::/64");
  net.Port = 80;
  EXPECT_EQ(net.DialStreamArgs(), (NetArgs{"tcp6", ""}));
  // The address is in brackets so that its own colons can't be mistaken for the one before the
  // port.
  EXPECT_EQ(MustIPv6Addr("[::1]:80").DialStreamArgs(), (NetArgs{"tcp6", "[::1]:80"}));
  EXPECT_EQ(MustIPv6Addr("[::1]:80").DialPacketArgs(), (NetArgs{"udp6", "[::1]:80"}));
  // The same split as for IPv4: a host without a port can listen on port 0, but the dial arguments
  // below come out empty.
  EXPECT_EQ(MustIPv6Addr("::1").ListenStreamArgs(), (NetArgs{"tcp6", "[::1]:0"}));
  EXPECT_EQ(MustIPv6Addr("::1").ListenPacketArgs(), (NetArgs{"udp6", "[::1]:0"}));
  EXPECT_EQ(MustIPv6Addr("::1").DialPacketArgs(), (NetArgs{"udp6", ""}));
}

TEST(Attributes, NamesInOrder) {
  // Vectors are compared, so the position of each name counts as well as its presence.
  EXPECT_EQ(IfAddrAttrNames(), (std::vector<AttrName>{"flags", "name"}));
  EXPECT_EQ(IPAddrAttrNames(), (std::vector<AttrName>{"host", "address", "port", "netmask", "network", "mask_bits",
                                                      "binary", "hex", "first_usable", "last_usable", "octets"}));
  EXPECT_EQ(IPv4AddrAttrNames(), (std::vector<AttrName>{"size", "broadcast", "uint32"}));
  EXPECT_EQ(IPv6AddrAttrNames(), (std::vector<AttrName>{"size", "uint128"}));
  EXPECT_EQ(SockAddrAttrNames(), (std::vector<AttrName>{"type", "string"}));
  EXPECT_EQ(UnixAttrNames(), (std::vector<AttrName>{"path"}));
  // Equal counts reveal a function that was added without a listed name, or a name without a
  // function.
  EXPECT_EQ(IPAddrAttrFuncs().size(), IPAddrAttrNames().size());
}

TEST(Attributes, IPv4Values) {
  auto a = MustIPv4Addr("10.1.2.3/8");
  std::map<std::string, std::string> want = {
      {"host", "10.1.2.3"},           {"address", "10.1.2.3"},
      {"port", "0"},                  {"netmask", "255.0.0.0"},
      {"network", "10.0.0.0"},        {"mask_bits", "8"},
      {"binary", "00001010000000010000001000000011"},
      {"hex", "0a010203"},            {"first_usable", "10.0.0.1"},
      {"last_usable", "10.255.255.254"}, {"octets", "10 1 2 3"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(Attr<IPAddr>(IPAddrAttrFuncs(), k, a), v) << k;
  // A /8 leaves 24 host bits, and 2^24 is 16777216.
  EXPECT_EQ(Attr<IPv4Addr>(IPv4AddrAttrFuncs(), "size", a), "16777216");
  EXPECT_EQ(Attr<IPv4Addr>(IPv4AddrAttrFuncs(), "broadcast", a), "10.255.255.255");
  EXPECT_EQ(Attr<SockAddr>(SockAddrAttrFuncs(), "type", a), "IPv4");
  EXPECT_EQ(Attr<SockAddr>(SockAddrAttrFuncs(), "string", a), "10.1.2.3/8");

  auto hp = MustIPv4Addr("1.2.3.4:80");
  // "host" keeps the port when there is one.
  EXPECT_EQ(Attr<IPAddr>(IPAddrAttrFuncs(), "host", hp), "1.2.3.4:80");
  EXPECT_EQ(Attr<IPAddr>(IPAddrAttrFuncs(), "port", hp), "80");
  EXPECT_EQ(Attr<IPAddr>(IPAddrAttrFuncs(), "netmask", hp), "255.255.255.255");
  EXPECT_EQ(Attr<IPAddr>(IPAddrAttrFuncs(), "mask_bits", hp), "32");
  EXPECT_EQ(Attr<IPv4Addr>(IPv4AddrAttrFuncs(), "size", hp), "1");
  EXPECT_EQ(Attr<IPv4Addr>(IPv4AddrAttrFuncs(), "uint32", MustIPv4Addr("0.0.1.1")), "257");
  // 2^32 is one more than a 32-bit integer can hold, so the size must be computed in a wider type
  // or it would come out as 0.
  EXPECT_EQ(Attr<IPv4Addr>(IPv4AddrAttrFuncs(), "size", MustIPv4Addr("0.0.0.0/0")), "4294967296");
  // A mask that is no prefix counts as 0 bits, which gives the same size as /0.
  EXPECT_EQ(Attr<IPv4Addr>(IPv4AddrAttrFuncs(), "size", IPv4Addr(1, 0xFF00FF00, 0)), "4294967296");
}

TEST(Attributes, IPv6Values) {
  auto a = MustIPv6Addr("2001:db8::1/64");
  // Octets are decimal bytes: 2001:db8 is 0x20, 0x01, 0x0d, 0xb8, printed as 32 1 13 184. The
  // first usable address equals the network here, unlike in the IPv4 table.
  std::map<std::string, std::string> want = {
      {"netmask", "ffff:ffff:ffff:ffff::"},
      {"network", "2001:db8::"},
      {"first_usable", "2001:db8::"},
      {"last_usable", "2001:db8::ffff:ffff:ffff:ffff"},
      {"octets", "32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1"},
      {"hex", "20010db8000000000000000000000001"},
      {"address", "2001:db8::1"},
      {"host", "2001:db8::1"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(Attr<IPAddr>(IPAddrAttrFuncs(), k, a), v) << k;
  // A /64 leaves 64 host bits, and 2^64 already overflows a 64-bit integer.
  EXPECT_EQ(Attr<IPv6Addr>(IPv6AddrAttrFuncs(), "size", a), "18446744073709551616");
  EXPECT_EQ(Attr<SockAddr>(SockAddrAttrFuncs(), "type", a), "IPv6");
  // 2^128 doesn't fit even in an unsigned 128-bit integer, so /0 needs handling of its own to
  // print this figure.
  EXPECT_EQ(Attr<IPv6Addr>(IPv6AddrAttrFuncs(), "size", MustIPv6Addr("::/0")),
            "340282366920938463463374607431768211456");
  // The 1 stands one group above the lowest, so it is worth 2^16.
  EXPECT_EQ(Attr<IPv6Addr>(IPv6AddrAttrFuncs(), "uint128", MustIPv6Addr("::1:0")), "65536");
}

TEST(Attributes, UnixInterfaceAndUnsupported) {
  UnixSock u("/run/x.sock");
  EXPECT_EQ(Attr<UnixSock>(UnixAttrFuncs(), "path", u), "/run/x.sock");
  EXPECT_EQ(Attr<SockAddr>(SockAddrAttrFuncs(), "type", u), "UNIX");
  EXPECT_EQ(UnixSock("").Path(), "");

  IfAddr up_multi(std::make_shared<IPv6Addr>(MustIPv6Addr("::1")), Interface{1, 65536, "lo", {}, FlagUp | FlagMulticast});
  // Set flags are joined with a bar; with no flag set the text is "0", as the empty entry below
  // shows.
  EXPECT_EQ(Attr<IfAddr>(IfAddrAttrFuncs(), "flags", up_multi), "up|multicast");
  EXPECT_EQ(Attr<IfAddr>(IfAddrAttrFuncs(), "name", up_multi), "lo");
  // With an address inside, type and text come from that address and not from the interface.
  EXPECT_EQ(up_multi.Type(), TypeIPv6);
  EXPECT_EQ(up_multi.String(), "::1");
  // A default IfAddr holds no address. Its type is an error, its text is empty and it contains
  // nothing, so each of these methods has to cope with the null pointer.
  IfAddr none;
  EXPECT_EQ(Attr<IfAddr>(IfAddrAttrFuncs(), "flags", none), "0");
  EXPECT_EQ(Attr<SockAddr>(SockAddrAttrFuncs(), "type", none), "ERR unsupported type");
  EXPECT_EQ(none.String(), "");
  EXPECT_FALSE(none.Contains(up_multi));

  // An IPAddr that is neither IPv4Addr nor IPv6Addr, needed to reach the fallback text of the
  // netmask attribute. The methods return empty values and exist so that the class can be
  // instantiated.
  class OtherIP : public IPAddr {
   public:
    int CmpRFC(uint64_t, const SockAddr&) const override { return 0; }
    bool Contains(const SockAddr&) const override { return false; }
    NetArgs DialPacketArgs() const override { return {}; }
    NetArgs DialStreamArgs() const override { return {}; }
    bool Equal(const SockAddr&) const override { return false; }
    NetArgs ListenPacketArgs() const override { return {}; }
    NetArgs ListenStreamArgs() const override { return {}; }
    std::string String() const override { return ""; }
    SockAddrType Type() const override { return TypeUnknown; }
    std::string AddressBinString() const override { return ""; }
    std::string AddressHexString() const override { return ""; }
    int Cmp(const SockAddr&) const override { return 0; }
    int CmpAddress(const SockAddr&) const override { return 0; }
    int CmpPort(const SockAddr&) const override { return 0; }
    std::shared_ptr<IPAddr> FirstUsable() const override { return nullptr; }
    std::shared_ptr<IPAddr> Host() const override { return nullptr; }
    // The return type carries its namespace because inside the class the plain name IPPort means
    // this method.
    netaddress::IPPort IPPort() const override { return 0; }
    std::shared_ptr<IPAddr> LastUsable() const override { return nullptr; }
    int Maskbits() const override { return 0; }
    std::vector<uint8_t> NetIP() const override { return {}; }
    std::vector<uint8_t> NetIPMask() const override { return {}; }
    IPNet NetIPNet() const override { return {}; }
    std::shared_ptr<IPAddr> Network() const override { return nullptr; }
    std::vector<int> Octets() const override { return {}; }
  };
  std::string text = Attr<IPAddr>(IPAddrAttrFuncs(), "netmask", OtherIP());
  // The full spelling of the type name is left open; the text must only begin this way and mention
  // the class name.
  EXPECT_EQ(text.rfind("<unsupported type: ", 0), 0u) << text;
  EXPECT_NE(text.find("OtherIP"), std::string::npos) << text;
}

TEST(UnixSock, Operations) {
  UnixSock a("/run/a.sock"), b("/run/b.sock");
  EXPECT_EQ(a.Type(), TypeUnix);
  EXPECT_EQ(a.String(), "/run/a.sock");
  EXPECT_TRUE(a.Equal(UnixSock("/run/a.sock")));
  EXPECT_FALSE(a.Equal(b));
  // Sockets are ordered by path, so a.sock comes before b.sock. An IP address has no place in that
  // order and gives 0.
  EXPECT_EQ(a.CmpAddress(b), -1);
  EXPECT_EQ(b.CmpAddress(a), 1);
  EXPECT_EQ(a.CmpAddress(MustIPv4Addr("1.2.3.4")), 0);
  EXPECT_EQ(a.DialStreamArgs(), (NetArgs{"unix", "/run/a.sock"}));
  // Packet sockets use the network name "unixgram", stream sockets plain "unix".
  EXPECT_EQ(a.ListenPacketArgs(), (NetArgs{"unixgram", "/run/a.sock"}));
  // RFC membership is a matter of IP networks, so a path is in none of them.
  EXPECT_FALSE(IsRFC(1918, a));
}

TEST(SockAddrs, LenAndSwap) {
  // The list takes entries of different kinds, because it holds pointers to the common base type.
  SockAddrs list({std::make_shared<IPv4Addr>(MustIPv4Addr("1.2.3.4")), std::make_shared<UnixSock>("/x")});
  EXPECT_EQ(list.Len(), 2u);
  list.Swap(0, 1);
  EXPECT_EQ(list[0]->String(), "/x");
  list.Swap(0, 7);  // ignored
  EXPECT_EQ(list[0]->String(), "/x");
}

TEST(Patterns, AdapterListing) {
  std::string name;
  // PartialMatch may match anywhere in the line, so the pattern has to tie itself to the start.
  // The line with a leading space further down checks that it does. The captured name excludes the
  // final colon.
  EXPECT_TRUE(RE2::PartialMatch("Ethernet adapter Local Area Connection 2:", AdapterNamePattern(), &name));
  EXPECT_EQ(name, "Local Area Connection 2");
  EXPECT_TRUE(RE2::PartialMatch("Wireless LAN adapter Wi-Fi:", AdapterNamePattern(), &name));
  EXPECT_EQ(name, "Wi-Fi");
  EXPECT_FALSE(RE2::PartialMatch(" Ethernet adapter eth0:", AdapterNamePattern(), &name));
  std::string addr;
  EXPECT_TRUE(RE2::PartialMatch("   IPv4 Address. . . . . . . . . . . : 192.168.1.5(Preferred)",
                                AdapterAddressPattern(), &addr));
  // The capture runs to the end of the value, so the "(Preferred)" note is still attached and a
  // caller has to strip it before parsing.
  EXPECT_EQ(addr, "192.168.1.5(Preferred)");
  // Blanks before the sign are allowed, but another character there, as in x-12, prevents the
  // match.
  EXPECT_TRUE(RE2::PartialMatch(" \t-12", SignPrefixPattern()));
  EXPECT_FALSE(RE2::PartialMatch("x-12", SignPrefixPattern()));
  EXPECT_TRUE(RE2::PartialMatch("a \t b", WhitespacePattern()));
}

TEST(Interfaces, LoopbackIsListed) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << Err(addrs.error());
  bool found = false;
  for (const IfAddr& a : *addrs) {
    // The type test comes first for a reason: an entry without an address doesn't report TypeIPv4,
    // so the pointer is not dereferenced for it.
    if (a.Type() != TypeIPv4 || !MustIPv4Addr("127.0.0.0/8").Contains(*a.addr)) continue;
    found = true;
    EXPECT_TRUE(a.interface.flags & FlagLoopback) << a.interface.name;
    EXPECT_TRUE(a.interface.flags & FlagUp);
    EXPECT_GT(a.interface.index, 0);
    EXPECT_GT(a.interface.mtu, 0);
    EXPECT_EQ(a.String(), "127.0.0.1/8");
    EXPECT_NE(Attr<IfAddr>(IfAddrAttrFuncs(), "flags", a).find("loopback"), std::string::npos);
    EXPECT_TRUE(IsRFC(1122, a.addr ? *a.addr : a));
    EXPECT_EQ(a.CmpRFC(1122, MustIPv4Addr("8.8.8.8")), -1);
  }
  // Without this check the test would pass on an empty listing, as the loop would have compared
  // nothing.
  EXPECT_TRUE(found);
}

// The special-purpose table.

struct RFCRow {
  // An RFC number in most rows; the last row uses 4294967295, which is 2^32 - 1, as its key.
  uint64_t key;
  std::vector<std::string> nets;
};

const std::vector<RFCRow>& ExpectedRows() {
  static const std::vector<RFCRow> rows = {
      {919, {"255.255.255.255/32"}},
      {1122, {"0.0.0.0/8", "127.0.0.0/8"}},
      {1112, {"224.0.0.0/4"}},
      {1918, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}},
      {2544, {"198.18.0.0/15"}},
      {2765, {"::ffff:0:0/96"}},
      {2928, {"2001::/16"}},
      {3056, {"2002::/16"}},
      {3068, {"192.88.99.0/24", "2002:c058:6301::/120"}},
      {3171, {"224.0.0.0/4"}},
      {3330,
       {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.2.0/24",
        "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4"}},
      {3849, {"2001:db8::/32"}},
      {3927, {"169.254.0.0/16"}},
      {4038, {"::ffff:0:0/96"}},
      {4193, {"fc00::/7"}},
      {4291, {"::/128", "::1/128", "::/96", "::ffff:0:0/96", "fe80::/10", "fec0::/10", "ff00::/8"}},
      {4380, {"2001::/32"}},
      {4773, {"2001::/23"}},
      {4843, {"2001:10::/28"}},
      {5180, {"2001:200::/48"}},
      {5735, {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "198.18.0.0/15"}},
      {5737, {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}},
      {6052, {"64:ff9b::/96"}},
      {6333, {"192.0.0.0/29"}},
      {6598, {"100.64.0.0/10"}},
      {6666, {"100::/64"}},
      {6890,
       {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
        "192.0.0.0/24", "192.0.0.0/29", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
        "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32", "::1/128", "::/128",
        "64:ff9b::/96", "::ffff:0:0/96", "100::/64", "2001::/16", "2002::/16", "fc00::/7", "fe80::/10"}},
      {7335, {"192.0.0.0/29"}},
      {4294967295,
       {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "192.0.0.0/24", "192.0.2.0/24", "198.51.100.0/24",
        "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32", "::1/128", "::/128", "::ffff:0:0/96",
        "2001:db8::/32", "2001:10::/28", "fe80::/10"}},
  };
  return rows;
}

// The network text of a table entry, shown with its prefix even for a host.
std::string NetText(const SockAddr& a) {
  // A host prints without its prefix, so /32 is added to match the expected rows.
  if (const auto* v4 = dynamic_cast<const IPv4Addr*>(&a)) return v4->Network()->String() + (v4->Maskbits() == 32 ? "/32" : "");
  // An entry that isn't IPv4 has to be IPv6, as the result of this cast is used directly.
  const auto* v6 = dynamic_cast<const IPv6Addr*>(&a);
  std::string t = v6->Network()->String();
  if (v6->Maskbits() == 128) return t + "/128";
  // IPv4-mapped networks print their address part in dotted form.
  if (t.rfind("0.0.0.0/", 0) == 0) return "::ffff:0:0/" + t.substr(8);
  return t;
}

TEST(KnownRFCs, EveryRowAndItsBoundaries) {
  auto table = KnownRFCs();
  // Together with the lookup of each expected key below, the equal count proves that the table has
  // no further keys.
  ASSERT_EQ(table.size(), 29u);
  size_t total = 0;
  for (const auto& row : ExpectedRows()) {
    SCOPED_TRACE(row.key);
    // Must come before table[row.key], which would insert an empty list for a missing key and hide
    // the real failure.
    ASSERT_EQ(table.count(row.key), 1u);
    const SockAddrs& list = table[row.key];
    // The loop uses one index for both lists, so unequal lengths have to stop the test here.
    ASSERT_EQ(list.Len(), row.nets.size());
    total += list.Len();
    for (size_t i = 0; i < list.Len(); ++i) {
      const SockAddr& net = *list[i];
      EXPECT_EQ(NetText(net), row.nets[i]);
      // First and last address of the network are members; the addresses
      // just outside it are not members of this network.
      if (const auto* v4 = dynamic_cast<const IPv4Addr*>(&net)) {
        IPv4Addr first(v4->NetworkAddress(), IPv4Addr::kHostMask, 0), last(v4->BroadcastAddress(), IPv4Addr::kHostMask, 0);
        EXPECT_TRUE(IsRFC(row.key, first)) << first.String();
        EXPECT_TRUE(IsRFC(row.key, last)) << last.String();
        EXPECT_TRUE(net.Contains(first));
        EXPECT_TRUE(net.Contains(last));
        if (first.Address > 0) {
          EXPECT_FALSE(net.Contains(IPv4Addr(first.Address - 1, IPv4Addr::kHostMask, 0)));
        }
        if (last.Address < 0xFFFFFFFFu) {
          EXPECT_FALSE(net.Contains(IPv4Addr(last.Address + 1, IPv4Addr::kHostMask, 0)));
        }
        EXPECT_EQ(first.CmpRFC(row.key, MustIPv4Addr("8.8.8.8")), -1);
        EXPECT_EQ(MustIPv4Addr("8.8.8.8").CmpRFC(row.key, last), 1);
      } else {
        const auto* v6 = dynamic_cast<const IPv6Addr*>(&net);
        ASSERT_NE(v6, nullptr);
        IPv6Addr first(v6->NetworkAddress(), IPv6Addr::kFullMask, 0), last(v6->LastAddress(), IPv6Addr::kFullMask, 0);
        EXPECT_TRUE(IsRFC(row.key, first)) << first.String();
        EXPECT_TRUE(IsRFC(row.key, last)) << last.String();
        if (first.Address > 0) {
          EXPECT_FALSE(net.Contains(IPv6Addr(first.Address - 1, IPv6Addr::kFullMask, 0)));
        }
        // The same guard for ff00::/8, which ends at the highest IPv6 address.
        if (last.Address < IPv6Addr::kFullMask) {
          EXPECT_FALSE(net.Contains(IPv6Addr(last.Address + 1, IPv6Addr::kFullMask, 0)));
        }
        EXPECT_EQ(first.CmpRFC(row.key, MustIPv6Addr("2606:4700::1")), -1);
        EXPECT_EQ(MustIPv6Addr("2606:4700::1").CmpRFC(row.key, last), 1);
        // An outsider of the other kind still counts as a non-member, so the member comes first.
        EXPECT_EQ(first.CmpRFC(row.key, MustIPv4Addr("8.8.8.8")), -1);
      }
    }
  }
  // Guards the expected rows too: an entry removed from both the table and the copy above would
  // otherwise go unnoticed.
  EXPECT_EQ(total, 92u);
}

TEST(KnownRFCs, Membership) {
  struct {
    uint64_t rfc;
    std::string addr;
    bool v6;
    bool want;
  } cases[] = {
      {1918, "192.168.1.1", false, true},     {1918, "192.169.0.1", false, false},
      {6598, "100.127.255.255", false, true}, {6598, "100.128.0.0", false, false},
      {4291, "::1", true, true},              {4291, "127.0.0.1", false, false},
      {1122, "::1", true, false},             {3068, "192.88.99.1", false, true},
      {3068, "2002:c058:6301::1", true, true}, {4294967295, "203.0.113.7", false, true},
      {4294967295, "10.0.0.1", false, false}, {6890, "10.0.0.1", false, true},
      {1234, "10.0.0.1", false, false},       {0, "::1", true, false},
      {2765, "1.2.3.4", false, false},        {2765, "::ffff:1.2.3.4", true, true},
  };
  for (const auto& c : cases) {
    bool got = c.v6 ? IsRFC(c.rfc, MustIPv6Addr(c.addr)) : IsRFC(c.rfc, MustIPv4Addr(c.addr));
    EXPECT_EQ(got, c.want) << c.rfc << " " << c.addr;
  }
}

TEST(KnownRFCs, CallerOwnsItsTable) {
  // KnownRFCs must hand out a copy. The edits below change only that copy, and neither a later
  // call nor IsRFC may notice them.
  auto t = KnownRFCs();
  t.erase(1918);
  t[6598] = SockAddrs();
  EXPECT_EQ(KnownRFCs().size(), 29u);
  EXPECT_TRUE(IsRFC(1918, MustIPv4Addr("10.1.1.1")));
  EXPECT_TRUE(IsRFC(6598, MustIPv4Addr("100.64.0.1")));
}

TEST(CmpRFC, OrdersByMembership) {
  auto priv = MustIPv4Addr("10.0.0.1"), pub = MustIPv4Addr("8.8.8.8");
  EXPECT_EQ(priv.CmpRFC(1918, pub), -1);
  EXPECT_EQ(pub.CmpRFC(1918, priv), 1);
  EXPECT_EQ(pub.CmpRFC(1918, pub), 0);
  EXPECT_EQ(priv.CmpRFC(1918, MustIPv4Addr("192.168.0.1")), 0);
  EXPECT_EQ(priv.CmpRFC(1918, MustIPv6Addr("::1")), -1);
  // Zero when neither side is a member, even across kinds.
  EXPECT_EQ(pub.CmpRFC(1918, MustIPv6Addr("::1")), 0);

  // Sorting a list by membership puts the members first.
  std::vector<IPv4Addr> list = {pub, priv, MustIPv4Addr("1.1.1.1"), MustIPv4Addr("172.16.5.4")};
  std::stable_sort(list.begin(), list.end(), [](const IPv4Addr& a, const IPv4Addr& b) { return a.CmpRFC(1918, b) < 0; });
  EXPECT_EQ(list[0].String(), "10.0.0.1");
  EXPECT_EQ(list[1].String(), "172.16.5.4");
  EXPECT_EQ(list[2].String(), "8.8.8.8");
}

// Mixed kinds: CmpRFC answers -1 both ways for two members of different
// kinds, so lists are sorted with RFCLess, which orders by the same
// membership.
TEST(CmpRFC, IsNoSortOrderAcrossKinds) {
  auto v4 = MustIPv4Addr("10.0.0.1");
  auto v6 = MustIPv6Addr("fc00::1");
  EXPECT_EQ(v4.CmpRFC(6890, v6), -1);
  EXPECT_EQ(v6.CmpRFC(6890, v4), -1);
  RFCLess less{6890};
  // Both are members under 6890, so neither goes before the other.
  EXPECT_FALSE(less(v4, v6));
  EXPECT_FALSE(less(v6, v4));
}

// One entry for each situation a sort may meet: plain addresses with and without ports, a socket
// path, wrapped interface addresses, an IfAddr without an address and a null pointer. The order is
// part of the contract, since the SortByRFC check lists the result text by text.
std::vector<std::shared_ptr<const SockAddr>> MixedAddresses() {
  std::vector<std::shared_ptr<const SockAddr>> out;
  for (const char* s : {"10.0.0.1", "8.8.8.8", "192.168.1.1", "100.64.0.1", "1.1.1.1", "127.0.0.1:80"}) {
    out.push_back(std::make_shared<IPv4Addr>(MustIPv4Addr(s)));
  }
  for (const char* s : {"::1", "fc00::1", "2606:4700::1111", "fe80::1/64", "2a00:1450::1", "[64:ff9b::1]:443"}) {
    out.push_back(std::make_shared<IPv6Addr>(MustIPv6Addr(s)));
  }
  out.push_back(std::make_shared<UnixSock>("/run/a.sock"));
  out.push_back(std::make_shared<IfAddr>(std::make_shared<IPv4Addr>(MustIPv4Addr("172.16.0.9")), Interface{}));
  out.push_back(std::make_shared<IfAddr>(std::make_shared<IPv6Addr>(MustIPv6Addr("2001:4860::8888")), Interface{}));
  out.push_back(std::make_shared<IfAddr>());
  // Must stay the last entry; the sorting test removes it with pop_back.
  out.push_back(nullptr);
  return out;
}

// Works out membership separately from RFCLess, as the yardstick for it. A null pointer or an
// IfAddr without an address is outside, and an interface entry is judged by the address it wraps.
bool Member(uint64_t rfc, const std::shared_ptr<const SockAddr>& a) {
  if (!a) return false;
  if (const auto* ifa = dynamic_cast<const IfAddr*>(a.get())) return ifa->addr && IsRFC(rfc, *ifa->addr);
  return IsRFC(rfc, *a);
}

TEST(RFCLess, IsAStrictWeakOrderAgreeingWithCmpRFC) {
  auto list = MixedAddresses();
  // 42 has no row in the table, so nothing is a member and less must be false for each pair.
  for (uint64_t rfc : {uint64_t{1918}, uint64_t{4193}, uint64_t{6890}, kNonForwardable, uint64_t{42}}) {
    RFCLess less{rfc};
    for (const auto& a : list) {
      EXPECT_FALSE(less(a, a));
      for (const auto& b : list) {
        // A member goes before a non-member and other pairs are equivalent. That splits the list
        // into two groups, which is what makes this a strict weak order.
        EXPECT_EQ(less(a, b), Member(rfc, a) && !Member(rfc, b));
        EXPECT_FALSE(less(a, b) && less(b, a));
        // A null entry has no CmpRFC to call, and interface entries are left out of this
        // comparison.
        if (!a || !b || dynamic_cast<const IfAddr*>(a.get()) || dynamic_cast<const IfAddr*>(b.get())) continue;
        // Where CmpRFC answers in both directions without contradicting
        // itself, RFCLess says the same.
        int ab = a->CmpRFC(rfc, *b), ba = b->CmpRFC(rfc, *a);
        // Minus one in both directions is the case of two members of different kinds; it gives no
        // order, so it is skipped.
        if (ab == -1 && ba != -1) {
          EXPECT_TRUE(less(a, b)) << rfc << ": " << a->String() << " vs " << b->String();
        }
        if (ab == 1) {
          EXPECT_TRUE(less(b, a)) << rfc << ": " << a->String() << " vs " << b->String();
        }
      }
    }
  }
}

// Long lists of mixed kinds sort within bounds (run under AddressSanitizer
// too), members first.
TEST(RFCLess, SortsMixedLists) {
  std::vector<std::shared_ptr<const SockAddr>> list;
  for (int i = 0; i < 20; ++i) {
    for (const auto& a : MixedAddresses()) list.push_back(a);
  }
  for (uint64_t rfc : {uint64_t{6890}, kNonForwardable}) {
    // Fixed seeds let a failing order be produced again.
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      std::mt19937 rng(seed);
      std::shuffle(list.begin(), list.end(), rng);
      std::sort(list.begin(), list.end(), RFCLess{rfc});
      ASSERT_TRUE(std::is_sorted(list.begin(), list.end(), RFCLess{rfc}));
      // Finds where the members end; a member after this point would mean that the groups are
      // mixed.
      auto first_outside = std::find_if(list.begin(), list.end(), [&](const auto& a) { return !Member(rfc, a); });
      EXPECT_TRUE(std::none_of(first_outside, list.end(), [&](const auto& a) { return Member(rfc, a); }));
      // Rules out an empty success: with no member in the list, the check above would hold for any
      // order.
      EXPECT_GT(first_outside - list.begin(), 0);
    }
  }

  // Many lists drawn from the same addresses, of every length past the
  // point where std::sort stops checking bounds.
  auto all = MixedAddresses();
  all.pop_back();  // no null entry
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::shared_ptr<const SockAddr>> drawn;
    // Lengths run from 17 to 76. Entries are drawn with repetition, so a list usually has
    // duplicates as well.
    size_t n = 17 + rng() % 60;
    for (size_t i = 0; i < n; ++i) drawn.push_back(all[rng() % all.size()]);
    std::sort(drawn.begin(), drawn.end(), RFCLess{6890});
    ASSERT_TRUE(std::is_sorted(drawn.begin(), drawn.end(), RFCLess{6890})) << "seed " << seed;
  }

  // SortByRFC keeps each group in its order.
  SockAddrs addrs;
  for (const auto& a : MixedAddresses()) addrs.Append(a);
  SockAddrs sorted = SortByRFC(1918, addrs);
  std::vector<std::string> texts;
  for (const auto& a : sorted) texts.push_back(a ? a->String() : "<null>");
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1", "192.168.1.1", "172.16.0.9", "8.8.8.8", "100.64.0.1",
                                             "1.1.1.1", "127.0.0.1:80", "::1", "fc00::1", "2606:4700::1111",
                                             "fe80::1/64", "2a00:1450::1", "[64:ff9b::1]:443", "/run/a.sock",
                                             "2001:4860::8888", "", "<null>"}));
  // Sorting neither drops the empty entries nor shortens the list that was passed in.
  EXPECT_EQ(addrs.Len(), sorted.Len());
}

}  // namespace
}  // namespace netaddress
