#include "strutil/strutil.h"

#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace strutil {

std::string ToLower(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& items, bool lowercase) {
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string v(base::TrimSpace(item));
    if (v.empty()) continue;
    if (lowercase) v = ToLower(v);
    seen.insert(std::move(v));
  }
  return {seen.begin(), seen.end()};
}

std::vector<std::string> Difference(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                    bool lowercase) {
  if (a.empty()) return a;
  if (b.empty()) {
    if (!lowercase) return a;
    std::vector<std::string> out;
    out.reserve(a.size());
    for (const auto& item : a) out.push_back(ToLower(item));
    return out;
  }
  auto ca = RemoveDuplicates(a, lowercase);
  auto cb = RemoveDuplicates(b, lowercase);
  std::set<std::string> drop(cb.begin(), cb.end());
  std::vector<std::string> out;
  for (auto& item : ca) {
    if (!drop.count(item)) out.push_back(std::move(item));
  }
  return out;  // ca is sorted already
}

}  // namespace strutil
