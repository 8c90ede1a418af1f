// Fixed ECDSA P-256 key pairs for signing and verifying Sigilet JWTs in tests,
// and a signer of compact JWS tokens. Linked into test programs only: no key
// here may ever reach the gateway binary.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace identityapi::sigilettest {

using EVPKey = std::shared_ptr<EVP_PKEY>;

inline constexpr char kTestKeyID[] = "test-key-id";

struct PrivateKey {
  std::string ID;
  EVPKey Key;  // an EC private key on P-256
};

// The PEM texts of the fixtures (private keys in RFC 5915 form, public keys
// as PKIX SubjectPublicKeyInfo).
extern const std::string_view kPrivateKey1PEM;
extern const std::string_view kPublicKey1PEM;
extern const std::string_view kPrivateKey2PEM;
extern const std::string_view kPublicKey2PEM;

// The public key of the text's first PEM block (PKIX form); the block's type
// line is not looked at.
base::Result<EVPKey> KeyFromPEM(std::string_view pem);
// The EC private key of the text's first PEM block, with the id "test-key-id".
base::Result<PrivateKey> PrivateKeyFromPEM(std::string_view pem);

// The fixtures, parsed once; a malformed fixture ends the test program.
const PrivateKey& PrivateKey1();
const EVPKey& PublicKey1();
const PrivateKey& PrivateKey2();
const EVPKey& PublicKey2();

// A compact JWS over `payload` (JSON text) signed ES256 with key, the header
// naming kid.
base::Result<std::string> SignES256(const PrivateKey& key, std::string_view payload);

}  // namespace identityapi::sigilettest
