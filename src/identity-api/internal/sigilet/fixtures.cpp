#include "identity-api/internal/sigilet/fixtures.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace identityapi::sigilettest {

namespace {

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The DER bytes of the first PEM block, whatever its type line says.
base::Result<std::string> FirstBlock(std::string_view pem) {
  if (pem.size() > INT_MAX) return base::New("PEM text too long");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return base::New("no PEM block: " + OpenSSLError());
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

template <class T>
const T& MustParse(base::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "sigilet test fixture %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return *new T(std::move(r).value());
}

std::string B64URL(std::string_view s) { return base::Base64Encode(s, true, true); }

}  // namespace

const std::string_view kPrivateKey1PEM = R"(
-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIEnQuXAPZtl2FSIGL4U0KNZ13kmo/sCMF3kbWvyTQIX8oAoGCCqGSM49
AwEHoUQDQgAELUzERH6cw5ZVSfOe3lQ0uMhM9dMJJ3UWg+dMX/izU457mmKl9YGJ
MGuAaZQ+/jOjgP+Mvj3kJEbonhgJE+hNmg==
-----END EC PRIVATE KEY-----
)";

const std::string_view kPublicKey1PEM = R"(
-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAELUzERH6cw5ZVSfOe3lQ0uMhM9dMJ
J3UWg+dMX/izU457mmKl9YGJMGuAaZQ+/jOjgP+Mvj3kJEbonhgJE+hNmg==
-----END PUBLIC KEY-----
)";

const std::string_view kPrivateKey2PEM = R"(
-----BEGIN EC PRIVATE KEY-----
MHcCAQEEID2qJz+gQBEI/L9QjwqNfkC7tuxdx+ofuFmLaCYDq4aFoAoGCCqGSM49
AwEHoUQDQgAE52+RkqHfg/hr/VbMkTaG2i6qDheMeZIni8GHa1rJwB1comMbz4Qv
q7jtBOseioTEBrsGlLvEVoy+M1jeK4hXfg==
-----END EC PRIVATE KEY-----
)";

const std::string_view kPublicKey2PEM = R"(
-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE52+RkqHfg/hr/VbMkTaG2i6qDheM
eZIni8GHa1rJwB1comMbz4Qvq7jtBOseioTEBrsGlLvEVoy+M1jeK4hXfg==
-----END PUBLIC KEY-----
)";

base::Result<EVPKey> KeyFromPEM(std::string_view pem) {
  ASSIGN_OR_RETURN(std::string der, FirstBlock(pem));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return base::New("not a PKIX public key: " + OpenSSLError());
  return EVPKey(k, &EVP_PKEY_free);
}

base::Result<PrivateKey> PrivateKeyFromPEM(std::string_view pem) {
  ASSIGN_OR_RETURN(std::string der, FirstBlock(pem));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!k) return base::New("not an EC private key: " + OpenSSLError());
  return PrivateKey{kTestKeyID, EVPKey(k, &EVP_PKEY_free)};
}

const PrivateKey& PrivateKey1() {
  static const PrivateKey& k = MustParse(PrivateKeyFromPEM(kPrivateKey1PEM), "private key 1");
  return k;
}
const EVPKey& PublicKey1() {
  static const EVPKey& k = MustParse(KeyFromPEM(kPublicKey1PEM), "public key 1");
  return k;
}
const PrivateKey& PrivateKey2() {
  static const PrivateKey& k = MustParse(PrivateKeyFromPEM(kPrivateKey2PEM), "private key 2");
  return k;
}
const EVPKey& PublicKey2() {
  static const EVPKey& k = MustParse(KeyFromPEM(kPublicKey2PEM), "public key 2");
  return k;
}

base::Result<std::string> SignES256(const PrivateKey& key, std::string_view payload) {
  std::string input = B64URL(R"({"alg":"ES256","kid":")" + key.ID + R"(","typ":"JWT"})") + "." + B64URL(payload);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.Key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::New("sign: " + OpenSSLError());
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::New("sign: " + OpenSSLError());
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            &ECDSA_SIG_free);
  if (!sig) return base::New("sign: " + OpenSSLError());
  unsigned char rs[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32) {
    return base::New("sign: signature too long");
  }
  return input + "." + B64URL(std::string_view(reinterpret_cast<char*>(rs), 64));
}

}  // namespace identityapi::sigilettest
