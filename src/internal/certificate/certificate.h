// The gateway's serving certificate: loaded from the certificate file while
// fresh enough, otherwise fetched from the secrets service in exchange for a
// certificate request with a new key (and stored), and renewed while the
// gateway runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "certutil/certutil.h"
#include "tlsconfig/tlsconfig.h"
#include "zeftlog/zeftlog.h"

namespace internal {

// What the secrets service is asked for: the gateway-pool certificate for a
// certificate request (GetGatewayPoolCertificate).
struct CertificateRequest {
  std::string OrganizationID;
  std::string ProjectID;
  std::string GatewayPoolName;
  std::string CsrPem;
};

// Sends the request and returns the answer's certificate_pem text.
using CertificateFetcher = std::function<base::Result<std::string>(const base::Context&, const CertificateRequest&)>;

struct CertificateSettings {
  std::optional<std::string> CertPath;  // cert_path; absent or empty: nothing is stored
  std::string OrgID;
  std::string ProjID;
  std::string GatewayPoolName;
};

// The largest certificate file read: a key and a certificate chain take a
// few KiB; the issued chain is itself read only up to this size.
inline constexpr size_t kMaxCertificateFileBytes = 1u << 20;

// The start-up certificate: the stored one while less than half its validity
// has passed, else a new one from the secrets service.
// A fetch ends with ctx (the start-up's, or the run's stop).
base::Result<certutil::ParsedCertBundle> getCertificate(const zeftlog::LoggerPtr& logger,
                                                        const CertificateFetcher& fetch,
                                                        const CertificateSettings& settings,
                                                        const base::TimeSource& clock,
                                                        const base::Context& ctx = base::Context());

// A new P-256 key and an empty PKCS #10 request for it, checked.
base::Result<certutil::ParsedCSRBundle> makeCsr();

// A certificate fetch is a request of a few KiB each way; one that takes
// longer than this is given up (and, at renewal, tried again later).
inline constexpr std::chrono::seconds kCertificateFetchTimeout{30};

// Fetches a new certificate for a new key and stores it when cert_path is set.
// The fetch ends with ctx, and after kCertificateFetchTimeout at the latest.
base::Result<certutil::ParsedCertBundle> newCertificate(const zeftlog::LoggerPtr& logger,
                                                        const CertificateFetcher& fetch,
                                                        const CertificateSettings& settings,
                                                        const base::Context& ctx = base::Context());

// Renews the certificate at half its remaining validity (one hour after a
// failed attempt) and publishes each new one through the holder. Execute runs
// until stop ends (no error; a fetch under way ends with it) or the current
// certificate has already expired.
class CertificateRenewal {
 public:
  CertificateRenewal(zeftlog::LoggerPtr logger, CertificateFetcher fetch, CertificateSettings settings,
                     certutil::ParsedCertBundle current, std::shared_ptr<tlsconfig::TLSCertHolder> holder,
                     std::shared_ptr<const base::TimeSource> clock = base::TimeSource::Real());
  base::Error Execute(const base::Context& stop);
  void Interrupt(const base::Error&) {}

 private:
  zeftlog::LoggerPtr logger_;
  CertificateFetcher fetch_;
  CertificateSettings settings_;
  certutil::ParsedCertBundle current_;
  std::shared_ptr<tlsconfig::TLSCertHolder> holder_;
  std::shared_ptr<const base::TimeSource> clock_;
};

// NotBefore/NotAfter of a certificate as wall-clock times.
base::SystemTime NotBefore(X509* cert);
base::SystemTime NotAfter(X509* cert);

}  // namespace internal
