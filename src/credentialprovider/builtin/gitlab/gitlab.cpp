/*
 * Checks that a provider configuration decodes and carries a non-empty access token, and answers
 * the other steps with empty responses. Validate is the one step that reads its request; no step
 * keeps state or depends on an earlier one, so they may run in any order. The factory at the end
 * hands the provider out as the general service interface.
 */
#include "credentialprovider/builtin/gitlab/gitlab.h"

#include "base/fmt.h"

namespace credentialprovider::builtin::gitlab {

base::Result<credentials::ValidateResponse> gitlabCredentialProvider::Validate(const base::Context&,
                                                                               const credentials::ValidateRequest& req) {
  ProviderConfig cfg;
  // A request without a configuration passes null to the decoder and ends, like an empty one, at
  // the token check below.
  if (auto err = UnmarshalStruct(req.has_provider_config() ? &req.provider_config() : nullptr, &cfg)) {
    return base::StatusErr(base::Code::DataLoss,
                           base::Sprintf("failed to unmarshal Gitlab provider configuration: %v", err));
  }
  // An absent token and an empty one look alike here. Only presence counts: "x" passes.
  if (cfg.AccessToken.Token.empty()) return base::StatusErr(base::Code::InvalidArgument, "access token is required");
  return credentials::ValidateResponse();
}

base::Result<credentials::StageResponse> gitlabCredentialProvider::Stage(const base::Context&,
                                                                         const credentials::StageRequest&) {
  return credentials::StageResponse();
}

base::Result<credentials::CommitResponse> gitlabCredentialProvider::Commit(const base::Context&,
                                                                           const credentials::CommitRequest&) {
  return credentials::CommitResponse();
}

base::Result<credentials::TestResponse> gitlabCredentialProvider::Test(const base::Context&,
                                                                       const credentials::TestRequest&) {
  // The active flag keeps its default, false.
  return credentials::TestResponse();
}

base::Result<credentials::RevokeResponse> gitlabCredentialProvider::Revoke(const base::Context&,
                                                                           const credentials::RevokeRequest&) {
  return credentials::RevokeResponse();
}

base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewCredentialProvider() {
  return std::shared_ptr<credentials::CredentialLifecycleServiceServer>(std::make_shared<gitlabCredentialProvider>());
}

}  // namespace credentialprovider::builtin::gitlab
