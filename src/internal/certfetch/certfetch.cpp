#include "internal/certfetch/certfetch.h"

#include "base/json.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/client/secret_service/secret_service_client.h"

namespace internal::certfetch {

namespace secret_service = qorvsdk::clients::cloudtresksecrets::client::secret_service;

internal::CertificateFetcher NewSecretsCertificateFetcher(qorvsdk::restruntime::ClientTransportPtr transport) {
  std::shared_ptr<secret_service::ClientService> client =
      secret_service::New(std::move(transport), qorvsdk::restruntime::DefaultRegistry());
  return [client](const base::Context& ctx, const internal::CertificateRequest& req) -> base::Result<std::string> {
    auto params = secret_service::NewGetGatewayPoolCertificateParams();
    params->WithTimeout(std::chrono::seconds(30))
        .WithContext(ctx)
        .WithOrganizationID(req.OrganizationID)
        .WithProjectID(req.ProjectID)
        .WithGatewayPoolName(req.GatewayPoolName)
        .WithCsrPem(req.CsrPem);
    auto ok = client->GetGatewayPoolCertificate(params, nullptr);
    // An error answer's text quotes at most a few KiB of the platform's
    // message (the REST runtime cuts it): it is logged at every failed renewal.
    if (!ok.ok()) return ok.error();
    if (!(*ok)->Payload) return std::string();
    return (*ok)->Payload->CertificatePem;
  };
}

}  // namespace internal::certfetch
