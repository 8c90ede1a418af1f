// Test helper: one well-filled record per secrets schema file, with the
// oneofs, maps, optional fields and 64-bit numbers each file has.
#pragma once

#include <google/protobuf/util/time_util.h>

#include <memory>
#include <vector>

#include "secrets-schema/testing/link_all.h"

namespace secretsschema::testing {

// Builds a fixed list of filled protobuf messages that generic code can walk, since each comes
// back as an owned pointer to the Message base class. A record is filled through its own typed
// local and moved into the list at the end, so the push order sets the positions callers see. No
// state is kept between calls, and each call makes fresh messages with the same values. Several
// values sit at edges, such as empty strings, integers above 2^53 and enum numbers given by cast.
inline std::vector<std::unique_ptr<google::protobuf::Message>> Samples() {
  namespace s = quillmarn::cloud::internal::secrets;
  using google::protobuf::util::TimeUtil;
  std::vector<std::unique_ptr<google::protobuf::Message>> out;
  // A constant time in whole seconds keeps the records identical from run to run; it is copied
  // into three of them.
  auto ts = TimeUtil::SecondsToTimestamp(1700000000);

  // Filled before the app, which copies it by value into created_by; a field set here after that
  // copy would not reach the app.
  auto principal = std::make_unique<s::Principal>();
  principal->set_id("u-1");
  principal->set_name("Ada Lovelace");
  principal->set_type("TYPE_USER");
  principal->set_email("ada@example.com");

  auto app = std::make_unique<s::App>();
  app->set_id("app-1");
  app->mutable_location()->set_organization_id("org-1");
  app->mutable_location()->set_project_id("proj-1");
  app->set_name("billing");
  *app->mutable_created_at() = ts;
  *app->mutable_created_by() = *principal;
  app->add_sync_integrations("gh");
  app->add_sync_integrations("vercel");
  app->set_secret_count(3);

  auto secret = std::make_unique<s::Secret>();
  secret->set_id("s-1");
  secret->set_name("db_password");
  // The value is 2^53 + 1, which a double cannot hold: a route through one would give
  // 9007199254740992.
  secret->set_latest_version(9007199254740993LL);  // above 2^53
  secret->set_provider("");                        // present and empty
  secret->mutable_rotating_version()->set_version(4);
  secret->mutable_rotating_version()->add_keys("password");
  *secret->mutable_rotating_version()->mutable_revoked_at() = ts;
  secret->add_sync_status()->set_integration_name("gh");
  secret->set_created_by_id("u-1");
  secret->set_version_count(4);

  // The password value below holds a non-ASCII letter and a double quote, so a text form must
  // escape the quote and keep the letter intact.
  auto open = std::make_unique<s::OpenSecretRotatingVersion>();
  open->set_version(2);
  (*open->mutable_values())["username"] = "app";
  (*open->mutable_values())["password"] = "p\u00e4ss\"word";
  open->set_created_by_id("u-1");

  auto dynamic = std::make_unique<s::DynamicSecret>();
  dynamic->set_name("aws");
  dynamic->mutable_default_ttl()->set_seconds(3600);
  dynamic->mutable_credentials_config()->mutable_aws_assume_role()->set_role_arn("arn:aws:iam::1:role/r");
  dynamic->mutable_credentials_config()->mutable_gcp_service_account_impersonation()->set_service_account_email(
      "sa@p.iam.gserviceaccount.com");

  // The metadata keys go in as zone, empty, arch, which is not sorted order. Protobuf maps promise
  // no iteration order, so a comparison must not rely on one. An empty string is a valid key.
  auto gateway = std::make_unique<s::Gateway>();
  gateway->set_id("gw-1");
  gateway->set_version("0.1.5");
  (*gateway->mutable_metadata())["zone"] = "b";
  (*gateway->mutable_metadata())[""] = "empty key";
  (*gateway->mutable_metadata())["arch"] = "amd64";
  gateway->set_status(s::Gateway::STATE_CONNECTED);
  gateway->set_hostname("");

  auto install = std::make_unique<s::SyncInstallation>();
  install->set_name("gh-org");
  install->mutable_gh_app()->set_installation_id(9007199254740993LL);
  install->mutable_gh_app()->set_account_type(s::GhAppMetadata::ORGANIZATION);
  install->mutable_vercel_oauth()->add_projects()->set_name("web");
  install->mutable_qorv_gravelith()->set_org("acme");
  install->set_connection_details_token("tok");

  // In used_by, operator[] creates the entry on first use. The app-b entry gets only a count,
  // while app-a gets only a nested map with x set to 2.
  auto integration = std::make_unique<s::Integration>();
  integration->set_id("i-1");
  integration->set_name("aws-prod");
  integration->set_provider("aws");
  integration->mutable_connection_details()->mutable_aws_access_keys()->set_access_key_id("AKIA1");
  integration->mutable_connection_details()->mutable_aws_access_keys()->set_secret_access_key("secret");
  integration->mutable_connection_details()->mutable_azure_client_secret()->set_client_id("c");
  (*integration->mutable_used_by())["app-b"].set_apps_count(1);
  (*(*integration->mutable_used_by())["app-a"].mutable_secrets_count_by_app())["x"] = 2;
  integration->set_gateway_pool_id("");
  integration->add_capabilities(s::DYNAMIC);
  integration->add_capabilities(s::SYNC);

  auto sync_integration = std::make_unique<s::SyncIntegration>();
  sync_integration->set_name("gh");
  sync_integration->mutable_qorv_gravelith_connection_details()->set_type(
      s::QorvGravelithConnectionDetails::VARIABLE_SET);
  // A repeated mutable_ call returns the same submessage, so zeft joins the type set above and
  // does not replace it.
  sync_integration->mutable_qorv_gravelith_connection_details()->set_zeft(true);

  auto providers = std::make_unique<s::ListProvidersRequest>();
  providers->mutable_location()->set_organization_id("org-1");
  providers->add_capabilities(s::DYNAMIC);
  providers->add_capabilities(s::ROTATION);

  auto quota = std::make_unique<s::Quota>();
  quota->set_name("default");
  quota->set_max_apps(10);
  // A negative number, so the sign has to survive any conversion.
  quota->set_max_dynamic_secrets(-1);

  auto mongo = std::make_unique<s::UpdateMongoDBAtlasRotatingSecretRequest>();
  mongo->set_name("db-user");
  mongo->set_rotate_on_update(true);
  // The pointer refers to an element owned by mongo, so it must not be deleted here.
  auto* role = mongo->mutable_secret_details()->add_mongodb_roles();
  role->set_role_name("read");
  role->set_collection_name("");

  auto state = std::make_unique<s::RotatingSecretState>();
  state->set_status(s::ROTATION_STARTING);
  // Given by number, not by enumerator. Open proto3 enums store a number whether or not it has a
  // name.
  state->set_status_previous(static_cast<s::RotatingSecretStatus>(16));
  state->set_error_message("");
  *state->mutable_rotation_time_next() = ts;

  auto sync = std::make_unique<s::Sync>();
  sync->set_name("gl");
  sync->mutable_config()->mutable_gitlab()->set_scope(s::SyncConfig::Gitlab::GROUP);
  // The trailing underscore comes from the protobuf generator, because protected is a C++ keyword.
  sync->mutable_config()->mutable_gitlab()->set_protected_(true);

  auto usage = std::make_unique<s::Usage>();
  usage->set_max_apps(5);
  usage->set_app_count(2);
  usage->set_max_integrations(7);
  usage->set_billing_tier(s::PLUS);
  usage->set_access_api_limit(0);

  auto update = std::make_unique<s::UpdateSyncInstallationRequest>();
  update->mutable_location()->set_organization_id("org-1");
  update->set_name("gravelith");
  // The mutable_ call alone makes the submessage present, so dropping this line would change the
  // record although its result is unused.
  update->mutable_qorv_gravelith_update_installation_request();  // set and empty

  auto list = std::make_unique<s::ListAppSecretsRequest>();
  list->set_app_name("billing");
  list->mutable_pagination()->set_page_size(20);
  list->add_types(s::ListAppSecretsRequest::KV);
  list->add_types(s::ListAppSecretsRequest::DYNAMIC);
  // The cast puts a bare number after two named values in the same repeated field, which keeps
  // them in the order added.
  list->add_types(static_cast<s::ListAppSecretsRequest::SecretType>(9));

  // Each move leaves its local null, so nothing may read or fill a record below its own push;
  // principal ends up at index 0 and list at 16.
  out.push_back(std::move(principal));
  out.push_back(std::move(app));
  out.push_back(std::move(secret));
  out.push_back(std::move(open));
  out.push_back(std::move(dynamic));
  out.push_back(std::move(gateway));
  out.push_back(std::move(install));
  out.push_back(std::move(integration));
  out.push_back(std::move(sync_integration));
  out.push_back(std::move(providers));
  out.push_back(std::move(quota));
  out.push_back(std::move(mongo));
  out.push_back(std::move(state));
  out.push_back(std::move(sync));
  out.push_back(std::move(usage));
  out.push_back(std::move(update));
  out.push_back(std::move(list));
  return out;
}

}  // namespace secretsschema::testing
