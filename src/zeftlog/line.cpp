#include "zeftlog/line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/unicode.h"

namespace zeftlog::detail {

namespace {

// ---------------------------------------------------------------------------
// Escaping, one unit (a character or its escape) at a time

enum class Esc : uint8_t {
  kBare,         // as it is, known to need nothing (bytes from "-" to "~")
  kRaw,          // as it is, bytes that are not UTF-8 as U+FFFD (line feeds are the caller's)
  kValue,        // the plain format's escapes, double quotes escaped
  kValueQuotes,  // the same, double quotes left as they are
  kGo,           // the standard double-quoted form (bytes that are not UTF-8 as \xNN)
  kJSON,         // a JSON string (bytes that are not UTF-8 as U+FFFD)
  kJSONHTML,     // the same, with <, > and & escaped
};
constexpr int kModes = 7;

// The most bytes one byte of text takes written, per mode.
constexpr size_t kGrowth[kModes] = {1, 3, 6, 6, 4, 6, 6};

// Bytes that are written as they are, per mode.
struct SafeBytes {
  bool safe[kModes][256] = {};
  constexpr SafeBytes() {
    for (int c = 0; c < 256; ++c) {
      const bool print = c >= 0x20 && c < 0x7f;
      safe[0][c] = true;
      safe[1][c] = c < 0x80;
      safe[2][c] = print && c != '"';
      safe[3][c] = print;
      safe[4][c] = print && c != '"' && c != '\\';
      safe[5][c] = (print || c == 0x7f) && c != '"' && c != '\\';
      safe[6][c] = safe[5][c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeBytes kSafe;

// Eight bytes at a time: whether every byte of x is safe for m.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
constexpr uint64_t Below(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHigh; }  // a byte < n (n <= 128)
constexpr uint64_t Above(uint64_t x, uint8_t n) { return ((x + kOnes * (127 - n)) | x) & kHigh; }  // a byte > n
constexpr uint64_t Equal(uint64_t x, uint8_t v) { return Below(x ^ (kOnes * v), 1); }
bool SafeWord(uint64_t x, Esc m) {
  switch (m) {
    case Esc::kBare: return true;
    case Esc::kRaw: return (x & kHigh) == 0;
    case Esc::kValue: return !(Below(x, 0x20) | Above(x, 0x7e) | Equal(x, '"'));
    case Esc::kValueQuotes: return !(Below(x, 0x20) | Above(x, 0x7e));
    case Esc::kGo: return !(Below(x, 0x20) | Above(x, 0x7e) | Equal(x, '"') | Equal(x, '\\'));
    case Esc::kJSON: return !(Below(x, 0x20) | Above(x, 0x7f) | Equal(x, '"') | Equal(x, '\\'));
    case Esc::kJSONHTML:
      return !(Below(x, 0x20) | Above(x, 0x7f) | Equal(x, '"') | Equal(x, '\\') | Equal(x, '<') | Equal(x, '>') |
               Equal(x, '&'));
  }
  return false;
}

// The bytes d[0, r) (r < 8) gathered into one word, some perhaps twice; a
// word with fewer bytes is filled up with "a" (safe in every mode).
[[gnu::always_inline]] inline uint64_t ShortWord(const char* d, size_t r) {
  if (r >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + r - 4, 4);
    return uint64_t{lo} | uint64_t{hi} << 32;
  }
  uint64_t x = kOnes * 'a';
  if (r > 0) {
    x = (x & ~uint64_t{0xFFFFFF}) | uint64_t{static_cast<unsigned char>(d[0])} |
        uint64_t{static_cast<unsigned char>(d[r / 2])} << 8 | uint64_t{static_cast<unsigned char>(d[r - 1])} << 16;
  }
  return x;
}

// The bytes from the start of s[i, stop) that are written as they are.
[[gnu::always_inline]] inline size_t SafeEnd(std::string_view s, size_t i, size_t stop, Esc m) {
  const bool* safe = kSafe.safe[static_cast<int>(m)];
  while (i + 8 <= stop) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (!SafeWord(x, m)) break;
    i += 8;
  }
  if (i < stop && stop - i < 8 && SafeWord(ShortWord(s.data() + i, stop - i), m)) return stop;  // the last bytes at once
  while (i < stop && safe[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

size_t Copy(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return s.size();
}

size_t HexEscape(char* out, char kind, uint32_t r, int digits) {
  out[0] = '\\';
  out[1] = kind;
  for (int k = 0; k < digits; ++k) out[2 + k] = kHex[(r >> (4 * (digits - 1 - k))) & 15];
  return 2 + static_cast<size_t>(digits);
}

// The plain format's escape of r (whose bytes are c).
size_t PlainEscape(char* out, int32_t r, std::string_view c, bool escape_quotes) {
  if (r == '"') return Copy(out, escape_quotes ? "\\\"" : "\"");
  if (base::IsPrint(r)) return Copy(out, c);
  switch (r) {
    case '\a': return Copy(out, "\\a");
    case '\b': return Copy(out, "\\b");
    case '\t': return Copy(out, "\\t");
    case '\n': return Copy(out, "\\n");
    case '\v': return Copy(out, "\\v");
    case '\f': return Copy(out, "\\f");
    case '\r': return Copy(out, "\\r");
    default: break;
  }
  if (r < 0x20) return HexEscape(out, 'x', static_cast<uint32_t>(r), 2);
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return Copy(out, "\\ufffd");
  if (r > 0xFFFF) return HexEscape(out, 'U', static_cast<uint32_t>(r), 8);
  return HexEscape(out, 'u', static_cast<uint32_t>(r), 4);
}

// A JSON string's escape of r (whose bytes are c).
size_t JSONEscape(char* out, int32_t r, std::string_view c, bool html) {
  switch (r) {
    case '"': return Copy(out, "\\\"");
    case '\\': return Copy(out, "\\\\");
    case '\b': return Copy(out, "\\b");
    case '\f': return Copy(out, "\\f");
    case '\n': return Copy(out, "\\n");
    case '\r': return Copy(out, "\\r");
    case '\t': return Copy(out, "\\t");
    default: break;
  }
  if (r < 0x20 || r == 0x2028 || r == 0x2029 || (html && (r == '<' || r == '>' || r == '&'))) {
    return HexEscape(out, 'u', static_cast<uint32_t>(r), 4);
  }
  return Copy(out, c);
}

// Writes the unit at s[i] (a byte that is not safe for m) into out (16
// bytes); returns its length and stores the bytes of s it takes in *n.
size_t Unit(Esc m, std::string_view s, size_t i, char* out, size_t* n) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  int32_t r = c;
  *n = 1;
  if (c >= 0x80) r = base::DecodeRune(s, i, n);
  const bool bad = base::IsInvalidRune(r, *n);
  const std::string_view bytes = s.substr(i, *n);
  switch (m) {
    case Esc::kBare:
    case Esc::kRaw: return Copy(out, bad ? kReplacement : bytes);
    case Esc::kValue:
    case Esc::kValueQuotes:
      if (bad) return Copy(out, kReplacement);
      return PlainEscape(out, r, bytes, m == Esc::kValue);
    case Esc::kGo: {
      if (bad) return HexEscape(out, 'x', c, 2);
      std::string q;
      base::AppendQuotedRune(q, r, '"');
      return Copy(out, q);
    }
    case Esc::kJSON:
    case Esc::kJSONHTML:
      if (bad) return Copy(out, kReplacement);
      return JSONEscape(out, r, bytes, m == Esc::kJSONHTML);
  }
  return 0;
}

// Appends s, escaped as m says, to b. It is written whole when its written
// form takes at most room bytes; otherwise it is cut: b keeps the longest
// start of it, in whole units, that takes at most limit bytes (limit <=
// room). Returns the bytes of s written (all of s when it is whole).
size_t Put(std::string& b, std::string_view s, Esc m, size_t room, size_t limit) {
  const size_t n = s.size();
  char unit[16];
  size_t k;
  if (m == Esc::kBare) {
    if (n <= room) {
      b.append(s);
      return n;
    }
    b.append(s.substr(0, limit));
    return limit;
  }
  if (n <= (size_t{1} << 56) && n * kGrowth[static_cast<int>(m)] <= room) {
    // Whole, whatever it holds.
    for (size_t i = 0; i < n;) {
      const size_t j = SafeEnd(s, i, n, m);
      b.append(s.data() + i, j - i);
      if (j == n) break;
      b.append(unit, Unit(m, s, j, unit, &k));
      i = j + k;
    }
    return n;
  }
  const size_t start = b.size();
  size_t cut_len = 0, cut_src = 0;  // the last whole unit within limit
  for (size_t i = 0; i < n;) {
    size_t used = b.size() - start;
    const size_t j = SafeEnd(s, i, std::min(n, i + (room - used) + 1), m);
    if (j > i) {
      const size_t run = j - i;  // every byte of it a whole unit
      if (used <= limit) {
        const size_t take = std::min(run, limit - used);
        cut_len = used + take;
        cut_src = i + take;
      }
      if (run > room - used) {
        if (cut_len > used) b.append(s.data() + i, cut_len - used);  // the cut falls in this run
        break;
      }
      b.append(s.data() + i, run);
      used += run;
      i = j;
      if (i == n) return n;
    }
    const size_t len = Unit(m, s, i, unit, &k);
    if (len > room - used) break;
    b.append(unit, len);
    i += k;
    if (used + len <= limit) {
      cut_len = used + len;
      cut_src = i;
    }
    if (i == n) return n;
  }
  b.resize(start + cut_len);
  return cut_src;
}

size_t Digits(size_t v) {
  size_t d = 1;
  while (v >= 10) v /= 10, ++d;
  return d;
}

void AppendUint(std::string& b, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  b.append(buf, r.ptr);
}

// prefix and v in base_ (2 to 16), in buf (72 bytes): "0x-ff" for -255 in 16.
std::string_view SignedText(char* buf, std::string_view prefix, int64_t v, int base_) {
  std::memcpy(buf, prefix.data(), prefix.size());
  const bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[66];
  size_t i = sizeof digits;
  do {
    digits[--i] = kHex[u % static_cast<uint64_t>(base_)];
    u /= static_cast<uint64_t>(base_);
  } while (u);
  if (neg) digits[--i] = '-';
  std::memcpy(buf + prefix.size(), digits + i, sizeof digits - i);
  return std::string_view(buf, prefix.size() + sizeof digits - i);
}

// The mark of a text cut short, and of pairs that gave way.
size_t CutMarkSize(size_t bytes) { return 21 + Digits(bytes); }
void AppendCutMark(std::string& b, size_t bytes) {
  b += "... (";
  AppendUint(b, bytes);
  b += " more bytes cut)";
}
size_t PairsMarkSize(size_t pairs, size_t bytes) { return 27 + Digits(pairs) + Digits(bytes); }
void AppendPairsMark(std::string& b, size_t pairs, size_t bytes) {
  b += "... ";
  AppendUint(b, pairs);
  b += " more pairs, ";
  AppendUint(b, bytes);
  b += " bytes cut";
}

// Whether s holds a byte outside "-" to "~" (so is written in double quotes).
bool NeedsQuoting(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (Below(x, 0x2D) | Above(x, 0x7E)) return true;
  }
  const uint64_t x = ShortWord(s.data() + i, s.size() - i);  // the last bytes
  return Below(x, 0x2D) | Above(x, 0x7E);
}

bool HasBlankOrBreak(std::string_view s) { return s.find_first_of(" \t\n\r") != std::string_view::npos; }

std::string_view TrimCallerPath(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return path;
  return path.substr(prev + 1);
}

constexpr std::string_view kFaintBoldOn = "\x1b[2;1m";
constexpr std::string_view kFaintBoldOff = "\x1b[22;22m";
constexpr std::string_view kFaintOn = "\x1b[2m";
constexpr std::string_view kFaintOff = "\x1b[22m";

}  // namespace

// ---------------------------------------------------------------------------
// Pieces of a line

// A text of a piece, cut at a whole unit when the piece does not fit.
struct Seg {
  std::string_view lead;  // written before it, whole (", " between list elements)
  std::string_view text;  // (unless the piece holds it)
  Esc esc = Esc::kValue;
  bool quoted = false;  // in double quotes
  uint8_t held = 0;     // the text is the piece's own: kOwn (Piece::own) or kNum (Piece::num)
};
constexpr uint8_t kNotHeld = 0, kOwn = 1, kNum = 2;

// One pair, the plain header or a JSON member as it is written: a head
// (" key=" or ,"key": in JSON, where the first member's comma becomes the
// opening brace; the plain header has none), then its value: a literal
// text, or segments between open and close.
struct Piece {
  std::string_view key;
  Esc key_esc = Esc::kBare;  // plain lines: kValue for a key in double quotes
  bool pair = true;          // a pair of the caller, which gives way when it does not fit; the rest is always written
  bool multiline = false;    // plain lines: a value holding line feeds (its one segment)
  bool literal = false;      // the value is literal_text: whole, or in JSON replaced by the cut mark
  std::string_view literal_text;
  std::string_view open, close;
  // The segments: up to two held here, more (a list's) in the scratch.
  Seg inline_segs[2];
  uint32_t nsegs = 0;
  uint32_t seg_begin = 0;  // in the scratch, when nsegs > 2
  size_t text_bytes = 0;   // bytes of the segments' texts (or of the literal text)
  size_t source = 0;       // bytes of the key and the value's text
  std::string own;         // a rendered value (an error's text)
  char num[72];            // a number's text (its prefix and digits)
  uint8_t num_len = 0;

  // Back to an empty piece; the makers of pieces set the rest.
  void Reset() {
    key_esc = Esc::kBare;
    pair = true;
    multiline = literal = false;
    open = close = {};
    nsegs = 0;
    text_bytes = source = 0;
  }
};

[[gnu::always_inline]] inline std::string_view TextOf(const Piece& p, const Seg& g) {
  if (g.held == kNotHeld) return g.text;
  return g.held == kOwn ? std::string_view(p.own) : std::string_view(p.num, p.num_len);
}

struct Scratch {
  // The pieces of the entry (the first `used`; the others are kept for their storage).
  std::vector<Piece> pieces;
  size_t used = 0;
  std::vector<Seg> segs;
  std::deque<std::string> owned;  // rendered texts (the deque keeps them in place)
  struct Member {
    std::string_view key;
    const Value* value;     // absent for a member of the logger's own
    std::string_view text;  // the text of a member of the logger's own
    size_t order;
    bool fixed;  // one of the members every JSON line holds
  };
  std::vector<Member> members;
  std::vector<size_t> sizes;  // bytes each piece of a line takes written whole (measured)

  std::string_view Own(std::string s) {
    owned.push_back(std::move(s));
    return owned.back();
  }
  void Clear() {
    used = 0;
    segs.clear();
    owned.clear();
    members.clear();
  }
  Piece& NewPiece() {
    if (used == pieces.size()) pieces.emplace_back();
    Piece& p = pieces[used++];
    p.Reset();
    return p;
  }
  // Adds a segment to p.
  [[gnu::always_inline]] void Add(Piece& p, const Seg& g) {
    const size_t n = TextOf(p, g).size();
    p.text_bytes += n;
    p.source += n;
    if (p.nsegs < 2) {
      p.inline_segs[p.nsegs++] = g;
      return;
    }
    if (p.nsegs == 2) {
      p.seg_begin = static_cast<uint32_t>(segs.size());
      segs.push_back(p.inline_segs[0]);
      segs.push_back(p.inline_segs[1]);
    }
    segs.push_back(g);
    ++p.nsegs;
  }
  const Seg* Segs(const Piece& p) const { return p.nsegs <= 2 ? p.inline_segs : &segs[p.seg_begin]; }
};

void ScratchDeleter::operator()(Scratch* s) const { delete s; }
ScratchPtr NewScratch() { return ScratchPtr(new Scratch()); }

namespace {

// Writes the pieces of an entry, line by line, each line within the cap.
//
// A piece is written by Write, straight into the line, within a room: whole
// when it fits, else (when it may be cut) its head whole and its text cut to
// what is left; what it took is what the buffer grew by. Sizes are never
// estimated: a piece is measured by writing it at the end of the line and
// taking it back.
class Composer {
 public:
  Composer(std::string& b, Scratch& s, size_t first_line_extra, bool json, Esc json_esc, bool field_color)
      : b_(b), s_(s), line_start_(0), extra_(first_line_extra), json_(json), json_esc_(json_esc), fields_(field_color) {}

  // Bytes left on the current line, less what ends it (the line feed; "}" too in JSON).
  size_t Room() const {
    const size_t used = b_.size() - line_start_ + extra_ + (json_ ? 2 : 1);
    return used >= kMaxLineBytes ? 0 : kMaxLineBytes - used;
  }
  void Break() {
    b_ += '\n';
    line_start_ = b_.size();
    extra_ = 0;
  }
  // Raw text (split at its line feeds), each line cut alone, and a line feed.
  void RawLines(std::string_view s) {
    for (;;) {
      size_t nl = s.find('\n');
      RawLine(s.substr(0, nl));
      Break();
      if (nl == std::string_view::npos) return;
      s.remove_prefix(nl + 1);
    }
  }
  void RawLine(std::string_view s) { CutToRoom(s, Esc::kRaw); }
  // A fixed part of the plain header (the time, the caller), when it leaves
  // at least half the line to the rest.
  void Raw(std::string_view s) { Put(b_, s, Esc::kRaw, Room() / 2, 0); }

  // The pieces of one line, in order. Each is written whole while the line
  // has room. From the first that does not fit: it is cut, to leave room
  // for the pieces after it when they take at most half of what it had;
  // else the pairs after it give way, counted by one mark, and it is cut to
  // leave room for the mark and the pieces after it that are not pairs. If
  // it cannot be cut that short, a pair gives way too, and if the line still
  // lacks room, the piece before it is cut in the same way, and so on. When
  // no piece can, the pieces that are not pairs share the line.
  // The first `written` pieces may be in the line already, whole, from at on.
  void Run(const Piece* p, size_t n, size_t written = 0, size_t at = 0) {
    if (n == 0) return;
    const size_t base = written ? at : b_.size();
    const size_t room = Room() + (b_.size() - base);
    size_t k = written;
    while (k < n && Write(p[k], Room(), false) != Fit::kNone) ++k;
    if (k == n) return;
    std::vector<size_t>& size = s_.sizes;
    size.assign(n, kUnknown);

    // The bytes piece i takes whole (more than room: room + 1), measured.
    auto measure = [&](size_t i) {
      if (size[i] == kUnknown) {
        const size_t at = b_.size();
        size[i] = Write(p[i], room, false) == Fit::kNone ? room + 1 : b_.size() - at;
        b_.resize(at);
      }
      return size[i];
    };
    size_t before = b_.size() - base;  // the bytes of the pieces before c, written whole
    const size_t room_k = room - before;

    // The pieces after k whole, when they take at most half its room.
    size_t tail = 0;
    for (size_t t = k + 1; t < n && tail <= room_k / 2; ++t) tail += measure(t);
    if (tail <= room_k / 2 && Write(p[k], room_k - tail, true) != Fit::kNone) {
      for (size_t t = k + 1; t < n; ++t) Write(p[t], Room(), false);  // they fit, as measured
      return;
    }

    // The pairs after c give way.
    size_t pairs = 0, bytes = 0, kept = 0;  // the pairs after c; the bytes of the other pieces after c
    for (size_t t = k + 1; t < n; ++t) {
      if (p[t].pair) {
        ++pairs;
        bytes += p[t].source;
      } else {
        kept += measure(t);
      }
    }
    for (size_t c = k + 1; c-- > 0;) {
      const size_t room_c = room - before;
      b_.resize(base + before);
      const size_t mark = MarkSize(pairs, bytes);
      if (kept + mark <= room_c && Write(p[c], room_c - kept - mark, true) != Fit::kNone) {
        WriteKept(p, c + 1, n, pairs, bytes);
        return;
      }
      if (p[c].pair && kept + MarkSize(pairs + 1, bytes + p[c].source) <= room_c) {
        WriteKept(p, c + 1, n, pairs + 1, bytes + p[c].source);
        return;
      }
      // Piece c goes with the tail.
      if (p[c].pair) {
        ++pairs;
        bytes += p[c].source;
      } else {
        kept += measure(c);
      }
      if (c > 0) before -= measure(c - 1);
    }

    // The pieces that are not pairs share the line: the pairs are kept
    // whole when they take at most half of it, else they all give way to one
    // mark. The smaller pieces come first, each whole or in an equal share
    // of what is left.
    b_.resize(base);
    size_t whole_pairs = 0;
    for (size_t i = 0; i < n && whole_pairs <= room / 2; ++i) {
      if (p[i].pair) whole_pairs += measure(i);
    }
    const bool keep = whole_pairs <= room / 2;
    const size_t mark = keep ? 0 : MarkSize(pairs, bytes);
    size_t left = room - (keep ? whole_pairs : std::min(room, mark));
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i) {
      if (!p[i].pair) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return size[x] < size[y]; });
    std::vector<size_t> share(n, 0);
    for (size_t j = 0; j < order.size(); ++j) {
      const size_t i = order[j];
      share[i] = std::min(size[i], left / (order.size() - j));
      const size_t at = b_.size();
      if (Write(p[i], share[i], true) != Fit::kNone) left -= b_.size() - at;
      b_.resize(at);
    }
    for (size_t i = 0; i < n; ++i) {
      if (!p[i].pair) Write(p[i], share[i], true);
      else if (keep) Write(p[i], Room(), false);
    }
    if (!keep) Mark(pairs, bytes);
  }

  // Writes p whole when it fits on the line; false, with nothing written, when not.
  bool Whole(const Piece& p) { return Write(p, Room(), false) != Fit::kNone; }

  // A plain pair whose value holds line feeds: the key on a line of its own,
  // each line of the value on its own, and the next pairs after two blanks.
  void MultiLine(const Piece& p) { MultiLine(p.key, p.key_esc, TextOf(p, s_.Segs(p)[0])); }
  void MultiLine(std::string_view key, Esc key_esc, std::string_view rest) {
    Break();
    b_ += "  ";
    if (fields_) b_ += kFaintBoldOn;
    const size_t after = fields_ ? kFaintBoldOff.size() + kFaintOn.size() + 1 : 1;
    Key(key, key_esc, Room() > after ? Room() - after : 0, /*cut=*/true);
    if (fields_) {
      b_ += kFaintBoldOff;
      b_ += kFaintOn;
    }
    b_ += '=';
    Break();
    if (fields_) b_ += kFaintOff;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (fields_) {
        b_ += kFaintOn;
        b_ += "  | ";
        b_ += kFaintOff;
      } else {
        b_ += "  | ";
      }
      CutToRoom(rest.substr(0, nl), Esc::kValueQuotes);
      Break();
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    b_ += "  ";
  }

 private:
  static constexpr size_t kUnknown = SIZE_MAX;
  enum class Fit { kNone, kWhole, kCut };

  Fit Undo(size_t start) {
    b_.resize(start);
    return Fit::kNone;
  }
  bool UndoHead(size_t start) {
    b_.resize(start);
    return false;
  }

  // Writes p within room: whole when it fits; else, with cut, its head
  // whole and its text cut (the segments in order until one does not fit,
  // that one cut with the mark, every quote and bracket closed); else
  // nothing (kNone).
  Fit Write(const Piece& p, size_t room, bool cut) {
    if (!cut && p.source > room) return Fit::kNone;  // nothing is written shorter than it is
    if (WriteSure(p, room)) return Fit::kWhole;
    const size_t start = b_.size();
    const size_t end = start + room;
    auto left = [&] { return end - std::min(end, b_.size()); };
    if (!Head(p, room)) return Fit::kNone;
    if (p.literal) {
      if (p.literal_text.size() <= left()) {
        b_ += p.literal_text;
        return Fit::kWhole;
      }
      if (!cut || !json_ || CutMarkSize(p.text_bytes) + 2 > left()) return Undo(start);
      b_ += '"';
      AppendCutMark(b_, p.text_bytes);
      b_ += '"';
      return Fit::kCut;
    }
    const size_t value = b_.size();
    const Seg* g = s_.Segs(p);
    const bool may_fit = p.text_bytes + p.open.size() + p.close.size() <= left();
    // A text of one segment is cut in one pass that writes it whole when it
    // fits (below); others are tried whole first.
    if (!cut || p.nsegs != 1) {
      if (may_fit && WriteWhole(p, g, end)) return Fit::kWhole;
      b_.resize(value);
      if (!cut) return Undo(start);
    }
    // The mark (as long as it can be: all the text left out) and the
    // closers keep their room in a cut.
    const size_t mark = CutMarkSize(p.text_bytes);
    const size_t close = p.close.size();
    const size_t first_quotes = p.nsegs > 0 && g[0].quoted ? 2 : 0;  // the mark goes inside them
    if (p.open.size() + first_quotes + mark + close > left()) {
      // Too short for a cut; a short text may still fit whole.
      if (p.nsegs == 1 && may_fit && WriteWhole(p, g, end)) return Fit::kWhole;
      return Undo(start);
    }
    b_ += p.open;
    size_t later = p.text_bytes;  // bytes of the segments not yet written
    bool was_cut = false;
    for (uint32_t i = 0; i < p.nsegs; ++i) {
      const std::string_view text = TextOf(p, g[i]);
      later -= text.size();
      const size_t quotes = g[i].quoted ? 2 : 0;
      if (g[i].lead.size() + quotes + mark + close > left()) {
        AppendCutMark(b_, text.size() + later);  // the cut falls before this segment
        was_cut = true;
        break;
      }
      b_ += g[i].lead;
      if (quotes) b_ += '"';
      // The last segment may take all that is left whole; a cut leaves room for the mark.
      const size_t whole_room = left() - quotes / 2 - close;
      const size_t limit = whole_room - mark;
      const size_t done = Put(b_, text, g[i].esc, i + 1 == p.nsegs ? whole_room : limit, limit);
      if (done < text.size()) {
        AppendCutMark(b_, text.size() - done + later);
        was_cut = true;
      }
      if (quotes) b_ += '"';
      if (was_cut) break;
    }
    b_ += p.close;
    if (b_.size() > end) return Undo(start);
    return was_cut ? Fit::kCut : Fit::kWhole;
  }

  // The common piece (a pair or member of one text, or of a literal, with
  // nothing around it) written whole, straight, when even its most escaped
  // form fits in room; false, with nothing written, for any other.
  bool WriteSure(const Piece& p, size_t room) {
    if (!p.pair && !json_) return WriteSureHeader(p, room);
    if (p.nsegs > 1 || !p.open.empty() || !p.close.empty() || fields_) return false;
    const bool key_quoted = json_ || p.key_esc != Esc::kBare;
    const Esc key_esc = json_ ? json_esc_ : p.key_esc;
    std::string_view text = p.literal_text;
    bool quoted = false;
    Esc esc = Esc::kBare;
    if (!p.literal && p.nsegs == 1) {
      const Seg& g = p.inline_segs[0];
      text = TextOf(p, g);
      quoted = g.quoted;
      esc = g.esc;
    }
    if (p.key.size() > kMaxLineBytes || text.size() > kMaxLineBytes) return false;
    const size_t worst = 2 + (key_quoted ? 2 + kGrowth[static_cast<int>(key_esc)] * p.key.size() : p.key.size()) +
                         (quoted ? 2 : 0) + kGrowth[static_cast<int>(esc)] * text.size();
    if (worst > room) return false;
    b_ += json_ ? ',' : ' ';
    if (key_quoted) {
      b_ += '"';
      Put(b_, p.key, key_esc, SIZE_MAX, SIZE_MAX);
      b_ += '"';
    } else {
      b_ += p.key;
    }
    b_ += json_ ? ':' : '=';
    if (quoted) {
      b_ += '"';
      Put(b_, text, esc, SIZE_MAX, SIZE_MAX);
      b_ += '"';
    } else {
      Put(b_, text, esc, SIZE_MAX, SIZE_MAX);
    }
    return true;
  }

  // The same for the plain header: its texts and the colon after them.
  bool WriteSureHeader(const Piece& p, size_t room) {
    if (p.nsegs > 2 || p.source > kMaxLineBytes) return false;
    const Seg* g = p.inline_segs;
    size_t worst = p.close.size();
    for (uint32_t i = 0; i < p.nsegs; ++i) worst += g[i].lead.size() + kGrowth[static_cast<int>(g[i].esc)] * g[i].text.size();
    if (worst > room) return false;
    for (uint32_t i = 0; i < p.nsegs; ++i) {
      if (!g[i].lead.empty()) b_ += g[i].lead;
      Put(b_, g[i].text, g[i].esc, SIZE_MAX, SIZE_MAX);
    }
    if (!p.close.empty()) b_ += p.close;
    return true;
  }

  // The value of p whole, within the line up to end; false when it does not fit.
  bool WriteWhole(const Piece& p, const Seg* g, size_t end) {
    if (!p.open.empty()) b_ += p.open;
    for (uint32_t i = 0; i < p.nsegs; ++i) {
      if (!g[i].lead.empty()) b_ += g[i].lead;
      const size_t q = g[i].quoted ? 1 : 0;
      if (q) b_ += '"';
      if (b_.size() + q > end) return false;
      const size_t r = end - b_.size() - q;
      const std::string_view text = TextOf(p, g[i]);
      if (Put(b_, text, g[i].esc, r, r) != text.size()) return false;
      if (q) b_ += '"';
    }
    if (!p.close.empty()) {
      if (b_.size() + p.close.size() > end) return false;
      b_ += p.close;
    }
    return true;
  }

  // The pieces from `from` on that are not pairs (whole, as measured), then
  // the mark of the pairs that gave way.
  void WriteKept(const Piece* p, size_t from, size_t n, size_t pairs, size_t bytes) {
    for (size_t t = from; t < n; ++t) {
      if (!p[t].pair) Write(p[t], Room(), false);
    }
    Mark(pairs, bytes);
  }

  // The "=" after a plain key (ending its faint bold when fields are coloured).
  void Equals() {
    if (!fields_) {
      b_ += '=';
      return;
    }
    b_ += kFaintBoldOff;
    b_ += kFaintOn;
    b_ += '=';
    b_ += kFaintOff;
  }

  // s written within the room of the line, cut with the mark when it is longer.
  void CutToRoom(std::string_view s, Esc m) {
    const size_t room = Room();
    const size_t mark = CutMarkSize(s.size());
    const size_t done = Put(b_, s, m, room, room > mark ? room - mark : 0);
    if (done < s.size()) AppendCutMark(b_, s.size() - done);
  }

  // The key of p (quoted as a value would be), within room: false, with
  // nothing written, when it does not fit; with cut, it is cut instead.
  bool Key(const Piece& p, size_t room, bool cut) { return Key(p.key, p.key_esc, room, cut); }
  bool Key(std::string_view key, Esc key_esc, size_t room, bool cut) {
    const size_t start = b_.size();
    const bool quoted = json_ || key_esc != Esc::kBare;
    const Esc m = json_ ? json_esc_ : key_esc;
    const size_t quotes = quoted ? 2 : 0;
    if (room < quotes) return false;
    if (!quoted) {
      if (key.size() > room) return false;
      b_ += key;
      return true;
    }
    b_ += '"';
    const size_t mark = cut ? CutMarkSize(key.size()) : 0;
    const size_t done = Put(b_, key, m, room - quotes, room - quotes > mark ? room - quotes - mark : 0);
    if (done < key.size()) {
      if (!cut) {
        b_.resize(start);
        return false;
      }
      AppendCutMark(b_, key.size() - done);
    }
    b_ += '"';
    return true;
  }

  // What goes before the value: " key=" (with colours) or ,"key": (the
  // plain header has none).
  bool Head(const Piece& p, size_t room) {
    if (!p.pair && !json_) return true;
    const size_t start = b_.size();
    if (room < 2) return false;
    if (json_) {
      b_ += ',';
      if (!Key(p, room - 2, false)) return UndoHead(start);
      b_ += ':';
      return true;
    }
    b_ += ' ';
    if (fields_) {
      const size_t codes = kFaintBoldOn.size() + kFaintBoldOff.size() + kFaintOn.size() + kFaintOff.size() + 1;
      if (room < 1 + codes) return UndoHead(start);
      b_ += kFaintBoldOn;
      if (!Key(p, room - 1 - codes, false)) return UndoHead(start);
      Equals();
      return true;
    }
    if (!Key(p, room - 2, false)) return UndoHead(start);
    Equals();
    return true;
  }

  // The bytes of the mark counting pairs that gave way (none: 0).
  size_t MarkSize(size_t pairs, size_t bytes) const {
    return pairs == 0 ? 0 : PairsMarkSize(pairs, bytes) + (json_ ? 10 : 1);
  }
  void Mark(size_t pairs, size_t bytes) {
    if (pairs == 0) return;
    if (json_) {
      b_ += ",\"@cut\":\"";
      AppendPairsMark(b_, pairs, bytes);
      b_ += '"';
    } else {
      b_ += ' ';
      AppendPairsMark(b_, pairs, bytes);
    }
  }

  std::string& b_;
  Scratch& s_;
  size_t line_start_;
  size_t extra_;
  bool json_;
  Esc json_esc_;
  bool fields_;
};

// ---------------------------------------------------------------------------
// Plain lines

void AppendSigned(std::string& b, int64_t v, int base_) {
  char buf[72];
  b += SignedText(buf, "", v, base_);
}

std::string_view KeyOf(const Value& k, Scratch& s) {
  return k.kind == Value::Kind::Str ? std::string_view(k.s) : s.Own(k.Text());
}

// Makes p the piece of a plain pair.
void PlainPiece(std::string_view key, const Value& v, Scratch& s, Piece& p) {
  using K = Value::Kind;
  p.key = key;
  p.key_esc = NeedsQuoting(key) ? Esc::kValue : Esc::kBare;
  p.source = key.size();
  auto number = [&](std::string_view prefix, int64_t i, int base_) {
    p.num_len = static_cast<uint8_t>(SignedText(p.num, prefix, i, base_).size());
    s.Add(p, Seg{{}, {}, Esc::kBare, false, kNum});
  };
  std::string_view text;
  uint8_t held = kNotHeld;
  switch (v.kind) {
    case K::Str:
      if (v.s.empty()) {
        p.literal = true;
        p.literal_text = "\"\"";
        return;
      }
      text = v.s;
      break;
    case K::Hex: number("0x", v.i, 16); return;
    case K::Octal: number("0", v.i, 8); return;
    case K::Binary: number("0b", v.i, 2); return;
    case K::Int: number("", v.i, 10); return;
    case K::Uint:
      p.num_len = static_cast<uint8_t>(std::to_chars(p.num, p.num + sizeof p.num, v.u).ptr - p.num);
      s.Add(p, Seg{{}, {}, Esc::kBare, false, kNum});
      return;
    case K::Quote: s.Add(p, Seg{{}, v.s, Esc::kGo, true}); return;
    case K::List: {
      // "[", the elements joined by ", ", "]": a text quoted, an integer in
      // decimal, anything else by its text, quoted when it holds a blank or
      // a break (bare, its control characters are still escaped).
      p.open = "[";
      p.close = "]";
      if (!v.list) return;
      bool first = true;
      for (const Value& e : *v.list) {
        std::string_view lead = first ? std::string_view() : std::string_view(", ");
        first = false;
        if (e.kind == K::Str) {
          s.Add(p, Seg{lead, e.s, Esc::kGo, true});
          continue;
        }
        std::string t;
        if (e.kind == K::Int) AppendSigned(t, e.i, 10);
        else if (e.kind == K::Uint) AppendUint(t, e.u);
        else t = e.Text();
        std::string_view tv = s.Own(std::move(t));
        if (HasBlankOrBreak(tv)) s.Add(p, Seg{lead, tv, Esc::kGo, true});
        else s.Add(p, Seg{lead, tv, Esc::kValueQuotes, false});
      }
      return;
    }
    case K::Format:
    case K::Other:
    case K::Func: text = v.s; break;
    default:
      p.own = v.Text();
      text = p.own;
      held = kOwn;
      break;
  }
  if (!NeedsQuoting(text)) {
    s.Add(p, Seg{{}, text, Esc::kBare, false, held});
  } else if (text.find('\n') != std::string_view::npos) {
    p.multiline = true;
    s.Add(p, Seg{{}, text, Esc::kValueQuotes, false, held});
  } else {
    s.Add(p, Seg{{}, text, Esc::kValue, true, held});
  }
}

// The header's piece: the name and the message (the part after their last
// line feed; the lines before it are written first, alone), with the colon
// that opens the pairs.
void HeaderPiece(Composer& c, std::string_view name, std::string_view msg, bool pairs, Scratch& s, Piece& p) {
  p.key = {};
  p.pair = false;
  p.close = pairs ? ":" : "";
  if (name.find('\n') != std::string_view::npos || msg.find('\n') != std::string_view::npos) {
    std::string all(name);
    if (!name.empty() && !msg.empty()) all += ": ";
    all += msg;
    std::string_view whole = s.Own(std::move(all));
    const size_t nl = whole.rfind('\n');
    c.RawLines(whole.substr(0, nl));
    s.Add(p, Seg{{}, whole.substr(nl + 1), Esc::kRaw, false});
  } else if (!name.empty() && !msg.empty()) {
    s.Add(p, Seg{{}, name, Esc::kRaw, false});
    s.Add(p, Seg{": ", msg, Esc::kRaw, false});
  } else if (!name.empty() || !msg.empty()) {
    s.Add(p, Seg{{}, name.empty() ? msg : name, Esc::kRaw, false});
  }
}

}  // namespace

void ComposePlain(std::string& b, const Entry& e, bool header_color, bool field_color, Scratch& s) {
  s.Clear();
  Composer c(b, s, e.first_line_extra, false, Esc::kJSON, field_color);
  if (!e.time.empty()) {
    c.Raw(e.time);
    b += ' ';
  }
  std::string_view tag;
  switch (e.level) {
    case Level::Trace: tag = "[TRACE]"; break;
    case Level::Debug: tag = "[DEBUG]"; break;
    case Level::Info: tag = "[INFO] "; break;
    case Level::Warn: tag = "[WARN] "; break;
    case Level::Error: tag = "[ERROR]"; break;
    default: tag = "[?????]";
  }
  if (header_color) {
    AppendColored(b, e.level, tag);
  } else {
    b += tag;
  }
  if (!e.file.empty()) {
    b += ' ';
    c.Raw(TrimCallerPath(e.file));
    b += ':';
    AppendUint(b, e.line);
    b += ':';
  }
  b += ' ';

  // The pairs: implied then the call's; an odd last value is the stack text
  // (a stack trace) or goes under EXTRA_VALUE_AT_END; a stack trace among
  // the pairs is not written either (the last one is the stack text).
  const std::vector<Value>& implied = *e.implied;
  const std::vector<Value>& args = *e.args;
  const size_t total = implied.size() + args.size();
  auto at = [&](size_t i) -> const Value& { return i < implied.size() ? implied[i] : args[i - implied.size()]; };
  const std::string* stack = nullptr;
  bool extra = false;
  size_t count = total;
  if (total % 2 == 1) {
    const Value& last = at(total - 1);
    if (last.kind == Value::Kind::Stacktrace) {
      stack = &last.s;
      count = total - 1;
    } else {
      extra = true;
    }
  }
  const size_t pairs_end = extra ? count - 1 : count;
  const size_t ends = extra ? pairs_end + 1 : pairs_end;  // the extra value: one place past the pairs

  // The header and the pairs as pieces, written run by run (a value with
  // line feeds ends a run). Each piece is written as soon as it is made,
  // while it fits whole; once one does not, the rest of its run (with the
  // pieces already written) and the runs after it go as Run decides.
  bool direct = true;
  size_t from = 0;     // the first piece of the current run
  size_t from_at = 0;  // where the run starts in the line
  size_t written = 0;  // its pieces written whole
  auto made = [&] {
    if (!direct) return;
    const Piece& q = s.pieces[s.used - 1];
    if (q.multiline) {
      c.MultiLine(q);
      from = s.used;
      from_at = b.size();
    } else if (!c.Whole(q)) {
      direct = false;
      written = s.used - 1 - from;
    }
  };
  HeaderPiece(c, e.name, e.message, total > 0, s, s.NewPiece());
  from_at = b.size();
  made();
  for (size_t next = 0; next < ends; next += 2) {
    if (next == pairs_end) {
      PlainPiece("EXTRA_VALUE_AT_END", at(count - 1), s, s.NewPiece());
      made();
      continue;
    }
    const Value& v = at(next + 1);
    if (v.kind == Value::Kind::Stacktrace) {
      stack = &v.s;  // not written: it becomes the stack text
      continue;
    }
    PlainPiece(KeyOf(at(next), s), v, s, s.NewPiece());
    made();
  }
  if (!direct) {
    const Piece* p = s.pieces.data();
    const size_t n = s.used;
    for (size_t i = from; i <= n; ++i) {
      if (i < n && !p[i].multiline) continue;
      c.Run(p + from, i - from, written, from_at);
      written = 0;
      if (i < n) c.MultiLine(p[i]);
      from = i + 1;
    }
  }
  c.Break();
  if (stack) c.RawLines(*stack);
}

// ---------------------------------------------------------------------------
// JSON lines

namespace {

enum class JSONConv { Ok, Refused, UnsupportedType };

// Whether v has a JSON form: values that cannot be represented (NaN,
// infinities) are refused; a function has no JSON form.
JSONConv Convertible(const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::Func: return JSONConv::UnsupportedType;
    case K::Float32:
    case K::Float64: return std::isfinite(v.f) ? JSONConv::Ok : JSONConv::Refused;
    case K::List:
      if (v.list) {
        for (const Value& e : *v.list) {
          if (JSONConv r = Convertible(e); r != JSONConv::Ok) return r;
        }
      }
      return JSONConv::Ok;
    default: return JSONConv::Ok;
  }
}

bool IsText(Value::Kind k) {
  using K = Value::Kind;
  return k == K::Err || k == K::Str || k == K::Quote || k == K::Format || k == K::Stacktrace || k == K::Other;
}

// The JSON text of a value (a function's is never asked for).
void AppendJSON(std::string& out, const Value& v, Esc m) {
  using K = Value::Kind;
  if (IsText(v.kind)) {
    std::string msg;
    if (v.kind == K::Err) msg = v.err.Message();
    out += '"';
    Put(out, v.kind == K::Err ? std::string_view(msg) : std::string_view(v.s), m, SIZE_MAX, SIZE_MAX);
    out += '"';
    return;
  }
  switch (v.kind) {
    case K::Bool: out += v.b ? "true" : "false"; return;
    case K::Int:
    case K::Hex:
    case K::Octal:
    case K::Binary:
    case K::Duration: AppendSigned(out, v.i, 10); return;
    case K::Uint: AppendUint(out, v.u); return;
    case K::Float32:
    case K::Float64:
      if (v.f == std::floor(v.f) && std::fabs(v.f) < 9e15) AppendSigned(out, static_cast<int64_t>(v.f), 10);
      else out += nlohmann::json(v.f).dump();
      return;
    case K::List: {
      out += '[';
      if (v.list) {
        bool first = true;
        for (const Value& e : *v.list) {
          if (!first) out += ',';
          first = false;
          AppendJSON(out, e, m);
        }
      }
      out += ']';
      return;
    }
    default: out += "null"; return;
  }
}

// The piece of a member: a text as one segment, anything else as its
// literal JSON text. A member the line always holds (one of the logger's
// own, or a pair under its key) never gives way.
void JSONPiece(const Scratch::Member& mem, Esc m, Scratch& s, Piece& p) {
  p.key = mem.key;
  p.pair = !mem.fixed;
  p.source = mem.key.size();
  const Value* v = mem.value;
  if (!v || IsText(v->kind)) {
    std::string_view text = !v ? mem.text : v->kind == Value::Kind::Err ? s.Own(v->err.Message()) : std::string_view(v->s);
    s.Add(p, Seg{{}, text, m, true});
    return;
  }
  std::string t;
  AppendJSON(t, *v, m);
  p.literal = true;
  p.literal_text = s.Own(std::move(t));
  p.text_bytes = p.literal_text.size();
  p.source += p.literal_text.size();
}

}  // namespace

bool ComposeJSON(std::string& b, const Entry& e, bool escape_html, Scratch& s) {
  s.Clear();
  const Esc m = escape_html ? Esc::kJSONHTML : Esc::kJSON;
  using Member = Scratch::Member;
  std::vector<Member>& mem = s.members;
  auto fixed = [&](std::string_view key, std::string_view text) {
    mem.push_back(Member{key, nullptr, text, mem.size(), true});
  };
  fixed("@message", e.message);
  if (!e.time.empty()) fixed("@timestamp", e.time);
  static constexpr std::string_view kLevels[] = {"all", "trace", "debug", "info", "warn", "error"};
  const int32_t lv = static_cast<int32_t>(e.level);
  fixed("@level", lv >= 1 && lv <= 5 ? kLevels[lv] : kLevels[0]);
  if (!e.name.empty()) fixed("@module", e.name);
  if (!e.file.empty()) {
    std::string caller(e.file);
    caller += ':';
    AppendUint(caller, e.line);
    fixed("@caller", s.Own(std::move(caller)));
  }
  const size_t fixed_count = mem.size();

  // The pairs: the odd last value first (a stack trace, or the extra
  // value), then the pairs in order; a later key replaces an earlier one.
  const std::vector<Value>& implied = *e.implied;
  const std::vector<Value>& args = *e.args;
  const size_t total = implied.size() + args.size();
  auto at = [&](size_t i) -> const Value& { return i < implied.size() ? implied[i] : args[i - implied.size()]; };
  JSONConv conv = JSONConv::Ok;
  auto add = [&](std::string_view key, const Value& v) {
    conv = Convertible(v);
    mem.push_back(Member{key, &v, {}, mem.size(), false});
  };
  if (total % 2 == 1) {
    const Value& last = at(total - 1);
    if (last.kind == Value::Kind::Stacktrace) mem.push_back(Member{"stacktrace", nullptr, last.s, mem.size(), false});
    else add("EXTRA_VALUE_AT_END", last);
  }
  for (size_t i = 0; i + 1 < total && conv == JSONConv::Ok; i += 2) add(KeyOf(at(i), s), at(i + 1));
  if (conv == JSONConv::Refused) return false;
  if (conv == JSONConv::UnsupportedType) {
    // The line with the fixed members only and a warning.
    mem.resize(fixed_count);
    fixed("@warn", "logging contained values that don't serialize to json");
  }

  // In ascending byte order of the keys, the last of each key; a pair that
  // replaces a fixed member holds its place.
  std::sort(mem.begin(), mem.end(),
            [](const Member& x, const Member& y) { return x.key != y.key ? x.key < y.key : x.order < y.order; });
  bool fixed_key = false;
  for (size_t i = 0; i < mem.size(); ++i) {
    fixed_key = fixed_key || mem[i].fixed;
    if (i + 1 < mem.size() && mem[i + 1].key == mem[i].key) continue;
    Member last = mem[i];
    last.fixed = fixed_key;
    fixed_key = false;
    JSONPiece(last, m, s, s.NewPiece());
  }
  // Every member starts with its comma; the first one's becomes the opening brace.
  const size_t start = b.size();
  Composer c(b, s, e.first_line_extra, true, m, false);
  c.Run(s.pieces.data(), s.used);
  if (b.size() == start) b += ',';
  b[start] = '{';
  b += "}\n";
  return true;
}

std::string_view LevelColor(Level l) {
  switch (l) {
    case Level::Trace: return "92";
    case Level::Debug: return "97";
    case Level::Info: return "94";
    case Level::Warn: return "93";
    case Level::Error: return "91";
    default: return "";
  }
}

void AppendColored(std::string& b, Level l, std::string_view text) {
  std::string_view c = LevelColor(l);
  if (c.empty()) {
    b += text;
    return;
  }
  b += "\x1b[";
  b += c;
  b += 'm';
  b += text;
  b += "\x1b[0m";
}

}  // namespace zeftlog::detail
