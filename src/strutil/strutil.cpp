#include "strutil/strutil.h"

#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/unicode.h"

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
    size_t n;
    int32_t r = base::DecodeRune(s, i, &n);
    if (r == base::kRuneError && n == 1) {
      out += s[i++];
      continue;
    }
    base::AppendRune(out, utf8proc_tolower(r));
    i += n;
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
