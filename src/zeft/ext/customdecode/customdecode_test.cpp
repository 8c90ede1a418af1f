/*
 * Checks the two expression capsule types and the decoder lookup. The tests fetch a decoder by
 * type, run it on a StaticExpr and read the result back, then try types without a decoder, a
 * capsule type that supplies its own, and closures that differ in context.
 */
#include "zeft/ext/customdecode/customdecode.h"

#include <gtest/gtest.h>

#include <typeindex>

namespace zeft::ext::customdecode {
namespace {

TEST(CustomDecode, DecodersOfBothTypes) {
  ExpressionPtr expr = StaticExpr(value::NumberIntVal(7), zeft::Range{"f.zeft", {1, 1, 0}, {1, 2, 1}});
  EvalContextPtr ctx = NewEvalContext();

  auto exprDecoder = CustomExpressionDecoderForType(ExpressionType());
  ASSERT_TRUE(exprDecoder);
  auto [v, diags] = exprDecoder(expr, ctx);
  EXPECT_TRUE(diags.empty());
  EXPECT_EQ(v.type(), ExpressionType());
  EXPECT_EQ(ExpressionFromVal(v), expr);
  // Each accessor accepts only its own type, so an expression value is no closure.
  EXPECT_EQ(ExpressionClosureFromVal(v), nullptr);

  auto closureDecoder = CustomExpressionDecoderForType(ExpressionClosureType());
  ASSERT_TRUE(closureDecoder);
  auto [cv, cdiags] = closureDecoder(expr, ctx);
  EXPECT_TRUE(cdiags.empty());
  auto closure = ExpressionClosureFromVal(cv);
  ASSERT_TRUE(closure);
  EXPECT_EQ(closure->EvalContext, ctx);
  auto [result, rdiags] = closure->Value();
  // The decoder only stored the expression; it is evaluated by the Value call above.
  EXPECT_TRUE(result.RawEquals(value::NumberIntVal(7)));
  EXPECT_EQ(cv.type().FriendlyName(), "expression closure");
  EXPECT_EQ(v.type().FriendlyName(), "expression");
}

TEST(CustomDecode, OtherTypesOfferNoDecoder) {
  EXPECT_FALSE(CustomExpressionDecoderForType(value::Type::String()));
  EXPECT_FALSE(CustomExpressionDecoderForType(value::Type::Dynamic()));
  EXPECT_FALSE(CustomExpressionDecoderForType(value::Type::Capsule("plain", std::type_index(typeid(int)))));
  EXPECT_FALSE(CustomExpressionDecoderForType(value::Type()));
  // A wrong key gets nothing from the extension's own types.
  EXPECT_FALSE(ExpressionType().CapsuleExtensionData(std::any(1)).has_value());
}

TEST(CustomDecode, HostCapsuleTypeOffersItsOwnDecoder) {
  value::CapsuleOps ops;
  ops.ExtensionData = [](const std::any& key) -> std::any {
    if (!IsCustomDecoderKey(key)) return {};
    return CustomExpressionDecoderFunc([](const ExpressionPtr&, const EvalContextPtr&) {
      Diagnostics diags;
      diags.Append(NewError("Nope", "Never decodes."));
      return std::pair<value::Value, Diagnostics>{value::Value(), diags};
    });
  };
  auto t = value::Type::Capsule("host", std::type_index(typeid(int)), ops);
  auto decoder = CustomExpressionDecoderForType(t);
  ASSERT_TRUE(decoder);
  // This decoder uses neither argument, so null is enough; the absent value comes with a
  // diagnostic that explains it.
  auto [v, diags] = decoder(nullptr, nullptr);
  EXPECT_TRUE(v.IsNil());
  EXPECT_TRUE(diags.HasErrors());
}

TEST(CustomDecode, ClosureEqualityNeedsTheSameContext) {
  ExpressionPtr expr = StaticExpr(value::True(), zeft::Range{});
  auto ctx = NewEvalContext();
  // Each value gets a closure object of its own, so a equals b through the shared expression and
  // context, not through one closure pointer.
  auto a = ExpressionClosureVal(std::make_shared<ExpressionClosure>(ExpressionClosure{expr, ctx}));
  auto b = ExpressionClosureVal(std::make_shared<ExpressionClosure>(ExpressionClosure{expr, ctx}));
  auto c = ExpressionClosureVal(std::make_shared<ExpressionClosure>(ExpressionClosure{expr, nullptr}));
  auto d = ExpressionClosureVal(std::make_shared<ExpressionClosure>(ExpressionClosure{expr, nullptr}));
  EXPECT_TRUE(a.RawEquals(b));
  EXPECT_FALSE(a.RawEquals(c));
  EXPECT_TRUE(c.RawEquals(d));
  // Only the start is checked, since the text goes on with the context's address.
  EXPECT_EQ(a.GoString().rfind("customdecode.ExpressionClosureVal(", 0), 0u);
}

}  // namespace
}  // namespace zeft::ext::customdecode
