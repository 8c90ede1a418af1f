#include "credentialprovider/builtin/identifier.h"

#include <gtest/gtest.h>

namespace credentialprovider::builtin {
namespace {

TEST(PathIdentifier, OnlyValuesThatNameOneSegmentPass) {
  struct Case {
    std::string value, fault;
  } cases[] = {
      {"", "cannot be empty"},
      {" ", "cannot be blank"},
      {"\t\n ", "cannot be blank"},
      {"\xc2\xa0", "cannot be blank"},  // U+00A0
      {".", "cannot be \".\" or \"..\""},
      {"..", "cannot be \".\" or \"..\""},
      {"/", "cannot contain \"/\""},
      {"a/b", "cannot contain \"/\""},
      {"../x", "cannot contain \"/\""},
      {"tresk-secrets-4f2a1b3c-AbCdEf012345", ""},
      {"SK0123456789abcdef", ""},
      {"a b", ""},
      {" x", ""},
      {"...", ""},
      {".x", ""},
      {"x..", ""},
      {"%2F", ""},
      {"a\\b", ""},
      {"rot@proj.iam.gserviceaccount.com", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSegmentFault(c.value), c.fault) << "\"" << c.value << "\"";
    base::Error err = CheckPathIdentifier("username", c.value);
    if (c.fault.empty()) {
      EXPECT_FALSE(err) << "\"" << c.value << "\"";
    } else {
      ASSERT_TRUE(err) << "\"" << c.value << "\"";
      EXPECT_EQ(base::CodeOf(err), base::Code::InvalidArgument);
      EXPECT_EQ(base::StatusOf(err)->message(), "username " + c.fault);
    }
  }
}

}  // namespace
}  // namespace credentialprovider::builtin
