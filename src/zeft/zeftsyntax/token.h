// Tokens of the native syntax.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/pos.h"

namespace zeft::zeftsyntax {

// The kind of a token. Each value is a code point: single-character
// punctuation uses its own character, other kinds a mnemonic letter or symbol.
enum TokenType : int32_t {
  TokenNil = 0,
  TokenNewline = '\n',
  TokenBang = '!',
  TokenPercent = '%',
  TokenBitwiseAnd = '&',
  TokenApostrophe = '\'',
  TokenOParen = '(',
  TokenCParen = ')',
  TokenStar = '*',
  TokenPlus = '+',
  TokenComma = ',',
  TokenMinus = '-',
  TokenDot = '.',
  TokenSlash = '/',
  TokenColon = ':',
  TokenSemicolon = ';',
  TokenLessThan = '<',
  TokenEqual = '=',
  TokenGreaterThan = '>',
  TokenQuestion = '?',
  TokenComment = 'C',
  TokenOHeredoc = 'H',
  TokenIdent = 'I',
  TokenNumberLit = 'N',
  TokenQuotedLit = 'Q',
  TokenStringLit = 'S',
  TokenOBrack = '[',
  TokenCBrack = ']',
  TokenBitwiseXor = '^',
  TokenBacktick = '`',
  TokenCHeredoc = 'h',
  TokenOBrace = '{',
  TokenBitwiseOr = '|',
  TokenCBrace = '}',
  TokenBitwiseNot = '~',
  TokenOQuote = 0x00AB,
  TokenCQuote = 0x00BB,
  TokenTemplateControl = 0x03BB,
  TokenEllipsis = 0x2026,
  TokenFatArrow = 0x21D2,
  TokenTemplateSeqEnd = 0x220E,
  TokenAnd = 0x2227,
  TokenOr = 0x2228,
  TokenTemplateInterp = 0x222B,
  TokenEqualOp = 0x2254,
  TokenNotEqual = 0x2260,
  TokenLessThanEq = 0x2264,
  TokenGreaterThanEq = 0x2265,
  TokenEOF = 0x2404,
  TokenTabs = 0x2409,
  TokenQuotedNewline = 0x2424,
  TokenStarStar = 0x279A,
  TokenDoubleColon = 0x2E2C,
  TokenInvalid = 0xFFFD,
  TokenBadUTF8 = 0x1F4A9,
};

// The type's name ("TokenIdent"); "TokenType(<n>)" for a value not in the enumeration.
std::string TokenTypeName(TokenType t);

// One lexical token. Bytes is a view into the scanned buffer, which must
// outlive the token.
struct Token {
  TokenType Type = TokenNil;
  std::string_view Bytes;
  zeft::Range Range;
};

using Tokens = std::vector<Token>;

// The scanner's accumulator: computes each emitted token's range.
struct tokenAccum {
  zeft::FileName FileName;
  std::string_view SourceBytes;  // byte-order mark already removed
  Pos CurrentPos;                // where the previous token ended
  Tokens Emitted;
  int64_t ByteBase = 0;  // added to an offset into SourceBytes to give a Byte position

  // Appends a token of SourceBytes[startOffset, endOffset) and advances CurrentPos.
  void emitToken(TokenType type, size_t startOffset, size_t endOffset);
};

// Diagnostics for tokens of characters and operators the language rejects.
Diagnostics checkInvalidTokens(const Tokens& tokens);

}  // namespace zeft::zeftsyntax
