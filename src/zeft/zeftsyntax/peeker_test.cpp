#include "zeft/zeftsyntax/peeker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "zeft/zeftsyntax/scanner.h"

namespace zeft::zeftsyntax {
namespace {

// Produces an unpacked list, so these tests run the cursor over TokenList. The tokens view into
// src, which therefore has to outlive the peeker or parser built from them.
Tokens Scan(std::string_view src) { return scanTokens(src, "p.zeft", Pos{1, 1, 0}, scanModeNormal); }

// Includes the end token in the result and must stop there, because Read keeps returning it.
std::vector<std::string> ReadAll(peeker& p) {
  std::vector<std::string> out;
  for (;;) {
    Token t = p.Read();
    out.push_back(TokenTypeName(t.Type) + " " + base::Quote(t.Bytes));
    if (t.Type == TokenEOF) return out;
  }
}

// The cases cover a CR LF comment becoming a single "\n" newline, a final comment without a line
// feed giving none, newlines hidden by the flag, and two newlines in a row staying two tokens.
TEST(Peeker, CommentsAndNewlines) {
  struct Case {
    std::string src;
    bool newlines;
    std::vector<std::string> want;
  } cases[] = {
      {"a = 1 # c\r\nb", true,
       {"TokenIdent \"a\"", "TokenEqual \"=\"", "TokenNumberLit \"1\"", "TokenNewline \"\\n\"", "TokenIdent \"b\"",
        "TokenEOF \"\""}},
      {"a /* x */ b // y", true, {"TokenIdent \"a\"", "TokenIdent \"b\"", "TokenEOF \"\""}},
      {"a\n# c\nb\n", false, {"TokenIdent \"a\"", "TokenIdent \"b\"", "TokenEOF \"\""}},
      {"a\n\nb", true, {"TokenIdent \"a\"", "TokenNewline \"\\n\"", "TokenNewline \"\\n\"", "TokenIdent \"b\"",
                        "TokenEOF \"\""}},
  };
  for (const auto& c : cases) {
    peeker p(Scan(c.src));
    // The stack starts with true, so only the hiding case needs a push.
    if (!c.newlines) p.PushIncludeNewlines(false);
    EXPECT_EQ(ReadAll(p), c.want) << base::Quote(c.src);
  }
}

TEST(Peeker, SynthesizedNewlineCoversTheComment) {
  peeker p(Scan("a # c\r\n"));
  p.Read();
  Token nl = p.Read();
  EXPECT_EQ(nl.Type, TokenNewline);
  EXPECT_EQ(nl.Bytes, "\n");
  EXPECT_EQ(nl.Range, (Range{"p.zeft", {1, 3, 2}, {2, 1, 7}}));
  // The most recently read token is the comment itself.
  EXPECT_EQ(p.PrevRange(), nl.Range);
}

// The comment fills bytes 0 to 6 and a space follows, which puts the identifier at byte 8 and the
// end of input at byte 9, column 10.
TEST(Peeker, EndOfInputRepeatsAndPrevRange) {
  peeker p(Scan("/* c */ a"));
  EXPECT_EQ(p.PrevRange().Start.Byte, 8);  // the first significant token, before any read
  EXPECT_EQ(p.Peek().Type, TokenIdent);
  EXPECT_EQ(p.Read().Type, TokenIdent);
  EXPECT_EQ(p.PrevRange().Start.Byte, 8);
  // Position stays at the list's size after the first end token, so repeated reads change nothing.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(p.Read().Type, TokenEOF);
    EXPECT_EQ(p.Peek().Type, TokenEOF);
  }
  EXPECT_EQ(p.PrevRange(), (Range{"p.zeft", {1, 10, 9}, {1, 10, 9}}));
}

// Each scope pops its own flag on leaving, so the outer value returns in reverse order and the
// final assertion finds the initial element alone.
TEST(Peeker, NewlineStack) {
  peeker p(Scan("a\nb"));
  {
    includeNewlinesScope scope(p, false);
    EXPECT_FALSE(p.includingNewlines());
    {
      includeNewlinesScope inner(p, true);
      EXPECT_TRUE(p.includingNewlines());
    }
    EXPECT_FALSE(p.includingNewlines());
  }
  EXPECT_TRUE(p.includingNewlines());
  p.AssertEmptyIncludeNewlinesStack();
}

// Pushes without a scope so that nothing removes the flag. The expected text shows the initial
// true first and the pushed false after it.
TEST(PeekerDeathTest, UnbalancedStack) {
  peeker p(Scan("a"));
  p.PushIncludeNewlines(false);
  EXPECT_DEATH(p.AssertEmptyIncludeNewlinesStack(), "non-empty IncludeNewlinesStack after parse: \\[\\]bool\\{true, false\\}");
}

// Covers both directions of the plain pairs, the two template openers that share a closer, and a
// kind that has no partner.
TEST(Recovery, OppositeBracket) {
  struct Case {
    TokenType t, want;
  } cases[] = {
      {TokenOParen, TokenCParen},          {TokenCParen, TokenOParen},     {TokenOBrack, TokenCBrack},
      {TokenCBrack, TokenOBrack},          {TokenOBrace, TokenCBrace},     {TokenCBrace, TokenOBrace},
      {TokenOQuote, TokenCQuote},          {TokenCQuote, TokenOQuote},     {TokenOHeredoc, TokenCHeredoc},
      {TokenCHeredoc, TokenOHeredoc},      {TokenTemplateInterp, TokenTemplateSeqEnd},
      {TokenTemplateControl, TokenTemplateSeqEnd}, {TokenTemplateSeqEnd, TokenTemplateInterp},
      {TokenIdent, TokenNil},
  };
  for (const auto& c : cases) EXPECT_EQ(oppositeBracket(c.t), c.want) << TokenTypeName(c.t);
}

// The cases are a nested pair, an input that ends before the closer, a template sequence and a
// stray closer of another kind. In the third, the scanner is already inside an interpolation, so
// "%{" becomes a percent sign and a brace. The first "}" is then an ordinary brace, and the second
// one ends the sequence.
TEST(Recovery, SkipsToTheMatchingCloser) {
  struct Case {
    std::string src;
    int readFirst;  // tokens read before recovering
    TokenType end;
    TokenType stoppedAt;
    std::string next;  // bytes of the next token after recovery
  } cases[] = {
      {"( a ( b ) c ) d", 1, TokenCParen, TokenCParen, "d"},
      {"( a ( b ) c", 1, TokenCParen, TokenEOF, ""},
      {"\"${ a %{ if b } c } d\" e", 2, TokenTemplateSeqEnd, TokenTemplateSeqEnd, " d"},
      {"[ a ) ] b", 1, TokenCBrack, TokenCBrack, "b"},
  };
  for (const auto& c : cases) {
    parser p(Scan(c.src));
    // recover assumes its opener is already consumed. The template case reads two tokens, the
    // quote and the interpolation opener.
    for (int i = 0; i < c.readFirst; i++) p.Read();
    EXPECT_FALSE(p.recovery());
    Token stopped = p.recover(c.end);
    EXPECT_TRUE(p.recovery());
    EXPECT_EQ(stopped.Type, c.stoppedAt) << c.src;
    EXPECT_EQ(p.Peek().Bytes, c.next) << c.src;
  }
}

// recoverOver passes "x" and the outer brace, then counts the inner pair, so it stops after the
// second closing brace with "y" next.
TEST(Recovery, OverAndAfterBodyItem) {
  parser over(Scan("x { a { b } } y"));
  over.recoverOver(TokenOBrace);
  EXPECT_EQ(over.Peek().Bytes, "y");

  struct Case {
    std::string src;
    std::string next;
  } cases[] = {
      {"= [1,\n2]\nb", "b"},
      {"= (1\n]\nc", "c"},
      {"= 1 2 3\nd", "d"},
      {"= \"${ {\n} }\"\ne", "e"},
      {"= f(", ""},
  };
  for (const auto& c : cases) {
    parser p(Scan(c.src));
    // recoverAfterBodyItem needs visible newlines to find the end of an item. In the cases, line
    // breaks inside open brackets or an interpolation do not count, and the unclosed call runs to
    // the end of the file.
    p.Peeker().PushIncludeNewlines(true);
    p.recoverAfterBodyItem();
    EXPECT_TRUE(p.recovery());
    EXPECT_EQ(p.Peek().Bytes, c.next) << base::Quote(c.src);
    p.Peeker().PopIncludeNewlines();
  }
}

// rangeEnd is the byte after the last token the parser itself read. With a raw line break in the
// string it is 3, the end of that break, although recovery goes on past the closing quote. An
// unknown escape keeps its letter, giving "aqb", and the wrong token "foo" is consumed.
TEST(QuotedStringLiteral, Parses) {
  struct Case {
    std::string src;
    std::string text;
    int64_t rangeEnd;
    std::vector<std::string> details;
    std::string next;
  } cases[] = {
      {"\"a\\nb\" x", "a\nb", 6, {}, "x"},
      {"\"a${b}c\" x",
       "a${ ... }c",
       8,
       {"Template sequences are not allowed in this string. To include a literal \"$\", double it (as \"$$\") to "
        "escape it."},
       "x"},
      {"\"a%{ if b }c\"", "a%{ ... }c", 13,
       {"Template sequences are not allowed in this string. To include a literal \"%\", double it (as \"%%\") to "
        "escape it."},
       ""},
      {"\"abc", "abc", 4, {"Unable to find the closing quote mark before the end of the file."}, ""},
      {"foo", "", 3, {"A quoted string is required here."}, ""},
      {"\"a\nb\" c", "a", 3, {"This item is not valid in a string literal."}, "c"},
      {"\"a\\qb\"", "aqb", 6, {"The symbol \"q\" is not a valid escape sequence selector."}, ""},
  };
  for (const auto& c : cases) {
    parser p(Scan(c.src));
    auto [text, rng, diags] = p.parseQuotedStringLiteral();
    EXPECT_EQ(text, c.text) << base::Quote(c.src);
    EXPECT_EQ(rng.Start.Byte, 0);
    EXPECT_EQ(rng.End.Byte, c.rangeEnd) << base::Quote(c.src);
    ASSERT_EQ(diags.size(), c.details.size()) << base::Quote(c.src) << ": " << diags.Error();
    for (size_t i = 0; i < diags.size(); i++) EXPECT_EQ(diags[i]->Detail, c.details[i]);
    EXPECT_EQ(p.Peek().Bytes, c.next) << base::Quote(c.src);
  }
}

TEST(QuotedStringLiteral, SubjectsAndContexts) {
  parser p(Scan("\"a${b}c\""));
  auto [text, rng, diags] = p.parseQuotedStringLiteral();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Summary, "Invalid string literal");
  // The subject is the two-byte opener at bytes 2 to 4, while the context reaches back to the
  // opening quote.
  EXPECT_EQ(*diags[0]->Subject, (Range{"p.zeft", {1, 3, 2}, {1, 5, 4}}));
  EXPECT_EQ(*diags[0]->Context, (Range{"p.zeft", {1, 1, 0}, {1, 5, 4}}));
  EXPECT_TRUE(p.recovery());

  parser q(Scan("\"abc"));
  auto [t2, r2, d2] = q.parseQuotedStringLiteral();
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0]->Summary, "Unterminated string literal");
  // The end token has no width, so the subject starts and ends at byte 4.
  EXPECT_EQ(*d2[0]->Subject, (Range{"p.zeft", {1, 5, 4}, {1, 5, 4}}));
  EXPECT_EQ(*d2[0]->Context, (Range{"p.zeft", {1, 1, 0}, {1, 5, 4}}));
  // The unterminated path stops at the end token without calling recover, so the flag stays clear.
  EXPECT_FALSE(q.recovery());
}

TEST(Lex, EntryPointsReportInvalidCharacters) {
  auto [toks, diags] = LexConfig("a = 1;", "l.zeft", Pos{1, 1, 0});
  // Three tokens for the attribute, one for the rejected semicolon and one for the end.
  EXPECT_EQ(toks.size(), 5u);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Summary, "Invalid character");

  auto [ttoks, tdiags] = LexTemplate("a;${b}", "l.zeft", Pos{1, 1, 0});
  // The same semicolon is plain text in a template, so it joins the literal and causes no
  // diagnostic.
  EXPECT_EQ(ttoks[0].Type, TokenStringLit);
  EXPECT_TRUE(tdiags.empty());

  // A single ampersand is scanned as a token of its own kind and rejected afterwards by the token
  // check.
  auto [etoks, ediags] = LexExpression("a & b", "l.zeft", Pos{1, 1, 0});
  ASSERT_EQ(ediags.size(), 1u);
  EXPECT_EQ(ediags[0]->Summary, "Unsupported operator");
}

}  // namespace
}  // namespace zeft::zeftsyntax
