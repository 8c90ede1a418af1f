/*
 * Checks random text generation and its charset rules, base62 strings, and the uuid helper that
 * reads random bytes. Where a result must be exact, ScriptReader supplies the bytes, which fixes
 * both the characters drawn and the number of reads. Where real random bytes are drawn, the tests
 * check properties instead: length, alphabet, required members and few repeats. Many failures are
 * compared by their whole message, so rewording an error breaks tests here.
 */
#include "randomstring/randomstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base62/base62.h"
#include "uuid/uuid.h"

namespace randomstring {
namespace {

// Hands out the bytes of a script; fails once they are used up.
class ScriptReader : public base::Reader {
 public:
  explicit ScriptReader(std::string bytes, base::Error err = base::New("script exhausted"))
      : bytes_(std::move(bytes)), err_(std::move(err)) {}
  // Gives at most n bytes and fewer when the script runs short; err_ comes only once nothing is
  // left. With 2 bytes remaining and n = 6, this call returns 2 and the next one fails.
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Counted before the end check, so failed reads count too and zero means the reader was never
    // asked.
    ++reads;
    if (pos_ >= bytes_.size()) return err_;
    size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  int reads = 0;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  base::Error err_;
};

TEST(StringGenerator, ConfigurationFaults) {
  struct Case {
    int length;
    std::vector<RulePtr> rules;
    std::string want;
  };
  // Each case is refused for its configuration, so a null reader will do. The second has two
  // faults and expects both in one message, so the checks must gather errors instead of stopping
  // at the first. The last shows that a minimum of 0 does not excuse unprintable characters.
  const std::vector<Case> cases = {
      {3, DefaultStringGenerator().Rules,
       "1 error occurred:\n\t* specified rules require at least 4 characters but 3 is specified\n\n"},
      {0, {}, "2 errors occurred:\n\t* length must be > 0\n\t* no charset specified\n\n"},
      {5, {NewCharsetRule("ab\tc", 1)}, "1 error occurred:\n\t* non-printable character in charset\n\n"},
      {5, {NewCharsetRule("a\x01\x02", 0)}, "1 error occurred:\n\t* non-printable character in charset\n\n"},
  };
  for (const auto& c : cases) {
    StringGenerator g;
    g.Length = c.length;
    g.Rules = c.rules;
    auto r = g.Generate(base::Context::Background(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(StringGenerator, EndedContextStopsBeforeDrawing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A draw from this empty script would fail with its own error, so the timeout message shows that
  // the context is checked first.
  ScriptReader src("");
  auto r = DefaultStringGenerator().Generate(ctx, &src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "timed out generating string");
  EXPECT_EQ(src.reads, 0);
}

TEST(StringGenerator, AlphabetOf256AndOf257) {
  Runes all;
  for (char32_t c = 0x100; c < 0x100 + 256; ++c) all.push_back(c);  // Latin Extended: printable
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  // Two rounds of the byte values give 512 bytes, room for a read larger than the 256 draws. With
  // 256 members, byte b picks member b and none is rejected, so the alphabet comes back in order.
  ScriptReader src(bytes + bytes);
  auto runes = RandomRunes(&src, all, 256);
  ASSERT_TRUE(runes.ok()) << runes.error().Message();
  EXPECT_EQ(*runes, all);

  auto rule = std::make_shared<CharsetRule>();
  rule->Charset = all;
  rule->Charset.push_back(0x300 + 0x20);
  StringGenerator g;
  g.Length = 10;
  g.Rules = {rule};
  auto r = g.Generate(base::Context::Background(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unable to generate random characters: charset is too long: limited to 256 characters");
}

TEST(StringGenerator, RejectsBiasedBytesAndUsesOneReadPerDraw) {
  // 63 characters: the highest accepted byte is 251.
  const Runes& abc = AlphaNumericShortSymbolRuneset();
  ASSERT_EQ(abc.size(), 63u);
  // 4 x 63 = 252, so 252 and 255 are dropped; 0 gives index 0, 251 gives 62, 63 wraps to 0 and 1
  // gives 1. Keeping 252 to 255 would favour the first four members.
  std::string bytes = {static_cast<char>(252), static_cast<char>(255), 0, static_cast<char>(251), 63, 1};
  ScriptReader src(bytes);
  auto r = RandomRunes(&src, abc, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Runes{abc[0], abc[251 % 63], abc[0], abc[1]}));
  EXPECT_EQ(src.reads, 1);  // 6 bytes = 1.5 x 4

  // The reader's error comes back unchanged here, whereas base62 puts a prefix before it.
  ScriptReader failing("", base::New("entropy gone"));
  auto e = RandomRunes(&failing, abc, 4);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "entropy gone");
  EXPECT_EQ(RandomRunes(nullptr, {}, 4).error().Message(), "no charset specified");
  EXPECT_EQ(RandomRunes(nullptr, abc, 0).error().Message(),
            "unable to generate a zero or negative length runeset");
}

TEST(CharsetRule, PassCountsMembers) {
  // Two occurrences of the same character satisfy a minimum of 2, and they need not be adjacent.
  auto rule = NewCharsetRule("a", 2);
  EXPECT_FALSE(rule->Pass(*DecodeUTF8("xay")));
  EXPECT_TRUE(rule->Pass(*DecodeUTF8("axa")));
  EXPECT_TRUE(NewCharsetRule("a", 0)->Pass({}));
}

TEST(CharsetRule, ParseFromGenericMap) {
  // Unknown keys such as "other" are ignored, and ä counts as one rune despite its two UTF-8
  // bytes.
  auto ok = ParseCharset(nlohmann::json{{"charset", "bä"}, {"min-chars", 2}, {"other", true}});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto rule = std::dynamic_pointer_cast<const CharsetRule>(*ok);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->Charset, (Runes{U'b', U'ä'}));
  EXPECT_EQ(rule->MinChars, 2);
  EXPECT_EQ(rule->Type(), "charset");

  auto bad = ParseCharset(nlohmann::json{{"charset", std::string("a\xff")}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to parse charset restriction: invalid UTF8 string");
  EXPECT_FALSE(ParseCharset(nlohmann::json{{"min-chars", "two"}}).ok());
  EXPECT_FALSE(ParseCharset(nlohmann::json::array()).ok());

  auto gen = ParseStringGenerator(nlohmann::json::parse(
      R"({"length": 12, "rule": [{"type": "charset", "charset": "xyz", "min-chars": 3}]})"));
  ASSERT_TRUE(gen.ok()) << gen.error().Message();
  auto text = gen->Generate(base::Context::Background(), nullptr);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(text->size(), 12u);
  EXPECT_EQ(text->find_first_not_of("xyz"), std::string::npos);
}

TEST(Runes, JSONForm) {
  EXPECT_EQ(RunesToJSON(Runes{U'a', U'"', U'ß'}).dump(), "\"a\\\"ß\"");
  auto r = RunesFromJSON("\"h\\u00e9\"");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Runes{U'h', U'é'}));
  EXPECT_FALSE(RunesFromJSON("\"unterminated").ok());
  // The depth limit is reported before the missing closing brackets are.
  EXPECT_EQ(RunesFromJSON(std::string(100000, '[')).error().Message(), "JSON nested deeper than 64 levels");
}

TEST(StringGenerator, PropertyEveryDrawMeetsItsRules) {
  StringGenerator g = DefaultStringGenerator();
  g.Length = 8;  // short enough that rejected candidates happen often
  const std::string allowed(kAlphaNumericShortSymbolCharset);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto r = g.Generate(base::Context::Background(), nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->size(), 8u);
    ASSERT_EQ(r->find_first_not_of(allowed), std::string::npos) << *r;
    ASSERT_NE(r->find_first_of(kLowercaseCharset), std::string::npos) << *r;
    ASSERT_NE(r->find_first_of(kUppercaseCharset), std::string::npos) << *r;
    ASSERT_NE(r->find_first_of(kNumericCharset), std::string::npos) << *r;
    // The hyphen is the rarest requirement: one member of 63 is absent from about (62/63)^8 = 88%
    // of uniform 8-character candidates, so passing here depends on redrawing.
    ASSERT_NE(r->find('-'), std::string::npos) << *r;
    seen.insert(*r);
  }
  EXPECT_GT(seen.size(), 1990u);
}

TEST(StringGenerator, SharedAcrossThreads) {
  StringGenerator g;
  g.Length = 16;
  g.Rules = {NewCharsetRule(kNumericCharset, 2), NewCharsetRule(kUppercaseCharset, 2)};
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The threads use g and good by reference, so both must outlive the joins below. Successes are
    // counted atomically and compared with 8 x 100 at the end.
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        auto r = g.Generate(base::Context::Background(), nullptr);
        if (r.ok() && r->size() == 16 && r->find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
}

TEST(Base62, DrawsAndFailures) {
  ScriptReader none("");
  auto empty = base62::RandomWithReader(0, &none);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(none.reads, 0);

  // 248 and above are skipped; below, byte mod 62 indexes the alphabet.
  std::string bytes = {static_cast<char>(248), 0, 61, static_cast<char>(247), 62};
  ScriptReader src(bytes);
  auto r = base62::RandomWithReader(4, &src);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Byte 248 is dropped; 0 gives A, 61 gives 9, 247 mod 62 = 61 gives 9 again, and 62 wraps to A,
  // making "A99A".
  EXPECT_EQ(*r, "A9" + std::string(1, base62::kCharset[247 % 62]) + "A");

  ScriptReader failing("", base::New("device unplugged"));
  EXPECT_EQ(base62::RandomWithReader(3, &failing).error().Message(),
            "failed to read random bytes: device unplugged");
  EXPECT_EQ(uuid::GenerateRandomBytesWithReader(3, nullptr).error().Message(), "provided reader is nil");

  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto s = base62::Random(12);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 12u);
    ASSERT_EQ(s->find_first_not_of(base62::kCharset), std::string::npos);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(UUID, ShortReadsAreRepeated) {
  // A reader that hands out one byte per read.
  class Trickle : public base::Reader {
   public:
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (n == 0) return size_t{0};
      buf[0] = static_cast<char>(next++);
      return size_t{1};
    }
    int next = 0;
  } trickle;
  // Five bytes take five reads here, so a short read has to continue the fill, not end it.
  auto r = uuid::GenerateRandomBytesWithReader(5, &trickle);
  ASSERT_TRUE(r.ok());
  // The explicit length is needed because the literal begins with a zero byte, where a C string
  // would end.
  EXPECT_EQ(*r, std::string("\x00\x01\x02\x03\x04", 5));
}

}  // namespace
}  // namespace randomstring
