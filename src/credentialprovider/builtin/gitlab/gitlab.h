// The "gitlab" provider: checks that a configuration carries an access token.
// It calls no outside system and manages no credential: Stage, Commit, Test
// and Revoke succeed without doing anything.
#pragma once

#include <memory>
#include <string>

#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/proto/credentials/service.h"

namespace credentialprovider::builtin::gitlab {

namespace credentials = ::credentialprovider::proto::credentials;

struct AccessToken {
  std::string Token;
  void Fields(FieldSet& f) { f.Add("token", &Token); }
};

// The provider configuration (the request's provider_config).
struct ProviderConfig {
  gitlab::AccessToken AccessToken;
  void Fields(FieldSet& f) { f.Add("access_token", &AccessToken); }
};

class gitlabCredentialProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override;
  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override;
  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override;
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override;
  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override;
};

// The provider-table factory of "gitlab"; never fails.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewCredentialProvider();

}  // namespace credentialprovider::builtin::gitlab
