/*
 * Builds TLS server contexts whose handshakes pick up the serving certificate current at that
 * moment. ParseCertificatesPEM reads the PEM blocks and CertificateFromPEM pairs them with their
 * key; the result reaches a connection through a TLSCertHolder. NewServerContext hangs a CtxData
 * with that holder and the protocol list on the SSL_CTX, and the two callbacks get it back through
 * DataOf. StartTLSLibrary decides once per process whether OpenSSL loads a configuration, so it
 * has to come before the rest.
 */
#include "tlsconfig/tlsconfig.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/fmt.h"

namespace tlsconfig {

// A raw pointer may be adopted only once: a second owner would free the object again. The deleter
// also runs for null, which X509_free ignores.
X509Ptr AdoptX509(X509* x) { return X509Ptr(x, X509_free); }
PKeyPtr AdoptPKey(EVP_PKEY* k) { return PKeyPtr(k, EVP_PKEY_free); }

base::Error StartTLSLibrary() {
  // Runs before main too: plain system calls and a text kept aside, no base
  // error values that another unit may not have built yet.
  static const std::string refused = [] {
    std::string why;
    bool none = false;  // the null device: no configuration at all
    const char* path = std::getenv("OPENSSL_CONF");
    if (path != nullptr && *path != '\0') {
      // O_NONBLOCK lets the open of a FIFO without a writer return at once, and fstat then looks
      // at the very object opened. If the open fails, why stays empty and OpenSSL is told to load
      // its configuration.
      int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      struct stat st, null_dev;
      if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        // Comparing device numbers recognises the null device whatever path or link leads to it.
        none = S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_dev) == 0 && S_ISCHR(null_dev.st_mode) &&
               st.st_rdev == null_dev.st_rdev;
        if (!none) why = path;
      }
      if (fd >= 0) ::close(fd);
    }
    const bool load = why.empty() && !none;
    uint64_t opts = OPENSSL_INIT_NO_ATEXIT | (load ? OPENSSL_INIT_LOAD_CONFIG : OPENSSL_INIT_NO_LOAD_CONFIG);
    OPENSSL_init_crypto(opts, nullptr);
    return why;
  }();
  if (refused.empty()) return nullptr;
  return base::Errorf("OpenSSL configuration OPENSSL_CONF: %w",
                      base::Error(std::make_shared<base::PathError>("open", refused, "not a regular file")));
}

// Takes the entries oldest first and joins them with "; ". The queue belongs to the calling
// thread, so this must run on the thread where the OpenSSL call failed.
std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

namespace {

// The BIO reads the caller's bytes in place, so the text behind s must outlive it.
std::shared_ptr<BIO> MemBIO(std::string_view s) {
  return std::shared_ptr<BIO>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), BIO_free);
}

// Per-context data: the settings the callbacks need.
struct CtxData {
  std::shared_ptr<TLSCertHolder> holder;
  std::vector<std::string> protos;
};

int ExIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

CtxData* DataOf(SSL* ssl) {
  return static_cast<CtxData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExIndex()));
}

// Installs the holder's current certificate on this handshake.
int CertCallback(SSL* ssl, void*) {
  CtxData* d = DataOf(ssl);
  if (d == nullptr || !d->holder) return 0;
  // The local pointer keeps this certificate alive until the callback returns, even if Store
  // replaces it meanwhile. Returning 0 here or below fails the handshake.
  TLSCertificatePtr c = d->holder->Load();
  if (!c || !c->Leaf || !c->PrivateKey) return 0;
  if (SSL_use_certificate(ssl, c->Leaf.get()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, c->PrivateKey.get()) != 1) return 0;
  // The stack only borrows the certificates, so sk_X509_free releases the stack and leaves the
  // references held by c alone.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& x : c->Chain) sk_X509_push(chain, x.get());
  int ok = SSL_set1_chain(ssl, chain);  // takes its own references
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

int AlpnCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  CtxData* d = DataOf(ssl);
  if (d == nullptr || d->protos.empty()) return SSL_TLSEXT_ERR_NOACK;
  // Our preference order wins.
  for (const auto& p : d->protos) {
    // The client's list is a run of length-prefixed names. With "h2" preferred and 8 "http/1.1" 2
    // "h2" offered, i goes from 0 to 9, where the name matches, and out points at byte 10.
    unsigned int i = 0;
    while (i < inlen) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == p.size() && std::memcmp(in + i + 1, p.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  auto bio = MemBIO(pem);
  while (true) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) {
      // Running out of BEGIN lines is how the end of the text shows, so that error is cleared and
      // ends the loop; another error means a damaged block and drops the certificates read so far.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return base::New("failed to parse certificate: " + OpenSSLErrors());
    }
    out.push_back(AdoptX509(x));
  }
  return out;
}

base::Result<TLSCertificatePtr> CertificateFromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto certs = ParseCertificatesPEM(cert_pem);
  if (!certs.ok()) return certs.error();
  if (certs->empty()) return base::New("no certificate found");
  auto kbio = MemBIO(key_pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) return base::New("failed to parse private key: " + OpenSSLErrors());
  auto key = AdoptPKey(k);
  auto c = std::make_shared<TLSCertificate>();
  c->Leaf = (*certs)[0];
  c->Chain.assign(certs->begin() + 1, certs->end());
  c->PrivateKey = key;
  // Only the first certificate is compared with the key, so a bundle that does not start with its
  // leaf is refused here.
  if (X509_check_private_key(c->Leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::New("private key does not match the certificate");
  }
  return TLSCertificatePtr(c);
}

base::Result<std::shared_ptr<SSL_CTX>> NewServerContext(const ServerConfig& cfg) {
  if (!cfg.Certificates) return base::New("no certificate holder");
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return base::New("failed to create TLS context: " + OpenSSLErrors());
  // The callbacks' data lives as long as the context.
  auto* data = new CtxData{cfg.Certificates, cfg.NextProtos};
  // Owning both objects before the first step that can fail lets the early return below free them.
  std::shared_ptr<SSL_CTX> owned(raw, [data](SSL_CTX* c) {
    SSL_CTX_free(c);
    delete data;
  });
  if (SSL_CTX_set_min_proto_version(raw, cfg.MinVersion) != 1) {
    return base::New("invalid minimum TLS version: " + OpenSSLErrors());
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A write may finish after part of the data, and a retried write may pass the same bytes from
  // another address.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_ex_data(raw, ExIndex(), data);
  SSL_CTX_set_cert_cb(raw, CertCallback, nullptr);
  if (!cfg.NextProtos.empty()) SSL_CTX_set_alpn_select_cb(raw, AlpnCallback, nullptr);

  if (cfg.ClientAuth == ClientAuth::VerifyClientCertIfGiven) {
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& ca : cfg.ClientCAs) {
      X509_STORE_add_cert(store, ca.get());
      // The list takes ownership of its names, hence the copy; the certificate keeps its own.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    }
    SSL_CTX_set_cert_store(raw, store);  // takes ownership
    SSL_CTX_set_client_CA_list(raw, names);  // takes ownership
    // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends no certificate still gets in,
    // while one that fails verification is turned away.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_purpose(raw, X509_PURPOSE_SSL_CLIENT);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  return owned;
}

}  // namespace tlsconfig
