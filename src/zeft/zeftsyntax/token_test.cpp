/*
 * Checks which rejected tokens are reported, in what order, with what wording and at which byte.
 * Most cases run real source text through scanTokens and then checkInvalidTokens, so they depend
 * on how the scanner cuts the text as well; the last test builds its tokens by hand to control
 * their exact bytes.
 */
#include "zeft/zeftsyntax/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeft/zeftsyntax/scanner.h"

namespace zeft::zeftsyntax {
namespace {

struct Want {
  int64_t byte;  // start byte of the reported token
  std::string summary;
  std::string detail;
};

// The start position has byte 0, so an expected byte is simply an index into src. The tokens view
// src and are used up before this returns.
Diagnostics Check(const std::string& src) {
  return checkInvalidTokens(scanTokens(src, "t.zeft", Pos{1, 1, 0}, scanModeNormal));
}

// The expected details are spelled out in full and compared for equality, so a change of wording
// in checkInvalid has to be made here too.
const char* const kBitwise = "Bitwise operators are not supported.";
const char* const kAnd = "Bitwise operators are not supported. Did you mean boolean AND (\"&&\")?";
const char* const kOr = "Bitwise operators are not supported. Did you mean boolean OR (\"||\")?";
const char* const kNot = "Bitwise operators are not supported. Did you mean boolean NOT (\"!\")?";
const char* const kApostrophe = "Single quotes are not valid. Use double quotes (\") to enclose strings.";
const char* const kBacktick =
    "The \"`\" character is not valid. To create a multi-line string, use the \"heredoc\" syntax, like \"<<EOT\".";
const char* const kSemicolon =
    "The \";\" character is not valid. Use newlines to separate arguments and blocks, and commas to separate items "
    "in collection values.";
const char* const kQuotedNewline =
    "Quoted strings may not be split over multiple lines. To produce a multi-line string, either use the \\n escape "
    "to represent a newline character or use the \"heredoc\" multi-line template syntax.";
const char* const kCurly =
    "\"Curly quotes\" are not valid here. These can sometimes be inadvertently introduced when sharing code via "
    "documents or discussion forums. It might help to replace the character with a \"straight quote\".";
// The other outcome for an invalid token, used when its bytes are not exactly one curly quote.
const char* const kNotUsed = "This character is not used within the language.";
const char* const kEncoding =
    "All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in your editor.";

// The rows show the repeat limits at work. Six apostrophes at bytes 0, 2, 4 and so on give reports
// at 0 and 4 only, and mixing in backticks leaves each kind with its own first and third. In the
// quoted string, LF, a lone CR and CR LF each count as one line end, at bytes 2, 4 and 6. Two
// separate malformed bytes give a single encoding report.
TEST(CheckInvalidTokens, Reports) {
  struct Case {
    std::string src;
    std::vector<Want> want;
  } cases[] = {
      {"& & & & &",
       {{0, "Unsupported operator", kAnd},
        {2, "Unsupported operator", kAnd},
        {4, "Unsupported operator", kAnd},
        {6, "Unsupported operator", kAnd}}},
      {"& | ^ ~ &",
       {{0, "Unsupported operator", kAnd},
        {2, "Unsupported operator", kOr},
        {4, "Unsupported operator", kBitwise},
        {6, "Unsupported operator", kNot}}},
      {"' ' ' ' ' '", {{0, "Invalid character", kApostrophe}, {4, "Invalid character", kApostrophe}}},
      {"` ' ` ' ` ' `",
       {{0, "Invalid character", kBacktick},
        {2, "Invalid character", kApostrophe},
        {8, "Invalid character", kBacktick},
        {10, "Invalid character", kApostrophe}}},
      {"a; b;", {{1, "Invalid character", kSemicolon}}},
      {"\"a\nb\rc\r\nd\"",
       {{2, "Invalid multi-line string", kQuotedNewline},
        {4, "Invalid multi-line string", kQuotedNewline},
        {6, "Invalid multi-line string", kQuotedNewline}}},
      {"\xE2\x80\x9C" "a" "\xE2\x80\x9D", {{0, "Invalid character", kCurly}, {4, "Invalid character", kCurly}}},
      {"@ $", {{0, "Invalid character", kNotUsed}, {2, "Invalid character", kNotUsed}}},
      {"\x80 \xFF", {{0, "Invalid character encoding", kEncoding}}},
      // The rest of the input after a lone CR stopped the scanner.
      {"<<EOT\na\r\xFF\n", {{7, "Invalid character", kNotUsed}, {7, "Invalid character encoding", kEncoding}}},
      {"<<EOT\na\rb\n", {{7, "Invalid character", kNotUsed}}},
      {"a = 1 && b || !c", {}},
  };
  for (const auto& c : cases) {
    Diagnostics diags = Check(c.src);
    // A wrong count has to stop the test, because the loop reads c.want at the same index.
    ASSERT_EQ(diags.size(), c.want.size()) << c.src << ": " << diags.Error();
    for (size_t i = 0; i < diags.size(); i++) {
      EXPECT_EQ(diags[i]->Severity, DiagError);
      EXPECT_EQ(diags[i]->Summary, c.want[i].summary) << c.src;
      EXPECT_EQ(diags[i]->Detail, c.want[i].detail) << c.src;
      // Guards the dereference of Subject on the next line.
      ASSERT_TRUE(diags[i]->Subject);
      EXPECT_EQ(diags[i]->Subject->Start.Byte, c.want[i].byte) << c.src;
      // The reports set only a subject range, with no wider context around it.
      EXPECT_FALSE(diags[i]->Context);
    }
  }
}

// In a bare template the rest of the input after a lone CR is text, yet a
// malformed byte in it is still reported.
TEST(CheckInvalidTokens, MalformedByteAfterTemplateStop) {
  // In the first case the report is at byte 1, where the leftover token begins with the CR, and
  // not at the malformed byte 2. In the third, the byte at 0 has already used up the single
  // encoding report, so the one after the CR adds nothing. The second case has a well-formed
  // two-byte character, which must not be mistaken for a malformed one.
  struct Case {
    std::string src;
    int64_t byte;  // -1: nothing reported
  } cases[] = {{"a\r\xFF", 1}, {"a\rb\xC3\xA9", -1}, {"\xFF\r\xFF", 0}, {"a\r", -1}};
  for (const auto& c : cases) {
    Diagnostics diags = checkInvalidTokens(scanTokens(c.src, "t.zeft", Pos{1, 1, 0}, scanModeTemplate));
    if (c.byte < 0) {
      EXPECT_TRUE(diags.empty()) << c.src << ": " << diags.Error();
      // Skips the checks below, which need a diagnostic to look at.
      continue;
    }
    ASSERT_EQ(diags.size(), 1u) << c.src << ": " << diags.Error();
    EXPECT_EQ(diags[0]->Summary, "Invalid character encoding");
    EXPECT_EQ(diags[0]->Subject->Start.Byte, c.byte) << c.src;
  }
}

// The semicolon is the sixth character, so its range prints as columns 6-7. Comparing the whole
// rendered string also fixes how file, range, summary and detail are put together.
TEST(CheckInvalidTokens, SubjectAndText) {
  Diagnostics diags = Check("a = 1;");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags.Error(), std::string("t.zeft:1,6-7: Invalid character; ") + kSemicolon);
}

TEST(CheckInvalidTokens, CurlyQuoteOnlyWhenAlone) {
  // The rest of the input after the scanner stopped, beginning with a curly quote.
  const std::string src = "\xE2\x80\x9Cxyz";
  // Four characters in six bytes, hence the end at column 5, byte 6. The end token matters: with
  // it the invalid token is the last but one, so its bytes are also searched for malformed ones.
  Tokens toks{Token{TokenInvalid, src, Range{"t.zeft", {1, 1, 0}, {1, 5, 6}}},
              Token{TokenEOF, std::string_view(), Range{"t.zeft", {1, 5, 6}, {1, 5, 6}}}};
  Diagnostics diags = checkInvalidTokens(toks);
  // Exactly one report: the text is well-formed UTF-8, so no encoding error joins it.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]->Detail, kNotUsed);
}

}  // namespace
}  // namespace zeft::zeftsyntax
