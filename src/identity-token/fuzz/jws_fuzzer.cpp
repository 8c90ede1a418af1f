// Feeds arbitrary token texts through what the Sigilet reader does with a
// token: the compact JWS parser, the signature check, the claims reader, the
// claim validation and the subject's base64 decoding.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "identity-token/jws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* keys = [] {
    auto* k = new identitytoken::EVPKey[3];
    k[0] = identitytoken::EVPKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    k[1] = identitytoken::EVPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    k[2] = identitytoken::EVPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), &EVP_PKEY_free);
    return k;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)identitytoken::DecodeStdBase64(text);
  auto jws = identitytoken::ParseCompactJWS(text);
  if (!jws.ok()) return 0;
  for (int i = 0; i < 3; ++i) (void)identitytoken::VerifyJWS(*jws, keys[i].get());
  auto claims = identitytoken::DecodeClaims(jws->payload);
  if (!claims.ok()) return 0;
  identitytoken::Expected want;
  want.issuer = "quillmarn.cloud.internal.iam.SigiletService";
  want.audience = {"quillmarn.cloud.internal.*"};
  want.time = base::SystemTime(std::chrono::seconds(1700000000));
  (void)identitytoken::Validate(*claims, want, std::chrono::seconds(60));
  (void)identitytoken::DecodeStdBase64(claims->sub);
  return 0;
}
