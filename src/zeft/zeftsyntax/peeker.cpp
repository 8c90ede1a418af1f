/*
 * Turns source text into tokens and steps a parser through them, including the skipping it does
 * after a syntax error. The Lex functions scan and then collect problems from the tokens. The
 * cursor hides comments, and hides newlines too unless the top of IncludeNewlinesStack is true, so
 * the same token list reads differently inside and outside brackets. The recovery procedures and
 * the quoted string parser consume tokens through Read and therefore see that filtered stream.
 * Recovery depends on the list ending in TokenEOF, which stops its loops.
 */
#include "zeft/zeftsyntax/peeker.h"

#include <cstdio>
#include <cstdlib>

#include "base/fmt.h"
#include "zeft/zeftsyntax/scanner.h"
#include "zeft/zeftsyntax/strlit.h"

namespace zeft::zeftsyntax {
namespace {

// For broken internal invariants such as an unbalanced newline stack. Bad input is reported
// through Diagnostics instead.
[[noreturn]] void Panic(const std::string& msg) {
  std::fprintf(stderr, "panic: %s\n", msg.c_str());
  std::abort();
}

// Rejected characters stay in the returned list as tokens, so parsing can go on after the
// diagnostics: "a = 1;" gives five tokens, counting the semicolon and the end.
std::pair<Tokens, Diagnostics> Lex(std::string_view src, const zeft::FileName& filename, Pos start, scanMode mode) {
  Tokens tokens = scanTokens(src, filename, start, mode);
  Diagnostics diags = checkInvalidTokens(tokens);
  return {std::move(tokens), std::move(diags)};
}

}  // namespace

std::pair<Tokens, Diagnostics> LexConfig(std::string_view src, const zeft::FileName& filename, Pos start) {
  return Lex(src, filename, start, scanModeNormal);
}

std::pair<Tokens, Diagnostics> LexExpression(std::string_view src, const zeft::FileName& filename, Pos start) {
  return Lex(src, filename, start, scanModeNormal);
}

std::pair<Tokens, Diagnostics> LexTemplate(std::string_view src, const zeft::FileName& filename, Pos start) {
  return Lex(src, filename, start, scanModeTemplate);
}

// Does not move the cursor: the caller stores the returned index in Position to consume the token.
// Skipped comments and newlines are covered by that index.
std::pair<Token, size_t> peeker::nextToken() const {
  const bool newlines = includingNewlines();
  const size_t n = count();
  for (size_t i = Position; i < n;) {
    const TokenType type = typeAt(i);
    i++;
    switch (type) {
      case TokenNewline:
        if (newlines) return {tokenAt(i - 1), i};
        continue;
      case TokenComment:
        // A block comment does not end in a line feed, so it vanishes even where newlines count.
        // So does a line comment that ends the input without one.
        if (newlines) {
          const std::string_view bytes = bytesAt(i - 1);
          if (!bytes.empty() && bytes.back() == '\n') {
            // A line comment still ends its line.
            Token t = tokenAt(i - 1);
            // The bytes are cut to the final "\n", even after CR LF, while the range still covers
            // the whole comment.
            return {Token{TokenNewline, bytes.substr(bytes.size() - 1), std::move(t.Range)}, i};
          }
        }
        continue;
      default:
        return {tokenAt(i - 1), i};
    }
  }
  // Reached once TokenEOF has been consumed. The constructors guarantee a last token, so n - 1 is
  // valid, and further reads repeat the end without moving.
  return {tokenAt(n - 1), n};
}

// Applies the same filter as nextToken without building a Token. The two must stay in step, or
// PeekType would announce a token that Read does not return.
std::pair<size_t, size_t> peeker::nextPositionFrom(size_t from) const {
  const bool newlines = includingNewlines();
  const size_t n = count();
  for (size_t i = from; i < n; i++) {
    switch (typeAt(i)) {
      case TokenNewline:
        if (newlines) return {i, i + 1};
        continue;
      case TokenComment:
        if (newlines) {
          const std::string_view bytes = bytesAt(i);
          if (!bytes.empty() && bytes.back() == '\n') return {i, i + 1};
        }
        continue;
      default:
        return {i, i + 1};
    }
  }
  return {n, n};
}

TokenType peeker::PeekType() const {
  const size_t at = nextPosition().first;
  // Position equals the count after the end was read, so the last token's kind, TokenEOF, is
  // reported again.
  if (at >= count()) return typeAt(count() - 1);
  // A comment found here is one that ends its line.
  const TokenType type = typeAt(at);
  return type == TokenComment ? TokenNewline : type;
}

// For "a = 1" at the start, the first search gives index 0 and the next position 1, and the second
// search from 1 finds TokenEqual. Both use the current newline flag.
TokenType peeker::PeekTypeAfterNext() const {
  const size_t after = nextPosition().second;
  const size_t at = nextPositionFrom(after).first;
  if (at >= count()) return typeAt(count() - 1);
  const TokenType type = typeAt(at);
  return type == TokenComment ? TokenNewline : type;
}

// The token is fetched before releaseBehind frees packed tokens. That call keeps the one at
// Position - 1, which PrevRange needs.
Token peeker::Read() {
  auto [tok, next] = nextToken();
  Position = next;
  releaseBehind();
  return tok;
}

zeft::Range peeker::PrevRange() const {
  if (Position == 0) return NextRange();
  return packed_ ? Packed.RangeAt(Position - 1) : TokenList[Position - 1].Range;
}

bool peeker::PopIncludeNewlines() {
  // The initial element has to stay, since includingNewlines reads the back of the stack
  // unconditionally.
  if (IncludeNewlinesStack.size() <= 1) Panic("PopIncludeNewlines with only the initial element left");
  const bool top = IncludeNewlinesStack.back();
  IncludeNewlinesStack.pop_back();
  return top;
}

// The message lists the flags from the bottom of the stack to the top.
void peeker::AssertEmptyIncludeNewlinesStack() const {
  if (IncludeNewlinesStack.size() == 1) return;
  std::string flags;
  for (size_t i = 0; i < IncludeNewlinesStack.size(); i++) {
    if (i) flags += ", ";
    flags += IncludeNewlinesStack[i] ? "true" : "false";
  }
  Panic(base::Sprintf("non-empty IncludeNewlinesStack after parse: %s", "[]bool{" + flags + "}"));
}

// Not fully symmetric: both template openers map to TokenTemplateSeqEnd, but that maps back to
// TokenTemplateInterp alone. Callers that match openers must treat TokenTemplateControl
// themselves.
TokenType oppositeBracket(TokenType t) {
  switch (t) {
    case TokenOParen:
      return TokenCParen;
    case TokenCParen:
      return TokenOParen;
    case TokenOBrack:
      return TokenCBrack;
    case TokenCBrack:
      return TokenOBrack;
    case TokenOBrace:
      return TokenCBrace;
    case TokenCBrace:
      return TokenOBrace;
    case TokenOQuote:
      return TokenCQuote;
    case TokenCQuote:
      return TokenOQuote;
    case TokenOHeredoc:
      return TokenCHeredoc;
    case TokenCHeredoc:
      return TokenOHeredoc;
    case TokenTemplateInterp:
    case TokenTemplateControl:
      return TokenTemplateSeqEnd;
    case TokenTemplateSeqEnd:
      return TokenTemplateInterp;
    default:
      return TokenNil;
  }
}

// The caller has already read the opener, so depth starts at zero. After the first parenthesis of
// "( a ( b ) c ) d", nest goes to 1, back to 0, and the last closer returns with "d" next.
// Brackets of other kinds are ignored.
Token parser::recover(TokenType end) {
  const TokenType start = oppositeBracket(end);
  setRecovery();
  int64_t nest = 0;
  for (;;) {
    Token tok = Read();
    TokenType ty = tok.Type;
    // Both openers share one closer, so a nested control sequence must count too, or its closer
    // would end the recovery early.
    if (end == TokenTemplateSeqEnd && ty == TokenTemplateControl) ty = TokenTemplateInterp;
    if (ty == TokenEOF) return tok;
    if (ty == start) {
      nest++;
    } else if (ty == end) {
      if (nest < 1) return tok;
      nest--;
    }
  }
}

// Reading the opener here gives recover the depth it expects. If the end comes first, recover
// reads TokenEOF again and returns at once.
void parser::recoverOver(TokenType start) {
  const TokenType end = oppositeBracket(start);
  for (;;) {
    const Token tok = Read();
    if (tok.Type == start || tok.Type == TokenEOF) break;
  }
  recover(end);
}

// The newline flag must be true on entry. With newlines hidden, the search would run to the end of
// the file.
void parser::recoverAfterBodyItem() {
  setRecovery();
  std::vector<TokenType> open;
  for (;;) {
    const Token tok = Read();
    switch (tok.Type) {
      case TokenNewline:
        if (open.empty()) return;
        break;
      case TokenEOF:
        return;
      case TokenOBrace:
      case TokenOBrack:
      case TokenOParen:
      case TokenOQuote:
      case TokenOHeredoc:
      case TokenTemplateInterp:
      case TokenTemplateControl:
        open.push_back(tok.Type);
        break;
      case TokenCBrace:
      case TokenCBrack:
      case TokenCParen:
      case TokenCQuote:
      case TokenCHeredoc: {
        const TokenType opener = oppositeBracket(tok.Type);
        // A closer also discards unclosed openers inside its pair, and one without a partner
        // empties the stack. In "= (1\n]\nc" the bracket drops the parenthesis, so the second
        // newline ends the item.
        while (!open.empty()) {
          const TokenType popped = open.back();
          open.pop_back();
          if (popped == opener) break;
        }
        break;
      }
      // Handled apart from the other closers because oppositeBracket would name just one of the
      // two possible openers.
      case TokenTemplateSeqEnd:
        while (!open.empty()) {
          const TokenType popped = open.back();
          open.pop_back();
          if (popped == TokenTemplateInterp || popped == TokenTemplateControl) break;
        }
        break;
      default:
        break;
    }
  }
}

// Consumes the first token even when it is not a quote. The text gathered so far is returned
// alongside any errors.
std::tuple<std::string, zeft::Range, Diagnostics> parser::parseQuotedStringLiteral() {
  Diagnostics diags;
  const Token oQuote = Read();
  if (oQuote.Type != TokenOQuote) {
    diags.Append(NewError("Invalid string literal", "A quoted string is required here.", oQuote.Range));
    return {std::string(), oQuote.Range, std::move(diags)};
  }

  std::string out;
  zeft::Range last = oQuote.Range;
  for (bool done = false; !done;) {
    const Token tok = Read();
    // Set before the switch, so the returned range ends at an offending token and not where
    // recovery stops.
    last = tok.Range;
    switch (tok.Type) {
      case TokenQuotedLit: {
        auto [text, litDiags] = ParseStringLiteralToken(tok);
        out += text;
        diags.Extend(litDiags);
        break;
      }
      case TokenTemplateInterp:
      case TokenTemplateControl: {
        const char* which = tok.Type == TokenTemplateInterp ? "$" : "%";
        diags.Append(NewError("Invalid string literal",
                              base::Sprintf("Template sequences are not allowed in this string. To include a literal "
                                            "%q, double it (as \"%s%s\") to escape it.",
                                            which, which, which),
                              tok.Range, RangeBetween(oQuote.Range, tok.Range)));
        // A placeholder stands in for the sequence, so "a${b}c" yields the text a${ ... }c. After
        // recover, the loop goes on with the rest of the string.
        out += which;
        out += "{ ... }";
        recover(TokenTemplateSeqEnd);
        break;
      }
      case TokenCQuote:
        done = true;
        break;
      case TokenEOF:
        diags.Append(NewError("Unterminated string literal",
                              "Unable to find the closing quote mark before the end of the file.", tok.Range,
                              RangeBetween(oQuote.Range, tok.Range)));
        done = true;
        break;
      default:
        diags.Append(NewError("Invalid string literal", "This item is not valid in a string literal.", tok.Range,
                              RangeBetween(oQuote.Range, tok.Range)));
        // Skips past the closing quote, so the text keeps just what came before the bad item.
        recover(TokenCQuote);
        done = true;
        break;
    }
  }
  return {std::move(out), RangeBetween(oQuote.Range, last), std::move(diags)};
}

}  // namespace zeft::zeftsyntax
