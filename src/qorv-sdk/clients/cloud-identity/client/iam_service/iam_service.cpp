#include "qorv-sdk/clients/cloud-identity/client/iam_service/iam_service.h"

#include "base/fmt.h"

namespace qorvsdk::clients::cloudidentity::client::iam_service {

namespace rt = restruntime;

base::Error IamServiceGetCallerIdentityParams::WriteToRequest(rt::ClientRequest& r, const rt::RegistryPtr&) const {
  return r.SetTimeout(timeout);
}

ParamsPtr NewIamServiceGetCallerIdentityParams() {
  auto p = std::make_shared<IamServiceGetCallerIdentityParams>();
  p->timeout = rt::kDefaultTimeout;
  return p;
}

ParamsPtr NewIamServiceGetCallerIdentityParamsWithContext(base::Context ctx) {
  auto p = std::make_shared<IamServiceGetCallerIdentityParams>();
  p->Context = std::move(ctx);
  return p;
}

std::string IamServiceGetCallerIdentityOK::Error() const {
  return base::Sprintf("[GET /iam/2019-12-10/caller-identity][%d] iamServiceGetCallerIdentityOK  %s", 200,
                       PayloadText());
}

std::string IamServiceGetCallerIdentityDefault::Error() const {
  return base::Sprintf("[GET /iam/2019-12-10/caller-identity][%d] IamService_GetCallerIdentity default  %s",
                       _statusCode, PayloadText());
}

std::shared_ptr<IamServiceGetCallerIdentityOK> NewIamServiceGetCallerIdentityOK() {
  return std::make_shared<IamServiceGetCallerIdentityOK>();
}

std::shared_ptr<IamServiceGetCallerIdentityDefault> NewIamServiceGetCallerIdentityDefault(int code) {
  return std::make_shared<IamServiceGetCallerIdentityDefault>(code);
}

base::Result<std::any> IamServiceGetCallerIdentityReader::ReadResponse(const rt::ClientResponse& resp,
                                                                       const rt::Consumer& consumer) const {
  return rt::ReadAnswer<IamServiceGetCallerIdentityOK, IamServiceGetCallerIdentityDefault>(
      kIamServiceGetCallerIdentityOperation, resp, consumer, formats);
}

base::Result<std::shared_ptr<IamServiceGetCallerIdentityOK>> Client::IamServiceGetCallerIdentity(
    ParamsPtr params, rt::ClientAuthInfoWriterPtr auth, std::vector<ClientOption> opts) {
  if (!params) params = NewIamServiceGetCallerIdentityParams();
  return rt::Call<IamServiceGetCallerIdentityOK, IamServiceGetCallerIdentityDefault, IamServiceGetCallerIdentityParams,
                  IamServiceGetCallerIdentityReader>(kIamServiceGetCallerIdentityOperation, transport_, formats_,
                                                     std::move(params), std::move(auth), opts);
}

Client New(rt::ClientTransportPtr transport, rt::RegistryPtr formats) {
  return Client(std::move(transport), std::move(formats));
}

}  // namespace qorvsdk::clients::cloudidentity::client::iam_service
