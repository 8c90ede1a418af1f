/*
 * Splits source text into tokens with a hand-written scanner that switches between grammars. Run
 * picks a scan function by the current grammar, and each call moves p_ forward, usually by
 * emitting a token. Openers of strings, heredocs and template sequences push the grammar they
 * interrupt, and their closers restore it. Brace counts decide which "}" ends a sequence, and a
 * stack of markers decides which line ends a heredoc. Malformed input becomes TokenInvalid or
 * TokenBadUTF8 tokens, so scanning itself reports no errors.
 */
#include "zeft/zeftsyntax/scanner.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zeft/zeftsyntax/unicode.h"

namespace zeft::zeftsyntax {
namespace {

// Heredoc and Template share ScanTemplate and differ in Literal, which looks for a closing marker
// in heredocs alone. Template is the base grammar of a bare template.
enum class Grammar { Normal, Quoted, Heredoc, Template };

// Marker views into the source. StartOfLine tells whether the next piece of text begins a line,
// since a marker after other content on its line does not close the heredoc.
struct heredocInProgress {
  std::string_view Marker;
  bool StartOfLine = true;
};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  Scanner(std::string_view src, const zeft::FileName& filename, Pos start, scanMode mode,
          PackedTokens* packed = nullptr)
      : mode_(mode) {
    // A leading byte order mark yields no token, but byte offsets still count it: a start of byte
    // 0 becomes byte 3, with line and column unchanged.
    if (src.size() >= 3 && src.substr(0, 3) == "\xEF\xBB\xBF") {
      src.remove_prefix(3);
      start.Byte += 3;
    }
    acc_.FileName = filename;
    acc_.SourceBytes = src;
    acc_.CurrentPos = start;
    acc_.ByteBase = start.Byte;
    if (packed) {
      packed->FileName = filename;
      packed->SourceBytes = src;
      packed->Base = start;
      acc_.Packed = packed;
    }
    src_ = src;
    grammar_ = mode == scanModeTemplate ? Grammar::Template : Grammar::Normal;
  }

  // Moves the token list out of acc_, so it can run once per Scanner. The end token is added even
  // when a string, heredoc or sequence is still open, and the parser has to notice that.
  Tokens Run() {
    const size_t n = src_.size();
    while (p_ < n) {
      switch (grammar_) {
        case Grammar::Normal:
          ScanNormal();
          break;
        case Grammar::Quoted:
          ScanQuoted();
          break;
        case Grammar::Heredoc:
        case Grammar::Template:
          ScanTemplate();
          break;
      }
    }
    acc_.emitToken(TokenEOF, n, n);
    return std::move(acc_.Emitted);
  }

 private:
  // Returns 0 past the end, the same as for a real NUL byte. Has tells the two apart.
  unsigned char At(size_t i) const { return i < src_.size() ? static_cast<unsigned char>(src_[i]) : 0; }
  bool Has(size_t i) const { return i < src_.size(); }

  void Emit(TokenType t, size_t end) {
    acc_.emitToken(t, p_, end);
    p_ = end;
  }

  // Length of the line end (LF or CR LF) at i, or 0.
  size_t LineEndAt(size_t i) const {
    if (!Has(i)) return 0;
    if (src_[i] == '\n') return 1;
    if (src_[i] == '\r' && At(i + 1) == '\n') return 2;
    return 0;
  }

  // Length of an identifier-start (or, with cont, identifier-continuation)
  // character at i, or 0.
  size_t IdentCharAt(size_t i, bool cont) const {
    if (!Has(i)) return 0;
    const unsigned char c = At(i);
    if (c < 0x80) {
      if (c == '_') return 1;
      // A hyphen continues an identifier, so "a-b" is one token while "a - b" is three.
      if (cont && c == '-') return 1;
      return (cont ? IsIDContinue(c) : IsIDStart(c)) ? 1 : 0;
    }
    const size_t len = ShapedCharLen(src_, i);
    // The length comes from the byte pattern alone, so validity is checked before decoding.
    if (len == 0 || !IsValidShaped(src_, i, len)) return 0;
    const char32_t cp = DecodeShaped(src_, i, len);
    return (cont ? IsIDContinue(cp) : IsIDStart(cp)) ? len : 0;
  }

  // The one token for the rest of the input when scanning cannot go on (an
  // unfinished opener at the very end, or a lone CR in template text).
  void EmitRest() {
    // A "$" that ends a bare template is therefore literal text, while the same sign ending an
    // unfinished quoted string is invalid.
    const TokenType t = (mode_ == scanModeTemplate && stack_.empty()) ? TokenStringLit : TokenInvalid;
    Emit(t, src_.size());
  }

  // An empty stack falls back to the base grammar of the mode.
  void PopGrammar() {
    if (stack_.empty()) {
      grammar_ = mode_ == scanModeTemplate ? Grammar::Template : Grammar::Normal;
      return;
    }
    grammar_ = stack_.back();
    stack_.pop_back();
  }

  // Records the brace depth just after counting the opener, so CloseBrace can recognise the
  // partner by comparing depths. A heredoc's StartOfLine is cleared because text after the
  // sequence no longer begins its line.
  void OpenSequence(TokenType t, size_t end) {
    Emit(t, end);
    braces_++;
    retBraces_.push_back(braces_);
    if (!heredocs_.empty()) heredocs_.back().StartOfLine = false;
    stack_.push_back(grammar_);
    grammar_ = Grammar::Normal;
  }

  // In "${ {} }" the opener makes the depth 1 and records it, and the inner brace makes it 2. The
  // first "}" finds 2, not 1, and is an ordinary TokenCBrace. The second finds 1, ends the
  // sequence and restores the surrounding grammar.
  void CloseBrace(size_t len, bool tilde) {
    if (!retBraces_.empty() && retBraces_.back() == braces_) {
      Emit(TokenTemplateSeqEnd, p_ + len);
      braces_--;
      retBraces_.pop_back();
      PopGrammar();
      return;
    }
    Emit(tilde ? TokenTemplateSeqEnd : TokenCBrace, p_ + len);
    // Stray closers can take the count below zero. That does no harm to matching, which compares
    // depths for equality.
    braces_--;
  }

  // "<<" or "<<-", an identifier, then a line end: the end of the opener, or 0.
  size_t HeredocOpenerEnd(std::string_view* marker) const {
    // For "<<-EOT\n" at p_ = 0 the marker is "EOT" without the dash, and the result is 7, just
    // after the line end. Anything between the marker and the line end, even a space, gives 0, and
    // the text is then scanned as operators.
    size_t q = p_ + 2;
    if (At(q) == '-') q++;
    const size_t markerStart = q;
    size_t l = IdentCharAt(q, false);
    if (l == 0) return 0;
    q += l;
    while ((l = IdentCharAt(q, true)) != 0) q += l;
    *marker = src_.substr(markerStart, q - markerStart);
    const size_t le = LineEndAt(q);
    if (le == 0) return 0;
    return q + le;
  }

  // Longer operators are tested before their prefixes, otherwise "==" would split into two tokens.
  // Blanks advance p_ without a token.
  void ScanNormal() {
    const unsigned char c = At(p_);
    const unsigned char next = At(p_ + 1);
    const bool hasNext = Has(p_ + 1);
    switch (c) {
      case ' ':
      case '\t':
        p_++;
        return;
      case '\n':
        Emit(TokenNewline, p_ + 1);
        return;
      case '\r':
        Emit(hasNext && next == '\n' ? TokenNewline : TokenInvalid, p_ + (hasNext && next == '\n' ? 2 : 1));
        return;
      case '#':
        ScanLineComment();
        return;
      case '/':
        if (hasNext && next == '/') {
          ScanLineComment();
          return;
        }
        if (hasNext && next == '*' && p_ + 2 < noCommentCloseFrom_) {
          const size_t close = src_.find("*/", p_ + 2);
          if (close != std::string_view::npos) {
            Emit(TokenComment, close + 2);
            return;
          }
          // No "*/" anywhere after here: later "/*" need not look again.
          noCommentCloseFrom_ = p_ + 2;
        }
        Emit(TokenSlash, p_ + 1);
        return;
      case '<':
        if (hasNext && next == '<') {
          std::string_view marker;
          // The opener token includes its line end, so the heredoc's text begins at the start of a
          // line, as the initial true says.
          if (size_t end = HeredocOpenerEnd(&marker); end != 0) {
            Emit(TokenOHeredoc, end);
            heredocs_.push_back(heredocInProgress{marker, true});
            stack_.push_back(grammar_);
            grammar_ = Grammar::Heredoc;
            return;
          }
        }
        if (hasNext && next == '=') {
          Emit(TokenLessThanEq, p_ + 2);
          return;
        }
        Emit(TokenLessThan, p_ + 1);
        return;
      case '.':
        // Two dots alone give two TokenDot tokens.
        if (next == '.' && At(p_ + 2) == '.' && Has(p_ + 2)) {
          Emit(TokenEllipsis, p_ + 3);
          return;
        }
        Emit(TokenDot, p_ + 1);
        return;
      case '=':
        if (hasNext && next == '=') return Emit(TokenEqualOp, p_ + 2);
        if (hasNext && next == '>') return Emit(TokenFatArrow, p_ + 2);
        return Emit(TokenEqual, p_ + 1);
      case '!':
        if (hasNext && next == '=') return Emit(TokenNotEqual, p_ + 2);
        return Emit(TokenBang, p_ + 1);
      case '>':
        if (hasNext && next == '=') return Emit(TokenGreaterThanEq, p_ + 2);
        return Emit(TokenGreaterThan, p_ + 1);
      case '&':
        if (hasNext && next == '&') return Emit(TokenAnd, p_ + 2);
        return Emit(TokenBitwiseAnd, p_ + 1);
      case '|':
        if (hasNext && next == '|') return Emit(TokenOr, p_ + 2);
        return Emit(TokenBitwiseOr, p_ + 1);
      case ':':
        if (hasNext && next == ':') return Emit(TokenDoubleColon, p_ + 2);
        return Emit(TokenColon, p_ + 1);
      case '{':
        Emit(TokenOBrace, p_ + 1);
        // Ordinary braces must be counted as well, or the first "}" inside a sequence would end
        // it.
        braces_++;
        return;
      case '}':
        CloseBrace(1, false);
        return;
      case '~':
        if (hasNext && next == '}') {
          CloseBrace(2, true);
          return;
        }
        return Emit(TokenBitwiseNot, p_ + 1);
      case '"':
        Emit(TokenOQuote, p_ + 1);
        stack_.push_back(grammar_);
        grammar_ = Grammar::Quoted;
        return;
      case '%':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case '-':
      case ';':
      case '?':
      case '[':
      case ']':
      case '^':
      case '`':
        // The cast works because the token kinds of these characters have the character's own code
        // as their value. A character added to this list needs such a kind.
        return Emit(static_cast<TokenType>(c), p_ + 1);
      default:
        break;
    }
    if (IsDigit(c)) {
      ScanNumber();
      return;
    }
    if (size_t l = IdentCharAt(p_, false); l != 0) {
      size_t q = p_ + l;
      while ((l = IdentCharAt(q, true)) != 0) q += l;
      Emit(TokenIdent, q);
      return;
    }
    // A whole multi-byte character becomes one invalid token, while a malformed byte is taken
    // alone so that scanning resumes at the next byte.
    const size_t len = ShapedCharLen(src_, p_);
    if (len == 0) {
      Emit(TokenBadUTF8, p_ + 1);
    } else {
      Emit(TokenInvalid, p_ + len);
    }
  }

  // The line feed belongs to the comment token. The peeker relies on this to turn such a comment
  // into a newline.
  void ScanLineComment() {
    const size_t lf = src_.find('\n', p_);
    Emit(TokenComment, lf == std::string_view::npos ? src_.size() : lf + 1);
  }

  // A digit, then digits, dots and exponent groups, cut back to end with a digit.
  void ScanNumber() {
    // q looks ahead while last marks the end of the newest digit. For "1." the token is "1" and
    // the dot is scanned again by itself, so "1..." gives a number and an ellipsis. For "1e+5" the
    // exponent needs a digit after its sign, and last becomes 4. Several dots are accepted, so
    // "1.2.3" is a single token.
    size_t q = p_ + 1;
    size_t last = q;
    while (Has(q)) {
      const unsigned char c = At(q);
      if (IsDigit(c)) {
        q++;
        last = q;
      } else if (c == '.') {
        q++;
      } else if (c == 'e' || c == 'E') {
        size_t r = q + 1;
        if (At(r) == '+' || At(r) == '-') r++;
        if (!Has(r) || !IsDigit(At(r))) break;
        q = r + 1;
        last = q;
      } else {
        break;
      }
    }
    Emit(TokenNumberLit, last);
  }

  // Opener forms shared by the quoted and template grammars at a "$" or "%":
  // returns the token type and end, or TokenNil when none starts here.
  // Escaped openers are reported as TokenQuotedLit.
  TokenType OpenerAt(size_t* end) const {
    // A "~" directly after the brace belongs to the opener. "$${" is the escaped form, so "$$${"
    // gives no opener at its first sign, which becomes text, and the escape starts at the second.
    const unsigned char c = At(p_);
    if (At(p_ + 1) == '{' && Has(p_ + 1)) {
      *end = p_ + 2 + (At(p_ + 2) == '~' && Has(p_ + 2) ? 1 : 0);
      return c == '$' ? TokenTemplateInterp : TokenTemplateControl;
    }
    if (Has(p_ + 2) && At(p_ + 1) == c && At(p_ + 2) == '{') {
      *end = p_ + 3 + (At(p_ + 3) == '~' && Has(p_ + 3) ? 1 : 0);
      return TokenQuotedLit;
    }
    return TokenNil;
  }

  void ScanQuoted() {
    const size_t n = src_.size();
    const unsigned char c = At(p_);
    switch (c) {
      case '"':
        Emit(TokenCQuote, p_ + 1);
        PopGrammar();
        return;
      case '$':
      case '%': {
        size_t end = 0;
        const TokenType t = OpenerAt(&end);
        if (t == TokenTemplateInterp || t == TokenTemplateControl) {
          OpenSequence(t, end);
        } else if (t == TokenQuotedLit) {
          Emit(TokenQuotedLit, end);
        } else if (Has(p_ + 1)) {
          // A sign that opens nothing is a piece of its own, so one string may arrive as several
          // literals that the parser joins.
          Emit(TokenQuotedLit, p_ + 1);
        } else {
          EmitRest();
        }
        return;
      }
      case '\r':
      case '\n': {
        // A run of line breaks makes one token and the grammar stays Quoted, leaving the parser to
        // reject it.
        size_t q = p_;
        while (q < n && (src_[q] == '\r' || src_[q] == '\n')) q++;
        Emit(TokenQuotedNewline, q);
        return;
      }
      case '\\':
        // These are the conditions on which the loop below stops at a backslash. Handling them
        // first ensures that the loop takes at least one character, so no empty token is emitted
        // and p_ advances.
        if (!Has(p_ + 1) || At(p_ + 1) == '\r' || At(p_ + 1) == '\n' || ShapedCharLen(src_, p_ + 1) == 0) {
          Emit(TokenInvalid, p_ + 1);
          return;
        }
        break;
      default:
        if (ShapedCharLen(src_, p_) == 0) {
          Emit(TokenBadUTF8, p_ + 1);
          return;
        }
        break;
    }
    size_t q = p_;
    while (q < n) {
      const unsigned char b = At(q);
      if (b == '"' || b == '$' || b == '%' || b == '\r' || b == '\n') break;
      // The backslash and the character after it are taken together, so an escaped quote does not
      // end the string.
      if (b == '\\') {
        if (!Has(q + 1) || At(q + 1) == '\r' || At(q + 1) == '\n') break;
        const size_t l = ShapedCharLen(src_, q + 1);
        if (l == 0) break;
        q += 1 + l;
        continue;
      }
      const size_t l = ShapedCharLen(src_, q);
      if (l == 0) break;
      q += l;
    }
    Emit(TokenQuotedLit, q);
  }

  // Heredoc and bare-template text.
  void ScanTemplate() {
    const size_t n = src_.size();
    const unsigned char c = At(p_);
    switch (c) {
      case '$':
      case '%': {
        size_t end = 0;
        const TokenType t = OpenerAt(&end);
        if (t == TokenTemplateInterp || t == TokenTemplateControl) {
          OpenSequence(t, end);
        } else if (t == TokenQuotedLit) {
          Literal(end);
        } else if (!Has(p_ + 1)) {
          EmitRest();
        } else if (Has(p_ + 2) && (At(p_ + 2) == '\r' || At(p_ + 2) == '\n') && ShapedCharLen(src_, p_ + 1) == 1) {
          // The byte after the sign joins it only when it is a character of
          // its own: a malformed byte is always a token by itself.
          Literal(p_ + 2, /*lineEnd=*/false);
        } else {
          // The line end is left for the next call, which emits it as a piece of its own.
          Literal(p_ + 1, /*lineEnd=*/false);
        }
        return;
      }
      case '\n':
        // With end equal to p_, the piece is the line end alone, which in a heredoc marks the
        // start of the next line.
        Literal(p_);
        return;
      case '\r':
        if (At(p_ + 1) == '\n' && Has(p_ + 1)) {
          Literal(p_);
        } else {
          EmitRest();
        }
        return;
      default:
        if (ShapedCharLen(src_, p_) == 0) {
          Emit(TokenBadUTF8, p_ + 1);
          return;
        }
        break;
    }
    size_t q = p_;
    while (q < n) {
      const unsigned char b = At(q);
      if (b == '$' || b == '%' || b == '\r' || b == '\n') break;
      const size_t l = ShapedCharLen(src_, q);
      if (l == 0) break;
      q += l;
    }
    // The loop stops before a line end and Literal then takes it in, so a piece of text covers at
    // most one line. The marker test depends on that.
    Literal(q);
  }

  // A piece of template text from p_ to end, taking a line end at end into it
  // when lineEnd allows.
  void Literal(size_t end, bool lineEnd = true) {
    const size_t le = lineEnd ? LineEndAt(end) : 0;
    if (grammar_ == Grammar::Template || heredocs_.empty()) {
      Emit(TokenStringLit, end + le);
      return;
    }
    heredocInProgress& h = heredocs_.back();
    // Without a line end the line is unfinished, so a marker that is the very last text of the
    // input does not close the heredoc.
    if (le == 0) {
      Emit(TokenStringLit, end);
      h.StartOfLine = false;
      return;
    }
    const std::string_view line = src_.substr(p_, end + le - p_);
    // Surrounding blanks are ignored, so an indented marker closes the heredoc. The line end
    // becomes a separate TokenNewline, which lets the closing line also end the item that holds
    // the heredoc.
    if (h.StartOfLine && TrimWhiteSpace(line) == h.Marker) {
      Emit(TokenCHeredoc, end);
      Emit(TokenNewline, end + le);
      // h refers to the element removed here and must not be used afterwards.
      heredocs_.pop_back();
      PopGrammar();
      return;
    }
    Emit(TokenStringLit, end + le);
    h.StartOfLine = true;
  }

  std::string_view src_;
  scanMode mode_;
  tokenAccum acc_;
  size_t p_ = 0;
  Grammar grammar_;
  // The interrupted grammars, innermost last.
  std::vector<Grammar> stack_;
  // Open braces, with template openers counted as well as plain ones.
  int64_t braces_ = 0;
  // The value of braces_ at each open template sequence, innermost last.
  std::vector<int64_t> retBraces_;
  std::vector<heredocInProgress> heredocs_;
  size_t noCommentCloseFrom_ = static_cast<size_t>(-1);
};

}  // namespace

// An unknown mode is a caller's mistake and aborts. Bad text does not.
Tokens scanTokens(std::string_view src, const zeft::FileName& filename, Pos start, scanMode mode) {
  if (mode != scanModeNormal && mode != scanModeTemplate) {
    std::fputs("panic: invalid scanMode\n", stderr);
    std::abort();
  }
  return Scanner(src, filename, start, mode).Run();
}

// The tokens go into packed through the pointer given to the Scanner, so Run's own result is
// ignored. A text of kMaxBytes or more aborts, so callers have to check the length beforehand.
PackedTokens scanPackedTokens(std::string_view src, const zeft::FileName& filename, Pos start, scanMode mode) {
  if (mode != scanModeNormal && mode != scanModeTemplate) {
    std::fputs("panic: invalid scanMode\n", stderr);
    std::abort();
  }
  if (src.size() >= PackedTokens::kMaxBytes) {
    std::fputs("panic: text too long for packed tokens\n", stderr);
    std::abort();
  }
  PackedTokens packed;
  Scanner(src, filename, start, mode, &packed).Run();
  return packed;
}

}  // namespace zeft::zeftsyntax
