// Parsing, printing, ranges, attributes, ordering and containment checked
// against Python's ipaddress module over a generated list of addresses and
// prefixes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "netaddress/netaddress.h"

namespace netaddress {
namespace {

// Reads one kind, tab and text line per input, and prints one tab-joined line of fields for each.
// It then prints one line for each neighbouring pair: the order of the addresses, whether the
// second network lies in the first, and equality. A text that does not parse, or whose version
// differs from its kind, prints ERR and is stored as None, so both pairs it belongs to print "-".
// The field order has to match Describe below.
constexpr char kScript[] = R"PY(
import ipaddress, sys

def text(ip):
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return str(ip.ipv4_mapped)
    return str(ip)

def describe(kind, s):
    try:
        i = ipaddress.ip_interface(s)
    except ValueError:
        return None, "ERR"
    if (kind == "v4") != (i.version == 4):
        return None, "ERR"
    n = i.network
    width = i.max_prefixlen
    plen = i.network.prefixlen
    a = text(i.ip)
    shown = a if plen == width else "%s/%d" % (a, plen)
    net = text(n.network_address)
    last = n.broadcast_address
    if i.version == 4 and plen < 31:
        first_u, last_u = text(n.network_address + 1), text(last - 1)
    else:
        first_u, last_u = text(n.network_address), text(last)
    netmask = text(n.netmask)
    fields = [shown, "%s/%d" % (net, plen) if plen != width else net, net, netmask, str(plen),
              format(int(i.ip), "0%db" % width), format(int(i.ip), "0%dx" % (width // 4)),
              first_u, last_u, " ".join(str(b) for b in i.ip.packed), str(n.num_addresses), str(int(i.ip))]
    if i.version == 4:
        fields.append(text(last))
    return i, "\t".join(fields)

items = []
for line in sys.stdin:
    kind, s = line.rstrip("\n").split("\t", 1)
    i, out = describe(kind, s)
    items.append(i)
    print(out)
for x, y in zip(items, items[1:]):
    if x is None or y is None or x.version != y.version:
        print("-")
        continue
    c = -1 if int(x.ip) < int(y.ip) else (1 if int(x.ip) > int(y.ip) else 0)
    print("%d\t%d\t%d" % (c, int(y.network.subnet_of(x.network)), int(x == y)))
)PY";

// Runs kScript over the input and returns its output lines without their newlines. If a temporary
// file cannot be made the result is empty, and a failed run shows up as too few lines, so the
// caller has to compare the number of lines before indexing.
std::vector<std::string> RunPython(const std::string& input) {
  char in_path[] = "/tmp/netaddress-in-XXXXXX";
  char py_path[] = "/tmp/netaddress-py-XXXXXX";
  int in_fd = mkstemp(in_path);
  int py_fd = mkstemp(py_path);
  if (in_fd < 0 || py_fd < 0) return {};
  (void)!write(in_fd, input.data(), input.size());
  (void)!write(py_fd, kScript, sizeof kScript - 1);
  close(in_fd);
  close(py_fd);
  // popen gives a pipe in one direction only, so the input reaches the script by a shell redirect
  // and the pipe carries the output.
  std::string cmd = std::string("/usr/bin/python3 ") + py_path + " < " + in_path;
  std::vector<std::string> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::string line;
    char buf[4096];
    // fgets hands back at most 4095 characters at a time, so a longer line arrives in pieces; they
    // are gathered in line until the newline turns up.
    while (fgets(buf, sizeof buf, p)) {
      line += buf;
      if (line.back() == '\n') {
        line.pop_back();
        out.push_back(line);
        line.clear();
      }
    }
    pclose(p);
  }
  unlink(in_path);
  unlink(py_path);
  return out;
}

// One text to parse; v6 picks both the parser used in Describe and the kind tag sent to the
// script.
struct Input {
  bool v6;
  std::string text;
};

// Random texts in the forms people write: dotted quads and prefixes, IPv6 in
// full, padded, upper-case and compressed forms, embedded IPv4 tails, and
// near misses that both parsers must refuse.
std::vector<Input> Generate() {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated. Any added or
  // removed draw changes all the inputs after it.
  std::mt19937_64 rng(20261217);
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  std::vector<Input> out;
  // Each octet is 0 or 255 in at least a quarter of the draws each, which favours the ends of the
  // range. With lead_zero the third octet gets a 0 in front, so 5 becomes 05.
  auto quad = [&](bool lead_zero) {
    int o[4];
    for (int& x : o) {
      int r = pick(4);
      x = r == 0 ? 0 : r == 1 ? 255 : pick(256);
    }
    std::string s;
    for (int i = 0; i < 4; ++i) {
      if (i) s += ".";
      if (lead_zero && i == 2) s += "0";
      s += std::to_string(o[i]);
    }
    return s;
  };
  for (int i = 0; i < 1500; ++i) {
    // Forms 0 to 4 get a valid prefix length of 0 to 32, form 6 one of 33 to 102, and form 9 stays
    // a plain quad.
    int form = pick(10);
    std::string s = quad(false);
    if (form < 5) s += "/" + std::to_string(pick(33));
    if (form == 5) s = quad(true);
    if (form == 6) s += "/" + std::to_string(33 + pick(70));
    // The first two numbers reach 399 and the last 299, so this form yields both valid quads and
    // ones with a part above 255.
    if (form == 7) s = std::to_string(pick(400)) + "." + std::to_string(pick(400)) + "." + std::to_string(pick(3)) + "." + std::to_string(pick(300));
    if (form == 8) s = s.substr(0, s.rfind('.'));  // three parts
    out.push_back({false, s});
  }
  for (int i = 0; i < 2000; ++i) {
    uint16_t g[8];
    // Half the groups are zero, a sixth lie below 16 and the rest are arbitrary, so runs of zeros
    // worth compressing turn up often.
    for (auto& x : g) {
      int r = pick(6);
      x = r < 3 ? 0 : r == 3 ? static_cast<uint16_t>(pick(16)) : static_cast<uint16_t>(rng());
    }
    int form = pick(12);
    // Five zero groups and then ffff make a mapped address, which the script's text function
    // prints as a dotted quad.
    if (form == 9) {  // IPv4-mapped
      for (int k = 0; k < 5; ++k) g[k] = 0;
      g[5] = 0xffff;
    }
    std::vector<std::string> parts;
    for (int k = 0; k < 8; ++k) {
      std::string h = base::Sprintf("%x", g[k]);
      // The hex text has one to four digits, so the count of zeros cannot go negative; "a" becomes
      // "000a".
      if (pick(4) == 0) h = std::string(4 - h.size(), '0') + h;  // padded
      if (pick(5) == 0) h = base::ToUpperASCII(h);
      parts.push_back(h);
    }
    // With an IPv4 tail, parts holds seven entries: six hex groups and one quad built from groups
    // 6 and 7. Groups c0a8 and 0102 give 192.168.1.2.
    bool tail4 = form == 9 || pick(8) == 0;
    if (tail4) {
      parts.resize(6);
      parts.push_back(base::Sprintf("%d.%d.%d.%d", g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff));
    }
    std::string s;
    // Compress a random run of zero groups (not always the longest one).
    int zs = -1, ze = -1;
    if (pick(3) != 0) {
      for (int k = 0; k < 8 && zs < 0; ++k) {
        // zs and ze are the first and last group of the run, both inclusive. Each zero group is
        // taken with an even chance, so a run may be compressed from its middle. With an IPv4
        // tail, groups 6 and 7 are left out because they share one entry of parts.
        if (g[k] == 0 && pick(2) == 0 && !(tail4 && k >= 6)) {
          zs = k;
          ze = k;
          while (ze + 1 < (tail4 ? 6 : 8) && g[ze + 1] == 0) ++ze;
        }
      }
    }
    // Setting k to ze lets the loop's own increment step past the run. No extra colon is added
    // after "::", and with zs at -1 nothing is compressed.
    for (int k = 0; k < static_cast<int>(parts.size()); ++k) {
      if (k == zs) {
        s += "::";
        k = ze;
        continue;
      }
      if (!s.empty() && s.back() != ':') s += ":";
      s += parts[static_cast<size_t>(k)];
    }
    if (form < 5) s += "/" + std::to_string(pick(129));
    if (form == 10) {  // a near miss
      // The cases are a group of five digits, a prefix length of 129 to 328, a second "::", a
      // letter that is not hex, nine groups, and a zero-padded octet in the IPv4 tail.
      switch (pick(6)) {
        case 0: s = "12345:" + s; break;
        case 1: s += "/" + std::to_string(129 + pick(200)); break;
        case 2: s = "1::2::" + s; break;
        case 3: s = "g" + s; break;
        case 4: s = "1:2:3:4:5:6:7:8:9"; break;
        default: s = "::1.2.3.04"; break;
      }
    }
    if (s.find(':') == std::string::npos || s.find(':') == s.rfind(':')) continue;  // keep clear of host:port
    out.push_back({true, s});
  }
  return out;
}

// Builds the same fields in the same order as the script, so the two lines can be compared as
// plain text. On a refused text it returns ERR and leaves *keep untouched.
std::string Describe(const Input& in, std::shared_ptr<IPAddr>* keep) {
  std::shared_ptr<IPAddr> a;
  std::vector<std::string> f;
  if (in.v6) {
    auto r = NewIPv6Addr(in.text);
    if (!r.ok()) return "ERR";
    a = std::make_shared<IPv6Addr>(*r);
  } else {
    auto r = NewIPv4Addr(in.text);
    if (!r.ok()) return "ERR";
    a = std::make_shared<IPv4Addr>(*r);
  }
  *keep = a;
  auto attr = [&](const std::string& name) { return *IPAddrAttrFuncs().at(name)(*a); };
  f.push_back(a->String());
  f.push_back(a->Network()->String());
  f.push_back(attr("network"));
  f.push_back(attr("netmask"));
  f.push_back(attr("mask_bits"));
  f.push_back(attr("binary"));
  f.push_back(attr("hex"));
  f.push_back(attr("first_usable"));
  f.push_back(attr("last_usable"));
  f.push_back(attr("octets"));
  // The casts below hold because in.v6 also chose the class of a.
  if (in.v6) {
    const auto& v6 = static_cast<const IPv6Addr&>(*a);
    f.push_back(*IPv6AddrAttrFuncs().at("size")(v6));
    f.push_back(*IPv6AddrAttrFuncs().at("uint128")(v6));
  } else {
    const auto& v4 = static_cast<const IPv4Addr&>(*a);
    f.push_back(*IPv4AddrAttrFuncs().at("size")(v4));
    f.push_back(*IPv4AddrAttrFuncs().at("uint32")(v4));
    f.push_back(*IPv4AddrAttrFuncs().at("broadcast")(v4));
  }
  return base::Join(f, "\t");
}

TEST(AgainstPython, ParsePrintRangesAndOrder) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  auto inputs = Generate();
  ASSERT_GT(inputs.size(), 3000u);
  std::string stdin_text;
  for (const auto& in : inputs) stdin_text += std::string(in.v6 ? "v6\t" : "v4\t") + in.text + "\n";
  auto lines = RunPython(stdin_text);
  // There is one line per input and then one per neighbouring pair, so 3500 inputs give 6999
  // lines. The indexing below relies on this.
  ASSERT_EQ(lines.size(), inputs.size() + inputs.size() - 1);

  // An entry stays null when its text was refused.
  std::vector<std::shared_ptr<IPAddr>> parsed(inputs.size());
  int valid = 0, mismatches = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string ours = Describe(inputs[i], &parsed[i]);
    if (ours != "ERR") ++valid;
    // The count runs on past 20 but only the first 20 are printed; the check at the end still
    // fails for the rest.
    if (ours != lines[i] && ++mismatches <= 20) {
      ADD_FAILURE() << (inputs[i].v6 ? "v6 " : "v4 ") << inputs[i].text << "\n ours:   " << ours
                    << "\n python: " << lines[i];
    }
  }
  // Keeps the test from passing on inputs that are nearly all refused by both sides.
  EXPECT_GT(valid, 2500);
  for (size_t i = 0; i + 1 < inputs.size(); ++i) {
    const std::string& want = lines[inputs.size() + i];
    const auto& x = parsed[i];
    const auto& y = parsed[i + 1];
    std::string ours = "-";
    // Mirrors the script's None and version checks, which print "-" for such a pair.
    if (x && y && x->Type() == y->Type()) {
      ours = base::Sprintf("%d\t%d\t%d", x->CmpAddress(*y), x->Contains(*y) ? 1 : 0, x->Equal(*y) ? 1 : 0);
    }
    if (ours != want && ++mismatches <= 40) {
      ADD_FAILURE() << inputs[i].text << " vs " << inputs[i + 1].text << ": ours " << ours << ", python " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(AgainstPython, SortingByAddressMatches) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::vector<IPv6Addr> addrs;
  std::string stdin_text;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    // Every third address has an upper half below 256 and all lower halves are below 1000, so
    // equal upper halves are likely and the lower half has to decide the order.
    uint128 v = (static_cast<uint128>(rng() & (i % 3 ? ~0ull : 0xffull)) << 64) | rng() % 1000;
    addrs.emplace_back(v, IPv6Addr::kFullMask, 0);
  }
  std::sort(addrs.begin(), addrs.end(), [](const IPv6Addr& a, const IPv6Addr& b) { return a.CmpAddress(b) < 0; });
  for (const auto& a : addrs) stdin_text += "v6\t" + Uint128String(a.Address) + "\n";
  // Python sorts the same integers and prints them back in order.
  char in_path[] = "/tmp/netaddress-sort-XXXXXX";
  int fd = mkstemp(in_path);
  ASSERT_GE(fd, 0);
  (void)!write(fd, stdin_text.data(), stdin_text.size());
  close(fd);
  // Python shuffles the list before sorting it, so the order it prints does not come from the
  // order it was given.
  std::string cmd = std::string("/usr/bin/python3 -c 'import sys, ipaddress, random\n"
                                "xs=[ipaddress.IPv6Address(int(l.split()[1])) for l in sys.stdin]\n"
                                "random.seed(1); random.shuffle(xs)\n"
                                "[print(x.compressed) for x in sorted(xs)]' < ") + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  size_t i = 0;
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    line.pop_back();
    // Stops before indexing past the end if Python prints too many lines; the last check catches
    // too few.
    ASSERT_LT(i, addrs.size());
    EXPECT_EQ(addrs[i].String(), line) << i;
    ++i;
  }
  pclose(p);
  unlink(in_path);
  EXPECT_EQ(i, addrs.size());
}

}  // namespace
}  // namespace netaddress
