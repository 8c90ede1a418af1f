#include "identity-api/principals/principals.h"

#include <gtest/gtest.h>

#include <cctype>

namespace identityapi::principals {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(MatchClientSubject(c.subject), c.captured) << c.subject;
}

TEST(ClientSubjectTest, AllowListHoldsFourClientSubjects) {
  ASSERT_EQ(InternalClients().size(), 4u);
  for (const auto& s : InternalClients()) {
    EXPECT_EQ(s.size(), 40u);
    auto id = MatchClientSubject(s);
    ASSERT_TRUE(id.has_value()) << s;
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    EXPECT_TRUE(IsInternalClient(s));
  }
  EXPECT_FALSE(IsInternalClient("x@clients"));
}

}  // namespace
}  // namespace identityapi::principals
