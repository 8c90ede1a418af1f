/*
 * Pins down what the logger writes, byte for byte, in its plain and JSON formats, and how levels,
 * derived loggers, redaction, colour, output changes and the bridge for ready-made lines behave.
 * The usual test builds a Captured, logs through it and compares the gathered text with a literal,
 * which works because the clock is fixed or time stamps are off. The cap tests draw texts from a
 * seeded generator, read the written line back unit by unit, and account for each source byte as
 * written or counted in a mark. The last test sends eight threads through one file descriptor to
 * see that entries stay whole.
 */
#include "zeftlog/zeftlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace zeftlog {
namespace {

using namespace std::chrono_literals;

// The instant is 2023-11-14T22:13:20 UTC plus 123,456 microseconds. The part below the millisecond
// is what tells the two formats apart: plain lines end the stamp in .123Z, JSON lines in .123456Z.
// The zone offset is left as Timestamp sets it, and the expected Z relies on that being zero.
Timestamp FixedTime() {
  Timestamp t;
  t.time = base::SystemTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(123) +
                            std::chrono::microseconds(456));
  return t;
}

// A logger together with the text it writes. The member initialiser makes the writer before the
// constructor body runs, so the body can hand it to the options, replacing any output a case has
// set there. A clock given by the case is kept, which the time zone cases need. The options are
// taken by value, so a table entry is unchanged after use.
struct Captured {
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  LoggerPtr log;
  explicit Captured(LoggerOptions o = {}) {
    o.Output = out;
    if (!o.TimeFn) o.TimeFn = FixedTime;
    log = New(o);
  }
  // Gives back all text gathered since construction, with no way here to clear it, so a test that
  // logs several lines compares them joined in order.
  std::string str() const { return out->str(); }
};

// It ends in the blank before the level tag. Being a plain pointer, it can't be added to a string
// literal, so the expectations below wrap the first one in std::string.
constexpr const char* kT = "2023-11-14T22:13:20.123Z ";

struct PlainCase {
  const char* what;
  std::function<void(Logger&)> call;
  std::string want;  // after the time stamp
};

// Each case runs against its own logger at the default level, info. That is why the debug and
// level zero cases expect nothing, while Level::Off, which ranks above info, is written with a tag
// of question marks.
TEST(ZeftlogPlain, GoldenLines) {
  // A tag takes seven bytes and one blank follows it: "[INFO]" is six bytes and gets a padding
  // blank, "[ERROR]" is seven and gets none. Messages therefore start in the same column at each
  // level, and the literals show two blanks after INFO and WARN but one after ERROR.
  const PlainCase cases[] = {
      {"message and one pair", [](Logger& l) { l.Info("m", "k", "v"); }, "[INFO]  m: k=v\n"},
      {"levels have 7-byte tags", [](Logger& l) { l.Warn("m"); }, "[WARN]  m\n"},
      {"error tag", [](Logger& l) { l.Error("m"); }, "[ERROR] m\n"},
      {"level off writes unknown tag", [](Logger& l) { l.Log(Level::Off, "m"); }, "[?????] m\n"},
      {"level zero below info writes nothing", [](Logger& l) { l.Log(Level::NoLevel, "m"); }, ""},
      {"debug below info writes nothing", [](Logger& l) { l.Debug("m", "k", 1); }, ""},
      {"empty value", [](Logger& l) { l.Info("m", "k", ""); }, "[INFO]  m: k=\"\"\n"},
      {"value with a blank", [](Logger& l) { l.Info("m", "k", "a b"); }, "[INFO]  m: k=\"a b\"\n"},
      {"value with a comma", [](Logger& l) { l.Info("m", "k", "a,b"); }, "[INFO]  m: k=\"a,b\"\n"},
      {"path, uuid and time stay bare",
       [](Logger& l) {
         // A value stays bare when all its bytes lie between "-" (0x2d) and "~" (0x7e). Slash,
         // digits, colon and letters do; a blank (0x20), a double quote (0x22) and a comma (0x2c)
         // fall just below, which is why the cases above are quoted.
         l.Info("m", "p", "/var/lib/x", "id", "3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c", "t", "2024-01-02T10:00:00Z");
       },
       "[INFO]  m: p=/var/lib/x id=3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c t=2024-01-02T10:00:00Z\n"},
      {"double quote is escaped", [](Logger& l) { l.Info("m", "k", "say \"hi\""); },
       "[INFO]  m: k=\"say \\\"hi\\\"\"\n"},
      {"control, DEL and no-break space are escaped",
       [](Logger& l) { l.Info("m", "a", "x\x01y", "b", "x\x7fy", "c", "x\xc2\xa0y", "d", "tab\there"); },
       "[INFO]  m: a=\"x\\x01y\" b=\"x\\u007fy\" c=\"x\\u00a0y\" d=\"tab\\there\"\n"},
      {"printable non-ASCII is quoted but kept", [](Logger& l) { l.Info("m", "k", "gr\xc3\xbc\xc3\x9f"); },
       "[INFO]  m: k=\"gr\xc3\xbc\xc3\x9f\"\n"},
      {"invalid UTF-8 is written as the replacement character", [](Logger& l) { l.Info("m", "k", "a\xff"); },
       "[INFO]  m: k=\"a\xef\xbf\xbd\"\n"},
      {"invalid UTF-8 with escapes becomes replacement", [](Logger& l) { l.Info("m", "k", "\"\xff"); },
       "[INFO]  m: k=\"\\\"\xef\xbf\xbd\"\n"},
      {"multi-line value",
       [](Logger& l) { l.Info("m", "k", "one\ntwo", "x", 1); },
       "[INFO]  m:\n  k=\n  | one\n  | two\n   x=1\n"},
      {"multi-line value with trailing line feed and a quote",
       [](Logger& l) { l.Info("m", "k", "say \"a\"\tb\n"); },
       "[INFO]  m:\n  k=\n  | say \"a\"\\tb\n  \n"},
      {"odd count gets EXTRA_VALUE_AT_END", [](Logger& l) { l.Info("m", "k", 1, "lonely"); },
       "[INFO]  m: k=1 EXTRA_VALUE_AT_END=lonely\n"},
      {"stack trace goes after the line",
       [](Logger& l) { l.Error("m", "k", 1, CapturedStacktrace{"goroutine 1\n\tmain.go:3"}); },
       "[ERROR] m: k=1\ngoroutine 1\n\tmain.go:3\n"},
      {"lone stack trace still writes the colon", [](Logger& l) { l.Error("m", CapturedStacktrace{"st"}); },
       "[ERROR] m:\nst\n"},
      {"neither name nor message", [](Logger& l) { l.Info("", "k", "v"); }, "[INFO]  : k=v\n"},
      {"special kinds",
       [](Logger& l) {
         // Hex, Octal and Binary bring their own prefix: 255 is 0xff, 8 is 010, 5 is 0b101. The
         // result of Format is treated like any text, so "3 items" is quoted for its blank.
         l.Info("m", "h", Hex{255}, "o", Octal{8}, "b", Binary{5}, "q", Quote{"a \"b\""}, "f", Format("%d items", 3));
       },
       "[INFO]  m: h=0xff o=010 b=0b101 q=\"a \\\"b\\\"\" f=\"3 items\"\n"},
      {"numbers, booleans, floats, durations, errors and absent values",
       [](Logger& l) {
         // The largest uint64_t shows that unsigned values don't pass through a signed type, where
         // this one would print as -1. 1e39 is quoted because its text holds "+" (0x2b), which
         // lies below the bare range; 0.5 has no such byte and stays bare.
         l.Info("m", "i", -42, "u", uint64_t{18446744073709551615ull}, "t", true, "f", 1e39, "g", 0.5, "d",
                std::chrono::hours(1), "e", base::New("failed to connect: timeout"), "n", nullptr);
       },
       "[INFO]  m: i=-42 u=18446744073709551615 t=true f=\"1e+39\" g=0.5 d=1h0m0s "
       "e=\"failed to connect: timeout\" n=<nil>\n"},
      {"lists",
       [](Logger& l) {
         // Inside a list texts are quoted even where they would stand bare as a value of their
         // own, as "a" does here; numbers are not.
         l.Info("m", "s", std::vector<std::string>{"a", "b c"}, "n", std::vector<int>{1, 2}, "e",
                std::vector<std::string>{});
       },
       "[INFO]  m: s=[\"a\", \"b c\"] n=[1, 2] e=[]\n"},
      {"non-text keys are formatted", [](Logger& l) { l.Info("m", 7, "v"); }, "[INFO]  m: 7=v\n"},
      {"function values", [](Logger& l) { l.Info("m", "cb", std::function<void()>()); }, "[INFO]  m: cb=func\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    c.call(*cap.log);
    // An empty expectation means that nothing at all was written, so the time stamp is added just
    // for the cases that expect a line.
    std::string want = c.want.empty() ? "" : kT + c.want;
    EXPECT_EQ(cap.str(), want) << c.what;
  }
}

using base::ValidUTF8;

// The line cap holds for what is written, after escaping: a value that
// escapes to four or six times its size, bytes that are not UTF-8, long
// messages, continuation lines, many pairs and stack traces. A cut falls
// after a whole character or escape and says how much of the value is left
// out; no line carries invalid UTF-8.
TEST(ZeftlogPlain, LinesAreCappedAfterEscapingAndStayValidUTF8) {
  // The cases below capture these two texts by reference and run later in the loop, so both must
  // stay alive and unchanged until it ends.
  const std::string controls = base::QuoteBody(std::string(20000, '\x01'));  // a 400's body as an error quotes it
  const std::string bad = base::QuoteBody(std::string(20000, '\xff'));
  struct Case {
    const char* what;
    std::function<void(Logger&)> call;
    std::string cut_before;  // what the written text has just before the first cut mark ("": no cut)
  };
  const Case cases[] = {
      {"escaped control bytes", [&](Logger& l) { l.Error("stage failed", "error", base::New("400: " + controls)); },
       "\\x01"},
      {"bytes that are not UTF-8", [&](Logger& l) { l.Error("m", "body", bad); }, "\xef\xbf\xbd"},
      {"a bare value", [](Logger& l) { l.Info("m", "k", std::string(40000, 'x')); }, "x"},
      {"a quoted value", [](Logger& l) { l.Info("m", "k", Quote{std::string(20000, '\x02')}); }, "\\x02"},
      {"a long message", [&](Logger& l) { l.Info(bad + bad); }, "\xef\xbf\xbd"},
      {"continuation lines", [&](Logger& l) { l.Info("m", "k", bad + "\n" + controls + "\nend"); }, "\xef\xbf\xbd"},
      {"many pairs within their room",
       [](Logger& l) {
         // Seven values of 3,000 bytes come to 21,000 before keys and blanks. The cap applies to
         // the line as a whole, so the sum has to be cut even though no value is as long as those
         // of the other cases.
         std::string v(3000, 'y');
         l.Info("m", "a", v, "b", v, "c", v, "d", v, "e", v, "f", v, "g", v);
       },
       "y"},
      {"a stack trace", [&](Logger& l) { l.Error("m", CapturedStacktrace{"goroutine 1\n" + bad}); }, "\xef\xbf\xbd"},
      {"short bad bytes", [](Logger& l) { l.Info("m\xff", "k", "\xc3"); }, ""},
  };
  for (const Case& c : cases) {
    Captured cap;
    c.call(*cap.log);
    const std::string out = cap.str();
    EXPECT_TRUE(ValidUTF8(out)) << c.what;
    size_t lines = 0;
    // Measures each physical line with its line feed, since the cap is one per line and an entry
    // with continuation lines may be longer in total. Text after the last line feed fails the
    // ASSERT, so the entry must also end in one.
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << c.what;
      EXPECT_LE(nl + 1 - at, kMaxLineBytes) << c.what << ": line " << lines;
      at = nl + 1;
      lines++;
    }
    // Looks for the first cut mark. A case without a cut must have none and stops there, because
    // the checks below count back from the mark's position.
    size_t mark = out.find("... (");
    if (c.cut_before.empty()) {
      EXPECT_EQ(mark, std::string::npos) << c.what;
      continue;
    }
    ASSERT_NE(mark, std::string::npos) << c.what;
    EXPECT_EQ(out.substr(mark - c.cut_before.size(), c.cut_before.size()), c.cut_before) << c.what;
    EXPECT_NE(out.find(" more bytes cut)", mark), std::string::npos) << c.what;
  }

  // The cut mark counts the bytes of the value left out.
  Captured cap({.DisableTime = true});
  // The value alone is as long as the cap, so behind the 13 bytes of the head it can't fit and
  // must be cut.
  cap.log->Info("m", "k", std::string(kMaxLineBytes, 'x'));
  const std::string out = cap.str();
  const std::string head = "[INFO]  m: k=";
  ASSERT_EQ(out.substr(0, head.size()), head);
  // Neither the head nor the value holds a dot, so the first one found starts the cut mark, and
  // what lies between head and dot is the number of x kept. One x is one source byte, so the mark
  // must name the cap less that number.
  size_t kept = out.find('.') - head.size();
  EXPECT_EQ(out.substr(head.size() + kept), "... (" + std::to_string(kMaxLineBytes - kept) + " more bytes cut)\n");
  EXPECT_LE(out.size(), kMaxLineBytes);
  // Together with the line above this allows at most seven unused bytes: the cut must fill the
  // line, not just stay under the cap.
  EXPECT_GT(out.size(), kMaxLineBytes - 8);
}

// The line from the review: a value whose escapes pass the cap is cut after
// a whole escape, keeps its closing quote, and the pair after it is kept.
TEST(ZeftlogPlain, ACutKeepsWholeEscapesTheQuoteAndTheNextPair) {
  Captured cap({.DisableTime = true});
  // 5,000 control bytes become 20,000 bytes as four-byte escapes, so it is the escaped size that
  // passes the cap.
  cap.log->Info("m", "a", std::string(5000, '\x01'), "b", "x");
  const std::string out = cap.str();
  const std::string head = "[INFO]  m: a=\"";
  ASSERT_EQ(out.substr(0, head.size()), head) << out.substr(0, 64);
  const size_t mark = out.find("... (");
  ASSERT_NE(mark, std::string::npos);
  const std::string kept = out.substr(head.size(), mark - head.size());
  // Each escape here is four bytes long, so a remainder would mean that the cut fell inside one.
  ASSERT_EQ(kept.size() % 4, 0u) << kept.substr(kept.size() - 8);
  for (size_t i = 0; i < kept.size(); i += 4) ASSERT_EQ(kept.substr(i, 4), "\\x01") << i;
  // The mark counts source bytes, not written ones: 16,000 bytes of escapes kept would stand for
  // 4,000 source bytes and leave 1,000 to report. The closing quote and the whole pair b=x come
  // after the mark, so their room must be set aside before the cut is placed.
  EXPECT_EQ(out.substr(mark), "... (" + std::to_string(5000 - kept.size() / 4) + " more bytes cut)\" b=x\n");
  EXPECT_LE(out.size(), kMaxLineBytes);
}

// Keys are written as values are: quoted and escaped when they hold
// anything outside "-" to "~", so a key never breaks the line or carries
// bytes that are not UTF-8.
TEST(ZeftlogPlain, KeysAreEscapedLikeValues) {
  struct Case {
    std::string key;
    std::string want;  // the pair as written
  };
  const Case cases[] = {
      {"ke\xffy\n", "\"ke\xef\xbf\xbdy\\n\"=v"},
      {"a b", "\"a b\"=v"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"=v"},
      {"tab\there", "\"tab\\there\"=v"},
      {"plain-key_1", "plain-key_1=v"},
  };
  for (const Case& c : cases) {
    for (bool long_value : {false, true}) {  // the common road and the pieces' road
      Captured cap({.DisableTime = true});
      const std::string v = long_value ? std::string(20000, 'v') : "v";
      cap.log->Info("m", c.key, v);
      const std::string out = cap.str();
      EXPECT_TRUE(ValidUTF8(out)) << base::Quote(c.key);
      // The first key holds a line feed itself. A single line feed in the output shows that the
      // key's was escaped and that only the one ending the entry was written raw.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << base::Quote(c.key);
      // With the short value the pair ends the line, so the line feed is compared too. With the
      // long one the value goes on, so the last "v" is taken off and just the key and "=" are
      // compared, as in plain-key_1=.
      const std::string want = long_value ? c.want.substr(0, c.want.size() - 1) : c.want + "\n";
      EXPECT_EQ(out.substr(std::string("[INFO]  m: ").size(), want.size()), want) << base::Quote(c.key);
    }
  }
  // A key of its own line (a value with line feeds) too.
  Captured cap({.DisableTime = true});
  // The two line feeds fare differently: the one in the value gives it continuation lines behind a
  // gutter, the one in the key is written as an escape, so the key keeps to one line.
  cap.log->Info("m", "ke\xffy\n", "one\ntwo");
  EXPECT_EQ(cap.str(), "[INFO]  m:\n  \"ke\xef\xbf\xbdy\\n\"=\n  | one\n  | two\n  \n");
}

// What the plain format writes of a text, read back: the units of a quoted
// value (escapes, characters, U+FFFD for a byte that is not UTF-8), as the
// source bytes they stand for. Enough for the texts of the test below
// (which hold no backslash and no U+FFFD of their own).
std::vector<std::string> ReadPlainUnits(std::string_view body) {
  std::vector<std::string> units;
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '\\') {
      // Reads the byte after the backslash, which relies on a cut falling after a whole escape: a
      // body then doesn't end in a lone backslash.
      const char e = body[i + 1];
      if (e == '"') {
        units.push_back("\"");
        i += 2;
      } else if (e == 'x' || e == 'u') {
        const size_t n = e == 'x' ? 2 : 4;
        const uint32_t cp = std::stoul(std::string(body.substr(i + 2, n)), nullptr, 16);
        std::string u;
        base::AppendRune(u, static_cast<int32_t>(cp));
        // Below 0x80 the code point is the source byte itself. A higher one must be turned back
        // into UTF-8 to equal its source unit: 2028 stands for the three bytes e2 80 a8.
        units.push_back(cp < 0x80 ? std::string(1, static_cast<char>(cp)) : u);
        i += 2 + n;
      } else {
        // Other escapes, such as \n or \t, fail the test at once instead of being skipped, so a
        // text added to the random test with such characters needs its own branch here first.
        ADD_FAILURE() << "unexpected escape " << e;
        return units;
      }
      continue;
    }
    size_t n;
    const int32_t r = base::DecodeRune(body, i, &n);
    // A byte that is not UTF-8 is written as U+FFFD, whose three bytes come back here as one unit,
    // "\xff". That equals the source unit only because "\xff" is the one such byte the random
    // texts hold.
    units.push_back(r == base::kRuneError ? std::string("\xff") : std::string(body.substr(i, n)));
    i += n;
  }
  return units;
}

// The source units of a text: each character, or a byte that is not UTF-8.
std::vector<std::string> SourceUnits(std::string_view s) {
  std::vector<std::string> units;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    // Called for the width alone; the decoded character is not needed. A byte that is not UTF-8
    // forms a unit of one byte, so "\xc3\xbc\xff" gives two units, one of two bytes and one of
    // one.
    base::DecodeRune(s, i, &n);
    units.emplace_back(s.substr(i, n));
    i += n;
  }
  return units;
}

// Random pairs, of every kind of character and many lengths: each line
// keeps the cap and holds, in order, every pair whole, or one pair cut after
// a whole unit with the count of the bytes it left out, the pairs after it
// whole, and then a mark that counts the pairs left out and their bytes.
// One to eight pairs k0, k1, ... whose values are drawn from alphabet, most
// short, one in four up to 9,000 characters long, and one in three (with
// bare) only of "a".
int RandomPairs(std::mt19937& rng, const std::vector<std::string>& alphabet, bool bare,
                std::vector<std::string>* values, std::vector<Value>* args) {
  const int pairs = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < pairs; ++k) {
    // The length counts entries of the alphabet, not bytes: 8,999 entries of three bytes make
    // 26,997. Zero is possible too, so callers must deal with empty values. The draws follow one
    // another from a single generator, so one more or one fewer changes all later texts.
    const int len = rng() % 4 == 0 ? static_cast<int>(rng() % 9000) : static_cast<int>(rng() % 40);
    const bool plain = bare && rng() % 3 == 0;
    std::string v;
    for (int i = 0; i < len; ++i) v += plain ? "a" : alphabet[rng() % alphabet.size()];
    // values keeps the source text and args holds key and value in turn, so values[k] belongs to
    // the key "k" followed by k, and args is twice as long.
    values->push_back(v);
    args->push_back(MakeValue("k" + std::to_string(k)));
    args->push_back(MakeValue(v));
  }
  return pairs;
}

TEST(ZeftlogPlain, EveryPairIsWrittenCutOrCounted) {
  // One character that can stand bare, two that force quotes or an escape, and others that grow
  // when written: \x01 from one byte to four, \x7f to six, \xff to three. None is a dot or a
  // backslash, which the reading below depends on.
  const std::vector<std::string> alphabet = {"a", " ", "\"", "\x01", "\x7f", "\xff", "\xc3\xbc", "\xe2\x80\xa8"};
  // A fixed seed gives the same texts in each run, so a failing round can be run again. Drawing
  // with % keeps them the same across standard libraries too, which the standard distributions
  // would not.
  std::mt19937 rng(7);
  size_t cuts = 0, marks = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> values;
    std::vector<Value> args;
    const int pairs = RandomPairs(rng, alphabet, true, &values, &args);
    Captured cap({.DisableTime = true});
    cap.log->LogValues(Level::Info, Msg("m"), args);
    const std::string out = cap.str();
    SCOPED_TRACE(round);
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    ASSERT_LE(out.size(), kMaxLineBytes);
    ASSERT_TRUE(ValidUTF8(out));
    std::string_view rest(out);
    rest.remove_suffix(1);
    // The head stops before the blank, because each pair and the closing mark bring their own
    // blank in front.
    const std::string_view head = "[INFO]  m:";
    ASSERT_EQ(rest.substr(0, head.size()), head);
    rest.remove_prefix(head.size());
    int k = 0;
    bool cut = false;
    for (; k < pairs; ++k) {
      const std::string key = " k" + std::to_string(k) + "=";
      // The first key that doesn't follow ends the reading. From here k is the number of pairs
      // read and also the index of the first pair left out.
      if (rest.substr(0, key.size()) != key) break;
      rest.remove_prefix(key.size());
      const std::string& v = values[k];
      std::string_view body;
      if (v.empty()) {
        ASSERT_EQ(rest.substr(0, 2), "\"\"");
        rest.remove_prefix(2);
        continue;
      }
      if (rest[0] == '"') {
        // Finds the closing quote: the first one with no backslash before it. In "a\"b" with its
        // outer quotes, the one at position 3 is passed over and the one at 5 ends the body.
        // Looking back one byte is enough because the texts hold no backslash of their own. Zero
        // stands for not found.
        const size_t end = rest.find('"', 1) == std::string_view::npos ? 0 : [&] {
          size_t e = 1;
          while (e < rest.size() && !(rest[e] == '"' && rest[e - 1] != '\\')) ++e;
          return e;
        }();
        ASSERT_GT(end, 0u);
        body = rest.substr(1, end - 1);
        rest.remove_prefix(end + 1);
      } else {
        // A bare value holds nothing but "a", so the next key or the mark for left-out pairs ends
        // it. A cut mark follows the value without a blank and so stays in the body. After the
        // last pair both searches give npos; substr then takes the rest, and the min below keeps
        // remove_prefix within the text.
        const size_t end = std::min(rest.find(" k"), rest.find(" ... "));
        body = rest.substr(0, end);
        rest.remove_prefix(std::min(end, rest.size()));
      }
      std::vector<std::string> want = SourceUnits(v);
      // The alphabet has no dot, so this text can come only from a cut.
      const size_t mark = body.find("... (");
      if (mark != std::string_view::npos) {
        // A line may have one cut value; the pairs after it are whole or counted in the closing
        // mark.
        ASSERT_FALSE(cut) << "a second cut";
        cut = true;
        ++cuts;
        std::vector<std::string> got = ReadPlainUnits(body.substr(0, mark));
        ASSERT_LE(got.size(), want.size());
        size_t bytes = 0;
        for (size_t u = 0; u < got.size(); ++u) {
          ASSERT_EQ(got[u], want[u]) << u;
          // Adds up the source size of the units kept. For c3 bc, 01, ff with the first two kept
          // that is 3 of 4 bytes, and the mark must say 1.
          bytes += want[u].size();
        }
        EXPECT_EQ(body.substr(mark), "... (" + std::to_string(v.size() - bytes) + " more bytes cut)");
      } else {
        EXPECT_EQ(ReadPlainUnits(body), want) << k;
      }
    }
    if (k < pairs) {
      size_t bytes = 0;
      // A pair left out counts with its key and its value, both in source bytes: k5 with a value
      // of three bytes adds 1 + 1 + 3 = 5.
      for (int m = k; m < pairs; ++m) bytes += std::to_string(m).size() + 1 + values[m].size();
      EXPECT_EQ(rest, " ... " + std::to_string(pairs - k) + " more pairs, " + std::to_string(bytes) + " bytes cut");
      ++marks;
    } else {
      EXPECT_EQ(rest, "");
    }
  }
  // Both roads were taken often.
  EXPECT_GT(cuts, 100u);
  // Guards the test itself: if the cap or the lengths changed so that lines rarely overflowed, the
  // checks of the marks would pass without having run.
  EXPECT_GT(marks, 50u);
}

// Values of arbitrary bytes without a line feed never break the entry: one
// line, every control character escaped, valid text kept.
TEST(ZeftlogPlain, ArbitraryBytesStayOnOneLine) {
  std::mt19937 rng(42);
  for (int n = 0; n < 3000; ++n) {
    // Lengths run from 0 to 23, so empty values are covered as well.
    std::string v(rng() % 24, '\0');
    for (auto& c : v) {
      c = static_cast<char>(rng() % 256);
      // A line feed would give the value continuation lines and so more than one line; a carriage
      // return takes its place, so control characters stay in the mix.
      if (c == '\n') c = '\r';
    }
    Captured cap({.DisableTime = true});
    // Sends the same bytes along four ways: as a plain value, with quotes forced, as a list
    // element and as the text of an error.
    cap.log->Info("m", "k", v, "q", Quote{v}, "l", std::vector<std::string>{v}, "e", base::New(v));
    std::string out = cap.str();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << base::Quote(v);
    for (char c : out.substr(0, out.size() - 1)) {
      // The cast matters where char is signed: without it each byte of a UTF-8 character would be
      // negative and count as below 0x20. The last byte is left out of the loop because it is the
      // line feed of the entry.
      ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << base::Quote(out);
    }
  }
}

TEST(ZeftlogPlain, NameAndImpliedPairs) {
  Captured cap({.Name = "tresk-secrets-gateway"});
  // The pairs are given out of order on purpose. On the line they are sorted by key, build_date
  // first, and come before the pairs of the call, which keep their own order.
  auto g = cap.log->With("git_commit", "abc123", "build_date", "2026-12-17T10:00:00Z", "gateway_id",
                         "3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c");
  g->Error("stage failed", "error", base::New("failed to connect: timeout"));
  g->Info("m", "a");
  // With an empty message the name is followed directly by the pairs, with one colon and no gap
  // for the message.
  g->Named("run")->Info("");
  g->Info("m");
  EXPECT_EQ(cap.str(),
            std::string(kT) +
                "[ERROR] tresk-secrets-gateway: stage failed: build_date=2026-12-17T10:00:00Z "
                "gateway_id=3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c git_commit=abc123 error=\"failed to connect: "
                "timeout\"\n" +
                kT +
                "[INFO]  tresk-secrets-gateway: m: build_date=2026-12-17T10:00:00Z "
                "gateway_id=3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c git_commit=abc123 EXTRA_VALUE_AT_END=a\n" +
                kT +
                "[INFO]  tresk-secrets-gateway.run: build_date=2026-12-17T10:00:00Z "
                "gateway_id=3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c git_commit=abc123\n" +
                kT +
                "[INFO]  tresk-secrets-gateway: m: build_date=2026-12-17T10:00:00Z "
                "gateway_id=3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c git_commit=abc123\n");
}

// Every text of a line goes through the redaction, in both formats and in
// every logger derived from the redacting one; the parent writes as before.
TEST(ZeftlogRedaction, MessageKeysValuesErrorsAndPairs) {
  auto hide = [](std::string_view t) { return base::ReplaceAll(t, "s3cret", "[redacted]"); };
  for (bool json : {false, true}) {
    Captured cap({.Name = "n", .JSONFormat = json});
    // The pair is added before the redaction and the name after it. The pair must still come out
    // redacted, so the redaction applies to what a line holds when written, not just to pairs
    // given later.
    auto r = cap.log->With("pair", "p-s3cret")->WithRedaction(hide)->Named("child");
    r->Info("login s3cret", "s3cret-key", "v-s3cret", "error", base::Errorf("x: %w", base::New("e-s3cret")), "list",
            std::vector<std::string>{"l-s3cret"}, "q", Quote{"q-s3cret"}, "f", Format("%s", "f-s3cret"));
    r->With("later", "w-s3cret")->Warn("m");
    // The parent's own line marks where the redacted output ends. It must hold the secret
    // unchanged, which shows that the redaction didn't reach back to the logger it was derived
    // from.
    cap.log->Info("parent s3cret");
    const std::string out = cap.str();
    const size_t parent = out.find("parent s3cret");
    ASSERT_NE(parent, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, parent).find("s3cret"), std::string::npos) << out;
    // Looks for the redacted forms too, because a text that was dropped altogether would pass the
    // check above.
    for (const char* kept : {"login [redacted]", "p-[redacted]", "[redacted]-key", "v-[redacted]", "e-[redacted]",
                             "l-[redacted]", "q-[redacted]", "f-[redacted]", "w-[redacted]"}) {
      EXPECT_NE(out.find(kept), std::string::npos) << kept << " in " << out;
    }
  }
}

TEST(ZeftlogPlain, NameWithoutPairsEndsAfterMessage) {
  Captured cap({.Name = "n"});
  cap.log->Info("m");
  cap.log->Info("");
  EXPECT_EQ(cap.str(), std::string(kT) + "[INFO]  n: m\n" + kT + "[INFO]  n\n");
}

TEST(ZeftlogPlain, CallerLocationIsTheCallSite) {
  Captured cap({.IncludeLocation = true});
  // The line number is taken relative to this statement, so the call must stay on the very next
  // line, here and at line2. The plain format shows just the last directory and the file name, and
  // puts the location before the logger's name.
  int line = __LINE__ + 1;
  cap.log->Info("m", "k", 1);
  auto sub = cap.log->Named("x")->With("a", 1);
  int line2 = __LINE__ + 1;
  sub->Warn("w");
  EXPECT_EQ(cap.str(), std::string(kT) + "[INFO]  zeftlog/zeftlog_test.cpp:" + std::to_string(line) +
                           ": m: k=1\n" + kT + "[WARN]  zeftlog/zeftlog_test.cpp:" + std::to_string(line2) +
                           ": x: w: a=1\n");
}

TEST(ZeftlogPlain, TimeLayouts) {
  struct Case {
    int offset;
    std::string layout;
    bool disable;
    std::string want;
  };
  // Offsets are in seconds: 5400 moves 22:13:20 to 23:43:20 and prints +0130, -18000 gives
  // 17:13:20 and -0500, and zero prints Z. A layout of its own replaces the default as a whole,
  // here without fraction or zone. With time disabled the blank after the stamp goes as well.
  const Case cases[] = {
      {0, "", false, "2023-11-14T22:13:20.123Z [INFO]  m\n"},
      {5400, "", false, "2023-11-14T23:43:20.123+0130 [INFO]  m\n"},
      {-18000, "", false, "2023-11-14T17:13:20.123-0500 [INFO]  m\n"},
      {0, "2006/01/02 15:04:05", false, "2023/11/14 22:13:20 [INFO]  m\n"},
      {0, "", true, "[INFO]  m\n"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<base::StringWriter>();
    auto log = New({.Output = out,
                    .TimeFormat = c.layout,
                    .TimeFn =
                        [&] {
                          Timestamp t = FixedTime();
                          t.utc_offset_seconds = c.offset;
                          return t;
                        },
                    .DisableTime = c.disable});
    log->Info("m");
    EXPECT_EQ(out->str(), c.want) << c.offset << " " << c.layout;
  }
}

// The default layouts' time stamps, which the logger writes without reading
// a layout, are those the layouts give: the plain one with milliseconds, the
// JSON one with microseconds and a colon in the zone, for times before and
// after 1970, in the same second and across seconds, in zones east and west.
TEST(ZeftlogPlain, DefaultTimeStampsAreThoseOfTheLayouts) {
  std::mt19937_64 rng(5);
  for (int n = 0; n < 2000; ++n) {
    Timestamp t;
    // From -10^18 up to nearly 5 * 10^18 nanoseconds around 1970, which is about 1938 to 2128, so
    // negative times are covered as well.
    const int64_t ns = static_cast<int64_t>(rng() % 6000000000000000000ull) - 1000000000000000000ll;
    // Each third time is a whole second plus n nanoseconds, less than two microseconds, so the
    // fraction must be written with its leading zeros: n = 1500 gives .000 in the plain format and
    // .000001 in JSON.
    t.time = base::SystemTime(std::chrono::nanoseconds(n % 3 == 0 ? ns - ns % 1000000000 + n : ns));
    // Each fifth time is in UTC to get the Z. The others lie between -14:00 and +13:59 in whole
    // minutes. The subtraction is done unsigned and wraps for values below 840; the cast to int
    // brings back the negative number.
    t.utc_offset_seconds = (n % 5 == 0) ? 0 : static_cast<int>(rng() % (2 * 14 * 60) - 14 * 60) * 60;
    for (bool json : {false, true}) {
      auto out = std::make_shared<base::StringWriter>();
      auto log = New({.Output = out, .JSONFormat = json, .TimeFn = [&] { return t; }});
      log->Info("m");
      const std::string want =
          base::FormatTime(t.time, json ? "2006-01-02T15:04:05.000000Z07:00" : "2006-01-02T15:04:05.000Z0700",
                           t.utc_offset_seconds);
      const std::string line = out->str();
      if (json) {
        auto j = base::ParseJSON(line, {1 << 20, 8, false});
        ASSERT_TRUE(j.ok());
        ASSERT_EQ((*j)["@timestamp"], want) << ns << " " << t.utc_offset_seconds;
      } else {
        ASSERT_EQ(line.substr(0, want.size() + 1), want + " ") << ns << " " << t.utc_offset_seconds;
      }
    }
  }
}

TEST(ZeftlogLevel, FromString) {
  // Case and surrounding blanks don't matter, but near names such as "warning" and "err" are not
  // accepted. NoLevel answers both for "none" and for a text that is no level, so a caller can't
  // tell the two apart.
  const std::pair<const char*, Level> cases[] = {
      {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"Info", Level::Info}, {"  WARN \t", Level::Warn},
      {"error", Level::Error}, {"off", Level::Off},     {"", Level::NoLevel},  {"warning", Level::NoLevel},
      {"err", Level::NoLevel}, {"none", Level::NoLevel},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LevelFromString(in), want) << in;
  EXPECT_EQ(LevelString(Level::NoLevel), "none");
  EXPECT_EQ(LevelString(Level::Warn), "warn");
  EXPECT_EQ(LevelString(static_cast<Level>(42)), "unknown");
}

TEST(ZeftlogLevel, ChecksAndSharedCell) {
  Captured cap({.Level = Level::NoLevel});
  EXPECT_EQ(cap.log->GetLevel(), Level::Info);  // option 0 means info
  // Unlike the option, SetLevel keeps level zero as it is. There IsTrace answers false while a
  // trace line is still written, so the two are not one and the same test.
  cap.log->SetLevel(Level::NoLevel);
  EXPECT_FALSE(cap.log->IsTrace());
  EXPECT_TRUE(cap.log->IsDebug());
  cap.log->Trace("t");
  EXPECT_EQ(cap.str(), std::string(kT) + "[TRACE] t\n");

  auto child = cap.log->Named("c");
  child->SetLevel(Level::Error);
  EXPECT_EQ(cap.log->GetLevel(), Level::Error);  // one family, one level
  EXPECT_FALSE(cap.log->IsWarn());
  EXPECT_TRUE(cap.log->IsError());
  cap.log->SetLevel(Level::Off);
  EXPECT_FALSE(child->IsError());
}

TEST(ZeftlogLevel, IndependentLevels) {
  Captured cap({.Level = Level::Debug, .IndependentLevels = true});
  // The child starts with the parent's level at the time it is derived, debug, and from then on
  // neither follows the other, in either direction.
  auto child = cap.log->With("a", 1);
  EXPECT_EQ(child->GetLevel(), Level::Debug);
  child->SetLevel(Level::Error);
  EXPECT_EQ(cap.log->GetLevel(), Level::Debug);
  cap.log->SetLevel(Level::Warn);
  EXPECT_EQ(child->GetLevel(), Level::Error);
}

TEST(ZeftlogLevel, SyncParentLevelFollowsAncestorsOnly) {
  Captured cap({.Level = Level::Info, .SyncParentLevel = true});
  // A logger's level is the one set last, by itself or by a logger above it. So root's Debug
  // reaches a and b, b's Error holds until a is set to Warn, and b's later Trace wins over that
  // again.
  auto a = cap.log->Named("a");
  auto b = a->Named("b");
  EXPECT_EQ(b->GetLevel(), Level::Info);
  cap.log->SetLevel(Level::Debug);
  EXPECT_EQ(a->GetLevel(), Level::Debug);
  EXPECT_EQ(b->GetLevel(), Level::Debug);
  b->SetLevel(Level::Error);  // a descendant's change never reaches ancestors
  EXPECT_EQ(b->GetLevel(), Level::Error);
  EXPECT_EQ(a->GetLevel(), Level::Debug);
  a->SetLevel(Level::Warn);  // the most recent change among ancestors wins
  EXPECT_EQ(b->GetLevel(), Level::Warn);
  EXPECT_EQ(cap.log->GetLevel(), Level::Debug);
  b->SetLevel(Level::Trace);
  EXPECT_EQ(b->GetLevel(), Level::Trace);
  EXPECT_EQ(a->GetLevel(), Level::Warn);
}

TEST(ZeftlogDerive, WithSortsAndReplaces) {
  Captured cap;
  // The second With replaces b=0 instead of adding to it. Keys and values are counted singly, so
  // two pairs give the four arguments checked below.
  auto l = cap.log->With("b", 0)->With("b", 1, "a", 2);
  ASSERT_EQ(l->ImpliedArgs().size(), 4u);
  l->Info("m");
  cap.log->With("k")->Info("x");
  // A lone text at the end becomes the value of EXTRA_VALUE_AT_END, as on the line before, but a
  // lone nullptr at the end is dropped.
  cap.log->With("k", 1, nullptr)->Info("y");
  EXPECT_EQ(cap.str(), std::string(kT) + "[INFO]  m: a=2 b=1\n" + kT + "[INFO]  x: EXTRA_VALUE_AT_END=k\n" + kT +
                           "[INFO]  y: k=1\n");
}

TEST(ZeftlogDerive, NamesAndHook) {
  int hooked = 0;
  Captured cap({.SubloggerHook =
                    [&](LoggerPtr l) {
                      ++hooked;
                      return l;
                    }});
  EXPECT_EQ(cap.log->Named("a")->Named("b")->Named("c")->Name(), "a.b.c");
  EXPECT_EQ(cap.log->Named("x")->Name(), "x");
  EXPECT_EQ(cap.log->Named("x")->ResetNamed("y")->Name(), "y");
  // One call for each derivation: three for a.b.c, one for x, two for x and its new name y. The
  // root logger isn't counted, and With below adds the seventh.
  EXPECT_EQ(hooked, 6);
  cap.log->With("a", 1);
  EXPECT_EQ(hooked, 7);
}

TEST(ZeftlogDerive, ExcludeSeesCallPairs) {
  Captured cap({.Exclude = [](Level l, std::string_view msg, const std::vector<Value>& args) {
    // The arguments hold keys and values in turn, so args[0] is the first key. The test for empty
    // must come first, as "drop" is logged without pairs.
    return l == Level::Info && (msg == "drop" || (!args.empty() && args[0].s == "secret"));
  }});
  auto w = cap.log->With("secret", 1);  // implied pairs are not shown to the exclude test
  cap.log->Info("drop");
  cap.log->Info("keep", "secret", 1);
  w->Info("kept");
  cap.log->Warn("drop");
  EXPECT_EQ(cap.str(), std::string(kT) + "[INFO]  kept: secret=1\n" + kT + "[WARN]  drop\n");
}

TEST(ZeftlogJSON, MemberOrderAndKinds) {
  struct Case {
    const char* what;
    LoggerOptions opts;
    std::function<void(Logger&)> call;
    std::string want;
  };
  // Members come in byte order of their names. "@" (0x40) sorts before letters, so the fixed
  // members lead, before EXTRA_VALUE_AT_END as well. A pair with the name of a fixed member
  // replaces it, and of two pairs with one key the later stays.
  Case cases[] = {
      {"named info line", {.Name = "a"}, [](Logger& l) { l.Info("m", "k", 1); },
       R"({"@level":"info","@message":"m","@module":"a","@timestamp":"2023-11-14T22:13:20.123456Z","k":1})"},
      {"stack trace member", {}, [](Logger& l) { l.Error("m", CapturedStacktrace{"st"}); },
       R"({"@level":"error","@message":"m","@timestamp":"2023-11-14T22:13:20.123456Z","stacktrace":"st"})"},
      {"odd value", {.DisableTime = true}, [](Logger& l) { l.Warn("", "x"); },
       R"({"@level":"warn","@message":"","EXTRA_VALUE_AT_END":"x"})"},
      {"kinds", {.DisableTime = true},
       [](Logger& l) {
         l.Log(Level::Off, "m", "e", base::New("boom"), "f", Format("%03d", 7), "l", std::vector<int>{1, 2}, "b",
               false, "n", nullptr, "d", 2.5, "s", "<a&b>");
       },
       R"({"@level":"all","@message":"m","b":false,"d":2.5,"e":"boom","f":"007","l":[1,2],"n":null,"s":"\u003ca\u0026b\u003e"})"},
      {"escape disabled", {.JSONEscapeDisabled = true, .DisableTime = true}, [](Logger& l) { l.Info("<&>"); },
       R"({"@level":"info","@message":"<&>"})"},
      {"pair replaces fixed member", {.DisableTime = true}, [](Logger& l) { l.Info("m", "@level", "x", "k", 1, "k", 2); },
       R"({"@level":"x","@message":"m","k":2})"},
      {"time zone with colon", {.TimeFn = [] {
                                  Timestamp t = FixedTime();
                                  t.utc_offset_seconds = 3600;
                                  return t;
                                }},
       [](Logger& l) { l.Info("m"); },
       R"({"@level":"info","@message":"m","@timestamp":"2023-11-14T23:13:20.123456+01:00"})"},
      {"value that cannot be written drops the line", {.DisableTime = true},
       [](Logger& l) { l.Info("m", "nan", std::nan("")); }, ""},
      {"value of a type without JSON form", {.Name = "n", .DisableTime = true},
       [](Logger& l) { l.With("a", 1)->Info("m", "cb", std::function<void()>([] {}), "k", 2); },
       R"({"@level":"info","@message":"m","@module":"n","@warn":"logging contained values that don't serialize to json"})"},
  };
  for (auto& c : cases) {
    // Set here for the whole table, which is why the array isn't const and the loop takes each
    // case by reference.
    c.opts.JSONFormat = true;
    Captured cap(c.opts);
    c.call(*cap.log);
    // Two failures end differently. A NaN has no form in JSON and the whole line is dropped, so
    // the expectation is empty. A function value leaves the fixed members and an "@warn" instead,
    // without any of the pairs, implied ones included.
    EXPECT_EQ(cap.str(), c.want.empty() ? "" : c.want + "\n") << c.what;
  }
}

// JSON lines keep the cap too, and stay JSON: a member is cut, a text to its
// start and the cut mark, and members after it that no longer fit are
// counted by the member "@cut".
TEST(ZeftlogJSON, LinesAreCappedAndStayJSON) {
  const std::string controls(20000, '\x01'), bad(20000, '\xff');
  struct Case {
    const char* what;
    std::function<void(Logger&)> call;
    std::string cut;         // the member that is cut
    std::string gave_way{};  // the mark of the members after it, if any
  };
  // In the case "several" the message fills the line and is cut, so the three pairs are counted: 1
  // + 20000 for a, the same for b, and 1 + 1 for c, 40004 bytes in all, keys included and before
  // escaping.
  const Case cases[] = {
      {"escaped control bytes", [&](Logger& l) { l.Error("m", "error", base::New("400: " + controls)); }, "error"},
      {"bytes that are not UTF-8", [&](Logger& l) { l.Error("m", "body", bad); }, "body"},
      {"a long message", [&](Logger& l) { l.Info(bad + "<&>"); }, "@message"},
      {"a long list", [](Logger& l) { l.Info("m", "l", std::vector<int>(10000, 1)); }, "l"},
      {"several", [&](Logger& l) { l.Info(controls, "a", controls, "b", bad, "c", 1); }, "@message",
       "... 3 more pairs, 40004 bytes cut"},
      {"a long text before short ones", [&](Logger& l) { l.Info("m", "a", controls, "b", 2, "c", "x"); }, "a"},
  };
  for (const Case& c : cases) {
    Captured cap({.JSONFormat = true, .DisableTime = true});
    c.call(*cap.log);
    const std::string out = cap.str();
    EXPECT_LE(out.size(), kMaxLineBytes) << c.what;
    // A long list is held to the cap but not to filling the line, so the lower bound is asked of
    // texts alone.
    if (c.cut != "l") {
      EXPECT_GT(out.size(), kMaxLineBytes - 64) << c.what;  // a text keeps its start
    }
    EXPECT_TRUE(ValidUTF8(out)) << c.what;
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what;
    auto j = base::ParseJSON(out, {1 << 20, 8, false});
    ASSERT_TRUE(j.ok()) << c.what << ": " << j.error().Message();
    // Holds for the list too: once cut, it is no longer a JSON array but a text that ends in the
    // cut mark.
    ASSERT_TRUE((*j)[c.cut].is_string()) << c.what;
    EXPECT_NE((*j)[c.cut].get<std::string>().find(" more bytes cut)"), std::string::npos) << c.what;
    EXPECT_EQ((*j)["@level"].get<std::string>().empty(), false) << c.what;
    if (c.gave_way.empty()) {
      EXPECT_FALSE(j->contains("@cut")) << c.what;
    } else {
      EXPECT_EQ((*j)["@cut"], c.gave_way) << c.what;
    }
  }
}

// Random members, of every kind of character and many lengths: each JSON
// line keeps the cap, is JSON, and holds every member whole, or cut after a
// whole character with the count of the bytes it left out, or counted by
// "@cut".
TEST(ZeftlogJSON, EveryMemberIsWrittenCutOrCounted) {
  // A backslash and the signs escaped for HTML can be in the mix here, because the JSON parser
  // undoes the escapes and ReadPlainUnits isn't needed.
  const std::vector<std::string> alphabet = {"a", " ", "\"", "\\", "<", "&", "\x01", "\x7f", "\xff", "\xc3\xbc",
                                             "\xe2\x80\xa8"};
  std::mt19937 rng(11);
  size_t cuts = 0, marks = 0;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> values;
    std::vector<Value> args;
    const int pairs = RandomPairs(rng, alphabet, false, &values, &args);
    Captured cap({.JSONFormat = true, .DisableTime = true});
    cap.log->LogValues(Level::Info, Msg("m"), args);
    const std::string out = cap.str();
    SCOPED_TRACE(round);
    ASSERT_LE(out.size(), kMaxLineBytes);
    ASSERT_TRUE(ValidUTF8(out));
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    auto j = base::ParseJSON(out, {1 << 20, 8, false});
    ASSERT_TRUE(j.ok()) << j.error().Message();
    EXPECT_EQ((*j)["@message"], "m");
    size_t left_out = 0, left_bytes = 0;
    for (int k = 0; k < pairs; ++k) {
      const std::string key = "k" + std::to_string(k);
      const std::string& v = values[k];
      if (!j->contains(key)) {
        ++left_out;
        left_bytes += key.size() + v.size();
        continue;
      }
      // The keys run from k0 to k7 at most, so key order is the order of k. Once one member is
      // missing, all later ones must be missing too.
      EXPECT_EQ(left_out, 0u) << "a member after one that was left out";
      std::string want;  // the text with U+FFFD for each byte that is not UTF-8
      // The parsed text holds three bytes for each source byte that was not UTF-8, so the wanted
      // text has to be built the same way before comparing.
      for (const std::string& u : SourceUnits(v)) want += u == "\xff" ? "\xef\xbf\xbd" : u;
      const std::string got = (*j)[key].get<std::string>();
      const size_t mark = got.find("... (");
      if (mark == std::string::npos) {
        EXPECT_EQ(got, want) << key;
        continue;
      }
      ++cuts;
      // Compares just the part before the mark, whose position counts bytes of the parsed text.
      ASSERT_EQ(want.compare(0, mark, got, 0, mark), 0) << key;
      size_t bytes = 0, at = 0;
      // Walks the source with two counters: at follows the parsed text, where "\xff" takes three
      // bytes, and bytes follows the source, where it takes one. For a, ff, c3 bc cut at position
      // 4 the walk stops at 1 + 3 with 2 source bytes kept, so the mark must say 2.
      for (const std::string& u : SourceUnits(v)) {
        if (at >= mark) break;
        at += u == "\xff" ? 3 : u.size();
        bytes += u.size();
      }
      ASSERT_EQ(at, mark) << "a cut inside a character";
      EXPECT_EQ(got.substr(mark), "... (" + std::to_string(v.size() - bytes) + " more bytes cut)") << key;
    }
    if (left_out > 0) {
      ++marks;
      EXPECT_EQ((*j)["@cut"],
                "... " + std::to_string(left_out) + " more pairs, " + std::to_string(left_bytes) + " bytes cut");
    } else {
      EXPECT_FALSE(j->contains("@cut"));
    }
  }
  EXPECT_GT(cuts, 100u);
  EXPECT_GT(marks, 50u);
}

// A line of many small fields keeps the cap: the fields are written in key
// order while they fit, and one member counts the rest.
TEST(ZeftlogJSON, ManyFieldsKeepTheCap) {
  for (int fields : {500, 8000}) {
    std::vector<Value> args;
    for (int k = 0; k < fields; ++k) {
      // Five digits with leading zeros make key order the order of k and each key ten bytes long,
      // so a pair counts 10 + 40 bytes.
      args.push_back(MakeValue(base::Sprintf("field%05d", k)));
      args.push_back(MakeValue(std::string(40, 'v')));
    }
    for (bool json : {true, false}) {
      Captured cap({.JSONFormat = json, .DisableTime = true});
      cap.log->LogValues(Level::Info, Msg("m"), args);
      const std::string out = cap.str();
      SCOPED_TRACE(base::Sprintf("%d fields, json %v", fields, json));
      ASSERT_LE(out.size(), kMaxLineBytes);
      EXPECT_GT(out.size(), kMaxLineBytes - 256);
      size_t written = 0;
      // Counts the keys on the line. Neither the values, which are all "v", nor the mark, which
      // speaks of pairs, holds the word "field".
      for (size_t at = 0; (at = out.find("field", at)) != std::string::npos; at += 5) ++written;
      // If 150 of 500 fields were written, the mark would have to report 350 pairs and 350 * 50 =
      // 17500 bytes.
      const size_t bytes = (fields - written) * (10 + 40);
      const std::string mark = base::Sprintf("... %d more pairs, %d bytes cut", fields - written, bytes);
      if (json) {
        auto j = base::ParseJSON(out, {1 << 20, 8, false});
        ASSERT_TRUE(j.ok()) << j.error().Message();
        EXPECT_EQ((*j)["@cut"], mark);
        // The last field written must be the one numbered written - 1, so the fields kept are an
        // unbroken run from the start.
        EXPECT_TRUE(j->contains(base::Sprintf("field%05d", written - 1)));
      } else {
        EXPECT_EQ(out.substr(out.size() - mark.size() - 1), mark + "\n");
      }
    }
  }
}

TEST(ZeftlogJSON, CallerIsTheFullPath) {
  // JSON lines carry the path as the compiler was given it, where the plain format shortens it.
  // The logging call must stay on the line right after the one that reads __LINE__.
  Captured cap({.JSONFormat = true, .IncludeLocation = true, .DisableTime = true});
  int line = __LINE__ + 1;
  cap.log->Info("m");
  EXPECT_EQ(cap.str(), std::string(R"({"@caller":")") + __FILE__ + ":" + std::to_string(line) +
                           R"(","@level":"info","@message":"m"})" + "\n");
}

// A writer that says it can't show colour. A StringWriter alone gives no answer to that question,
// and automatic colour then stays on, as one of the cases below shows.
class NoColorOutput : public base::StringWriter, public ColorSupporter {
 public:
  bool SupportsColor() const override { return false; }
};

TEST(ZeftlogColor, Channels) {
  struct Case {
    const char* what;
    LoggerOptions opts;
    std::string want;
  };
  // Where the colour ends differs: for the whole line the reset comes after the line feed, with
  // ColorHeaderOnly or ColorHeaderAndFields right after the seven-byte tag, padding blank
  // included. In coloured fields the key and the "=" each switch their own style on and off, and
  // the value stays plain.
  Case cases[] = {
      {"whole line", {.Color = ColorOption::ForceColor}, "\x1b[94m[INFO]  m: k=v\n\x1b[0m"},
      {"header only", {.Color = ColorOption::ForceColor, .ColorHeaderOnly = true}, "\x1b[94m[INFO] \x1b[0m m: k=v\n"},
      {"header and fields",
       {.Color = ColorOption::ForceColor, .ColorHeaderAndFields = true},
       "\x1b[94m[INFO] \x1b[0m m: \x1b[2;1mk\x1b[22;22m\x1b[2m=\x1b[22mv\n"},
      {"automatic on a plain writer keeps colour", {.Color = ColorOption::AutoColor}, "\x1b[94m[INFO]  m: k=v\n\x1b[0m"},
  };
  for (auto& c : cases) {
    c.opts.DisableTime = true;
    Captured cap(c.opts);
    cap.log->Info("m", "k", "v");
    EXPECT_EQ(cap.str(), c.want) << c.what;
  }
  // A multi-line value in coloured fields: faint key, separator and gutters.
  Captured cap({.DisableTime = true, .Color = ColorOption::ForceColor, .ColorHeaderAndFields = true});
  cap.log->Info("m", "k", "a\nb");
  EXPECT_EQ(cap.str(),
            "\x1b[94m[INFO] \x1b[0m m:\n  \x1b[2;1mk\x1b[22;22m\x1b[2m=\n\x1b[22m"
            "\x1b[2m  | \x1b[22ma\n\x1b[2m  | \x1b[22mb\n  \n");
  // Automatic colour turns off where the output cannot show it.
  auto out = std::make_shared<NoColorOutput>();
  auto l = New({.Output = out, .DisableTime = true, .Color = ColorOption::AutoColor, .ColorHeaderOnly = true});
  l->Error("m");
  EXPECT_EQ(out->str(), "[ERROR] m\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end of a pipe is no terminal, so automatic colour must turn itself off for it as
  // well.
  auto fdw = std::make_shared<base::FdWriter>(fds[1]);
  auto l2 = New({.Output = fdw, .DisableTime = true, .Color = ColorOption::AutoColor});
  l2->Info("m");
  char buf[64] = {};
  // The line is already in the pipe when this runs, so the read doesn't wait. The test for n below
  // keeps a failed read, which gives -1, from becoming a huge length.
  ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "[INFO]  m\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(ZeftlogBridge, InferLevels) {
  struct Case {
    StandardLoggerOptions opts;
    std::string in;
    std::string want;
  };
  // A level tag counts at the very start of the text, or after a leading time stamp if that option
  // is set, and the stamp is then dropped with it. Without inference the tag stays as text.
  // ForceLevel strips the tag and ignores its level; Level::Off there doesn't force anything, and
  // the line goes out at info.
  const Case cases[] = {
      {{.InferLevels = true}, "[ERR] stream reset\n", "[ERROR] stream reset\n"},
      {{.InferLevels = true}, "[DEBUG]   spaced  \n", "[DEBUG] spaced\n"},
      {{.InferLevels = true}, "[WARN]x", "[WARN]  x\n"},
      {{.InferLevels = true}, "2024/01/02 10:00:00 [WARN] late", "[INFO]  2024/01/02 10:00:00 [WARN] late\n"},
      {{.InferLevels = true, .InferLevelsWithTimestamp = true}, "2024/01/02 10:00:00 [WARN] late", "[WARN]  late\n"},
      {{.InferLevels = true, .InferLevelsWithTimestamp = true}, "2024-01-02T10:00:00Z [TRACE] t", "[TRACE] t\n"},
      {{}, "[ERROR] kept as info", "[INFO]  [ERROR] kept as info\n"},
      {{.ForceLevel = Level::Warn}, "[ERROR] forced", "[WARN]  forced\n"},
      {{.ForceLevel = Level::Off}, "plain", "[INFO]  plain\n"},
      {{.InferLevels = true}, "no prefix \t\n", "[INFO]  no prefix\n"},
  };
  for (const auto& c : cases) {
    // The level is trace so that lines inferred as trace or debug are written and can be compared.
    Captured cap({.Level = Level::Trace, .DisableTime = true});
    auto w = cap.log->StandardWriter(c.opts);
    auto r = w->Write(c.in);
    ASSERT_TRUE(r.ok());
    // The count is that of the whole input, although the tag and the outer blanks are not written.
    // A caller that takes a smaller count for a failed write would otherwise be misled.
    EXPECT_EQ(*r, c.in.size());
    EXPECT_EQ(cap.str(), c.want) << c.in;
  }
}

TEST(ZeftlogBridge, StandardLoggerReportsItsCaller) {
  Captured cap({.Name = "zarvo", .IncludeLocation = true, .DisableTime = true});
  // The bridge keeps the name and pairs of the logger it comes from, and the location is that of
  // the Printf call, so that call must stay on the line after __LINE__ is read.
  auto std_log = cap.log->With("a", 1)->StandardLogger({.InferLevels = true});
  int line = __LINE__ + 1;
  std_log->Printf("[ERR] %s: %d", "lost", 3);
  // Text handed to the writer directly has no location on its line, even though the options ask
  // for one.
  auto w = cap.log->StandardWriter({});
  (void)w->Write("raw\n");
  EXPECT_EQ(cap.str(), "[ERROR] zeftlog/zeftlog_test.cpp:" + std::to_string(line) + ": zarvo: lost: 3: a=1\n" +
                           "[INFO]  zarvo: raw\n");
}

// Gives back whatever error is set and counts its calls. Left empty, the error means success, so
// one object serves for both outcomes.
class FailingFlush : public Flushable {
 public:
  base::Error err;
  int calls = 0;
  base::Error Flush() override {
    ++calls;
    return err;
  }
};

TEST(ZeftlogOutput, Reset) {
  Captured cap({.DisableTime = true});
  auto earlier = cap.log->Named("old");
  EXPECT_EQ(cap.log->ResetOutput({}).Message(), "given output is nil");
  FailingFlush f;
  f.err = base::New("disk full");
  auto other = std::make_shared<base::StringWriter>();
  EXPECT_EQ(cap.log->ResetOutputWithFlush({.Output = other}, nullptr).Message(), "flushable is nil");
  // The flush comes before the change, and its error is handed on with the old output left in
  // place: "a" below still lands in the first writer. The refused nullptr above changed nothing
  // either.
  EXPECT_EQ(cap.log->ResetOutputWithFlush({.Output = other}, &f), f.err);
  cap.log->Info("a");
  f.err = nullptr;
  EXPECT_FALSE(cap.log->ResetOutputWithFlush({.Output = other}, &f));
  EXPECT_EQ(f.calls, 2);
  cap.log->Info("b");
  // This logger was derived before the change and goes on writing to the first output; the new one
  // applies to the logger it was set on.
  earlier->Info("c");
  EXPECT_EQ(cap.str(), "[INFO]  a\n[INFO]  old: c\n");
  EXPECT_EQ(other->str(), "[INFO]  b\n");
}

TEST(ZeftlogContext, Carriage) {
  base::Context bg;
  // A context without a logger gives the default one, which is the same object at each call.
  EXPECT_EQ(FromContext(bg), Default());
  EXPECT_EQ(Default(), Default());
  Captured cap({.DisableTime = true});
  auto ctx = WithContext(bg, cap.log);
  EXPECT_EQ(FromContext(ctx), cap.log);
  // With pairs the context carries a logger derived from the one given, so the pair shows up on
  // the line without being named in the call.
  auto ctx2 = WithContext(ctx, cap.log, "method", "Create");
  FromContext(ctx2)->Info("m");
  EXPECT_EQ(cap.str(), "[INFO]  m: method=Create\n");
  EXPECT_TRUE(NewNullLogger() != nullptr);
}

TEST(ZeftlogConcurrency, DerivedLoggersNeverInterleaveBytes) {
  // An array that can be written to, because mkstemp puts the real name in place of the X
  // characters.
  char path[] = "/tmp/zeftlog-interleave-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto root = New({.Name = "root", .Output = std::make_shared<base::FdWriter>(fd), .IncludeLocation = true});
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string big(300, 'x');
  {
    // The threads are joined when this vector leaves the inner block, so the descriptor is closed
    // and the file read after the last line is written.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        // Each thread has a logger of its own, yet all share root's writer, so what keeps entries
        // apart must hold across the whole family of loggers.
        auto l = root->Named("t" + std::to_string(t))->With("thread", t);
        for (int i = 0; i < kLines; ++i) l->Info("line", "i", i, "payload", big, "multi", "a\nb");
      });
    }
  }
  close(fd);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  // Each entry is five lines: the header with pairs, the key of the multi-line
  // value, its two lines and the tail.
  auto lines = base::Split(all, "\n");
  // 8 * 400 entries of five lines are 16,000 lines, and the split adds an empty piece after the
  // last line feed.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines * 5 + 1));
  // Goes from entry to entry and stops before that empty piece. No order among the threads is
  // assumed; a line from another entry in between would upset the pattern of five.
  for (size_t i = 0; i + 1 < lines.size(); i += 5) {
    ASSERT_NE(lines[i].find(" [INFO]  zeftlog/zeftlog_test.cpp:"), std::string::npos) << lines[i];
    ASSERT_NE(lines[i].find("payload=" + big), std::string::npos);
    ASSERT_EQ(lines[i + 1], "  multi=");
    ASSERT_EQ(lines[i + 2], "  | a");
    ASSERT_EQ(lines[i + 3], "  | b");
    ASSERT_EQ(lines[i + 4], "  ");
  }
}

}  // namespace
}  // namespace zeftlog
