/*
 * Wraps a present and an absent cause with templates holding no, one or two placeholders, then
 * checks the text, the type and the way back to the cause.
 */
#include "errchain/errchain.h"

#include <gtest/gtest.h>

namespace errchain {
namespace {

TEST(Errchain, Wrapf) {
  auto cause = base::New("key mismatch");
  struct Case {
    std::string format;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"could not compare public and private keys: {{err}}", cause,
       "could not compare public and private keys: key mismatch"},
      {"could not compare public and private keys: {{err}}", nullptr, "could not compare public and private keys: <nil>"},
      {"{{err}} and again {{err}}", cause, "key mismatch and again key mismatch"},
      {"no placeholder %s {err}", cause, "no placeholder %s {err}"},
  };
  for (const auto& c : cases) {
    base::Error w = Wrapf(c.format, c.err);
    EXPECT_EQ(w.Message(), c.want);
    auto impl = base::As<WrappedError>(w);
    // The lines below dereference impl, so a failed lookup has to stop the test.
    ASSERT_TRUE(impl);
    EXPECT_EQ(impl->Unwrap(), c.err);
    EXPECT_EQ(impl->WrappedErrors().size(), 2u);
    EXPECT_EQ(impl->WrappedErrors()[0].Message(), c.want);
    // The row without a cause has nothing to look for in the wrapped error.
    if (c.err) {
      EXPECT_TRUE(base::Is(w, c.err));
    }
  }
}

}  // namespace
}  // namespace errchain
