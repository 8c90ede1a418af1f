/*
 * Exercises user-name and password generation through the public functions, with the random output
 * checked by its shape and by the absence of repeats. The user-name tests cover the default
 * template, templates that fail and templates with added functions. The password tests cover the
 * character rules, the wrapping of errors from a replaced byte source or string generator, and the
 * entry of a new password into the context's redactor.
 */
#include "credentialprovider/sdk/helpers/random/random.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "base/redact.h"

namespace credentialprovider::sdk::helpers::random {
namespace {

TEST(GenerateUsername, DefaultTemplate) {
  struct Case {
    std::string name;
    std::string prefix;
  };
  // The third name is exactly 8 bytes, so truncation keeps all of it. Its quote and semicolon must
  // come out unchanged, which shows that the name is treated as data and not as template text.
  for (const Case& c : std::vector<Case>{{"abcdefghij", "tresk-secrets-abcdefgh-"},
                                         {"db", "tresk-secrets-db-"},
                                         {"x\"; DROP", "tresk-secrets-x\"; DROP-"}}) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      auto r = GenerateUsername(c.name);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_EQ(r->substr(0, c.prefix.size()), c.prefix) << *r;
      std::string tail = r->substr(c.prefix.size());
      ASSERT_TRUE(re2::RE2::FullMatch(tail, "[A-Za-z0-9]{12}")) << *r;
      // The longest result is 14 bytes of "tresk-secrets-", 8 of the name, 1 hyphen and 12 random
      // characters: 14 + 8 + 1 + 12 = 35. The name "db" gives 29.
      ASSERT_LE(r->size(), 35u);
      seen.insert(*r);
    }
    EXPECT_EQ(seen.size(), 200u);
  }
  auto empty = GenerateUsername("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), ErrEmptyName);
  EXPECT_EQ(empty.error().Message(), "name cannot be empty");
}

TEST(GenerateUsername, TemplateFailures) {
  struct Case {
    std::string tmpl;
    std::string prefix;  // the start of the error text
  };
  // An unknown function and an unclosed action fail while parsing. A zero length and a text
  // argument to random parse well and fail only when the template runs, hence the two prefixes.
  for (const Case& c : std::vector<Case>{
           {"{{ nosuch . }}", "could not parse template: "},
           {"{{ printf \"%s\" . ", "could not parse template: "},
           {"{{ . | truncate 0 }}", "could not execute template: "},
           {"{{ random \"x\" }}", "could not execute template: "},
       }) {
    auto r = GenerateUsername("db", {WithTemplate(c.tmpl)});
    ASSERT_FALSE(r.ok()) << c.tmpl;
    EXPECT_EQ(r.error().Message().substr(0, c.prefix.size()), c.prefix) << r.error().Message();
    auto te = base::As<TemplateError>(r.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->Template, c.tmpl);
  }
  auto trunc = GenerateUsername("db", {WithTemplate("{{ . | truncate 0 }}")});
  EXPECT_NE(trunc.error().Message().find("max length must be > 0 but was 0"), std::string::npos);
}

TEST(GenerateUsername, CustomTemplateAndFunctions) {
  auto r = GenerateUsername(
      "orders", {WithTemplate("svc-{{ upper . }}-{{ printf \"%03d\" 7 }}"),
                 WithTemplateFunc("upper", [](const std::vector<TemplateValue>& a) -> base::Result<TemplateValue> {
                   // The template calls upper with the name as its single argument. at and get
                   // both throw if the argument is absent or is an integer, so this function suits
                   // text arguments only.
                   std::string s = std::get<std::string>(a.at(0));
                   // toupper is undefined for negative values, so each char goes through unsigned
                   // char first.
                   for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                   return TemplateValue(s);
                 })});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "svc-ORDERS-007");
}

TEST(GeneratePassword, PropertyEveryPasswordMeetsTheRules) {
  const std::string allowed = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto r = GeneratePassword(base::Context::Background());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->size(), 64u);
    ASSERT_EQ(r->find_first_not_of(allowed), std::string::npos);
    ASSERT_NE(r->find('-'), std::string::npos);
    ASSERT_NE(r->find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    ASSERT_NE(r->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    ASSERT_NE(r->find_first_of("0123456789"), std::string::npos);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(GeneratePassword, FailuresAreWrapped) {
  // Fails on the first read, so the cause must pass through two layers of message. The reader is
  // handed over as a raw pointer and has to outlive the call.
  class Broken : public base::Reader {
   public:
    base::Result<size_t> Read(char*, size_t) override { return base::New("no entropy"); }
  } broken;
  auto r = GeneratePassword(base::Context::Background(), {WithRandomSource(&broken)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "error generating password: unable to generate random characters: no entropy");

  auto gen = std::make_shared<randomstring::StringGenerator>();
  gen->Length = 0;
  auto bad = GeneratePassword(base::Context::Background(), {WithStringGenerator(gen)});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches only at the start of the text, so this is a prefix check that
  // leaves the wording of the two joined errors open.
  EXPECT_EQ(bad.error().Message().rfind("error generating password: 2 errors occurred:", 0), 0u);
}

// A generated password is a secret of the work that made it.
TEST(GeneratePassword, IsASecretOfTheWorkThatMadeIt) {
  auto secrets = std::make_shared<base::Redactor>();
  auto p = GeneratePassword(base::WithRedactor(base::Context::Background(), secrets));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(secrets->Redact("new password " + *p), "new password [redacted]");
  EXPECT_TRUE(GeneratePassword(base::Context::Background()).ok());  // no work to tell: still a password
}

}  // namespace
}  // namespace credentialprovider::sdk::helpers::random
