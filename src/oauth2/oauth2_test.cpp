/*
 * Runs the token sources and the code flow against a local HTTP server whose handler plays the
 * token endpoint. All but the authorization-code test build a source with
 * NewClientCredentialsSource, call GetToken, then check the token, the error, the recorded
 * requests or the redacted text. Tests that check an exact expiry pass a FakeTimeSource, so time
 * moves only when the test advances it. Secrets are checked by attaching a Redactor to the context
 * and seeing which words it hides afterwards.
 */
#include "oauth2/oauth2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/redact.h"
#include "base/strings.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace oauth2 {
namespace {

using qorvsdk::pooledhttp::httptest::Server;
using qorvsdk::pooledhttp::httptest::ServerRequest;
using qorvsdk::pooledhttp::httptest::ServerResponse;

TEST(ClientCredentials, SendsFormAndReadsToken) {
  Server srv([](const ServerRequest& r, ServerResponse& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    if (r.target != "/oauth2/token") {
      w.status = 404;
      return;
    }
    w.body = R"({"access_token":"at1","token_type":"bearer","expires_in":3600})";
  });
  auto clock = std::make_shared<base::FakeTimeSource>();
  neturl::Values params;
  params.Add("audience", "https://api.example.test");
  // Filled by position: client ID, client secret, token URL, scopes, extra parameters; timeout
  // keeps its default. The blank and the slash make the escaping visible in the Authorization
  // header checked below.
  auto src = NewClientCredentialsSource({"id 1", "s/ecret", srv.URL() + "/oauth2/token", {}, params},
                                        qorvsdk::pooledhttp::DefaultPooledTransport(), clock);
  // Shares the clock with src: the expiry is computed from it there and checked against it here.
  auto reuse = ReuseTokenSource(src, clock);
  auto t = reuse->GetToken(base::Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "at1");
  EXPECT_EQ(t->Type(), "Bearer");
  ASSERT_TRUE(t->expiry);
  EXPECT_EQ(*t->expiry, clock->Now() + std::chrono::hours(1));
  ASSERT_TRUE(reuse->GetToken(base::Context::Background()).ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // reused in memory
  EXPECT_EQ(reqs[0].method, "POST");
  // Encode sorts by key, so audience comes first although grant_type was added before it. With no
  // scopes there is no scope field.
  EXPECT_EQ(reqs[0].body, "audience=https%3A%2F%2Fapi.example.test&grant_type=client_credentials");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic " + base::Base64Encode("id+1:s%2Fecret"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(ClientCredentials, Failures) {
  Server srv([](const ServerRequest&, ServerResponse& w) {
    w.status = 401;
    w.body = "bad client";
  });
  auto src = NewClientCredentialsSource({"id", "s", srv.URL() + "/oauth2/token", {}, {}},
                                        qorvsdk::pooledhttp::DefaultPooledTransport());
  auto t = src->GetToken(base::Context::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "oauth2: cannot fetch token: 401 Unauthorized\nResponse: bad client");
  // The status survives as a value beside the text, so callers need not parse the message.
  EXPECT_EQ(base::HTTPStatusOf(t.error()), 401);
}

// A token answer that trickles in (faster than the stall limit, slower than
// any sound identity provider) ends with the caller's context, and without
// one at the request's own limit.
TEST(ClientCredentials, DrippingAnswerEndsWithTheCallerOrTheLimit) {
  Server srv([](const ServerRequest&, ServerResponse& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    w.body = R"({"access_token":")" + std::string(4000, 'a') + R"("})";
    w.drip = std::chrono::milliseconds(300);
  });
  // In the first pass the caller cancels after 500 ms while the request's own limit is the default
  // 60 s. In the second that limit is 1 s and nobody cancels before GetToken returns. Each pass
  // must report its own error.
  for (bool cancel_first : {true, false}) {
    ClientCredentialsConfig cfg{"id", "s", srv.URL() + "/oauth2/token", {}, {}};
    if (!cancel_first) cfg.timeout = std::chrono::seconds(1);
    auto src = NewClientCredentialsSource(cfg, qorvsdk::pooledhttp::DefaultPooledTransport());
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // c = cancel makes a named copy because a structured binding cannot be captured by a plain [&]
    // before C++20.
    std::thread stopper([&, c = cancel] {
      if (!cancel_first) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto t = src->GetToken(ctx);
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable would terminate the program.
    stopper.join();
    cancel();
    ASSERT_FALSE(t.ok()) << cancel_first;
    EXPECT_TRUE(base::Is(t.error(), cancel_first ? base::ErrCanceled : base::ErrDeadlineExceeded)) << t.error().Message();
    // Far below the default 60 s, so a first pass that ran on to that limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// A token endpoint is outside input: whatever it answers costs at most its
// cap in memory, and an error quotes at most a few KiB of it.
TEST(ClientCredentials, HostileAnswersCostBoundedMemoryAndText) {
  // 20 << 20 is 20,971,520 bytes, 320 times the 65536-byte cap that the first case names.
  const std::string huge(20 << 20, '[');
  // The first case fails on size. The second fits with 60000 bytes but fails on depth. The third
  // has an error status, and its body is cut rather than refused: 4096 bytes quoted plus 61440
  // counted make up the 65536-byte cap.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // the error, exactly
    // 0 where the failure did not come from an error status.
    int http_status;
  } cases[] = {
      {"20 MB of [", 200, huge, "oauth2: cannot fetch token: Post \"URL\": response body larger than 65536 bytes", 0},
      {"deep nesting under the cap", 200, std::string(60000, '['),
       "oauth2: cannot parse json: JSON nested deeper than 16 levels", 0},
      {"20 MB error answer", 400, std::string(20 << 20, 'e'),
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: " + std::string(4096, 'e') +
           "... (more than 61440 bytes cut)",
       400},
  };
  for (const auto& c : cases) {
    Server srv([&](const ServerRequest&, ServerResponse& w) {
      w.status = c.status;
      w.headers.push_back({"Content-Type", "application/json"});
      w.body = c.body;
    });
    std::string url = srv.URL() + "/oauth2/token";
    auto t = NewClientCredentialsSource({"id", "s", url, {}, {}}, qorvsdk::pooledhttp::DefaultPooledTransport())
                 ->GetToken(base::Context::Background());
    ASSERT_FALSE(t.ok()) << c.name;
    // The URL placeholder is filled in here because the address is known only once this pass's
    // server runs.
    EXPECT_EQ(t.error().Message(), base::ReplaceAll(c.want, "URL", url)) << c.name;
    EXPECT_EQ(base::HTTPStatusOf(t.error()), c.http_status) << c.name;
  }
}

// Lifetimes of any size give an expiry within a day of now, and a negative
// one an expired token, with no overflowing cast on the way.
TEST(ClientCredentials, LifetimesAreHeldToASaneRange) {
  const auto day = kMaxTokenLifetime;
  // The long integers sit at or just past the limits of 64-bit types, where a careless conversion
  // overflows. For 1e300 ExpiryIn caps the lifetime at 86400 s, for -1e300 it returns now, and 0
  // or "soon" sets no expiry at all.
  struct Case {
    std::string content_type;
    std::string expires_in;  // as written in the answer
    std::optional<std::chrono::seconds> want;  // none: no expiry
  } cases[] = {
      {"application/json", "3600", std::chrono::seconds(3600)},
      {"application/json", "1e300", day},
      {"application/json", "-1e300", std::chrono::seconds(0)},
      {"application/json", "9223372036854775807", day},
      {"application/json", "-9223372036854775808", std::chrono::seconds(0)},
      {"application/json", "18446744073709551615", day},
      {"application/json", "\"1e300\"", day},
      {"application/json", "\"99999999999999999999\"", day},
      {"application/json", "0", std::nullopt},
      {"application/json", "\"soon\"", std::nullopt},
      {"application/x-www-form-urlencoded", "1e300", day},
      {"application/x-www-form-urlencoded", "-9223372036854775809", std::chrono::seconds(0)},
      {"application/x-www-form-urlencoded", "7200", std::chrono::seconds(7200)},
  };
  auto clock = std::make_shared<base::FakeTimeSource>();
  for (const auto& c : cases) {
    Server srv([&](const ServerRequest&, ServerResponse& w) {
      w.headers.push_back({"Content-Type", c.content_type});
      // expires_in is pasted in as written, so an entry with its own quotes becomes a JSON string
      // and the others JSON numbers.
      w.body = c.content_type == "application/json" ? R"({"access_token":"at","expires_in":)" + c.expires_in + "}"
                                                    : "access_token=at&expires_in=" + c.expires_in;
    });
    auto t = NewClientCredentialsSource({"id", "s", srv.URL() + "/t", {}, {}},
                                        qorvsdk::pooledhttp::DefaultPooledTransport(), clock)
                 ->GetToken(base::Context::Background());
    ASSERT_TRUE(t.ok()) << c.expires_in << ": " << t.error().Message();
    // Checked before the expiry is read below, since dereferencing an empty optional is undefined.
    ASSERT_EQ(t->expiry.has_value(), c.want.has_value()) << c.expires_in;
    if (c.want) {
      EXPECT_EQ(*t->expiry, clock->Now() + *c.want) << c.expires_in;
    }
  }
  // A token at the far end of the range is valid; at the near end it is not.
  EXPECT_TRUE((Token{"at", "", "", base::SystemTime::max()}.Valid(clock->Now())));
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_FALSE((Token{"at", "", "", base::SystemTime::min()}.Valid(clock->Now())));
}

TEST(AuthCode, URLAndExchangeAndRefresh) {
  Server srv([](const ServerRequest& r, ServerResponse& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    // The refresh answer has no refresh_token, so the final check for rt passes only if
    // RefreshSource carries the old one over.
    if (r.body.find("grant_type=refresh_token") != std::string::npos)
      w.body = R"({"access_token":"at3","expires_in":60})";
    else
      w.body = R"({"access_token":"at2","refresh_token":"rt","expires_in":60})";
  });
  Config c{"cid", "", {srv.URL() + "/oauth2/auth", srv.URL() + "/oauth2/token"}, "http://localhost:8443/oidc/callback",
           {"openid", "offline_access"}};
  neturl::Values extra;
  extra.Add("access_type", "offline");
  // Sorting puts the extra access_type first, and the blank between the scopes becomes a plus.
  EXPECT_EQ(c.AuthCodeURL("st", extra),
            srv.URL() + "/oauth2/auth?access_type=offline&client_id=cid&redirect_uri=http%3A%2F%2Flocalhost%3A8443%2Foidc%2F"
                        "callback&response_type=code&scope=openid+offline_access&state=st");
  auto clock = std::make_shared<base::FakeTimeSource>();
  auto t = c.Exchange(base::Context::Background(), "code1", nullptr, clock);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->refresh_token, "rt");
  // Five minutes is past the 60 s lifetime, so GetToken below must refresh instead of handing t
  // back.
  clock->Advance(std::chrono::minutes(5));
  auto r = c.RefreshSource(*t, nullptr, clock)->GetToken(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->access_token, "at3");
  EXPECT_EQ(r->refresh_token, "rt");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "code=code1&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8443%2Foidc%2Fcallback");
  EXPECT_EQ(reqs[1].body, "grant_type=refresh_token&refresh_token=rt");
}

// The tokens an answer hands out are secrets of the work that asked for
// them, and so is the client secret the request carried.
TEST(ClientCredentials, TokensAreSecretsOfTheWorkThatObtainsThem) {
  Server srv([](const ServerRequest&, ServerResponse& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    w.body = R"({"access_token":"AT-issued-1","refresh_token":"RT-issued-2","expires_in":3600})";
  });
  auto secrets = std::make_shared<base::Redactor>();
  auto ctx = base::WithRedactor(base::Context::Background(), secrets);
  auto src = NewClientCredentialsSource({"client", "CS-secret-3", srv.URL() + "/token", {}, {}},
                                        qorvsdk::pooledhttp::DefaultPooledTransport());
  ASSERT_TRUE(src->GetToken(ctx).ok());
  // The client ID stays readable, which shows that the redaction is limited to the secrets.
  EXPECT_EQ(secrets->Redact("AT-issued-1 RT-issued-2 CS-secret-3 client"),
            "[redacted] [redacted] [redacted] client");
}

TEST(ReuseTokenSource, ACachedTokenIsASecretOfEachWorkItServes) {
  std::atomic<int> issued{0};
  Server srv([&](const ServerRequest&, ServerResponse& w) {
    ++issued;
    w.headers.push_back({"Content-Type", "application/json"});
    w.body = R"({"access_token":"AT-cached-1","refresh_token":"RT-cached-2","expires_in":3600})";
  });
  auto src = ReuseTokenSource(NewClientCredentialsSource({"client", "CS-secret-3", srv.URL() + "/token", {}, {}},
                                                         qorvsdk::pooledhttp::DefaultPooledTransport()));
  // Each round has its own Redactor. The first token comes from the server, the second from
  // memory, so round two passes only if the cached path registers both tokens again.
  for (int i = 0; i < 2; ++i) {
    auto secrets = std::make_shared<base::Redactor>();
    ASSERT_TRUE(src->GetToken(base::WithRedactor(base::Context::Background(), secrets)).ok());
    EXPECT_EQ(secrets->Redact("AT-cached-1 RT-cached-2"), "[redacted] [redacted]") << "work " << i;
  }
  // Proves that the second round was served from the cache.
  EXPECT_EQ(issued, 1);
}

}  // namespace
}  // namespace oauth2
