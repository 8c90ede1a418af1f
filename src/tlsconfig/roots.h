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
// A set is read once into one X509_STORE that every connection trusting it
// shares (libcurl's SSL context callback, the broker link's context), so
// that a new connection costs the same whatever the number of roots.
//
//     auto roots = tlsconfig::Roots(own_pem, own_file);  // the one ranking of own and system roots
//     if (!roots.ok()) return roots.error();            // names the path
//     tlsconfig::UseRoots(ctx, **roots);                // ctx shares the set's store
#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlsconfig/tlsconfig.h"

namespace tlsconfig {

struct TrustedRoots {
  std::vector<X509Ptr> certs;  // each certificate once, in the order first read
  std::string pem;             // the same certificates as PEM text
  // The same certificates, in the store the connections share; nothing
  // changes it after the set is read.
  std::shared_ptr<X509_STORE> store;
};
using TrustedRootsPtr = std::shared_ptr<const TrustedRoots>;

// The largest CA file (or directory entry) read, and the most all the files
// of one set of roots may hold together.
inline constexpr size_t kMaxRootsFileBytes = 16u << 20;
inline constexpr size_t kMaxRootsBytes = 64u << 20;

// The system's roots (above). A file or directory named by SSL_CERT_FILE or
// SSL_CERT_DIR is read as it is now: a set is kept while none of its files
// and directories has changed (the same file, size and times). The bundle and
// the directories are looked at on every call, the certificate files found in
// the directories at most once a second (with thousands of them, after a
// hundred times as long as looking at them took). Failures name the path: a CA file or entry
// that is not a regular file (FIFO, device, directory), is unreadable or too
// large, an SSL_CERT_FILE that is missing or holds no certificate. Missing
// default paths and missing SSL_CERT_DIR directories give no roots from
// there, as in OpenSSL; an entry that holds no certificate is passed over.
base::Result<TrustedRootsPtr> SystemRoots();

// The roots of one PEM file a setting names (a transport's own CA file).
base::Result<TrustedRootsPtr> RootsFromFile(const std::string& path);

// The roots of PEM text a setting holds: every certificate block of it (an
// unchanged text is parsed once). A damaged block gives "reading root
// certificates: <OpenSSL's errors>", text without a certificate "no root
// certificates in the given PEM text".
base::Result<TrustedRootsPtr> RootsFromPEM(std::string_view pem);

// The roots a connection trusts, ranked in this one place: the setting's own
// PEM text when there is any, else its own CA file when one is named, else
// the system's. Each stands alone: own roots never need the system's.
base::Result<TrustedRootsPtr> Roots(std::string_view own_pem, const std::string& own_file);

// The verification flags of every set's store: any trusted certificate
// anchors a chain, and trusted issuers are tried first. These are the flags
// libcurl sets on the store of each context it makes (after its SSL context
// callback); set from the start, libcurl setting them again changes nothing.
inline constexpr unsigned long kSharedStoreFlags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST;

// Makes ctx trust roots and nothing else: ctx takes a reference to the set's
// shared store, which nobody may change.
void UseRoots(SSL_CTX* ctx, const TrustedRoots& roots);

}  // namespace tlsconfig
