/*
 * Decodes the source text of one literal token into the string it stands for, and reports the
 * escapes that cannot be decoded. SplitPieces cuts the bytes into plain runs, escapes and openers;
 * ParseStringLiteralToken walks them in order, moving a position over each piece's source bytes so
 * that a diagnostic covers just the bad escape. A bad escape does not end the walk: replacement
 * text goes to the output and decoding continues. scanStringLit offers the same split without the
 * kinds.
 */
#include "zeft/zeftsyntax/strlit.h"

#include <cstdio>
#include <cstdlib>

#include "base/fmt.h"
#include "zeft/zeftsyntax/unicode.h"

namespace zeft::zeftsyntax {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects only characters that IsHex accepts, and at most eight of them, since each shifts the
// value by four bits. "00e9" gives 0xE9.
uint32_t HexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    uint32_t d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    v = (v << 4) | d;
  }
  return v;
}

// Does not check cp: the caller must have rejected surrogates and values above 0x10FFFF. U+00E9
// takes the two-byte form: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
void AppendUTF8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Both marks must be the same character, so "$%{" is not an opener.
bool IsEscapedOpener(std::string_view s, size_t i) {
  return i + 2 < s.size() && (s[i] == '$' || s[i] == '%') && s[i + 1] == s[i] && s[i + 2] == '{';
}

// Moves pos over piece by grapheme clusters; a cluster that begins with CR or
// LF starts a new line.
Pos Advance(Pos pos, std::string_view piece) {
  for (size_t i = 0; i < piece.size();) {
    // CR LF is a single grapheme cluster, so it moves down one line, not two.
    const size_t next = NextGraphemeEnd(piece, i);
    if (piece[i] == '\r' || piece[i] == '\n') {
      pos.Line++;
      pos.Column = 1;
    } else {
      pos.Column++;
    }
    pos.Byte += static_cast<int64_t>(next - i);
    i = next;
  }
  return pos;
}

enum class PieceKind { Plain, Escape, Opener };

struct Piece {
  std::string_view text;
  PieceKind kind;
};

// The pieces are views into s, which must outlive them.
std::vector<Piece> SplitPieces(std::string_view s, bool quoted) {
  std::vector<Piece> pieces;
  size_t plainStart = 0;
  size_t i = 0;
  auto flushPlain = [&](size_t end) {
    if (end > plainStart) pieces.push_back({s.substr(plainStart, end - plainStart), PieceKind::Plain});
  };
  while (i < s.size()) {
    size_t len = 0;
    PieceKind kind = PieceKind::Escape;
    // A backslash that is the last byte has nothing to escape and stays in the plain run.
    if (quoted && s[i] == '\\' && i + 1 < s.size()) {
      const char sel = s[i + 1];
      if (sel == 'u' || sel == 'U') {
        const size_t max = sel == 'u' ? 4 : 8;
        size_t k = 0;
        while (k < max && i + 2 + k < s.size() && IsHex(s[i + 2 + k])) k++;
        len = 2 + k;
      } else {
        const size_t cl = ShapedCharLen(s, i + 1);
        len = cl == 0 ? 0 : 1 + cl;
      }
    } else if (IsEscapedOpener(s, i)) {
      // Reached only when no escape starts here. In quoted "\$${" the backslash takes the first
      // "$", so the remaining "${" is plain text.
      len = 3;
      kind = PieceKind::Opener;
    }
    // Stepping by one byte is enough even inside a multi-byte character: UTF-8 continuation bytes
    // never equal a backslash, "$" or "%".
    if (len == 0) {
      i++;
      continue;
    }
    // The pending plain run must go out before this piece, or the pieces would no longer join up
    // to the input.
    flushPlain(i);
    pieces.push_back({s.substr(i, len), kind});
    i += len;
    plainStart = i;
  }
  flushPlain(s.size());
  return pieces;
}

}  // namespace

std::vector<std::string_view> scanStringLit(std::string_view s, bool quoted) {
  std::vector<std::string_view> out;
  for (const Piece& p : SplitPieces(s, quoted)) out.push_back(p.text);
  return out;
}

std::pair<std::string, Diagnostics> ParseStringLiteralToken(const Token& tok) {
  bool quoted;
  switch (tok.Type) {
    case TokenQuotedLit:
      quoted = true;
      break;
    case TokenStringLit:
      quoted = false;
      break;
    default:
      std::fputs("panic: ParseStringLiteralToken can only be used with TokenStringLit and TokenQuotedLit tokens\n",
                 stderr);
      std::abort();
  }

  // Text without a backslash or an escaped opener is its own value: no
  // pieces to split, no positions to track.
  if (std::string_view(tok.Bytes).find_first_of(quoted ? "\\$%" : "$%") == std::string_view::npos) {
    return {std::string(tok.Bytes), Diagnostics{}};
  }

  std::string out;
  // No piece decodes to more bytes than it has in the source, so this reservation is enough.
  out.reserve(tok.Bytes.size());
  Diagnostics diags;
  Pos pos = tok.Range.Start;
  for (const Piece& pc : SplitPieces(tok.Bytes, quoted)) {
    const std::string_view piece = pc.text;
    // Taken before pos moves on, so that start and pos enclose exactly this piece when bad() reads
    // them.
    const Pos start = pos;
    pos = Advance(pos, piece);
    auto bad = [&](std::string detail) {
      diags.Append(NewError("Invalid escape sequence", std::move(detail), zeft::Range{tok.Range.Filename, start, pos}));
    };

    if (pc.kind == PieceKind::Opener) {
      out.push_back(piece[0]);
      out.push_back('{');
      continue;
    }
    if (pc.kind == PieceKind::Plain) {
      out.append(piece);
      continue;
    }
    // An escape piece has at least two bytes, so the selector is always there.
    const char sel = piece[1];
    switch (sel) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'u':
      case 'U': {
        const size_t want = sel == 'u' ? 4 : 8;
        const std::string_view digits = piece.substr(2);
        if (digits.size() != want) {
          out.append(piece);
          bad(sel == 'u' ? "The \\u escape sequence must be followed by four hexadecimal digits."
                         : "The \\U escape sequence must be followed by eight hexadecimal digits.");
          break;
        }
        const uint32_t cp = HexValue(digits);
        // Surrogates and values past the last code point have no UTF-8 form. They must be stopped
        // here because AppendUTF8 would encode them regardless.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          out.append(piece);
          bad(base::Sprintf("Cannot encode character U+%04x in UTF-8.", static_cast<uint64_t>(cp)));
          break;
        }
        AppendUTF8(&out, cp);
        break;
      }
      default: {
        // Only the backslash is dropped: "\q" yields "q". The character may span several bytes.
        const std::string_view c = piece.substr(1);
        out.append(c);
        bad(base::Sprintf("The symbol %q is not a valid escape sequence selector.", c));
        break;
      }
    }
  }
  return {std::move(out), std::move(diags)};
}

}  // namespace zeft::zeftsyntax
