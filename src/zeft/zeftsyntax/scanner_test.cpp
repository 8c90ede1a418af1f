/*
 * Pins the scanner to fixed expectations: which tokens an input gives, and where they start and
 * end. Wanted and scanned lists both go through Describe and are compared as text, so a failure
 * shows type names and bytes. That comparison ignores positions, which is why other tests pass
 * chosen tokens to ExpectRange. Two further tests leave ordinary scanning aside: one calls
 * tokenAccum directly, the other passes a bad mode and expects the process to die.
 */
#include "zeft/zeftsyntax/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"

namespace zeft::zeftsyntax {
namespace {

// Holds its own bytes, unlike Token, which views into the scanned source, so a wanted list needs
// no source behind it.
struct Tok {
  TokenType type;
  std::string bytes;
};

// Must format exactly as the overload for Tokens below does; a difference between the two would
// fail every sequence case.
std::vector<std::string> Describe(const std::vector<Tok>& toks) {
  std::vector<std::string> out;
  for (const auto& t : toks) out.push_back(TokenTypeName(t.type) + " " + base::Quote(t.bytes));
  return out;
}

// Drops the Range of each token, so two lists that differ only in positions compare equal.
std::vector<std::string> Describe(const Tokens& toks) {
  std::vector<std::string> out;
  for (const auto& t : toks) out.push_back(TokenTypeName(t.Type) + " " + base::Quote(t.Bytes));
  return out;
}

struct SeqCase {
  // Built from a C literal, so the text would stop at a NUL byte; a case with one inside needs an
  // explicit length.
  std::string src;
  scanMode mode;
  // The whole list, closing EOF included. Neighbouring literals are not merged: "a$b" in quotes
  // has to give a, $ and b as three tokens.
  std::vector<Tok> want;
};

// Empty because the EOF token covers no input; it ends the wanted list of each case, even for
// empty source.
const Tok kEOF{TokenEOF, ""};

// The same text gives different tokens depending on nesting. In "${ {a=1} }" the first } matches
// the brace opened inside and is TokenCBrace, while the second ends the template and is
// TokenTemplateSeqEnd. A heredoc closes only where its marker stands alone on a line, blanks
// aside, with a line end after it: the EOT in ${a}EOT, or a last EOT with no newline, stays
// TokenStringLit.
TEST(Scanner, TokenSequences) {
  const SeqCase cases[] = {
      {"x = \"a${b}c\"\n", scanModeNormal,
       {{TokenIdent, "x"}, {TokenEqual, "="}, {TokenOQuote, "\""}, {TokenQuotedLit, "a"},
        {TokenTemplateInterp, "${"}, {TokenIdent, "b"}, {TokenTemplateSeqEnd, "}"}, {TokenQuotedLit, "c"},
        {TokenCQuote, "\""}, {TokenNewline, "\n"}, kEOF}},
      {"\"${\"${a}\"}\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenTemplateInterp, "${"}, {TokenOQuote, "\""}, {TokenTemplateInterp, "${"},
        {TokenIdent, "a"}, {TokenTemplateSeqEnd, "}"}, {TokenCQuote, "\""}, {TokenTemplateSeqEnd, "}"},
        {TokenCQuote, "\""}, kEOF}},
      {"\"${ {a=1} }\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenTemplateInterp, "${"}, {TokenOBrace, "{"}, {TokenIdent, "a"},
        {TokenEqual, "="}, {TokenNumberLit, "1"}, {TokenCBrace, "}"}, {TokenTemplateSeqEnd, "}"},
        {TokenCQuote, "\""}, kEOF}},
      {"\"${~a~}\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenTemplateInterp, "${~"}, {TokenIdent, "a"}, {TokenTemplateSeqEnd, "~}"},
        {TokenCQuote, "\""}, kEOF}},
      // Escaped openers and lone dollars inside quotes.
      {"\"$${a}\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "$${"}, {TokenQuotedLit, "a}"}, {TokenCQuote, "\""}, kEOF}},
      {"\"a$b\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "a"}, {TokenQuotedLit, "$"}, {TokenQuotedLit, "b"},
        {TokenCQuote, "\""}, kEOF}},
      {"\"$$\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "$"}, {TokenQuotedLit, "$"}, {TokenCQuote, "\""}, kEOF}},
      {"\"a$", scanModeNormal, {{TokenOQuote, "\""}, {TokenQuotedLit, "a"}, {TokenInvalid, "$"}, kEOF}},
      {"\"%%{x}%\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "%%{"}, {TokenQuotedLit, "x}"}, {TokenQuotedLit, "%"},
        {TokenCQuote, "\""}, kEOF}},
      // Line ends inside quotes.
      {"\"a\r\nb\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "a"}, {TokenQuotedNewline, "\r\n"}, {TokenQuotedLit, "b"},
        {TokenCQuote, "\""}, kEOF}},
      {"\"a\rb\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "a"}, {TokenQuotedNewline, "\r"}, {TokenQuotedLit, "b"},
        {TokenCQuote, "\""}, kEOF}},
      {"\"a\n\nb\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "a"}, {TokenQuotedNewline, "\n\n"}, {TokenQuotedLit, "b"},
        {TokenCQuote, "\""}, kEOF}},
      // Backslashes inside quotes.
      {"\"\\${a}\"", scanModeNormal, {{TokenOQuote, "\""}, {TokenQuotedLit, "\\${a}"}, {TokenCQuote, "\""}, kEOF}},
      {"\"a\\\"b\"", scanModeNormal, {{TokenOQuote, "\""}, {TokenQuotedLit, "a\\\"b"}, {TokenCQuote, "\""}, kEOF}},
      {"\"a\\", scanModeNormal, {{TokenOQuote, "\""}, {TokenQuotedLit, "a"}, {TokenInvalid, "\\"}, kEOF}},
      {"\"a\\\nb\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenQuotedLit, "a"}, {TokenInvalid, "\\"}, {TokenQuotedNewline, "\n"},
        {TokenQuotedLit, "b"}, {TokenCQuote, "\""}, kEOF}},
      {"\"\xC4z\"", scanModeNormal,
       {{TokenOQuote, "\""}, {TokenBadUTF8, "\xC4"}, {TokenQuotedLit, "z"}, {TokenCQuote, "\""}, kEOF}},
      // Heredocs.
      {"<<EOT\nhello\nEOT\n", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "hello\n"}, {TokenCHeredoc, "EOT"}, {TokenNewline, "\n"},
        kEOF}},
      {"<<EOT\r\nhello\r\nEOT\r\n", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\r\n"}, {TokenStringLit, "hello\r\n"}, {TokenCHeredoc, "EOT"},
        {TokenNewline, "\r\n"}, kEOF}},
      {"<<EOT\na$b\n$bc\n  EOT  \n", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "a"}, {TokenStringLit, "$b"}, {TokenStringLit, "\n"},
        {TokenStringLit, "$"}, {TokenStringLit, "bc\n"}, {TokenCHeredoc, "  EOT  "}, {TokenNewline, "\n"}, kEOF}},
      {"<<-EOT\n  x\n  EOT\n", scanModeNormal,
       {{TokenOHeredoc, "<<-EOT\n"}, {TokenStringLit, "  x\n"}, {TokenCHeredoc, "  EOT"}, {TokenNewline, "\n"},
        kEOF}},
      {"<<EOT\n${a}EOT\nEOT\n", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\n"}, {TokenTemplateInterp, "${"}, {TokenIdent, "a"}, {TokenTemplateSeqEnd, "}"},
        {TokenStringLit, "EOT\n"}, {TokenCHeredoc, "EOT"}, {TokenNewline, "\n"}, kEOF}},
      {"<<EOT\nx\nEOT", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "x\n"}, {TokenStringLit, "EOT"}, kEOF}},
      {"<<EOT\na\rb\n", scanModeNormal, {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "a"}, {TokenInvalid, "\rb\n"},
                                         kEOF}},
      {"<<EOT\n$", scanModeNormal, {{TokenOHeredoc, "<<EOT\n"}, {TokenInvalid, "$"}, kEOF}},
      // A malformed byte after a sign at a line's end is still a token of its own.
      {"<<EOT\n$\xFF\nEOT\n", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "$"}, {TokenBadUTF8, "\xFF"}, {TokenStringLit, "\n"},
        {TokenCHeredoc, "EOT"}, {TokenNewline, "\n"}, kEOF}},
      {"%\x80\r\n", scanModeTemplate,
       {{TokenStringLit, "%"}, {TokenBadUTF8, "\x80"}, {TokenStringLit, "\r\n"}, kEOF}},
      {"<<EOT\n$b\nEOT\n", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "$b"}, {TokenStringLit, "\n"}, {TokenCHeredoc, "EOT"},
        {TokenNewline, "\n"}, kEOF}},
      {"<<EOT\n$${\nEOT\n", scanModeNormal,
       {{TokenOHeredoc, "<<EOT\n"}, {TokenStringLit, "$${\n"}, {TokenCHeredoc, "EOT"}, {TokenNewline, "\n"}, kEOF}},
      {"<<A\n${<<B\nb\nB\n}\nA\n", scanModeNormal,
       {{TokenOHeredoc, "<<A\n"}, {TokenTemplateInterp, "${"}, {TokenOHeredoc, "<<B\n"}, {TokenStringLit, "b\n"},
        {TokenCHeredoc, "B"}, {TokenNewline, "\n"}, {TokenTemplateSeqEnd, "}"}, {TokenStringLit, "\n"},
        {TokenCHeredoc, "A"}, {TokenNewline, "\n"}, kEOF}},
      // Not heredoc openers.
      {"<<EOT \n", scanModeNormal,
       {{TokenLessThan, "<"}, {TokenLessThan, "<"}, {TokenIdent, "EOT"}, {TokenNewline, "\n"}, kEOF}},
      {"<< EOT", scanModeNormal, {{TokenLessThan, "<"}, {TokenLessThan, "<"}, {TokenIdent, "EOT"}, kEOF}},
      {"<<1\n", scanModeNormal,
       {{TokenLessThan, "<"}, {TokenLessThan, "<"}, {TokenNumberLit, "1"}, {TokenNewline, "\n"}, kEOF}},
      {"<<--EOT\n", scanModeNormal,
       {{TokenLessThan, "<"}, {TokenLessThan, "<"}, {TokenMinus, "-"}, {TokenMinus, "-"}, {TokenIdent, "EOT"},
        {TokenNewline, "\n"}, kEOF}},
      {"<<=", scanModeNormal, {{TokenLessThan, "<"}, {TokenLessThanEq, "<="}, kEOF}},
      // Comments.
      {"/* x", scanModeNormal, {{TokenSlash, "/"}, {TokenStar, "*"}, {TokenIdent, "x"}, kEOF}},
      {"/* a */b/*/", scanModeNormal,
       {{TokenComment, "/* a */"}, {TokenIdent, "b"}, {TokenSlash, "/"}, {TokenStar, "*"}, {TokenSlash, "/"},
        kEOF}},
      {"# c\r\nx // d\n", scanModeNormal,
       {{TokenComment, "# c\r\n"}, {TokenIdent, "x"}, {TokenComment, "// d\n"}, kEOF}},
      {"#\xFF", scanModeNormal, {{TokenComment, "#\xFF"}, kEOF}},
      // Numbers.
      {"1.5.6 1e5e5 1..2", scanModeNormal,
       {{TokenNumberLit, "1.5.6"}, {TokenNumberLit, "1e5e5"}, {TokenNumberLit, "1..2"}, kEOF}},
      {"1.2.", scanModeNormal, {{TokenNumberLit, "1.2"}, {TokenDot, "."}, kEOF}},
      {"1e 1.e5 2E-3", scanModeNormal,
       {{TokenNumberLit, "1"}, {TokenIdent, "e"}, {TokenNumberLit, "1.e5"}, {TokenNumberLit, "2E-3"}, kEOF}},
      // Identifiers, operators, stray characters.
      {"a\tb", scanModeNormal, {{TokenIdent, "a"}, {TokenIdent, "b"}, kEOF}},
      {"a\rb", scanModeNormal, {{TokenIdent, "a"}, {TokenInvalid, "\r"}, {TokenIdent, "b"}, kEOF}},
      {"a->b", scanModeNormal, {{TokenIdent, "a-"}, {TokenGreaterThan, ">"}, {TokenIdent, "b"}, kEOF}},
      {"\xCD\xBA \xE0\xA1\xA0", scanModeNormal, {{TokenIdent, "\xCD\xBA"}, {TokenInvalid, "\xE0\xA1\xA0"}, kEOF}},
      {"caf\xC3\xA9 \xC1\xA1", scanModeNormal, {{TokenIdent, "caf\xC3\xA9"}, {TokenInvalid, "\xC1\xA1"}, kEOF}},
      {"\xC4z", scanModeNormal, {{TokenBadUTF8, "\xC4"}, {TokenIdent, "z"}, kEOF}},
      {"\xC4z", scanModeTemplate, {{TokenBadUTF8, "\xC4"}, {TokenStringLit, "z"}, kEOF}},
      {"a ~}", scanModeNormal, {{TokenIdent, "a"}, {TokenTemplateSeqEnd, "~}"}, kEOF}},
      {"}", scanModeNormal, {{TokenCBrace, "}"}, kEOF}},
      {"** === != <= >= && || => :: ... ?:", scanModeNormal,
       {{TokenStar, "*"}, {TokenStar, "*"}, {TokenEqualOp, "=="}, {TokenEqual, "="}, {TokenNotEqual, "!="},
        {TokenLessThanEq, "<="}, {TokenGreaterThanEq, ">="}, {TokenAnd, "&&"}, {TokenOr, "||"},
        {TokenFatArrow, "=>"}, {TokenDoubleColon, "::"}, {TokenEllipsis, "..."}, {TokenQuestion, "?"},
        {TokenColon, ":"}, kEOF}},
      {"$@\\ %", scanModeNormal,
       {{TokenInvalid, "$"}, {TokenInvalid, "@"}, {TokenInvalid, "\\"}, {TokenPercent, "%"}, kEOF}},
      {"", scanModeNormal, {kEOF}},
      {"", scanModeTemplate, {kEOF}},
      // Bare templates.
      {"a$", scanModeTemplate, {{TokenStringLit, "a"}, {TokenStringLit, "$"}, kEOF}},
      {"a\rb${x}", scanModeTemplate, {{TokenStringLit, "a"}, {TokenStringLit, "\rb${x}"}, kEOF}},
      {"%{ if x ~}y\n${z}", scanModeTemplate,
       {{TokenTemplateControl, "%{"}, {TokenIdent, "if"}, {TokenIdent, "x"}, {TokenTemplateSeqEnd, "~}"},
        {TokenStringLit, "y\n"}, {TokenTemplateInterp, "${"}, {TokenIdent, "z"}, {TokenTemplateSeqEnd, "}"}, kEOF}},
      {"a \"b\" }", scanModeTemplate, {{TokenStringLit, "a \"b\" }"}, kEOF}},
  };
  for (const auto& c : cases) {
    // The tokens view into c.src, which lives in cases and so outlasts them.
    const Tokens got = scanTokens(c.src, "t.zeft", Pos{1, 1, 0}, c.mode);
    // EXPECT rather than ASSERT, so one wrong case does not hide the results of those after it.
    EXPECT_EQ(Describe(got), Describe(c.want)) << "input " << base::Quote(c.src) << " mode " << c.mode;
  }
}

struct Span {
  int64_t line, col, byte;
};

// A failure is reported at the lines in here, not at the caller, so the token's bytes are printed
// to tell which check it was.
void ExpectRange(const Token& t, Span start, Span end) {
  EXPECT_EQ(t.Range.Start, (Pos{start.line, start.col, start.byte})) << base::Quote(t.Bytes);
  EXPECT_EQ(t.Range.End, (Pos{end.line, end.col, end.byte})) << base::Quote(t.Bytes);
  // The name is fixed, so a test that uses this helper has to scan as "t.zeft".
  EXPECT_EQ(t.Range.Filename, "t.zeft");
}

// Lines and columns count from 1 here and bytes from 0; an end is the position just past the
// token.
TEST(Scanner, Positions) {
  Tokens toks = scanTokens("a = 1", "t.zeft", Pos{1, 1, 0}, scanModeNormal);
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end.
  ASSERT_EQ(toks.size(), 4u);
  ExpectRange(toks[0], {1, 1, 0}, {1, 2, 1});
  // The blank yields no token but still takes a column and a byte, so this starts at column 3
  // although the token before ended at 2.
  ExpectRange(toks[1], {1, 3, 2}, {1, 4, 3});
  ExpectRange(toks[2], {1, 5, 4}, {1, 6, 5});
  ExpectRange(toks[3], {1, 6, 5}, {1, 6, 5});

  // Trailing blanks move the EOF token.
  toks = scanTokens("a  ", "t.zeft", Pos{1, 1, 0}, scanModeNormal);
  ExpectRange(toks.back(), {1, 4, 3}, {1, 4, 3});

  // A combining sequence and a tab each count one column; CR LF ends a line once.
  toks = scanTokens("\"e\xCC\x81\tx\" # c\r\ny", "t.zeft", Pos{1, 1, 0}, scanModeNormal);
  ASSERT_EQ(toks.size(), 6u);
  // Five bytes but three columns (the accented e, the tab and x): column 2 + 3 = 5, byte 1 + 5 =
  // 6.
  ExpectRange(toks[1], {1, 2, 1}, {1, 5, 6});
  ExpectRange(toks[3], {1, 7, 8}, {2, 1, 13});
  ExpectRange(toks[4], {2, 1, 13}, {2, 2, 14});

  // A character that joins what follows it (U+0600, a prepended mark) does
  // not take the backslash of an escape into its column.
  toks = scanTokens("\"\xD8\x80\\n\" x", "t.zeft", Pos{1, 1, 0}, scanModeNormal);
  ASSERT_EQ(toks.size(), 5u);
  // U+0600, the backslash and n are three columns, 2 to 5, over four bytes; joining the first two
  // would end the token at column 4.
  ExpectRange(toks[1], {1, 2, 1}, {1, 5, 5});
  ExpectRange(toks[2], {1, 5, 5}, {1, 6, 6});
  ExpectRange(toks[3], {1, 7, 7}, {1, 8, 8});
}

TEST(Scanner, ByteOrderMark) {
  for (Pos start : {Pos{1, 1, 0}, Pos{5, 3, 10}}) {
    // The literal is split because a hex escape takes in all hex digits that follow, and the a
    // would become part of \xBF.
    Tokens toks = scanTokens("\xEF\xBB\xBF" "a = 1", "t.zeft", start, scanModeNormal);
    ASSERT_EQ(toks.size(), 4u);
    // The mark moves the byte by 3 but leaves the column alone: from {5, 3, 10} the a runs from
    // column 3, byte 13 to column 4, byte 14.
    ExpectRange(toks[0], {start.Line, start.Column, start.Byte + 3}, {start.Line, start.Column + 1, start.Byte + 4});
    ExpectRange(toks[2], {start.Line, start.Column + 4, start.Byte + 7}, {start.Line, start.Column + 5, start.Byte + 8});
  }
  // A mark anywhere else is an ordinary character.
  Tokens toks = scanTokens("a\xEF\xBB\xBF", "t.zeft", Pos{1, 1, 0}, scanModeNormal);
  EXPECT_EQ(Describe(toks), Describe(std::vector<Tok>{{TokenIdent, "a"}, {TokenInvalid, "\xEF\xBB\xBF"}, kEOF}));
}

// Calls emitToken without the scanner, so the position arithmetic is tested on its own, with a
// token that holds a line end.
TEST(Scanner, EmitTokenSpansLines) {
  tokenAccum acc;
  acc.FileName = "t.zeft";
  acc.SourceBytes = "# abcd\n";
  acc.CurrentPos = Pos{3, 7, 40};
  // Equals the byte of CurrentPos, because offset 0 of SourceBytes is where this source begins.
  acc.ByteBase = 40;
  acc.emitToken(TokenComment, 0, 7);
  ASSERT_EQ(acc.Emitted.size(), 1u);
  ExpectRange(acc.Emitted[0], {3, 7, 40}, {4, 1, 47});
  // The accumulator has to move on to the token's end, as the next token's position is counted
  // from there.
  EXPECT_EQ(acc.CurrentPos, (Pos{4, 1, 47}));
}

TEST(Scanner, TokenTypeNames) {
  EXPECT_EQ(TokenTypeName(TokenIdent), "TokenIdent");
  EXPECT_EQ(TokenTypeName(TokenBadUTF8), "TokenBadUTF8");
  EXPECT_EQ(TokenTypeName(TokenTemplateSeqEnd), "TokenTemplateSeqEnd");
  // A value with no name of its own is shown as its number.
  EXPECT_EQ(TokenTypeName(static_cast<TokenType>(7)), "TokenType(7)");
  // Checks only the numeric value; the sequence cases expect "**" to scan as two TokenStar.
  EXPECT_EQ(static_cast<int32_t>(TokenStarStar), 0x279A);
}

TEST(ScannerDeathTest, InvalidMode) {
  // The cast is well defined because scanMode has a fixed underlying type, which lets it hold any
  // int. EXPECT_DEATH runs the call in a child process, so the abort does not end the test run,
  // and matches the message against its stderr.
  EXPECT_DEATH(scanTokens("a", "t.zeft", Pos{1, 1, 0}, static_cast<scanMode>(2)), "invalid scanMode");
}

}  // namespace
}  // namespace zeft::zeftsyntax
