/*
 * Obtains the gateway's TLS certificate, keeps it on disk and renews it while the gateway runs. At
 * start a stored certificate is used while it is in the first half of its lifetime; otherwise a
 * new key and CSR are made and the CSR is sent through the fetcher. The renewal loop takes the
 * same fetch path each time half of the remaining lifetime has passed, then puts the result in the
 * shared holder. Failing to store a certificate is only logged, as the one in memory still works.
 */
#include "internal/certificate/certificate.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/fmt.h"

namespace internal {

namespace {

// ASN.1 times are in UTC, hence timegm, which unlike mktime ignores the local time zone.
base::SystemTime FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return base::SystemTime(std::chrono::seconds(timegm(&tm)));
}

// Reads errno, so it must run before any other call that could change it.
base::Error OSError(const std::string& op, const std::string& path) {
  return base::PathErr(op, path, errno);
}

// Writes data to a new file at path with mode 0600: an older file of that name
// is removed first, the new one is created exclusively (never through a
// symbolic link) and flushed to disk before it is closed. The file holds a
// private key: once it exists, every failure (a full disk, a file-size
// limit) removes it again.
base::Error WritePrivateFile(const std::string& path, const std::string& data) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OSError("remove", path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return OSError("open", path);
  // The error is built first, because close and unlink may overwrite errno.
  auto fail = [&](const std::string& op) {
    auto err = OSError(op, path);
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return err;
  };
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so done advances by what was accepted; an
    // interrupted write is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  int closed = ::close(fd);
  // Marks the descriptor as gone, so that a failed close is not followed by a second one in fail,
  // which could hit a descriptor reused by another thread.
  fd = -1;
  if (closed != 0) return fail("close");
  return nullptr;
}

// The directory entry of a renamed file reaches the disk too.
void SyncDir(const std::string& path) {
  // The parent directory: "certs/gw.pem" gives "certs", "/gw.pem" gives "/" and "gw.pem" gives
  // ".". Errors are ignored, as the rename has already happened.
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// An empty path counts as none, which turns off both reading and writing the file.
bool HasCertPath(const CertificateSettings& s) { return s.CertPath.has_value() && !s.CertPath->empty(); }

}  // namespace

base::SystemTime NotBefore(X509* cert) { return FromASN1(X509_get0_notBefore(cert)); }
base::SystemTime NotAfter(X509* cert) { return FromASN1(X509_get0_notAfter(cert)); }

// Makes a fresh P-256 key and a CSR signed with it. The CSR sets no subject; it carries the public
// key and proves possession of the private one. It is then parsed back from its own DER and
// verified, so the CSR and CSRBytes returned describe the same request.
base::Result<certutil::ParsedCSRBundle> makeCsr() {
  certutil::ParsedCSRBundle out;
  if (auto err = certutil::generatePrivateKey(certutil::kECPrivateKey, 256, &out)) {
    return base::Errorf("unable to create private key: %w", err);
  }
  // Version 0 is how PKCS#10 encodes v1. X509_REQ_sign returns the signature's size, so failure is
  // 0 or less rather than "not 1".
  std::shared_ptr<X509_REQ> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), out.PrivateKey.get()) != 1 ||
      X509_REQ_sign(req.get(), out.PrivateKey.get(), EVP_sha256()) <= 0) {
    return base::Errorf("unable to create CSR: %w", base::New(tlsconfig::OpenSSLErrors()));
  }
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return base::Errorf("unable to create CSR: %w", base::New(tlsconfig::OpenSSLErrors()));
  out.CSRBytes.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  // d2i moves the pointer it is given past the parsed bytes, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(out.CSRBytes.data());
  X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(out.CSRBytes.size()));
  if (!parsed) return base::Errorf("unable to parse CSR: %w", base::New(tlsconfig::OpenSSLErrors()));
  out.CSR = certutil::X509ReqPtr(parsed, X509_REQ_free);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(parsed);
  if (!pub || X509_REQ_verify(parsed, pub) != 1) {
    return base::Errorf("failed signature validation for CSR: %w", base::New(tlsconfig::OpenSSLErrors()));
  }
  return out;
}

// Each call uses a new key, so a renewal replaces the key as well as the certificate. Errors are
// returned for the CSR, the fetch and the parsing, but not for storing the result.
base::Result<certutil::ParsedCertBundle> newCertificate(const zeftlog::LoggerPtr& logger,
                                                        const CertificateFetcher& fetch,
                                                        const CertificateSettings& settings,
                                                        const base::Context& stop) {
  ASSIGN_OR_RETURN(auto csr, makeCsr());
  std::string csr_pem = certutil::EncodePEM("CERTIFICATE REQUEST", csr.CSRBytes);
  // Derived from stop, so the fetch ends at the timeout or as soon as stop is cancelled, whichever
  // is first.
  auto [ctx, cancel] = base::WithTimeout(stop, kCertificateFetchTimeout);
  auto pem = fetch(ctx, CertificateRequest{settings.OrgID, settings.ProjID, settings.GatewayPoolName, csr_pem});
  cancel();
  if (!pem.ok()) return base::Errorf("error fetching new x509 certificate: %w", pem.error());
  auto bundle = certutil::ParsePEMBundle(*pem);
  if (!bundle.ok()) return base::Errorf("error parsing pem cert bundle: %w", bundle.error());
  if (!bundle->Certificate) {
    return base::Errorf("error parsing pem cert bundle: %w",
                        base::New("the secrets service returned no certificate"));
  }
  // The service never sees the private key, so it is added to the bundle here; without it the
  // certificate could not be served.
  bundle->PrivateKeyBytes = csr.PrivateKeyBytes;
  bundle->PrivateKeyType = certutil::kECPrivateKey;
  bundle->PrivateKey = csr.PrivateKey;
  if (HasCertPath(settings)) {
    const std::string& path = *settings.CertPath;
    // The temporary file sits beside the target, so the rename stays on one filesystem and
    // replaces the old file in one step. Readers of the path find the old content or the new,
    // never half of it.
    std::string tmp = path + ".tmp";
    // Key and certificates share one file, because getCertificate accepts a stored certificate
    // only together with its key.
    std::string content = certutil::EncodePEM("PRIVATE KEY", csr.PrivateKeyBytes) + *pem;
    if (auto err = WritePrivateFile(tmp, content)) {
      logger->Warn("failed to persist new x509 certificate", "path", tmp, "error", err);
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // The temporary file holds the private key: it goes before anything
      // is said about it.
      auto err = OSError("rename", tmp);
      ::unlink(tmp.c_str());
      logger->Warn("failed to rename new x509 certificate", "path", path, "error", err);
    } else {
      SyncDir(path);
    }
  }
  return bundle;
}

// Every problem with the stored file leads to a fetch rather than an error; only a failed fetch
// makes this fail. A file that parses but holds no certificate gets there without a log line.
base::Result<certutil::ParsedCertBundle> getCertificate(const zeftlog::LoggerPtr& logger,
                                                        const CertificateFetcher& fetch,
                                                        const CertificateSettings& settings,
                                                        const base::TimeSource& clock, const base::Context& ctx) {
  if (HasCertPath(settings)) {
    const std::string& path = *settings.CertPath;
    auto text = base::ReadRegularFile(path, kMaxCertificateFileBytes);
    if (!text.ok()) {
      if (base::Is(text.error(), base::ErrNotExist)) {
        logger->Info("no certificate found, fetching one", "path", path);
      } else {
        logger->Warn("error reading certificate, fetching one", "path", path, "error", text.error());
      }
    } else {
      auto bundle = certutil::ParsePEMBundle(*text);
      if (!bundle.ok()) {
        logger->Warn("error parsing certificate, fetching one", "path", path, "error", bundle.error());
      } else if (bundle->Certificate && !bundle->PrivateKey) {
        // A certificate cannot be served without its key.
        logger->Warn("error parsing certificate, fetching one", "path", path, "error",
                     base::New("the certificate file holds no private key"));
      } else if (bundle->Certificate) {
        base::SystemTime nb = NotBefore(bundle->Certificate.get());
        base::SystemTime na = NotAfter(bundle->Certificate.get());
        // Half of the whole lifetime, counted from its start: a certificate valid for 90 days is
        // used through day 45 and replaced after that.
        auto half = (na - nb) / 2;
        if (clock.Now() > nb + half) {
          logger->Info("certificate on disk is at least half-expired, fetching new one");
        } else {
          return bundle;
        }
      }
    }
  } else {
    logger->Warn("no cert_path specified in config, will not persist fetched certificate");
  }
  return newCertificate(logger, fetch, settings, ctx);
}

CertificateRenewal::CertificateRenewal(zeftlog::LoggerPtr logger, CertificateFetcher fetch,
                                       CertificateSettings settings, certutil::ParsedCertBundle current,
                                       std::shared_ptr<tlsconfig::TLSCertHolder> holder,
                                       std::shared_ptr<const base::TimeSource> clock)
    : logger_(std::move(logger)),
      fetch_(std::move(fetch)),
      settings_(std::move(settings)),
      current_(std::move(current)),
      holder_(std::move(holder)),
      clock_(std::move(clock)) {}

// Runs until stop is cancelled, which returns null; the one error is a certificate already expired
// on entry. The wait is half of what remains, not of the full lifetime: with 60 days left the
// first fetch comes after 30.
base::Error CertificateRenewal::Execute(const base::Context& stop) {
  auto remaining = [&] { return NotAfter(current_.Certificate.get()) - clock_->Now(); };
  base::Duration wait = remaining() / 2;
  if (wait < base::Duration::zero()) return base::New("certificate is already expired, this should not be possible");
  for (;;) {
    if (!clock_->Sleep(stop, wait)) return nullptr;  // stopped
    logger_->Info("certificate at least half-expired, fetching new one", "remaining",
                  std::chrono::duration_cast<std::chrono::nanoseconds>(remaining()));
    auto fetched = newCertificate(logger_, fetch_, settings_, stop);
    // Checked before the result, so that a fetch cut short by stop is not logged as a failure.
    if (stop.Done()) return nullptr;  // stopped during the fetch
    if (!fetched.ok()) {
      logger_->Error("error fetching new certificate, will retry in 1h", "error", fetched.error());
      // The holder keeps the earlier certificate during the retries.
      wait = std::chrono::hours(1);
      continue;
    }
    current_ = std::move(*fetched);
    // The settings are built before the holder is touched, so a certificate that cannot be turned
    // into them never replaces a working one.
    auto tls = current_.GetTLSConfig(certutil::TLSServer);
    if (!tls.ok() || !tls->Certificate) {
      logger_->Error("error parsing new certificate, will retry in 1h", "error",
                     tls.ok() ? base::New("no certificate in the new settings") : tls.error());
      wait = std::chrono::hours(1);
      continue;
    }
    wait = std::max(base::Duration::zero(), remaining() / 2);
    holder_->Store(tls->Certificate);
  }
}

}  // namespace internal
