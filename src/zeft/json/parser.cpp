/*
 * Turns JSON text into a tree of nodes plus a list of diagnostics. A scanner cuts the text into
 * tokens with source positions, and a reader that looks one token ahead feeds them to recursive
 * parse functions, with parseValue choosing the function by the type of the next token. Objects
 * and arrays call back into parseValue for their contents and share the reader's depth count and
 * its two stacks of unfinished members. A parse function that fails returns a null node with its
 * diagnostics, and parseValue puts an invalid node in its place, so its callers can use the result
 * without a null check. The entry points at the end wrap the root node in a file, substituting an
 * empty object when the root is neither an object nor an array.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>

#include "base/fmt.h"
#include "zeft/json/json.h"
#include "zeft/value/unicode.h"

namespace zeft::json {

std::string TokenTypeName(tokenType t) {
  switch (t) {
    case tokenInvalid: return "tokenInvalid";
    case tokenComma: return "tokenComma";
    case tokenColon: return "tokenColon";
    case tokenEquals: return "tokenEquals";
    case tokenKeyword: return "tokenKeyword";
    case tokenNumber: return "tokenNumber";
    case tokenString: return "tokenString";
    case tokenBrackO: return "tokenBrackO";
    case tokenBrackC: return "tokenBrackC";
    case tokenBraceO: return "tokenBraceO";
    case tokenBraceC: return "tokenBraceC";
    case tokenEOF: return "tokenEOF";
    default: return base::Sprintf("tokenType(%d)", t);
  }
}

// ---------------------------------------------------------------- scanner

namespace {

// Deliberately loose: it gathers everything that could belong to a number, so that text such as
// 1.2.3 or 1-2 becomes one token. validJSONNumber later accepts or rejects that token as a whole,
// which gives one diagnostic instead of several.
bool isNumberByte(char c) {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'e' || c == 'E';
}
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the string token at the start of buf (an opening quote) and
// the columns it takes.
size_t scanString(std::string_view buf, int64_t* columns) {
  // Both counts start at 1 for the opening quote. The result includes the closing quote if there
  // is one; at a control character or the end of the text the token simply stops, and
  // decodeJSONString reports the fault.
  size_t i = 1;
  int64_t cols = 1;
  bool escaping = false;
  while (i < buf.size()) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c == '\\') {
      ++i;
      ++cols;
      escaping = !escaping;
      continue;
    }
    if (c == '"') {
      ++i;
      ++cols;
      if (!escaping) break;
      escaping = false;
      continue;
    }
    if (c < 32) break;
    size_t n;
    // The next byte matters too: a plain letter followed by a combining mark forms one cluster. An
    // e with a combining acute accent is three bytes but advances the column by one.
    if (c < 0x80 && (i + 1 >= buf.size() || static_cast<unsigned char>(buf[i + 1]) < 0x80)) {
      n = 1;  // two ASCII characters never join into one cluster (CR LF aside, which stops the string)
    } else {
      n = value::NextGraphemeClusterLen(buf.substr(i));
      if (n == 0) n = 1;
      // A quote or a backslash is never part of a cluster: a character that
      // joins what follows it (a prepended concatenation mark such as U+0600)
      // must not swallow the quote that closes the string.
      n = std::min(n, buf.substr(i, n).find_first_of("\"\\", 1));
    }
    i += n;
    ++cols;
    escaping = false;
  }
  *columns = cols;
  return i;
}

}  // namespace

tokenScanner::tokenScanner(std::string_view buf, const zeft::FileName& filename, Pos start)
    : buf_(buf), filename_(filename), pos_(start) {}

// Returns the token at the current position and moves past it. Once the text is used up or done_
// is set, each further call returns an empty tokenEOF at the same position, so callers may read
// past the end without harm.
token tokenScanner::Next() {
  auto emit = [&](tokenType t, size_t n, int64_t cols) {
    // The end is exclusive: it becomes the start position of whatever follows. Bytes and columns
    // are passed separately because a string with multibyte characters takes fewer columns than
    // bytes.
    Pos end{pos_.Line, pos_.Column + cols, pos_.Byte + static_cast<int64_t>(n)};
    // The token must be built before pos_ and i_ move, since it takes its start from both. Its
    // bytes are a view into the source text, so that text has to outlive the token.
    token tok{t, buf_.substr(i_, n), zeft::Range{filename_, pos_, end}};
    pos_ = end;
    i_ += n;
    return tok;
  };
  // Skips blanks while keeping the position in step. A tab counts as two columns and a carriage
  // return as none, so CR LF moves to the next line exactly as LF does; every skipped byte still
  // counts in the byte offset.
  while (!done_ && i_ < buf_.size()) {
    char c = buf_[i_];
    if (c == ' ') {
      ++pos_.Column;
    } else if (c == '\t') {
      pos_.Column += 2;
    } else if (c == '\n') {
      ++pos_.Line;
      pos_.Column = 1;
    } else if (c == '\r') {
    } else {
      break;
    }
    ++pos_.Byte;
    ++i_;
  }
  if (done_ || i_ >= buf_.size()) {
    done_ = true;
    return token{tokenEOF, std::string_view(), zeft::Range{filename_, pos_, pos_}};
  }
  char c = buf_[i_];
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
    case '=':
      // The cast relies on the token types for punctuation having the value of their own
      // character.
      return emit(static_cast<tokenType>(c), 1, 1);
    case '"': {
      int64_t cols = 0;
      size_t n = scanString(buf_.substr(i_), &cols);
      return emit(tokenString, n, cols);
    }
    default:
      break;
  }
  // A leading plus or dot also starts a number token, although JSON allows neither; the token is
  // then refused as a malformed number rather than as an invalid character.
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    size_t n = 1;
    while (i_ + n < buf_.size() && isNumberByte(buf_[i_ + n])) ++n;
    return emit(tokenNumber, n, static_cast<int64_t>(n));
  }
  if (isLetter(c)) {
    size_t n = 1;
    while (i_ + n < buf_.size() && (isLetter(buf_[i_ + n]) || buf_[i_ + n] == '_')) ++n;
    return emit(tokenKeyword, n, static_cast<int64_t>(n));
  }
  // Nothing is scanned after an invalid character.
  done_ = true;
  // The offending byte still gets a token of its own, so the parser sees tokenInvalid first and
  // tokenEOF on the call after it.
  return emit(tokenInvalid, 1, 1);
}

// Collects all tokens at once. The last element is the tokenEOF, so the result is never empty,
// even for empty text.
std::vector<token> scan(std::string_view buf, const zeft::FileName& filename, Pos pos) {
  std::vector<token> toks;
  tokenScanner s(buf, filename, pos);
  do {
    toks.push_back(s.Next());
  } while (toks.back().Type != tokenEOF);
  return toks;
}

// ---------------------------------------------------------------- literals

namespace {

// Checks the JSON number grammar in one pass, with i moving over each part in turn; the number is
// valid only if i ends at the end of the text. For -0.5e+3, i goes to 1 after the sign, 2 after
// the zero, 4 after the fraction and 7 after the exponent, which is the full length.
bool validJSONNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    // Only one zero is taken, so in 01 the index stops at 1 of 2 and the final comparison fails.
    // That is how leading zeros are refused.
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // At least one digit must follow the dot, so 1. is refused; the exponent below has the same
    // rule, which refuses 1e and 1e+.
    if (i == d) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == d) return false;
  }
  return i == s.size();
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one JSON string literal (quotes included). On a syntax error,
// *errOffset is the count of bytes up to and including the offending one.
bool decodeJSONString(std::string_view s, std::string* out, size_t* errOffset) {
  out->clear();
  out->reserve(s.size());
  if (s.empty() || s[0] != '"') {
    *errOffset = 1;
    return false;
  }
  size_t i = 1;
  // Reads four hex digits starting at the given index. *cp is written only on success; on failure
  // the error offset is already set, so the caller just returns false.
  auto readHex4 = [&](size_t at, uint32_t* cp) -> bool {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= s.size()) {
        *errOffset = s.size();
        return false;
      }
      int h = hexVal(s[at + k]);
      if (h < 0) {
        *errOffset = at + k + 1;
        return false;
      }
      v = v * 16 + static_cast<uint32_t>(h);
    }
    *cp = v;
    return true;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      // The closing quote has to be the last byte of the literal; anything after it is reported at
      // the first extra byte.
      if (i + 1 != s.size()) {
        *errOffset = i + 2;
        return false;
      }
      return true;
    }
    if (c < 32) {
      *errOffset = i + 1;
      return false;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        *errOffset = s.size();
        return false;
      }
      char e = s[i + 1];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!readHex4(i + 2, &cp)) return false;
          i += 6;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo = 0;
            if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              if (!readHex4(i + 2, &lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low half with no high half before it is replaced in the same way.
            cp = 0xFFFD;
          }
          value::EncodeRune(static_cast<char32_t>(cp), out);
          continue;
        }
        default:
          *errOffset = i + 2;
          return false;
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII is copied at once.
      size_t j = i + 1;
      while (j < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 32 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out->append(s.data() + i, j - i);
      i = j;
      continue;
    }
    size_t len = 0;
    char32_t cp = value::DecodeRune(s.substr(i), &len);
    if (len == 0) len = 1;
    // Length 1 tells a malformed byte from a genuine U+FFFD in the text, which is three bytes
    // long. The malformed byte is replaced and decoding goes on, so bad UTF-8 is not a syntax
    // error here; valid characters are copied as they stand.
    if (cp == 0xFFFD && len == 1) {
      out->append("\xEF\xBF\xBD");
    } else {
      out->append(s.substr(i, len));
    }
    i += len;
  }
  *errOffset = s.size();  // no closing quote
  return false;
}

// ---------------------------------------------------------------- parser

constexpr int kMaxNesting = 500;

// Tokens are scanned as the parser reads them, one ahead: none are held.
class peeker {
 public:
  explicit peeker(tokenScanner s) : scanner_(std::move(s)), next_(scanner_.Next()) {}
  // The next token; valid until the next Read.
  const token& Peek() const { return next_; }
  // The next token, moving past it unless it ends the text.
  token Read() {
    // The end token is handed out again and again, so loops that skip tokens can count on meeting
    // it.
    if (next_.Type == tokenEOF) return next_;
    token t = std::move(next_);
    next_ = scanner_.Next();
    return t;
  }
  // How many objects and arrays are open around the current token; parseValue raises and lowers
  // it.
  int depth = 0;
  // The properties and elements of the objects and arrays being read, one
  // stretch per open value; each is moved out at its close into storage of
  // just its size. Deques: a stretch of millions grows block by block rather
  // than through copies into ever larger arrays.
  std::deque<objectAttr> attrStack;
  std::deque<nodePtr> valueStack;

 private:
  // Must be declared before next_: members are initialized in this order, and next_ takes its
  // first token from scanner_.
  tokenScanner scanner_;
  token next_;
};

const char* const kValueStartDetail =
    "A JSON value must start with a brace, a bracket, a number, a string, or a keyword.";

// Drops what an object or array left on its stack, however it ends.
template <class T>
class stackMark {
 public:
  explicit stackMark(std::deque<T>& v) : v_(v), base_(v.size()) {}
  // Runs on every return path. After take it removes the moved-from entries; after an error it
  // discards the entries read so far. Either way the stack is back at the size the enclosing value
  // left it.
  ~stackMark() { v_.resize(base_); }
  stackMark(const stackMark&) = delete;
  stackMark& operator=(const stackMark&) = delete;
  // Moves this value's stretch into out.
  void take(std::vector<T>* out) {
    out->reserve(v_.size() - base_);
    out->assign(std::make_move_iterator(v_.begin() + static_cast<ptrdiff_t>(base_)),
                std::make_move_iterator(v_.end()));
  }

 private:
  std::deque<T>& v_;
  // An index rather than an iterator, because pushing onto a deque invalidates its iterators.
  // Entries from here to the end belong to this value as long as nested values have cleaned up
  // theirs.
  size_t base_;
};

template <class T>
std::shared_ptr<T> newNode() {
  return std::make_shared<T>();
}

std::shared_ptr<invalidVal> invalid(const zeft::Range& r) {
  auto n = newNode<invalidVal>();
  n->SrcRange = r;
  return n;
}

// Skips ahead after an error; the starting token has been read.
void recover(peeker& p, const token& first, tokenType open, tokenType close) {
  // The first token is examined before another is read. In {"a"} the closing brace stands where
  // the colon belongs: the count drops to 0 and the skip ends at once, leaving the tokens after
  // the object unread.
  int count = 1;
  token tok = first;
  for (;;) {
    if (tok.Type == open) {
      ++count;
    } else if (tok.Type == close) {
      --count;
      if (count <= 1) return;
    } else if (tok.Type == tokenEOF) {
      return;
    }
    tok = p.Read();
  }
}

std::pair<nodePtr, Diagnostics> parseValue(peeker& p);
bool readString(peeker& p, std::string* text, zeft::Range* range, Diagnostics* diags);

// Expects the opening brace as the next token. Properties are kept in source order, and a repeated
// name is kept as a further entry. A structural error returns null and gives up the properties
// read so far, whereas a bad property value only adds its diagnostics and reading continues.
std::pair<nodePtr, Diagnostics> parseObject(peeker& p) {
  Diagnostics diags;
  const token open = p.Read();
  auto obj = newNode<objectVal>();
  stackMark<objectAttr> attrs(p.attrStack);
  for (;;) {
    // Only the empty object leaves here, since a closing brace after a comma is caught below as a
    // trailing comma.
    if (p.Peek().Type == tokenBraceC) break;
    std::string name;
    zeft::Range nameRange;
    if (p.Peek().Type == tokenString) {
      const zeft::Range at = p.Peek().Range;
      if (!readString(p, &name, &nameRange, &diags)) {
        diags.Append(NewError("Invalid object property name", "A JSON object property name must be a string", at));
        return {nullptr, diags};
      }
    } else {
      // Parsing the wrong name as a value consumes it and yields a range to report. The node is
      // never null, so bad can be dereferenced.
      auto [bad, nd] = parseValue(p);
      diags.Extend(nd);
      diags.Append(NewError("Invalid object property name", "A JSON object property name must be a string",
                            bad->StartRange()));
      return {nullptr, diags};
    }
    const token colon = p.Read();
    if (colon.Type != tokenColon) {
      recover(p, colon, tokenBraceO, tokenBraceC);
      if (colon.Type == tokenBraceC || colon.Type == tokenComma) {
        diags.Append(NewError("Missing object value", "A JSON object attribute must have a value, introduced by a colon.",
                              colon.Range));
      } else if (colon.Type == tokenEquals) {
        diags.Append(NewError("Missing property value colon",
                              "JSON uses a colon as its name/value delimiter, not an equals sign.", colon.Range));
      } else {
        diags.Append(NewError("Missing property value colon",
                              "A colon must appear between an object property's name and its value.", colon.Range));
      }
      return {nullptr, diags};
    }
    auto [val, vd] = parseValue(p);
    diags.Extend(vd);
    // Pushed only after the value is complete, when nested objects have already cleared their
    // stretch. In {"d":3,"a":{"b":1}} d sits at 0, b is held at 1 and moved out, and then a takes
    // slot 1.
    p.attrStack.push_back(objectAttr{std::move(name), std::move(val), std::move(nameRange)});

    const token& next = p.Peek();
    if (next.Type == tokenComma) {
      const token comma = p.Read();
      if (p.Peek().Type == tokenBraceC) {
        diags.Append(NewError("Trailing comma in object",
                              "JSON does not permit a trailing comma after the final property in an object.",
                              comma.Range));
        return {nullptr, diags};
      }
      continue;
    }
    if (next.Type == tokenEOF) {
      // Points at the opening brace, as the end of the text would not show which object was left
      // open.
      diags.Append(NewError("Unclosed object", "No closing brace was found for this JSON object.", open.Range));
      return {nullptr, diags};
    }
    if (next.Type == tokenBrackC) {
      p.Read();
      diags.Append(NewError("Mismatched braces", "A JSON object must be closed with a brace, not a bracket.",
                            p.Peek().Range));
      return {nullptr, diags};
    }
    if (next.Type == tokenBraceC) break;
    const token bad = p.Read();
    recover(p, bad, tokenBraceO, tokenBraceC);
    diags.Append(NewError("Missing attribute seperator comma",
                          "A comma must appear between each property definition in an object.", p.Peek().Range));
    return {nullptr, diags};
  }
  const token close = p.Read();
  attrs.take(&obj->Attrs);
  obj->SrcRange = RangeBetween(open.Range, close.Range);
  return {obj, diags};
}

// Expects the opening bracket as the next token and follows the same scheme as parseObject, with
// its own stack. Structural errors return null, but a bad element stays as an invalid node: [1,
// nul, 3] gives three values and one diagnostic.
std::pair<nodePtr, Diagnostics> parseArray(peeker& p) {
  Diagnostics diags;
  const token open = p.Read();
  auto arr = newNode<arrayVal>();
  stackMark<nodePtr> values(p.valueStack);
  for (;;) {
    if (p.Peek().Type == tokenBrackC) break;
    // May return without consuming a token. For [,1] it reports the comma as an invalid start of
    // value, and the comma is then read below as the separator, so the loop still moves forward.
    auto [val, vd] = parseValue(p);
    diags.Extend(vd);
    p.valueStack.push_back(std::move(val));
    const token& next = p.Peek();
    if (next.Type == tokenComma) {
      const token comma = p.Read();
      if (p.Peek().Type == tokenBrackC) {
        diags.Append(NewError("Trailing comma in array",
                              "JSON does not permit a trailing comma after the final value in an array.", comma.Range));
        return {nullptr, diags};
      }
      continue;
    }
    if (next.Type == tokenColon) {
      const token bad = p.Read();
      recover(p, bad, tokenBrackO, tokenBrackC);
      diags.Append(
          NewError("Invalid array value", "A colon is not used to introduce values in a JSON array.", p.Peek().Range));
      return {nullptr, diags};
    }
    if (next.Type == tokenBrackC) break;
    if (next.Type == tokenBraceC) {
      const token bad = p.Read();
      recover(p, bad, tokenBrackO, tokenBrackC);
      diags.Append(
          NewError("Mismatched brackets", "A JSON array must be closed with a bracket, not a brace.", p.Peek().Range));
      return {nullptr, diags};
    }
    if (next.Type == tokenEOF) {
      diags.Append(NewError("Unclosed array", "No closing bracket was found for this JSON array.", open.Range));
      return {nullptr, diags};
    }
    const token bad = p.Read();
    recover(p, bad, tokenBrackO, tokenBrackC);
    diags.Append(NewError("Missing array value separator comma", "A comma must appear between each value in an array.",
                          p.Peek().Range));
    return {nullptr, diags};
  }
  const token close = p.Read();
  values.take(&arr->Values);
  arr->SrcRange = RangeBetween(open.Range, close.Range);
  return {arr, diags};
}

std::pair<nodePtr, Diagnostics> parseNumber(peeker& p) {
  const token tok = p.Read();
  // A valid JSON number is read when evaluated; here it is only made sure that
  // it can be read, that is, that its magnitude lies within the range of a
  // number. Only an exponent takes it that far: digits alone would need more
  // than 300 million of them.
  const bool exponent = tok.Bytes.find_first_of("eE") != std::string_view::npos;
  if (!validJSONNumber(tok.Bytes) ||
      ((exponent || tok.Bytes.size() > 300'000'000) && !value::Number::Parse(tok.Bytes))) {
    return {nullptr, Diagnostics{NewError("Invalid JSON number", "There is a syntax error in the given JSON number.",
                                          tok.Range)}};
  }
  auto node = newNode<numberVal>();
  // Copies the digits, because the token only views the source text. Keeping the text leaves the
  // value exact until it is evaluated.
  node->Text = std::string(tok.Bytes);
  node->SrcRange = tok.Range;
  return {node, {}};
}

// Reads one string token into *text and *range; false with the diagnostic
// in *diags when it is not a valid JSON string.
bool readString(peeker& p, std::string* text, zeft::Range* range, Diagnostics* diags) {
  const token tok = p.Read();
  size_t off = 0;
  if (!decodeJSONString(tok.Bytes, text, &off)) {
    zeft::Range subject = tok.Range;
    subject.Start.Column += static_cast<int64_t>(off);
    subject.Start.Byte += static_cast<int64_t>(off);
    subject.End = subject.Start;
    subject.End.Column += 1;
    subject.End.Byte += 1;
    auto d = NewError("Invalid JSON string", "There is a syntax error in the given JSON string.", subject);
    if (!(subject == tok.Range)) d->Context = tok.Range.Ptr();
    diags->Append(d);
    return false;
  }
  *range = tok.Range;
  return true;
}

std::pair<nodePtr, Diagnostics> parseString(peeker& p) {
  auto node = newNode<stringVal>();
  Diagnostics diags;
  zeft::Range range;
  // Decodes straight into the node. On failure the node is dropped and parseValue supplies the
  // invalid one.
  if (!readString(p, &node->Value, &range, &diags)) return {nullptr, diags};
  node->SrcRange = range;
  return {node, {}};
}

std::pair<nodePtr, Diagnostics> parseKeyword(peeker& p) {
  // Matching is exact and case-sensitive, so True is an error. JavaScript's own identifiers get a
  // message that says so; other words get a suggestion when keywordSuggestion finds one.
  const token tok = p.Read();
  std::string word(tok.Bytes);
  if (word == "null") {
    auto n = newNode<nullVal>();
    n->SrcRange = tok.Range;
    return {n, {}};
  }
  if (word == "true" || word == "false") {
    auto n = newNode<booleanVal>();
    n->Value = word == "true";
    n->SrcRange = tok.Range;
    return {n, {}};
  }
  if (word == "NaN" || word == "Infinity" || word == "undefined") {
    return {nullptr, Diagnostics{NewError("Invalid JSON keyword",
                                          base::Sprintf("The JavaScript identifier %q cannot be used in JSON.", word),
                                          tok.Range)}};
  }
  std::string hint;
  if (auto s = keywordSuggestion(word); !s.empty()) hint = base::Sprintf(" Did you mean %q?", s);
  return {nullptr, Diagnostics{NewError("Invalid JSON keyword",
                                        base::Sprintf("%q is not a valid JSON keyword.%s", word, hint), tok.Range)}};
}

// Passes over one balanced construct starting at the next token.
void skipBalanced(peeker& p) {
  // Braces and brackets share one count, and no recursion is used, so the depth of the skipped
  // text costs no call stack. The first token raises the count to 1 and the token that brings it
  // back to 0 is the last one read; a mismatched pair such as [} also balances.
  int depth = 0;
  for (;;) {
    const token& t = p.Read();
    if (t.Type == tokenBraceO || t.Type == tokenBrackO) ++depth;
    if (t.Type == tokenBraceC || t.Type == tokenBrackC) --depth;
    if (depth <= 0 || t.Type == tokenEOF) return;
  }
}

std::pair<nodePtr, Diagnostics> parseValue(peeker& p) {
  // A copy, not a reference: the parse functions read on, and the range is still needed afterwards
  // for the invalid node.
  const token start = p.Peek();
  std::pair<nodePtr, Diagnostics> r;
  switch (start.Type) {
    case tokenKeyword:
      r = parseKeyword(p);
      break;
    case tokenNumber:
      r = parseNumber(p);
      break;
    case tokenString:
      r = parseString(p);
      break;
    case tokenBrackO:
    case tokenBraceO:
      // Bounds the recursion, and with it the use of the call stack. With 500 values open, the
      // next one is skipped whole and replaced by an invalid node, so its parent can carry on
      // after it.
      if (p.depth >= kMaxNesting) {
        skipBalanced(p);
        return {invalid(start.Range),
                Diagnostics{NewError("Nesting too deep",
                                     base::Sprintf("JSON values may be nested at most %d levels deep.", kMaxNesting),
                                     start.Range)}};
      }
      ++p.depth;
      r = start.Type == tokenBrackO ? parseArray(p) : parseObject(p);
      --p.depth;
      break;
    case tokenBrackC:
      // This and the cases below leave the token unread, so the enclosing object or array can
      // still treat it as its own close, separator or end.
      return {invalid(start.Range), Diagnostics{NewError("Missing array element value", kValueStartDetail, start.Range)}};
    case tokenBraceC:
      return {invalid(start.Range), Diagnostics{NewError("Missing JSON value", kValueStartDetail, start.Range)}};
    case tokenEOF:
      return {invalid(start.Range), Diagnostics{NewError("Missing value", "The JSON data ends prematurely.", start.Range)}};
    default:
      return {invalid(start.Range), Diagnostics{NewError("Invalid start of value", kValueStartDetail, start.Range)}};
  }
  // Keeps the promise that the returned node is never null. The invalid node covers the first
  // token of the failed value only.
  if (!r.first) r.first = invalid(start.Range);
  return r;
}

}  // namespace

std::string keywordSuggestion(std::string_view given) {
  return value::NameSuggestion(given, {"false", "true", "null"});
}

// Parses one value and checks that nothing follows it. The node is never null, and it may hold
// invalid nodes whenever diagnostics are returned.
std::pair<nodePtr, Diagnostics> parseFileContent(std::string_view buf, const zeft::FileName& filename, Pos start) {
  // Nodes keep positions in 32 bits: every line, column (a tab takes two) and
  // byte offset of the text must fit.
  if (!compactRange::Fits(buf.size(), start)) {
    const zeft::Range at{filename, start, start};
    return {invalid(at), Diagnostics{NewError("JSON text too large",
                                              base::Sprintf("A JSON text must be shorter than %d bytes and its "
                                                            "positions must fit in 32 bits.",
                                                            INT32_MAX / 2),
                                              at)}};
  }
  peeker p(tokenScanner(buf, filename, start));
  auto [node, diags] = parseValue(p);
  // Checked only after a clean parse: an error can leave tokens of the broken value unread, and
  // reporting those as extra data would mislead.
  if (diags.empty() && p.Peek().Type != tokenEOF) {
    diags.Append(NewError("Extraneous data after value", "Extra characters appear after the JSON value.",
                          p.Peek().Range));
  }
  return {node, diags};
}

namespace {

std::pair<FilePtr, Diagnostics> parseFile(std::string_view src, const zeft::FileName& filename, Pos start,
                                          bool keepText) {
  auto [root, diags] = parseFileContent(src, filename, start);
  // For an array only the kind of the root is checked, not whether its elements are objects.
  bool ok = as<objectVal>(root) || as<arrayVal>(root);
  if (!ok) {
    diags.Append(NewError("Root value must be object",
                          "The root value in a JSON-based configuration must be either a JSON object or a JSON array "
                          "of objects.",
                          root->StartRange()));
    // The empty object lets callers use the body even after a failure; Placeholder marks it as not
    // coming from the text. A root that failed to parse thus carries this diagnostic besides its
    // own.
    auto empty = std::make_shared<objectVal>();
    empty->SrcRange = zeft::Range{filename, Pos{1, 1, 0}, Pos{1, 1, 0}};
    empty->Placeholder = true;
    root = empty;
  }
  auto file = std::make_shared<File>();
  // The body and the navigation share the same root node.
  file->Body = std::make_shared<body>(root);
  // Without keepText the pointer still refers to a string, an empty one, so it is never null.
  file->Bytes = keepText ? std::make_shared<const std::string>(src) : std::make_shared<const std::string>();
  file->Nav = std::make_shared<navigation>(navigation{root});
  return {file, diags};
}

}  // namespace

std::pair<FilePtr, Diagnostics> ParseWithStartPos(std::string_view src, const zeft::FileName& filename, Pos start) {
  return parseFile(src, filename, start, true);
}

// Gives the same tree and diagnostics as ParseWithStartPos without copying the whole source into
// the file.
std::pair<FilePtr, Diagnostics> ParseTreeOnly(std::string_view src, const zeft::FileName& filename, Pos start) {
  return parseFile(src, filename, start, false);
}

// Lines and columns count from 1, byte offsets from 0.
std::pair<FilePtr, Diagnostics> Parse(std::string_view src, const zeft::FileName& filename) {
  return ParseWithStartPos(src, filename, Pos{1, 1, 0});
}

}  // namespace zeft::json
