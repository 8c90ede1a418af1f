/*
 * Gives tokens their names and source ranges, and turns tokens the language rejects into
 * diagnostics. emitToken is called for one token after another and carries the position forward in
 * CurrentPos, so tokens must come in source order. The finished list, plain or packed, then goes
 * to checkInvalidTokens; both overloads share one routine, which limits how often most kinds of
 * problem are repeated.
 */
#include "zeft/zeftsyntax/token.h"

#include <algorithm>

#include "base/fmt.h"
#include "zeft/zeftsyntax/unicode.h"

namespace zeft::zeftsyntax {

// The macro turns each enumerator's identifier into its name, so a new enumerator needs a line
// here; without one it falls through to the numeric form.
std::string TokenTypeName(TokenType t) {
  switch (t) {
#define ZEFT_TOKEN_NAME(n) \
  case n:                  \
    return #n;
    ZEFT_TOKEN_NAME(TokenNil)
    ZEFT_TOKEN_NAME(TokenNewline)
    ZEFT_TOKEN_NAME(TokenBang)
    ZEFT_TOKEN_NAME(TokenPercent)
    ZEFT_TOKEN_NAME(TokenBitwiseAnd)
    ZEFT_TOKEN_NAME(TokenApostrophe)
    ZEFT_TOKEN_NAME(TokenOParen)
    ZEFT_TOKEN_NAME(TokenCParen)
    ZEFT_TOKEN_NAME(TokenStar)
    ZEFT_TOKEN_NAME(TokenPlus)
    ZEFT_TOKEN_NAME(TokenComma)
    ZEFT_TOKEN_NAME(TokenMinus)
    ZEFT_TOKEN_NAME(TokenDot)
    ZEFT_TOKEN_NAME(TokenSlash)
    ZEFT_TOKEN_NAME(TokenColon)
    ZEFT_TOKEN_NAME(TokenSemicolon)
    ZEFT_TOKEN_NAME(TokenLessThan)
    ZEFT_TOKEN_NAME(TokenEqual)
    ZEFT_TOKEN_NAME(TokenGreaterThan)
    ZEFT_TOKEN_NAME(TokenQuestion)
    ZEFT_TOKEN_NAME(TokenComment)
    ZEFT_TOKEN_NAME(TokenOHeredoc)
    ZEFT_TOKEN_NAME(TokenIdent)
    ZEFT_TOKEN_NAME(TokenNumberLit)
    ZEFT_TOKEN_NAME(TokenQuotedLit)
    ZEFT_TOKEN_NAME(TokenStringLit)
    ZEFT_TOKEN_NAME(TokenOBrack)
    ZEFT_TOKEN_NAME(TokenCBrack)
    ZEFT_TOKEN_NAME(TokenBitwiseXor)
    ZEFT_TOKEN_NAME(TokenBacktick)
    ZEFT_TOKEN_NAME(TokenCHeredoc)
    ZEFT_TOKEN_NAME(TokenOBrace)
    ZEFT_TOKEN_NAME(TokenBitwiseOr)
    ZEFT_TOKEN_NAME(TokenCBrace)
    ZEFT_TOKEN_NAME(TokenBitwiseNot)
    ZEFT_TOKEN_NAME(TokenOQuote)
    ZEFT_TOKEN_NAME(TokenCQuote)
    ZEFT_TOKEN_NAME(TokenTemplateControl)
    ZEFT_TOKEN_NAME(TokenEllipsis)
    ZEFT_TOKEN_NAME(TokenFatArrow)
    ZEFT_TOKEN_NAME(TokenTemplateSeqEnd)
    ZEFT_TOKEN_NAME(TokenAnd)
    ZEFT_TOKEN_NAME(TokenOr)
    ZEFT_TOKEN_NAME(TokenTemplateInterp)
    ZEFT_TOKEN_NAME(TokenEqualOp)
    ZEFT_TOKEN_NAME(TokenNotEqual)
    ZEFT_TOKEN_NAME(TokenLessThanEq)
    ZEFT_TOKEN_NAME(TokenGreaterThanEq)
    ZEFT_TOKEN_NAME(TokenEOF)
    ZEFT_TOKEN_NAME(TokenTabs)
    ZEFT_TOKEN_NAME(TokenQuotedNewline)
    ZEFT_TOKEN_NAME(TokenStarStar)
    ZEFT_TOKEN_NAME(TokenDoubleColon)
    ZEFT_TOKEN_NAME(TokenInvalid)
    ZEFT_TOKEN_NAME(TokenBadUTF8)
#undef ZEFT_TOKEN_NAME
  }
  return base::Sprintf("TokenType(%d)", static_cast<int64_t>(t));
}

// Offsets index SourceBytes, while the positions stored in the token also include ByteBase.
// startOffset must not lie before the end of the previous token. If that token ended at column 2,
// byte 1, and this one starts at byte 2, its column is 3.
void tokenAccum::emitToken(TokenType type, size_t startOffset, size_t endOffset) {
  Pos start;
  // The gap since the previous token holds no line end, so the line carries over unchanged.
  start.Line = CurrentPos.Line;
  const int64_t startByte = static_cast<int64_t>(startOffset) + ByteBase;
  // Only blanks are skipped between tokens, one column each.
  start.Column = CurrentPos.Column + (startByte - CurrentPos.Byte);
  start.Byte = startByte;

  const std::string_view bytes = SourceBytes.substr(startOffset, endOffset - startOffset);
  Pos end = start;
  for (size_t i = 0; i < bytes.size();) {
    size_t next = NextGraphemeEnd(bytes, i);
    // In a quoted string a backslash belongs to an escape: no cluster takes
    // it in, not even after a character that joins what follows it (a
    // prepended concatenation mark such as U+0600).
    if (type == TokenQuotedLit) next = i + std::min(next - i, bytes.substr(i, next - i).find('\\', 1));
    const std::string_view cluster = bytes.substr(i, next - i);
    // A lone CR does not end a line here; it takes one column like other clusters.
    if (cluster == "\n" || cluster == "\r\n") {
      end.Line++;
      end.Column = 1;
    } else {
      end.Column++;
    }
    i = next;
  }
  end.Byte = static_cast<int64_t>(endOffset) + ByteBase;

  if (Packed) {
    Packed->Push(Packed->Pack(type, startOffset, endOffset, start, end));
  } else {
    Emitted.push_back(Token{type, bytes, zeft::Range{FileName, start, end}});
  }
  // The next token's start is measured from here, so this has to happen in both storage modes.
  CurrentPos = end;
}

namespace {

// Reports the tokens that are never valid; tokenAt(i) gives the i'th token,
// asked for only when it is reported.
template <class TypeAt, class TokenAt>
Diagnostics checkInvalid(size_t count, TypeAt typeAt, TokenAt tokenAt) {
  Diagnostics diags;
  // These counters run over the whole token list, not over a line or a group of adjacent tokens.
  int bitwise = 0, apostrophes = 0, backticks = 0, semicolons = 0, badUTF8 = 0;
  size_t i = 0;
  auto report = [&](const char* summary, std::string detail) {
    // Reads the loop's i by reference, so the range is that of the token being looked at.
    diags.Append(NewError(summary, std::move(detail), tokenAt(i).Range));
  };
  auto reportEncoding = [&] {
    // One encoding report is enough for a whole text, however many malformed bytes it has.
    if (badUTF8 == 0) {
      report("Invalid character encoding",
             "All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in your editor.");
    }
    badUTF8 = 1;
  };
  for (; i < count; i++) {
    const TokenType type = typeAt(i);
    switch (type) {
      case TokenBitwiseAnd:
      case TokenBitwiseOr:
      case TokenBitwiseXor:
      case TokenBitwiseNot:
        // The limit of four is shared by all the bitwise operators: "& | ^ ~ &" reports the first
        // four tokens and not the last.
        if (bitwise < 4) {
          const char* suggestion = "";
          switch (type) {
            case TokenBitwiseAnd:
              suggestion = " Did you mean boolean AND (\"&&\")?";
              break;
            case TokenBitwiseOr:
              suggestion = " Did you mean boolean OR (\"||\")?";
              break;
            case TokenBitwiseNot:
              suggestion = " Did you mean boolean NOT (\"!\")?";
              break;
            // The exclusive-or token has no suggestion, so its message ends after the first
            // sentence.
            default:
              break;
          }
          report("Unsupported operator", base::Sprintf("Bitwise operators are not supported.%s", suggestion));
          bitwise++;
        }
        break;
      case TokenApostrophe:
        // Quotes tend to come in pairs, so only the opening one is reported. The counter goes 0,
        // 1, 2, 3 and stays at 3: the first and third apostrophes are reported, and the odd final
        // value silences the rest.
        if (apostrophes % 2 == 0) {
          report("Invalid character", "Single quotes are not valid. Use double quotes (\") to enclose strings.");
        }
        if (apostrophes <= 2) apostrophes++;
        break;
      case TokenBacktick:
        // Same rule as for apostrophes, but with its own counter, so interleaving the two kinds
        // does not upset either pairing.
        if (backticks % 2 == 0) {
          report("Invalid character",
                 "The \"`\" character is not valid. To create a multi-line string, use the \"heredoc\" syntax, "
                 "like \"<<EOT\".");
        }
        if (backticks <= 2) backticks++;
        break;
      case TokenSemicolon:
        if (semicolons == 0) {
          report("Invalid character",
                 "The \";\" character is not valid. Use newlines to separate arguments and blocks, and commas to "
                 "separate items in collection values.");
        }
        semicolons = 1;
        break;
      case TokenQuotedNewline:
        // Has no limit: each line end inside a quoted string gets its own report.
        report("Invalid multi-line string",
               "Quoted strings may not be split over multiple lines. To produce a multi-line string, either use "
               "the \\n escape to represent a newline character or use the \"heredoc\" multi-line template syntax.");
        break;
      case TokenInvalid:
        // The token must be exactly one curly quote (U+201C or U+201D), not merely begin with one.
        // The view stays valid after a rebuilt Token is gone, because it points into the source
        // text.
        if (const std::string_view b = tokenAt(i).Bytes; b == "\xE2\x80\x9C" || b == "\xE2\x80\x9D") {
          report("Invalid character",
                 "\"Curly quotes\" are not valid here. These can sometimes be inadvertently introduced when sharing "
                 "code via documents or discussion forums. It might help to replace the character with a "
                 "\"straight quote\".");
        } else {
          report("Invalid character", "This character is not used within the language.");
        }
        break;
      case TokenBadUTF8:
        reportEncoding();
        break;
      default:
        break;
    }
    // Where the scanner stopped early (a lone CR in template text, a sign at
    // the very end), the rest of the input is one token, the last before the
    // end; a malformed byte in it is still reported as one.
    if ((type == TokenInvalid || type == TokenStringLit) && i + 2 == count && HasMalformedByte(tokenAt(i).Bytes)) {
      // Comes in addition to the report made in the switch, so one invalid token can yield two
      // diagnostics. It still counts towards the single encoding report.
      reportEncoding();
    }
  }
  return diags;
}

}  // namespace

// Returns tokens by reference, so looking one up copies nothing.
Diagnostics checkInvalidTokens(const Tokens& tokens) {
  return checkInvalid(
      tokens.size(), [&](size_t i) { return tokens[i].Type; }, [&](size_t i) -> const Token& { return tokens[i]; });
}

// Reading the kind alone is cheap; a whole Token is rebuilt only where the check asks for its
// range or bytes.
Diagnostics checkInvalidTokens(const PackedTokens& tokens) {
  return checkInvalid(
      tokens.size(), [&](size_t i) { return tokens.TypeAt(i); }, [&](size_t i) { return tokens.At(i); });
}

}  // namespace zeft::zeftsyntax
