// The JSON syntax of the configuration language: a lenient scanner, a strict
// JSON parser that reports every problem as a diagnostic, and JSON values
// seen as bodies (attributes and labelled blocks by the caller's schema) and
// as expressions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/pos.h"
#include "zeft/structure.h"
#include "zeft/value/number.h"

namespace zeft::json {

// ---------------------------------------------------------------- tokens

using tokenType = int32_t;
inline constexpr tokenType tokenInvalid = 0;
inline constexpr tokenType tokenComma = ',';
inline constexpr tokenType tokenColon = ':';
inline constexpr tokenType tokenEquals = '=';
inline constexpr tokenType tokenKeyword = 'K';
inline constexpr tokenType tokenNumber = 'N';
inline constexpr tokenType tokenString = 'S';
inline constexpr tokenType tokenBrackO = '[';
inline constexpr tokenType tokenBrackC = ']';
inline constexpr tokenType tokenBraceO = '{';
inline constexpr tokenType tokenBraceC = '}';
inline constexpr tokenType tokenEOF = 0x2404;

// The printable name of a token kind ("tokenBraceO", ...).
std::string TokenTypeName(tokenType t);

struct token {
  tokenType Type = tokenInvalid;
  std::string_view Bytes;  // a view into the source
  zeft::Range Range;
};

// Scans a source one token at a time; after the last token (or one that is
// invalid) comes tokenEOF, again on every later call.
class tokenScanner {
 public:
  tokenScanner(std::string_view buf, const zeft::FileName& filename, Pos start);
  token Next();

 private:
  std::string_view buf_;
  zeft::FileName filename_;
  Pos pos_;
  size_t i_ = 0;
  bool done_ = false;
};

// The tokens of the whole source, always ending with one tokenEOF.
std::vector<token> scan(std::string_view buf, const zeft::FileName& filename, Pos start);

// ---------------------------------------------------------------- nodes

// Where a node lies (see zeft::CompactRange).
using compactRange = zeft::CompactRange;

// What a node is, so that it can be told without a dynamic cast.
enum class nodeKind : uint8_t { object, array, string, number, boolean, null, invalid };

class node {
 public:
  explicit node(nodeKind k) : Kind(k) {}
  virtual ~node() = default;
  virtual zeft::Range Range() const = 0;
  virtual zeft::Range StartRange() const = 0;
  const nodeKind Kind;
};
using nodePtr = std::shared_ptr<const node>;

// The node as a T when it is one, else null.
template <class T>
const T* as(const node* n) {
  return n && n->Kind == T::kKind ? static_cast<const T*>(n) : nullptr;
}
template <class T>
const T* as(const nodePtr& n) {
  return as<T>(n.get());
}

struct objectAttr {
  std::string Name;
  nodePtr Value;
  compactRange NameRange;
  zeft::Range Range() const { return NameRange; }
  zeft::Range StartRange() const { return NameRange; }
};

class objectVal final : public node {
 public:
  static constexpr nodeKind kKind = nodeKind::object;
  objectVal() : node(kKind) {}
  std::vector<objectAttr> Attrs;
  compactRange SrcRange;
  // An object made up in place of a missing root: its brace ranges are the
  // empty range at the start and the zero range.
  bool Placeholder = false;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return OpenRange(); }
  // The braces, one byte and one column each, at either end.
  zeft::Range OpenRange() const {
    if (Placeholder) return SrcRange;
    zeft::Range r = SrcRange;
    r.End = Pos{r.Start.Line, r.Start.Column + 1, r.Start.Byte + 1};
    return r;
  }
  zeft::Range CloseRange() const {
    if (Placeholder) return zeft::Range{};
    zeft::Range r = SrcRange;
    r.Start = Pos{r.End.Line, r.End.Column - 1, r.End.Byte - 1};
    return r;
  }
};

class arrayVal final : public node {
 public:
  static constexpr nodeKind kKind = nodeKind::array;
  arrayVal() : node(kKind) {}
  std::vector<nodePtr> Values;
  compactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return OpenRange(); }
  // The opening bracket, one byte and one column.
  zeft::Range OpenRange() const {
    zeft::Range r = SrcRange;
    r.End = Pos{r.Start.Line, r.Start.Column + 1, r.Start.Byte + 1};
    return r;
  }
};

class stringVal final : public node {
 public:
  static constexpr nodeKind kKind = nodeKind::string;
  stringVal() : node(kKind) {}
  std::string Value;
  compactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
};

class numberVal final : public node {
 public:
  static constexpr nodeKind kKind = nodeKind::number;
  numberVal() : node(kKind) {}
  // The number's text, checked when parsed; read as a number when evaluated.
  std::string Text;
  compactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
};

class booleanVal final : public node {
 public:
  static constexpr nodeKind kKind = nodeKind::boolean;
  booleanVal() : node(kKind) {}
  bool Value = false;
  compactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
};

class nullVal final : public node {
 public:
  static constexpr nodeKind kKind = nodeKind::null;
  nullVal() : node(kKind) {}
  compactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
};

class invalidVal final : public node {
 public:
  static constexpr nodeKind kKind = nodeKind::invalid;
  invalidVal() : node(kKind) {}
  compactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
};

// ---------------------------------------------------------------- parsing

// Parses src as one JSON value. The File comes back also after errors; its
// Body is a JSON body over the root and its Nav a std::shared_ptr<navigation>.
std::pair<FilePtr, Diagnostics> ParseWithStartPos(std::string_view src, const zeft::FileName& filename, Pos start);
// As ParseWithStartPos, for a caller that is done with the file before src
// goes: the file keeps no copy of the text (its Bytes are empty).
std::pair<FilePtr, Diagnostics> ParseTreeOnly(std::string_view src, const zeft::FileName& filename, Pos start);
// As ParseWithStartPos from line 1, column 1, byte 0.
std::pair<FilePtr, Diagnostics> Parse(std::string_view src, const zeft::FileName& filename);

// The root value and the parse diagnostics.
std::pair<nodePtr, Diagnostics> parseFileContent(std::string_view buf, const zeft::FileName& filename, Pos start);

// The keyword to suggest for a misspelt word, or "".
std::string keywordSuggestion(std::string_view given);

// ---------------------------------------------------------------- bodies and expressions

class body final : public zeft::Body {
 public:
  explicit body(nodePtr v, std::shared_ptr<const std::set<std::string>> hidden = nullptr)
      : val(std::move(v)), hiddenAttrs(std::move(hidden)) {}

  std::pair<std::shared_ptr<BodyContent>, Diagnostics> Content(const BodySchema& schema) const override;
  std::pair<zeft::Attributes, Diagnostics> JustAttributes() const override;
  zeft::Range MissingItemRange() const override;
  std::tuple<std::shared_ptr<BodyContent>, BodyPtr, Diagnostics> PartialContent(
      const BodySchema& schema) const override;

  nodePtr val;
  std::shared_ptr<const std::set<std::string>> hiddenAttrs;  // may be absent

 private:
  std::tuple<std::shared_ptr<BodyContent>, std::shared_ptr<body>, Diagnostics> partialContent(
      const BodySchema& schema) const;
  // The content by the schema; *used gets the names of the properties taken.
  std::pair<std::shared_ptr<BodyContent>, Diagnostics> contentOf(const BodySchema& schema,
                                                                 std::vector<const std::string*>* used) const;
};

class expression final : public zeft::Expression,
                         public AsTraversalCap,
                         public ExprCallCap,
                         public ExprListCap,
                         public ExprMapCap {
 public:
  explicit expression(nodePtr s) : src(std::move(s)) {}
  zeft::Range Range() const override { return src->Range(); }
  zeft::Range StartRange() const override { return src->StartRange(); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  std::vector<Traversal> Variables() const override;
  std::optional<Traversal> AsTraversal() const override;
  std::shared_ptr<StaticCall> ExprCall() const override;
  std::vector<ExpressionPtr> ExprList() const override;
  std::vector<KeyValuePair> ExprMap() const override;

  nodePtr src;
};

// What a JSON File's Nav holds.
struct navigation {
  nodePtr root;
  // The path ("a.b[1]") of the innermost object or array around offset.
  std::string ContextString(int64_t offset) const;
};

}  // namespace zeft::json
