// The parser's token cursor, its recovery procedures and the lexing entry points.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/pos.h"
#include "zeft/structure.h"
#include "zeft/traversal.h"
#include "zeft/zeftsyntax/arena.h"
#include "zeft/zeftsyntax/token.h"

namespace zeft::zeftsyntax {

class Expression;
using ExpressionPtr = std::shared_ptr<Expression>;
class Body;
class Attribute;
class Block;

// One item of a body: an attribute, a block, or nothing after an error.
struct BodyItem {
  std::shared_ptr<Attribute> attribute;
  std::shared_ptr<Block> block;
};

// Scans src in the normal grammar and reports rejected characters. The tokens
// view into src, which must outlive them.
std::pair<Tokens, Diagnostics> LexConfig(std::string_view src, const zeft::FileName& filename, Pos start);
std::pair<Tokens, Diagnostics> LexExpression(std::string_view src, const zeft::FileName& filename, Pos start);
// As LexConfig, but src is a bare template.
std::pair<Tokens, Diagnostics> LexTemplate(std::string_view src, const zeft::FileName& filename, Pos start);

// A cursor over a token list that hides comments and, unless the top of its
// newline stack says otherwise, newlines.
class peeker {
 public:
  explicit peeker(Tokens tokens) : TokenList(std::move(tokens)) {
    if (TokenList.empty() || TokenList.back().Type != TokenEOF) {
      TokenList.push_back(Token{TokenEOF, std::string_view(), zeft::Range{}});
    }
  }
  // Over packed tokens, which end with TokenEOF as the scanner leaves them.
  explicit peeker(PackedTokens tokens) : Packed(std::move(tokens)), packed_(true) {
    if (Packed.empty() || Packed.TypeAt(Packed.size() - 1) != TokenEOF) {
      packed_ = false;
      for (size_t i = 0; i < Packed.size(); i++) TokenList.push_back(Packed.At(i));
      Packed = PackedTokens{};
      TokenList.push_back(Token{TokenEOF, std::string_view(), zeft::Range{}});
    }
  }

  // The next significant token at or after Position and the index after it.
  std::pair<Token, size_t> nextToken() const;
  // The index of the next significant token at or after Position (the list's
  // size when only the end is left), and the index after it.
  std::pair<size_t, size_t> nextPosition() const { return nextPositionFrom(Position); }
  std::pair<size_t, size_t> nextPositionFrom(size_t from) const;
  size_t nextIndex() const { return nextPosition().second; }
  Token Peek() const { return nextToken().first; }
  Token Read();
  // As Peek().Type and Read(), without copying the token.
  TokenType PeekType() const;
  // The kind of the significant token after the next one.
  TokenType PeekTypeAfterNext() const;
  void Skip() {
    Position = nextIndex();
    releaseBehind();
  }
  zeft::Range NextRange() const { return Peek().Range; }
  bool includingNewlines() const { return IncludeNewlinesStack.back(); }
  // The range of the token most recently read (of the next one before any read).
  zeft::Range PrevRange() const;

  void PushIncludeNewlines(bool include) { IncludeNewlinesStack.push_back(include); }
  bool PopIncludeNewlines();
  // Aborts unless only the initial element is left on the newline stack.
  void AssertEmptyIncludeNewlinesStack() const;

  Tokens TokenList;      // the tokens, unless packed
  PackedTokens Packed;   // the tokens, when packed
  size_t Position = 0;
  std::vector<bool> IncludeNewlinesStack{true};

 private:
  size_t count() const { return packed_ ? Packed.size() : TokenList.size(); }
  TokenType typeAt(size_t i) const { return packed_ ? Packed.TypeAt(i) : TokenList[i].Type; }
  std::string_view bytesAt(size_t i) const { return packed_ ? Packed.BytesAt(i) : TokenList[i].Bytes; }
  Token tokenAt(size_t i) const { return packed_ ? Packed.At(i) : TokenList[i]; }
  // The cursor only moves forward and looks back at most one token (for
  // PrevRange): packed tokens further behind are freed as it goes, so a
  // parse holds the tokens of what is left rather than of the whole text.
  void releaseBehind() {
    if (packed_ && Position > 1) Packed.ReleaseBefore(Position - 1);
  }
  bool packed_ = false;
};

// Pushes a newline flag for the life of the scope, so the stack stays
// balanced on every way out.
class includeNewlinesScope {
 public:
  includeNewlinesScope(peeker& p, bool include) : p_(p) { p_.PushIncludeNewlines(include); }
  ~includeNewlinesScope() { p_.PopIncludeNewlines(); }
  includeNewlinesScope(const includeNewlinesScope&) = delete;
  includeNewlinesScope& operator=(const includeNewlinesScope&) = delete;

 private:
  peeker& p_;
};

// The partner of a bracket-like token kind; TokenNil for other kinds.
TokenType oppositeBracket(TokenType t);

// Parser state: the cursor and the recovery flag, which once set stays set for
// the rest of the parse and holds back follow-on diagnostics.
class parser {
 public:
  explicit parser(Tokens tokens) : peeker_(std::move(tokens)) {}
  explicit parser(PackedTokens tokens) : peeker_(std::move(tokens)) {}

  peeker& Peeker() { return peeker_; }
  Token Peek() const { return peeker_.Peek(); }
  Token Read() { return peeker_.Read(); }
  TokenType PeekType() const { return peeker_.PeekType(); }
  TokenType PeekTypeAfterNext() const { return peeker_.PeekTypeAfterNext(); }
  void Skip() { peeker_.Skip(); }
  zeft::Range NextRange() const { return peeker_.NextRange(); }
  zeft::Range PrevRange() const { return peeker_.PrevRange(); }

  bool recovery() const { return recovery_; }
  void setRecovery() { recovery_ = true; }

  // Skips to just after the token of kind end that closes the current pair
  // (nested pairs of the same kind skipped), or to the end of the file;
  // returns the token it stopped at.
  Token recover(TokenType end);
  // Skips to the next token of kind start, then recovers to its partner.
  void recoverOver(TokenType start);
  // Skips to just after the newline that ends the current body item outside
  // every open pair, or to the end of the file.
  void recoverAfterBodyItem();

  // A quoted string that must be a plain string (no interpolation): its text,
  // its range and the problems found.
  std::tuple<std::string, zeft::Range, Diagnostics> parseQuotedStringLiteral();

  // Expressions.
  std::pair<ExpressionPtr, Diagnostics> ParseExpression();
  std::pair<ExpressionPtr, Diagnostics> parseTernaryConditional();
  std::pair<ExpressionPtr, Diagnostics> parseBinaryOps(size_t level);
  std::pair<ExpressionPtr, Diagnostics> parseExpressionWithTraversals();
  std::pair<ExpressionPtr, Diagnostics> parseExpressionTerm();
  std::pair<ExpressionPtr, Diagnostics> parseExpressionTraversals(ExpressionPtr from);
  std::pair<ExpressionPtr, Diagnostics> finishParsingFunctionCall(const Token& name);
  std::pair<ExpressionPtr, Diagnostics> parseTupleCons();
  std::pair<ExpressionPtr, Diagnostics> parseObjectCons();
  std::pair<ExpressionPtr, Diagnostics> finishParsingForExpr(const Token& open);

  // Templates: the quoted string or heredoc whose opener is next.
  std::pair<ExpressionPtr, Diagnostics> parseTemplateTerm();
  // The parts of a template up to its closing token, whether it is one
  // interpolation and nothing else, its range, and the problems found.
  struct templateInner {
    std::vector<ExpressionPtr> exprs;
    bool passthru = false;
    // A template of one literal text has no exprs: its value and range are here.
    value::Value literal;
    zeft::Range literalRange;
    zeft::Range rng;
    Diagnostics diags;
  };
  templateInner parseTemplateInner(TokenType end, bool flushHeredoc);
  // The template node for what parseTemplateInner read, spanning whole.
  ExpressionPtr makeTemplate(templateInner& inner, const zeft::Range& whole);
  std::pair<ExpressionPtr, Diagnostics> parseTemplate(TokenType end, bool flushHeredoc);
  // The string value of a template's literal text. Values never change, so
  // the literals of one parse that have the same short text share one value.
  value::Value stringLiteral(const std::string& text);
  // The value of a number literal token, shared in the same way: a number
  // holds its digits at full precision, many times its text.
  std::pair<value::Value, Diagnostics> numberLiteral(const Token& tok);

  // A static variable reference: a root name, attribute names and literal indexes.
  std::pair<zeft::Traversal, Diagnostics> parseTraversal();

  // Bodies: items up to (and including) the end token.
  std::pair<std::shared_ptr<Body>, Diagnostics> ParseBody(TokenType end);
  // The attribute of that name among those the body being parsed gathered
  // above base on attrStack_, or null; byName indexes them once there are many.
  const Attribute* pendingAttribute(size_t base, std::unordered_map<std::string_view, size_t>& byName,
                                    const std::string& name);
  std::pair<BodyItem, Diagnostics> ParseBodyItem();
  std::pair<std::shared_ptr<Body>, Diagnostics> parseSingleAttrBody(TokenType end);
  std::pair<std::shared_ptr<Attribute>, Diagnostics> finishParsingBodyAttribute(const Token& name, bool singleLine);
  std::pair<std::shared_ptr<Block>, Diagnostics> finishParsingBodyBlock(const Token& type);

  // How deeply expressions may nest before the parser gives up on them.
  static constexpr int kMaxNesting = 100;
  // How many operators and traversal suffixes one top-level expression may
  // chain (each adds a level to the tree without nesting in the source).
  static constexpr int kMaxChain = 1000;
  // Starts the chain count afresh for a new top-level expression.
  void resetChain() {
    chain_ = 0;
    siblingHigh_ = 0;
  }
  // Counts one more chained node; false (with an error added and the
  // recovery flag set) once the expression has too many.
  bool chainOne(const zeft::Range& at, Diagnostics& diags);

 private:
  friend class nestingGuard;
  friend class chainSiblingScope;
  // The nodes this parser builds come from one arena (see NewNode).
  NodeArenaScope arena_;
  peeker peeker_;
  // Shared literal values by text (see stringLiteral).
  std::unordered_map<std::string, value::Value> strings_;
  std::unordered_map<std::string, value::Value, std::hash<std::string>, std::equal_to<>> numbers_;
  // The attributes of the bodies being parsed, innermost body's last.
  std::vector<std::shared_ptr<Attribute>> attrStack_;
  // The items of the tuple constructors being parsed, innermost last: each
  // tuple takes its items off at its end, in a vector of their exact number.
  std::vector<ExpressionPtr> tupleStack_;
  bool recovery_ = false;
  int nesting_ = 0;
  int chain_ = 0;
  // The deepest chain reached by the sibling expressions finished so far.
  int siblingHigh_ = 0;
};

// Parses one of several sibling expressions (items, arguments, template
// sequences): the chain count continues from the enclosing expression and
// is put back afterwards, so it counts along one path of the tree.
class chainSiblingScope {
 public:
  explicit chainSiblingScope(parser& p) : p_(p), saved_(p.chain_), savedHigh_(p.siblingHigh_) {
    p_.siblingHigh_ = p_.chain_;
  }
  // The deepest chain among the siblings is kept so that the construct
  // holding them, once parsed, counts on from there (see nestingGuard).
  ~chainSiblingScope() {
    const int reached = std::max(p_.chain_, p_.siblingHigh_);
    p_.chain_ = saved_;
    p_.siblingHigh_ = std::max(savedHigh_, reached);
  }
  chainSiblingScope(const chainSiblingScope&) = delete;
  chainSiblingScope& operator=(const chainSiblingScope&) = delete;

 private:
  parser& p_;
  int saved_;
  int savedHigh_;
};

// Counts nested levels for the life of a scope.
class nestingGuard {
 public:
  explicit nestingGuard(parser& p);
  ~nestingGuard();
  bool tooDeep() const;
  nestingGuard(const nestingGuard&) = delete;
  nestingGuard& operator=(const nestingGuard&) = delete;

 private:
  parser& p_;
};

// The error for a text whose positions would not fit in the tree's 32 bits
// (see zeft::CompactRange::Fits); every entry point refuses such a text.
DiagnosticPtr textTooLarge(const zeft::Range& at);

// The expression-parsing entry point: one expression spanning the whole of
// src (newlines insignificant), with the lexing diagnostics first.
std::pair<ExpressionPtr, Diagnostics> ParseExpression(std::string_view src, const zeft::FileName& filename, Pos start);
// The configuration entry point: all of src as one body. The File is returned
// also after errors; its Bytes are src exactly as given.
std::pair<zeft::FilePtr, Diagnostics> ParseConfig(std::string_view src, const zeft::FileName& filename, Pos start);
// As ParseConfig, for a caller that keeps src for as long as it uses the file
// and reads the text from there: the File holds no copy (its Bytes are empty).
std::pair<zeft::FilePtr, Diagnostics> ParseConfigTreeOnly(std::string_view src, const zeft::FileName& filename,
                                                          Pos start);
// The traversal entry point: src must be a static variable reference.
std::pair<zeft::Traversal, Diagnostics> ParseTraversalAbs(std::string_view src, const zeft::FileName& filename,
                                                          Pos start);
// The bare-template entry point: all of src as one template.
std::pair<ExpressionPtr, Diagnostics> ParseTemplate(std::string_view src, const zeft::FileName& filename, Pos start);

}  // namespace zeft::zeftsyntax
