#include "qorv-sdk/pooledhttp/pooledhttp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>

#include "base/redact.h"
#include "base/strings.h"
#include "qorv-sdk/pooledhttp/bench/tls_roots_peer.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::pooledhttp {
namespace {

bool ReadByte(int fd, char* ch) { return ::read(fd, ch, 1) == 1; }

// The tests choose their proxies themselves: none from the caller's environment.
const bool kProxyEnvironmentCleared = [] {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",
                        "ALL_PROXY", "REQUEST_METHOD"}) {
    unsetenv(v);
  }
  return true;
}();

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

TEST(Headers, CanonicalHeaderKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-qorv-workload-identity-provider", "X-Qorv-Workload-Identity-Provider"},
      {"CONTENT-TYPE", "Content-Type"},
      {"content-md5", "Content-Md5"},
      {"x-amz-date", "X-Amz-Date"},
      {"-a--b", "-A--B"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  Response r;
  r.headers = {{"content-type", "text/plain"}};
  EXPECT_EQ(r.Header(CanonicalHeaderKey("content-type")), "text/plain");
}

TEST(Headers, StatusTextAndLine) {
  const std::tuple<int, const char*, const char*> cases[] = {
      {200, "OK", "200 OK"},
      {401, "Unauthorized", "401 Unauthorized"},
      {404, "Not Found", "404 Not Found"},
      {422, "Unprocessable Entity", "422 Unprocessable Entity"},
      {503, "Service Unavailable", "503 Service Unavailable"},
      {599, "", "599"},
      {0, "", "0"},
  };
  for (const auto& [code, text, line] : cases) {
    EXPECT_EQ(StatusText(code), text) << code;
    EXPECT_EQ(StatusLine(code), line) << code;
  }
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
  EXPECT_EQ(t->stall_timeout, kDefaultStallTimeout);
  EXPECT_EQ(t->stall_min_rate, 1);
  EXPECT_NE(t.get(), DefaultPooledTransport().get());
}

TEST(DefaultPooledTransport, PerHostIdleLimitFollowsUsableProcessors) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 4) GTEST_SKIP() << "needs 4 processors";
  cpu_set_t four;
  CPU_ZERO(&four);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 4; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &four);
      ++n;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof four, &four), 0);
  int limit = DefaultPooledTransport()->max_idle_conns_per_host;
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(limit, 5);
}

TEST(DefaultPooledTransport, ConcurrentRequests) {
  Server srv([](const ServerRequest& r, ServerResponse& w) { w.body = r.target; });
  auto t = DefaultPooledTransport();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        std::string path = "/t" + std::to_string(i) + "-" + std::to_string(j);
        auto r = t->RoundTrip(base::Context::Background(), Req("GET", srv.URL() + path));
        if (r.ok() && r->body == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_LE(static_cast<int>(t->IdleConnections()), t->max_idle_conns_per_host);
  EXPECT_LE(srv.Connections(), 160);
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

// An id of "." or ".." would make the path name another resource: such
// paths never leave, and every other path goes out byte for byte.
TEST(Transport, DotSegmentsAreRefusedAndPathsSentAsIs) {
  httptest::Server srv([](const httptest::ServerRequest&, httptest::ServerResponse& w) { w.status = 204; });
  Transport t;
  struct Case {
    std::string path;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"/api/atlas/v2/groups/g1/databaseUsers/admin/..", false},
      {"/api/atlas/v2/groups/g1/databaseUsers/admin/.", false},
      {"/iam/v2/api-keys/../service-accounts/sa-1", false},
      {"/keys/./k1", false},
      {"/keys/%2e%2E", false},
      {"/keys/%2E", false},
      {"/keys/..?x=1", false},
      {"/keys/...", true},
      {"/keys/.hidden", true},
      {"/keys/a..b", true},
      {"/keys/%252e%252e", true},
      {"/keys//double", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.method = "DELETE";
    req.url = srv.URL() + c.path;
    size_t before = srv.Requests().size();
    auto r = t.RoundTrip(base::Context::Background(), req);
    EXPECT_EQ(r.ok(), c.sent) << (r.ok() ? "" : r.error().Message());
    auto requests = srv.Requests();
    if (!c.sent) {
      EXPECT_EQ(requests.size(), before);
      EXPECT_NE(r.error().Message().find("a path segment is \".\" or \"..\""), std::string::npos);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.path);
  }
}

TEST(Transport, ProxyFromTheEnvironment) {
  Server proxy([](const ServerRequest& r, ServerResponse& w) { w.body = "proxied " + r.target; });
  Server direct([](const ServerRequest&, ServerResponse& w) { w.body = "direct"; });
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY",
                        "REQUEST_METHOD"}) {
    unsetenv(v);
  }
  setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  setenv("NO_PROXY", "skip.example", 1);
  auto t = DefaultPooledTransport();
  // A name the proxy resolves; nothing leaves the machine.
  auto via = t->RoundTrip(base::Context::Background(), Req("GET", "http://api.example/x"));
  // Loopback and NO_PROXY destinations are reached directly.
  auto loop = t->RoundTrip(base::Context::Background(), Req("GET", direct.URL() + "/y"));
  t->resolve = {"skip.example:" + std::to_string(direct.Port()) + ":127.0.0.1"};
  auto skipped = t->RoundTrip(base::Context::Background(),
                              Req("GET", "http://skip.example:" + std::to_string(direct.Port()) + "/z"));
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(via.ok()) << via.error().Message();
  EXPECT_EQ(via->body, "proxied http://api.example/x");
  ASSERT_TRUE(loop.ok()) << loop.error().Message();
  EXPECT_EQ(loop->body, "direct");
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
  EXPECT_EQ(skipped->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);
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

  // A flood of headers is cut off too.
  Server flood([](const ServerRequest&, ServerResponse& w) {
    for (int i = 0; i < 20000; ++i) w.headers.emplace_back("X-Flood-" + std::to_string(i), std::string(80, 'f'));
  });
  auto flooded = t->RoundTrip(base::Context::Background(), Req("GET", flood.URL() + "/"));
  ASSERT_FALSE(flooded.ok());
  EXPECT_NE(flooded.error().Message().find("headers"), std::string::npos)
      << flooded.error().Message();

  t->max_response_body = 10;
  auto big = t->RoundTrip(base::Context::Background(), Req("GET", srv.URL() + "/big"));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("response body larger than 10 bytes"), std::string::npos);
}

// An answer's body is read up to a cap and never further: a success over it
// fails the request, an error answer keeps its status and the start of its
// body, which is all an error text quotes.
TEST(Transport, LongBodiesAreCutOrRefusedWithoutBeingBuffered) {
  const std::string huge(20 << 20, 'x');
  Server srv([&](const ServerRequest& r, ServerResponse& w) {
    w.status = std::atoi(r.target.substr(1, 3).c_str());
    w.body = r.target.find("/exact") != std::string::npos ? std::string(65536, 'e') : huge;
  });
  struct Case {
    std::string path;
    bool cut_long_body;
    std::string error;  // empty: succeeds
    size_t body_size;
    bool body_cut;
  } cases[] = {
      {"/200", false, "response body larger than 65536 bytes", 0, false},
      {"/200", true, "", 65536, true},
      {"/400", false, "", 65536, true},
      {"/503", false, "", 65536, true},
      {"/302", false, "", 65536, true},
      {"/200/exact", false, "", 65536, false},
  };
  auto t = DefaultPooledTransport();
  for (const auto& c : cases) {
    Request req = Req("GET", srv.URL() + c.path);
    req.max_body = 65536;
    req.cut_long_body = c.cut_long_body;
    auto r = t->RoundTrip(base::Context::Background(), req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      EXPECT_LT(r.error().Message().size(), 200u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, std::atoi(c.path.substr(1, 3).c_str())) << c.path;
    EXPECT_EQ(r->body.size(), c.body_size) << c.path;
    EXPECT_EQ(r->body_cut, c.body_cut) << c.path;
    if (c.body_cut) {
      EXPECT_EQ(r->QuotedBody(), std::string(4096, 'x') + "... (more than 61440 bytes cut)");
    }
  }
  // A cut answer's connection is not reused (the rest of the body is on it).
  t->CloseIdleConnections();
  int before = srv.Connections();
  Request req = Req("GET", srv.URL() + "/400");
  req.max_body = 10;
  ASSERT_TRUE(t->RoundTrip(base::Context::Background(), req).ok());
  ASSERT_TRUE(t->RoundTrip(base::Context::Background(), req).ok());
  EXPECT_EQ(srv.Connections(), before + 2);
  // Without a cap of its own a request has the transport's.
  t->max_response_body = 100;
  auto r = t->RoundTrip(base::Context::Background(), Req("GET", srv.URL() + "/404"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), 100u);
  EXPECT_EQ(r->QuotedBody(), std::string(100, 'x') + "... (more bytes cut)");
}

// A peer that stops sending, or drips a byte every few seconds, ends the
// request after the stall limit, also when the request has no deadline.
TEST(Transport, StallLimitEndsSilentAndDrippingAnswers) {
  struct Case {
    std::string name;
    std::chrono::milliseconds delay, drip;
    bool stalls;
  } cases[] = {
      {"silent before answering", std::chrono::seconds(60), {}, true},
      {"a byte every 2.5 s", {}, std::chrono::milliseconds(2500), true},
      {"slow but steady: 25 bytes a second", {}, std::chrono::milliseconds(40), false},
  };
  for (const auto& c : cases) {
    Server srv([&](const ServerRequest&, ServerResponse& w) {
      w.body = std::string(100, 'd');
      w.delay = c.delay;
      w.drip = c.drip;
    });
    auto t = DefaultPooledTransport();
    t->stall_timeout = std::chrono::seconds(2);
    auto start = std::chrono::steady_clock::now();
    // Only a safety net for the test: the stall limit must end it well before.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(40));
    auto r = t->RoundTrip(ctx, Req("GET", srv.URL() + "/"));
    cancel();
    auto took = std::chrono::steady_clock::now() - start;
    if (!c.stalls) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->body, std::string(100, 'd'));
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), "Get \"" + srv.URL() + "/\": transfer stalled: less than 1 B/s for 2 s") << c.name;
    EXPECT_LT(took, std::chrono::seconds(15)) << c.name;
  }
}

extern "C" char** environ;

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// An HTTPS peer: openssl s_server with a fresh self-signed certificate for localhost.
TEST(Transport, VerifiesServerCertificates) {
  auto dir = std::filesystem::temp_directory_path() / ("pooledhttp-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  pid_t gen = Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  ASSERT_GT(gen, 0);
  int status = 0;
  waitpid(gen, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int port = FreePort();
  pid_t server = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
                        key, "-www", "-quiet"});
  ASSERT_GT(server, 0);
  struct Cleanup {
    pid_t pid;
    std::filesystem::path dir;
    ~Cleanup() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(dir);
    }
  } cleanup{server, dir};
  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string url = "https://localhost:" + std::to_string(port) + "/";

  auto untrusted = DefaultPooledTransport()->RoundTrip(base::Context::Background(), Req("GET", url));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().Message().find("certificate"), std::string::npos) << untrusted.error().Message();

  auto t = DefaultPooledTransport();
  t->tls_ca_file = cert;
  auto trusted = t->RoundTrip(base::Context::Background(), Req("GET", url));
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ(trusted->status, 200);

  // Without CAs of its own the transport trusts the process's SSL_CERT_FILE.
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto from_env = DefaultPooledTransport()->RoundTrip(base::Context::Background(), Req("GET", url));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(from_env.ok()) << from_env.error().Message();
  EXPECT_EQ(from_env->status, 200);

  // ... or a certificate of SSL_CERT_DIR, by its hashed name.
  const std::string hashed = (dir / "hashed").string();
  std::filesystem::create_directories(hashed);
  {
    FILE* f = fopen(cert.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_TRUE(x);
    char name[32];
    snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
    X509_free(x);
    std::filesystem::copy_file(cert, hashed + "/" + name);
  }
  ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  auto from_dir = DefaultPooledTransport()->RoundTrip(base::Context::Background(), Req("GET", url));
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(from_dir.ok()) << from_dir.error().Message();

  // A CA path that is a FIFO (the CA file, an entry of the CA directory, the
  // transport's own CA file) fails the request at once, naming the path; the
  // request is never held in an open that nothing can end.
  const std::string fifo = (dir / "ca.fifo").string(), fifo_dir = (dir / "fifo-dir").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(fifo_dir);
  const std::string fifo_entry = fifo_dir + "/" + std::filesystem::directory_iterator(hashed)->path().filename().string();
  ASSERT_EQ(mkfifo(fifo_entry.c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* env;
    std::string value, path;
    bool own;  // the transport's own CA file
  };
  for (const Case& c : {Case{"SSL_CERT_FILE", "SSL_CERT_FILE", fifo, fifo, false},
                        Case{"SSL_CERT_DIR", "SSL_CERT_DIR", fifo_dir, fifo_entry, false},
                        Case{"own CA file", nullptr, "", fifo, true}}) {
    SCOPED_TRACE(c.name);
    if (c.env) ::setenv(c.env, c.value.c_str(), 1);
    auto t = DefaultPooledTransport();
    if (c.own) t->tls_ca_file = fifo;
    // Should the open block after all, a writer lets it go after a while,
    // so that the test ends (and fails).
    std::atomic<bool> done{false};
    std::thread unblock([&] {
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      while (!done) {
        int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto r = t->RoundTrip(base::Context::Background(), Req("GET", url));
    auto took = std::chrono::steady_clock::now() - start;
    done = true;
    unblock.join();
    if (c.env) ::unsetenv(c.env);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("open " + c.path + ": not a regular file"), std::string::npos)
        << r.error().Message();
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  // A plain HTTP request needs no roots at all.
  Server plain([](const ServerRequest&, ServerResponse& w) { w.body = "ok"; });
  ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
  auto http = DefaultPooledTransport()->RoundTrip(base::Context::Background(), Req("GET", plain.URL() + "/"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(http.ok()) << http.error().Message();
}

// Every new TLS connection shares the store the trusted roots were read
// into once: its cost does not grow with the number of roots. CPU time of
// the whole process per new connection with 150 and with 3,000 roots in
// SSL_CERT_DIR, measured in turn (so that a change of the machine's load
// falls on both), best of seven rounds of six; parsing the roots for every
// connection cost about 30 times as much for the larger set.
TEST(Transport, NewConnectionCostDoesNotGrowWithTheRoots) {
  auto dir = std::filesystem::temp_directory_path() / ("pooledhttp-roots-" + std::to_string(getpid()));
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  tlsrootspeer::Peer peer(dir.string());
  ASSERT_TRUE(peer.up());
  ::setenv("SSL_CERT_FILE", peer.cert_path().c_str(), 1);
  auto t = DefaultPooledTransport();
  t->disable_keep_alives = true;  // a new connection for every request
  auto get = [&] {
    auto r = t->RoundTrip(base::Context::Background(), Req("GET", peer.URL()));
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? std::to_string(r->status) : r.error().Message());
  };
  const int sizes[] = {150, 3000};
  std::string dirs[2];
  double best[2] = {1e9, 1e9};
  for (int k = 0; k < 2; ++k) {
    dirs[k] = (dir / ("roots-" + std::to_string(sizes[k]))).string();
    ASSERT_TRUE(tlsrootspeer::MakeRootsDirectory(dirs[k], sizes[k]));
    ::setenv("SSL_CERT_DIR", dirs[k].c_str(), 1);
    get();  // reads the roots
  }
  for (int round = 0; round < 7; ++round) {
    for (int k = 0; k < 2; ++k) {
      ::setenv("SSL_CERT_DIR", dirs[k].c_str(), 1);
      get();  // the set looked up once outside the measure
      const double start = tlsrootspeer::ProcessCPUSeconds();
      for (int i = 0; i < 6; ++i) get();
      best[k] = std::min(best[k], (tlsrootspeer::ProcessCPUSeconds() - start) / 6);
    }
  }
  // The shared store is as it was made: libcurl's settings of the store of
  // each context it makes (partial chains, trusted certificates first)
  // change nothing there, and it takes no certificate of libcurl's.
  auto set = tlsconfig::SystemRoots();
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param((*set)->store.get())), tlsconfig::kSharedStoreFlags);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects((*set)->store.get())), sizes[1] + 1);  // and the peer's
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("SSL_CERT_FILE");
  const double small = best[0], large = best[1];
  RecordProperty("cpu_ms_150", std::to_string(small * 1e3));
  RecordProperty("cpu_ms_3000", std::to_string(large * 1e3));
  EXPECT_LT(large, 2 * std::max(small, 1e-4)) << "CPU per new connection: " << small * 1e3 << " ms with 150 roots, "
                                              << large * 1e3 << " ms with 3000";
}

// An HTTPS proxy is verified with the system's roots, the server behind it
// with the transport's own CA file when it has one (each set alone), else
// with the system's too (both handshakes then share one store).
TEST(Transport, HTTPSProxyAndServerEachTrustTheirOwnRoots) {
  auto dir = std::filesystem::temp_directory_path() / ("pooledhttp-proxy-" + std::to_string(getpid()));
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  tlsrootspeer::Peer server((dir / "server").string());
  ASSERT_TRUE(server.up());
  const std::string proxy_cert = (dir / "proxy-cert.pem").string(), proxy_key = (dir / "proxy-key.pem").string();
  {
    EVP_PKEY* key = tlsrootspeer::NewKey();
    X509* x = tlsrootspeer::NewCert(key, "Test Proxy", 7, "IP:127.0.0.1", false);
    ASSERT_TRUE(tlsrootspeer::WritePEM(proxy_cert, x) && tlsrootspeer::WritePEM(proxy_key, x, key));
    X509_free(x);
    EVP_PKEY_free(key);
  }
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string both = (dir / "both.pem").string(), empty_dir = (dir / "no-certs").string();
  std::ofstream(both) << read(server.cert_path()) << read(proxy_cert);
  std::filesystem::create_directories(empty_dir);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string script = std::string(TRESK_SOURCE_DIR) + "/src/qorv-sdk/pooledhttp/testdata/tls_connect_proxy.py";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", script.c_str(), proxy_cert.c_str(), proxy_key.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  struct Stop {
    pid_t pid;
    int fd;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      close(fd);
    }
  } stop{pid, out[0]};
  std::string port;
  char ch;
  while (ReadByte(out[0], &ch) && ch != '\n') port.push_back(ch);
  ASSERT_FALSE(port.empty());

  struct Case {
    const char* name;
    std::string system, own;
    bool ok;
  };
  const Case cases[] = {
      {"both from the system", both, "", true},
      {"the server from its own CA file", proxy_cert, server.cert_path(), true},
      {"the own CA file alone, without the server's", both, proxy_cert, false},
      {"the system without the proxy's, own CA file", server.cert_path(), server.cert_path(), false},
      {"the system without the proxy's", server.cert_path(), "", false},
  };
  ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.system.c_str(), 1);
    auto t = DefaultPooledTransport();
    t->proxy = "https://127.0.0.1:" + port;
    t->tls_ca_file = c.own;
    for (int i = 0; i < 2; ++i) {  // a new connection, then the kept one
      auto r = t->RoundTrip(base::Context::Background(), Req("GET", server.URL()));
      if (c.ok) {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->status, 200);
      } else {
        // Each case differs from one that passes only in the roots (libcurl
        // reports a refused server behind the tunnel as a broken handshake).
        ASSERT_FALSE(r.ok());
      }
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(Transport, AuthenticatesWithDigestAndBasic) {
  const std::string user = "pub-key", password = "s3cret-digest-pass", realm = "Test API", nonce = "n0nce123";
  Server srv([&](const ServerRequest& r, ServerResponse& w) {
    if (r.target.rfind("/basic", 0) == 0) {
      w.status = r.Header("Authorization") == "Basic " + base::Base64Encode(user + ":" + password) ? 200 : 401;
      return;
    }
    auto p = httptest::DigestParams(r.Header("Authorization"));
    auto signed_params = p;
    signed_params["nonce"] = nonce;  // the nonce this server issued, not the one the client echoes
    std::string want = httptest::DigestResponse(r.method, signed_params, user, realm, password);
    if (p.empty() || p["username"] != user || p["uri"] != r.target || p["response"] != want) {
      w.status = 401;
      w.headers = {{"WWW-Authenticate", "Digest realm=\"" + realm + "\", nonce=\"" + nonce +
                                            "\", qop=\"auth\", algorithm=MD5"},
                   {"Content-Type", "application/json"}};
      w.body = R"({"error":401,"reason":"Unauthorized"})";
      return;
    }
    w.status = 201;
    w.body = "ok:" + r.body;
  });
  auto t = DefaultPooledTransport();
  struct Case {
    std::string method, path, body;
    AuthScheme scheme;
    std::string password;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"POST", "/groups/g1/users?x=1", R"({"u":1})", AuthScheme::Digest, password, 201, R"(ok:{"u":1})"},
      {"GET", "/groups/g1", "", AuthScheme::Digest, password, 201, "ok:"},
      {"DELETE", "/groups/g1/users/admin/bob", "", AuthScheme::Digest, "wrong", 401,
       R"({"error":401,"reason":"Unauthorized"})"},
      {"GET", "/groups/g1", "", AuthScheme::None, "", 401, R"({"error":401,"reason":"Unauthorized"})"},
      {"GET", "/basic", "", AuthScheme::Basic, password, 200, ""},
  };
  for (const auto& c : cases) {
    Request req = Req(c.method, srv.URL() + c.path, {}, c.body);
    req.auth = Auth{c.scheme, user, c.password};
    auto r = t->RoundTrip(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, c.want_status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.want_body) << c.method << " " << c.path;  // the challenge's body is not kept
  }
  // The password itself never travels with digest authentication.
  for (const auto& r : srv.Requests()) {
    if (r.target.rfind("/basic", 0) == 0) continue;
    EXPECT_EQ(r.Header("Authorization").find(password), std::string::npos);
    EXPECT_EQ(r.Header("Authorization").find(base::Base64Encode(user + ":" + password)), std::string::npos);
  }
}

// What a request carries as a credential becomes a secret of the work that
// sends it, so a peer that quotes the whole request (line, headers, body) in
// its error answer is quoted without any of it.
TEST(Transport, TheCredentialsARequestCarriesAreSecretsOfItsWork) {
  Server server([](const ServerRequest& r, ServerResponse& w) {
    w.status = 400;
    w.body = r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) w.body += k + ": " + v + "\n";
    w.body += "\n" + r.body;
  });
  auto secrets = std::make_shared<base::Redactor>();
  const base::Context ctx = base::WithRedactor(base::Context::Background(), secrets);
  const std::string port = std::to_string(server.Port());
  Transport t;
  std::vector<Request> reqs;
  reqs.push_back(Req("POST", server.URL() + "/p?access_token=QUERY-tok-7&page=2",
                     {{"Authorization", "Bearer BEARER-tok-1"},
                      {"Proxy-Authorization", "Basic " + base::Base64Encode("proxyuser:PROXY-pw-2")},
                      {"Cookie", "theme=dark; session=COOKIE-sess-3"},
                      {"X-Api-Key", "APIKEY-4"},
                      {"X-Amz-Security-Token", "SESSION-5"},
                      {"Content-Type", "application/x-www-form-urlencoded"}},
                     "grant_type=client_credentials&client_secret=FORM-s3cret%2F6&client_id=cid"));
  reqs.push_back(Req("GET", server.URL() + "/basic"));
  reqs.back().auth = {AuthScheme::Basic, "bob", "BASIC-pw-8"};
  reqs.push_back(Req("GET", server.URL() + "/digest"));
  reqs.back().auth = {AuthScheme::Digest, "bob", "DIGEST-pw-9"};
  reqs.push_back(Req("GET", "http://urluser:URL-pw%2110@127.0.0.1:" + port + "/userinfo"));
  const std::vector<std::string> never = {
      "BEARER-tok-1", "PROXY-pw-2", "COOKIE-sess-3", "APIKEY-4", "SESSION-5", "FORM-s3cret", "QUERY-tok-7",
      "BASIC-pw-8", "DIGEST-pw-9", "URL-pw", base::Base64Encode("proxyuser:PROXY-pw-2"),
      base::Base64Encode("bob:BASIC-pw-8"), base::Base64Encode("urluser:URL-pw!10")};
  for (const Request& req : reqs) {
    auto resp = t.RoundTrip(ctx, req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    const std::string quoted = secrets->Redact(resp->QuotedBody());
    for (const std::string& s : never) EXPECT_EQ(quoted.find(s), std::string::npos) << s << " in " << quoted;
    // What only names or describes the request stays.
    for (const char* kept : {"page=2", "client_id=cid", "Cookie: [redacted]", "Authorization: Bearer [redacted]",
                             "X-Api-Key: [redacted]"}) {
      if (req.url.find("/p?") != std::string::npos) {
        EXPECT_NE(quoted.find(kept), std::string::npos) << kept << " not in " << quoted;
      }
    }
  }
  const auto sent = server.Requests();
  ASSERT_EQ(sent.size(), reqs.size());
  EXPECT_NE(sent[3].Header("Authorization"), "");  // the userinfo went as a Basic login
  // Without a redactor in the context the same requests go out unchanged.
  auto plain = t.RoundTrip(base::Context::Background(), reqs[0]);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->body.find("BEARER-tok-1"), std::string::npos);
  // Errors quote the URL without its userinfo, whether or not it parses.
  for (const char* url : {"http://u:URL-pw@[::1/%zz", "ftp://u:URL-pw@127.0.0.1/x"}) {
    auto bad = t.RoundTrip(base::Context::Background(), Req("GET", url));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message().find("URL-pw"), std::string::npos) << bad.error().Message();
    EXPECT_NE(bad.error().Message().find("://[redacted]@"), std::string::npos) << bad.error().Message();
  }
}

}  // namespace
}  // namespace qorvsdk::pooledhttp
