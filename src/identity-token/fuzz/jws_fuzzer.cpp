// Feeds arbitrary token texts through the Sigilet reader: the compact JWS
// parser, signature check, claims reader, validation and subject decoding.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "identity-token/sigilet.h"

namespace {

class OneKey : public identitytoken::KeySource {
 public:
  OneKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    key_ = identitytoken::EVPKey(k, &EVP_PKEY_free);
  }
  base::Result<identitytoken::PublicKey> Get(const base::Context&, const std::string& kid) override {
    if (kid == "missing") return base::New("no such key");
    return identitytoken::PublicKey{key_, kid != "secondary"};
  }

 private:
  identitytoken::EVPKey key_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* keys = new std::shared_ptr<identitytoken::KeySource>(std::make_shared<OneKey>());
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)identitytoken::DecodeStdBase64(text);
  if (auto jws = identitytoken::ParseCompactJWS(text); jws.ok()) {
    (void)identitytoken::DecodeClaims(jws->payload);
  }
  base::Context ctx = identitytoken::WithKeySource(identitytoken::WithToken(base::Context(), text), *keys);
  (void)identitytoken::FromContext(ctx, {identitytoken::Option::UnsafeBypassVerification});
  (void)identitytoken::FromContext(identitytoken::WithTokenCache(ctx));
  return 0;
}
