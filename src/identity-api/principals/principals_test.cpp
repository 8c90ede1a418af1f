/*
 * Checks the subject pattern at its edges, the start-up result and the shape of each allow-listed
 * subject.
 */
#include "identity-api/principals/principals.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cctype>

namespace identityapi::principals {
namespace {

// Each row pairs a subject with the expected capture, nullopt standing for no match. The row with
// an embedded NUL gives explicit lengths, 11 for the subject (3 + 8) and 3 for the capture,
// because a plain literal would end at the NUL.
TEST(ClientSubjectTest, PatternTakesWholeSubjectsOnly) {
  struct Case {
    std::string subject;
    std::optional<std::string> captured;
  } cases[] = {
      {"x@clients", "x"},
      {"abc@clients", "abc"},
      {"a@b@clients", "a@b"},
      {"@clients", std::nullopt},
      {"x@clients ", std::nullopt},
      {"x@clientsx", std::nullopt},
      {"x@clients\n", std::nullopt},
      {"x\ny@clients", std::nullopt},
      {"x@Clients", std::nullopt},
      {"", std::nullopt},
      // Any character but a line feed, carriage return included, and bytes
      // that are not UTF-8.
      {"a\rb@clients", "a\rb"},
      {"\xff\xfe@clients", "\xff\xfe"},
      {"\xc3\xa9@clients", "\xc3\xa9"},
      {std::string("a\0b@clients", 11), std::string("a\0b", 3)},
      {"x\n@clients", std::nullopt},
      // Long subjects take linear time and no stack.
      {std::string(50000, 'a') + "@clients", std::string(50000, 'a')},
      {std::string(50000, 'a') + "@clientsx", std::nullopt},
  };
  // Only the first 40 characters are printed, which keeps a failing 50000-character row readable.
  for (const auto& c : cases) EXPECT_EQ(MatchClientSubject(c.subject), c.captured) << c.subject.substr(0, 40);
}

TEST(ClientSubjectTest, StartUpBuildsThePatternAndTheList) {
  ASSERT_FALSE(StartUp());
  EXPECT_TRUE(ClientSubjectPattern().ok());
  EXPECT_EQ(ClientSubjectPattern().pattern(), R"(\A(.+)\@clients\z)");
  EXPECT_EQ(ClientSubjectPattern().NumberOfCapturingGroups(), 1);
  EXPECT_EQ(InternalClients().size(), 4u);
}

TEST(ClientSubjectTest, AllowListHoldsFourClientSubjects) {
  ASSERT_EQ(InternalClients().size(), 4u);
  for (const auto& s : InternalClients()) {
    // 32 identifier characters plus the 8 of "@clients".
    EXPECT_EQ(s.size(), 40u);
    auto id = MatchClientSubject(s);
    ASSERT_TRUE(id.has_value()) << s;
    ASSERT_EQ(id->size(), 32u);
    // std::isalnum is undefined for negative values, which a signed char can hold, hence the cast.
    for (char c : *id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    EXPECT_TRUE(IsInternalClient(s));
  }
  EXPECT_FALSE(IsInternalClient("x@clients"));
}

}  // namespace
}  // namespace identityapi::principals
