/*
 * Pins how version texts are parsed, compared, sorted, converted and matched against constraints,
 * largely through tables of inputs with expected answers. The helper V turns a text that must
 * parse into a Version. Compare and SortCompare are held to different rules: the first has answers
 * that contradict each other and must stay as they are, while the second must be a total order on
 * those same texts, which kAwkward lists. The shuffled and generated inputs come from generators
 * with fixed seeds, so a failing run can be repeated with the same library.
 */
#include "versionspec/versionspec.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <set>

namespace versionspec {
namespace {

// For texts that must parse. A failure is recorded without ending the test, because the ASSERT
// macros cannot be used in a function that returns a value; the default Version returned then
// avoids reading a result that holds none.
Version V(std::string_view s) {
  auto v = NewVersion(s);
  EXPECT_TRUE(v.ok()) << s << ": " << v.error().Message();
  return v.ok() ? *v : Version();
}

// One input tried with both patterns. Left at "same", strict expects the answer in want; any other
// value replaces it. When want is an error, pre, meta and si are not looked at.
struct ParseCase {
  std::string in;
  std::string want;  // canonical text, or "ERR <message>"
  std::string strict = "same";  // the strict pattern's answer when it differs
  std::string pre = "";
  std::string meta = "";
  // Negative means that the count of written numbers is not checked.
  int si = -1;
};

// The loose pattern can take the hyphen itself into the pre-release: "1.2.3-" has the pre-release
// "-" and so prints as "1.2.3--", which the strict pattern rejects in its short form. A number
// beyond int64_t matches the pattern and fails only on conversion, hence its different message.
TEST(Version, ParseAndCanonicalText) {
  const ParseCase cases[] = {
      {"1", "1.0.0", "same", "", "", 1},
      {"1.2.3.4.5", "1.2.3.4.5", "same", "", "", 5},
      {"v1.2.3", "1.2.3", "same", "", "", 3},
      {"v1.2", "1.2.0", "same", "", "", 2},
      {"1.02.3", "1.2.3"},
      {"1.2.3.4-rc.1+b7", "1.2.3.4-rc.1+b7", "same", "rc.1", "b7", 4},
      {"V1.2.3", "ERR Malformed version: V1.2.3"},
      {" 1.2.3", "ERR Malformed version:  1.2.3"},
      {"1.2.3 ", "ERR Malformed version: 1.2.3 "},
      {"1.2.3\n", "ERR Malformed version: 1.2.3\n"},
      {"", "ERR Malformed version: "},
      {"v", "ERR Malformed version: v"},
      {"1.2.3beta", "1.2.3-beta", "ERR Malformed version: 1.2.3beta", "beta"},
      {"1.2.3-1beta", "1.2.3-1beta", "same", "1beta"},
      {"1.2.3--x", "1.2.3--x", "same", "-x"},
      {"1.2.3-", "1.2.3--", "ERR Malformed version: 1.2.3-", "-"},
      {"1.2.3~x", "1.2.3-~x", "ERR Malformed version: 1.2.3~x", "~x"},
      {"1.2.3+", "ERR Malformed version: 1.2.3+"},
      {"1.2.3.beta", "ERR Malformed version: 1.2.3.beta"},
      {"1.2.3-beta..1", "ERR Malformed version: 1.2.3-beta..1"},
      {"1..2", "ERR Malformed version: 1..2"},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5", "same", "rc.1", "build.5"},
      {"1.0.0+build.5-x~y", "1.0.0+build.5-x~y", "same", "", "build.5-x~y"},
      {"9223372036854775807", "9223372036854775807.0.0"},
      {"1.9223372036854775808",
       "ERR Error parsing version: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"1.2.3-\xc3\xa9", "ERR Malformed version: 1.2.3-\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = NewVersion(c.in);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (c.want.rfind("ERR ", 0) == 0) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ("ERR " + v.error().Message(), c.want);
    } else {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(v->String(), c.want);
      // Original keeps the input as written, "v" and leading zeros included, where String gives
      // the canonical form.
      EXPECT_EQ(v->Original(), c.in);
      EXPECT_EQ(v->Prerelease(), c.pre);
      EXPECT_EQ(v->Metadata(), c.meta);
      if (c.si >= 0) {
        EXPECT_EQ(v->WrittenSegments(), c.si);
      }
      EXPECT_GE(v->Segments().size(), 3u);
    }
    auto s = NewVersion(c.in, StrictPattern());
    std::string strict = s.ok() ? s->String() : "ERR " + s.error().Message();
    EXPECT_EQ(strict, c.strict == "same" ? c.want : c.strict);
  }
}

// Writing into the returned vectors must not reach the version, so String still answers "1.2.0"
// after both edits.
TEST(Version, SegmentsAreCopies) {
  Version v = V("1.2");
  auto s = v.Segments64();
  EXPECT_EQ(s, (std::vector<int64_t>{1, 2, 0}));
  s[0] = 9;
  auto l = v.Segments();
  l[1] = 9;
  EXPECT_EQ(v.String(), "1.2.0");
  Version core = V("1.2.3.4-rc+x").Core();
  EXPECT_EQ(core.String(), "1.2.3");
  EXPECT_EQ(core.Prerelease(), "");
  EXPECT_EQ(core.Metadata(), "");
  EXPECT_EQ(core.Original(), "1.2.3");
  EXPECT_EQ(core.WrittenSegments(), 3);
}

// Missing numbers count as 0, so "1.2.0.0.1" beats "1.2" only through its fifth number. Numeric
// pre-release parts go by value: 2 is below 10, though the text "10" sorts before "2".
TEST(Version, Compare) {
  struct {
    std::string a, b;
    int want;
  } cases[] = {
      {"v1.2", "1.2.0", 0},
      {"1.02", "1.2", 0},
      {"1.2.3-beta", "1.2.3", -1},
      {"1.2.3+a", "1.2.3+b", 0},
      {"1.2.3-beta", "1.2.3.0", 0},
      {"1.2.3-beta", "1.2.3.1", -1},
      {"1.2.0.0.1", "1.2", 1},
      {"1.2", "1.2.0.0.0", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha", "1.0.0-alpha.beta", 1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0-01", "1.0.0-1", -1},
      {"1.0.0-1", "1.0.0-01", -1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0.0-rc.1", "1.0.0-rc.1+x", 0},
      {"2.0.0", "10.0.0", -1},
      {"1.10", "1.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V(c.a).Compare(V(c.b)), c.want) << c.a << " vs " << c.b;
  }
  Version a = V("1.2.3"), b = V("1.2.4");
  EXPECT_TRUE(a.LessThan(b));
  EXPECT_TRUE(a.LessThanOrEqual(a));
  EXPECT_TRUE(b.GreaterThan(a));
  EXPECT_TRUE(b.GreaterThanOrEqual(b));
  // The static overload takes pointers, and two absent versions count as equal while one absent
  // never equals one present.
  EXPECT_TRUE(Version::Equal(nullptr, nullptr));
  EXPECT_FALSE(Version::Equal(&a, nullptr));
  EXPECT_FALSE(Version::Equal(nullptr, &a));
  EXPECT_TRUE(Version::Equal(&a, &a));
}

TEST(Version, SortsSemanticVersionPrecedence) {
  // The precedence example of semantic versioning, shuffled and sorted back.
  std::vector<std::string> order = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                    "1.0.0-beta.2", "1.0.0-beta.11",  "1.0.0-rc.1",       "1.0.0",
                                    "1.0.1",        "1.1.0",          "2.0.0"};
  std::vector<Version> vs;
  for (const auto& s : order) vs.push_back(V(s));
  std::mt19937 rng(3);
  std::shuffle(vs.begin(), vs.end(), rng);
  std::sort(vs.begin(), vs.end(), SortLess());
  // The listed texts are already canonical, so String can be compared with them directly.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(vs[i].String(), order[i]);
}

// Versions on which Compare contradicts itself or answers 0 for different
// texts, with ordinary ones around them.
const char* const kAwkward[] = {
    "1.0.0-01", "1.0.0-1", "1.0.0-001", "1.0.0-x.1", "1.0.0-x.beta", "1.0.0-x", "1.2.3-beta", "1.2.3.0",
    "1.2.3",    "1.2",     "1.2.0.0",   "1.2.3+a",   "1.2.3+b",      "v1.2",    "1.0.0-99999999999999999999",
    "1.0.0-abc", "1.0.0-alpha", "1.0.0-alpha.beta", "1.0.0-alpha.1", "1.0.0-0", "0.0.0-0", "2", "1.10", "1.9",
    "1.0.0-rc.1", "1.0.0-rc.1+x", "1.0.0-~", "1.0.0--1",
};

TEST(Version, CompareIsNoSortOrder) {
  // The comparison keeps its answers: each of these is below the other, and
  // pre-release parts go round in a circle.
  EXPECT_TRUE(V("1.0.0-01").LessThan(V("1.0.0-1")));
  EXPECT_TRUE(V("1.0.0-1").LessThan(V("1.0.0-01")));
  EXPECT_TRUE(V("1.0.0-x.1").LessThan(V("1.0.0-x.beta")));
  EXPECT_TRUE(V("1.0.0-x.beta").LessThan(V("1.0.0-x")));
  // Closes the circle begun two lines up: x.1 < x.beta < x < x.1.
  EXPECT_TRUE(V("1.0.0-x").LessThan(V("1.0.0-x.1")));
  // Equality does not carry over either: the first two pairs compare equal, yet the outer two
  // versions differ.
  EXPECT_EQ(V("1.2.3-beta").Compare(V("1.2.3.0")), 0);
  EXPECT_EQ(V("1.2.3.0").Compare(V("1.2.3")), 0);
  EXPECT_EQ(V("1.2.3-beta").Compare(V("1.2.3")), -1);
}

// Tries every pair and triple from kAwkward for the properties std::sort relies on: a version ties
// with itself, swapping the arguments flips the sign, and a < b with b < c gives a < c.
TEST(Version, SortCompareIsATotalOrder) {
  std::vector<Version> vs;
  for (const char* s : kAwkward) vs.push_back(V(s));
  for (const Version& a : vs) {
    EXPECT_EQ(SortCompare(a, a), 0) << a.Original();
    for (const Version& b : vs) {
      int ab = SortCompare(a, b);
      EXPECT_EQ(ab, -SortCompare(b, a)) << a.Original() << " vs " << b.Original();
      EXPECT_EQ(ab == 0, a.String() == b.String()) << a.Original() << " vs " << b.Original();
      for (const Version& c : vs) {
        if (ab < 0 && SortCompare(b, c) < 0) {
          EXPECT_LT(SortCompare(a, c), 0) << a.Original() << " < " << b.Original() << " < " << c.Original();
        }
      }
    }
  }
  // Where Compare orders consistently, the answers agree.
  struct {
    std::string a, b;
    int want;
  } cases[] = {
      {"v1.2", "1.2.0", 0},           {"1.02", "1.2", 0},          {"1.2.3-beta", "1.2.3", -1},
      {"1.2.3-beta", "1.2.3.1", -1},  {"1.2.0.0.1", "1.2", 1},      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-2", "1.0.0-10", -1},    {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0-beta", "1.0.0-alpha", 1},
      {"2.0.0", "10.0.0", -1},        {"1.10", "1.9", 1},          {"1.0.0--2", "1.0.0--1", -1},
  };
  // Both functions must give the same expected answer here. In "1.0.0--2" the pre-release is "-2",
  // a negative number, so it lies below "-1"; by bytes the two would be the other way round.
  for (const auto& c : cases) {
    EXPECT_EQ(V(c.a).Compare(V(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(SortCompare(V(c.a), V(c.b)), c.want) << c.a << " vs " << c.b;
  }
  // And where it does not, SortCompare decides.
  EXPECT_EQ(SortCompare(V("1.0.0-01"), V("1.0.0-1")), -1);
  // The absent second part ranks lowest here, while Compare answers 1 for the same pair.
  EXPECT_EQ(SortCompare(V("1.0.0-alpha"), V("1.0.0-alpha.beta")), -1);
  EXPECT_EQ(SortCompare(V("1.2.3-beta"), V("1.2.3.0")), -1);
  EXPECT_EQ(SortCompare(V("1.2"), V("1.2.0.0")), -1);
  EXPECT_EQ(SortCompare(V("1.2.3+a"), V("1.2.3+b")), -1);
}

// Sorting long lists of such versions stays within the list (run under
// AddressSanitizer too) and gives one order whatever the input order.
TEST(Version, SortLessSortsAwkwardLists) {
  std::vector<Version> vs;
  // Repeats the whole set 24 times, so the sort also meets long runs of equivalent versions.
  for (int i = 0; i < 24; ++i) {
    for (const char* s : kAwkward) vs.push_back(V(s));
  }
  std::vector<std::string> first;
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    std::shuffle(vs.begin(), vs.end(), rng);
    std::sort(vs.begin(), vs.end(), SortLess());
    ASSERT_TRUE(std::is_sorted(vs.begin(), vs.end(), SortLess()));
    std::vector<std::string> texts;
    for (const Version& v : vs) texts.push_back(v.String());
    // The first seed sets the reference order. Texts are compared because std::sort may leave
    // "1.2" and "v1.2" in either order, and both print the same.
    if (first.empty()) first = texts;
    EXPECT_EQ(texts, first);
  }
  // Many lists drawn from a few versions on which Compare contradicts
  // itself (the kind on which std::sort with LessThan runs off the list).
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Version> drawn;
    // Lists hold 17 to 76 versions drawn from the first 2 to 6 entries of kAwkward, so reordering
    // that array changes what this loop exercises.
    size_t n = 17 + rng() % 60, kinds = 2 + seed % 5;
    for (size_t i = 0; i < n; ++i) drawn.push_back(V(kAwkward[rng() % kinds]));
    std::sort(drawn.begin(), drawn.end(), SortLess());
    ASSERT_TRUE(std::is_sorted(drawn.begin(), drawn.end(), SortLess())) << "seed " << seed;
  }

  // The set keeps one version of each equivalence class, so its size must match the number of
  // different canonical texts.
  std::set<Version, SortLess> distinct(vs.begin(), vs.end());
  std::set<std::string> texts;
  for (const char* s : kAwkward) texts.insert(V(s).String());
  EXPECT_EQ(distinct.size(), texts.size());
  std::vector<std::string> head;
  for (auto it = distinct.begin(); head.size() < 8; ++it) head.push_back(it->String());
  // The pre-release "-1" lies below 0. The three spellings of 1 tie by value and fall back to
  // their texts, "001" before "01" before "1". The long digit string is too big for 64 bits and
  // goes by bytes, where '9' comes before 'a'.
  EXPECT_EQ(head, (std::vector<std::string>{"0.0.0-0", "1.0.0--1", "1.0.0-0", "1.0.0-001", "1.0.0-01", "1.0.0-1",
                                            "1.0.0-99999999999999999999", "1.0.0-abc"}));
}

TEST(Version, TextAndColumnConversions) {
  Version v = V("1.2");
  EXPECT_EQ(v.MarshalText(), "1.2.0");
  EXPECT_EQ(std::get<std::string>(v.Value()), "1.2.0");

  auto err = v.UnmarshalText("nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Malformed version: nope");
  // A failed parse must leave the earlier value in place.
  EXPECT_EQ(v.String(), "1.2.0");
  ASSERT_FALSE(v.UnmarshalText("v3.4-rc.1"));
  EXPECT_EQ(v.String(), "3.4.0-rc.1");
  EXPECT_EQ(v.Original(), "v3.4-rc.1");

  Version s;
  ASSERT_FALSE(V("1.0").UnmarshalText("1.0"));
  ASSERT_FALSE(s.Scan(ColumnValue(std::string("1.2"))));
  EXPECT_EQ(s.String(), "1.2.0");
  // Null counts as success and changes nothing, so a caller cannot tell it from a scanned value by
  // the error alone.
  ASSERT_FALSE(s.Scan(ColumnValue(Null{})));
  EXPECT_EQ(s.String(), "1.2.0");
  struct {
    ColumnValue v;
    std::string want;
  } bad[] = {
      {ColumnValue(int64_t{5}), "cannot scan int64 as Version"},
      {ColumnValue(std::vector<uint8_t>{'1'}), "cannot scan []uint8 as Version"},
      {ColumnValue(1.5), "cannot scan float64 as Version"},
      {ColumnValue(true), "cannot scan bool as Version"},
  };
  // The byte vector holds '1', which would parse as text, so the refusal depends on the kind of
  // value alone. The version is checked after each refusal.
  for (const auto& b : bad) {
    auto e = s.Scan(b.v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), b.want);
    EXPECT_EQ(s.String(), "1.2.0");
  }
  // Text reaches the parser, so the message is the parser's own and not "cannot scan".
  EXPECT_EQ(s.Scan(ColumnValue(std::string("x"))).Message(), "Malformed version: x");
  EXPECT_EQ(s.String(), "1.2.0");
}

TEST(Version, ParsePrintParseIsStable) {
  std::mt19937_64 rng(42);
  // Gives 0 to n - 1; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const std::string ident = "0123456789abcXYZ-~";
  auto identifier = [&] {
    std::string s;
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) s.push_back(ident[static_cast<size_t>(pick(static_cast<int>(ident.size())))]);
    return s;
  };
  int parsed = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string s = pick(3) == 0 ? "v" : "";
    int segs = 1 + pick(5);
    for (int k = 0; k < segs; ++k) {
      if (k) s += ".";
      s += std::to_string(pick(4) == 0 ? pick(100000) : pick(12));
      // Puts a 0 before the last digit: "7" becomes "07", a leading zero that the canonical text
      // drops, and "12" becomes "102".
      if (pick(10) == 0) s = s.insert(s.size() - 1, "0");
    }
    if (pick(2)) {
      // One time in four the hyphen is left out. A part that starts with digits then runs into the
      // last number, as "1.2" and "3" read "1.23".
      s += pick(4) ? "-" : "";
      int parts = 1 + pick(3);
      for (int k = 0; k < parts; ++k) s += (k ? "." : "") + identifier();
    }
    if (pick(3) == 0) s += "+" + identifier() + (pick(2) ? "." + identifier() : "");
    auto v = NewVersion(s);
    // Some generated texts are malformed by design of the generator, and the round trip applies
    // only to the rest.
    if (!v.ok()) continue;
    ++parsed;
    auto again = NewVersion(v->String());
    ASSERT_TRUE(again.ok()) << s << " -> " << v->String();
    EXPECT_EQ(again->String(), v->String()) << s;
    EXPECT_EQ(again->Compare(*v), 0) << s;
    EXPECT_EQ(again->Prerelease(), v->Prerelease()) << s;
    // Compare ignores metadata, so a lost or altered one would show only here and in the text.
    EXPECT_EQ(again->Metadata(), v->Metadata()) << s;
    EXPECT_EQ(again->Segments64(), v->Segments64()) << s;
  }
  // Keeps the test from passing on skipped inputs alone: more than 3000 of the 5000 must have
  // parsed.
  EXPECT_GT(parsed, 3000);
}

TEST(Constraints, OperatorTable) {
  const auto& t = OperatorTable();
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t.at("").op, U'=');
  EXPECT_EQ(t.at("=").op, U'=');
  EXPECT_EQ(t.at("!=").op, 0x2260u);
  EXPECT_EQ(t.at(">").op, U'>');
  EXPECT_EQ(t.at("<").op, U'<');
  EXPECT_EQ(t.at(">=").op, 0x2265u);
  EXPECT_EQ(t.at("<=").op, 0x2264u);
  EXPECT_EQ(t.at("~>").op, U'~');
}

// A pre-release version does not meet a constraint without one: 1.3.0-beta fails "> 1.2.0". When
// both have one, ">=" also wants the same numbers, so 1.2.0-rc.2 meets ">= 1.2.0-rc.1" and
// 1.2.1-rc.1 does not.
TEST(Constraints, Predicates) {
  struct {
    bool (*f)(const Version*, const Version*);
    std::string name, v, c;
    bool want;
  } cases[] = {
      {ConstraintGreaterThan, ">", "1.3.0-beta", "1.2.0", false},
      {ConstraintGreaterThan, ">", "1.3.0", "1.2.0", true},
      {ConstraintGreaterThanEqual, ">=", "1.2.0-rc.2", "1.2.0-rc.1", true},
      {ConstraintGreaterThanEqual, ">=", "1.2.1-rc.1", "1.2.0-rc.1", false},
      {ConstraintGreaterThanEqual, ">=", "1.2.1", "1.2.0-rc.1", true},
      {ConstraintLessThan, "<", "1.1.9", "1.2.0", true},
      {ConstraintLessThan, "<", "1.1.9-rc.1", "1.2.0", false},
      {ConstraintLessThanEqual, "<=", "1.2.0", "1.2.0", true},
      {ConstraintEqual, "=", "1.2.0-rc.1", "1.2.0", false},
      {ConstraintEqual, "=", "1.2", "1.2.0+meta", true},
      {ConstraintNotEqual, "!=", "1.2", "1.2.1", true},
      {ConstraintNotEqual, "!=", "1.2-rc.1", "1.2-rc.1", false},
      {ConstraintPessimistic, "~>", "1.2.9", "1.2", true},
      {ConstraintPessimistic, "~>", "1.9", "1.2", true},
      {ConstraintPessimistic, "~>", "2.0", "1.2", false},
      {ConstraintPessimistic, "~>", "1.2.2", "1.2.3", false},
      {ConstraintPessimistic, "~>", "1.2.3", "1.2.3", true},
      {ConstraintPessimistic, "~>", "1.2.7", "1.2.3", true},
      {ConstraintPessimistic, "~>", "1.3.0", "1.2.3", false},
      {ConstraintPessimistic, "~>", "1.2.3.1", "1.2.3.0.0", false},
      {ConstraintPessimistic, "~>", "1.2.3", "1.2.3-beta", false},
      {ConstraintPessimistic, "~>", "1.2.3-rc", "1.2.3-beta", true},
      {ConstraintPessimistic, "~>", "1.0.0", "1", true},
      {ConstraintPessimistic, "~>", "7.3", "1", true},
      {ConstraintPessimistic, "~>", "0.9", "1", false},
  };
  for (const auto& c : cases) {
    Version v = V(c.v), k = V(c.c);
    EXPECT_EQ(c.f(&v, &k), c.want) << c.v << " " << c.name << " " << c.c;
    // The same through a parsed constraint text, written with blanks.
    auto con = ParseConstraint(" " + c.name + "  " + c.c + "\t");
    ASSERT_TRUE(con.ok()) << con.error().Message();
    EXPECT_EQ(con->Check(v), c.want) << c.v << " " << c.name << " " << c.c;
  }
  Version one = V("1.0");
  // Two absent versions are equal, one absent makes them unequal, and the ordering operators tried
  // here answer false when either side is absent.
  EXPECT_TRUE(ConstraintEqual(nullptr, nullptr));
  EXPECT_FALSE(ConstraintEqual(&one, nullptr));
  EXPECT_TRUE(ConstraintNotEqual(&one, nullptr));
  EXPECT_FALSE(ConstraintNotEqual(nullptr, nullptr));
  EXPECT_FALSE(ConstraintGreaterThan(&one, nullptr));
  EXPECT_FALSE(ConstraintPessimistic(nullptr, &one));
  EXPECT_TRUE(PrereleaseCheck(&one, &one));
}

TEST(Constraints, ConstraintTexts) {
  auto c = ParseConstraint("1.2.3");
  ASSERT_TRUE(c.ok());
  // A text without an operator means "=".
  EXPECT_EQ(c->operation.op, U'=');
  EXPECT_TRUE(c->Check(V("1.2.3")));
  // The version inside a constraint follows the loose pattern, so "beta" needs no hyphen, and no
  // blank is needed after the operator.
  c = ParseConstraint(">=v1.2beta");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->version.Prerelease(), "beta");
  // The whole text must be one constraint. A second one after a comma or a line break is refused,
  // as are near misses of an operator such as "=>" and "~".
  for (std::string bad : {"", ">", "=> 1.2", "~ 1.2", ">= 1.2 3", "1.2,", ">=1.2\n<2"}) {
    auto r = ParseConstraint(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "Malformed constraint: " + bad);
  }
  // The text fits the constraint pattern and fails only when the number is converted, so the
  // version parser's message comes through in place of "Malformed constraint".
  EXPECT_EQ(ParseConstraint("> 1.99999999999999999999").error().Message(),
            "Error parsing version: strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace versionspec
