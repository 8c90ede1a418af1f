/*
 * Classifies code points and cuts UTF-8 text into characters, grapheme clusters and trimmed views.
 * Classification is a range search in sorted tables, with ASCII answered directly for identifiers.
 * Decoding runs in steps: ShapedCharLen checks the byte pattern, DecodeShaped extracts the value
 * and IsValidShaped rejects bad values; DecodeValid chains the three for the segmentation and
 * trimming code. No state is kept between calls, and the trimmed results are views into the
 * caller's text, which must outlive them.
 */
#include "zeft/zeftsyntax/unicode.h"

#include <utf8proc.h>

#include <algorithm>

namespace zeft::zeftsyntax {
namespace {

struct CodePointRange {
  char32_t lo, hi;
};

#include "zeft/zeftsyntax/unicode_tables.inc"

template <size_t N>
bool InTable(const CodePointRange (&table)[N], char32_t cp) {
  // upper_bound finds the first range starting after cp, so only the range before it can hold cp.
  // This needs the table sorted by lo with no overlaps.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodePointRange& r) { return c < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->hi;
}

// Decodes the valid UTF-8 character at s[i]; returns its length, 0 if invalid.
size_t DecodeValid(std::string_view s, size_t i, char32_t* cp) {
  // On a 0 return *cp stays unset, so callers test the length before they read it.
  size_t len = ShapedCharLen(s, i);
  if (len == 0 || !IsValidShaped(s, i, len)) return 0;
  *cp = DecodeShaped(s, i, len);
  return len;
}

}  // namespace

bool IsIDStart(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return InTable(kIDStart, cp);
}

bool IsIDContinue(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  return InTable(kIDContinue, cp);
}

bool IsWhiteSpace(char32_t cp) { return InTable(kWhiteSpace, cp); }

size_t ShapedCharLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t need;
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
  } else if (b >= 0xF0 && b <= 0xF7) {
    need = 3;
  } else {
    return 0;
  }
  // The lead byte needs `need` more bytes after it: for E2 80 at the end of s, 2 <= 2 gives 0, so
  // s[i + k] below stays in range.
  if (s.size() - i <= need) return 0;
  for (size_t k = 1; k <= need; k++) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return need + 1;
}

bool HasMalformedByte(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = ShapedCharLen(s, i);
    if (len == 0) return true;
    i += len;
  }
  return false;
}

char32_t DecodeShaped(std::string_view s, size_t i, size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  char32_t cp;
  switch (len) {
    case 1:
      return b;
    case 2:
      cp = b & 0x1F;
      break;
    case 3:
      cp = b & 0x0F;
      break;
    default:
      cp = b & 0x07;
      break;
  }
  // Each continuation byte adds six low bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
  for (size_t k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool IsValidShaped(std::string_view s, size_t i, size_t len) {
  const char32_t cp = DecodeShaped(s, i, len);
  switch (len) {
    case 1:
      return true;
    case 2:
      // Smaller values would fit in one byte: C0 80 decodes to 0 and is refused as overlong.
      return cp >= 0x80;
    case 3:
      return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    default:
      return cp >= 0x10000 && cp <= 0x10FFFF;
  }
}

size_t NextGraphemeEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    // Two ASCII characters are always split, except CR LF.
    if (i + 1 >= n) return i + 1;
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (b == '\r' && next == '\n') return i + 2;
    // An ASCII character before a byte of 80 or more goes on to the full check, since a combining
    // mark may follow: e CC 81 is one cluster ending at 3.
    if (next < 0x80) return i + 1;
  }
  char32_t prev;
  size_t len = DecodeValid(s, i, &prev);
  if (len == 0) return i + 1;
  size_t j = i + len;
  // The state carries context across the whole cluster, such as how regional indicators pair up,
  // so it is set once and not per pair.
  utf8proc_int32_t state = 0;
  while (j < n) {
    char32_t cp;
    size_t l = DecodeValid(s, j, &cp);
    if (l == 0) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                         &state)) {
      break;
    }
    prev = cp;
    j += l;
  }
  return j;
}

std::string_view TrimLeftWhiteSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t len = DecodeValid(s, i, &cp);
    if (len == 0 || !IsWhiteSpace(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view TrimRightWhiteSpace(std::string_view s) {
  // Scans forwards, as characters are decoded from their lead byte; end moves past each character
  // that is not a space. For "a b " it goes 1, 1, 3, 3, which keeps "a b".
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = DecodeValid(s, i, &cp);
    const bool space = len != 0 && IsWhiteSpace(cp);
    if (len == 0) len = 1;
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

bool ClusterIsWhiteSpace(std::string_view s, size_t i) {
  char32_t cp;
  return DecodeValid(s, i, &cp) != 0 && IsWhiteSpace(cp);
}

std::string_view TrimWhiteSpace(std::string_view s) {
  // s.size() means no character to keep was found yet; i never reaches it inside the loop.
  size_t first = s.size();
  size_t lastEnd = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = DecodeValid(s, i, &cp);
    bool space = len != 0 && IsWhiteSpace(cp);
    // A malformed byte counts as one character that is not a space, so trimming keeps it and the
    // scan still advances.
    if (len == 0) len = 1;
    if (!space) {
      if (first == s.size()) first = i;
      lastEnd = i + len;
    }
    i += len;
  }
  if (first == s.size()) return s.substr(s.size());
  return s.substr(first, lastEnd - first);
}

}  // namespace zeft::zeftsyntax
