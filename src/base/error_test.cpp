/*
 * Checks what an absent error prints and matches, which causes stay reachable through wrapping,
 * and how codes are found in a tree. It also checks that Result keeps values and failures apart.
 * Half and Quarter give ASSIGN_OR_RETURN a chain of two steps that can fail at either one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace base {
namespace {

const Error kSentinel = New("sentinel");

TEST(Error, AbsentErrorPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "<nil>");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kSentinel));
}

TEST(Error, ErrorfKeepsWrappedCauseAttached) {
  Error inner = Errorf("dial: %w", kSentinel);
  // Two levels of wrapping make Is pass through inner before it reaches kSentinel.
  Error outer = Errorf("failed to setup zarvo: %w", inner);
  EXPECT_EQ(outer.Message(), "failed to setup zarvo: dial: sentinel");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(Is(outer, inner));
  // %v prints the text but does not keep the cause.
  Error flat = Errorf("flat: %v", kSentinel);
  EXPECT_EQ(flat.Message(), "flat: sentinel");
  EXPECT_FALSE(Is(flat, kSentinel));
  // Sentinels are compared by identity, not by text.
  EXPECT_FALSE(Is(New("sentinel"), kSentinel));
}

TEST(Error, StatusCodeFoundThroughWrapping) {
  Error st = StatusErr(Code::InvalidArgument, "bad field");
  EXPECT_EQ(st.Message(), "rpc error: code = InvalidArgument desc = bad field");
  Error wrapped = Errorf("stage: %w", st);
  EXPECT_EQ(CodeOf(wrapped), Code::InvalidArgument);
  // With neither a status nor a context sentinel in the tree, CodeOf ends at Unknown.
  EXPECT_EQ(CodeOf(New("plain")), Code::Unknown);
  EXPECT_EQ(CodeOf(Error()), Code::OK);
  EXPECT_EQ(CodeOf(Errorf("x: %w", ErrCanceled)), Code::Canceled);
  EXPECT_FALSE(StatusErr(Code::OK, "x"));
  auto h = As<HTTPStatusError>(Errorf("call: %w", HTTPErr(404, "not found")));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status(), 404);
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<std::string> bad = New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
  Result<int> from_nil = Error();
  EXPECT_FALSE(from_nil.ok());  // an absent error never passes as success
}

// Both returns convert implicitly: the Error to a failed Result, the int to a value.
Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

// The macro names its temporary after the line number, so two uses in one scope need separate
// lines.
Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(Error, PropagationMacros) {
  // 8 halves to 4 and then 2. 6 halves to 3, where the second Half fails and its error comes back
  // unchanged.
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace base
