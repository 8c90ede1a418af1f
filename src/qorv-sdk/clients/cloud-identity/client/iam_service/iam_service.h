// The caller-identity operation of the identity API: who stands behind the
// access token of the request.
//
//     auto client = iam_service::New(api_transport, nullptr);
//     auto ok = client.IamServiceGetCallerIdentity(
//         iam_service::NewIamServiceGetCallerIdentityParamsWithContext(ctx), nullptr);
//     if (ok.ok()) org = (*ok)->GetPayload()->Principal->Service->OrganizationID;
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv-sdk/clients/cloud-identity/models/models.h"
#include "qorv-sdk/clients/cloud-shared/models/models.h"
#include "qorv-sdk/restruntime/operation.h"

namespace qorvsdk::clients::cloudidentity::client::iam_service {

using CallerIdentity = models::QuillmarnCloudIamGetCallerIdentityResponse;
using Status = cloudshared::models::GoogleRPCStatus;

class IamServiceGetCallerIdentityParams : public restruntime::ClientRequestWriter {
 public:
  base::Duration timeout{};
  std::optional<base::Context> Context;
  restruntime::RoundTripperPtr HTTPClient;

  IamServiceGetCallerIdentityParams& WithTimeout(base::Duration d) { timeout = d; return *this; }
  void SetTimeout(base::Duration d) { timeout = d; }
  IamServiceGetCallerIdentityParams& WithContext(base::Context c) { Context = std::move(c); return *this; }
  void SetContext(base::Context c) { Context = std::move(c); }
  IamServiceGetCallerIdentityParams& WithHTTPClient(restruntime::RoundTripperPtr c) { HTTPClient = std::move(c); return *this; }
  void SetHTTPClient(restruntime::RoundTripperPtr c) { HTTPClient = std::move(c); }
  IamServiceGetCallerIdentityParams& WithDefaults() { return *this; }
  void SetDefaults() {}

  base::Error WriteToRequest(restruntime::ClientRequest& r, const restruntime::RegistryPtr& formats) const override;
};
using ParamsPtr = std::shared_ptr<IamServiceGetCallerIdentityParams>;

// Parameters with the runtime's default time-out (30 s).
ParamsPtr NewIamServiceGetCallerIdentityParams();
// Parameters bound to ctx, with no time-out of their own.
ParamsPtr NewIamServiceGetCallerIdentityParamsWithContext(base::Context ctx);

// The operation's fixed parts and the limits of its answers (one record each).
inline constexpr restruntime::OperationInfo kIamServiceGetCallerIdentityOperation{
    "IamService_GetCallerIdentity", "GET", "/iam/2019-12-10/caller-identity"};

// The answer for status 200. Like the default answer it is also an error value.
class IamServiceGetCallerIdentityOK : public restruntime::RecordOK<CallerIdentity>, public base::ErrorImpl {
 public:
  std::string Error() const;
  std::string String() const { return Error(); }
  std::string Message() const override { return Error(); }
};

// The answer for every other status.
class IamServiceGetCallerIdentityDefault : public restruntime::DefaultAnswer<Status> {
 public:
  explicit IamServiceGetCallerIdentityDefault(int code) : DefaultAnswer(code) {}
  std::string Error() const;
  std::string String() const { return Error(); }
  std::string Message() const override { return Error(); }
};

std::shared_ptr<IamServiceGetCallerIdentityOK> NewIamServiceGetCallerIdentityOK();
std::shared_ptr<IamServiceGetCallerIdentityDefault> NewIamServiceGetCallerIdentityDefault(int code);

class IamServiceGetCallerIdentityReader : public restruntime::ClientResponseReader {
 public:
  explicit IamServiceGetCallerIdentityReader(restruntime::RegistryPtr formats) : formats(std::move(formats)) {}
  // The result holds a shared_ptr to the OK or (2xx) Default answer; other
  // statuses give the Default answer as the error.
  base::Result<std::any> ReadResponse(const restruntime::ClientResponse& resp,
                                      const restruntime::Consumer& consumer) const override;
  restruntime::RegistryPtr formats;
};

using ClientOption = restruntime::ClientOption;

class Client {
 public:
  Client(restruntime::ClientTransportPtr transport, restruntime::RegistryPtr formats)
      : transport_(std::move(transport)), formats_(std::move(formats)) {}

  // Asks the identity service which principal made the request.
  base::Result<std::shared_ptr<IamServiceGetCallerIdentityOK>> IamServiceGetCallerIdentity(
      ParamsPtr params, restruntime::ClientAuthInfoWriterPtr auth, std::vector<ClientOption> opts = {});

  void SetTransport(restruntime::ClientTransportPtr t) { transport_ = std::move(t); }

 private:
  restruntime::ClientTransportPtr transport_;
  restruntime::RegistryPtr formats_;
};

Client New(restruntime::ClientTransportPtr transport, restruntime::RegistryPtr formats);

}  // namespace qorvsdk::clients::cloudidentity::client::iam_service
