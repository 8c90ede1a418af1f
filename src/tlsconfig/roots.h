// The certificate authorities outgoing TLS connections trust, read by the
// program itself through base::ReadRegularFile and handed to libcurl and
// OpenSSL in memory, so that no TLS library ever opens a CA path (a FIFO
// there would hold the connection, and the process's stop, for good).
//
// The system's roots are those OpenSSL's default verify paths name:
// SSL_CERT_FILE, else OpenSSL's default bundle, and the certificates of each
// directory of SSL_CERT_DIR (a colon-separated list), else of OpenSSL's
// default directory, taken by their hashed names (<8 hex digits>.<n>) as
// OpenSSL looks them up.
//
//     auto roots = tlsconfig::SystemRoots();            // or RootsFromFile(path)
//     if (!roots.ok()) return roots.error();            // names the path
//     curl_blob blob{(*roots)->pem.data(), (*roots)->pem.size(), CURL_BLOB_COPY};
//     tlsconfig::AddRoots(SSL_CTX_get_cert_store(ctx), **roots);
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlsconfig/tlsconfig.h"

namespace tlsconfig {

struct TrustedRoots {
  std::vector<X509Ptr> certs;  // each certificate once, in the order first read
  std::string pem;             // the same certificates as PEM text
};
using TrustedRootsPtr = std::shared_ptr<const TrustedRoots>;

// The largest CA file (or directory entry) read, and the most all the files
// of one set of roots may hold together.
inline constexpr size_t kMaxRootsFileBytes = 16u << 20;
inline constexpr size_t kMaxRootsBytes = 64u << 20;

// The system's roots (above). A file or directory named by SSL_CERT_FILE or
// SSL_CERT_DIR is read as it is now: a set is kept while none of its files
// and directories has changed. Failures name the path: a CA file or entry
// that is not a regular file (FIFO, device, directory), is unreadable or too
// large, an SSL_CERT_FILE that is missing or holds no certificate. Missing
// default paths and missing SSL_CERT_DIR directories give no roots from
// there, as in OpenSSL; an entry that holds no certificate is passed over.
base::Result<TrustedRootsPtr> SystemRoots();

// The roots of one PEM file a setting names (a transport's own CA file).
base::Result<TrustedRootsPtr> RootsFromFile(const std::string& path);

// Adds every certificate of roots to store (which keeps its own references).
void AddRoots(X509_STORE* store, const TrustedRoots& roots);

}  // namespace tlsconfig
