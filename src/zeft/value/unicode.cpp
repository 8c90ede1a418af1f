#include "zeft/value/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "costscope/costscope.h"

namespace zeft::value {

char32_t DecodeRune(std::string_view s, size_t* len) {
  if (s.empty()) {
    *len = 0;
    return kRuneError;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    *len = 1;
    return kRuneError;
  }
  if (s.size() < n) {
    *len = 1;
    return kRuneError;
  }
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *len = 1;
      return kRuneError;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *len = 1;
    return kRuneError;
  }
  *len = n;
  return cp;
}

bool ValidUTF8(std::string_view s) {
  size_t len;
  char32_t cp = DecodeRune(s, &len);
  return len > 0 && !(cp == kRuneError && len == 1);
}

namespace {
// True when the character at the front of s decoded to a real code point.
bool DecodedOK(char32_t cp, size_t len) { return !(cp == kRuneError && len == 1); }
}  // namespace

bool EncodeRune(char32_t cp, std::string* out) {
  bool ok = true;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = kRuneError;
    ok = false;
  }
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return ok;
}

std::string EncodeRune(char32_t cp) {
  std::string s;
  EncodeRune(cp, &s);
  return s;
}

namespace {

bool AllASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The code point before the first trailing consonant of Hangul.
constexpr char32_t kHangulTBase = 0x11A7;

// The canonical combining class of a code point (0 to 254).
unsigned char CombiningClass(char32_t cp) {
  return static_cast<unsigned char>(utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class);
}

// Puts each run of non-starters (combining class other than 0) into canonical
// order: a stable sort by combining class. Short runs (the usual case) take
// an insertion sort, long ones a counting sort over the 255 classes, so that
// the cost stays proportional to the length of the text whatever the marks.
void CanonicalOrder(std::vector<utf8proc_int32_t>* buf) {
  std::vector<utf8proc_int32_t>& cps = *buf;
  std::vector<utf8proc_int32_t> sorted;
  std::vector<unsigned char> classes;
  const size_t n = cps.size();
  for (size_t i = 0; i < n;) {
    if (CombiningClass(static_cast<char32_t>(cps[i])) == 0) {
      i++;
      continue;
    }
    size_t end = i + 1;
    while (end < n && CombiningClass(static_cast<char32_t>(cps[end])) != 0) end++;
    const size_t len = end - i;
    if (len <= 16) {
      for (size_t k = i + 1; k < end; k++) {
        const utf8proc_int32_t cp = cps[k];
        const unsigned char c = CombiningClass(static_cast<char32_t>(cp));
        size_t j = k;
        for (; j > i && CombiningClass(static_cast<char32_t>(cps[j - 1])) > c; j--) cps[j] = cps[j - 1];
        cps[j] = cp;
      }
    } else {
      classes.resize(len);
      size_t start[256] = {};
      for (size_t k = 0; k < len; k++) start[classes[k] = CombiningClass(static_cast<char32_t>(cps[i + k]))]++;
      for (size_t c = 0, sum = 0; c < 256; c++) {
        const size_t count = start[c];
        start[c] = sum;
        sum += count;
      }
      sorted.resize(len);
      for (size_t k = 0; k < len; k++) sorted[start[classes[k]]++] = cps[i + k];
      std::copy(sorted.begin(), sorted.end(), cps.begin() + static_cast<std::ptrdiff_t>(i));
    }
    i = end;
  }
}

// NFC of a stretch that is known to be valid UTF-8: canonical decomposition
// character by character, canonical ordering, then canonical composition.
// utf8proc's own one-call form orders the marks by exchanging neighbours,
// which costs the square of a run's length; here only the table look-ups
// and the composition step are utf8proc's. A starter that never composes
// with what comes before it (any ASCII character among them) is a boundary:
// neither ordering nor composition reaches across it, so once some text has
// gathered, the text before one is finished first and the buffer stays
// small, whatever the characters.
void AppendNFCValid(std::string_view run, std::string* out) {
  if (run.empty()) return;
  if (AllASCII(run)) {
    out->append(run);
    return;
  }
  constexpr size_t kChunk = 4096;
  std::vector<utf8proc_int32_t> cps;
  cps.reserve(std::min(run.size(), 2 * kChunk));
  auto finish = [&] {
    // Within a decode, each stretch checks the decode's memory and time.
    costscope::Check();
    CanonicalOrder(&cps);
    const utf8proc_ssize_t n = utf8proc_normalize_utf32(
        cps.data(), static_cast<utf8proc_ssize_t>(cps.size()),
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    for (utf8proc_ssize_t k = 0; k < n; k++) EncodeRune(static_cast<char32_t>(cps[static_cast<size_t>(k)]), out);
    cps.clear();
  };
  for (size_t i = 0; i < run.size();) {
    size_t len;
    const char32_t cp = DecodeRune(run.substr(i), &len);
    i += len;
    // A canonical decomposition has at most four characters.
    utf8proc_int32_t parts[8];
    int boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts, 8,
                                                 UTF8PROC_DECOMPOSE, &boundclass);
    if (n < 0 || n > 8) {
      parts[0] = static_cast<utf8proc_int32_t>(cp);
      n = 1;
    }
    const auto first = static_cast<char32_t>(parts[0]);
    if (first == kHangulTBase) {
      // U+11A7 is no trailing consonant (its index would be 0), but
      // utf8proc's composition adds it to an LV syllable, which loses it.
      // It composes with nothing, so the text before it is finished first.
      finish();
    } else if (cps.size() >= kChunk &&
               (first < 0x80 || (CombiningClass(first) == 0 && !ComposesWithPrevious(first)))) {
      finish();
    }
    cps.insert(cps.end(), parts, parts + n);
  }
  finish();
}

}  // namespace

std::string NormalizeNFC(std::string_view s) {
  if (AllASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t runStart = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t cp = DecodeRune(s.substr(i), &len);
    if (!DecodedOK(cp, len)) {
      AppendNFCValid(s.substr(runStart, i - runStart), &out);
      out.push_back(s[i]);
      i += 1;
      runStart = i;
      continue;
    }
    i += len;
  }
  AppendNFCValid(s.substr(runStart), &out);
  return out;
}

size_t NextGraphemeClusterLen(std::string_view s) {
  if (s.empty()) return 0;
  size_t len;
  char32_t prev = DecodeRune(s, &len);
  if (!DecodedOK(prev, len)) return 1;
  size_t pos = len;
  utf8proc_int32_t state = 0;
  while (pos < s.size()) {
    char32_t cp = DecodeRune(s.substr(pos), &len);
    if (!DecodedOK(cp, len)) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(cp), &state)) {
      break;
    }
    prev = cp;
    pos += len;
  }
  return pos;
}

std::vector<std::string_view> GraphemeClusters(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t n = NextGraphemeClusterLen(s);
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

size_t GraphemeClusterCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(NextGraphemeClusterLen(s));
    count++;
  }
  return count;
}

char32_t SimpleLower(char32_t cp) {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t SimpleUpper(char32_t cp) {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t len;
    char32_t cp = DecodeRune(s, &len);
    if (!DecodedOK(cp, len)) {
      out.push_back(s[0]);
    } else {
      EncodeRune(SimpleLower(cp), &out);
    }
    s.remove_prefix(len);
  }
  return out;
}

bool IsWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    size_t len;
    out.push_back(DecodeRune(s, &len));
    s.remove_prefix(len);
  }
  return out;
}

size_t Levenshtein(std::string_view a, std::string_view b) {
  std::u32string ra = ToRunes(a), rb = ToRunes(b);
  if (ra.empty()) return rb.size();
  if (rb.empty()) return ra.size();
  std::vector<size_t> row(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); j++) row[j] = j;
  for (size_t i = 1; i <= ra.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= rb.size(); j++) {
      size_t up = row[j];
      size_t cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[rb.size()];
}

size_t LevenshteinAtMost(std::string_view a, std::string_view b, size_t limit) {
  std::u32string ra = ToRunes(a), rb = ToRunes(b);
  const size_t n = ra.size(), m = rb.size();
  const size_t over = limit + 1;
  if ((n > m ? n - m : m - n) > limit) return over;
  // Only cells within `limit` of the diagonal can stay within the limit.
  std::vector<size_t> prev(m + 1, over), cur(m + 1, over);
  for (size_t j = 0; j <= std::min(m, limit); j++) prev[j] = j;
  for (size_t i = 1; i <= n; i++) {
    const size_t lo = i > limit ? i - limit : 0;
    const size_t hi = std::min(m, i + limit);
    // Cells left of the band read as "too far"; cells right of it were never
    // written since the rows above could not reach them.
    if (lo == 0) {
      cur[0] = i;
    } else {
      cur[lo - 1] = over;
    }
    size_t best = over;
    for (size_t j = std::max<size_t>(lo, 1); j <= hi; j++) {
      size_t cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      size_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      cur[j] = std::min(v, over);
    }
    for (size_t j = lo; j <= hi; j++) best = std::min(best, cur[j]);
    if (best > limit) return over;
    std::swap(prev, cur);
  }
  return std::min(prev[m], over);
}

std::string NameSuggestion(std::string_view given, const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (LevenshteinAtMost(given, c, 2) <= 2) return c;
  }
  return "";
}

namespace {

// Code points that take part in a canonical composition pair, as the first or
// as the second member. Built once from the character database.
struct CompositionTable {
  std::unordered_set<char32_t> first;
  std::unordered_set<char32_t> second;

  CompositionTable() {
    for (char32_t cp = 0; cp <= 0x10FFFF; cp++) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (cp >= 0xAC00 && cp <= 0xD7A3) continue;  // Hangul syllables: handled by rule
      const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
      if (p->decomp_seqindex == UINT16_MAX || p->decomp_type != 0 || p->comp_exclusion) continue;
      utf8proc_int32_t buf[8];
      int boundclass = 0;
      utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8,
                                                   UTF8PROC_DECOMPOSE, &boundclass);
      if (n < 2 || n > 8) continue;
      // The primary composite is made from the composition of all but the last
      // decomposed character, followed by the last one.
      utf8proc_int32_t head[8];
      std::copy(buf, buf + n - 1, head);
      utf8proc_ssize_t hn = utf8proc_normalize_utf32(
          head, n - 1, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
      if (hn != 1) continue;
      // A composite the composition algorithm never produces (it would compose
      // to something else) does not make its parts composing.
      utf8proc_int32_t both[2] = {head[0], buf[n - 1]};
      utf8proc_ssize_t bn = utf8proc_normalize_utf32(
          both, 2, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
      if (bn != 1) continue;
      first.insert(static_cast<char32_t>(head[0]));
      second.insert(static_cast<char32_t>(buf[n - 1]));
    }
  }
};

const CompositionTable& Compositions() {
  static const CompositionTable table;
  return table;
}

}  // namespace

bool ComposesWithNext(char32_t cp) {
  if (cp >= 0x1100 && cp <= 0x1112) return true;  // Hangul leading consonant + vowel
  if (cp >= 0xAC00 && cp <= 0xD7A3) return (cp - 0xAC00) % 28 == 0;  // LV + trailing consonant
  return Compositions().first.count(cp) > 0;
}

bool ComposesWithPrevious(char32_t cp) {
  if (cp >= 0x1161 && cp <= 0x1175) return true;
  if (cp >= 0x11A8 && cp <= 0x11C2) return true;
  if (cp <= 0x10FFFF && CombiningClass(cp) != 0) return true;
  return Compositions().second.count(cp) > 0;
}

int64_t LastNFCBoundary(std::string_view s) {
  struct Ch {
    size_t off;
    char32_t cp;
    bool valid;
  };
  std::vector<Ch> chars;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeRune(s.substr(i), &len);
    chars.push_back({i, cp, DecodedOK(cp, len)});
    i += len;
  }
  if (chars.empty()) return -1;
  const Ch& last = chars.back();
  if (!last.valid || (CombiningClass(last.cp) == 0 && !ComposesWithNext(last.cp))) {
    return static_cast<int64_t>(s.size());
  }
  for (size_t k = chars.size(); k-- > 0;) {
    if (!chars[k].valid || !ComposesWithPrevious(chars[k].cp)) {
      return static_cast<int64_t>(chars[k].off);
    }
  }
  return -1;
}

}  // namespace zeft::value
