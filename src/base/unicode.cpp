#include "base/unicode.h"

#include <utf8proc.h>

namespace base {

bool IsPrint(int32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7f) return true;
  if (r < 0xa1) return false;  // DEL, C1 controls and the no-break space
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

bool HasControlOrFormat(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, &len);
    i += len;
    if (r < 0x20 || r == 0x7f) return true;
    if (r < 0x80 || IsInvalidRune(r, len)) continue;
    auto cat = utf8proc_category(r);
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) return true;
  }
  return false;
}

int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    *len = 1;
    return kRuneError;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    const int32_t r = DecodeRune(s, i, &n);
    if (IsInvalidRune(r, n)) return false;
    i += n;
  }
  return true;
}

void AppendRune(std::string& out, int32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(r, buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

namespace {

// The representative of r's case-folding orbit. The simple upper case of
// the simple lower case gives it, except for the dotted capital I and the
// dotless small i, which fold to no other character.
int32_t SimpleFold(int32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  return utf8proc_tolower(utf8proc_toupper(r));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (x != y) {
        unsigned char lx = x | 0x20, ly = y | 0x20;  // a letter's lower case
        if (lx != ly || lx < 'a' || lx > 'z') return false;
      }
      i++;
      j++;
      continue;
    }
    size_t n, m;
    int32_t r = DecodeRune(a, i, &n), s = DecodeRune(b, j, &m);
    if (r != s && SimpleFold(r) != SimpleFold(s)) return false;
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base
