#include "base/redact.h"

#include <gtest/gtest.h>
#include <time.h>

#include "base/fmt.h"
#include "base/json.h"
#include "base/unicode.h"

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

// Each form a quoting layer writes of text: every character escaped as
// JSON's \u00XX, as XML's numeric references, as percent escapes.
std::string UnicodeEscaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, &len);
    out += Sprintf("\\u%04x", r);
    i += len;
  }
  return out;
}
std::string XMLNumeric(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, &len);
    out += Sprintf("&#%d;", r);
    i += len;
  }
  return out;
}
std::string XMLNamed(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}
std::string Percent(std::string_view s, bool lower, bool form) {
  std::string out;
  for (unsigned char c : s) {
    if (form && c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += Sprintf(lower ? "%%%02x" : "%%%02X", c);
    }
  }
  return out;
}

// A quote of an outside text is redacted first and cut after: wherever the
// cut falls in a secret, or in one of the escapes a quoting layer wrote of
// it ("%2", "\u00", "&am"), no character of the secret is left before it.
// The secret holds a character that each layer escapes (the percent sign
// and the blank of a form body, JSON's quote, backslash and controls, XML's
// ampersand and angle brackets, a non-ASCII letter).
TEST(Redactor, AQuoteCutInsideASecretLeavesNoCharacterOfIt) {
  const std::string secret = "AZ-ADMIN-s3cret-3~.%&\"<>\\\x01\xC3\xA9+ x'/;#QZ";
  auto r = std::make_shared<Redactor>();
  r->Add(secret);
  const std::string json = nlohmann::json(secret).dump();
  // Each form with the text a layer writes around it (a form body's other
  // members).
  struct Form {
    std::string name, before, text, after;
  } forms[] = {
      {"raw", "", secret, ""},
      {"JSON", "", json.substr(1, json.size() - 2), ""},
      {"\\u00XX", "", UnicodeEscaped(secret), ""},
      {"XML named", "", XMLNamed(secret), ""},
      {"XML numeric", "", XMLNumeric(secret), ""},
      {"percent", "", Percent(secret, false, false), ""},
      {"form body", "client_secret=", Percent(secret, true, true), "&scope=x"},
      {"form body in XML", "client_secret=", XMLNamed(Percent(secret, false, true)), "&amp;scope=x"},
      {"form body in JSON", "client_secret=", Percent(secret, true, true), "\\u0026scope=x"},
      {"form body, \\u-escaped", "client_secret=", UnicodeEscaped(Percent(secret, false, true)), "\\u0026scope=x"},
  };
  const Context ctx = WithRedactor(Context::Background(), r);
  const std::string pad(kMaxQuotedBody, '_');
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(r->Redact("_" + f.text + "_"), "_[redacted]_") << f.text;
    // Every cut from just before the secret's form to just after it.
    for (size_t at = kMaxQuotedBody - f.before.size() - f.text.size() - 2; at <= kMaxQuotedBody + 1; ++at) {
      const std::string lead = pad.substr(0, at) + f.before;
      const std::string body = lead + f.text + f.after + pad;
      // A quote of body from `from` on may show what stands before the
      // secret, then the marker and what follows it; never a part of the
      // secret or of the marker.
      auto check = [&](const std::string& out, size_t from) {
        const size_t mark = out.find("... (");
        ASSERT_NE(mark, std::string::npos) << out.substr(0, 100);
        const std::string shown = out.substr(0, mark);
        const std::string before = lead.substr(from);
        const std::string whole = before + "[redacted]" + f.after + pad;
        EXPECT_EQ(whole.compare(0, shown.size(), shown), 0)
            << at << ": ..." << shown.substr(shown.size() > 60 ? shown.size() - 60 : 0);
        EXPECT_TRUE(shown.size() <= before.size() || shown.size() >= before.size() + 10) << at << ": split marker";
      };
      check(r->Quote(body), 0);
      check(QuoteRedacted(ctx, body), 0);
      // The start of a body whose rest was never read.
      check(r->QuoteStart(std::string_view(body).substr(0, lead.size() + f.text.size() + 8)), 0);
      // And a quote of a few hundred bytes.
      const size_t from = at > 250 ? at - 250 : 0;
      check(r->Quote(std::string_view(body).substr(from), 300), from);
    }
  }
}

// The start of a body whose reading stopped inside a secret: the bytes of it
// that were read are no whole secret in any form, and none of them is shown,
// however much the redaction before them shrank the text; what stands well
// before them is kept.
TEST(Redactor, AStartCutInsideASecretShowsNoByteOfIt) {
  const std::string secret = "GCP-assertion.eyJ%&\"<>\\\xC3\xA9+ x/;Qz";
  auto r = std::make_shared<Redactor>();
  r->Add(secret);
  const std::string json = nlohmann::json(secret).dump();
  const std::pair<const char*, std::string> forms[] = {
      {"raw", secret},
      {"JSON", json.substr(1, json.size() - 2)},
      {"\\u00XX", UnicodeEscaped(secret)},
      {"XML named", XMLNamed(secret)},
      {"XML numeric", XMLNumeric(secret)},
      {"percent", Percent(secret, false, true)},
  };
  const Context ctx = WithRedactor(Context::Background(), r);
  // Earlier copies shrink to markers, which brings the cut into the quote.
  std::string copies;
  for (int i = 0; i < 100; ++i) copies += secret + "|";
  const std::string lead = std::string(2500, '_') + ":";
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    for (size_t k = 1; k < text.size(); ++k) {
      const std::string start = lead + copies + text.substr(0, k);
      for (const std::string& out : {r->QuoteStart(start), QuoteRedactedStart(ctx, start)}) {
        const size_t mark = out.rfind("... (");
        ASSERT_NE(mark, std::string::npos);
        const std::string shown = out.substr(0, mark);
        ASSERT_GE(shown.size(), 2000u) << k;
        EXPECT_EQ(shown.compare(0, lead.size(), lead), 0) << k;
        std::string rest = shown.substr(lead.size());
        for (size_t at; (at = rest.find("[redacted]|")) != std::string::npos;) rest.erase(at, 11);
        // Only markers, and perhaps one marker cut short of its bar.
        EXPECT_TRUE(rest.empty() || rest == "[redacted]") << k << ": " << rest;
      }
    }
  }
}

// Ordinary text is quoted as it is, whatever it ends with where it is cut:
// nothing before a cut counts as the start of a secret it resembles.
TEST(Redactor, TextBeforeACutStaysAsItIs) {
  Redactor r;
  r.Add("e-SECRET-s3cret-value");  // starts with the most common letter
  r.Add(" the password");
  std::string text;
  while (text.size() < kMaxQuotedBody + 200) text += "The service answered: the request needs a valid token. ";
  for (size_t max = kMaxQuotedBody - 80; max <= kMaxQuotedBody; ++max) {
    const std::string cut = QuoteBody(text, max);
    EXPECT_EQ(r.Redact(cut), cut) << max;
    EXPECT_EQ(r.Quote(text, max), cut) << max;
  }
  EXPECT_EQ(r.Redact("QRS... (12 more bytes cut) and e-S... (3 more bytes cut)"),
            "QRS... (12 more bytes cut) and e-S... (3 more bytes cut)");
  // A cut never splits a marker: it goes as a whole.
  const std::string body = std::string(kMaxQuotedBody - 4, '_') + "e-SECRET-s3cret-value" + std::string(100, '_');
  EXPECT_EQ(r.Quote(body), std::string(kMaxQuotedBody - 4, '_') + "... (110 more bytes cut)");
}

// The worst shapes for the escape decoders (runs of escape leads that end
// no escape, runs of texts like cut marks) cost in proportion to the text:
// four times the text, about four times the time (a cost that grows with the
// square would be sixteen times). Each size is measured five times and the
// best kept; the bound of eight leaves room for the larger text's views
// falling out of the caches on a loaded machine (four times the text took
// 7.6 times the time in the sanitizer build, four copies running at a load
// of twice the cores).
TEST(Redactor, CostStaysInProportionToTheText) {
  Redactor r;
  for (int i = 0; i < 20; ++i) r.Add("ZXJVKWPYHG-" + std::to_string(i) + "-&%\\<");
  auto cpu = [&](const std::string& text) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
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
    EXPECT_LT(t4, 8 * t1 + 0.002) << unit << ": " << t1 << " s, then " << t4 << " s";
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
