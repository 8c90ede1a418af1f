/*
 * Tests the guard by itself and then inside real transports. The table calls Guard::Check
 * directly, without any network. The transport tests run local servers as destination or proxy and
 * judge by what those servers saw: connection counts, recorded requests and CONNECT targets. Local
 * servers listen on loopback, which the guard refuses, so a test that must reach one as a
 * destination builds its transport with AllowForTesting.
 */
#include "internal/ssrfhttp/ssrfhttp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv-sdk/pooledhttp/httptest.h"

namespace internal::ssrfhttp {
namespace {

// The tests choose their proxies themselves: none from the caller's environment.
const bool kProxyEnvironmentCleared = [] {
  // Runs while the program's globals are set up, before the first test starts; the returned value
  // only serves to give the constant an initializer.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",
                        "ALL_PROXY", "REQUEST_METHOD"}) {
    unsetenv(v);
  }
  return true;
}();

using qorvsdk::pooledhttp::Request;
using qorvsdk::pooledhttp::httptest::Server;
using qorvsdk::pooledhttp::httptest::ServerRequest;
using qorvsdk::pooledhttp::httptest::ServerResponse;

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Guard, Table) {
  struct Case {
    std::string network;
    std::string address;
    base::Error kind;  // absent: allowed
    std::string text;
  };
  const std::vector<Case> cases = {
      {"tcp4", "10.1.2.3:443", ErrProhibitedIP,
       "prohibited IP address: 10.1.2.3 is not a permitted destination (denied by: 10.0.0.0/8)"},
      {"tcp4", "127.0.0.1:80", ErrProhibitedIP,
       "prohibited IP address: 127.0.0.1 is not a permitted destination (denied by: 127.0.0.0/8)"},
      {"tcp4", "169.254.169.254:80", ErrProhibitedIP,
       "prohibited IP address: 169.254.169.254 is not a permitted destination (denied by: 169.254.0.0/16)"},
      {"tcp4", "224.0.0.1:443", ErrProhibitedIP,
       "prohibited IP address: 224.0.0.1 is not a permitted destination (denied by: 224.0.0.0/4)"},
      {"tcp4", "100.100.1.1:443", ErrProhibitedIP,
       "prohibited IP address: 100.100.1.1 is not a permitted destination (denied by: 100.64.0.0/10)"},
      {"tcp6", "[fd00::1]:443", ErrProhibitedIP,
       "prohibited IP address: fd00::1 is not a permitted destination as it's outside of the IPv6 Global Unicast range"},
      {"tcp6", "[::1]:443", ErrProhibitedIP,
       "prohibited IP address: ::1 is not a permitted destination as it's outside of the IPv6 Global Unicast range"},
      {"tcp6", "[::ffff:127.0.0.1]:443", ErrProhibitedIP,
       "prohibited IP address: ::ffff:127.0.0.1 is not a permitted destination as it's outside of the IPv6 Global "
       "Unicast range"},
      {"tcp6", "[2001:db8::1]:443", ErrProhibitedIP,
       "prohibited IP address: 2001:db8::1 is not a permitted destination (denied by: 2001:db8::/32)"},
      {"tcp6", "[2002::5]:80", ErrProhibitedIP,
       "prohibited IP address: 2002::5 is not a permitted destination (denied by: 2002::/16)"},
      {"tcp4", "8.8.8.8:8443", ErrProhibitedPort, "prohibited port number: 8443 is not a permitted port (80, 443)"},
      {"tcp4", "10.1.2.3:8443", ErrProhibitedPort, "prohibited port number: 8443 is not a permitted port (80, 443)"},
      {"udp4", "8.8.8.8:443", ErrProhibitedNetwork,
       "prohibited network type: udp4 is not a permitted network type (tcp4, tcp6)"},
      {"unix", "/run/docker.sock", ErrProhibitedNetwork,
       "prohibited network type: unix is not a permitted network type (tcp4, tcp6)"},
      {"tcp4", "example.com:443", ErrInvalidHostPort, ""},
      {"tcp4", "8.8.8.8", ErrInvalidHostPort, ""},
      {"tcp4", "8.8.8.8:443", nullptr, ""},
      {"tcp4", "93.184.216.34:80", nullptr, ""},
      {"tcp6", "[2606:4700:4700::1111]:443", nullptr, ""},
  };
  Guard guard;
  for (const auto& c : cases) {
    base::Error err = guard.Check(c.network, c.address);
    if (!c.kind) {
      EXPECT_FALSE(err) << c.address << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.address;
    // The kind is matched through the wrapping, as callers would do it, and the full message
    // separately.
    EXPECT_TRUE(base::Is(err, c.kind)) << err.Message();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
  }
  // Only the start of the message is compared, so the parser's own wording after it may change.
  auto bad = guard.Check("tcp4", "example.com:443");
  EXPECT_EQ(bad.Message().rfind("invalid host:port pair: could not parse example.com:443: ", 0), 0u) << bad.Message();
}

TEST(Transport, RefusesBeforeAnyByteIsSent) {
  // The server's port is not 80 or 443, so its own URL in the table is refused for the port,
  // before its loopback address is looked at.
  Server srv([](const ServerRequest&, ServerResponse&) {});
  auto t = New();
  struct Case {
    std::vector<std::string> resolve;
    std::string url;
    base::Error kind;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      // A public-looking name whose DNS answer is private.
      {{"internal.example:443:10.1.2.3"}, "https://internal.example/",
       ErrProhibitedIP, "10.1.2.3 is not a permitted destination (denied by: 10.0.0.0/8)"},
      {{"metadata.example:80:169.254.169.254"}, "http://metadata.example/latest/",
       ErrProhibitedIP, "(denied by: 169.254.0.0/16)"},
      {{"mapped.example:443:::ffff:127.0.0.1"}, "https://mapped.example/",
       ErrProhibitedIP, "outside of the IPv6 Global Unicast range"},
      {{}, "http://127.0.0.1/", ErrProhibitedIP, "127.0.0.1 is not a permitted destination"},
      {{}, "http://[fd00::1]/", ErrProhibitedIP, "fd00::1 is not a permitted destination"},
      {{}, srv.URL() + "/", ErrProhibitedPort, "is not a permitted port (80, 443)"},
      {{}, "https://8.8.8.8:8443/", ErrProhibitedPort, "8443 is not a permitted port (80, 443)"},
  };
  for (const auto& c : cases) {
    // Each entry is host:port:address and stands in for a DNS answer, so the names need not exist.
    // An empty list clears the entries of the case before.
    t->resolve = c.resolve;
    auto r = t->RoundTrip(base::Context::Background(), Get(c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    // The refusal made in the dialer hook must come back through RoundTrip with its kind still
    // attached.
    EXPECT_TRUE(base::Is(r.error(), c.kind)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.fragment), std::string::npos) << r.error().Message();
  }
  // The one URL that names this server was refused before a connection was opened, not after.
  EXPECT_EQ(srv.Connections(), 0);
}

// The proxy is the operator's choice and may sit at an internal address;
// what it is asked to reach is checked here first, resolved here, and named
// to the proxy by address in a tunnel request.
TEST(Transport, ProxyIsAllowedAndDestinationsAreChecked) {
  // The proxy turns down each tunnel with 403, so RoundTrip fails in all cases and no outside host
  // is contacted; what counts is the request the proxy recorded.
  Server proxy([](const ServerRequest&, ServerResponse& w) {
    w.status = 403;
    w.close = true;
  });
  // An exemption left in these variables could send a case past the proxy.
  for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  // Both variables are set because the cases use both schemes. The proxy sits on loopback at a
  // port other than 80 and 443, which the guard would refuse for a destination.
  setenv("http_proxy", proxy.URL().c_str(), 1);
  setenv("https_proxy", proxy.URL().c_str(), 1);
  struct Case {
    std::string url;
    std::string connect;  // the proxy's request target; "" = refused before the proxy is asked
  };
  const std::vector<Case> cases = {
      {"https://10.1.2.3/", ""},
      {"http://169.254.169.254/latest/meta-data/", ""},
      {"https://localhost/x", ""},
      {"https://[::1]/x", ""},
      {"https://[::ffff:10.0.0.1]/x", ""},
      {"https://93.184.216.34/x", "93.184.216.34:443"},
      {"http://93.184.216.34/x", "93.184.216.34:80"},
      {"https://[2606:2800:220:1:248:1893:25c8:1946]/x", "[2606:2800:220:1:248:1893:25c8:1946]:443"},
  };
  // Created after the environment is set, so that the transport can find the proxy there.
  auto t = New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The proxy's record grows over all cases, so each case is judged by the difference.
    size_t before = proxy.Requests().size();
    auto r = t->RoundTrip(base::Context::Background(), Get(c.url));
    ASSERT_FALSE(r.ok());
    auto requests = proxy.Requests();
    if (c.connect.empty()) {
      EXPECT_TRUE(base::Is(r.error(), ErrProhibitedIP)) << r.error().Message();
      // A refused destination must not even be mentioned to the proxy.
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1) << r.error().Message();
    // The plain http case expects a tunnel as well, with port 80, so the proxy gets an address
    // that was checked and not a name to resolve itself.
    EXPECT_EQ(requests.back().method, "CONNECT");
    EXPECT_EQ(requests.back().target, c.connect);
  }

  // A name is resolved here and the proxy is told the checked address.
  Server target([](const ServerRequest&, ServerResponse& w) { w.body = "direct"; });
  // From here on the proxy comes from the adjustment alone.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  // (Named explicitly: the environment's proxy is never used for loopback names.)
  auto allowed = New({AllowForTesting({"127.0.0.0/8"}, {target.Port()}),
                      [&](qorvsdk::pooledhttp::Transport& t) { t.proxy = proxy.URL(); }});
  size_t before = proxy.Requests().size();
  auto r = allowed->RoundTrip(base::Context::Background(), Get("http://localhost:" + std::to_string(target.Port())));
  ASSERT_FALSE(r.ok());
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The URL said localhost; the proxy must see the address it was resolved to, with the port
  // unchanged.
  EXPECT_EQ(requests.back().target, "127.0.0.1:" + std::to_string(target.Port()));
  // After the proxy's refusal there is no second attempt straight to the target.
  EXPECT_EQ(target.Connections(), 0);
}

TEST(Transport, NoKeepAliveAndNoRedirects) {
  Server srv([](const ServerRequest& r, ServerResponse& w) {
    if (r.target == "/redirect") {
      w.status = 302;
      // The address is one the guard refuses, so following the redirect would end in an error and
      // not in the 302 expected below.
      w.headers = {{"Location", "http://10.1.2.3/"}};
      return;
    }
    w.body = "hello";
  });
  // Both allowances are needed: the /32 admits this single address, and the server's port is not
  // among the usual two.
  auto t = New({AllowForTesting({"127.0.0.1/32"}, {srv.Port()})});
  for (int i = 0; i < 2; ++i) {
    auto r = t->RoundTrip(base::Context::Background(), Get(srv.URL() + "/a"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "hello");
  }
  // Two requests over two connections show that none was reused, and the idle count shows that
  // none was kept.
  EXPECT_EQ(srv.Connections(), 2);
  EXPECT_EQ(t->IdleConnections(), 0u);

  auto r = t->RoundTrip(base::Context::Background(), Get(srv.URL() + "/redirect"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "http://10.1.2.3/");
  // Two requests for /a and one for /redirect.
  EXPECT_EQ(srv.Requests().size(), 3u);

  // The allowance is for loopback only: other private ranges stay refused.
  auto other = t->RoundTrip(base::Context::Background(), Get("http://10.1.2.3:" + std::to_string(srv.Port()) + "/"));
  ASSERT_FALSE(other.ok());
  // The port is allowed on this transport, so the refusal can only come from the address.
  EXPECT_TRUE(base::Is(other.error(), ErrProhibitedIP)) << other.error().Message();
}

// A provider's outside API that stops sending, or drips, is ended by the
// pooled transport's stall limit, which the guarded transport keeps.
TEST(Transport, KeepsTheStallLimit) {
  EXPECT_EQ(New({})->stall_timeout, pooledhttp::kDefaultStallTimeout);
  Server srv([](const ServerRequest&, ServerResponse& w) {
    w.body = std::string(50, 'd');
    // The 2500 ms drip is longer than the 2 second limit set below, so the limit is passed while
    // the body is still incomplete.
    w.drip = std::chrono::milliseconds(2500);
  });
  auto t = New({AllowForTesting({"127.0.0.1/32"}, {srv.Port()})});
  // Shortened on this transport alone, to keep the test quick; the default was checked above.
  t->stall_timeout = std::chrono::seconds(2);
  auto r = t->RoundTrip(base::Context::Background(), Get(srv.URL() + "/"));
  ASSERT_FALSE(r.ok());
  // The text tells a stall apart from other failures, such as a refusal by the guard.
  EXPECT_NE(r.error().Message().find("transfer stalled"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace internal::ssrfhttp
