// Private keys, certificates and certificate requests held as PEM text:
// parsing a bundle into a key, a leaf and its CA chain (checking that they
// belong together), making keys, comparing public keys, writing bundles back
// as PEM, and TLS settings from a bundle.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "errutil/errutil.h"
#include "tlsconfig/tlsconfig.h"

namespace certutil {

using tlsconfig::PKeyPtr;
using tlsconfig::X509Ptr;
using X509ReqPtr = std::shared_ptr<X509_REQ>;

// "rsa", "ec", "ed25519", "ManagedPrivateKey", or "" when unknown.
using PrivateKeyType = std::string;
inline const PrivateKeyType kRSAPrivateKey = "rsa";
inline const PrivateKeyType kECPrivateKey = "ec";
inline const PrivateKeyType kEd25519PrivateKey = "ed25519";
inline const PrivateKeyType kManagedPrivateKey = "ManagedPrivateKey";

// PEM block types of private keys.
using BlockType = std::string;
inline const BlockType kPKCS1Block = "RSA PRIVATE KEY";
inline const BlockType kECBlock = "EC PRIVATE KEY";
inline const BlockType kPKCS8Block = "PRIVATE KEY";

struct CertBlock {
  X509Ptr Certificate;
  std::string Bytes;  // DER
};

// Receives a parsed private key.
class ParsedPrivateKeyContainer {
 public:
  virtual ~ParsedPrivateKeyContainer() = default;
  virtual void SetParsedPrivateKey(PKeyPtr key, const PrivateKeyType& type, const std::string& der) = 0;
};

struct CertBundle {
  std::string PrivateKeyType;  // "private_key_type"
  std::string Certificate;     // "certificate"
  std::string IssuingCA;       // "issuing_ca"
  std::vector<std::string> CAChain;  // "ca_chain"
  std::string PrivateKey;      // "private_key"
  std::string SerialNumber;    // "serial_number"
};

// TLS usage bits.
enum TLSUsage : int { TLSUnknown = 0, TLSServer = 2, TLSClient = 4 };

// TLS settings made from a bundle.
struct TLSConfig {
  int MinVersion = 0;
  tlsconfig::TLSCertificatePtr Certificate;  // null: no certificate
  std::vector<X509Ptr> ClientCAs;            // server usage
  tlsconfig::ClientAuth ClientAuth = tlsconfig::ClientAuth::NoClientCert;
  std::vector<X509Ptr> RootCAs;              // client usage
};

struct ParsedCertBundle : ParsedPrivateKeyContainer {
  certutil::PrivateKeyType PrivateKeyType;
  certutil::BlockType PrivateKeyFormat;
  std::string PrivateKeyBytes;
  PKeyPtr PrivateKey;
  std::string CertificateBytes;
  X509Ptr Certificate;
  std::vector<CertBlock> CAChain;

  void SetParsedPrivateKey(PKeyPtr key, const certutil::PrivateKeyType& type, const std::string& der) override;
  base::Error Verify() const;
  CertBundle ToCertBundle() const;
  base::Result<TLSConfig> GetTLSConfig(int usage) const;
};

struct CSRBundle {
  std::string PrivateKeyType;  // "private_key_type"
  std::string CSR;             // "csr"
  std::string PrivateKey;      // "private_key"
};

struct ParsedCSRBundle : ParsedPrivateKeyContainer {
  certutil::PrivateKeyType PrivateKeyType;
  std::string PrivateKeyBytes;
  PKeyPtr PrivateKey;
  std::string CSRBytes;
  X509ReqPtr CSR;

  void SetParsedPrivateKey(PKeyPtr key, const certutil::PrivateKeyType& type, const std::string& der) override;
  base::Result<CSRBundle> ToCSRBundle() const;
  base::Result<PKeyPtr> getSigner() const;
};

base::Result<ParsedCertBundle> ParsePEMBundle(std::string_view pem);
base::Result<bool> ComparePublicKeys(const PKeyPtr& a, const PKeyPtr& b);
// Makes a key of the type and size into the container (the random source is
// always the system's cryptographic source).
base::Error generatePrivateKey(const PrivateKeyType& type, int bits, ParsedPrivateKeyContainer* container);
std::string GetHexFormatted(std::string_view bytes, std::string_view sep);
base::Result<ParsedCSRBundle> ToParsedCSRBundle(CSRBundle& bundle);

// One standard PEM block (64-character lines, a line end after every line).
std::string EncodePEM(std::string_view type, std::string_view der);

// A PEM block as found in text: its type, headers and decoded content.
struct PEMBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Bytes;
};
// Finds the first PEM block in text; rest receives the text after its end line
// (and that line's line end). False when text holds no block. The body must
// be standard base64 with its padding. Time is linear in the text's length.
bool DecodePEM(std::string_view text, PEMBlock* block, std::string_view* rest);
// The bytes PEM scans on this thread have looked at so far (a work count for
// tests and benchmarks).
uint64_t PEMScanWork();

}  // namespace certutil
