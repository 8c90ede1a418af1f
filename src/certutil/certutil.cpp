#include "certutil/certutil.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "errchain/errchain.h"

namespace certutil {

using errutil::NewInternalError;
using errutil::NewUserError;

namespace {

std::string_view kPemStart = "\n-----BEGIN ";
std::string_view kPemEnd = "\n-----END ";
std::string_view kPemEndOfLine = "-----";

// Go's getLine: the line up to "\n" with trailing blanks and "\r" removed, and the rest.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  std::string_view line, rest;
  if (i == std::string_view::npos) {
    line = data;
    rest = {};
  } else {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return {line, rest};
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string OpenSSLError() { return tlsconfig::OpenSSLErrors(); }

// The DER tag of the second element of the outer SEQUENCE, or -1. It tells
// the key encodings apart: SEC 1 has an OCTET STRING there (after version 1),
// PKCS #1 an INTEGER (the modulus), PKCS #8 a SEQUENCE (the algorithm).
int SecondElementTag(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = 0;
  int tag = 0, cls = 0;
  long total = static_cast<long>(der.size());
  int r = ASN1_get_object(&p, &len, &tag, &cls, total);
  if ((r & 0x80) || tag != V_ASN1_SEQUENCE) return -1;
  const unsigned char* end = p + len;
  long elen = 0;
  r = ASN1_get_object(&p, &elen, &tag, &cls, end - p);
  if ((r & 0x80) || tag != V_ASN1_INTEGER) return -1;
  p += elen;
  if (p >= end) return -1;
  r = ASN1_get_object(&p, &elen, &tag, &cls, end - p);
  if (r & 0x80) return -1;
  return tag;
}

// Decodes DER content as a private key of the given OpenSSL structure
// ("type-specific" for SEC 1 and PKCS #1, "PrivateKeyInfo" for PKCS #8).
PKeyPtr DecodeKey(std::string_view der, const char* structure, const char* keytype) {
  int second = SecondElementTag(der);
  bool pkcs8 = std::string_view(structure) == "PrivateKeyInfo";
  if (pkcs8 && second != V_ASN1_SEQUENCE) return nullptr;
  if (!pkcs8 && keytype && std::string_view(keytype) == "EC" && second != V_ASN1_OCTET_STRING) return nullptr;
  if (!pkcs8 && keytype && std::string_view(keytype) == "RSA" && second != V_ASN1_INTEGER) return nullptr;
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, EVP_PKEY_KEYPAIR,
                                                         nullptr, nullptr);
  if (!dctx) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  if (ok != 1 || len != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return tlsconfig::AdoptPKey(pkey);
}

X509Ptr DecodeCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  return tlsconfig::AdoptX509(x);
}

std::string KeyTypeName(const PKeyPtr& k) {
  switch (EVP_PKEY_get_base_id(k.get())) {
    case EVP_PKEY_RSA: return "*rsa.PublicKey";
    case EVP_PKEY_EC: return "*ecdsa.PublicKey";
    case EVP_PKEY_ED25519: return "ed25519.PublicKey";
    default: return std::string("*") + (EVP_PKEY_get0_type_name(k.get()) ? EVP_PKEY_get0_type_name(k.get()) : "unknown");
  }
}

std::string CommonName(X509* x) {
  char buf[1024] = {0};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string OctetBytes(const ASN1_OCTET_STRING* s) {
  if (!s) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

bool IsCA(X509* x) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  bool ca = bc && bc->ca;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

std::string UpperHex(std::string_view b) { return base::ToUpperASCII(base::HexEncode(b)); }

// DER of a key in a given output structure.
base::Result<std::string> EncodeKey(const PKeyPtr& key, bool pkcs8) {
  unsigned char* out = nullptr;
  int n;
  if (pkcs8) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
    if (!p8) return base::New(OpenSSLError());
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
    PKCS8_PRIV_KEY_INFO_free(p8);
  } else {
    n = i2d_PrivateKey(key.get(), &out);
  }
  if (n <= 0) return base::New(OpenSSLError());
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

namespace {

// Bytes the PEM scans of this thread have looked at.
thread_local uint64_t t_scan_work = 0;

// Where the next end line starts, for positions that only move forward:
// the candidates of one scan share it, and the text is searched again only
// once the position has passed the last end line found, so every byte is
// searched once.
struct EndFinder {
  std::string_view data;
  size_t from = 0;
  size_t found = std::string_view::npos;  // first kPemEnd at or after `from`
  bool valid = false;

  // The first end line at or after absolute offset pos.
  size_t Find(size_t pos) {
    if (!valid || pos < from || (found != std::string_view::npos && pos > found)) {
      found = data.find(kPemEnd, pos);
      t_scan_work += (found == std::string_view::npos ? data.size() : found + kPemEnd.size()) - pos;
      from = pos;
      valid = true;
    }
    return found;
  }
};

}  // namespace

uint64_t PEMScanWork() { return t_scan_work; }

// The scan takes the candidates in order, as a plain scan does, and gives
// the same answer on every text; it only skips work that cannot succeed. A
// block's body runs from its begin line (and headers) to the first end line
// after it, and base64 has no "-": a body that holds another begin line
// never decodes. So a candidate with a begin line before its end line fails
// without its body being read, and the scan goes on at that begin line;
// only the last begin line before an end line is tried in full, and no byte
// is read more than a few times.
bool DecodePEM(std::string_view data, PEMBlock* p, std::string_view* rest_out) {
  EndFinder ends{data};
  auto offset = [&](std::string_view part) { return static_cast<size_t>(part.data() - data.data()); };
  const std::string_view begin_line = kPemStart.substr(1);
  std::string_view rest = data;
  for (;;) {
    if (StartsWith(rest, begin_line)) {
      t_scan_work += begin_line.size();
      rest = rest.substr(begin_line.size());
    } else if (size_t i = rest.find(kPemStart); i != std::string_view::npos) {
      t_scan_work += i + kPemStart.size();
      rest = rest.substr(i + kPemStart.size());
    } else {
      t_scan_work += rest.size();
      return false;
    }
    auto [type_line, after_type] = GetLine(rest);
    t_scan_work += rest.size() - after_type.size();
    rest = after_type;
    if (!EndsWith(type_line, kPemEndOfLine)) continue;
    type_line.remove_suffix(kPemEndOfLine.size());
    PEMBlock block;
    block.Type = std::string(type_line);
    for (;;) {
      // A text that ends within the headers holds no block.
      if (rest.empty()) return false;
      auto [line, next] = GetLine(rest);
      t_scan_work += rest.size() - next.size();
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.Headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
      rest = next;
    }
    size_t end_index, end_trailer_index;
    if (block.Headers.empty() && StartsWith(rest, kPemEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kPemEnd.size() - 1;
    } else {
      size_t at = ends.Find(offset(rest));
      // No end line after this begin line: none after any later one either.
      if (at == std::string_view::npos) return false;
      end_index = at - offset(rest);
      end_trailer_index = end_index + kPemEnd.size();
      // A begin line within the body: this candidate cannot decode.
      std::string_view body = rest.substr(0, end_index);
      size_t inner = StartsWith(body, begin_line) ? 0 : body.find(kPemStart);
      t_scan_work += inner == std::string_view::npos ? body.size() : inner + begin_line.size();
      if (inner != std::string_view::npos) continue;
    }
    std::string_view end_trailer = rest.substr(end_trailer_index);
    size_t trailer_len = type_line.size() + kPemEndOfLine.size();
    if (end_trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(trailer_len);
    end_trailer = end_trailer.substr(0, trailer_len);
    t_scan_work += trailer_len;
    if (!StartsWith(end_trailer, type_line) || !EndsWith(end_trailer, kPemEndOfLine)) continue;
    auto [end_rest, after_end] = GetLine(rest_of_end_line);
    t_scan_work += rest_of_end_line.size() - after_end.size();
    if (!end_rest.empty()) continue;
    t_scan_work += end_index;
    std::string b64;
    for (char c : rest.substr(0, end_index))
      if (c != ' ' && c != '\t') b64.push_back(c);
    if (!base::Base64DecodeStd(b64, &block.Bytes)) continue;
    rest = GetLine(rest.substr(end_index + kPemEnd.size() - 1)).second;
    *p = std::move(block);
    *rest_out = rest;
    return true;
  }
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

void ParsedCertBundle::SetParsedPrivateKey(PKeyPtr key, const certutil::PrivateKeyType& type,
                                           const std::string& der) {
  PrivateKey = std::move(key);
  PrivateKeyType = type;
  PrivateKeyBytes = der;
}

void ParsedCSRBundle::SetParsedPrivateKey(PKeyPtr key, const certutil::PrivateKeyType& type,
                                          const std::string& der) {
  PrivateKey = std::move(key);
  PrivateKeyType = type;
  PrivateKeyBytes = der;
}

base::Result<ParsedCertBundle> ParsePEMBundle(std::string_view pem) {
  if (pem.empty()) return NewUserError("empty pem bundle");
  ParsedCertBundle out;
  std::vector<CertBlock> certs;
  std::string_view rest = pem;
  while (!rest.empty()) {
    PEMBlock block;
    std::string_view next;
    if (!DecodePEM(rest, &block, &next)) return NewUserError("no data found in PEM block");
    rest = next;
    if (PKeyPtr k = DecodeKey(block.Bytes, "type-specific", "EC")) {
      if (out.PrivateKey) return NewUserError("more than one private key given; provide only one private key in the bundle");
      out.PrivateKeyFormat = kECBlock;
      out.SetParsedPrivateKey(k, kECPrivateKey, block.Bytes);
    } else if (PKeyPtr k = DecodeKey(block.Bytes, "type-specific", "RSA")) {
      if (out.PrivateKey) return NewUserError("more than one private key given; provide only one private key in the bundle");
      out.PrivateKeyFormat = kPKCS1Block;
      out.SetParsedPrivateKey(k, kRSAPrivateKey, block.Bytes);
    } else if (PKeyPtr k = DecodeKey(block.Bytes, "PrivateKeyInfo", nullptr)) {
      out.PrivateKeyFormat = kPKCS8Block;
      if (out.PrivateKey) return NewUserError("More than one private key given; provide only one private key in the bundle");
      switch (EVP_PKEY_get_base_id(k.get())) {
        case EVP_PKEY_ED25519: out.SetParsedPrivateKey(k, kEd25519PrivateKey, block.Bytes); break;
        case EVP_PKEY_RSA: out.SetParsedPrivateKey(k, kRSAPrivateKey, block.Bytes); break;
        case EVP_PKEY_EC: out.SetParsedPrivateKey(k, kECPrivateKey, block.Bytes); break;
        default: break;  // a key of another kind is skipped
      }
    } else if (X509Ptr c = DecodeCert(block.Bytes)) {
      certs.push_back(CertBlock{c, block.Bytes});
    } else {
      for (const auto& [k, v] : block.Headers) {
        if (k == "DEK-Info") {
          return NewUserError("Encrypted private key given; provide only decrypted private key in the bundle");
        }
      }
    }
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    if (i == 0) {
      out.Certificate = certs[0].Certificate;
      out.CertificateBytes = certs[0].Bytes;
    } else {
      out.CAChain.push_back(certs[i]);
    }
  }
  if (auto err = out.Verify()) {
    return NewUserError("verification of parsed bundle failed: " + err.Message());
  }
  return out;
}

base::Error ParsedCertBundle::Verify() const {
  if (PrivateKey && Certificate) {
    PKeyPtr pub = tlsconfig::AdoptPKey(X509_get_pubkey(Certificate.get()));
    auto eq = ComparePublicKeys(pub, PrivateKey);
    if (!eq.ok()) return errchain::Wrapf("could not compare public and private keys: {{err}}", eq.error());
    if (!*eq) return base::New("public key of certificate does not match private key");
  }
  std::vector<X509*> path;
  if (Certificate) path.push_back(Certificate.get());
  for (const auto& b : CAChain) path.push_back(b.Certificate.get());
  for (size_t i = 1; i < path.size(); ++i) {
    if (!IsCA(path[i])) return base::Errorf("certificate %d of certificate chain is not a certificate authority", i);
    std::string akid = OctetBytes(X509_get0_authority_key_id(path[i - 1]));
    std::string skid = OctetBytes(X509_get0_subject_key_id(path[i]));
    if (akid != skid) {
      return base::Errorf("certificate %d of certificate chain ca trust path is incorrect (%q/%q) (%s/%s)", i,
                          CommonName(path[i - 1]), CommonName(path[i]), UpperHex(akid), UpperHex(skid));
    }
  }
  return nullptr;
}

base::Result<bool> ComparePublicKeys(const PKeyPtr& a, const PKeyPtr& b) {
  int ta = EVP_PKEY_get_base_id(a.get());
  if (ta != EVP_PKEY_RSA && ta != EVP_PKEY_EC && ta != EVP_PKEY_ED25519) {
    return base::New("cannot compare key with type " + KeyTypeName(a));
  }
  if (EVP_PKEY_get_base_id(b.get()) != ta) {
    return base::New("key types do not match: " + KeyTypeName(a) + " and " + KeyTypeName(b));
  }
  int r = EVP_PKEY_eq(a.get(), b.get());
  ERR_clear_error();
  return r == 1;
}

base::Error generatePrivateKey(const PrivateKeyType& type, int bits, ParsedPrivateKeyContainer* container) {
  if (type == kRSAPrivateKey) {
    if (bits < 2048) return NewInternalError(base::Sprintf("insecure bit length for RSA private key: %d", bits));
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!k) return NewInternalError("error generating RSA private key: " + OpenSSLError());
    PKeyPtr key = tlsconfig::AdoptPKey(k);
    auto der = EncodeKey(key, false);
    if (!der.ok()) return NewInternalError("error generating RSA private key: " + der.error().Message());
    container->SetParsedPrivateKey(key, kRSAPrivateKey, *der);
    return nullptr;
  }
  if (type == kECPrivateKey) {
    const char* curve = bits == 224 ? "P-224" : bits == 256 ? "P-256" : bits == 384 ? "P-384" : bits == 521 ? "P-521" : nullptr;
    if (!curve) return NewUserError(base::Sprintf("unsupported bit length for EC key: %d", bits));
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (!k) return NewInternalError("error generating EC private key: " + OpenSSLError());
    PKeyPtr key = tlsconfig::AdoptPKey(k);
    auto der = EncodeKey(key, false);
    if (!der.ok()) return NewInternalError("error marshalling EC private key: " + der.error().Message());
    container->SetParsedPrivateKey(key, kECPrivateKey, *der);
    return nullptr;
  }
  if (type == kEd25519PrivateKey) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!k) return NewInternalError("error generating ed25519 private key: " + OpenSSLError());
    PKeyPtr key = tlsconfig::AdoptPKey(k);
    auto der = EncodeKey(key, true);
    if (!der.ok()) return NewInternalError("error marshalling Ed25519 private key: " + der.error().Message());
    container->SetParsedPrivateKey(key, kEd25519PrivateKey, *der);
    return nullptr;
  }
  return NewUserError("unknown key type: " + type);
}

std::string GetHexFormatted(std::string_view bytes, std::string_view sep) {
  std::string out;
  std::string hex = base::HexEncode(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(sep);
    out.append(hex, 2 * i, 2);
  }
  return out;
}

CertBundle ParsedCertBundle::ToCertBundle() const {
  CertBundle out;
  if (Certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(Certificate.get());
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    std::string mag(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(mag.data()));
    BN_free(bn);
    out.SerialNumber = std::string(base::TrimSpace(GetHexFormatted(mag, ":")));
  }
  if (!CertificateBytes.empty()) {
    out.Certificate = std::string(base::TrimSpace(EncodePEM("CERTIFICATE", CertificateBytes)));
  }
  for (const auto& b : CAChain) out.CAChain.push_back(std::string(base::TrimSpace(EncodePEM("CERTIFICATE", b.Bytes))));
  if (!PrivateKeyBytes.empty()) {
    std::string block = PrivateKeyFormat;
    if (block.empty()) {
      if (PrivateKeyType == kECPrivateKey) block = kECBlock;
      else if (PrivateKeyType == kRSAPrivateKey) block = kPKCS1Block;
      else if (PrivateKeyType == kEd25519PrivateKey) block = kPKCS8Block;
    }
    out.PrivateKey = std::string(base::TrimSpace(EncodePEM(block, PrivateKeyBytes)));
    out.PrivateKeyType = PrivateKeyType;
  }
  return out;
}

base::Result<TLSConfig> ParsedCertBundle::GetTLSConfig(int usage) const {
  TLSConfig cfg;
  cfg.MinVersion = TLS1_2_VERSION;
  auto cert = std::make_shared<tlsconfig::TLSCertificate>();
  cert->Leaf = Certificate;
  cert->PrivateKey = PrivateKey;
  for (const auto& b : CAChain) cert->Chain.push_back(b.Certificate);
  bool have_chain = !CertificateBytes.empty() || !CAChain.empty();
  if (!CAChain.empty()) {
    CertBundle text = ToCertBundle();
    auto pool = tlsconfig::ParseCertificatesPEM(text.CAChain.front());
    if (!pool.ok() || pool->empty()) return base::New("could not append CA certificate");
    if (usage & TLSServer) {
      cfg.ClientCAs = *pool;
      cfg.ClientAuth = tlsconfig::ClientAuth::VerifyClientCertIfGiven;
    }
    if (usage & TLSClient) cfg.RootCAs = *pool;
  }
  if (have_chain) cfg.Certificate = cert;
  return cfg;
}

base::Result<PKeyPtr> ParsedCSRBundle::getSigner() const {
  if (PrivateKeyBytes.empty()) {
    return NewUserError("Given parsed cert bundle does not have private key information");
  }
  if (PrivateKeyType == kECPrivateKey) {
    auto k = DecodeKey(PrivateKeyBytes, "type-specific", "EC");
    if (!k) return NewUserError("Unable to parse CA's private EC key: " + OpenSSLError());
    return k;
  }
  if (PrivateKeyType == kRSAPrivateKey) {
    auto k = DecodeKey(PrivateKeyBytes, "type-specific", "RSA");
    if (!k) return NewUserError("Unable to parse CA's private RSA key: " + OpenSSLError());
    return k;
  }
  if (PrivateKeyType == kEd25519PrivateKey) {
    auto k = DecodeKey(PrivateKeyBytes, "PrivateKeyInfo", nullptr);
    if (!k) return NewUserError("Unable to parse CA's private Ed25519 key: " + OpenSSLError());
    if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_ED25519) {
      return NewUserError("Unable to parse CA's private Ed25519 key: key is not an Ed25519 key");
    }
    return k;
  }
  return NewUserError("Unable to determine type of private key; only RSA, Ed25519 and EC are supported");
}

base::Result<CSRBundle> ParsedCSRBundle::ToCSRBundle() const {
  CSRBundle out;
  if (!CSRBytes.empty()) out.CSR = std::string(base::TrimSpace(EncodePEM("CERTIFICATE REQUEST", CSRBytes)));
  if (!PrivateKeyBytes.empty()) {
    std::string block;
    if (PrivateKeyType == kECPrivateKey) block = kECBlock;
    else if (PrivateKeyType == kRSAPrivateKey) block = kPKCS1Block;
    else if (PrivateKeyType == kEd25519PrivateKey || PrivateKeyType == kManagedPrivateKey) block = kPKCS8Block;
    else return NewInternalError("Could not determine private key type when creating block");
    out.PrivateKey = std::string(base::TrimSpace(EncodePEM(block, PrivateKeyBytes)));
    out.PrivateKeyType = PrivateKeyType;
  }
  return out;
}

base::Result<ParsedCSRBundle> ToParsedCSRBundle(CSRBundle& bundle) {
  ParsedCSRBundle out;
  if (!bundle.PrivateKey.empty()) {
    PEMBlock block;
    std::string_view rest;
    if (!DecodePEM(bundle.PrivateKey, &block, &rest)) return NewUserError("Error decoding private key from cert bundle");
    out.PrivateKeyBytes = block.Bytes;
    if (block.Type == kECBlock) {
      out.PrivateKeyType = kECPrivateKey;
    } else if (block.Type == kPKCS1Block) {
      out.PrivateKeyType = kRSAPrivateKey;
    } else if (DecodeKey(block.Bytes, "type-specific", "EC")) {
      out.PrivateKeyType = kECPrivateKey;
      bundle.PrivateKeyType = kECPrivateKey;
    } else if (DecodeKey(block.Bytes, "type-specific", "RSA")) {
      out.PrivateKeyType = kRSAPrivateKey;
      bundle.PrivateKeyType = kRSAPrivateKey;
    } else if (DecodeKey(block.Bytes, "PrivateKeyInfo", nullptr)) {
      out.PrivateKeyType = kEd25519PrivateKey;
      bundle.PrivateKeyType = kEd25519PrivateKey;
    } else {
      return NewUserError("Unknown private key type in bundle: " + bundle.PrivateKeyType);
    }
    auto signer = out.getSigner();
    if (!signer.ok()) return NewUserError("Error getting signer: " + signer.error().Message());
    out.PrivateKey = *signer;
  }
  if (!bundle.CSR.empty()) {
    PEMBlock block;
    std::string_view rest;
    if (!DecodePEM(bundle.CSR, &block, &rest)) return NewUserError("Error decoding certificate from cert bundle");
    out.CSRBytes = block.Bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(block.Bytes.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(block.Bytes.size()));
    if (!req) {
      return NewUserError("Error encountered parsing certificate bytes from raw bundle via CSR: " + OpenSSLError());
    }
    out.CSR = X509ReqPtr(req, X509_REQ_free);
  }
  return out;
}

}  // namespace certutil
