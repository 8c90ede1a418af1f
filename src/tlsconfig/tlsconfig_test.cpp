#include "tlsconfig/tlsconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

}  // namespace
