// Invariants every token list of the scanner holds; shared by the property
// test and the fuzzer.
#pragma once

#include <string>
#include <string_view>

#include "base/fmt.h"
#include "zeft/zeftsyntax/scanner.h"
#include "zeft/zeftsyntax/strlit.h"
#include "zeft/zeftsyntax/unicode.h"

namespace zeft::zeftsyntax::testing {

// Empty when tokens (scanned from src starting at start) tile the input, apart
// from blanks between tokens and a leading byte-order mark, end with exactly
// one TokenEOF, and carry consistent positions; otherwise what is wrong.
inline std::string CheckTokens(std::string_view src, const Tokens& tokens, Pos start) {
  if (tokens.empty()) return "no tokens";
  size_t offset = 0;
  if (src.substr(0, 3) == "\xEF\xBB\xBF") offset = 3;
  Pos prev = start;
  prev.Byte += static_cast<int64_t>(offset);
  for (size_t i = 0; i < tokens.size(); i++) {
    const Token& t = tokens[i];
    const bool last = i + 1 == tokens.size();
    if ((t.Type == TokenEOF) != last) return base::Sprintf("token %d: EOF only last", static_cast<int64_t>(i));
    if (t.Bytes.empty() != last) return base::Sprintf("token %d: empty token", static_cast<int64_t>(i));
    const size_t at = last ? src.size() : static_cast<size_t>(t.Bytes.data() - src.data());
    if (at < offset || at > src.size()) return base::Sprintf("token %d: outside the input", static_cast<int64_t>(i));
    for (size_t k = offset; k < at; k++) {
      if (src[k] != ' ' && src[k] != '\t') {
        return base::Sprintf("token %d: byte %d skipped", static_cast<int64_t>(i), static_cast<int64_t>(k));
      }
    }
    const auto gap = static_cast<int64_t>(at - offset);
    const zeft::Range& r = t.Range;
    if (r.Start.Byte != start.Byte + static_cast<int64_t>(at) ||
        r.End.Byte != r.Start.Byte + static_cast<int64_t>(t.Bytes.size())) {
      return base::Sprintf("token %d: byte range %d-%d", static_cast<int64_t>(i), r.Start.Byte, r.End.Byte);
    }
    if (r.Start.Line != prev.Line || r.Start.Column != prev.Column + gap) {
      return base::Sprintf("token %d: starts at %d,%d after %d,%d", static_cast<int64_t>(i), r.Start.Line,
                           r.Start.Column, prev.Line, prev.Column);
    }
    if (r.End.Line < r.Start.Line || (r.End.Line == r.Start.Line && r.End.Column < r.Start.Column)) {
      return base::Sprintf("token %d: ends before it starts", static_cast<int64_t>(i));
    }
    // A malformed byte is a token of its own, whatever the grammar; only a
    // comment, and the rest of the input where scanning stopped (the last
    // token), take one in.
    if (t.Type != TokenBadUTF8 && t.Type != TokenComment && i + 2 < tokens.size() && HasMalformedByte(t.Bytes)) {
      return base::Sprintf("token %d: malformed byte inside", static_cast<int64_t>(i));
    }
    if (t.Type == TokenQuotedLit || t.Type == TokenStringLit) {
      auto [text, diags] = ParseStringLiteralToken(t);
      for (const auto& d : diags) {
        if (!d->Subject || d->Subject->Start.Byte < r.Start.Byte || d->Subject->End.Byte > r.End.Byte) {
          return base::Sprintf("token %d: escape diagnostic outside the token", static_cast<int64_t>(i));
        }
      }
    }
    prev = r.End;
    offset = at + t.Bytes.size();
  }
  if (offset != src.size()) return "input not covered to its end";
  (void)checkInvalidTokens(tokens);
  return "";
}

}  // namespace zeft::zeftsyntax::testing
