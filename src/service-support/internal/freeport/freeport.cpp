/*
 * Reads the kernel's local port range and parses it into two ints. LocalPortRange reads at most
 * 256 bytes and passes them to ParseRange, which matches RangePattern and converts both captures
 * with ToInt.
 */
#include "service-support/internal/freeport/freeport.h"

#include <re2/re2.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/fmt.h"

namespace servicesupport::freeport {
namespace {

std::optional<int> ToInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow is reported through ec, so "99999999999" gives nothing; the pointer check refuses
  // text left over after the digits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

const re2::RE2& RangePattern() {
  static const re2::RE2* re = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    // Blanks are those of isspace in the C locale, vertical tab included.
    return new re2::RE2(R"(^[\t\n\v\f\r ]*(\d+)[\t\n\v\f\r ]+(\d+)[\t\n\v\f\r ]*$)", o);
  }();  // lives as long as the process
  return *re;
}

std::optional<std::pair<int, int>> ParseRange(const std::string& line) {
  // Bounds the work on a line; LocalPortRange reads no more than this, so its input always passes.
  if (line.size() > 256) return std::nullopt;
  std::string first, second;
  if (!re2::RE2::FullMatch(line, RangePattern(), &first, &second)) return std::nullopt;
  auto a = ToInt(first);
  auto b = ToInt(second);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

base::Result<std::pair<int, int>> LocalPortRange() {
  const char* path = "/proc/sys/net/ipv4/ip_local_port_range";
  std::ifstream f(path);
  if (!f) return base::Errorf("reading %s: cannot open", path);
  std::string line(256, '\0');
  f.read(line.data(), static_cast<std::streamsize>(line.size()));
  // A short file ends the read early and sets the stream's fail bit, so the byte count decides:
  // "32768\t60999\n" leaves 12 bytes, without the zero padding.
  line.resize(static_cast<size_t>(f.gcount()));
  auto r = ParseRange(line);
  if (!r) return base::Errorf("reading %s: unexpected content %q", path, line);
  return *r;
}

}  // namespace servicesupport::freeport
