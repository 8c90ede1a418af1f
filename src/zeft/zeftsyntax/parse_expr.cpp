// Recursive-descent parsing of expressions: terms, traversal suffixes,
// operators, conditionals, function calls, constructors and for expressions.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fmt.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsyntax {


// Counts one open level of recursion for as long as the guard lives. The destructor takes it back
// on whichever path a parse function leaves, so the early returns need no cleanup of their own.
nestingGuard::nestingGuard(parser& p) : p_(p) { p_.nesting_++; }
// A construct that held sibling expressions adds the deepest of them to the
// chain of what follows it.
nestingGuard::~nestingGuard() {
  // The two counters behave differently: nesting_ is a depth and comes back down, while chain_ is
  // a length and can only be raised here. With chain_ at 2 and siblingHigh_ at 5, whatever follows
  // this construct goes on counting from 5.
  p_.nesting_--;
  if (p_.siblingHigh_ > p_.chain_) p_.chain_ = p_.siblingHigh_;
}
// The constructor has already counted the current level, so the test is strict: the level numbered
// kMaxNesting is still accepted and the next one is refused. Callers must ask before they recurse
// further.
bool nestingGuard::tooDeep() const { return p_.nesting_ > parser::kMaxNesting; }

namespace {

// For broken calling contracts between parse functions, not for bad input, which is reported
// through Diagnostics. Being noreturn, it also lets finishParsingForExpr leave closeType unset on
// its last branch.
[[noreturn]] void Panic(const char* msg) {
  std::fprintf(stderr, "panic: %s\n", msg);
  std::abort();
}

using Result = std::pair<ExpressionPtr, Diagnostics>;

// op points at the global operation pointer, not at the record. It is dereferenced when
// parseBinaryOps matches a token, so the table may be built before the records are bound.
struct LevelEntry {
  TokenType tok;
  const Operation* const* op;  // the record is bound after start-up
};

// Binary operators by precedence, lowest first.
const std::array<std::vector<LevelEntry>, 6>& binaryOperatorLevels() {
  // The row index is the level that parseBinaryOps works on, and operators in one row share a
  // precedence and group from the left. A new row needs the array size changed in both places; the
  // recursion stops at levels.size() and adapts by itself.
  static const std::array<std::vector<LevelEntry>, 6> levels = {{
      {{TokenOr, &OperationOr}},
      {{TokenAnd, &OperationAnd}},
      {{TokenEqualOp, &OperationEqual}, {TokenNotEqual, &OperationNotEqual}},
      {{TokenGreaterThan, &OperationGreaterThan},
       {TokenGreaterThanEq, &OperationGreaterOrEqual},
       {TokenLessThan, &OperationLessThan},
       {TokenLessThanEq, &OperationLessOrEqual}},
      {{TokenPlus, &OperationAdd}, {TokenMinus, &OperationSubtract}},
      {{TokenStar, &OperationMultiply}, {TokenSlash, &OperationDivide}, {TokenPercent, &OperationModulo}},
  }};
  return levels;
}

// Stands in where no expression could be built, so that callers can still ask the result for its
// Range() and hang it under other nodes. Its value is dynamic, which commits to no type.
ExpressionPtr errPlaceholderExpr(const zeft::Range& rng) {
  return NewNode<LiteralValueExpr>(value::DynamicVal(), rng);
}

zeft::Range Between(const zeft::Range& a, const zeft::Range& b) { return RangeBetween(a, b); }

std::string Text(const Token& t) { return std::string(t.Bytes); }

// A text that cannot be parsed gives one error and an unknown value that is still typed as a
// number. Recovery is not set, because the token itself is complete and parsing can go on behind
// it.
std::pair<value::Value, Diagnostics> numberLitValue(const Token& tok) {
  Diagnostics diags;
  auto n = value::ParseNumberVal(tok.Bytes);
  if (!n.ok()) {
    diags.Append(NewError("Invalid number literal", "Failed to recognize the value of this number literal.",
                          tok.Range));
    return {value::UnknownVal(value::Type::Number()), diags};
  }
  return {*n, diags};
}

}  // namespace

// Looks the literal up by its exact text, so "1" and "1.0" take separate entries even if their
// values are equal. The parsed value carries no source range, which is why one entry can serve
// each place where the text occurs.
std::pair<value::Value, Diagnostics> parser::numberLiteral(const Token& tok) {
  // As stringLiteral: short texts, a bounded table.
  constexpr size_t kMaxShared = 32;
  // A full table is still searched; it just takes no further entries, and new texts are parsed
  // each time they appear.
  constexpr size_t kMaxEntries = 4096;
  if (tok.Bytes.size() > kMaxShared) return numberLitValue(tok);
  if (auto it = numbers_.find(std::string(tok.Bytes)); it != numbers_.end()) return {it->second, {}};
  auto [v, diags] = numberLitValue(tok);
  // Failed parses must stay out of the table: a hit returns empty diagnostics, so the second
  // occurrence of a bad literal would lose its error.
  if (!diags.HasErrors() && numbers_.size() < kMaxEntries) numbers_.emplace(std::string(tok.Bytes), v);
  return {std::move(v), std::move(diags)};
}

namespace {

ExpressionPtr makeRelativeTraversal(ExpressionPtr expr, TraverserPtr step, const zeft::Range& rng) {
  auto extend = [&](auto* node) {
    std::vector<TraverserPtr> steps = node->Traversal.steps();
    steps.push_back(std::move(step));
    node->Traversal = zeft::Traversal(std::move(steps));
    // The start is kept and only the end moves, so the range grows with the steps.
    node->SrcRange = zeft::Range{node->SrcRange.Filename, node->SrcRange.Start(), rng.End};
  };
  if (auto* s = dynamic_cast<ScopeTraversalExpr*>(expr.get())) {
    extend(s);
    return expr;
  }
  if (auto* r = dynamic_cast<RelativeTraversalExpr*>(expr.get())) {
    extend(r);
    return expr;
  }
  auto rel = NewNode<RelativeTraversalExpr>();
  rel->Source = expr;
  rel->Traversal = zeft::Traversal{std::move(step)};
  rel->SrcRange = Between(expr->Range(), rng);
  return rel;
}

bool IsKeyword(const Token& t, std::string_view word) { return t.Type == TokenIdent && t.Bytes == word; }

}  // namespace

std::pair<ExpressionPtr, Diagnostics> parser::ParseExpression() { return parseTernaryConditional(); }

// Counts one binary operator or one pass of the suffix loop in parseExpressionTraversals. A long a
// + b + c + ... folds into a tree that gets one level deeper per operator while nesting_ stays
// flat, so the nesting limit alone would not bound it. The count is raised before the comparison:
// step number kMaxChain passes, the next one fails. On false the error is already appended and
// recovery is set, so the caller just returns what it has.
bool parser::chainOne(const zeft::Range& at, Diagnostics& diags) {
  if (++chain_ <= kMaxChain) return true;
  diags.Append(NewError("Expression too complex",
                        "This expression has too many operators and traversal steps to be parsed.", at));
  setRecovery();
  return false;
}

// Parses a whole expression from the lowest precedence up: the operators first, then an optional ?
// with its two results. Without a question mark the condition is itself the result and no extra
// node is made.
std::pair<ExpressionPtr, Diagnostics> parser::parseTernaryConditional() {
  nestingGuard guard(*this);
  if (guard.tooDeep()) {
    Diagnostics diags;
    const Token tok = Peek();
    diags.Append(NewError("Expression nested too deeply", "This expression has too many nested levels to be parsed.",
                          tok.Range));
    setRecovery();
    return {errPlaceholderExpr(tok.Range), diags};
  }

  const zeft::Range start = NextRange();
  // The condition and both results hang side by side under one node: each
  // counts its chain from here, so a long chain in one does not count
  // against the others.
  const int chainBase = chain_;
  auto [cond, diags] = parseBinaryOps(0);
  // Both tests are needed. Errors alone may be harmless to the parse, as with a bad number
  // literal, and recovery alone does not say that this operand was the one that failed. The same
  // pair guards most subexpressions below.
  if (recovery() && diags.HasErrors()) return {std::move(cond), std::move(diags)};
  if (PeekType() != TokenQuestion) return {std::move(cond), std::move(diags)};
  Skip();

  int chainMax = chain_;
  chain_ = chainBase;
  auto [trueResult, trueDiags] = parseTernaryConditional();
  chainMax = std::max(chainMax, chain_);
  diags.Extend(trueDiags);
  if (recovery() && trueDiags.HasErrors()) return {std::move(cond), std::move(diags)};

  const Token colon = Peek();
  // The unexpected token is left unread for the caller, and the condition alone is returned; the
  // true result is dropped because a ConditionalExpr needs both.
  if (colon.Type != TokenColon) {
    diags.Append(NewError("Missing false expression in conditional",
                          "The conditional operator (...?...:...) requires a false expression, delimited by a colon.",
                          colon.Range, Between(start, colon.Range)));
    return {std::move(cond), std::move(diags)};
  }
  Skip();

  chain_ = chainBase;
  // Recursing here groups the operator from the right: a ? b : c ? d : e becomes a ? b : (c ? d :
  // e). Each further conditional in such a row costs one nesting level.
  auto [falseResult, falseDiags] = parseTernaryConditional();
  // What follows counts from the longest of the three parts, not from their sum. From a base of 0,
  // c ? a + b : d + e + f leaves chain_ at 2, where adding up would give 3.
  chain_ = std::max(chainMax, chain_);
  diags.Extend(falseDiags);
  if (recovery() && falseDiags.HasErrors()) return {std::move(cond), std::move(diags)};

  auto node = NewNode<ConditionalExpr>();
  node->Condition = cond;
  node->TrueResult = trueResult;
  node->FalseResult = falseResult;
  node->SrcRange = Between(start, falseResult->Range());
  return {std::move(node), std::move(diags)};
}

// One call handles one precedence level and gets its operands from the level above it, until the
// levels run out and a term is read. In a + b * c, the call for + asks the next level for its
// right side and receives b * c as one node.
std::pair<ExpressionPtr, Diagnostics> parser::parseBinaryOps(size_t level) {
  const auto& levels = binaryOperatorLevels();
  if (level >= levels.size()) return parseExpressionWithTraversals();

  auto [lhs, diags] = parseBinaryOps(level + 1);
  if (recovery() && diags.HasErrors()) return {std::move(lhs), std::move(diags)};

  auto fold = [](ExpressionPtr l, const Operation* op, ExpressionPtr r) {
    auto node = NewNode<BinaryOpExpr>();
    node->SrcRange = Between(l->Range(), r->Range());
    node->LHS = std::move(l);
    node->Op = op;
    node->RHS = std::move(r);
    return node;
  };

  // The latest operator and its right operand are held back until the next token is known. For a -
  // b - c, the second minus folds a - b into lhs, then c becomes the pending operand, and the last
  // line yields (a - b) - c.
  const Operation* op = nullptr;
  ExpressionPtr rhs;
  for (;;) {
    const TokenType next = PeekType();
    const Operation* found = nullptr;
    for (const auto& e : levels[level]) {
      if (e.tok == next) found = *e.op;
    }
    if (!found) break;
    // Checked before the operator is read. On failure the pending pair is folded in, so the
    // expression returned covers all operands that were parsed completely.
    if (!chainOne(NextRange(), diags)) return {op ? fold(lhs, op, rhs) : lhs, diags};
    if (op) lhs = fold(lhs, op, rhs);
    op = found;
    Skip();
    auto [r, rd] = parseBinaryOps(level + 1);
    diags.Extend(rd);
    rhs = r;
    // The failed operand and its operator are left out. In a - b - followed by a bad token, lhs is
    // already a - b and is returned like that.
    if (recovery() && rd.HasErrors()) return {std::move(lhs), std::move(diags)};
  }
  if (!op) return {std::move(lhs), std::move(diags)};
  return {fold(lhs, op, rhs), diags};
}

// Suffixes are looked for even if the term had errors, and are then attached to the node it
// returned. The term's messages come first, which keeps them in source order.
std::pair<ExpressionPtr, Diagnostics> parser::parseExpressionWithTraversals() {
  auto [term, diags] = parseExpressionTerm();
  auto [ret, more] = parseExpressionTraversals(term);
  diags.Extend(more);
  return {std::move(ret), std::move(diags)};
}

// Reads one operand without its suffixes, choosing by the first token. It has a guard of its own
// because unary operators recurse through here without passing parseTernaryConditional: in !!!x
// each mark opens one more level, and nothing else would count them.
std::pair<ExpressionPtr, Diagnostics> parser::parseExpressionTerm() {
  nestingGuard guard(*this);
  const Token start = Peek();
  if (guard.tooDeep()) {
    Diagnostics diags;
    diags.Append(NewError("Expression nested too deeply", "This expression has too many nested levels to be parsed.",
                          start.Range));
    setRecovery();
    return {errPlaceholderExpr(start.Range), diags};
  }

  switch (start.Type) {
    case TokenOParen: {
      const Token open = Read();
      // Line breaks mean nothing between the parentheses. The closing one is read while this scope
      // is still open, so it may stand on a line of its own.
      includeNewlinesScope newlines(peeker_, false);
      auto [expr, diags] = ParseExpression();
      // Stricter than elsewhere: any error inside, even one that did not set recovery, skips ahead
      // to the closing parenthesis and returns the inner expression without a ParenthesesExpr.
      if (diags.HasErrors()) {
        recover(TokenCParen);
        return {std::move(expr), std::move(diags)};
      }
      const Token next = Peek();
      // Recovery is set, but the node is still built. The unexpected token is consumed as if it
      // were the closing one, and the range extends over it.
      if (next.Type != TokenCParen) {
        diags.Append(NewError("Unbalanced parentheses", "Expected a closing parenthesis to terminate the expression.",
                              next.Range, Between(open.Range, next.Range)));
        setRecovery();
      }
      const Token close = Read();
      auto node = NewNode<ParenthesesExpr>();
      node->Wrapped = expr;
      node->SrcRange = Between(open.Range, close.Range);
      return {std::move(node), std::move(diags)};
    }

    case TokenBang:
    // The operand is a term with its suffixes, so the sign binds looser than a traversal and
    // tighter than the binary operators: -a.b + c is (-(a.b)) + c. A negative number is therefore
    // a UnaryOpExpr over a positive literal.
    case TokenMinus: {
      const Token op = Read();
      auto [operand, diags] = parseExpressionWithTraversals();
      auto node = NewNode<UnaryOpExpr>();
      node->Op = op.Type == TokenBang ? OperationNot : OperationNegate;
      node->Val = operand;
      node->SrcRange = Between(op.Range, operand->Range());
      node->SymbolRange = op.Range;
      return {std::move(node), std::move(diags)};
    }

    case TokenOQuote:
    case TokenOHeredoc:
      return parseTemplateTerm();

    case TokenIdent: {
      const Token tok = Read();
      // The following token is checked before the keywords, so a name such as null directly
      // followed by an opening parenthesis is a function call and not the literal.
      const TokenType next = PeekType();
      if (next == TokenOParen || next == TokenDoubleColon) return finishParsingFunctionCall(tok);
      if (tok.Bytes == "null") return {NewNode<LiteralValueExpr>(value::NullVal(value::Type::Dynamic()), tok.Range), {}};
      if (tok.Bytes == "true") return {NewNode<LiteralValueExpr>(value::True(), tok.Range), {}};
      if (tok.Bytes == "false") return {NewNode<LiteralValueExpr>(value::False(), tok.Range), {}};
      // A bare name starts a traversal with one root step. Any .attr or constant index behind it
      // is later added to this same node by makeRelativeTraversal.
      return {NewNode<ScopeTraversalExpr>(zeft::Traversal{Root(Text(tok), tok.Range)}, tok.Range), {}};
    }

    case TokenNumberLit: {
      const Token tok = Read();
      auto [val, diags] = numberLiteral(tok);
      return {NewNode<LiteralValueExpr>(std::move(val), tok.Range), diags};
    }

    case TokenOBrack:
      return parseTupleCons();
    case TokenOBrace:
      return parseObjectCons();

    default: {
      Diagnostics diags;
      // During recovery an earlier message already accounts for the trouble, so no second one is
      // added. The token is not consumed, which leaves a closing bracket in place for the
      // enclosing construct to find.
      if (!recovery()) {
        if (start.Type == TokenEOF) {
          diags.Append(NewError("Missing expression",
                                "Expected the start of an expression, but found the end of the file.", start.Range));
        } else {
          diags.Append(NewError("Invalid expression",
                                "Expected the start of an expression, but found an invalid expression token.",
                                start.Range));
        }
      }
      setRecovery();
      return {errPlaceholderExpr(start.Range), diags};
    }
  }
}

// Applies suffixes in a loop, with ret growing while from keeps the starting expression, whose
// start the splat and index ranges need. The guard matters because a full splat calls this method
// again for its element, so a[*][*][*] nests three calls deep.
std::pair<ExpressionPtr, Diagnostics> parser::parseExpressionTraversals(ExpressionPtr from) {
  nestingGuard guard(*this);
  Diagnostics diags;
  ExpressionPtr ret = from;
  if (guard.tooDeep()) {
    diags.Append(NewError("Expression nested too deeply", "This expression has too many nested levels to be parsed.",
                          NextRange()));
    setRecovery();
    return {std::move(ret), std::move(diags)};
  }

  for (;;) {
    const TokenType nextType = PeekType();
    if (nextType != TokenDot && nextType != TokenOBrack) return {std::move(ret), std::move(diags)};
    const Token next = Peek();
    if (!chainOne(next.Range, diags)) {
      return {std::move(ret), std::move(diags)};
    }
    if (next.Type == TokenDot) {
      const Token dot = Read();
      const Token attr = Peek();
      if (attr.Type == TokenIdent) {
        Skip();
        const zeft::Range rng = Between(dot.Range, attr.Range);
        ret = makeRelativeTraversal(ret, Attr(Text(attr), rng), rng);
        continue;
      }
      if (attr.Type == TokenNumberLit) {
        Skip();
        const zeft::Range rng = Between(dot.Range, attr.Range);
        value::Value key;
        const size_t dotAt = attr.Bytes.find('.');
        // A number token can itself hold a dot: after a. the text 0.1 arrives as one token, dotAt
        // is 1 and the message suggests [0][1]. The step is kept with a dynamic key so that later
        // suffixes still have something to attach to.
        if (dotAt != std::string_view::npos) {
          diags.Append(NewError(
              "Invalid legacy index syntax",
              base::Sprintf("When using the legacy index syntax, chaining two indexes together is not permitted. Use "
                            "the proper index syntax instead, like [%s][%s].",
                            attr.Bytes.substr(0, dotAt), attr.Bytes.substr(dotAt + 1)),
              attr.Range));
          key = value::DynamicVal();
        } else {
          auto [k, kd] = numberLitValue(attr);
          diags.Extend(kd);
          key = k;
        }
        ret = makeRelativeTraversal(ret, IndexStep(key, rng), rng);
        continue;
      }
      // This form takes in only the dotted steps that follow. In a.*.b[0] the inner loop stops at
      // the bracket, and [0] is applied by the outer loop to the finished splat. In a[*].b[0] the
      // index belongs to each element instead.
      if (attr.Type == TokenStar) {
        // Attribute-only splat.
        const Token marker = Read();
        std::vector<TraverserPtr> steps;
        // Taken before the loop reads anything, this is the first dot after the star and marks
        // where the element's own traversal begins. It is used only if at least one step follows.
        const zeft::Range firstRange = NextRange();
        zeft::Range lastRange = marker.Range;
        bool dropped = false;
        while (PeekType() == TokenDot) {
          const Token dot2 = Read();
          const Token t = Peek();
          if (t.Type == TokenNumberLit) {
            Skip();
            const size_t dotAt = t.Bytes.find('.');
            value::Value key;
            if (dotAt != std::string_view::npos) {
              diags.Append(NewError(
                  "Invalid legacy index syntax",
                  base::Sprintf("When using the legacy index syntax, chaining two indexes together is not permitted. "
                                "Use the proper index syntax with a full splat expression [*] instead, like [%s][%s].",
                                t.Bytes.substr(0, dotAt), t.Bytes.substr(dotAt + 1)),
                  marker.Range));
              key = value::DynamicVal();
            } else {
              auto [k, kd] = numberLitValue(t);
              diags.Extend(kd);
              key = k;
            }
            steps.push_back(IndexStep(key, Between(dot2.Range, t.Range)));
            lastRange = t.Range;
            continue;
          }
          if (t.Type != TokenIdent) {
            if (!recovery()) {
              if (t.Type == TokenStar) {
                diags.Append(NewError(
                    "Nested splat expression not allowed",
                    "A splat expression (*) cannot be used inside another attribute-only splat expression.", t.Range));
              } else {
                diags.Append(NewError("Invalid attribute name", "An attribute name is required after a dot.",
                                      marker.Range));
              }
            }
            setRecovery();
            // The steps gathered so far are discarded and ret stays the expression before the
            // splat. The offending token is unread, so the outer loop decides whether it can still
            // start a suffix.
            dropped = true;
            break;
          }
          Skip();
          steps.push_back(Attr(Text(t), Between(dot2.Range, t.Range)));
          lastRange = t.Range;
        }
        if (dropped) continue;
        // The symbol stands for the current element. The same node serves as Item and as the root
        // of Each, so it must not be copied; without further steps, as in a.*, Each is the symbol
        // itself.
        auto item = NewNode<AnonSymbolExpr>(Between(dot.Range, marker.Range));
        ExpressionPtr each = item;
        if (!steps.empty()) {
          auto rel = NewNode<RelativeTraversalExpr>();
          rel->Source = item;
          rel->Traversal = zeft::Traversal(std::move(steps));
          rel->SrcRange = Between(firstRange, lastRange);
          each = rel;
        }
        auto splat = NewNode<SplatExpr>();
        splat->Source = ret;
        splat->Each = each;
        splat->Item = item;
        splat->SrcRange = Between(from->Range(), lastRange);
        splat->MarkerRange = Between(dot.Range, marker.Range);
        ret = splat;
        continue;
      }
      // The dot has been consumed but the token after it has not. The loop therefore still moves
      // forward, and ends on its next pass unless that token opens another suffix.
      diags.Append(NewError("Invalid attribute name", "An attribute name is required after a dot.", attr.Range));
      setRecovery();
      continue;
    }

    if (next.Type == TokenOBrack) {
      const Token open = Read();
      if (PeekType() == TokenStar) {
        // Full splat.
        Skip();
        // The star and its closing bracket are read before any newline scope is opened here, so
        // whether a line break may stand between them depends on the enclosing construct.
        Token close = Read();
        if (close.Type != TokenCBrack && !recovery()) {
          diags.Append(NewError(
              "Missing close bracket on splat index",
              "The star for a full splat operator must be immediately followed by a closing bracket (\"]\").",
              close.Range));
          close = recover(TokenCBrack);
        }
        auto item = NewNode<AnonSymbolExpr>(Between(open.Range, close.Range));
        // The element symbol is the starting expression of the nested call, so the suffixes behind
        // the bracket become part of Each. The call normally consumes them all, leaving this loop
        // nothing to do but return.
        auto [each, eachDiags] = parseExpressionTraversals(item);
        diags.Extend(eachDiags);
        auto splat = NewNode<SplatExpr>();
        splat->Source = ret;
        splat->Each = each;
        splat->Item = item;
        splat->SrcRange = Between(from->Range(), each->Range());
        splat->MarkerRange = Between(open.Range, close.Range);
        ret = splat;
        continue;
      }

      // Index.
      ExpressionPtr key;
      Token close;
      {
        // The block closes this scope right after the bracket is read. Were it to live longer, the
        // loop could look past a line break and take a bracket on the next line as another index.
        includeNewlinesScope newlines(peeker_, false);
        auto [k, keyDiags] = ParseExpression();
        key = k;
        diags.Extend(keyDiags);
        if (recovery() && keyDiags.HasErrors()) {
          close = recover(TokenCBrack);
        } else {
          close = Read();
          if (close.Type != TokenCBrack && !recovery()) {
            diags.Append(NewError("Missing close bracket on index",
                                  "The index operator must end with a closing bracket (\"]\").", close.Range));
            close = recover(TokenCBrack);
          }
        }
      }
      const zeft::Range rng = Between(open.Range, close.Range);
      // A constant key becomes a traversal step, so a[0] and a["k"] extend the traversal in the
      // same way as a.k does. Other keys need an IndexExpr: a[i] for its reference, but also a[-1]
      // and a[(0)], whose nodes are an operator and parentheses rather than literals. The
      // placeholder of a failed parse is a literal too and takes this branch with a dynamic key.
      if (const auto* lit = dynamic_cast<const LiteralValueExpr*>(key.get())) {
        ret = makeRelativeTraversal(ret, IndexStep(lit->Val, rng), rng);
      } else if (const auto* tmpl = dynamic_cast<const TemplateExpr*>(key.get()); tmpl && tmpl->IsStringLiteral()) {
        ret = makeRelativeTraversal(ret, IndexStep(*tmpl->LiteralValue(), rng), rng);
      } else {
        auto idx = NewNode<IndexExpr>();
        idx->Collection = ret;
        idx->Key = key;
        idx->SrcRange = Between(from->Range(), rng);
        idx->OpenRange = open.Range;
        idx->BracketRange = rng;
        ret = idx;
      }
      continue;
    }

    return {std::move(ret), std::move(diags)};
  }
}

// The caller has read the name and made sure that an opening parenthesis or a double colon comes
// next; anything else here is a broken contract. A malformed name yields an ExprSyntaxError,
// whereas errors among the arguments still yield a call with the arguments read so far.
std::pair<ExpressionPtr, Diagnostics> parser::finishParsingFunctionCall(const Token& name) {
  Token opener = Read();
  if (opener.Type != TokenOParen && opener.Type != TokenDoubleColon) {
    Panic("finishParsingFunctionCall called with unsupported next token");
  }
  std::string fnName = Text(name);
  Pos nameEnd = name.Range.End;
  Diagnostics diags;

  // Copies diags both into the node and into the result, so the error has to be appended before
  // this is called.
  auto syntaxError = [&](const Token& bad) {
    auto node = NewNode<ExprSyntaxError>();
    node->Placeholder = value::DynamicVal();
    node->ParseDiags = diags;
    node->SrcRange = Between(name.Range, bad.Range);
    return Result{node, diags};
  };

  // Each pass reads one more name and the token behind it. For a::b::c( the name ends up as
  // "a::b::c", nameEnd lies behind c, and opener holds the parenthesis that ends the loop.
  while (opener.Type == TokenDoubleColon) {
    const Token next = Read();
    if (next.Type != TokenIdent) {
      diags.Append(NewError("Missing function name",
                            "Function scope resolution symbol :: must be followed by a function name in this scope.",
                            next.Range, Between(name.Range, next.Range)));
      recoverOver(TokenOParen);
      return syntaxError(next);
    }
    fnName += "::";
    fnName += Text(next);
    nameEnd = next.Range.End;
    opener = Read();
  }
  if (opener.Type != TokenOParen) {
    diags.Append(NewError("Missing open parenthesis",
                          "Function selector must be followed by an open parenthesis to begin the function call.",
                          opener.Range, Between(name.Range, opener.Range)));
    recoverOver(TokenOParen);
    return syntaxError(opener);
  }

  auto call = NewNode<FunctionCallExpr>();
  // Stays empty only if recovery after a bad argument stops at something other than a closing
  // parenthesis. CloseParenRange is then left at its default.
  std::optional<Token> closer;
  {
    includeNewlinesScope newlines(peeker_, false);
    for (;;) {
      if (PeekType() == TokenCParen) {
        closer = Read();
        break;
      }
      // The lambda ends the sibling scope as soon as the argument is parsed, so each argument gets
      // a scope of its own and the separator is handled outside it.
      auto [arg, argDiags] = [&] {
        chainSiblingScope sibling(*this);
        return ParseExpression();
      }();
      // Added before the error check, so a call that fails midway still lists the argument that
      // failed.
      call->Args.push_back(arg);
      diags.Extend(argDiags);
      if (recovery() && argDiags.HasErrors()) {
        const Token t = recover(TokenCParen);
        if (t.Type == TokenCParen) closer = t;
        break;
      }
      const Token sep = Read();
      if (sep.Type == TokenCParen) {
        closer = sep;
        break;
      }
      // Only a closing parenthesis may follow: f(xs...) is accepted, while f(xs..., y) and even
      // f(xs...,) are reported.
      if (sep.Type == TokenEllipsis) {
        call->ExpandFinal = true;
        if (PeekType() == TokenCParen) {
          closer = Read();
        } else {
          if (!recovery()) {
            diags.Append(NewError(
                "Missing closing parenthesis",
                "An expanded function argument (with ...) must be immediately followed by closing parentheses.",
                sep.Range, Between(name.Range, sep.Range)));
          }
          closer = recover(TokenCParen);
        }
        break;
      }
      if (sep.Type == TokenComma) {
        // Allows a trailing comma, as in f(a,).
        if (PeekType() == TokenCParen) {
          closer = Read();
          break;
        }
        continue;
      }
      if (sep.Type == TokenEOF) {
        diags.Append(NewError("Unterminated function call",
                              "There is no closing parenthesis for this function call before the end of the file. "
                              "This may be caused by incorrect parenthesis nesting elsewhere in this file.",
                              Between(name.Range, opener.Range)));
      } else {
        diags.Append(NewError("Missing argument separator",
                              "A comma is required to separate each function argument from the next.", sep.Range,
                              Between(name.Range, sep.Range)));
      }
      closer = recover(TokenCParen);
      break;
    }
  }

  call->Name = fnName;
  call->NameRange = zeft::Range{name.Range.Filename, name.Range.Start, nameEnd};
  call->OpenParenRange = opener.Range;
  if (closer) call->CloseParenRange = closer->Range;
  return {std::move(call), std::move(diags)};
}

std::pair<ExpressionPtr, Diagnostics> parser::parseTupleCons() {
  const Token open = Read();
  if (open.Type != TokenOBrack) Panic("parseTupleCons called without peeker pointing to open bracket");
  includeNewlinesScope newlines(peeker_, false);
  // Looked for after the newline scope is open, so the keyword may stand on a later line than the
  // bracket. Peeking leaves the keyword for finishParsingForExpr, which reads it again.
  if (IsKeyword(Peek(), "for")) return finishParsingForExpr(open);

  Diagnostics diags;
  auto tuple = NewNode<TupleConsExpr>();
  Token close;
  // Nested tuples share one stack, each owning the part above its base. For [1, [2, 3], 4] the
  // outer base is 0; the inner tuple starts at base 1, pushes two items, moves them out and cuts
  // the stack back to size 1. The outer one then pushes the finished inner tuple and 4, and takes
  // three items.
  const size_t base = tupleStack_.size();
  for (;;) {
    if (PeekType() == TokenCBrack) {
      close = Read();
      break;
    }
    auto [item, itemDiags] = [&] {
      chainSiblingScope sibling(*this);
      return ParseExpression();
    }();
    // The item's place on the stack and in the tuple's own list.
    tupleStack_.push_back(item);
    diags.Extend(itemDiags);
    // The failed item was pushed already and stays in the tuple, so the partial result still shows
    // what was read of it.
    if (recovery() && itemDiags.HasErrors()) {
      close = recover(TokenCBrack);
      break;
    }
    const Token next = Peek();
    if (next.Type == TokenCBrack) {
      close = Read();
      break;
    }
    if (next.Type != TokenComma) {
      if (!recovery()) {
        if (next.Type == TokenEOF) {
          diags.Append(NewError("Unterminated tuple constructor expression",
                                "There is no corresponding closing bracket before the end of the file. This may be "
                                "caused by incorrect bracket nesting elsewhere in this file.",
                                open.Range));
        } else {
          diags.Append(NewError("Missing item separator", "Expected a comma to mark the beginning of the next item.",
                                next.Range, Between(open.Range, next.Range)));
        }
      }
      close = recover(TokenCBrack);
      break;
    }
    Skip();
  }
  tuple->Exprs.assign(std::make_move_iterator(tupleStack_.begin() + static_cast<std::ptrdiff_t>(base)),
                      std::make_move_iterator(tupleStack_.end()));
  // Must run on each way out, or the leftovers would end up among the items of an enclosing tuple.
  // That is why the loop above is left by break and not by return.
  tupleStack_.resize(base);
  tuple->SrcRange = Between(open.Range, close.Range);
  tuple->OpenRange = open.Range;
  return {std::move(tuple), std::move(diags)};
}

std::pair<ExpressionPtr, Diagnostics> parser::parseObjectCons() {
  const Token open = Read();
  if (open.Type != TokenOBrace) Panic("parseObjectCons called without peeker pointing to open brace");
  bool isFor;
  {
    // Line breaks are ignored just for this look ahead. The scope ends before the items are
    // parsed, since there a line break separates one item from the next.
    includeNewlinesScope newlines(peeker_, false);
    isFor = IsKeyword(Peek(), "for");
  }
  if (isFor) return finishParsingForExpr(open);

  includeNewlinesScope newlines(peeker_, true);
  Diagnostics diags;
  auto obj = NewNode<ObjectConsExpr>();
  Token close;
  for (;;) {
    const Token next = Peek();
    // Takes blank lines, and also the line break after a comma: in "a = 1," followed by a new
    // line, the comma is skipped after the value and the line break here.
    if (next.Type == TokenNewline) {
      Skip();
      continue;
    }
    if (next.Type == TokenCBrace) {
      close = Read();
      break;
    }
    // Records that the key was written in parentheses, as in (k) = v, because the key expression
    // alone would not tell this apart from a plain name for whoever handles the key node.
    const bool forceNonLiteral = next.Type == TokenOParen;
    auto keyExpr = NewNode<ObjectConsKeyExpr>();
    keyExpr->ForceNonLiteral = forceNonLiteral;
    // The usual key, a bare name before its separator, is kept as its name:
    // what parsing it as an expression (within the nesting limit) would
    // give, without building the reference node.
    if (next.Type == TokenIdent && nesting_ + 2 <= kMaxNesting && next.Bytes != "null" && next.Bytes != "true" &&
        next.Bytes != "false" && (PeekTypeAfterNext() == TokenEqual || PeekTypeAfterNext() == TokenColon)) {
      // The 2 in the condition stands for the two guards that the general route would open, one in
      // parseTernaryConditional and one for the term or its suffixes. Closer to the limit, the
      // general route is taken and reports the error. null, true and false are excluded because
      // the term parser turns them into literals, not references.
      chainSiblingScope sibling(*this);
      const Token name = Read();
      keyExpr->SetBareName(Text(name), name.Range);
    } else {
      auto [key, keyDiags] = [&] {
        chainSiblingScope sibling(*this);
        return ParseExpression();
      }();
      diags.Extend(keyDiags);
      if (recovery() && keyDiags.HasErrors()) {
        close = recover(TokenCBrace);
        break;
      }
      keyExpr->SetWrapped(std::move(key));
    }

    const Token sep = Peek();
    if (sep.Type != TokenEqual && sep.Type != TokenColon) {
      if (!recovery()) {
        switch (sep.Type) {
          case TokenNewline:
          case TokenComma:
            diags.Append(NewError("Missing attribute value",
                                  "Expected an attribute value, introduced by an equals sign (\"=\").", sep.Range,
                                  Between(open.Range, sep.Range)));
            break;
          // Reached by input such as foo bar = 1: foo parses as the key and bar stands where the
          // separator should be, hence the hint about quoting.
          case TokenIdent:
            diags.Append(NewError(
                "Missing key/value separator",
                "Expected an equals sign (\"=\") to mark the beginning of the attribute value. If you intended to "
                "given an attribute name containing periods or spaces, write the name in quotes to create a string "
                "literal.",
                sep.Range, Between(open.Range, sep.Range)));
            break;
          case TokenEOF:
            diags.Append(NewError("Unterminated object constructor expression",
                                  "There is no corresponding closing brace before the end of the file. This may be "
                                  "caused by incorrect brace nesting elsewhere in this file.",
                                  open.Range));
            break;
          default:
            diags.Append(NewError("Missing key/value separator",
                                  "Expected an equals sign (\"=\") to mark the beginning of the attribute value.",
                                  sep.Range, Between(open.Range, sep.Range)));
            break;
        }
      }
      close = recover(TokenCBrace);
      break;
    }
    Skip();

    auto [val, valDiags] = [&] {
      chainSiblingScope sibling(*this);
      return ParseExpression();
    }();
    diags.Extend(valDiags);
    if (recovery() && valDiags.HasErrors()) {
      close = recover(TokenCBrace);
      break;
    }
    // Items receives whole pairs only. If the separator is missing or the value fails in recovery,
    // the loop has been left by now and the key is dropped.
    obj->Items.push_back(ObjectConsItem{keyExpr, val});

    const Token after = Peek();
    // One separator is enough, and a closing brace may follow it directly because the loop looks
    // for the brace first. A second comma in a row would be parsed as a key and rejected.
    if (after.Type == TokenNewline || after.Type == TokenComma) {
      Skip();
      continue;
    }
    if (after.Type == TokenCBrace) {
      close = Read();
      break;
    }
    if (!recovery()) {
      if (after.Type == TokenEOF) {
        diags.Append(NewError("Unterminated object constructor expression",
                              "There is no corresponding closing brace before the end of the file. This may be "
                              "caused by incorrect brace nesting elsewhere in this file.",
                              open.Range));
      } else {
        diags.Append(NewError("Missing attribute separator",
                              "Expected a newline or comma to mark the beginning of the next attribute.", after.Range,
                              Between(open.Range, after.Range)));
      }
    }
    close = recover(TokenCBrace);
    break;
  }
  obj->SrcRange = Between(open.Range, close.Range);
  obj->OpenRange = open.Range;
  return {std::move(obj), std::move(diags)};
}

// Shared by the tuple and object constructors, which pass on the bracket they have read; its type
// selects the closing token and the checks at the end. The parts are read strictly in order:
// names, in, collection, colon, result, optional ellipsis, optional if.
std::pair<ExpressionPtr, Diagnostics> parser::finishParsingForExpr(const Token& open) {
  // Newlines are insignificant throughout, also before the keyword: an object
  // constructor looked past them to find it.
  includeNewlinesScope newlines(peeker_, false);
  const Token forTok = Read();
  if (!IsKeyword(forTok, "for")) Panic("finishParsingForExpr called without peeker pointing to 'for' identifier");
  TokenType closeType;
  if (open.Type == TokenOBrack) {
    closeType = TokenCBrack;
  } else if (open.Type == TokenOBrace) {
    closeType = TokenCBrace;
  } else {
    Panic("finishParsingForExpr called with invalid open token");
  }
  Diagnostics diags;

  // For syntax errors found here; bail is for subexpressions that have reported their own. Both
  // skip to the closing token and return a placeholder over the whole construct instead of a
  // half-filled ForExpr. They return diags as it stands, so a subexpression's messages must be
  // merged before either is called.
  auto fail = [&](const Token& bad, const char* detail) {
    if (!recovery()) {
      diags.Append(NewError("Invalid 'for' expression", detail, bad.Range, Between(open.Range, bad.Range)));
    }
    const Token stop = recover(closeType);
    return Result{errPlaceholderExpr(Between(open.Range, stop.Range)), diags};
  };
  auto bail = [&]() {
    const Token stop = recover(closeType);
    return Result{errPlaceholderExpr(Between(open.Range, stop.Range)), diags};
  };

  auto node = NewNode<ForExpr>();
  Token t = Peek();
  if (t.Type != TokenIdent) return fail(t, "For expression requires variable name after 'for'.");
  const Token firstName = Read();
  t = Peek();
  // The role of the first name is settled only here: in "for v in xs" it is the value variable, in
  // "for k, v in m" it is the key variable and the second name takes the value.
  if (t.Type == TokenComma) {
    Skip();
    t = Peek();
    if (t.Type != TokenIdent) return fail(t, "For expression requires value variable name after comma.");
    const Token secondName = Read();
    node->KeyVar = Text(firstName);
    node->ValVar = Text(secondName);
  } else {
    node->ValVar = Text(firstName);
  }
  t = Peek();
  // in, like for and if, arrives as an ordinary identifier and is recognised by its text at this
  // place.
  if (!IsKeyword(t, "in")) return fail(t, "For expression requires the 'in' keyword after its name declarations.");
  Skip();

  auto [coll, collDiags] = ParseExpression();
  diags.Extend(collDiags);
  if (recovery() && collDiags.HasErrors()) return bail();
  node->CollExpr = coll;

  t = Peek();
  if (t.Type != TokenColon) return fail(t, "For expression requires a colon after the collection expression.");
  Skip();

  // Whether this is the key or the value is not known until the next token: with => it is the key
  // and a second expression follows, without it the value.
  auto [first, firstDiags] = ParseExpression();
  Diagnostics valDiags;
  if (PeekType() == TokenFatArrow) {
    Skip();
    auto [second, secondDiags] = ParseExpression();
    node->KeyExpr = first;
    node->ValExpr = second;
    diags.Extend(firstDiags);
    diags.Extend(secondDiags);
    valDiags = secondDiags;
  } else {
    node->ValExpr = first;
    diags.Extend(firstDiags);
  }
  if (recovery() && (firstDiags.HasErrors() || valDiags.HasErrors())) return bail();

  // The token is kept for its range. It is set exactly when Group is, which is what makes the
  // dereference in the tuple check below valid.
  std::optional<Token> ellipsis;
  if (PeekType() == TokenEllipsis) {
    ellipsis = Read();
    node->Group = true;
  }
  // The value expression ends by itself before this word, since an identifier is neither an
  // operator nor a suffix.
  if (IsKeyword(Peek(), "if")) {
    Skip();
    auto [cond, condDiags] = ParseExpression();
    node->CondExpr = cond;
    diags.Extend(condDiags);
    if (recovery() && condDiags.HasErrors()) return bail();
  }

  Token close = Peek();
  if (close.Type == closeType) {
    Skip();
  } else {
    if (!recovery()) {
      diags.Append(NewError("Invalid 'for' expression", "Extra characters after the end of the 'for' expression.",
                            close.Range, Between(open.Range, close.Range)));
    }
    close = recover(closeType);
  }

  const zeft::Range ctx = Between(open.Range, close.Range);
  // These rules depend on the kind of bracket and are checked once the syntax is complete.
  // Breaking one adds an error but still returns the full node: [for k, v in m : k => v] keeps its
  // key expression, and {for v in xs : v} is reported for lacking one.
  if (open.Type == TokenOBrack) {
    if (node->KeyExpr) {
      diags.Append(NewError("Invalid 'for' expression", "Key expression is not valid when building a tuple.",
                            node->KeyExpr->Range(), ctx));
    }
    if (node->Group) {
      diags.Append(NewError("Invalid 'for' expression",
                            "Grouping ellipsis (...) cannot be used when building a tuple.", ellipsis->Range, ctx));
    }
  } else if (!node->KeyExpr) {
    diags.Append(NewError("Invalid 'for' expression", "Key expression is required when building an object.",
                          node->ValExpr->Range(), ctx));
  }

  node->SrcRange = ctx;
  node->OpenRange = open.Range;
  node->CloseRange = close.Range;
  return {std::move(node), std::move(diags)};
}

// Parses src as one complete expression; start is the position its first byte has in the named
// file, so ranges come out relative to that file.
std::pair<ExpressionPtr, Diagnostics> ParseExpression(std::string_view src, const zeft::FileName& filename, Pos start) {
  // Tested before lexing, because positions beyond what a CompactRange can hold could not be
  // recorded on tokens or nodes.
  if (!zeft::CompactRange::Fits(src.size(), start)) {
    const zeft::Range at{filename, start, start};
    Diagnostics diags;
    diags.Append(textTooLarge(at));
    return {errPlaceholderExpr(at), std::move(diags)};
  }
  auto [tokens, diags] = LexExpression(src, filename, start);
  parser p(std::move(tokens));
  p.resetChain();
  ExpressionPtr expr;
  {
    // At the top level, too, the expression may run over several lines. The block closes this
    // scope before the check that the newline stack is empty, which would otherwise find it still
    // open.
    includeNewlinesScope newlines(p.Peeker(), false);
    auto [e, parseDiags] = p.ParseExpression();
    expr = e;
    diags.Extend(parseDiags);
    const Token next = p.Peek();
    // Input such as 1 2 parses the first number and stops, so the rest has to be reported here. In
    // recovery the leftovers are a result of the earlier error and get no message.
    if (next.Type != TokenEOF && !p.recovery()) {
      diags.Append(NewError("Extra characters after expression",
                            "An expression was successfully parsed, but extra characters were found after it.",
                            next.Range));
    }
  }
  p.Peeker().AssertEmptyIncludeNewlinesStack();
  return {std::move(expr), std::move(diags)};
}

}  // namespace zeft::zeftsyntax
