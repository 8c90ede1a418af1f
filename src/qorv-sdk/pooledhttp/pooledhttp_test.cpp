#include "qorv-sdk/pooledhttp/pooledhttp.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::pooledhttp {
namespace {

using httptest::Server;
using httptest::ServerRequest;
using httptest::ServerResponse;

Request Req(std::string method, std::string url, Headers headers = {}, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(DefaultPooledTransport, Settings) {
  auto t = DefaultPooledTransport();
  EXPECT_TRUE(t->proxy_from_environment);
  EXPECT_EQ(t->dialer.timeout, std::chrono::seconds(30));
  EXPECT_EQ(t->dialer.keep_alive, std::chrono::seconds(30));
  EXPECT_EQ(t->max_idle_conns, 100);
  EXPECT_EQ(t->max_idle_conns_per_host, UsableProcessors() + 1);
  EXPECT_EQ(t->idle_conn_timeout, std::chrono::seconds(90));
  EXPECT_EQ(t->tls_handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t->expect_continue_timeout, std::chrono::seconds(1));
  EXPECT_TRUE(t->force_attempt_http2);
  EXPECT_FALSE(t->disable_keep_alives);
  EXPECT_NE(t.get(), DefaultPooledTransport().get());
}

TEST(DefaultPooledTransport, IndependentPoolsReuseConnections) {
  Server srv([](const ServerRequest&, ServerResponse& w) { w.body = "ok"; });
  auto a = DefaultPooledTransport();
  auto b = DefaultPooledTransport();
  auto get = [&](Transport& t) {
    auto r = t.RoundTrip(base::Context::Background(), Req("GET", srv.URL() + "/x"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  };
  get(*a);
  get(*a);
  EXPECT_EQ(srv.Connections(), 1);  // the second request reused the first connection
  get(*b);
  EXPECT_EQ(srv.Connections(), 2);  // b has a pool of its own
  a->CloseIdleConnections();
  EXPECT_EQ(a->IdleConnections(), 0u);
  EXPECT_EQ(b->IdleConnections(), 1u);
  get(*b);
  EXPECT_EQ(srv.Connections(), 2);  // b's idle connection survived a's close
  get(*a);
  EXPECT_EQ(srv.Connections(), 3);
}

TEST(Transport, SendsRequestAndReadsAnswer) {
  Server srv([](const ServerRequest& r, ServerResponse& w) {
    w.status = r.method == "POST" ? 201 : 400;
    w.headers = {{"X-Echo", r.Header("X-Token")}, {"Content-Type", "application/json"}};
    w.body = r.body;
  });
  auto t = DefaultPooledTransport();
  auto r = t->RoundTrip(base::Context::Background(),
                        Req("POST", srv.URL() + "/api?q=1", {{"X-Token", "abc"}, {"Content-Type", "application/json"}},
                            R"({"a":1})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("x-echo"), "abc");
  EXPECT_EQ(r->body, R"({"a":1})");
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api?q=1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");

  auto bad = t->RoundTrip(base::Context::Background(),
                          Req("GET", srv.URL(), {{"X-Bad", "a\r\nInjected: 1"}}));
  ASSERT_FALSE(bad.ok());
  auto scheme = t->RoundTrip(base::Context::Background(), Req("GET", "ftp://127.0.0.1/"));
  ASSERT_FALSE(scheme.ok());
  EXPECT_NE(scheme.error().Message().find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

TEST(Transport, RedirectIsHandedBack) {
  Server srv([](const ServerRequest& r, ServerResponse& w) {
    if (r.target == "/start") {
      w.status = 302;
      w.headers = {{"Location", "/elsewhere"}};
    }
  });
  auto r = DefaultPooledTransport()->RoundTrip(base::Context::Background(), Req("GET", srv.URL() + "/start"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/elsewhere");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(Transport, ContextDeadlineAndBodyLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Server srv([&](const ServerRequest& r, ServerResponse& w) {
    if (r.target == "/slow") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }
    w.body = std::string(100, 'x');
  });
  auto t = DefaultPooledTransport();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150));
  auto r = t->RoundTrip(ctx, Req("GET", srv.URL() + "/slow"));
  cancel();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();

  t->max_response_body = 10;
  auto big = t->RoundTrip(base::Context::Background(), Req("GET", srv.URL() + "/big"));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("response body larger than 10 bytes"), std::string::npos);
}

}  // namespace
}  // namespace qorvsdk::pooledhttp
