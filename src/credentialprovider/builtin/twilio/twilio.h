// The "twilio" provider: rotates API keys of a Twilio account through the
// Twilio REST API (2010-04-01 account API) with HTTP basic authentication
// (user: an API key sid, password: its secret). Every request goes through
// the guarded outbound transport and never follows a redirect.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/proto/credentials/service.h"
#include "internal/ssrfhttp/ssrfhttp.h"

namespace credentialprovider::builtin::twilio {

namespace credentials = ::credentialprovider::proto::credentials;
using builtin::FieldSet;

// The integration configuration (the request's provider_config).
struct ProviderConfiguration {
  std::string AccountSid;
  std::string ApiKeySid;     // a key of type Main
  std::string ApiKeySecret;
  void Fields(FieldSet& f) {
    f.Add("account_sid", &AccountSid);
    f.Add("api_key_sid", &ApiKeySid);
    f.Add("api_key_secret", &ApiKeySecret);
  }
};

// ---- Twilio REST models (only what the provider uses) --------------------

struct Key {
  std::optional<std::string> sid;
  std::optional<std::string> friendly_name;
  std::optional<std::string> date_created;  // as Twilio writes it
  std::optional<std::string> secret;        // only in the answer of a creation
};

struct Message {
  std::optional<std::string> sid;
};

struct CreateNewKeyParams {
  std::optional<std::string> PathAccountSid;  // the client's account by default
  std::optional<std::string> FriendlyName;
};
struct DeleteKeyParams {
  std::optional<std::string> PathAccountSid;
};
struct ListKeyParams {
  std::optional<std::string> PathAccountSid;
  std::optional<int> Limit;  // absent: every page is read
};
struct ListMessageParams {
  std::optional<std::string> PathAccountSid;
  std::optional<int> Limit;
};
struct UpdateKeyParams {
  std::optional<std::string> PathAccountSid;
  std::optional<std::string> FriendlyName;
};

// An error answer of the Twilio REST API: Twilio's error code (the HTTP status
// when the answer carries none) and message.
class RestError : public base::ErrorImpl {
 public:
  RestError(int status, int code, std::string message, std::string more_info)
      : Status(status), Code(code), Message_(std::move(message)), MoreInfo(std::move(more_info)) {}
  // "Status: 404 - ApiError 20404: The requested resource was not found More info: <link>"
  std::string Message() const override;
  int Status;
  int Code;
  std::string Message_;
  std::string MoreInfo;
};

// Everything the provider asks of Twilio.
class twilioClient {
 public:
  virtual ~twilioClient() = default;
  virtual base::Result<Key> CreateNewKey(const base::Context& ctx, const CreateNewKeyParams& params) = 0;
  virtual base::Error DeleteKey(const base::Context& ctx, const std::string& sid, const DeleteKeyParams& params) = 0;
  virtual base::Result<std::vector<Key>> ListKey(const base::Context& ctx, const ListKeyParams& params) = 0;
  virtual base::Result<std::vector<Message>> ListMessage(const base::Context& ctx,
                                                         const ListMessageParams& params) = 0;
  virtual base::Result<Key> UpdateKey(const base::Context& ctx, const std::string& sid,
                                      const UpdateKeyParams& params) = 0;
};

class twilioClientFactory {
 public:
  virtual ~twilioClientFactory() = default;
  virtual std::shared_ptr<twilioClient> NewTwilioClient(const std::string& account_sid, const std::string& key_sid,
                                                        const std::string& key_secret) = 0;
};

// The real factory: clients of the Twilio REST API over the guarded transport.
class twilioClientFactoryImpl : public twilioClientFactory {
 public:
  std::shared_ptr<twilioClient> NewTwilioClient(const std::string& account_sid, const std::string& key_sid,
                                                const std::string& key_secret) override;
};

// Where Twilio is reached. The shipped values reach the Twilio API through
// the guarded transport; tests point them at a local server.
struct Endpoints {
  std::string base_url;  // empty: "https://api.twilio.com"
  std::vector<internal::ssrfhttp::Adjustment> transport_adjustments;
};
void SetEndpointsForTesting(Endpoints e);

class twilioRotationProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  explicit twilioRotationProvider(std::shared_ptr<twilioClientFactory> factory) : clientFactory(std::move(factory)) {}

  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override;
  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override;
  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override;
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override;
  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override;

  std::shared_ptr<twilioClientFactory> clientFactory;
};

// The provider-table factory of "twilio"; never fails.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewTwilioRotationProvider();

}  // namespace credentialprovider::builtin::twilio
