// Structural comparison and debugging text of expression nodes.
#include <typeinfo>

#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {
namespace {

// Compares expression trees node by node and renders a node as debugging text. StructurallyEquals
// first demands the same concrete class and source range, then compares the fields of that class,
// going back through eq, eqList and eqTraversal for child nodes, so equality means the same
// structure at the same position. Null children are settled in eq: two nulls match, one null does
// not. GoString takes its class name from kindName. Both StructurallyEquals and kindName are
// chains of dynamic_cast tests, so a new node class needs an entry in each.
bool eq(const ExpressionPtr& a, const ExpressionPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->StructurallyEquals(*b);
}

// Order counts, and the length check must come first because the loop indexes both lists by the
// same i.
bool eqList(const std::vector<ExpressionPtr>& a, const std::vector<ExpressionPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

// Steps are compared in pairs by class, source range and then content. A step of a class not
// tested below counts as equal once class and range match. The entries must not be null, since
// they are dereferenced at once.
bool eqTraversal(const zeft::Traversal& a, const zeft::Traversal& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const Traverser* x = a[i].get();
    const Traverser* y = b[i].get();
    // typeid on the dereferenced pointers gives the concrete class. Its equality is what makes the
    // static_casts of y below valid.
    if (typeid(*x) != typeid(*y) || x->SourceRange() != y->SourceRange()) return false;
    if (auto* r = dynamic_cast<const TraverseRoot*>(x)) {
      if (r->Name != static_cast<const TraverseRoot*>(y)->Name) return false;
    } else if (auto* at = dynamic_cast<const TraverseAttr*>(x)) {
      if (at->Name != static_cast<const TraverseAttr*>(y)->Name) return false;
    } else if (auto* ix = dynamic_cast<const TraverseIndex*>(x)) {
      if (!ix->Key.RawEquals(static_cast<const TraverseIndex*>(y)->Key)) return false;
    } else if (auto* sp = dynamic_cast<const TraverseSplat*>(x)) {
      // A splat step holds a traversal of its own, so the comparison recurses into it.
      if (!eqTraversal(sp->Each, static_cast<const TraverseSplat*>(y)->Each)) return false;
    }
  }
  return true;
}

}  // namespace

bool Expression::StructurallyEquals(const zeft::Expression& otherExpr) const {
  // The argument may be an expression from outside this class hierarchy. The cast then gives null
  // and the two are unequal.
  const auto* other = dynamic_cast<const Expression*>(&otherExpr);
  // The exact class match lets each branch below test this alone and static_cast other.
  if (other == nullptr || typeid(*this) != typeid(*other)) return false;
  if (this == other) return true;
  // Position is part of equality: the same name written at column 1 and at column 9 gives two
  // unequal nodes.
  if (Range() != other->Range()) return false;

  if (auto* a = dynamic_cast<const LiteralValueExpr*>(this)) {
    return a->Val.RawEquals(static_cast<const LiteralValueExpr*>(other)->Val);
  }
  if (auto* a = dynamic_cast<const ScopeTraversalExpr*>(this)) {
    return eqTraversal(a->Traversal, static_cast<const ScopeTraversalExpr*>(other)->Traversal);
  }
  if (auto* a = dynamic_cast<const RelativeTraversalExpr*>(this)) {
    auto* b = static_cast<const RelativeTraversalExpr*>(other);
    return eq(a->Source, b->Source) && eqTraversal(a->Traversal, b->Traversal);
  }
  if (auto* a = dynamic_cast<const FunctionCallExpr*>(this)) {
    auto* b = static_cast<const FunctionCallExpr*>(other);
    // Plain fields and ranges are compared before the arguments, so a cheap difference avoids
    // walking the subtrees.
    return a->Name == b->Name && a->ExpandFinal == b->ExpandFinal && a->NameRange == b->NameRange &&
           a->OpenParenRange == b->OpenParenRange && a->CloseParenRange == b->CloseParenRange &&
           eqList(a->Args, b->Args);
  }
  if (auto* a = dynamic_cast<const ConditionalExpr*>(this)) {
    auto* b = static_cast<const ConditionalExpr*>(other);
    return eq(a->Condition, b->Condition) && eq(a->TrueResult, b->TrueResult) && eq(a->FalseResult, b->FalseResult);
  }
  if (auto* a = dynamic_cast<const IndexExpr*>(this)) {
    auto* b = static_cast<const IndexExpr*>(other);
    return a->OpenRange == b->OpenRange && a->BracketRange == b->BracketRange && eq(a->Collection, b->Collection) &&
           eq(a->Key, b->Key);
  }
  if (auto* a = dynamic_cast<const TupleConsExpr*>(this)) {
    auto* b = static_cast<const TupleConsExpr*>(other);
    return a->OpenRange == b->OpenRange && eqList(a->Exprs, b->Exprs);
  }
  if (auto* a = dynamic_cast<const ObjectConsKeyExpr*>(this)) {
    auto* b = static_cast<const ObjectConsKeyExpr*>(other);
    // The flag counts as well as the wrapped expression: the same key with a different
    // ForceNonLiteral is not equal.
    return a->ForceNonLiteral == b->ForceNonLiteral && eq(a->Wrapped(), b->Wrapped());
  }
  if (auto* a = dynamic_cast<const ObjectConsExpr*>(this)) {
    auto* b = static_cast<const ObjectConsExpr*>(other);
    if (a->OpenRange != b->OpenRange || a->Items.size() != b->Items.size()) return false;
    // Items are matched by position, not by key, so the same pairs in another order are unequal.
    for (size_t i = 0; i < a->Items.size(); i++) {
      if (!eq(a->Items[i].KeyExpr, b->Items[i].KeyExpr) || !eq(a->Items[i].ValueExpr, b->Items[i].ValueExpr)) {
        return false;
      }
    }
    return true;
  }
  if (auto* a = dynamic_cast<const ForExpr*>(this)) {
    auto* b = static_cast<const ForExpr*>(other);
    // KeyExpr and CondExpr may be null, as a for expression can lack a key or an if clause. eq
    // treats a clause absent on both sides as equal and one absent on a single side as a
    // difference.
    return a->KeyVar == b->KeyVar && a->ValVar == b->ValVar && a->Group == b->Group && a->OpenRange == b->OpenRange &&
           a->CloseRange == b->CloseRange && eq(a->CollExpr, b->CollExpr) && eq(a->KeyExpr, b->KeyExpr) &&
           eq(a->ValExpr, b->ValExpr) && eq(a->CondExpr, b->CondExpr);
  }
  // Class and range already match, and the elements bound to the symbol during evaluation are not
  // part of its structure.
  if (dynamic_cast<const AnonSymbolExpr*>(this)) return true;
  if (auto* a = dynamic_cast<const SplatExpr*>(this)) {
    auto* b = static_cast<const SplatExpr*>(other);
    return a->MarkerRange == b->MarkerRange && eq(a->Source, b->Source) && eq(a->Each, b->Each);
  }
  if (auto* a = dynamic_cast<const ParenthesesExpr*>(this)) {
    return eq(a->Wrapped, static_cast<const ParenthesesExpr*>(other)->Wrapped);
  }
  if (auto* a = dynamic_cast<const ExprSyntaxError*>(this)) {
    auto* b = static_cast<const ExprSyntaxError*>(other);
    // Only the number of parse diagnostics is compared, not their content: two nodes with one
    // different message each are still equal if their placeholders match.
    return a->Placeholder.RawEquals(b->Placeholder) && a->ParseDiags.size() == b->ParseDiags.size();
  }
  if (auto* a = dynamic_cast<const BinaryOpExpr*>(this)) {
    auto* b = static_cast<const BinaryOpExpr*>(other);
    return a->Op == b->Op && eq(a->LHS, b->LHS) && eq(a->RHS, b->RHS);
  }
  if (auto* a = dynamic_cast<const UnaryOpExpr*>(this)) {
    auto* b = static_cast<const UnaryOpExpr*>(other);
    return a->Op == b->Op && a->SymbolRange == b->SymbolRange && eq(a->Val, b->Val);
  }
  if (auto* a = dynamic_cast<const TemplateExpr*>(this)) {
    return eqList(a->Parts(), static_cast<const TemplateExpr*>(other)->Parts());
  }
  if (auto* a = dynamic_cast<const TemplateJoinExpr*>(this)) {
    return eq(a->Tuple, static_cast<const TemplateJoinExpr*>(other)->Tuple);
  }
  if (auto* a = dynamic_cast<const TemplateWrapExpr*>(this)) {
    return eq(a->Wrapped, static_cast<const TemplateWrapExpr*>(other)->Wrapped);
  }
  // Reached by a class with no branch above. Two separate nodes of such a class are unequal, while
  // a node still equals itself through the identity check near the top.
  return false;
}

namespace {

// The first matching cast decides. dynamic_cast also accepts derived classes, so a class derived
// from a listed one must be tested before its base.
const char* kindName(const Expression* e) {
// #T turns the class name into a string literal, which lives for the whole program, so the
// returned pointer stays valid.
#define ZEFT_KIND(T) \
  if (dynamic_cast<const T*>(e)) return #T;
  ZEFT_KIND(LiteralValueExpr)
  ZEFT_KIND(ScopeTraversalExpr)
  ZEFT_KIND(RelativeTraversalExpr)
  ZEFT_KIND(FunctionCallExpr)
  ZEFT_KIND(ConditionalExpr)
  ZEFT_KIND(IndexExpr)
  ZEFT_KIND(TupleConsExpr)
  ZEFT_KIND(ObjectConsKeyExpr)
  ZEFT_KIND(ObjectConsExpr)
  ZEFT_KIND(ForExpr)
  ZEFT_KIND(AnonSymbolExpr)
  ZEFT_KIND(SplatExpr)
  ZEFT_KIND(ParenthesesExpr)
  ZEFT_KIND(ExprSyntaxError)
  ZEFT_KIND(BinaryOpExpr)
  ZEFT_KIND(UnaryOpExpr)
  ZEFT_KIND(TemplateExpr)
  ZEFT_KIND(TemplateJoinExpr)
  ZEFT_KIND(TemplateWrapExpr)
#undef ZEFT_KIND
  return "Expression";
}

}  // namespace

// Children are not printed: an index node shows its class name and range, and a literal node adds
// its value.
std::string Expression::GoString() const {
  std::string out = std::string("&zeftsyntax.") + kindName(this) + "{SrcRange:" + Range().String();
  if (auto* lit = dynamic_cast<const LiteralValueExpr*>(this)) out += ", Val:" + lit->Val.GoString();
  return out + "}";
}

}  // namespace zeft::zeftsyntax
