#include "identity-api/internal/sigilet/fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace identityapi::sigilettest {
namespace {

TEST(SigiletFixturesTest, TwoP256PairsWithOneKeyID) {
  EXPECT_EQ(kPrivateKey1PEM.size(), 228u);
  EXPECT_EQ(kPrivateKey2PEM.size(), 228u);
  EXPECT_EQ(kPublicKey1PEM.size(), 179u);
  EXPECT_EQ(kPublicKey2PEM.size(), 179u);
  EXPECT_EQ(PrivateKey1().ID, "test-key-id");
  EXPECT_EQ(PrivateKey2().ID, "test-key-id");
  for (const EVP_PKEY* k : {PrivateKey1().Key.get(), PrivateKey2().Key.get(), PublicKey1().get(), PublicKey2().get()}) {
    EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(k), 256);
  }
  // Each public key is the half of its own private key only.
  EXPECT_EQ(EVP_PKEY_eq(PrivateKey1().Key.get(), PublicKey1().get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(PrivateKey2().Key.get(), PublicKey2().get()), 1);
  EXPECT_NE(EVP_PKEY_eq(PrivateKey1().Key.get(), PublicKey2().get()), 1);
}

TEST(SigiletFixturesTest, ParsersNeedAPEMBlockOfTheRightForm) {
  EXPECT_FALSE(KeyFromPEM("no block").ok());
  EXPECT_FALSE(PrivateKeyFromPEM(kPublicKey1PEM).ok());
  EXPECT_FALSE(KeyFromPEM(kPrivateKey1PEM).ok());
  // The type line is not looked at.
  std::string relabelled(kPublicKey1PEM);
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "SOMETHING");
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "SOMETHING");
  EXPECT_TRUE(KeyFromPEM(relabelled).ok());
}

}  // namespace
}  // namespace identityapi::sigilettest
