// Version and constraint texts: parsing never fails badly, and the canonical
// text of a parsed version parses to the same version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "versionspec/versionspec.h"

using namespace versionspec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto v = NewVersion(s);
  if (v.ok()) {
    auto again = NewVersion(v->String());
    if (!again.ok() || again->String() != v->String() || again->Compare(*v) != 0) std::abort();
    static const Version ref = *NewVersion("1.2.3-rc.1");
    (void)v->Compare(ref);
    (void)v->Core();
    for (const auto& [text, op] : OperatorTable()) (void)op.f(&*v, &ref);
  }
  (void)NewVersion(s, StrictPattern());
  if (auto c = ParseConstraint(s); c.ok()) (void)c->Check(c->version);
  size_t dot = s.find('|');
  if (dot != std::string_view::npos) (void)ComparePrereleases(s.substr(0, dot), s.substr(dot + 1));
  return 0;
}
