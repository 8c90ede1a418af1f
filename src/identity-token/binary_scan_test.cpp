// The Sigilet test keys live in test programs only: the gateway binary must
// not hold any of them, in PEM text or as raw key bytes. What the identity
// start-up builds, on the other hand, is in it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "identity-api/internal/sigilet/fixtures.h"

namespace {

using namespace identityapi::sigilettest;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Pieces of the fixtures that would show if any were compiled in: every
// base64 line of the PEM texts and the DER forms of the keys.
std::string GatewayBinary() {
  return ReadFile(std::string(TRESK_BINARY_DIR) + "/src/cmd/tresk-secrets-gateway/tresk-secrets-gateway");
}

std::vector<std::string> Needles() {
  std::vector<std::string> out;
  for (std::string_view pem : {kPrivateKey1PEM, kPublicKey1PEM, kPrivateKey2PEM, kPublicKey2PEM}) {
    for (const auto& line : base::Split(pem, "\n")) {
      if (line.size() >= 24 && line.find("-----") == std::string::npos) out.push_back(line);
    }
  }
  for (const PrivateKey* k : {&PrivateKey1(), &PrivateKey2()}) {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(k->Key.get(), &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_PUBKEY(k->Key.get(), &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  return out;
}

TEST(TestKeyScanTest, GatewayBinaryHoldsNoTestKey) {
  auto needles = Needles();
  ASSERT_GE(needles.size(), 12u);
  // The scan finds the keys where they are: in this test program.
  std::string self = ReadFile("/proc/self/exe");
  ASSERT_FALSE(self.empty());
  EXPECT_NE(self.find(needles[0]), std::string::npos);

  std::string gateway = GatewayBinary();
  ASSERT_GT(gateway.size(), 1000000u) << "the gateway binary is not built";
  for (const auto& n : needles) EXPECT_EQ(gateway.find(n), std::string::npos) << "test key material in the gateway";
}

// The program drops every function nothing reaches from its entry, so the
// texts of the two start-up patterns (handed to RE2 as they are) show that
// the identity start-up builds the token reader's values and the client
// allow-list. Texts that only initialise strings may be written as immediate
// stores and are no reliable marker.
TEST(StartUpScanTest, GatewayBinaryBuildsTheIdentityStartUpValues) {
  std::string gateway = GatewayBinary();
  ASSERT_GT(gateway.size(), 1000000u) << "the gateway binary is not built";
  for (const char* text : {
           R"((^[^/]+/\d{4}-\d{2}-\d{2}/)|(^\d{4}-\d{2}-\d{2}/[^/]+/))",
           R"(\A(.+)\@clients\z)",
       }) {
    EXPECT_NE(gateway.find(text), std::string::npos) << text;
  }
}

}  // namespace
