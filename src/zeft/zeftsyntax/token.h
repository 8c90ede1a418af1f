// Tokens of the native syntax.
#pragma once

#include <cstdint>
#include <memory>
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

// A token as the parser keeps it: its kind and where it lies, in 28 bytes
// rather than a Token's 88. Offsets index the scanned bytes; lines count from
// the first line of the text and columns from the column it starts at (on
// its first line) or from 1.
struct PackedToken {
  TokenType Type;
  uint32_t StartOffset;
  uint32_t EndOffset;
  uint32_t StartLine;
  uint32_t StartColumn;
  uint32_t EndLine;
  uint32_t EndColumn;
};

// The tokens of one text, packed; each Token is rebuilt when asked for. The
// text and the file name must outlive them.
class PackedTokens {
 public:
  // Texts this long (or longer) do not fit and are scanned into Tokens.
  static constexpr size_t kMaxBytes = size_t{1} << 31;

  zeft::FileName FileName;
  std::string_view SourceBytes;  // byte-order mark already removed
  Pos Base;                      // where SourceBytes starts

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Tokens are kept in fixed-size chunks: growing never copies them or holds
  // two copies at once.
  void Push(const PackedToken& t) {
    if (count_ % kChunk == 0) {
      chunks_.push_back(std::make_unique_for_overwrite<PackedToken[]>(kChunk));
    }
    chunks_.back()[count_ % kChunk] = t;
    count_++;
  }
  const PackedToken& Get(size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  // Frees the chunks that hold only tokens before index i: a reader that
  // never goes back past i keeps only what is ahead of it. Reading a token
  // before i afterwards is a programming error.
  void ReleaseBefore(size_t i) {
    while (released_ < chunks_.size() && (released_ + 1) * kChunk <= i) {
      chunks_[released_++].reset();
    }
  }
  TokenType TypeAt(size_t i) const { return Get(i).Type; }
  std::string_view BytesAt(size_t i) const {
    const PackedToken& t = Get(i);
    return SourceBytes.substr(t.StartOffset, t.EndOffset - t.StartOffset);
  }
  zeft::Range RangeAt(size_t i) const {
    const PackedToken& t = Get(i);
    return zeft::Range{FileName, unpack(t.StartLine, t.StartColumn, t.StartOffset),
                       unpack(t.EndLine, t.EndColumn, t.EndOffset)};
  }
  Token At(size_t i) const { return Token{TypeAt(i), BytesAt(i), RangeAt(i)}; }

  // Packs a token whose positions lie within the text.
  PackedToken Pack(TokenType type, size_t startOffset, size_t endOffset, const Pos& start, const Pos& end) const {
    return PackedToken{type,
                       static_cast<uint32_t>(startOffset),
                       static_cast<uint32_t>(endOffset),
                       static_cast<uint32_t>(start.Line - Base.Line),
                       static_cast<uint32_t>(start.Column - columnBase(start.Line - Base.Line)),
                       static_cast<uint32_t>(end.Line - Base.Line),
                       static_cast<uint32_t>(end.Column - columnBase(end.Line - Base.Line))};
  }

 private:
  static constexpr size_t kChunk = 1024;
  std::vector<std::unique_ptr<PackedToken[]>> chunks_;
  size_t count_ = 0;
  size_t released_ = 0;  // chunks_[0, released_) are freed

  int64_t columnBase(int64_t line) const { return line == 0 ? Base.Column : 1; }
  Pos unpack(uint32_t line, uint32_t column, uint32_t offset) const {
    return Pos{Base.Line + line, columnBase(line) + column, Base.Byte + offset};
  }
};

// The scanner's accumulator: computes each emitted token's range.
struct tokenAccum {
  zeft::FileName FileName;
  std::string_view SourceBytes;  // byte-order mark already removed
  Pos CurrentPos;                // where the previous token ended
  Tokens Emitted;
  PackedTokens* Packed = nullptr;  // when set, tokens go here instead of Emitted
  int64_t ByteBase = 0;  // added to an offset into SourceBytes to give a Byte position

  // Appends a token of SourceBytes[startOffset, endOffset) and advances CurrentPos.
  void emitToken(TokenType type, size_t startOffset, size_t endOffset);
};

// Diagnostics for tokens of characters and operators the language rejects.
Diagnostics checkInvalidTokens(const Tokens& tokens);
Diagnostics checkInvalidTokens(const PackedTokens& tokens);

}  // namespace zeft::zeftsyntax
