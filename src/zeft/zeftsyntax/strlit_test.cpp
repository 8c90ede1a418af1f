/*
 * Checks literal decoding through tables of inputs with the expected text and diagnostics, then
 * the positions of bad escapes, the split into pieces, and the abort on other token types. Lit
 * builds the tokens by hand, so no scanner is involved.
 */
#include "zeft/zeftsyntax/strlit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"

namespace zeft::zeftsyntax {
namespace {

// The end column counts bytes, which fits only single-line ASCII text. That does no harm here, as
// the decoder reads just the start and the file name of the range. The token views bytes, so the
// caller's string must outlive it.
Token Lit(TokenType type, std::string_view bytes, Pos start = Pos{1, 1, 0}) {
  Pos end = start;
  end.Byte += static_cast<int64_t>(bytes.size());
  end.Column += static_cast<int64_t>(bytes.size());
  return Token{type, bytes, Range{"s.zeft", start, end}};
}

// Columns count from 1 and endCol is exclusive: a two-character escape at the start of the token
// spans 1 to 3.
struct Bad {
  std::string detail;
  int64_t startCol, endCol;
};

TEST(StringLiteral, Decode) {
  struct Case {
    TokenType type;
    std::string in;
    std::string want;
    std::vector<Bad> diags;
  } cases[] = {
      {TokenQuotedLit, "a\\nb", "a\nb", {}},
      {TokenStringLit, "a\\nb", "a\\nb", {}},
      {TokenQuotedLit, "\\r\\t\\\"\\\\", "\r\t\"\\", {}},
      {TokenQuotedLit, "\\u00e9", "\xC3\xA9", {}},
      {TokenQuotedLit, "\\U0001F600", "\xF0\x9F\x98\x80", {}},
      {TokenQuotedLit, "\\ud800", "\\ud800", {{"Cannot encode character U+d800 in UTF-8.", 1, 7}}},
      {TokenQuotedLit, "\\U00110000", "\\U00110000", {{"Cannot encode character U+110000 in UTF-8.", 1, 11}}},
      {TokenQuotedLit, "\\u12z",
       "\\u12z",
       {{"The \\u escape sequence must be followed by four hexadecimal digits.", 1, 5}}},
      {TokenQuotedLit, "\\U1234", "\\U1234",
       {{"The \\U escape sequence must be followed by eight hexadecimal digits.", 1, 7}}},
      {TokenQuotedLit, "\\u12345", "\xE1\x88\xB4" "5", {}},
      {TokenQuotedLit, "\\q", "q", {{"The symbol \"q\" is not a valid escape sequence selector.", 1, 3}}},
      {TokenQuotedLit, "\\\t", "\t", {{"The symbol \"\\t\" is not a valid escape sequence selector.", 1, 3}}},
      {TokenQuotedLit, "x\\\xC3\xA9", "x\xC3\xA9",
       {{"The symbol \"\xC3\xA9\" is not a valid escape sequence selector.", 2, 4}}},
      {TokenQuotedLit, "$${a}", "${a}", {}},
      {TokenStringLit, "$${a}%%{b}", "${a}%{b}", {}},
      {TokenQuotedLit, "$$a$", "$$a$", {}},
      {TokenStringLit, "\\$${", "\\${", {}},
      {TokenQuotedLit, "\\$${", "$${", {{"The symbol \"$\" is not a valid escape sequence selector.", 1, 3}}},
      {TokenQuotedLit, "", "", {}},
      {TokenQuotedLit, "plain text e\xCC\x81 {}", "plain text e\xCC\x81 {}", {}},
      {TokenStringLit, "line\r\n  next\\", "line\r\n  next\\", {}},
      {TokenQuotedLit, "100%", "100%", {}},
      {TokenStringLit, "$", "$", {}},
  };
  for (const auto& c : cases) {
    auto [text, diags] = ParseStringLiteralToken(Lit(c.type, c.in));
    EXPECT_EQ(text, c.want) << base::Quote(c.in);
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(diags.size(), c.diags.size()) << base::Quote(c.in) << ": " << diags.Error();
    for (size_t i = 0; i < diags.size(); i++) {
      EXPECT_EQ(diags[i]->Summary, "Invalid escape sequence");
      EXPECT_EQ(diags[i]->Detail, c.diags[i].detail);
      // Subject is dereferenced next, so a missing one has to end the test here.
      ASSERT_TRUE(diags[i]->Subject);
      EXPECT_EQ(diags[i]->Subject->Start.Column, c.diags[i].startCol) << base::Quote(c.in);
      EXPECT_EQ(diags[i]->Subject->End.Column, c.diags[i].endCol) << base::Quote(c.in);
      EXPECT_EQ(diags[i]->Subject->Filename, "s.zeft");
    }
  }
}

TEST(StringLiteral, EscapeRangesFollowTheToken) {
  // A token on line 3 from column 10: the escape in its third character.
  auto [text, diags] = ParseStringLiteralToken(Lit(TokenQuotedLit, "ab\\qc", Pos{3, 10, 50}));
  EXPECT_EQ(text, "abqc");
  ASSERT_EQ(diags.size(), 1u);
  // "ab" moves the start from column 10 to 12 and from byte 50 to 52; "\q" adds two to each.
  EXPECT_EQ(*diags[0]->Subject, (Range{"s.zeft", {3, 12, 52}, {3, 14, 54}}));

  // Clusters, not bytes, count as columns; a line end moves to the next line.
  std::tie(text, diags) = ParseStringLiteralToken(Lit(TokenStringLit, "e\xCC\x81\n\\q", Pos{1, 1, 0}));
  // The unquoted form has no backslash escapes, so "\q" is ordinary text and nothing is reported.
  EXPECT_TRUE(diags.empty());
  std::tie(text, diags) = ParseStringLiteralToken(Lit(TokenQuotedLit, "e\xCC\x81\\u1", Pos{1, 1, 0}));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(*diags[0]->Subject, (Range{"s.zeft", {1, 2, 3}, {1, 5, 6}}));
}

// Covers both forms of splitting: the same "a\nb" source is three pieces when quoted and one when
// not.
TEST(StringLiteral, Pieces) {
  struct Case {
    std::string in;
    bool quoted;
    std::vector<std::string> want;
  } cases[] = {
      {"a\\nb", true, {"a", "\\n", "b"}},
      {"a\\nb", false, {"a\\nb"}},
      {"\\u12345", true, {"\\u1234", "5"}},
      {"x$${y%%{", false, {"x", "$${", "y", "%%{"}},
      {"\\U0001F600z", true, {"\\U0001F600", "z"}},
  };
  for (const auto& c : cases) {
    // The views are copied into strings so that they compare directly with the expected list.
    std::vector<std::string> got;
    std::string joined;
    for (auto p : scanStringLit(c.in, c.quoted)) {
      got.emplace_back(p);
      joined += p;
    }
    EXPECT_EQ(got, c.want) << c.in;
    // Holds for every input: splitting neither loses nor changes a byte.
    EXPECT_EQ(joined, c.in);
  }
}

// The statement runs in a child process, and the pattern is matched against what that process
// wrote to stderr before it aborted.
TEST(StringLiteralDeathTest, OtherTokenTypes) {
  EXPECT_DEATH(ParseStringLiteralToken(Lit(TokenIdent, "a")),
               "ParseStringLiteralToken can only be used with TokenStringLit and TokenQuotedLit tokens");
}

}  // namespace
}  // namespace zeft::zeftsyntax
