/*
 * Takes a compact token apart, checks its signature against a public key and tests its claims, in
 * separate steps that share no state. ParseCompactJWS yields a JWS whose payload is decoded but
 * still uninterpreted text; VerifyJWS checks the signature over the text as received; DecodeClaims
 * turns the payload into Claims, and Validate compares those with what the caller expects. No step
 * checks that an earlier one was run, so a caller who relies on the claims must have seen
 * VerifyJWS succeed first. Keys pass through the same classification in PublicKeyFromPEM and in
 * VerifyJWS, so both accept the same kinds.
 */
#include "identity-token/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"

namespace identitytoken {

namespace {

using nlohmann::json;

// Nesting deeper than this is refused while a JSON text is read, before the
// tree is built.
constexpr int kMaxJSONDepth = 32;
// Whole seconds a NumericDate may lie from the epoch (about 285 years), so
// every accepted time fits a nanosecond clock.
constexpr double kMaxNumericDate = 9e9;

// Gives -1 for any character outside the chosen alphabet. That includes "=" and line breaks, so
// the unpadded decoder refuses them while DecodeStdBase64 handles them before it calls this.
int Base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// The position counts from zero within the text being decoded; for a JWS that is the segment, not
// the whole token.
base::Error IllegalBase64(size_t at) { return base::Errorf("illegal base64 data at input byte %d", at); }

// base64url without padding, as JWS segments are written.
base::Result<std::string> DecodeRawURLBase64(std::string_view text) {
  // Six bits enter acc per character and a byte leaves once eight are waiting. "TWE" has the
  // values 19, 22 and 4: after two characters 12 bits are held and the top eight give 77 ("M"),
  // after the third the next eight give 97 ("a"), and two bits are left over and dropped. Old bits
  // shifted out at the top of acc have already been written.
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Base64Value(text[i], true);
    if (v < 0) return IllegalBase64(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A last group of two or three characters carries one or two bytes, but a single character has
  // only six bits and cannot make one.
  if (text.size() % 4 == 1) return IllegalBase64(text.size() - 1);
  return out;
}

base::Result<json> ParseJSONObject(std::string_view text, std::string_view what) {
  // The segment's size is bounded by the token's; only nesting is limited here.
  auto j = base::ParseJSON(text, {.max_bytes = text.size(), .max_depth = kMaxJSONDepth});
  if (!j.ok()) {
    // Excess nesting gets its own message; other parse failures share one text, without the
    // parser's detail.
    if (base::Is(j.error(), base::ErrJSONLimit)) return base::Errorf("%s is nested too deeply", what);
    return base::Errorf("%s is not valid JSON", what);
  }
  if (!j->is_object()) return base::Errorf("%s is not a JSON object", what);
  return std::move(*j);
}

// Reports the oldest queued error and empties the rest of the queue, so that a later failure on
// this thread is not explained by a leftover one.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// An empty result means the name could not be read; KindOf then reports the curve as unknown.
std::string GroupName(EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  return std::string(name, len);
}

enum class KeyKind { P256, RSA, Ed25519, Other };

// Writes to why only when it returns Other, so callers read it in that case alone.
KeyKind KindOf(EVP_PKEY* key, std::string* why) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      std::string g = GroupName(key);
      // Both names denote the same curve.
      if (g == "prime256v1" || g == "P-256") return KeyKind::P256;
      *why = "EC key on curve " + (g.empty() ? std::string("(unknown)") : g) + " (only P-256 is accepted)";
      return KeyKind::Other;
    }
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(key);
      if (bits >= 2048) return KeyKind::RSA;
      *why = base::Sprintf("RSA key of %d bits (at least 2048 are needed)", bits);
      return KeyKind::Other;
    }
    case EVP_PKEY_ED25519:
      return KeyKind::Ed25519;
    default:
      *why = "unsupported key type";
      return KeyKind::Other;
  }
}

base::Result<std::optional<int64_t>> NumericDate(const json& obj, const char* name) {
  auto it = obj.find(name);
  // An absent claim and a JSON null both give an empty optional, which Validate skips; a claim of
  // 0 is a real time, the epoch.
  if (it == obj.end() || it->is_null()) return std::optional<int64_t>();
  if (!it->is_number()) return base::Errorf("claim %q is not a number", name);
  double v = it->get<double>();
  // Must come before the cast, because converting a double that int64_t cannot hold is undefined.
  // The cast drops the fraction towards zero: 1700000000.9 becomes 1700000000.
  if (!std::isfinite(v) || std::fabs(v) > kMaxNumericDate) return base::Errorf("claim %q is out of range", name);
  return std::optional<int64_t>(static_cast<int64_t>(v));
}

// A missing or null claim reads as an empty text, so the two cannot be told apart from "" later
// on.
base::Result<std::string> TextClaim(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Errorf("claim %q is not a string", name);
  return it->get<std::string>();
}

// t + d and t - d, held at the clock's ends.
base::SystemTime AddSaturating(base::SystemTime t, base::Duration d) {
  int64_t out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    // A sum can only overflow in the direction of d, so the sign of d picks the end.
    return d.count() < 0 ? base::SystemTime::min() : base::SystemTime::max();
  }
  return base::SystemTime(base::Duration(out));
}

base::SystemTime SubSaturating(base::SystemTime t, base::Duration d) {
  int64_t out;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    // The ends are swapped against AddSaturating: taking away a negative d moves the time forward.
    return d.count() < 0 ? base::SystemTime::max() : base::SystemTime::min();
  }
  return base::SystemTime(base::Duration(out));
}

}  // namespace

// Times from DecodeClaims stay in range, since 9e9 seconds are 9e18 ns and the limit is about
// 9.22e18. The saturation serves other callers: 10000000000 seconds would be 1e19 ns and gives the
// last instant.
base::SystemTime TimeOfNumericDate(int64_t seconds) {
  constexpr int64_t kNanos = 1000000000;
  int64_t ns;
  if (__builtin_mul_overflow(seconds, kNanos, &ns)) {
    return seconds < 0 ? base::SystemTime::min() : base::SystemTime::max();
  }
  return base::SystemTime(base::Duration(ns));
}

base::Duration Elapsed(base::SystemTime from, base::SystemTime to) {
  int64_t out;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &out)) {
    // The overflowed difference says nothing about its own sign, so the two times are compared
    // instead.
    return to > from ? base::Duration::max() : base::Duration::min();
  }
  return base::Duration(out);
}

// Validate returns these objects themselves, unwrapped. A namespace-level const is local to its
// source file by default; the extern declarations in the header make these visible elsewhere, so a
// new one needs its line there too.
const base::Error ErrInvalidIssuer = base::New("invalid issuer claim (iss)");
const base::Error ErrInvalidSubject = base::New("invalid subject claim (sub)");
const base::Error ErrInvalidID = base::New("invalid ID claim (jti)");
const base::Error ErrInvalidAudience = base::New("invalid audience claim (aud)");
const base::Error ErrNotValidYet = base::New("token not valid yet (nbf)");
const base::Error ErrExpired = base::New("token is expired (exp)");
const base::Error ErrIssuedInTheFuture = base::New("token issued in the future (iat)");

base::Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t quantum = 0;  // characters of the current group of four
  size_t pad = 0;
  size_t last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skipped breaks do not count towards a group, yet i still moves on, so reported positions
    // refer to the text as given.
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (c == '=') {
      // Padding fills the third and fourth places of the last group only.
      if (quantum < 2) return IllegalBase64(i);
      ++pad;
      ++quantum;
      // Closing the group sends a surplus "=" back to the test above: "TQ===" fails at byte 4.
      if (quantum == 4) quantum = 0;
      continue;
    }
    // Once padding has begun no data may follow, so "TQ=A" fails at byte 3 and two padded texts
    // cannot be joined.
    if (pad > 0) return IllegalBase64(i);
    int v = Base64Value(c, false);
    if (v < 0) return IllegalBase64(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
    quantum = (quantum + 1) % 4;
  }
  // The text must end on a full group: "TQ==" gives "M", while "TQ" stops at two places and fails
  // at byte 1, its last character that is not a line break.
  if (quantum != 0) return IllegalBase64(text.empty() ? 0 : last);
  return out;
}

base::Result<EVPKey> PublicKeyFromPEM(std::string_view pem) {
  // The BIO takes its length as an int, and a negative one would make it look for a terminating
  // zero instead.
  if (pem.size() > INT_MAX) return base::New("PEM text too long");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return base::Errorf("failed to read PEM: %s", OpenSSLError());
  EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!raw) return base::Errorf("failed to parse public key PEM: %s", OpenSSLError());
  // Owned from here on, so a key refused below is freed too.
  EVPKey key(raw, &EVP_PKEY_free);
  std::string why;
  if (KindOf(key.get(), &why) == KeyKind::Other) return base::New(why);
  return key;
}

base::Result<JWS> ParseCompactJWS(std::string_view token) {
  size_t d1 = token.find('.');
  // For "a.b.c" the dots are at 1 and 3; a missing dot or a third one is refused. Segments may be
  // empty at this point, so an empty signature is left for VerifyJWS to reject.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return base::New("compact JWS format must have three parts");
  }
  JWS jws;
  auto header = DecodeRawURLBase64(token.substr(0, d1));
  if (!header.ok()) return base::Errorf("invalid header: %w", header.error());
  ASSIGN_OR_RETURN(json h, ParseJSONObject(*header, "header"));
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string()) return base::New("header has no \"alg\" text");
  jws.alg = alg->get<std::string>();
  // This list and the algorithm mapping in VerifyJWS must be changed together.
  if (jws.alg != "ES256" && jws.alg != "RS256" && jws.alg != "EdDSA") {
    return base::Errorf("unsupported signature algorithm %q (ES256, RS256 or EdDSA expected)", jws.alg);
  }
  if (auto kid = h.find("kid"); kid != h.end() && !kid->is_null()) {
    if (!kid->is_string()) return base::New("header \"kid\" is not a text");
    jws.kid = kid->get<std::string>();
  }
  // No extension of the format is understood, so none may be required.
  if (h.contains("crit")) return base::New("unsupported critical header parameters (crit)");
  auto payload = DecodeRawURLBase64(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload.ok()) return base::Errorf("invalid payload: %w", payload.error());
  auto sig = DecodeRawURLBase64(token.substr(d2 + 1));
  if (!sig.ok()) return base::Errorf("invalid signature: %w", sig.error());
  // The signature covers the encoded characters, so they are kept as received; encoding the parsed
  // header again could give different bytes. The copy also frees the JWS from the lifetime of
  // token.
  jws.signing_input = std::string(token.substr(0, d2));
  jws.payload = std::move(*payload);
  jws.signature = std::move(*sig);
  return jws;
}

// A null error means the signature is good.
base::Error VerifyJWS(const JWS& jws, EVP_PKEY* key) {
  if (key == nullptr) return base::New("no verification key");
  std::string why;
  KeyKind kind = KindOf(key, &why);
  KeyKind want = jws.alg == "ES256" ? KeyKind::P256 : jws.alg == "RS256" ? KeyKind::RSA
                 : jws.alg == "EdDSA" ? KeyKind::Ed25519 : KeyKind::Other;
  // Has to precede the comparison below: an unknown algorithm and an unsupported key are both
  // Other and would count as a match.
  if (want == KeyKind::Other) return base::Errorf("unsupported signature algorithm %q", jws.alg);
  if (kind != want) {
    return base::Errorf("algorithm %s does not fit the verification key (%s)", jws.alg,
                        kind == KeyKind::Other ? why : std::string("another kind of key"));
  }
  std::string der;
  std::string_view sig = jws.signature;
  if (kind == KeyKind::P256) {
    // JWS writes r and s as two 32-byte big-endian numbers; OpenSSL takes DER.
    if (jws.signature.size() != 64) return base::New("invalid ES256 signature length");
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), &ECDSA_SIG_free);
    const auto* p = reinterpret_cast<const unsigned char*>(jws.signature.data());
    BIGNUM* r = BN_bin2bn(p, 32, nullptr);
    BIGNUM* s = BN_bin2bn(p + 32, 32, nullptr);
    if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
      // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on this path they are still
      // ours to free; BN_free accepts null.
      BN_free(r);
      BN_free(s);
      return base::Errorf("failed to read signature: %s", OpenSSLError());
    }
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(es.get(), &out);
    if (n <= 0) return base::Errorf("failed to read signature: %s", OpenSSLError());
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    // sig now points into der, which is declared outside this block so that it outlives the
    // verification call.
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return base::Errorf("failed to verify signature: %s", OpenSSLError());
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
  const EVP_MD* digest = kind == KeyKind::Ed25519 ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key) != 1) {
    return base::Errorf("failed to verify signature: %s", OpenSSLError());
  }
  // The one-shot call is needed because Ed25519 does not support feeding the message in pieces.
  // The result may be negative on an error, so only 1 counts as success.
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(jws.signing_input.data()),
                            jws.signing_input.size());
  if (ok != 1) {
    ERR_clear_error();
    return base::New("signature verification failed");
  }
  return nullptr;
}

base::Result<Claims> DecodeClaims(std::string_view payload) {
  ASSIGN_OR_RETURN(json j, ParseJSONObject(payload, "claims"));
  Claims c;
  ASSIGN_OR_RETURN(c.iss, TextClaim(j, "iss"));
  ASSIGN_OR_RETURN(c.sub, TextClaim(j, "sub"));
  ASSIGN_OR_RETURN(c.jti, TextClaim(j, "jti"));
  // A single text becomes a list of one. An absent, null or empty aud leaves the list empty, which
  // fails as soon as Validate expects an audience.
  if (auto aud = j.find("aud"); aud != j.end() && !aud->is_null()) {
    if (aud->is_string()) {
      c.aud.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) return base::New("claim \"aud\" holds a value that is not a string");
        c.aud.push_back(a.get<std::string>());
      }
    } else {
      return base::New("claim \"aud\" is neither a string nor a list of strings");
    }
  }
  ASSIGN_OR_RETURN(c.exp, NumericDate(j, "exp"));
  ASSIGN_OR_RETURN(c.nbf, NumericDate(j, "nbf"));
  ASSIGN_OR_RETURN(c.iat, NumericDate(j, "iat"));
  return c;
}

base::Error Validate(const Claims& c, const Expected& e, base::Duration leeway) {
  // The first mismatch decides the error, so a token with a wrong issuer that has also expired
  // reports the issuer.
  if (!e.issuer.empty() && e.issuer != c.iss) return ErrInvalidIssuer;
  if (!e.subject.empty() && e.subject != c.sub) return ErrInvalidSubject;
  if (!e.id.empty() && e.id != c.jti) return ErrInvalidID;
  // Audiences are compared as whole texts, and a "*" in one has no special meaning. The token may
  // carry more audiences than are expected.
  for (const auto& want : e.audience) {
    bool found = false;
    for (const auto& a : c.aud) found = found || a == want;
    if (!found) return ErrInvalidAudience;
  }
  if (!e.time) return nullptr;
  // The leeway widens the window at both ends, limits included. With a time of 1000 s and a leeway
  // of 60 s, an nbf or iat of 1060 passes and 1061 fails, while an exp of 940 passes and 939 has
  // expired.
  base::SystemTime later = AddSaturating(*e.time, leeway);
  base::SystemTime earlier = SubSaturating(*e.time, leeway);
  if (c.nbf && later < TimeOfNumericDate(*c.nbf)) return ErrNotValidYet;
  if (c.exp && earlier > TimeOfNumericDate(*c.exp)) return ErrExpired;
  if (c.iat && later < TimeOfNumericDate(*c.iat)) return ErrIssuedInTheFuture;
  return nullptr;
}

}  // namespace identitytoken
