#include "zarvo-provider/internal/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/net.h"
#include "qorv-sdk/pooledhttp/bench/tls_roots_peer.h"
#include "qorv-sdk/testing/fake_server.h"
#include "tlsconfig/roots.h"
#include "zarvo-provider/internal/client/dialer.h"
#include "zarvo-provider/testing_broker.h"

namespace zarvoprovider::internal::client {
namespace {

using nlohmann::json;
using zarvoprovider::testing::FakeBroker;
using namespace std::chrono_literals;

struct HandshakeRequest {
  std::string Service;
  std::map<std::string, int> Capabilities;
  CODEC_FIELDS(HandshakeRequest, CODEC_F(Service), CODEC_F(Capabilities))
};
struct HandshakeResponse {
  bool Authenticated = false;
  std::string SessionID;
  CODEC_FIELDS(HandshakeResponse, CODEC_F(Authenticated), CODEC_F(SessionID))
};

DialOpts Plain() {
  DialOpts o;
  o.Dialer = std::make_shared<dialer::tcp::Dialer>();
  o.LogOutput = std::make_shared<base::DiscardWriter>();
  return o;
}

TEST(ZarvoClient, DialsCallsAndClosesOnce) {
  FakeBroker broker;
  auto c = DialOptsContext(base::Context::Background(), broker.address(), Plain());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto pre = broker.WaitEvent("preamble");
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)["hex"], "5a4152564f20310a");
  ASSERT_TRUE(broker.WaitEvent("ping"));

  // Several calls at once, each on its own stream.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      HandshakeResponse resp;
      auto err = (*c)->RPC("Session.Handshake", HandshakeRequest{"svc", {}}, &resp);
      if (!err && resp.Authenticated && resp.SessionID == "session-1") ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ((*c)->Addr().address.rfind("127.0.0.1:", 0), 0u);

  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close());
  auto ga = broker.WaitEvent("goaway");
  ASSERT_TRUE(ga);
  EXPECT_EQ((*ga)["code"], 0);
  ASSERT_TRUE(broker.WaitEvent("closed"));
  int goaways = 0;
  for (const auto& e : broker.Events()) goaways += e["event"] == "goaway";
  EXPECT_EQ(goaways, 1);

  HandshakeResponse resp;
  auto err = (*c)->RPC("Session.Handshake", HandshakeRequest{}, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to open stream: session shutdown");
  EXPECT_FALSE((*c)->Accept().ok());
}

TEST(ZarvoClient, BrokerErrorReplyIsTheCallsError) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "handshake_reply"}, {"error", "invalid capability"}}));
  auto c = DialOptsContext(base::Context::Background(), broker.address(), Plain());
  ASSERT_TRUE(c.ok());
  HandshakeResponse resp;
  auto err = (*c)->RPC("Session.Handshake", HandshakeRequest{}, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid capability");
  (*c)->Close();
}

TEST(ZarvoClient, DialFailuresAreReturnedUnchanged) {
  FakeBroker broker;
  ASSERT_TRUE(broker.Do({{"cmd", "refuse"}, {"on", true}}));
  auto c = DialOptsContext(base::Context::Background(), broker.address(), Plain());
  ASSERT_FALSE(c.ok());
  std::string text = c.error().Message();
  EXPECT_TRUE(text.rfind("zwirlo ping failed: ", 0) == 0 || text.rfind("preamble write failed: ", 0) == 0) << text;

  auto none = DialOptsContext(base::Context::Background(), "127.0.0.1:notaport", Plain());
  EXPECT_FALSE(none.ok());
}

// A broker that takes the TCP connection but never finishes the TLS
// handshake: the dial ends at its deadline and says so, as a TCP dial's
// time-out does, whether the answer stops before its first byte or part way.
TEST(ZarvoClient, TLSHandshakeTimeOutIsReportedAsOne) {
  struct Case {
    const char* name;
    std::string answer;  // what the broker sends, then nothing more
  };
  const Case cases[] = {
      {"silent", ""},
      {"first bytes of a TLS record", std::string("\x16\x03\x03\x00\x40", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = net::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    std::string address = (*l)->GetAddr().address;
    std::thread server([&] {
      auto conn = (*l)->Accept();
      if (!conn.ok()) return;
      if (!c.answer.empty()) (void)(*conn)->Write(c.answer);
      char buf[4096];
      while ((*conn)->Read(buf, sizeof buf).ok()) {
      }
    });
    auto tls = qorvsdk::tlsclient::New();
    tls->insecure_skip_verify = true;
    dialer::tcp::Dialer d(tls);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    auto start = std::chrono::steady_clock::now();
    auto conn = d.DialContext(ctx, address);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    (*l)->Close();
    server.join();
    ASSERT_FALSE(conn.ok());
    std::string text = conn.error().Message();
    EXPECT_EQ(text, "tls handshake with 127.0.0.1: i/o timeout");
    EXPECT_TRUE(base::Is(conn.error(), net::ErrDeadlineExceeded)) << text;
    EXPECT_LT(took, 3s);
  }
}

// The broker's certificate is checked against roots the program read itself:
// SSL_CERT_FILE's (or the settings' own CA file), through the hardened
// reader. A FIFO there fails the dial at once, naming it, instead of holding
// it in OpenSSL's open.
TEST(ZarvoClient, BrokerRootsAreReadByTheHardenedReader) {
  qorvsdk::testing::FakeServer broker(/*tls=*/true);
  ASSERT_TRUE(broker.ok());
  char tmpl[] = "/tmp/zarvo-roots-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string ca = dir + "/ca.pem", fifo = dir + "/ca.fifo";
  std::ofstream(ca) << broker.CAPem();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string env_file;  // SSL_CERT_FILE, or none
    std::string own_file;  // the settings' root_ca_file, or none
    std::string error;     // what the dial fails with, or none
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", ca, "", ""},
      {"own CA file", "", ca, ""},
      {"FIFO as SSL_CERT_FILE", fifo, "", "tls: trusted certificates from SSL_CERT_FILE: open " + fifo + ": not a regular file"},
      {"FIFO as the own CA file", "", fifo, "tls: trusted certificates: open " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.env_file.empty()) setenv("SSL_CERT_FILE", c.env_file.c_str(), 1);
    auto tls = qorvsdk::tlsclient::New();
    tls->root_ca_file = c.own_file;
    dialer::tcp::Dialer d(tls);
    // Should the open block after all, a writer lets it go after a while.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
      while (!done) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(50ms);
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto conn = d.DialContext(base::Context::Background(), broker.Address());
    auto took = std::chrono::steady_clock::now() - start;
    done = true;
    unblock.join();
    unsetenv("SSL_CERT_FILE");
    if (c.error.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      (*conn)->Close();
    } else {
      // At once, not when the writer lets a blocked open go (after 5 s). A
      // dial that succeeds reads the system's directory and shakes hands,
      // which under ThreadSanitizer on a loaded machine took 2.3 s.
      EXPECT_LT(took, 2s);
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Message(), c.error);
    }
  }
  std::filesystem::remove_all(dir);
}

// Every dial shares the store the roots were read into once: the processor
// time of a dial, TLS handshake included, does not grow with the number of
// roots. 150 and 3,000 roots in SSL_CERT_DIR, measured in turn (so that a
// change of the machine's load falls on both), best of seven rounds of six
// dials each; adding every root to a store of its own for every dial took
// about 170 times as long for the larger set.
TEST(ZarvoClient, DialCostDoesNotGrowWithTheRoots) {
  qorvsdk::testing::FakeServer broker(/*tls=*/true);
  ASSERT_TRUE(broker.ok());
  char tmpl[] = "/tmp/zarvo-cost-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/ca.pem") << broker.CAPem();
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  dialer::tcp::Dialer d(qorvsdk::tlsclient::New());
  auto dial = [&] {
    auto conn = d.DialContext(base::Context::Background(), broker.Address());
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (conn.ok()) (*conn)->Close();
  };
  const int sizes[] = {150, 3000};
  std::string dirs[2];
  double best[2] = {1e9, 1e9};
  for (int k = 0; k < 2; ++k) {
    dirs[k] = dir + "/roots-" + std::to_string(sizes[k]);
    ASSERT_TRUE(tlsrootspeer::MakeRootsDirectory(dirs[k], sizes[k]));
    setenv("SSL_CERT_DIR", dirs[k].c_str(), 1);
    // Read outside a dial, whose 10 s bound reading thousands of files under
    // ThreadSanitizer on a loaded machine may take up.
    auto roots = tlsconfig::SystemRoots();
    ASSERT_TRUE(roots.ok()) << roots.error().Message();
    dial();
  }
  for (int round = 0; round < 7; ++round) {
    for (int k = 0; k < 2; ++k) {
      setenv("SSL_CERT_DIR", dirs[k].c_str(), 1);
      dial();  // the set looked up once outside the measure
      const double start = tlsrootspeer::ProcessCPUSeconds();
      for (int i = 0; i < 6; ++i) dial();
      best[k] = std::min(best[k], (tlsrootspeer::ProcessCPUSeconds() - start) / 6);
    }
  }
  unsetenv("SSL_CERT_DIR");
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
  const double small = best[0], large = best[1];
  RecordProperty("cpu_ms_150", std::to_string(small * 1e3));
  RecordProperty("cpu_ms_3000", std::to_string(large * 1e3));
  EXPECT_LT(large, 2 * std::max(small, 1e-4)) << "CPU per dial: " << small * 1e3 << " ms with 150 roots, "
                                              << large * 1e3 << " ms with 3000";
}

// The broker's chain must end at a trusted root. The transports' shared
// store lets any trusted certificate anchor a chain (as libcurl has it for
// HTTPS); the broker link does not take that over: an intermediate or the
// broker's own certificate in the trusted set anchors nothing.
TEST(ZarvoClient, BrokerChainsEndAtATrustedRoot) {
  char tmpl[] = "/tmp/zarvo-chain-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  EVP_PKEY* root_key = tlsrootspeer::NewKey();
  EVP_PKEY* inter_key = tlsrootspeer::NewKey();
  EVP_PKEY* leaf_key = tlsrootspeer::NewKey();
  X509* root = tlsrootspeer::NewCert(root_key, "Chain Test Root", 1, nullptr, true);
  // Issued by another: subject, key and issuer of its own, signed by issuer.
  auto issue = [](EVP_PKEY* key, const std::string& cn, long serial, const char* san, bool ca, X509* issuer,
                  EVP_PKEY* issuer_key) {
    X509* x = tlsrootspeer::NewCert(key, cn, serial, san, ca);
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  };
  X509* inter = issue(inter_key, "Chain Test Intermediate", 2, nullptr, true, root, root_key);
  X509* leaf = issue(leaf_key, "127.0.0.1", 3, "IP:127.0.0.1", false, inter, inter_key);
  ASSERT_TRUE(tlsrootspeer::WritePEM(dir + "/root.pem", root));
  ASSERT_TRUE(tlsrootspeer::WritePEM(dir + "/inter.pem", inter));
  ASSERT_TRUE(tlsrootspeer::WritePEM(dir + "/leaf.pem", leaf));
  ASSERT_TRUE(tlsrootspeer::WritePEM(dir + "/leaf-key.pem", leaf, leaf_key));
  for (X509* x : {root, inter, leaf}) X509_free(x);
  for (EVP_PKEY* k : {root_key, inter_key, leaf_key}) EVP_PKEY_free(k);

  // openssl s_server sends the leaf and the intermediate.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string cmd = "exec openssl s_server -quiet -accept " + addr + " -cert " + dir + "/leaf.pem -key " + dir +
                          "/leaf-key.pem -cert_chain " + dir + "/inter.pem </dev/null >/dev/null 2>&1 & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    up = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(c);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up);

  struct Case {
    const char* trusted;
    bool ok;
  };
  for (const Case& c : {Case{"root.pem", true}, Case{"inter.pem", false}, Case{"leaf.pem", false}}) {
    SCOPED_TRACE(c.trusted);
    setenv("SSL_CERT_FILE", (dir + "/" + c.trusted).c_str(), 1);
    setenv("SSL_CERT_DIR", (dir + "/no-such-directory").c_str(), 1);
    dialer::tcp::Dialer d(qorvsdk::tlsclient::New());
    auto conn = d.DialContext(base::Context::Background(), addr);
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().Message());
    if (conn.ok()) {
      (*conn)->Close();
    } else {
      EXPECT_NE(conn.error().Message().find("failed to verify certificate"), std::string::npos)
          << conn.error().Message();
    }
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarvoprovider::internal::client
