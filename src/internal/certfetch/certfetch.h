// The gateway's certificate fetch over the secrets service REST client: a
// certificate request goes out through GetGatewayPoolCertificate and the
// issued certificate bundle's PEM text comes back.
#pragma once

#include "internal/certificate/certificate.h"
#include "qorv-sdk/restruntime/runtime.h"

namespace internal::certfetch {

// A fetcher that calls GetGatewayPoolCertificate on the platform API transport
// (which authenticates every request itself) with the default string formats.
// It returns the answer's certificate_pem ("" for an OK answer without one);
// every failure of the call is returned unchanged.
internal::CertificateFetcher NewSecretsCertificateFetcher(qorvsdk::restruntime::ClientTransportPtr transport);

}  // namespace internal::certfetch
