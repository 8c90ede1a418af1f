#include "zeft/value/unicode.h"

#include <gtest/gtest.h>

#include <random>

#include "zeft/value/value.h"

namespace zeft::value {
namespace {

TEST(UnicodeTest, NFC) {
  EXPECT_EQ(NormalizeNFC("e\xcc\x81"), "\xc3\xa9");          // e + combining acute -> é
  EXPECT_EQ(NormalizeNFC("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(NormalizeNFC("\xe1\x84\x80\xe1\x85\xa1"), "\xea\xb0\x80");  // Hangul L+V -> 가
  // Invalid bytes pass through and do not disturb their neighbours.
  EXPECT_EQ(NormalizeNFC("a\xff" "e\xcc\x81\xc3"), "a\xff\xc3\xa9\xc3");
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
