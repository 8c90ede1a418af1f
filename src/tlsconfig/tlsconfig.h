// TLS server settings on OpenSSL objects, shared by the components that build
// them (the certificate helpers) and the ones that serve with them (the
// capability server).
//
// The serving certificate lives in a TLSCertHolder: renewal replaces it as a
// whole, in one atomic step, and every TLS handshake reads the current one.
//
//     auto cert = tlsconfig::CertificateFromPEM(bundle_pem, key_pem);   // leaf first, then its CA chain
//     auto holder = std::make_shared<tlsconfig::TLSCertHolder>(*cert);
//     tlsconfig::ServerConfig cfg;
//     cfg.Certificates = holder;
//     cfg.ClientCAs = {(*cert)->Chain.front()};                     // when a chain was issued
//     cfg.ClientAuth = tlsconfig::ClientAuth::VerifyClientCertIfGiven;
//     ...
//     holder->Store(renewed);                                        // later, on the renewal thread
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tlsconfig {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// Takes ownership of an OpenSSL object (null stays null).
X509Ptr AdoptX509(X509* x);
PKeyPtr AdoptPKey(EVP_PKEY* k);

// A serving certificate: the leaf, the CA certificates sent after it (nearest
// issuer first) and the private key of the leaf.
struct TLSCertificate {
  X509Ptr Leaf;
  std::vector<X509Ptr> Chain;
  PKeyPtr PrivateKey;
};
using TLSCertificatePtr = std::shared_ptr<const TLSCertificate>;

// Parses PEM certificates (the first is the leaf, the others its chain) and
// a PEM private key (any type OpenSSL reads: PKCS#8, SEC 1, PKCS#1), and
// checks that the key belongs to the leaf. key_pem may be part of cert_pem.
base::Result<TLSCertificatePtr> CertificateFromPEM(std::string_view cert_pem, std::string_view key_pem);
// All PEM certificates in text, in order.
base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem);

// The current serving certificate; read and replaced atomically.
class TLSCertHolder {
 public:
  TLSCertHolder() = default;
  explicit TLSCertHolder(TLSCertificatePtr c) : cert_(std::move(c)) {}
  TLSCertificatePtr Load() const { return cert_.load(); }
  void Store(TLSCertificatePtr c) { cert_.store(std::move(c)); }

 private:
  std::atomic<TLSCertificatePtr> cert_;
};

enum class ClientAuth {
  NoClientCert,             // never ask for a client certificate
  VerifyClientCertIfGiven,  // ask; verify one that is presented against ClientCAs; accept none
};

struct ServerConfig {
  int MinVersion = TLS1_2_VERSION;
  std::shared_ptr<TLSCertHolder> Certificates;
  std::vector<X509Ptr> ClientCAs;
  tlsconfig::ClientAuth ClientAuth = tlsconfig::ClientAuth::NoClientCert;
  // Application protocols offered by ALPN; a client that offers ALPN must
  // share one of them. Empty: no ALPN.
  std::vector<std::string> NextProtos;
};

// An OpenSSL server context for cfg: the certificate is taken from the holder
// at every handshake.
base::Result<std::shared_ptr<SSL_CTX>> NewServerContext(const ServerConfig& cfg);

// The OpenSSL error queue as text (and cleared).
std::string OpenSSLErrors();

// Starts OpenSSL, once, without its clean-up at process exit; call it
// before anything else uses OpenSSL (the pooled HTTP transport calls it
// before it starts libcurl, which may happen before main). That clean-up
// frees the library's tables and forgets each thread's error queue while
// gRPC's own threads may still be ending a connection: a thread still
// running then uses freed tables, and one ending afterwards loses its queue.
// The process is ending anyway.
//
// OpenSSL reads its configuration file (OPENSSL_CONF, else its default) with
// a blocking open: a FIFO there would hold the process before its first log
// line, deaf to Ctrl-C. OPENSSL_CONF naming the null device (/dev/null, or
// a link to it) means no configuration: OpenSSL starts without one. When
// OPENSSL_CONF names anything else that is not a regular file, OpenSSL
// starts without a configuration file and every call
// returns "OpenSSL configuration OPENSSL_CONF: open <path>: not a regular
// file", which the run command reports; a file that is missing or cannot be
// read is left to OpenSSL, which goes on without it.
base::Error StartTLSLibrary();

}  // namespace tlsconfig
