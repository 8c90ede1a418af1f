/*
 * Tests the wait calculation and the retry policy as plain functions, then the client's whole loop
 * against a local server. The first two use tables and a fixed time, so no test there sleeps. The
 * loop runs in a second thread on a fake clock that the test moves forward, which lets seconds of
 * back-off pass at once while the requested waits are recorded.
 */
#include "retryhttp/retryhttp.h"

#include <gtest/gtest.h>

#include <thread>

#include "qorv-sdk/pooledhttp/httptest.h"

namespace retryhttp {
namespace {

using namespace std::chrono_literals;

qorvsdk::pooledhttp::Request MakeRequest(std::string method, std::string url, qorvsdk::pooledhttp::Headers headers = {}) {
  qorvsdk::pooledhttp::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// An empty retry_after leaves the header out altogether, so Resp(503, "") stands for a reply
// without one.
Response Resp(int status, std::string retry_after = "") {
  Response r;
  r.status = status;
  if (!retry_after.empty()) r.headers.push_back({"Retry-After", retry_after});
  return r;
}

TEST(Backoff, Steps) {
  base::SystemTime now(std::chrono::seconds(1700000000));  // Tue, 14 Nov 2023 22:13:20 GMT
  // Attempt 5 would be 32 s and is cut to the 30 s maximum.
  std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 30s};
  for (int a = 0; a <= 5; a++) EXPECT_EQ(BackoffAt(1s, 30s, a, nullptr, now), want[a]) << a;
  struct Case {
    Response resp;
    base::Duration want;
  };
  // All cases use attempt 2, so 4 s means the header was ignored or unusable, as with "-1", "soon"
  // or status 500. The dates lie 10 s after and 20 s before now.
  std::vector<Case> cases = {
      {Resp(503, "7"), 7s},
      {Resp(429, "0"), 0s},
      {Resp(503, "-1"), 4s},
      {Resp(503, ""), 4s},
      {Resp(500, "7"), 4s},
      {Resp(503, "Tue, 14 Nov 2023 22:13:30 GMT"), 10s},
      {Resp(503, "Tue, 14 Nov 2023 22:13:00 GMT"), 0s},
      {Resp(503, "soon"), 4s},
  };
  for (const auto& c : cases) EXPECT_EQ(BackoffAt(1s, 30s, 2, &c.resp, now), c.want) << c.resp.Header("Retry-After");
}

TEST(RetryPolicy, Table) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::optional<Response> resp;
    base::Error err;
    bool retry;
  };
  // The "redirects" pattern must match at the end of the text, so a tail after it means retry. In
  // the digits case the last letter is missing, so the match fails only after a megabyte has been
  // read.
  std::vector<Case> cases = {
      {"501", Resp(501), nullptr, false},
      {"502", Resp(502), nullptr, true},
      {"500", Resp(500), nullptr, true},
      {"429", Resp(429), nullptr, true},
      {"404", Resp(404), nullptr, false},
      {"200", Resp(200), nullptr, false},
      {"status 0", Resp(0), nullptr, true},
      {"connection refused", std::nullopt, base::New("Get \"http://x\": connection refused"), true},
      {"redirects", std::nullopt, base::New("Get \"http://x\": stopped after 10 redirects"), false},
      {"scheme", std::nullopt, base::New("Get \"ftp://x\": unsupported protocol scheme \"ftp\""), false},
      {"certificate", std::nullopt, base::New("SSL certificate problem: self-signed certificate"), false},
      {"redirects, not at the end", std::nullopt, base::New("stopped after 10 redirects; then"), true},
      {"invalid header", std::nullopt, base::New("net/http: invalid header field name"), false},
      {"untrusted", std::nullopt, base::New("tls: certificate is not trusted"), false},
      // Error texts may quote a peer at any length: searched in linear time.
      {"a megabyte of redirects", std::nullopt,
       base::New("stopped after " + std::string(1 << 20, '9') + " redirects"), false},
      {"a megabyte of digits", std::nullopt,
       base::New("stopped after " + std::string(1 << 20, '9') + " redirect"), true},
      {"a megabyte of text", std::nullopt, base::New(std::string(1 << 20, 'x') + " invalid header"), false},
  };
  for (const auto& c : cases) {
    auto [retry, err] = DefaultRetryPolicy(ctx, c.resp ? &*c.resp : nullptr, c.err);
    EXPECT_EQ(retry, c.retry) << c.name;
    // Even a refusal carries no error, since the caller is to see the original failure.
    EXPECT_FALSE(err) << c.name;
  }
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  // A 502 would be retried, so the refusal here can come only from the cancelled context.
  Response r = Resp(502);
  auto [retry, err] = DefaultRetryPolicy(cctx, &r, nullptr);
  EXPECT_FALSE(retry);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

TEST(Client, RetriesWithBackoffOnAFakeClock) {
  std::atomic<int> n{0};
  qorvsdk::pooledhttp::httptest::Server srv([&](const auto&, auto& w) {
    if (++n <= 3) {
      w.status = 503;
      return;
    }
    w.body = "done";
  });
  auto clock = std::make_shared<base::FakeTimeSource>();
  auto c = NewClient();
  c->Clock = clock;
  c->Logger = [](const std::string&) {};
  // Takes the time from the fake clock, which DefaultBackoff would not do.
  c->Backoff = [clock](base::Duration min, base::Duration max, int a, const Response* r) {
    return BackoffAt(min, max, a, r, clock->Now());
  };
  // Starts as a failure, so the test cannot pass unless Do has stored its result.
  base::Result<Response> result = base::New("not run");
  std::thread t([&] { result = c->Do(base::Context::Background(), MakeRequest("GET", srv.URL() + "/x")); });
  for (size_t i = 0; i < 3; i++) {
    // Wait for the (i+1)-th sleep to begin before moving the clock.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Both conditions matter: the log shows that this round's wait was requested, the sleeper
    // count that it is in progress. The real-time deadline keeps the loop from spinning forever.
    while ((clock->SleepLog().size() < i + 1 || clock->Sleepers() < 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // More than the longest wait of 4 s, so each step ends exactly one sleep.
    clock->Advance(60s);
  }
  // The join must come before result is read, as the other thread writes it.
  t.join();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->body, "done");
  EXPECT_EQ(clock->SleepLog(), (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(DefaultClient()->RetryMax, 4);
}

}  // namespace
}  // namespace retryhttp
