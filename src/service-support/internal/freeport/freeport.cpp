#include "service-support/internal/freeport/freeport.h"

#include "base/fmt.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace servicesupport::freeport {
namespace {

const std::regex kRange(R"(^\s*(\d+)\s+(\d+)\s*$)");

std::optional<int> ToInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

const std::regex& RangePattern() { return kRange; }

std::optional<std::pair<int, int>> ParseRange(const std::string& line) {
  if (line.size() > 256) return std::nullopt;
  std::smatch m;
  if (!std::regex_match(line, m, kRange)) return std::nullopt;
  auto a = ToInt(m[1].str());
  auto b = ToInt(m[2].str());
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

base::Result<std::pair<int, int>> LocalPortRange() {
  const char* path = "/proc/sys/net/ipv4/ip_local_port_range";
  std::ifstream f(path);
  if (!f) return base::Errorf("reading %s: cannot open", path);
  std::string line(256, '\0');
  f.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<size_t>(f.gcount()));
  auto r = ParseRange(line);
  if (!r) return base::Errorf("reading %s: unexpected content %q", path, line);
  return *r;
}

}  // namespace servicesupport::freeport
