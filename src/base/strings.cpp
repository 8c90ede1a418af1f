/*
 * Splits, joins, trims, folds, replaces and encodes byte strings, and reads environment variables.
 * The functions keep no state between calls. Those that build text return new strings, while the
 * three trimming functions return views into their argument, so its storage must outlive the
 * result. White space and splitting on an empty separator follow UTF-8, but case changes touch
 * ASCII letters only. The two base64 decoders fill a caller's string and report success
 * separately: one is lenient about alphabet and padding, the other accepts only padded standard
 * text.
 */
#include "base/strings.h"

#include <cstdlib>
#include <cstring>


namespace base {

// A negative n sets no limit, 0 gives no pieces, and a positive n makes the last piece hold the
// unsplit rest: "a,b,c" split on "," with n = 2 gives "a" and "b,c". An empty s gives one empty
// piece, or none when sep is empty too.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      size_t len = 1;
      // The lead byte alone sets the length; a stray continuation byte counts as one character.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      // A character cut off by the end of s becomes a shorter last piece.
      len = std::min(len, s.size() - i);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {
// Length of a white-space sequence starting at i (0 when none), per Go's unicode.IsSpace.
size_t SpaceAt(std::string_view s, size_t i) {
  // Needs i < s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  // U+2000 to U+200A share their first two bytes, so the third decides.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;
  }
  return 0;
}

// Length of the white-space sequence that ends just before end, or 0. The match must be exactly
// len long: for C2 A0, the byte A0 alone gives 0, then two bytes give 2.
size_t SpaceEndingAt(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at b leaves an empty view when s is all white space.
  while (e > b) {
    size_t n = SpaceEndingAt(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  // The size check comes first because the subtraction would wrap for a suffix longer than s.
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string ToUpperASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at i without moving it, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t p = s.find(from, i);
    if (p == std::string_view::npos) break;
    out.append(s.substr(i, p - i));
    out.append(to);
    // The search goes on after the match, so inserted text is not searched again: "aa" with "a"
    // replaced by "aa" gives "aaaa".
    i = p + from.size();
  }
  out.append(s.substr(i));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string o;
  o.reserve(bytes.size() * 2);
  // Unsigned bytes keep both table indexes within 0 to 15.
  for (unsigned char c : bytes) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

std::string Base64Encode(std::string_view bytes, bool url, bool raw) {
  static const char* std_a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? url_a : std_a;
  std::string o;
  o.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    o.push_back(a[v >> 18]);
    o.push_back(a[(v >> 12) & 63]);
    o.push_back(a[(v >> 6) & 63]);
    o.push_back(a[v & 63]);
  }
  size_t rem = bytes.size() - i;
  if (rem == 1) {
    // Eight bits fill two characters, the second padded with zero bits: "M" (0x4D) gives indexes
    // 19 and 16, so "TQ==", or "TQ" when raw.
    uint32_t v = p[i] << 16;
    o.push_back(a[v >> 18]);
    o.push_back(a[(v >> 12) & 63]);
    if (!raw) o += "==";
  } else if (rem == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    o.push_back(a[v >> 18]);
    o.push_back(a[(v >> 12) & 63]);
    o.push_back(a[(v >> 6) & 63]);
    if (!raw) o += "=";
  }
  return o;
}

namespace {

// The value of one character of the standard base64 alphabet, or with url
// of either alphabet ("-" and "_" too); -1 for any other.
int Base64Value(int c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || (url && c == '-')) return 62;
  if (c == '/' || (url && c == '_')) return 63;
  return -1;
}

}  // namespace

// Takes both alphabets, even mixed, skips line ends and lets padding be left out. On false, out
// may hold the bytes decoded so far.
bool Base64Decode(std::string_view text, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (c == '\n' || c == '\r') continue;
    int v = Base64Value(c, true);
    if (v < 0) return false;
    if (pad) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // At most 7 bits wait here between characters, so older bits shifted out of acc are already
    // written.
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two or three characters in the last group leave 4 or 2 spare bits, which are dropped; 6 means
  // a single character, too few for a byte.
  if (bits >= 6) return false;
  if (pad > 2) return false;
  return true;
}

bool Base64DecodeStd(std::string_view text, std::string* out) {
  out->clear();
  size_t i = 0;
  // The next character that is not a line end, or -1 at the end.
  auto next = [&]() -> int {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
    // The unsigned cast keeps a 0xFF byte from looking like the end.
    return i < text.size() ? static_cast<unsigned char>(text[i++]) : -1;
  };
  uint32_t acc = 0;
  int n = 0;  // characters of the quantum read so far
  for (;;) {
    int c = next();
    // Text may end only between groups of four, so missing padding fails.
    if (c < 0) return n == 0;
    if (c == '=') {
      // "xx==" or "xxx=", and nothing but line ends after it.
      if (n < 2 || (n == 2 && next() != '=') || next() >= 0) return false;
      if (n == 2) {
        // Two characters hold 12 bits: the top 8 are the byte, the low 4 are dropped. Three hold
        // 18, giving two bytes.
        out->push_back(static_cast<char>((acc >> 4) & 0xff));
      } else {
        out->push_back(static_cast<char>((acc >> 10) & 0xff));
        out->push_back(static_cast<char>((acc >> 2) & 0xff));
      }
      return true;
    }
    int v = Base64Value(c, false);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out->push_back(static_cast<char>((acc >> 16) & 0xff));
      out->push_back(static_cast<char>((acc >> 8) & 0xff));
      out->push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      n = 0;
    }
  }
}

// Tells an unset variable (false, value untouched) from an empty one (true). A null value asks
// only whether it is set.
bool LookupEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (!v) return false;
  if (value) *value = v;
  return true;
}

// Unset and empty both give an empty string; LookupEnv tells them apart.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace base
