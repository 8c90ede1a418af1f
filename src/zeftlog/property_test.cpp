// Random lines in both formats, read back by a decoder of their own: JSON
// lines by nlohmann-json, plain lines by the small reader below, written
// from the plain format as the logger documents it (not from its writer).
//
// Every line, whatever it holds (control bytes, bytes that are not UTF-8,
// characters of four bytes, values of one byte to 1 MiB, one to 8,000
// pairs, keys that sort before "@" and so before the members of the logger's
// own), is valid UTF-8, ends with its one line feed within the cap, holds
// the members every line holds (the message cut if it must be), and holds
// every pair whole, or cut after a whole character with the exact count of
// the bytes left out, or counted by the one mark of the pairs that gave way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zeftlog/zeftlog.h"

namespace zeftlog {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kLines = 10000;  // the sanitizers' build runs the same test on fewer lines
#else
constexpr int kLines = 100000;
#endif

constexpr std::string_view kTime = "2023-11-14T22:13:20.123";

Timestamp FixedTime() {
  Timestamp t;
  t.time = base::SystemTime(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456));
  return t;
}

// The length of the UTF-8 sequence at s[i], or 0 for a byte that starts
// none (each such byte is written as U+FFFD).
size_t SequenceAt(std::string_view s, size_t i) {
  auto cont = [&](size_t j, unsigned lo, unsigned hi) {
    if (j >= s.size()) return false;
    const unsigned c = static_cast<unsigned char>(s[j]);
    return c >= lo && c <= hi;
  };
  const unsigned c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of src as a reader gets it back, U+FFFD for each byte that is
// not UTF-8.
std::string Readable(std::string_view src) {
  std::string out;
  for (size_t i = 0; i < src.size();) {
    const size_t n = SequenceAt(src, i);
    out += n ? src.substr(i, n) : std::string_view("\xEF\xBF\xBD");
    i += n ? n : 1;
  }
  return out;
}

std::string CutMark(size_t bytes) { return "... (" + std::to_string(bytes) + " more bytes cut)"; }

enum class Got { kWhole, kCut, kWrong };

// How got (a text read back) stands to the source texts srcs, written one
// after the other: whole, cut after a whole character and followed by the
// mark with the exact count of the source bytes left out, or neither.
Got Compare(std::string_view got, std::initializer_list<std::string_view> srcs) {
  size_t total = 0;
  for (std::string_view src : srcs) total += src.size();
  std::vector<std::pair<size_t, size_t>> ends = {{0, 0}};  // (bytes of got, bytes of the sources) at each character
  size_t g = 0, taken = 0;
  bool all = true;
  for (std::string_view src : srcs) {
    size_t i = 0;
    while (i < src.size()) {
      const size_t n = SequenceAt(src, i);
      const std::string_view unit = n ? src.substr(i, n) : std::string_view("\xEF\xBF\xBD");
      if (g >= got.size() || got.compare(g, unit.size(), unit) != 0) break;
      g += unit.size();
      i += n ? n : 1;
      ends.emplace_back(g, taken + i);
    }
    taken += i;
    if (i < src.size()) {
      all = false;
      break;
    }
  }
  if (all && g == got.size()) return Got::kWhole;
  for (size_t e = ends.size(); e-- > 0;) {
    const auto [gb, sb] = ends[e];
    if (got.compare(gb, 5, "... (") != 0) continue;
    if (got.substr(gb) == CutMark(total - sb)) return Got::kCut;
  }
  return Got::kWrong;
}
Got Compare(std::string_view got, std::string_view src) { return Compare(got, {src}); }

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Random entries

struct Pair {
  std::string key;
  std::string value;  // the source text (of an integer: its decimal digits)
  bool integer = false;
  int64_t number = 0;
};

struct Entry {
  std::string name, message;
  bool time = false, location = false, escape = true;
  std::vector<Pair> pairs;
};

class Generator {
 public:
  Generator(uint64_t seed, bool json) : rng_{seed * 0x9E3779B97F4A7C15ull + 1} {
    // Units of values and messages: bytes the plain format escapes, bytes
    // that are not UTF-8 (alone or a sequence cut short), characters of two
    // to four bytes, printable and not; in JSON lines the backslash and the
    // line feed too (a plain value with line feeds is written on lines of
    // its own, and the plain escapes leave a backslash as it is).
    units_ = {"a", "z", "0", " ", "\"", ".", "(", "-", "~", "<", ">", "&", "\x01", "\x1f", "\t", "\r", "\x7f",
              "\xff", "\xfe", "\xc3", "\xf0\x9f\x98", "\xc3\xbc", "\xc2\xa0", "\xe2\x80\xa8", "\xe6\x97\xa5",
              "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
    if (json) {
      units_.push_back("\\");
      units_.push_back("\n");
    }
    // Keys: most of the bytes that sort before "@", letters, "@" itself,
    // and now and then what has to be quoted.
    key_units_ = {"0", "9", "!", "#", "$", "%", "&", "(", ")", "*", "+", ",", "-", ".", "@",
                  "a", "k", "z", "A", "~", " ", "\x01", "\xff", "\xc3\xbc"};
    // Long texts are cut from one pool: random units between runs of letters.
    while (pool_.size() < (1u << 20) + (1u << 16)) {
      pool_ += units_[rng_() % units_.size()];
      pool_.append(rng_() % 24, static_cast<char>('a' + rng_() % 26));
    }
  }

  Entry Next() {
    Entry e;
    e.time = rng_() % 2 == 0;
    e.location = rng_() % 3 == 0;
    e.escape = rng_() % 4 != 0;
    if (rng_() % 2 == 0) e.name = Text(OneIn(200) ? Below(40000) : Below(12));
    e.message = Text(OneIn(100) ? Below(40000) : Below(40));
    // One to eight pairs of values of every length; now and then 9 to
    // 8,000 pairs of short values.
    const bool many = OneIn(400);
    size_t pairs = 1 + Below(8);
    if (many) {
      // 9 to 8,000, evenly over the powers of two.
      const int bits = 3 + static_cast<int>(Below(10));
      pairs = std::min<size_t>(8000, (size_t{1} << bits) + 1 + Below(size_t{1} << bits));
    }
    for (size_t k = 0; k < pairs; ++k) {
      Pair p;
      // A unique key: its random start, "_" (never in the start) and its index.
      p.key = Key(OneIn(200) ? 1 + Below(20000) : 1 + Below(6)) + "_" + std::to_string(k);
      if (OneIn(20)) {
        p.integer = true;
        p.number = static_cast<int64_t>(rng_()) - (int64_t{1} << 31);
        p.value = std::to_string(p.number);
      } else {
        p.value = Text(many ? Below(12) : Length());
      }
      e.pairs.push_back(std::move(p));
    }
    return e;
  }

 private:
  size_t Below(size_t n) {
    const uint64_t hi = rng_();
    return static_cast<size_t>((hi << 32 | rng_()) % n);
  }
  bool OneIn(unsigned n) { return rng_() % n == 0; }

  // Bytes of a value: most short, some around the cap, a few up to 1 MiB.
  size_t Length() {
    const size_t r = Below(1000);
    if (r < 30) return 40 + Below(3000);
    if (r < 40) return 3000 + Below(20000);
    if (r < 46) {
      // 1 B to 1 MiB, evenly over the powers of two.
      const int bits = static_cast<int>(Below(21));
      return std::min((size_t{1} << bits) + Below(size_t{1} << bits), size_t{1} << 20);
    }
    return Below(40);
  }
  // A text of about n bytes (short ones unit by unit, others from the pool).
  std::string Text(size_t n) {
    if (n > 8) {
      const size_t at = Below(pool_.size() - n);
      return pool_.substr(at, n);
    }
    std::string s;
    while (s.size() < n) s += units_[rng_() % units_.size()];
    return s;
  }
  std::string Key(size_t n) {
    std::string s;
    while (s.size() < n) s += key_units_[rng_() % key_units_.size()];
    return s;
  }

  // xorshift64*: quick, and the same numbers on every platform.
  struct Rng {
    uint64_t x;
    uint32_t operator()() {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      return static_cast<uint32_t>((x * 0x2545F4914F6CDD1Dull) >> 32);
    }
  } rng_;
  std::vector<std::string> units_, key_units_;
  std::string pool_;
};

std::vector<Value> Args(const Entry& e) {
  std::vector<Value> args;
  args.reserve(2 * e.pairs.size());
  for (const Pair& p : e.pairs) {
    args.push_back(MakeValue(p.key));
    args.push_back(p.integer ? MakeValue(p.number) : MakeValue(p.value));
  }
  return args;
}

// The line an entry writes; its location is this file, at line_of_call.
unsigned line_of_call = 0;
std::string Write(const Entry& e, bool json) {
  auto out = std::make_shared<base::StringWriter>();
  auto log = New({.Name = e.name,
                  .Output = out,
                  .JSONFormat = json,
                  .JSONEscapeDisabled = !e.escape,
                  .IncludeLocation = e.location,
                  .TimeFn = FixedTime,
                  .DisableTime = !e.time});
  log->LogValues(Level::Info, Msg(e.message), Args(e)), line_of_call = __LINE__;
  return out->str();
}

// What holds for every line of both formats.
void CheckLine(const std::string& line) {
  ASSERT_FALSE(line.empty());
  ASSERT_LE(line.size(), kMaxLineBytes);
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// The mark of the pairs that gave way.
std::string PairsMark(const std::vector<const Pair*>& gone) {
  size_t bytes = 0;
  for (const Pair* p : gone) bytes += p->key.size() + p->value.size();
  return "... " + std::to_string(gone.size()) + " more pairs, " + std::to_string(bytes) + " bytes cut";
}

// ---------------------------------------------------------------------------
// JSON lines

void CheckJSON(const Entry& e, const std::string& line, size_t* cuts, size_t* marks) {
  ASSERT_NO_FATAL_FAILURE(CheckLine(line));
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line.substr(0, 400);
  ASSERT_TRUE(j.is_object());
  size_t members = 0;
  auto text = [&](const char* key, std::string_view want) {
    ASSERT_TRUE(j.contains(key)) << key << " is missing: " << line.substr(0, 400);
    ASSERT_TRUE(j[key].is_string()) << key;
    const Got g = Compare(j[key].get<std::string>(), want);
    ASSERT_NE(g, Got::kWrong) << key << ": " << j[key].get<std::string>().substr(0, 400);
    ++members;
  };
  ASSERT_EQ(j.value("@level", ""), "info");
  ++members;
  text("@message", e.message);
  if (!e.name.empty()) text("@module", e.name);
  if (e.time) text("@timestamp", std::string(kTime) + "456Z");
  if (e.location) text("@caller", std::string(__FILE__) + ":" + std::to_string(line_of_call));

  // The pairs in the order of their keys: each whole, or one of them cut;
  // those that gave way come last and are counted.
  std::vector<const Pair*> sorted;
  for (const Pair& p : e.pairs) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [](const Pair* x, const Pair* y) { return x->key < y->key; });
  std::vector<const Pair*> gone;
  size_t cut = 0;
  for (const Pair* p : sorted) {
    const std::string key = Readable(p->key);
    if (!j.contains(key)) {
      gone.push_back(p);
      continue;
    }
    ASSERT_TRUE(gone.empty()) << "pair " << key << " after one that gave way";
    ++members;
    const nlohmann::json& v = j[key];
    if (p->integer && v.is_number_integer()) {
      ASSERT_EQ(v.get<int64_t>(), p->number) << key;
      continue;
    }
    ASSERT_TRUE(v.is_string()) << key;
    const Got g = Compare(v.get<std::string>(), p->value);
    ASSERT_NE(g, Got::kWrong) << key << ": " << v.get<std::string>().substr(0, 400);
    if (p->integer) {
      ASSERT_EQ(g, Got::kCut) << key;
    }
    if (g == Got::kCut) ++cut;
  }
  ASSERT_LE(cut, 1u);
  *cuts += cut;
  if (gone.empty()) {
    ASSERT_FALSE(j.contains("@cut"));
  } else {
    ASSERT_TRUE(j.contains("@cut")) << gone.size() << " pairs gave way uncounted: " << line.substr(0, 400);
    ASSERT_EQ(j["@cut"], PairsMark(gone));
    ++members;
    ++*marks;
  }
  ASSERT_EQ(j.size(), members);
}

TEST(ZeftlogProperty, RandomJSONLinesParseAndKeepEveryMember) {
  Generator gen(84, true);
  size_t cuts = 0, marks = 0, capped = 0;
  for (int n = 0; n < kLines; ++n) {
    const Entry e = gen.Next();
    const std::string line = Write(e, true);
    SCOPED_TRACE(n);
    CheckJSON(e, line, &cuts, &marks);
    if (HasFatalFailure()) return;
    capped += line.size() > kMaxLineBytes / 2;
  }
  // The cap's roads were all taken, often.
  EXPECT_GT(cuts, static_cast<size_t>(kLines / 50));
  EXPECT_GT(marks, static_cast<size_t>(kLines / 200));
  EXPECT_GT(capped, static_cast<size_t>(kLines / 40));
}

// Lines that a writer estimating what the next piece takes got wrong.
TEST(ZeftlogProperty, JSONLinesOfTheReview) {
  struct Case {
    const char* what;
    LoggerOptions opts;
    std::function<void(Logger&)> call;
    std::function<void(const nlohmann::json&)> check;
  };
  const Case cases[] = {
      {"a member cut first on the line keeps room for those after it",
       {.Name = "tresk-secrets-gateway", .IncludeLocation = true},
       [](Logger& l) { l.Info("stage failed", "0", std::string(100000, 'x'), "secret_id", "3f2b6a0e"); },
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["secret_id"], "3f2b6a0e");
         EXPECT_EQ(Compare(j.value("0", std::string()), std::string(100000, 'x')), Got::kCut);
         EXPECT_FALSE(j.contains("@cut"));
       }},
      {"a head that takes its room exactly still has its value quoted",
       {.DisableTime = true},
       [](Logger& l) {
         l.Info("m", "a", std::string(16248, 'v'), std::string(52, 'e'), std::string(100000, 'x'), "z", "after");
       },
       [](const nlohmann::json& j) { EXPECT_EQ(j["@message"], "m"); }},
      {"the members of the logger's own never give way",
       {},
       [](Logger& l) { l.Error("upstream answered: " + std::string(9000, 'e'), "0", std::string(100000, 'x')); },
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["@level"], "error");
         EXPECT_EQ(j["@message"], "upstream answered: " + std::string(9000, 'e'));
         EXPECT_EQ(j["@timestamp"], std::string(kTime) + "456Z");
         EXPECT_EQ(Compare(j.value("0", std::string()), std::string(100000, 'x')), Got::kCut);
       }},
      {"a long name and a long message share the line",
       {.Name = std::string(40000, 'n')},
       [](Logger& l) { l.Info(std::string(40000, 'm'), "k", "v"); },
       [](const nlohmann::json& j) {
         EXPECT_EQ(Compare(j.value("@module", std::string()), std::string(40000, 'n')), Got::kCut);
         EXPECT_EQ(Compare(j.value("@message", std::string()), std::string(40000, 'm')), Got::kCut);
         EXPECT_EQ(j["@level"], "info");
         EXPECT_EQ(j["k"], "v");
       }},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<base::StringWriter>();
    LoggerOptions o = c.opts;
    o.Output = out;
    o.JSONFormat = true;
    o.TimeFn = FixedTime;
    c.call(*New(o));
    const std::string line = out->str();
    SCOPED_TRACE(c.what);
    EXPECT_LE(line.size(), kMaxLineBytes);
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << line.substr(0, 200) << " ... " << line.substr(line.size() - 200);
      continue;
    }
    c.check(j);
  }
}

// ---------------------------------------------------------------------------
// Plain lines

// Reads a quoted text at s (just after its opening quote) up to its
// closing quote: the plain escapes (\" \a \b \t \n \v \f \r \xHH \uHHHH
// \UHHHHHHHH) decoded, everything else as it is. Returns the bytes taken,
// the closing quote included; 0 when the text does not end.
size_t ReadQuoted(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      *out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return 0;
    const char e = s[i + 1];
    const std::string_view simple = "\"\"a\ab\bt\tn\nv\vf\fr\r";
    const size_t at = simple.find(e);
    if (at != std::string_view::npos && at % 2 == 0) {
      *out += simple[at + 1];
      i += 2;
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > s.size()) return 0;
    const uint32_t cp = static_cast<uint32_t>(std::stoul(std::string(s.substr(i + 2, digits)), nullptr, 16));
    AppendUTF8(*out, cp);
    i += 2 + digits;
  }
  return 0;
}

// Takes a bare text (up to the next blank) off s; a bare text cut ends with
// the mark, whose blanks are its own.
std::string ReadBare(std::string_view* s) {
  size_t end = s->find(' ');
  if (end == std::string_view::npos) end = s->size();
  std::string text(s->substr(0, end));
  s->remove_prefix(end);
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0 && s->substr(0, 2) == " (") {
    const size_t close = s->find(" more bytes cut)");
    if (close != std::string_view::npos &&
        std::all_of(s->begin() + 2, s->begin() + close, [](char c) { return c >= '0' && c <= '9'; })) {
      text += s->substr(0, close + 16);
      s->remove_prefix(close + 16);
    }
  }
  return text;
}

// Whether a plain value or key is written as it is: every byte from "-" to "~".
bool Bare(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '-' && c <= '~'; });
}

std::string TrimmedPath(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::string(path);
  const size_t prev = path.rfind('/', last - 1);
  return std::string(prev == std::string_view::npos ? path : path.substr(prev + 1));
}

void CheckPlain(const Entry& e, const std::string& line, size_t* cuts, size_t* marks) {
  ASSERT_NO_FATAL_FAILURE(CheckLine(line));
  ASSERT_TRUE(ValidUTF8(line));
  std::string_view rest(line);
  rest.remove_suffix(1);
  // [time and a blank] the tag [a blank, the caller's path, its line and a colon] a blank
  if (e.time) {
    const std::string t = std::string(kTime) + "Z ";
    ASSERT_EQ(rest.substr(0, t.size()), t);
    rest.remove_prefix(t.size());
  }
  ASSERT_EQ(rest.substr(0, 7), "[INFO] ");
  rest.remove_prefix(7);
  if (e.location) {
    const std::string path = " " + TrimmedPath(__FILE__) + ":" + std::to_string(line_of_call) + ":";
    ASSERT_EQ(rest.substr(0, path.size()), path);
    rest.remove_prefix(path.size());
  }
  ASSERT_EQ(rest.substr(0, 1), " ");
  rest.remove_prefix(1);

  // The name and the message, whole or cut, then the colon that opens the pairs.
  std::string header = e.name;
  if (!e.name.empty() && !e.message.empty()) header += ": ";
  header += e.message;
  const std::string whole = Readable(header) + ":";
  if (rest.substr(0, whole.size()) == whole) {
    rest.remove_prefix(whole.size());
  } else {
    // Cut: a start of the name and message, and the mark counting the bytes
    // of both left out (the ": " between them is the line's own).
    bool found = false;
    const std::string sep = Readable(e.name) + ": ";
    for (size_t at = rest.find("... ("); at != std::string_view::npos && !found; at = rest.find("... (", at + 1)) {
      const size_t close = rest.find(" more bytes cut)", at);
      if (close == std::string_view::npos) break;
      const size_t end = close + 16;
      std::string got(rest.substr(0, end));
      bool ok = Compare(got, {e.name, e.message}) == Got::kCut;
      if (!ok && !e.name.empty() && !e.message.empty() && got.compare(0, sep.size(), sep) == 0) {
        got.erase(sep.size() - 2, 2);
        ok = Compare(got, {e.name, e.message}) == Got::kCut;
      }
      if (ok) {
        found = true;
        rest.remove_prefix(end);
      }
    }
    ASSERT_TRUE(found) << "no header: " << std::string(rest.substr(0, 200));
    ASSERT_EQ(rest.substr(0, 1), ":");
    rest.remove_prefix(1);
  }

  // The pairs, in order: " key=value", then perhaps the mark of those that gave way.
  size_t k = 0, cut = 0;
  for (; k < e.pairs.size() && !rest.empty(); ++k) {
    if (rest.substr(0, 5) == " ... ") break;
    const Pair& p = e.pairs[k];
    ASSERT_EQ(rest[0], ' ') << std::string(rest.substr(0, 100));
    rest.remove_prefix(1);
    std::string key;
    if (rest[0] == '"') {
      const size_t n = ReadQuoted(rest.substr(1), &key);
      ASSERT_GT(n, 0u);
      rest.remove_prefix(1 + n);
    } else {
      const size_t eq = rest.find('=');
      ASSERT_NE(eq, std::string_view::npos);
      key = rest.substr(0, eq);
      rest.remove_prefix(eq);
      ASSERT_TRUE(Bare(p.key)) << "a key that needs quotes written without them: " << key.substr(0, 200);
    }
    ASSERT_EQ(key, Readable(p.key)) << k;
    ASSERT_EQ(rest.substr(0, 1), "=");
    rest.remove_prefix(1);
    std::string value;
    if (rest.substr(0, 2) == "\"\"" && p.value.empty()) {
      rest.remove_prefix(2);
    } else if (!rest.empty() && rest[0] == '"') {
      const size_t n = ReadQuoted(rest.substr(1), &value);
      ASSERT_GT(n, 0u) << "a quoted value without its closing quote";
      rest.remove_prefix(1 + n);
    } else {
      value = ReadBare(&rest);
      ASSERT_TRUE(Bare(p.value)) << "a value that needs quotes written without them: " << value.substr(0, 200);
    }
    const Got g = Compare(value, p.value);
    ASSERT_NE(g, Got::kWrong) << "pair " << k << ": " << value.substr(0, 200);
    if (g == Got::kCut) ++cut;
  }
  ASSERT_LE(cut, 1u);
  *cuts += cut;
  std::vector<const Pair*> gone;
  for (size_t m = k; m < e.pairs.size(); ++m) gone.push_back(&e.pairs[m]);
  if (gone.empty()) {
    ASSERT_EQ(rest, "");
  } else {
    ASSERT_EQ(rest, " " + PairsMark(gone));
    ++*marks;
  }
}

TEST(ZeftlogProperty, RandomPlainLinesKeepEveryPair) {
  Generator gen(85, false);
  size_t cuts = 0, marks = 0, capped = 0;
  for (int n = 0; n < kLines; ++n) {
    const Entry e = gen.Next();
    const std::string line = Write(e, false);
    SCOPED_TRACE(n);
    CheckPlain(e, line, &cuts, &marks);
    if (HasFatalFailure()) return;
    capped += line.size() > kMaxLineBytes / 2;
  }
  EXPECT_GT(cuts, static_cast<size_t>(kLines / 50));
  EXPECT_GT(marks, static_cast<size_t>(kLines / 200));
  EXPECT_GT(capped, static_cast<size_t>(kLines / 40));
}

// Plain lines that a writer estimating what the next piece takes got wrong,
// read back as the random ones are.
TEST(ZeftlogProperty, PlainLinesOfTheReview) {
  auto pair = [](std::string key, std::string value) {
    Pair p;
    p.key = std::move(key);
    p.value = std::move(value);
    return p;
  };
  std::vector<Entry> entries;
  // A head that takes its room exactly: the value cut after it still needs its quotes.
  entries.push_back({"", "m", false, false, true,
                     {pair("a", std::string(16253, 'v')), pair(std::string(79, 'e'), std::string(100000, ' ')),
                      pair("z", "after")}});
  // A long message before short pairs, and a long name and message before them.
  entries.push_back({"", std::string(40000, '\x01'), true, true, true, {pair("k", "v"), pair("0", "x y")}});
  entries.push_back({std::string(30000, 'n'), std::string(30000, '\xff'), true, false, true, {pair("k", "v")}});
  size_t cuts = 0, marks = 0;
  for (size_t n = 0; n < entries.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string line = Write(entries[n], false);
    CheckPlain(entries[n], line, &cuts, &marks);
  }
}

}  // namespace
}  // namespace zeftlog
