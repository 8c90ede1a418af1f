#include "zeft/value/unicode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "costscope/costscope.h"
#include "zeft/value/value.h"

namespace zeft::value {
namespace {

TEST(UnicodeTest, NFC) {
  EXPECT_EQ(NormalizeNFC("e\xcc\x81"), "\xc3\xa9");          // e + combining acute -> é
  EXPECT_EQ(NormalizeNFC("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(NormalizeNFC("\xe1\x84\x80\xe1\x85\xa1"), "\xea\xb0\x80");  // Hangul L+V -> 가
  // U+11A7 is no trailing consonant: it stays beside the syllable.
  EXPECT_EQ(NormalizeNFC("\xea\xb0\x80\xe1\x86\xa7"), "\xea\xb0\x80\xe1\x86\xa7");
  EXPECT_EQ(NormalizeNFC("\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa7"), "\xea\xb0\x80\xe1\x86\xa7");
  EXPECT_EQ(NormalizeNFC("\xea\xb0\x80\xe1\x86\xa8"), "\xea\xb0\x81");  // LV + U+11A8 -> 각
  // Invalid bytes pass through and do not disturb their neighbours.
  EXPECT_EQ(NormalizeNFC("a\xff" "e\xcc\x81\xc3"), "a\xff\xc3\xa9\xc3");
}

// Random texts over the characters that normalisation treats specially
// (combining marks of every class, canonical composites and their parts,
// Hangul jamo and syllables, composition exclusions), short and long, with
// some long runs of marks in reverse canonical order, normalised by Python's
// unicodedata. Each
// output line is the input's code points, a tab, and the NFC code points, in
// hexadecimal. Only characters that Python's character database knows are
// used, so both sides agree on every one of them.
constexpr char kNFCScript[] = R"PY(
import random, unicodedata
rng = random.Random(20261219)
marks, composites, parts = [], [], set()
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    c = chr(cp)
    if unicodedata.combining(c):
        marks.append(cp)
    d = unicodedata.decomposition(c)
    if d and not d.startswith("<"):
        composites.append(cp)
        parts.update(int(x, 16) for x in d.split())
parts = sorted(parts)
jamo = list(range(0x1100, 0x1113)) + list(range(0x1161, 0x1176)) + list(range(0x11A7, 0x11C3))
syllables = [0xAC00 + 28 * rng.randrange(399) + rng.choice([0, 0, rng.randrange(28)]) for _ in range(200)]
ascii = [ord(c) for c in "aeiouAEOUnNcCsS "]
pools = [marks, composites, parts, jamo, syllables, ascii]

def show(cps):
    return " ".join("%X" % cp for cp in cps)

def case(cps):
    print(show(cps) + "\t" + show(ord(c) for c in unicodedata.normalize("NFC", "".join(map(chr, cps)))))

for _ in range(4000):
    case([rng.choice(rng.choice(pools)) for _ in range(rng.randrange(1, 14))])
for _ in range(20):
    case([rng.choice(rng.choice(pools)) for _ in range(rng.randrange(4000, 12000))])
for n in (17, 300, 3000):
    run = sorted((rng.choice(marks) for _ in range(n)), key=lambda m: -unicodedata.combining(chr(m)))
    case([rng.choice(ascii + parts)] + run + [rng.choice(marks)])
case([0x61] + [0x301] * 3000 + [0x316] * 3000)
# Long texts without a single ASCII character: finished in stretches all the same.
for pool in (composites, syllables + jamo, parts):
    case([rng.choice(pool) for _ in range(20000)])
# U+11A7 is no trailing consonant (its index would be 0).
for cps in ([0xAC00, 0x11A7], [0x1100, 0x1161, 0x11A7], [0xAC00, 0x11A7, 0x11A8], [0xAC01, 0x11A7]):
    case(cps)
)PY";

std::string RunPython(const char* script) {
  char path[] = "/tmp/zeft-nfc-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const bool written = write(fd, script, std::strlen(script)) == static_cast<ssize_t>(std::strlen(script));
  close(fd);
  std::string out;
  if (written) {
    if (FILE* p = popen((std::string("/usr/bin/python3 ") + path).c_str(), "r")) {
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
  }
  unlink(path);
  return out;
}

std::string FromHex(const std::string& field) {
  std::istringstream in(field);
  std::string out;
  for (unsigned long cp; in >> std::hex >> cp;) EncodeRune(static_cast<char32_t>(cp), &out);
  return out;
}

TEST(UnicodeTest, NFCMatchesPython) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::istringstream lines(RunPython(kNFCScript));
  size_t count = 0;
  for (std::string line; std::getline(lines, line); count++) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string in = FromHex(line.substr(0, tab)), want = FromHex(line.substr(tab + 1));
    EXPECT_EQ(NormalizeNFC(in), want) << line.substr(0, 200);
  }
  EXPECT_EQ(count, 4031u);
}

// Normalising a text takes little memory beside its input and output:
// the decomposed code points are finished in stretches, whatever the
// characters, also where no ASCII character comes between them.
TEST(UnicodeTest, NFCWorkMemoryStaysSmall) {
  const char* texts[] = {
      "\xc7\x95",          // U+01D5: three code points decomposed
      "\xe1\xbe\x82",     // U+1F82: four
      "\xea\xb0\x81",     // a Hangul LVT syllable: three jamo
      "e\xcc\x81",         // a letter and a mark, composed
      "\xe1\xb8\x80\xcc\x81",  // a composite and a mark
  };
  for (const char* unit : texts) {
    for (size_t n : {size_t{1} << 20, size_t{2} << 20}) {
      std::string in;
      in.reserve(n * std::strlen(unit));
      for (size_t i = 0; i < n; i++) in += unit;
      costscope::Scope scope;
      std::string out = NormalizeNFC(in);
      // The output (given room for the input's length), and at most a
      // stretch's worth of work on top.
      EXPECT_LE(scope.Peak(), static_cast<int64_t>(std::max(in.size(), out.size()) + 256 * 1024))
          << unit << " x " << n;
      EXPECT_GE(out.size(), in.size() / 2);
    }
  }
}

// The marks of a long run land in canonical order, and the first mark that
// is not blocked still composes with the letter.
TEST(UnicodeTest, NFCLongRunOfMarks) {
  std::string in = "a";
  for (int i = 0; i < 20000; i++) in += "\xcc\x81";  // U+0301, class 230
  for (int i = 0; i < 20000; i++) in += "\xcc\x96";  // U+0316, class 220
  std::string want = "\xc3\xa1";                     // U+00E1
  for (int i = 0; i < 20000; i++) want += "\xcc\x96";
  for (int i = 0; i < 19999; i++) want += "\xcc\x81";
  EXPECT_EQ(NormalizeNFC(in), want);
}

TEST(UnicodeTest, GraphemeClusters) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"abc", {"a", "b", "c"}},
      {"e\xcc\x81x", {"e\xcc\x81", "x"}},
      {"\r\n", {"\r\n"}},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"}},  // ZWJ
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"}},  // flag
      {"a\xff\xfe" "b", {"a", "\xff", "\xfe", "b"}},
      {"\xe2\x82", {"\xe2", "\x82"}},  // truncated sequence: one cluster per byte
  };
  for (const auto& c : cases) {
    auto got = GraphemeClusters(c.in);
    std::vector<std::string> g(got.begin(), got.end());
    EXPECT_EQ(g, c.want) << c.in;
    EXPECT_EQ(GraphemeClusterCount(c.in), c.want.size());
  }
}

TEST(UnicodeTest, RandomBytesNeverBreakAnything) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    std::string s(rng() % 24, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 256);
    size_t total = 0;
    for (auto cl : GraphemeClusters(s)) total += cl.size();
    EXPECT_EQ(total, s.size());
    std::string n = NormalizeNFC(s);
    EXPECT_EQ(NormalizeNFC(n), n);
    (void)SafeStringPrefix(s);
    (void)ToLowerSimple(s);
    (void)LastNFCBoundary(s);
  }
}

TEST(UnicodeTest, CaseAndSpace) {
  EXPECT_EQ(SimpleLower(U'A'), U'a');
  EXPECT_EQ(SimpleLower(U'\u0130'), U'i');  // simple mapping, not the full one
  EXPECT_EQ(ToLowerSimple("HeLLo \xc3\x89\xff"), "hello \xc3\xa9\xff");
  EXPECT_TRUE(IsWhiteSpace(U' '));
  EXPECT_TRUE(IsWhiteSpace(U'\u3000'));
  EXPECT_FALSE(IsWhiteSpace(U'\u200B'));
}

TEST(UnicodeTest, EncodeDecode) {
  EXPECT_EQ(EncodeRune(U'\u00e9'), "\xc3\xa9");
  EXPECT_EQ(EncodeRune(0x1F600), "\xf0\x9f\x98\x80");
  std::string out;
  EXPECT_FALSE(EncodeRune(0xD800, &out));
  EXPECT_EQ(out, "\xef\xbf\xbd");
  size_t len;
  EXPECT_EQ(DecodeRune("\xed\xa0\x80", &len), kRuneError);  // encoded surrogate
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(DecodeRune("\xc0\x80", &len), kRuneError);  // overlong
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80", &len), char32_t{0x1F600});
  EXPECT_EQ(len, 4u);
}

TEST(UnicodeTest, LevenshteinAndSuggestions) {
  EXPECT_EQ(Levenshtein("alpah", "alpha"), 2u);
  EXPECT_EQ(Levenshtein("", "abc"), 3u);
  EXPECT_EQ(Levenshtein("\xc3\xa9t\xc3\xa9", "ete"), 2u);  // counted in characters
  EXPECT_EQ(NameSuggestion("uper", {"lower", "upper"}), "upper");
  // The bounded form agrees with the full distance up to its limit.
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; i++) {
    std::string a(rng() % 7, 'a'), b(rng() % 7, 'a');
    for (char& c : a) c = static_cast<char>('a' + rng() % 3);
    for (char& c : b) c = static_cast<char>('a' + rng() % 3);
    for (size_t limit : {0u, 1u, 2u, 3u}) {
      size_t full = Levenshtein(a, b);
      EXPECT_EQ(LevenshteinAtMost(a, b, limit), std::min(full, limit + 1)) << a << " " << b << " " << limit;
    }
  }
  // Long texts stay cheap.
  std::string longA(200000, 'x'), longB(200000, 'x');
  longB[100] = 'y';
  EXPECT_EQ(LevenshteinAtMost(longA, longB, 2), 1u);
  EXPECT_EQ(NameSuggestion("abc", {"abxyz"}), "");  // distance 3
  EXPECT_EQ(NameSuggestion("abc", {"xyzc", "abxy"}), "abxy");  // first at distance < 3
}

}  // namespace
}  // namespace zeft::value
