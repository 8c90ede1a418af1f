#include "tlsconfig/tlsconfig.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/net.h"
#include "tlsconfig/tlsconn.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TLSConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tlscfgXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd = std::string("sh ") + TRESK_SOURCE_DIR +
                      "/src/internal/capabilities/credentialprovider/testdata/make_certs.sh " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string F(const std::string& name) { return ReadFile(dir_ + "/" + name); }
  static std::string dir_;
};
std::string TLSConfigTest::dir_;

TEST_F(TLSConfigTest, CertificateFromPEM) {
  auto ok = tlsconfig::CertificateFromPEM(F("server.bundle"), F("server.key"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Chain.size(), 1u);

  // Key and certificates in one text, key first.
  auto joined = tlsconfig::CertificateFromPEM(F("server.key") + F("server.bundle"), F("server.key") + F("server.crt"));
  EXPECT_TRUE(joined.ok());

  struct Case {
    std::string certs, key, want;
  };
  std::vector<Case> cases = {
      {F("server.bundle"), F("client.key"), "private key does not match the certificate"},
      {"", F("server.key"), "no certificate found"},
      {F("server.crt"), "not a key", "failed to parse private key"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", F("server.key"),
       "failed to parse certificate"},
  };
  for (const auto& c : cases) {
    auto r = tlsconfig::CertificateFromPEM(c.certs, c.key);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

TEST_F(TLSConfigTest, HolderSwapsWholeCertificates) {
  auto one = *tlsconfig::CertificateFromPEM(F("server.bundle"), F("server.key"));
  auto two = *tlsconfig::CertificateFromPEM(F("server2.bundle"), F("server2.key"));
  tlsconfig::TLSCertHolder holder(one);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto c = holder.Load();
      // Never a mix: the key always belongs to the leaf it travels with.
      ASSERT_EQ(X509_check_private_key(c->Leaf.get(), c->PrivateKey.get()), 1);
    }
  });
  for (int i = 0; i < 2000; ++i) holder.Store(i % 2 ? one : two);
  stop = true;
  reader.join();

  tlsconfig::ServerConfig cfg;
  EXPECT_FALSE(tlsconfig::NewServerContext(cfg).ok()) << "a holder is required";
  cfg.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(one);
  EXPECT_TRUE(tlsconfig::NewServerContext(cfg).ok());
}


// A TLS peer that stops reading: a write to it blocks, while a read of the
// same connection still ends at its own deadline, not at the write's.
TEST_F(TLSConfigTest, ReadEndsAtItsDeadlineWhileAWriteIsBlocked) {
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/tlsconfig/testdata/silent_peer.py " +
                    dir_ + "/server.bundle " + dir_ + "/server.key";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  int pid = 0, port = 0;
  ASSERT_EQ(std::sscanf(line, "PID %d PORT %d", &pid, &port), 2) << line;
  struct EndPeer {
    FILE* f;
    int pid;
    ~EndPeer() {
      ::kill(pid, SIGTERM);
      pclose(f);
    }
  } end_peer{peer, pid};

  auto raw = net::DialTCP(base::Context::Background(), "127.0.0.1", port, std::chrono::milliseconds(5000));
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_connect_state(ssl);
  auto conn = std::make_shared<tlsconfig::TLSConn>(*raw, ssl);
  ASSERT_FALSE(conn->Handshake());
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  ASSERT_EQ(std::string(line), "READY\n");

  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  conn->SetWriteDeadline(start + 5s);
  std::thread writer([&] {
    auto w = conn->Write(std::string(32 << 20, 'w'));
    EXPECT_FALSE(w.ok()) << "the peer reads nothing";
  });
  std::this_thread::sleep_for(300ms);  // the write is blocked by now
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 1900ms);
  char buf[64];
  auto r = conn->Read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), net::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(took, 3500ms) << "the read waited for the write";
  EXPECT_GE(took, 2100ms);
  writer.join();
}

}  // namespace
