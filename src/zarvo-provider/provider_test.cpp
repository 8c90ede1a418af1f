#include "zarvo-provider/provider.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "base/io.h"
#include "base/strings.h"
#include "qorv-sdk/testing/fake_server.h"
#include "zarvo-provider/testing_broker.h"

namespace zarvoprovider {
namespace {

using nlohmann::json;
using testing::FakeBroker;
using testing::FakePlatform;
using testing::kToken;
namespace models = qorvsdk::clients::cloudshared::models;
using namespace std::chrono_literals;

// A log sink that keeps every line.
// Seconds on the monotonic clock, the clock of the fake broker's "t".
double Monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class LockedWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard<std::mutex> l(mu_);
    s_.append(d);
    at_.emplace_back(s_.size(), Monotonic());
    return d.size();
  }
  std::string str() {
    std::lock_guard<std::mutex> l(mu_);
    return s_;
  }
  // When the line holding text was written (monotonic seconds, taken as the
  // writing thread handed it over); -1 when no line holds it.
  double WrittenAt(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    auto k = s_.find(text);
    if (k == std::string::npos) return -1;
    for (const auto& [end, t] : at_)
      if (end > k) return t;
    return -1;
  }

 private:
  std::mutex mu_;
  std::string s_;
  std::vector<std::pair<size_t, double>> at_;  // end of each write in s_, and its time
};

models::QuillmarnCloudLocationLink Link() {
  models::QuillmarnCloudLocationLink link;
  link.ID = "pool-1";
  link.Type = "qorv.secrets.gateway-pool";
  link.Location = std::make_shared<models::QuillmarnCloudLocationLocation>();
  link.Location->OrganizationID = "org-1";
  link.Location->ProjectID = "proj-1";
  return link;
}

struct Harness {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<LockedWriter> log = std::make_shared<LockedWriter>();
  std::shared_ptr<Config> config = std::make_shared<Config>();
  ZARVOProviderPtr p;

  explicit Harness(const std::string& address, base::Duration test_backoff = 100ms) {
    platform->address = address;
    config->Service = "tresk-secrets-gateway";
    config->Resource = Link();
    config->QORVConfig = platform;
    zeftlog::LoggerOptions lo;
    lo.Output = log;
    lo.Level = zeftlog::Level::Trace;
    config->Logger = zeftlog::New(lo);
    config->TestBackoff = test_backoff;
    auto r = New(config);
    if (r.ok()) p = *r;
  }
  ~Harness() {
    p.reset();
    EXPECT_EQ(log->str().find(kToken), std::string::npos) << "the access token reached the log";
  }
  bool WaitStatus(const std::string& want, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (p->SessionStatus() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Listens for the capability "credential-provider", starts and waits for
  // the session; the capability's listener.
  std::shared_ptr<net::Listener> ListenAndConnect() {
    auto l = p->Listen("credential-provider");
    EXPECT_TRUE(l.ok());
    p->Start();
    EXPECT_TRUE(WaitStatus("connected"));
    return l.ok() ? *l : nullptr;
  }
  // The whole log line that holds text (empty when none does).
  std::string LineWith(const std::string& text) const {
    std::string all = log->str();
    auto at = all.find(text);
    if (at == std::string::npos) return "";
    auto start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return all.substr(start, all.find('\n', at) - start);
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log->str().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Certificates made once per test program with the openssl tool.
struct Certs {
  std::string dir, good_cert, good_key, ca, other_cert, other_key;
};
const Certs& TestCerts() {
  static Certs c = [] {
    Certs c;
    c.dir = std::filesystem::temp_directory_path() / ("zarvo-certs-" + std::to_string(getpid()));
    std::filesystem::create_directories(c.dir);
    auto run = [](const std::string& cmd) { EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; };
    std::string d = c.dir;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
        "-keyout " + d + "/ca.key -out " + d + "/ca.pem");
    for (const std::string name : {"good", "other"}) {
      std::string san = name == "good" ? "DNS:broker.test,IP:127.0.0.1" : "DNS:other.example";
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d +
          "/" + name + ".key -out " + d + "/" + name + ".csr");
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
      run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
    }
    static struct Cleanup {
      std::string dir;
      ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{d};
    c.ca = d + "/ca.pem";
    c.good_cert = d + "/good.pem";
    c.good_key = d + "/good.key";
    c.other_cert = d + "/other.pem";
    c.other_key = d + "/other.key";
    return c;
  }();
  return c;
}

qorvsdk::tlsclient::ConfigPtr TrustTestCA(const std::string& server_name = "broker.test") {
  auto t = qorvsdk::tlsclient::New();
  t->root_ca_file = TestCerts().ca;
  t->server_name = server_name;
  return t;
}

// ---------------------------------------------------------------------------

TEST(ZarvoProvider, NewChecksTheSettingsInOrder) {
  auto logger = zeftlog::NewNullLogger();
  auto platform = std::make_shared<FakePlatform>();
  auto good = [&] {
    auto c = std::make_shared<Config>();
    c->Service = "svc";
    c->Resource = Link();
    c->QORVConfig = platform;
    c->Logger = logger;
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no service and no logger", [](Config& c) { c.Service = ""; c.Logger = nullptr; },
       "failed to initialize ZARVO provider: missing Service"},
      {"no location", [](Config& c) { c.Resource.Location = nullptr; c.Resource.Type = ""; },
       "failed to initialize ZARVO provider: missing resource location"},
      {"no type", [](Config& c) { c.Resource.Type = ""; }, "failed to initialize ZARVO provider: missing resource type"},
      {"no id", [](Config& c) { c.Resource.ID = ""; }, "failed to initialize ZARVO provider: missing resource ID"},
      {"no platform", [](Config& c) { c.QORVConfig = nullptr; },
       "failed to initialize ZARVO provider: QORVConfig must be provided"},
      {"no logger", [](Config& c) { c.Logger = nullptr; },
       "failed to initialize ZARVO provider: Logger must be provided"},
      {"valid", [](Config&) {}, ""},
  };
  auto none = New(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "failed to initialize ZARVO provider: missing config");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = good();
    tc.edit(*c);
    auto r = New(c);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), tc.want);
  }
}

TEST(ZarvoProvider, PrefixErrorAndTimeError) {
  base::Error plain = base::New("boom");
  base::Error http401 = base::HTTPErr(401, "oauth2: cannot fetch token: 401 Unauthorized");
  base::Error http400 = base::HTTPErr(400, "oauth2: cannot fetch token: 400 Bad Request");
  base::Error grpc7 = base::StatusErr(base::Code::PermissionDenied, "nope");
  struct Case {
    std::string prefix;
    base::Error err;
    std::string want;  // "" = no error
    bool same = false;  // the very error comes back
  };
  std::vector<Case> cases = {
      {"", nullptr, ""},
      {"failed to get access token", nullptr, "failed to get access token"},
      {"", plain, "boom", true},
      {"p", plain, "p: boom"},
      {"", http401, "ErrInvalidCredentials: oauth2: cannot fetch token: 401 Unauthorized"},
      {"failed to get access token", http401,
       "ErrInvalidCredentials: failed to get access token: oauth2: cannot fetch token: 401 Unauthorized"},
      {"", http400, "oauth2: cannot fetch token: 400 Bad Request", true},
      {"x", grpc7, "ErrPermissionDenied: x: rpc error: code = PermissionDenied desc = nope"},
      // As the token cache reports a refused token request.
      {"failed to get access token", base::Errorf("failed to get new token: %w", http401),
       "ErrInvalidCredentials: failed to get access token: failed to get new token: oauth2: cannot fetch token: 401 "
       "Unauthorized"},
      {"", base::Errorf("failed to get new token: %w", http400),
       "failed to get new token: oauth2: cannot fetch token: 400 Bad Request"},
      {"x", base::Wrap("wrapped", grpc7), "ErrPermissionDenied: x: wrapped"},
  };
  for (const auto& tc : cases) {
    base::Error got = PrefixError(tc.prefix, tc.err);
    EXPECT_EQ(got ? got.Message() : "", tc.want);
    if (tc.same) {
      EXPECT_EQ(got, tc.err);
    }
    if (got && tc.err && !tc.same) {
      EXPECT_TRUE(base::Is(got, tc.err));
    }
  }
  EXPECT_EQ(NewTimeError(PrefixError("failed to get access token", http401)).Err, ErrInvalidCredentials);
  EXPECT_EQ(NewTimeError(PrefixError("failed to get access token", base::Errorf("failed to get new token: %w", http401))).Err,
            ErrInvalidCredentials);
  EXPECT_EQ(NewTimeError(base::New("ErrPermissionDenied: anything")).Err, ErrPermissionDenied);
  base::Error whole = base::New("ErrPermissionDenied");
  EXPECT_EQ(NewTimeError(whole).Err, whole);
  base::Error blank = base::New(" ErrInvalidCredentials: x");
  EXPECT_EQ(NewTimeError(blank).Err, blank);
  auto before = std::chrono::system_clock::now();
  TimeError none = NewTimeError(nullptr);
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Error(), "");
  EXPECT_GE(none.Time, before);
}

TEST(ZarvoProvider, RehandshakePeriodIsNineTenthsOfTheTimeLeft) {
  base::SystemTime now(std::chrono::seconds(1'700'000'000));
  struct Case {
    base::Duration left;
    std::optional<base::Duration> want;
  };
  std::vector<Case> cases = {
      {1h, 54min}, {100s, 90s}, {10500ms, 9s}, {1s, 1s}, {500ms, 1s}, {0s, 1s}, {-1s, std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(RehandshakePeriod(now, now + tc.left), tc.want) << tc.left.count();
  EXPECT_EQ(RehandshakePeriod(now, base::SystemTime{}), std::nullopt);
}

TEST(ZarvoProvider, OperationsWhileNotRunning) {
  Harness h("127.0.0.1:1");
  ASSERT_TRUE(h.p);
  EXPECT_EQ(h.p->SessionStatus(), "disconnected");
  auto [t, err] = h.p->LastError();
  EXPECT_EQ(err, ErrProviderNotStarted);
  EXPECT_EQ(err.Message(), "the provider is not started");
  EXPECT_LE(std::chrono::system_clock::now() - t, 5s);

  h.p->AddMeta({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  auto meta = h.p->GetMeta();
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  h.p->DeleteMeta({"b", "missing"});
  EXPECT_EQ(meta.size(), 2u) << "GetMeta gives a copy";
  EXPECT_EQ(h.p->GetMeta(), (std::map<std::string, std::string>{{"a", "3"}}));
  h.p->UpdateMeta({{"x", "y"}});
  EXPECT_EQ(h.p->GetMeta(), (std::map<std::string, std::string>{{"x", "y"}}));
  EXPECT_TRUE(h.WaitLog("action not triggered"));
  EXPECT_NE(h.log->str().find("actionRehandshake"), std::string::npos);
  EXPECT_NE(h.log->str().find("provider isn't running"), std::string::npos);

  auto bad = std::make_shared<Config>(*h.config);
  bad->Service = "";
  auto uerr = h.p->UpdateConfig(bad);
  ASSERT_TRUE(uerr);
  EXPECT_EQ(uerr.Message(), "failed to initialize ZARVO provider: missing Service");
  EXPECT_FALSE(h.p->Stop());
  EXPECT_FALSE(h.p->Stop());

  auto l1 = h.p->Listen("credential-provider");
  auto l2 = h.p->Listen("credential-provider");
  ASSERT_TRUE(l1.ok() && l2.ok());
  EXPECT_EQ(*l1, *l2);
  EXPECT_EQ((*l1)->GetAddr().network, "zarvo");
  EXPECT_EQ((*l1)->GetAddr().address, "zarvo::credential-provider");
  (*l1)->Close();
  auto l3 = h.p->Listen("credential-provider");
  ASSERT_TRUE(l3.ok());
  EXPECT_NE(*l3, *l1);
  (*l1)->Close();  // closing the old listener again does not remove the new one
  EXPECT_EQ(*h.p->Listen("credential-provider"), *l3);
}

TEST(ZarvoProvider, HandshakeOverTLSCarriesTokenResourceCapabilitiesAndMeta) {
  FakeBroker broker(TestCerts().good_cert, TestCerts().good_key);
  ASSERT_NE(broker.port(), 0);
  Harness h(broker.address());
  h.platform->tls = TrustTestCA();
  auto l = h.p->Listen("credential-provider");
  h.p->AddMeta({{"tresk-secrets-gateway_version", "0.1.5"}});
  ASSERT_FALSE(h.p->Start());
  EXPECT_FALSE(h.p->Start());

  auto pre = broker.WaitEvent("preamble");
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)["hex"], "5a4152564f20310a");
  auto first = broker.WaitEvent("first_frame");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["hex"].get<std::string>().substr(0, 16), "0002000100000000") << "a ping request comes first";
  auto hs = broker.WaitEvent("handshake");
  ASSERT_TRUE(hs);
  const json& body = (*hs)["body"];
  EXPECT_EQ((*hs)["keys"], json::array({"AccessToken", "Capabilities", "Meta", "Resource", "Service", "ServiceID",
                                        "ServiceVersion"}));
  EXPECT_EQ(body["AccessToken"], kToken);
  EXPECT_EQ(body["Service"], "tresk-secrets-gateway");
  EXPECT_EQ(body["ServiceVersion"], "0.0.1");
  EXPECT_EQ(body["ServiceID"], "");
  EXPECT_EQ(body["Capabilities"], json({{"credential-provider", 1}}));
  EXPECT_EQ(body["Meta"], json({{"tresk-secrets-gateway_version", "0.1.5"}}));
  EXPECT_EQ((*hs)["resource"]["id"], "pool-1");
  EXPECT_EQ((*hs)["resource"]["type"], "qorv.secrets.gateway-pool");
  EXPECT_EQ((*hs)["resource"]["location"]["organization_id"], "org-1");
  ASSERT_TRUE(h.WaitStatus("connected"));
  auto [t, err] = h.p->LastError();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(h.WaitLog("assigned session ID"));
}

TEST(ZarvoProvider, HostNameMismatchFailsBeforeAnythingIsWritten) {
  FakeBroker broker(TestCerts().other_cert, TestCerts().other_key);
  Harness h(broker.address());
  h.platform->tls = TrustTestCA();
  h.p->Start();
  auto failed = broker.WaitEvent("tls_failed");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(h.WaitLog("failed to dial ZARVO endpoint"));
  for (const auto& e : broker.Events()) EXPECT_NE(e["event"], "preamble");
  // The state loop takes the failure just after the line is written.
  base::Error err;
  for (int i = 0; i < 500 && !err; ++i) {
    err = h.p->LastError().second;
    if (!err) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
}

TEST(ZarvoProvider, InsecureBrokerTLSIsLoggedAtEachDial) {
  FakeBroker broker(TestCerts().other_cert, TestCerts().other_key);
  Harness h(broker.address());
  h.platform->tls = qorvsdk::tlsclient::New();
  h.platform->tls->insecure_skip_verify = true;
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  EXPECT_TRUE(h.WaitLog("not verified"));
}

TEST(ZarvoProvider, ConnectHandsTheStreamToTheListener) {
  FakeBroker broker;
  Harness h(broker.address());
  auto l = h.ListenAndConnect();
  ASSERT_TRUE(l);
  ASSERT_TRUE(broker.WaitEvent("handshake"));

  // An unknown capability is refused and the stream stays in service.
  broker.Send({{"cmd", "connect"}, {"id", "c1"}, {"capability", "nope"}});
  auto r1 = broker.WaitId("c1");
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["error"], "invalid capability");
  EXPECT_EQ((*r1)["body"], json::object());
  EXPECT_TRUE(h.WaitLog("requested capability not available"));

  std::shared_ptr<net::Conn> accepted;
  std::thread acceptor([&] {
    auto c = l->Accept();
    if (c.ok()) accepted = *c;
  });
  broker.Send({{"cmd", "connect"},
               {"id", "c2"},
               {"stream", (*r1)["stream"]},
               {"capability", "credential-provider"},
               {"severity", " ERROR "},
               {"message", "broker says hi"}});
  auto r2 = broker.WaitId("c2");
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)["error"], "");
  EXPECT_EQ((*r2)["body"], json({{"Success", true}}));
  acceptor.join();
  ASSERT_TRUE(accepted);
  broker.Send({{"cmd", "send"}, {"stream", (*r2)["stream"]}, {"data", "hello gateway"}});
  char buf[13];
  ASSERT_FALSE(base::ReadFull(*accepted, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), "hello gateway");
  ASSERT_TRUE(accepted->Write("hello broker").ok());
  broker.Send({{"cmd", "recv"}, {"id", "r"}, {"stream", (*r2)["stream"]}, {"n", 12}});
  auto got = broker.WaitId("r");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data"], "hello broker");
  // A broker message of severity "error" is logged at error level.
  EXPECT_TRUE(h.WaitLog("broker says hi"));
  std::string line = h.LineWith("broker says hi");
  EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
  EXPECT_NE(line.find("connect message"), std::string::npos) << line;
  accepted->Close();
}

// Calls through the broker that end the usual way (the caller finishes
// sending, the capability answers its last bytes and closes) leave no frame
// for a stream that is gone, so nothing of the multiplexer reaches the log;
// a multiplexer line that does come keeps its level.
TEST(ZarvoProvider, OrdinaryCallsLeaveTheMultiplexerQuiet) {
  FakeBroker broker;
  Harness h(broker.address());
  auto l = h.ListenAndConnect();
  ASSERT_TRUE(l);
  broker.Send({{"cmd", "bridge"}, {"id", "b"}, {"capability", "credential-provider"}});
  auto b = broker.WaitId("b");
  ASSERT_TRUE(b);
  const int port = (*b)["port"].get<int>();
  constexpr int kCalls = 20;
  // The capability's side: the answer, then, once the caller is done
  // sending, a last message (as TLS sends its closing alert) and the close.
  std::thread capability([&] {
    for (int i = 0; i < kCalls; ++i) {
      auto c = l->Accept();
      if (!c.ok()) return;
      char buf[256];
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) return;
      (void)(*c)->Write(std::string(3000, 'a'));
      while ((*c)->Read(buf, sizeof buf).ok()) {
      }
      (void)(*c)->Write("bye");
      (*c)->Close();
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    auto c = net::DialTCP(base::Context::Background(), "127.0.0.1", port, std::chrono::milliseconds(5000));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write("call " + std::to_string(i)).ok());
    std::string got;
    char buf[4096];
    while (got.size() < 3000) {
      auto n = (*c)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      got.append(buf, *n);
    }
    (*c)->CloseWrite();
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.substr(3000), "bye");
    (*c)->Close();
  }
  capability.join();
  std::this_thread::sleep_for(300ms);  // frames still on their way
  std::string text = h.log->str();
  EXPECT_EQ(text.find("zwirlo:"), std::string::npos) << text.substr(0, 3000);
  EXPECT_EQ(h.p->SessionStatus(), "connected");

  // Data for a stream that is gone: the multiplexer's warning is a warning.
  auto bridged = broker.WaitEvent("bridge");
  ASSERT_TRUE(bridged);
  broker.Send({{"cmd", "send"}, {"stream", (*bridged)["stream"]}, {"data", "late"}});
  ASSERT_TRUE(h.WaitLog("Discarding data for stream"));
  std::string line = h.LineWith("Discarding data for stream");
  EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
  EXPECT_NE(line.find("zwirlo: Discarding data for stream: "), std::string::npos) << line;
  EXPECT_EQ(line.find("[INFO]"), std::string::npos) << line;
}

TEST(ZarvoProvider, HandOverWithoutAnAcceptAndUnknownMethods) {
  FakeBroker broker;
  Harness h(broker.address());
  auto l = h.p->Listen("credential-provider");
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
  // Nobody accepts: Success is still sent, the hand-over gives up after a second.
  broker.Send({{"cmd", "connect"}, {"id", "c"}, {"capability", "credential-provider"}});
  auto r = broker.WaitId("c");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"], json({{"Success", true}}));
  ASSERT_TRUE(h.WaitLog("handler errored"));
  EXPECT_NE(h.log->str().find("accept timed out"), std::string::npos);
  broker.Send({{"cmd", "recv"}, {"id", "after"}, {"stream", (*r)["stream"]}, {"n", 1}, {"timeout", 5}});
  auto after = broker.WaitId("after");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["data"], "") << "the stream was closed";

  // A method the service lacks ends the stream's service.
  broker.Send({{"cmd", "call"}, {"id", "m"}, {"method", "Provider.Nope"}, {"body", json::object()}});
  auto m = broker.WaitId("m");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["error"], "rpc: can't find method Provider.Nope");
  EXPECT_TRUE(h.WaitLog("RPC error"));
  EXPECT_EQ(h.p->SessionStatus(), "connected");
}

// Threads and resident memory of this process (the gateway side), sampled
// while a scenario runs.
class Sampler {
 public:
  Sampler() : t_([this] { Loop(); }) {}
  ~Sampler() {
    stop_ = true;
    t_.join();
  }
  static int Threads() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  }
  static long RSSKiB() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  }
  int peak_threads() const { return peak_threads_; }
  long peak_rss_kib() const { return peak_rss_; }

 private:
  void Loop() {
    while (!stop_) {
      peak_threads_ = std::max<int>(peak_threads_, Threads());
      peak_rss_ = std::max<long>(peak_rss_, RSSKiB());
      std::this_thread::sleep_for(2ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_threads_{0};
  std::atomic<long> peak_rss_{0};
  std::thread t_;
};

// A broker that opens streams and never finishes (or never starts) a request,
// or declares sizes far beyond anything it sends: the gateway serves a bounded
// number of streams at a time, resets the rest (silent streams give their
// place to newer ones), gives up on the last after the request timeout,
// refuses oversized messages at once, and keeps the session.
TEST(ZarvoProvider, HostileBrokerStreamsAreBounded) {
  const int kLimit = 16;
  FakeBroker broker;
  Harness h(broker.address());
  h.config->MaxBrokerStreams = kLimit;
  h.config->BrokerRequestTimeout = 1s;
  auto l = h.p->Listen("credential-provider");
  ASSERT_TRUE(l.ok());
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));

  const std::string header("\x82\xa3Seq\x01\xadServiceMethod\xb0Provider.Connect", 37);
  struct Scenario {
    std::string name;
    int n;
    std::string bytes;
    std::string log;  // expected in the log ("" = nothing particular)
  };
  const std::vector<Scenario> scenarios = {
      {"idle streams", 2000, "", "i/o deadline reached"},
      {"never-finished header", 200,
       std::string("\x82\xadServiceMethod\xda\x0f\xa0", 18) + std::string(3000, 'x'), "i/o deadline reached"},
      {"400 MB string", 100, header + std::string("\x81\xa7Message\xdb\x17\xd7\x84\x00", 14),
       "rpc: message body larger than 65536 bytes"},
      {"2M metadata entries", 100, header + std::string("\x81\xa4Meta\xdf\x00\x1e\x84\x80", 11),
       "rpc: message body declares more than 4096 items"},
      {"250 KB header", 100, std::string("\x82\xadServiceMethod\xdb\x00\x03\xd0\x90", 20) + std::string(200000, 'x'),
       "rpc: message header larger than 4096 bytes"},
  };
  const int base_threads = Sampler::Threads();
  const long base_rss = Sampler::RSSKiB();
  Sampler sampler;
  int total = 0;
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::string id = "open-" + std::to_string(total);
    broker.Send({{"cmd", "open"}, {"id", id}, {"n", sc.n}, {"hex", base::HexEncode(sc.bytes)}});
    ASSERT_TRUE(broker.WaitId(id, 60s));
    total += sc.n;
    // Every stream ends reset: at once beyond the limit or on a bad message,
    // after the request timeout when silent.
    json stats;
    for (int i = 0; i < 200; ++i) {
      std::string sid = "stats-" + std::to_string(total) + "-" + std::to_string(i);
      broker.Send({{"cmd", "stats"}, {"id", sid}});
      auto st = broker.WaitId(sid);
      ASSERT_TRUE(st);
      stats = *st;
      if (stats["reset"] == total) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(stats["reset"], total) << stats.dump();
    EXPECT_EQ(stats["fin"], 0) << stats.dump();
    EXPECT_TRUE(h.WaitLog(sc.log)) << sc.log;
  }
  const int peak_threads = sampler.peak_threads();
  const long peak_rss = sampler.peak_rss_kib();
  std::printf("hostile broker: %d streams; threads %d -> peak %d (limit %d); RSS %ld KiB -> peak %ld KiB\n", total,
              base_threads, peak_threads, kLimit, base_rss, peak_rss);
  RecordProperty("peak_threads", peak_threads);
  RecordProperty("peak_rss_kib", static_cast<int>(peak_rss));
  // One thread per stream being served, and a few short-lived helpers. A
  // thread that gave up its place has left it before the system has taken
  // the thread down, so on a loaded machine up to another limit's worth can
  // still be listed; an unbounded server shows hundreds here.
  EXPECT_LE(peak_threads, base_threads + 2 * kLimit + 4);

  // Refusals are logged once per burst, not once per stream.
  std::string text = h.log->str();
  size_t refusals = 0;
  for (size_t at = 0; (at = text.find("refusing broker streams", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 4 * scenarios.size());

  // The session is the same one, and still serves calls.
  EXPECT_EQ(h.p->SessionStatus(), "connected");
  broker.Send({{"cmd", "connect"}, {"id", "after"}, {"capability", "nope"}});
  auto r = broker.WaitId("after");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], "invalid capability");
  int handshakes = 0;
  for (const auto& e : broker.Events()) handshakes += e["event"] == "handshake" ? 1 : 0;
  EXPECT_EQ(handshakes, 1);
}

// The broker's counts over the streams it opened without a call, once
// done(stats) holds (or the last ones after 10 s).
json StatsWhen(FakeBroker& broker, const std::function<bool(const json&)>& done) {
  static int n = 0;
  json stats;
  for (int i = 0; i < 200; ++i) {
    std::string id = "stats-when-" + std::to_string(++n);
    broker.Send({{"cmd", "stats"}, {"id", id}});
    auto st = broker.WaitId(id);
    if (!st) break;
    stats = *st;
    if (done(stats)) break;
    std::this_thread::sleep_for(50ms);
  }
  return stats;
}

// Streams waiting for a request of which no byte has come do not keep new
// streams out: when every place is taken, the one that has waited longest
// is reset and the new stream served. A stream whose request has begun keeps
// its place within the stall limit, and gives it up past it, the oldest
// first. (The request timeout is far away: nothing here times out.)
TEST(ZarvoProvider, SilentAndStalledStreamsGiveTheirPlaceToNewOnes) {
  const int kLimit = 8;
  FakeBroker broker;
  Harness h(broker.address());
  h.config->MaxBrokerStreams = kLimit;
  h.config->BrokerRequestTimeout = 120s;
  // Long beside the steps between the partial requests' start and the
  // refused call below, which take their time on a loaded machine.
  constexpr auto kStallLimit = 4s;
  h.config->BrokerStallLimit = kStallLimit;
  auto l = h.p->Listen("credential-provider");
  ASSERT_TRUE(l.ok());
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));

  // Every place held by a silent stream.
  broker.Send({{"cmd", "open"}, {"id", "silent"}, {"n", kLimit}});
  auto silent = broker.WaitId("silent");
  ASSERT_TRUE(silent);
  const int first = (*silent)["first"];
  json stats = StatsWhen(broker, [&](const json& s) { return s["acked"] == kLimit; });
  ASSERT_EQ(stats["acked"], kLimit) << stats.dump();

  // A call on a new stream is served; the oldest silent stream made room.
  broker.Send({{"cmd", "connect"}, {"id", "call"}, {"capability", "nope"}});
  auto call = broker.WaitId("call");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["event"], "reply") << call->dump();
  EXPECT_EQ((*call)["error"], "invalid capability") << call->dump();
  stats = StatsWhen(broker, [](const json& s) { return s["reset"] == 1; });
  EXPECT_EQ(stats["reset_ids"], json::array({first})) << stats.dump();
  EXPECT_TRUE(h.WaitLog("silent broker streams gave their place to new ones"));
  // The call's stream waits for its next request once its thread has sent
  // the reply and gone back to reading (which may come well after the reply
  // on a busy machine); until then it keeps its place as a stream serving
  // a request.
  ASSERT_TRUE(h.WaitLog("broker stream waits for its next request"));

  // Streams that have begun a request take the places of the waiting ones
  // (the seven silent streams left and the call's, waiting for its next
  // request), and keep them within the stall limit: a further call is
  // refused.
  const std::string partial("\x82\xa3Seq\x01\xadServiceMethod\xb0Provider", 29);
  broker.Send({{"cmd", "open"}, {"id", "partial"}, {"n", kLimit}, {"hex", base::HexEncode(partial)}});
  const auto partial_sent = std::chrono::steady_clock::now();
  auto opened = broker.WaitId("partial");
  ASSERT_TRUE(opened);
  const int first_partial = (*opened)["first"];
  stats = StatsWhen(broker, [](const json& s) { return s["reset"] == kLimit; });
  EXPECT_EQ(stats["reset"], kLimit) << stats.dump();
  std::this_thread::sleep_for(200ms);
  broker.Send({{"cmd", "connect"}, {"id", "refused"}, {"capability", "nope"}});
  auto refused = broker.WaitId("refused");
  ASSERT_TRUE(refused);
  // The partial requests began after partial_sent: none of them can have
  // been past the stall limit when the call came if its answer came within
  // the limit. (Past it, on a very busy machine, the oldest may give way.)
  if (std::chrono::steady_clock::now() - partial_sent >= kStallLimit) {
    GTEST_SKIP() << "the steps took longer than the stall limit: the machine is too busy for this test";
  }
  EXPECT_EQ((*refused)["event"], "error") << refused->dump();
  EXPECT_TRUE(h.WaitLog("refusing broker streams"));
  stats = StatsWhen(broker, [](const json&) { return true; });
  EXPECT_EQ(stats["reset"], kLimit) << "a stream with a request begun was reset: " << stats.dump();

  // Past the stall limit the oldest unfinished request gives its place up.
  std::this_thread::sleep_until(partial_sent + kStallLimit + 200ms);
  broker.Send({{"cmd", "connect"}, {"id", "after-stall"}, {"capability", "nope"}});
  auto after = broker.WaitId("after-stall");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["event"], "reply") << after->dump();
  EXPECT_EQ((*after)["error"], "invalid capability") << after->dump();
  stats = StatsWhen(broker, [](const json& s) { return s["reset"] == kLimit + 1; });
  ASSERT_EQ(stats["reset"], kLimit + 1) << stats.dump();
  EXPECT_EQ(stats["reset_ids"].back(), first_partial) << stats.dump();
  EXPECT_TRUE(h.WaitLog("stalled broker streams gave their place to new ones"));
  EXPECT_EQ(h.p->SessionStatus(), "connected");
}

// The delays are measured from times known to come before the events they
// bound: the test's own clock before it sends the request, and the moment
// the link wrote its "backing off" line (before it waits). The fake broker's
// own stamps come when its threads notice an event, later by as long as a
// loaded machine takes to run them: a stamp of the connection's end taken
// late shortens the gap after it.
TEST(ZarvoProvider, DisconnectWithBackoffReconnectsAfterThatDelay) {
  FakeBroker broker;
  Harness h(broker.address(), 0ns);
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
  const double sent = Monotonic();
  broker.Send({{"cmd", "disconnect"}, {"id", "d"}, {"backoff_ms", 300}, {"reason", ""}});
  auto d = broker.WaitId("d");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["error"], "");
  auto closed = broker.WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_GE((*closed)["t"].get<double>() - sent, 1.0) << "the link closes a second later";
  auto again = broker.WaitEvent("accepted");
  ASSERT_TRUE(again);
  ASSERT_TRUE(h.WaitLog("backing off"));
  const std::string line = h.LineWith("backing off");
  auto k = line.find("seconds=");
  ASSERT_NE(k, std::string::npos) << line;
  const double wait = std::stod(line.substr(k + 8));
  EXPECT_GE(wait, 0.3) << line;
  EXPECT_LT(wait, 0.6) << line;
  const double backing_off = h.log->WrittenAt("backing off");
  EXPECT_GE(backing_off, sent + 1.0) << "the wait began before the link closed";
  double gap = (*again)["t"].get<double>() - backing_off;
  EXPECT_GE(gap, wait) << "dialled again before the delay was over";
  EXPECT_LE(gap, 3.0);
  EXPECT_TRUE(h.WaitLog("<no reason provided>"));
  ASSERT_TRUE(broker.WaitEvent("handshake"));
}

// The largest delay the broker can name is waited out, not wrapped round
// into a negative one, also when every handshake fails (so no connect clears
// the delay).
TEST(ZarvoProvider, DisconnectWithTheLargestBackoffWaits) {
  FakeBroker broker;
  Harness h(broker.address(), 0ns);
  h.p->Start();
  ASSERT_TRUE(h.WaitStatus("connected"));
  ASSERT_TRUE(broker.Do({{"cmd", "handshake_reply"}, {"id", "h"}, {"error", "come back later"}}));
  broker.Send({{"cmd", "disconnect"}, {"id", "d"}, {"backoff_ns", std::numeric_limits<int64_t>::max()}});
  ASSERT_TRUE(broker.WaitEvent("closed"));
  EXPECT_FALSE(broker.WaitEvent("accepted", 2s)) << "dialled again at once";
  ASSERT_TRUE(h.WaitLog("backing off"));
  std::string text = h.log->str();
  auto k = text.find("seconds=", text.find("backing off"));
  ASSERT_NE(k, std::string::npos) << text;
  k += 8;
  if (text[k] == '"') ++k;  // the logger quotes texts with signs or exponents
  EXPECT_GE(std::stod(text.substr(k)), 9.2e9) << text.substr(k, 40);
  EXPECT_EQ(h.p->SessionStatus(), "waiting");
  // Stop ends the wait at once.
  auto stop = std::chrono::steady_clock::now();
  h.p->Stop();
  EXPECT_TRUE(h.WaitStatus("disconnected", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
}

TEST(ZarvoProvider, DisconnectWithoutRetryStaysDisconnected) {
  FakeBroker broker;
  Harness h(broker.address(), 0ns);
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
  broker.Send({{"cmd", "disconnect"}, {"id", "d"}, {"no_retry", true}});
  ASSERT_TRUE(broker.WaitEvent("closed"));
  ASSERT_TRUE(h.WaitStatus("disconnected"));
  auto [t, err] = h.p->LastError();
  EXPECT_TRUE(err);
  EXPECT_FALSE(broker.WaitEvent("accepted", 300ms));
  // Stop and Start begin again.
  h.p->Stop();
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
}

TEST(ZarvoProvider, DroppedConnectionsAreRetriedAtTheTestBackoff) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "refuse"}, {"on", true}}));
  Harness h(broker.address(), 100ms);
  h.p->Start();
  std::vector<double> times;
  for (int i = 0; i < 4; ++i) {
    auto a = broker.WaitEvent("accepted");
    ASSERT_TRUE(a);
    times.push_back((*a)["t"].get<double>());
  }
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 0.095);
    EXPECT_LE(times[i] - times[i - 1], 1.0);  // 100-200 ms of delay plus a refused dial
  }
  // Each delay is logged in seconds, between the delay and twice the delay.
  std::string text = h.log->str();
  size_t n = 0;
  for (size_t at = text.find("backing off"); at != std::string::npos; at = text.find("backing off", at + 1)) {
    auto k = text.find("seconds=", at);
    ASSERT_NE(k, std::string::npos);
    double secs = std::stod(text.substr(k + 8));
    EXPECT_GE(secs, 0.1);
    EXPECT_LT(secs, 0.2);
    ++n;
  }
  EXPECT_GE(n, 3u);
  ASSERT_TRUE(broker.Do({{"cmd", "refuse"}, {"on", false}}));
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
  broker.Send({{"cmd", "drop"}});
  ASSERT_TRUE(broker.WaitEvent("closed"));
  ASSERT_TRUE(broker.WaitEvent("handshake")) << "a dropped connection is dialled again";
}

// The real road to a token: the platform configuration's token cache (in a
// home directory of its own) and client-credentials source before an
// identity provider on 127.0.0.1 answering as routed.
struct RealTokenRoad {
  std::string home;
  qorvsdk::testing::FakeServer idp{/*tls=*/true};

  RealTokenRoad() {
    char tmpl[] = "/tmp/zarvo-home-XXXXXX";
    home = mkdtemp(tmpl);
  }
  ~RealTokenRoad() { EXPECT_EQ(system(("rm -rf " + home).c_str()), 0); }
  // Points h's provider at a platform configuration for the broker address.
  void Use(Harness& h, const std::string& broker_address) {
    ASSERT_TRUE(idp.ok());
    auto tls = qorvsdk::tlsclient::New();
    tls->root_ca_pem = idp.CAPem();
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    auto qc = qorvsdk::config::NewQORVConfig({qorvsdk::config::WithClientCredentials("gw-id", "gw-secret"),
                                              qorvsdk::config::WithAuth(idp.URL(), tls),
                                              qorvsdk::config::WithZARVO(broker_address, nullptr)});
    setenv("HOME", old_home.c_str(), 1);
    ASSERT_TRUE(qc.ok()) << qc.error().Message();
    h.config->QORVConfig = *qc;
  }
};

TEST(ZarvoProvider, TokenRefusedWith401IsInvalidCredentials) {
  RealTokenRoad road;
  road.idp.Route("POST /oauth2/token", 401, R"({"error":"invalid_client"})", 0, {{"Content-Type", "application/json"}});
  FakeBroker broker;
  Harness h(broker.address(), 100ms);
  road.Use(h, broker.address());
  h.p->Start();
  ASSERT_TRUE(h.WaitLog("handshake failed"));
  base::Error err;
  for (int i = 0; i < 200 && err != ErrInvalidCredentials; ++i) {
    err = h.p->LastError().second;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(err, ErrInvalidCredentials);
  EXPECT_FALSE(broker.WaitEvent("handshake", 200ms));
  h.p->Stop();
}

// A handshake whose token answer trickles in (faster than any stall limit)
// is given up when the provider stops: stopping a running gateway does not
// wait for the identity provider.
TEST(ZarvoProvider, StopEndsAHandshakeWaitingForADrippingToken) {
  RealTokenRoad road;
  road.idp.Route("POST /oauth2/token", 200, R"({"access_token":")" + std::string(4000, 'a') + R"("})", 0,
                 {{"Content-Type", "application/json"}}, /*drip_seconds=*/0.3);
  FakeBroker broker;
  auto h = std::make_unique<Harness>(broker.address(), 100ms);
  road.Use(*h, broker.address());
  h->p->Start();
  for (int i = 0; i < 500 && road.idp.Requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(road.idp.Requests().size(), 1u);
  std::this_thread::sleep_for(500ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h->p->Stop());
  h.reset();  // waits for the provider's loop
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ZarvoProvider, RefusedAuthenticationIsTheLastError) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "handshake_reply"}, {"authenticated", false}, {"reason", "token expired"}}));
  Harness h(broker.address());
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
  auto [t, err] = h.p->LastError();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("token expired"), std::string::npos);
  EXPECT_TRUE(h.WaitLog("authentication failed"));
  // The refused token leaves the token cache: the next handshake gets a new one.
  std::lock_guard<std::mutex> l(h.platform->mu);
  ASSERT_FALSE(h.platform->refused.empty());
  EXPECT_EQ(h.platform->refused.front(), kToken);
}

// A broker that answers the handshake with a ping and a frame that stops
// part way (on another stream) instead of the reply: the call still ends at
// its 10 s deadline, not when the keep-alive gives up on the session.
TEST(ZarvoProvider, HandshakeEndsAtItsDeadlineWhateverOtherFramesDo) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "handshake_reply"}, {"id", "h"}, {"stall", true}}));
  Harness h(broker.address());
  h.p->Start();
  auto handshake = broker.WaitEvent("handshake");
  ASSERT_TRUE(handshake);
  auto closed = broker.WaitEvent("closed", 60s);
  ASSERT_TRUE(closed);
  double took = (*closed)["t"].get<double>() - (*handshake)["t"].get<double>();
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 13.0) << "the handshake call outlived its deadline";
  EXPECT_TRUE(h.WaitLog("handshake failed"));
  EXPECT_NE(h.LineWith("handshake failed").find("deadline"), std::string::npos) << h.LineWith("handshake failed");
}

TEST(ZarvoProvider, BrokerErrorReplyToTheHandshakeIsRetried) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "handshake_reply"}, {"error", "no such pool"}}));
  Harness h(broker.address(), 100ms);
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(broker.WaitEvent("handshake")) << "retried after the delay";
  base::Error err;
  for (int i = 0; i < 200 && !(err && err.Message() == "no such pool"); ++i) {
    err = h.p->LastError().second;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(err ? err.Message() : "", "no such pool");
}

TEST(ZarvoProvider, CapabilityAddedWhileConnectingIsAnnounced) {
  FakeBroker broker;
  Harness h(broker.address());
  h.platform->hold = true;  // the first handshake waits for its token
  h.p->Start();
  h.platform->WaitTokenCalls(1);
  EXPECT_EQ(h.p->SessionStatus(), "connecting");
  auto l = h.p->Listen("credential-provider");
  h.p->AddMeta({{"k", "v"}});
  h.platform->Release();
  auto first = broker.WaitEvent("handshake");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["body"]["Capabilities"], json::object());
  auto second = broker.WaitEvent("handshake");
  ASSERT_TRUE(second) << "the capability must be announced without waiting for the next tick";
  EXPECT_EQ((*second)["body"]["Capabilities"], json({{"credential-provider", 1}}));
  EXPECT_EQ((*second)["body"]["Meta"], json({{"k", "v"}}));
}

TEST(ZarvoProvider, ListenWhileConnectedAndExpiryRehandshake) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "handshake_reply"}, {"authenticated", true}, {"session_id", "s"}, {"expiry_in", 1.5}}));
  Harness h(broker.address());
  h.p->Start();
  auto first = broker.WaitEvent("handshake");
  ASSERT_TRUE(first);
  ASSERT_TRUE(h.WaitStatus("connected"));
  auto l = h.p->Listen("credential-provider");
  auto second = broker.WaitEvent("handshake");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["body"]["Capabilities"], json({{"credential-provider", 1}}));
  // 1.5 s ahead gives a one-second period: the next handshake comes by itself.
  auto third = broker.WaitEvent("handshake", 3s);
  ASSERT_TRUE(third);
  EXPECT_LE((*third)["t"].get<double>() - (*second)["t"].get<double>(), 2.0);
  EXPECT_EQ((*third)["conn"], (*first)["conn"]) << "re-handshakes use the same connection";
}

TEST(ZarvoProvider, UpdatedSettingsReachTheNextHandshake) {
  FakeBroker broker;
  Harness h(broker.address());
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
  auto next = std::make_shared<Config>(*h.config);
  next->Service = "renamed-service";
  ASSERT_FALSE(h.p->UpdateConfig(next));
  h.p->AddMeta({{"k", "v"}});  // asks for a re-handshake
  auto hs = broker.WaitEvent("handshake");
  ASSERT_TRUE(hs);
  EXPECT_EQ((*hs)["body"]["Service"], "renamed-service");
}

TEST(ZarvoProvider, NegativeDelayWaitsUntilStop) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "refuse"}, {"on", true}}));
  Harness h(broker.address(), -1ns);
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("accepted"));
  ASSERT_TRUE(h.WaitStatus("waiting"));
  EXPECT_FALSE(broker.WaitEvent("accepted", 300ms)) << "no new attempt without a delay";
  EXPECT_EQ(h.log->str().find("backing off"), std::string::npos);
  h.p->Stop();
  EXPECT_EQ(h.p->SessionStatus(), "disconnected");
}

TEST(ZarvoProvider, StopEndsAttemptsAndStartReconnects) {
  FakeBroker broker;
  Harness h(broker.address());
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
  h.p->Stop();
  EXPECT_EQ(h.p->SessionStatus(), "disconnected");
  ASSERT_TRUE(broker.WaitEvent("closed"));
  EXPECT_FALSE(broker.WaitEvent("accepted", 400ms));
  h.p->Start();
  ASSERT_TRUE(broker.WaitEvent("handshake"));
  ASSERT_TRUE(h.WaitStatus("connected"));
}

}  // namespace
}  // namespace zarvoprovider
