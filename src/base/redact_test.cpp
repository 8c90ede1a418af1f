#include "base/redact.h"

#include <gtest/gtest.h>
#include <time.h>

#include "base/fmt.h"
#include "base/json.h"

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
      // Key material under the names clouds give it, and what holds a secret.
      {"privateKeyData", true},   {"private_key_data", true}, {"encryption_key", true},  {"signing_key", true},
      {"master_key", true},       {"hmac_key", true},         {"account_key", true},     {"access_key", true},
      {"aws_access_key", true},   {"secretText", true},       {"password_hash", true},   {"connection_string", true},
      {"connectionString", true}, {"dsn", true},              {"pwd", true},             {"client_assertion", true},
      {"secret_value", true},     {"key_data", true},
      // ... and what only names, describes or identifies one.
      {"publicKeyData", false},   {"public_key_data", false}, {"key_name", false},       {"private_key_id", false},
      {"client_assertion_type", false}, {"user_data", false}, {"data", false},           {"connection_timeout", false},
      {"primary_key", false},     {"partition_key", false},   {"tokens_used", false},    {"hash", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyNamesSecret(c.key), c.secret) << c.key;
}

// What quoting layers make of a secret: JSON and Go escapes (hex digits in
// either case, "\/", \u escapes of anything), XML and HTML references, percent
// escapes in either case, and one inside another (a form body quoted in an
// XML or JSON error).
TEST(Redactor, FindsTheFormsQuotingLayersWrite) {
  const std::string secret = "p&w<\"'/\xC3\xA9+ x";  // p&w<"'/é+ x
  Redactor r;
  r.Add(secret);
  const std::string forms[] = {
      secret,
      R"(p&w<\"'/é+ x)",                                     // JSON as most writers write it
      R"(p\u0026w\u003c\"'/é+ x)",                           // Go's encoding/json
      R"(p\u0026w\u003C\u0022\u0027\/\u00E9\u002B x)",       // escapes of everything, upper-case hex
      R"(p&w<\"'\/\u00e9+ x)",                               // PHP: \/ and non-ASCII escaped
      R"(p&w<\"\x27/\xc3\xa9+ x)",                           // Go-quoted bytes
      "p&amp;w&lt;&quot;&apos;/\xC3\xA9+ x",                 // XML, named
      "p&amp;w&lt;&#34;&#39;/&#233;+ x",                     // XML, decimal
      "p&amp;w&lt;&#x22;&#X27;/&#xE9;+ x",                   // XML, hexadecimal
      "p%26w%3C%22%27%2F%C3%A9%2B%20x",                      // percent, upper case
      "p%26w%3c%22%27%2f%c3%a9%2b+x",                        // a form body, lower case
      "p&w%3C%22'/%C3%A9+%20x",                              // a path, partly escaped
  };
  for (const std::string& f : forms) {
    EXPECT_EQ(r.Redact("before " + f + " after"), "before [redacted] after") << f;
  }
  // A form body quoted by an XML error answer and by a JSON one.
  EXPECT_EQ(r.Redact("<Message>Action=Login&amp;Password=p%26w%3C%22%27%2F%C3%A9%2B+x&amp;User=bob</Message>"),
            "<Message>Action=Login&amp;Password=[redacted]&amp;User=bob</Message>");
  EXPECT_EQ(r.Redact(R"({"message":"client_secret=p%26w%3c%22%27%2f%c3%a9%2b+x\u0026id=1"})"),
            R"({"message":"client_secret=[redacted]\u0026id=1"})");
  // Escapes that stand for other text, and the text beside a find, stay as they are.
  EXPECT_EQ(r.Redact(R"(a\u0026b &amp; %41 \/ &bogus; %zz \q)"), R"(a\u0026b &amp; %41 \/ &bogus; %zz \q)");
  EXPECT_EQ(r.Redact("x&amp;p&amp;w&lt;&quot;&apos;/\xC3\xA9+ x&amp;y"), "x&amp;[redacted]&amp;y");
}

// A quote cut inside a secret (a body cut to the quoting limit, or read only
// up to a cap) leaves no part of it, wherever the cut falls.
TEST(Redactor, TheStartOfASecretBeforeACutIsTheSecret) {
  const std::string plain = "ZXJVKWPYHGZXJVKWPYHGZXJVK";  // letters no cut mark or marker holds
  const std::string quoted = "ZX\"JV\\KWPYHGZXJ";         // written JSON-escaped: ZX\"JV\\KW...
  Redactor r;
  r.Add(plain);
  r.Add(quoted);
  auto leaked = [](const std::string& out) { return out.find_first_of("ZXJVKWPYHG") != std::string::npos; };
  const std::string escaped = R"(ZX\"JV\\KWPYHGZXJ)";
  for (const std::string& written : {plain, escaped}) {
    for (size_t at = kMaxQuotedBody - written.size() - 2; at <= kMaxQuotedBody + 2; ++at) {
      const std::string body = std::string(at, '.') + written + std::string(100, '.');
      const std::string cut = QuoteBody(body);
      const std::string out = r.Redact(cut);
      EXPECT_FALSE(leaked(out)) << at << ": ..." << out.substr(kMaxQuotedBody - 40);
      EXPECT_NE(out.find("more bytes cut)"), std::string::npos);
      EXPECT_EQ(out.substr(0, std::min(at, size_t{4000})), std::string(std::min(at, size_t{4000}), '.'));
      // A body read only up to a cap (its rest never read), and a quote
      // inside a JSON text.
      for (size_t read : {at + 1, at + written.size() / 2, at + written.size() - 1}) {
        const std::string start = QuoteBodyStart(std::string_view(body).substr(0, read));
        EXPECT_FALSE(leaked(r.Redact(start))) << at << " " << read;
        EXPECT_FALSE(leaked(r.Redact(nlohmann::json(start).dump()))) << at << " " << read;
      }
    }
  }
  // A text that merely looks like a cut keeps what is not a secret.
  EXPECT_EQ(r.Redact("QRS... (12 more bytes cut) and ZX... (3 more bytes cut)"),
            "QRS... (12 more bytes cut) and [redacted]... (3 more bytes cut)");
  EXPECT_EQ(r.Redact("ZX... (more than 7 bytes cut) ZXJ... (x more bytes cut)"),
            "[redacted]... (more than 7 bytes cut) ZXJ... (x more bytes cut)");
}

// The worst shapes for the escape decoders and the cut rule (runs of
// escape leads that end no escape, runs of cut marks before secrets' starts)
// cost in proportion to the text: four times the text, about four times the
// time (a cost that grows with the square would be sixteen times).
TEST(Redactor, CostStaysInProportionToTheText) {
  Redactor r;
  for (int i = 0; i < 20; ++i) r.Add("ZXJVKWPYHG-" + std::to_string(i) + "-&%\\<");
  auto cpu = [&](const std::string& text) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      timespec a{}, b{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      std::string out = r.Redact(text);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      EXPECT_FALSE(out.empty());
      best = std::min(best, (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    }
    return best;
  };
  for (const std::string unit : {"&", "&#", "&#x", "\\u", "\\", "%", "%4", "ZXJ... (1 more bytes cut)", "://a@"}) {
    std::string text;
    while (text.size() < (128u << 10)) text += unit;
    const double t1 = cpu(text), t4 = cpu(text + text + text + text);
    EXPECT_LT(t4, 7 * t1 + 0.002) << unit << ": " << t1 << " s, then " << t4 << " s";
  }
}

TEST(Redactor, HidesURLUserinfoWhetherOrNotTheURLParses) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"https://u:p@host/%zz", "https://[redacted]@host/%zz"},
      {R"(Post "https://u:p%zz@host/x": invalid URL)", R"(Post "https://[redacted]@host/x": invalid URL)"},
      {"clone https://ghp_token@github.com/org/repo failed", "clone https://[redacted]@github.com/org/repo failed"},
      {"postgres://alice:pw@db:5432/app?sslmode=require", "postgres://[redacted]@db:5432/app?sslmode=require"},
      // No userinfo: the path, query or a mail address hold the "@".
      {"https://iam.googleapis.com/v1/projects/p/serviceAccounts/rot@p.iam.gserviceaccount.com:x",
       "https://iam.googleapis.com/v1/projects/p/serviceAccounts/rot@p.iam.gserviceaccount.com:x"},
      {"https://host/?who=a@b write to ops@example.com", "https://host/?who=a@b write to ops@example.com"},
      {"://u:p@host", "://u:p@host"},
  };
  Redactor none;
  for (const auto& c : cases) {
    EXPECT_EQ(HideUserinfo(c.text), c.want) << c.text;
    EXPECT_EQ(none.Redact(c.text), c.want) << c.text;
  }
}

TEST(Redactor, TheWorkUnderAContextAddsToItsRedactor) {
  Context bare;
  EXPECT_FALSE(AddSecret(bare, "s3cret"));
  EXPECT_EQ(RedactorFromContext(bare), nullptr);
  auto r = std::make_shared<Redactor>();
  Context ctx = WithRedactor(bare, r);
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_TRUE(AddSecret(child, "s3cret"));
  EXPECT_TRUE(AddSecret(child, "s3cret"));
  cancel();
  EXPECT_EQ(RedactorFromContext(child), r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->Redact("a s3cret"), "a [redacted]");
}

}  // namespace
}  // namespace base
