#include "base/redact.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace base {
namespace {

TEST(Redactor, ReplacesEachPlaceOnceAndKeepsTheRest) {
  struct Case {
    std::vector<std::string> secrets;
    std::string text, want;
  } cases[] = {
      {{"s3cret"}, "login with s3cret failed", "login with [redacted] failed"},
      {{"s3cret"}, "s3cret s3cret", "[redacted] [redacted]"},
      // A secret that also occurs in the marker, or in another secret: one marker per place.
      {{"red", "redacted"}, "redacted red", "[redacted] [redacted]"},
      {{"git"}, "/usr/bin/git exited", "/usr/bin/[redacted] exited"},
      {{"abc", "bcdef"}, "xabcdefx", "x[redacted]x"},
      {{"aa"}, "aaaaa", "[redacted]"},
      // The forms in which a quoting layer writes it.
      {{"a\"b\\c\nd"}, R"({"password":"a\"b\\c\nd"})", R"({"password":"[redacted]"})"},
      {{""}, "nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    Redactor r;
    for (const auto& s : c.secrets) r.Add(s);
    EXPECT_EQ(r.Redact(c.text), c.want) << c.text;
  }
  // Encoded forms the caller knows of.
  Redactor r;
  r.Add("p@ss word", {"p%40ss+word", "p%40ss%20word"});
  EXPECT_EQ(r.Redact("body: password=p%40ss+word&u=1 path /p%40ss%20word/"),
            "body: password=[redacted]&u=1 path /[redacted]/");
  EXPECT_EQ(r.size(), 1u);
}

TEST(Redactor, ErrorsKeepTheirChainCodesAndMatches) {
  const Error sentinel = New("connection refused by s3cret-host");
  Error status = StatusErr(Code::Unauthenticated, "password s3cret rejected", {{"type.example/x", "bytes"}});
  Error err = Errorf("step failed: %w", Wrap("dial s3cret: " + sentinel.Message(), sentinel));
  Error both = Errorf("test: %w", status);

  Redactor r;
  r.Add("s3cret");
  Error out = r.Redact(err);
  EXPECT_EQ(out.Message(), "step failed: dial [redacted]: connection refused by [redacted]-host");
  EXPECT_TRUE(Is(out, sentinel));
  ASSERT_EQ(out.Causes().size(), 1u);
  EXPECT_EQ(out.Causes()[0].Message(), "dial [redacted]: connection refused by [redacted]-host");

  Error st = r.Redact(status);
  auto s = StatusOf(st);
  ASSERT_TRUE(s);
  EXPECT_EQ(st.get(), s.get());  // still a status itself, not one quoting another
  EXPECT_EQ(s->code(), Code::Unauthenticated);
  EXPECT_EQ(s->message(), "password [redacted] rejected");
  ASSERT_EQ(s->details().size(), 1u);
  EXPECT_TRUE(Is(st, status));

  Error wrapped = r.Redact(both);
  EXPECT_EQ(CodeOf(wrapped), Code::Unauthenticated);
  EXPECT_EQ(wrapped.Message(), "test: rpc error: code = Unauthenticated desc = password [redacted] rejected");

  // Untouched errors are the same errors.
  Error clean = Errorf("fine: %w", ErrEOF);
  EXPECT_TRUE(r.Redact(clean) == clean);
  EXPECT_FALSE(r.Redact(Error()));
  EXPECT_EQ(HTTPStatusOf(r.Redact(Errorf("x: %w", HTTPErr(403, "s3cret")))), 403);
}

TEST(KeyNamesSecret, NamesOfSecretValuesAndOfThingsAboutThem) {
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"password", true},         {"client_secret", true},    {"accessToken", true},     {"api_key", true},
      {"private_key", true},      {"aws_secret_access_key", true}, {"Authorization", true}, {"cookie", true},
      {"credentials", true},      {"api_key_secret", true},   {"connection_password2", true},
      {"secret_id", false},       {"secret_name", false},     {"secret_version", false}, {"key_id", false},
      {"public_key", false},      {"cache_key", false},       {"next_page_token", false}, {"token_type", false},
      {"password_policy", false}, {"access_key_id", false},   {"api_key_sid", false},    {"username", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyNamesSecret(c.key), c.secret) << c.key;
}

}  // namespace
}  // namespace base
