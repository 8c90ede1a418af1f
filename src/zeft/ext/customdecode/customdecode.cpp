/*
 * Defines two capsule types whose values hold an expression, alone or with its evaluation context.
 * Each type answers the key from CustomDecoderKey with a decoder; a caller gets it through
 * CustomExpressionDecoderForType, runs it on an argument's expression and context, and reads the
 * result back with ExpressionFromVal or ExpressionClosureFromVal. A closure is evaluated only when
 * its Value is called. Comparison and debug text for both types go through ExpressionsEqual and
 * ExpressionGoString.
 */
#include "zeft/ext/customdecode/customdecode.h"

#include <cstdio>
#include <typeindex>

namespace zeft::ext::customdecode {
namespace {

// Private key type: no other package can make an equal key by accident.
enum class customDecoderImpl : int { kDecoder = 1 };

std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

std::any CustomDecoderKey() { return customDecoderImpl::kDecoder; }

bool IsCustomDecoderKey(const std::any& key) {
  // The pointer form of any_cast gives null for another type instead of throwing, so a key of any
  // type may be passed.
  const auto* k = std::any_cast<customDecoderImpl>(&key);
  return k != nullptr && *k == customDecoderImpl::kDecoder;
}

CustomExpressionDecoderFunc CustomExpressionDecoderForType(const value::Type& t) {
  if (t.IsNil() || !t.IsCapsule()) return {};
  std::any data = t.CapsuleExtensionData(CustomDecoderKey());
  // any_cast matches the exact type: a decoder returned as a bare lambda, not as
  // CustomExpressionDecoderFunc, would count as no decoder.
  if (const auto* fn = std::any_cast<CustomExpressionDecoderFunc>(&data)) return *fn;
  return {};
}

std::pair<value::Value, Diagnostics> ExpressionClosure::Value() const {
  // A closure without an expression gives DynamicVal and no diagnostics, not an error.
  if (!Expression) return {value::DynamicVal(), {}};
  return Expression->Value(EvalContext);
}

bool ExpressionsEqual(const ExpressionPtr& a, const ExpressionPtr& b) {
  // Also true for two null pointers; after this, one null means unequal.
  if (a == b) return true;
  if (!a || !b) return false;
  const auto* cap = dynamic_cast<const StructuralExprCap*>(a.get());
  // Only a is asked, so StructurallyEquals has to be symmetric for the order of arguments not to
  // matter.
  return cap != nullptr && cap->StructurallyEquals(*b);
}

std::string ExpressionGoString(const ExpressionPtr& e) {
  if (!e) return "nil";
  if (const auto* cap = dynamic_cast<const StructuralExprCap*>(e.get())) return cap->GoString();
  return "expression(" + e->Range().String() + ")";
}

const value::Type& ExpressionType() {
  static const value::Type t = [] {
    value::CapsuleOps ops;
    ops.ExtensionData = [](const std::any& key) -> std::any {
      if (!IsCustomDecoderKey(key)) return {};
      return CustomExpressionDecoderFunc(
          [](const ExpressionPtr& expr, const EvalContextPtr&) -> std::pair<value::Value, Diagnostics> {
            // Calls back into ExpressionType, which works because the decoder runs after t has
            // been built, not while its initializer is running.
            return {ExpressionVal(expr), {}};
          });
    };
    ops.TypeGoString = [] { return std::string("customdecode.ExpressionType"); };
    ops.GoString = [](const std::any& payload) {
      const auto* e = std::any_cast<ExpressionPtr>(&payload);
      return "customdecode.ExpressionVal(" + ExpressionGoString(e ? *e : nullptr) + ")";
    };
    ops.RawEquals = [](const std::any& a, const std::any& b) {
      const auto* ea = std::any_cast<ExpressionPtr>(&a);
      const auto* eb = std::any_cast<ExpressionPtr>(&b);
      return ea && eb && ExpressionsEqual(*ea, *eb);
    };
    return value::Type::Capsule("expression", std::type_index(typeid(ExpressionPtr)), std::move(ops));
  }();
  return t;
}

value::Value ExpressionVal(ExpressionPtr expr) { return value::CapsuleVal(ExpressionType(), std::move(expr)); }

ExpressionPtr ExpressionFromVal(const value::Value& v) {
  // The type, known and null checks come before the payload is read; everything but a known,
  // non-null expression value gives null.
  if (v.IsNil() || v.type() != ExpressionType() || !v.IsKnown() || v.IsNull()) return nullptr;
  const auto* e = std::any_cast<ExpressionPtr>(&v.CapsulePayload());
  return e ? *e : nullptr;
}

const value::Type& ExpressionClosureType() {
  static const value::Type t = [] {
    value::CapsuleOps ops;
    ops.ExtensionData = [](const std::any& key) -> std::any {
      if (!IsCustomDecoderKey(key)) return {};
      return CustomExpressionDecoderFunc(
          [](const ExpressionPtr& expr, const EvalContextPtr& ctx) -> std::pair<value::Value, Diagnostics> {
            auto closure = std::make_shared<ExpressionClosure>();
            closure->Expression = expr;
            closure->EvalContext = ctx;
            return {ExpressionClosureVal(std::move(closure)), {}};
          });
    };
    ops.TypeGoString = [] { return std::string("customdecode.ExpressionClosureType"); };
    ops.GoString = [](const std::any& payload) {
      const auto* c = std::any_cast<ExpressionClosurePtr>(&payload);
      std::string inner = "nil";
      if (c && *c) {
        inner = "&customdecode.ExpressionClosure{Expression:" + ExpressionGoString((*c)->Expression) +
                ", EvalContext:" + ((*c)->EvalContext ? pointerText((*c)->EvalContext.get()) : "nil") + "}";
      }
      return "customdecode.ExpressionClosureVal(" + inner + ")";
    };
    ops.RawEquals = [](const std::any& a, const std::any& b) {
      const auto* ca = std::any_cast<ExpressionClosurePtr>(&a);
      const auto* cb = std::any_cast<ExpressionClosurePtr>(&b);
      // A null closure equals nothing here, not even another null one.
      if (!ca || !cb || !*ca || !*cb) return false;
      // Contexts compare by address, expressions by structure: two separate contexts with equal
      // contents make the closures unequal.
      return (*ca)->EvalContext == (*cb)->EvalContext && ExpressionsEqual((*ca)->Expression, (*cb)->Expression);
    };
    return value::Type::Capsule("expression closure", std::type_index(typeid(ExpressionClosurePtr)), std::move(ops));
  }();
  return t;
}

// The parameter type matters: a shared_ptr to a non-const ExpressionClosure becomes
// ExpressionClosurePtr before it is stored, and that exact type is what the casts look for.
value::Value ExpressionClosureVal(ExpressionClosurePtr closure) {
  return value::CapsuleVal(ExpressionClosureType(), std::move(closure));
}

ExpressionClosurePtr ExpressionClosureFromVal(const value::Value& v) {
  if (v.IsNil() || v.type() != ExpressionClosureType() || !v.IsKnown() || v.IsNull()) return nullptr;
  const auto* c = std::any_cast<ExpressionClosurePtr>(&v.CapsulePayload());
  return c ? *c : nullptr;
}

}  // namespace zeft::ext::customdecode
