/*
 * Checks the path rules with a table of values and the exact reason expected for each, "" meaning
 * accepted. Each row goes through both PathSegmentFault and CheckPathIdentifier, so the reason and
 * the error built from it are held to the same table.
 */
#include "credentialprovider/builtin/identifier.h"

#include <gtest/gtest.h>

namespace credentialprovider::builtin {
namespace {

TEST(PathIdentifier, OnlyValuesThatNameOneSegmentPass) {
  struct Case {
    // std::string keeps an embedded NUL when built with a length, as in the "SK1\0" row with
    // length 4; a plain C string would end before it. In rows such as "\x8b" "1" the literal is
    // split because a hex escape would otherwise take the following 1 as another digit.
    std::string value, fault;
  } cases[] = {
      {"", "cannot be empty"},
      {" ", "cannot be blank"},
      {"\t\n ", "cannot be blank"},
      {"\xc2\xa0", "cannot be blank"},  // U+00A0
      {" x", "cannot begin or end with white space"},
      {"SK1 ", "cannot begin or end with white space"},
      {"\tSK1", "cannot begin or end with white space"},
      {"SK1\xc2\xa0", "cannot begin or end with white space"},
      {"\xe2\x80\x8b", "cannot contain control or format characters"},     // U+200B, a zero-width space
      {"\xef\xbb\xbf", "cannot contain control or format characters"},     // U+FEFF, a byte-order mark
      {std::string("\0", 1), "cannot contain control or format characters"},  // NUL
      {std::string("SK1\0", 4), "cannot contain control or format characters"},
      {"SK\xe2\x80\x8b" "1", "cannot contain control or format characters"},
      {"\xef\xbb\xbfSK1", "cannot contain control or format characters"},
      {"SK\x7f" "1", "cannot contain control or format characters"},
      {"SK\xc2\x85" "1", "cannot contain control or format characters"},     // U+0085, a C1 control
      {"SK\xe2\x80\x8e" "1", "cannot contain control or format characters"}, // U+200E, a left-to-right mark
      {"a\nb", "cannot contain control or format characters"},
      {".", "cannot be \".\" or \"..\""},
      {"..", "cannot be \".\" or \"..\""},
      {"/", "cannot contain \"/\""},
      {"a/b", "cannot contain \"/\""},
      {"../x", "cannot contain \"/\""},
      {"tresk-secrets-4f2a1b3c-AbCdEf012345", ""},
      {"SK0123456789abcdef", ""},
      {"a b", ""},
      {"caf\xc3\xa9", ""},
      {"...", ""},
      {".x", ""},
      {"x..", ""},
      {"%2F", ""},
      {"a\\b", ""},
      {"rot@proj.iam.gserviceaccount.com", ""},
  };
  // The value is printed with each failure, since the rows have no names of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(PathSegmentFault(c.value), c.fault) << "\"" << c.value << "\"";
    base::Error err = CheckPathIdentifier("username", c.value);
    if (c.fault.empty()) {
      EXPECT_FALSE(err) << "\"" << c.value << "\"";
    } else {
      // Stops the test when no error came back, because the next lines take the error apart.
      ASSERT_TRUE(err) << "\"" << c.value << "\"";
      EXPECT_EQ(base::CodeOf(err), base::Code::InvalidArgument);
      // The message is the field name, a space and the reason, for example "username cannot be
      // empty".
      EXPECT_EQ(base::StatusOf(err)->message(), "username " + c.fault);
    }
  }
}

}  // namespace
}  // namespace credentialprovider::builtin
