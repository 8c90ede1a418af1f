// Every step of every provider of the table that sends an identifier to an
// outside API (in a URL path, a form field, a body or a login), given
// identifiers that cannot name anything there (empty, blank, padded with
// white space, holding control or format characters, and in a path dot
// segments and "/"): the step answers InvalidArgument (DataLoss for a stored
// Google key name that does not parse) and the outside API, a peer that
// counts what it is asked and answers every request with "not found", is
// never called, not even for a token. With sound identifiers (inner spaces
// and letters of any script included) the same requests do reach it.
//
// Audited and not in the table: PostgreSQL (role names are quoted SQL
// identifiers, refused the same way before any connection: see
// postgres_test.cpp) and GitLab (no outside calls).
#include "credentialprovider/builtin/identifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "credentialprovider/builtin/azureintegration/azureintegration.h"
#include "credentialprovider/builtin/confluent/confluent.h"
#include "credentialprovider/builtin/factory/factory.h"
#include "credentialprovider/builtin/factory/peer_endpoints.h"
#include "credentialprovider/builtin/gcp/gcp.h"
#include "credentialprovider/builtin/mongodb-atlas/mongodb_atlas.h"
#include "credentialprovider/builtin/twilio/twilio.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "internal/ssrfhttp/ssrfhttp.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace credentialprovider::builtin::factory {
namespace {

namespace credentials = ::credentialprovider::proto::credentials;
namespace httptest = qorvsdk::pooledhttp::httptest;
using nlohmann::json;

// Answers every request as a missing resource, in the shapes of the APIs
// (Atlas's, Twilio's, Graph's, Google's and Confluent's error members).
void NotFound(const httptest::ServerRequest&, httptest::ServerResponse& w) {
  // Token requests get this answer too, so a step that needs a token first is still counted by the
  // peer even though it gets no token.
  w.status = 404;
  w.headers = {{"Content-Type", "application/json"}};
  // One body carries all the shapes side by side, for example a top-level "code" of 20404 next to
  // an "error" object whose own code is 404, so the handler need not know which provider is
  // asking.
  w.body = json{{"error", {{"code", 404}, {"message", "not found"}, {"status", "NOT_FOUND"}}},
                {"errors", {{{"status", "404"}, {"detail", "not found"}}}},
                {"code", 20404},
                {"message", "not found"},
                {"errorCode", "RESOURCE_NOT_FOUND"},
                {"detail", "not found"}}
               .dump();
}

// One request of one step, with the identifier under test set to a value.
struct Step {
  // The table below fills these members by position, so their order matters. The field name does
  // more than label failures: the answer's message is expected to start with it, and it decides
  // whether an e-mail address serves as the sound value.
  std::string provider, step, field;
  // Builds a complete request around the value, makes the call and returns its error; an error
  // that tests false means the step succeeded.
  std::function<base::Error(const std::string& value)> run;
  // The code a refusal must carry. Entries that leave out the trailing members get
  // InvalidArgument, path rules and a check of the empty value.
  base::Code code = base::Code::InvalidArgument;
  // An identifier that goes into a form field, a body or a login rather
  // than a path: dot segments and "/" are no faults there (IdentifierFault).
  bool path = true;
  // An empty value is refused by the step's own check, after the call that
  // validates the integration.
  bool empty_refused_later = false;
};

// Dereferences the conversion's result unchecked, so pass only JSON that converts to a Struct. A
// braced list of string-first pairs becomes an object: {{"group_id", v}} turns into {"group_id":
// v}.
google::protobuf::Struct S(const json& j) { return *JSONToStruct(j); }

// Gives the test a local peer that stands in for the outside APIs and records what it is asked.
// Providers come from the real table, so they are exercised with their redaction wrapper on.
class PathIdentifiers : public ::testing::Test {
 protected:
  // The redirection is set through free functions and outlives the fixture object, so TearDown has
  // to undo it or later tests in the same process would still be aimed at a stopped server.
  void SetUp() override { testing::PointProvidersAt(server_.URL(), server_.Port()); }
  void TearDown() override { testing::ResetProviderEndpoints(); }

  // Makes a fresh provider on each call, so no step can lean on state that an earlier step left in
  // an instance. A factory error is recorded as a test failure and yields null.
  static std::shared_ptr<credentials::CredentialLifecycleServiceServer> Provider(const std::string& name) {
    auto made = ProviderFactories().at(name)();
    EXPECT_TRUE(made.ok()) << name;
    return made.ok() ? *made : nullptr;
  }

  // Being a member, the server is already constructed when SetUp asks for its URL and port, and
  // GoogleTest makes a new fixture, hence a new request record, for each test.
  httptest::Server server_{NotFound};
};

// Runs each step twice over: first with sound values, which must raise the peer's request count,
// then with faulty ones, which must leave it unchanged. The first half keeps the second honest,
// because a request refused for some unrelated missing member would also produce no outside call
// and would look like a pass.
TEST_F(PathIdentifiers, ThatNameNoResourceAreRefusedBeforeAnyOutsideCall) {
  const base::Context ctx = base::Context::Background();
  // A Google key file the provider can sign its token requests with.
  credentials::StageRequest key_stage;
  // Stage generates an RSA key pair for this type, which spares the test a private key in its
  // source. The staged credential set is used again by gcp_commit below.
  key_stage.set_operation_id("op-key");
  key_stage.set_credential_type(gcp::kServiceAccountKeyType);
  auto staged = Provider("gcp")->Stage(ctx, key_stage);
  // A fatal assertion, since the lines below dereference the result. The fields reference that
  // follows points into staged, which therefore has to stay alive.
  ASSERT_TRUE(staged.ok());
  const auto& staged_data = staged->credential_set().internal_data().fields();
  // The token address is the peer itself, so even fetching a token shows up in the request count.
  const json gcp_key = {{"type", "service_account"},
                        {"project_id", "proj"},
                        {"private_key_id", "abc"},
                        {"private_key", staged_data.at("rsa_private_key").string_value()},
                        {"client_email", "integration@proj.iam.gserviceaccount.com"},
                        {"token_uri", server_.URL() + "/token"}};

  const json atlas_config = {{"public_key", "pub"}, {"private_key", "ATLAS-secret-value-4"}};
  const json twilio_config = {
      {"account_sid", "AC123"}, {"api_key_sid", "SKADMIN"}, {"api_key_secret", "TW-secret-value-1"}};
  const json azure_config = {
      {"app_client_secret",
       {{"tenant_id", "tenant-0001"}, {"client_id", "client-0001"}, {"client_secret", "AZ-secret-value-2"}}}};
  const json confluent_config = {{"cloud_api_key_id", "CFKEY"}, {"cloud_api_secret", "CF-secret-value-3"}};
  const json gcp_config = {{"service_account_key", {{"credentials", gcp_key.dump()}}}};
  // Takes the JSON by value, so the shared base config stays unchanged and only the returned copy
  // has the replaced member.
  auto with = [](json j, const std::string& key, const std::string& value) {
    j[key] = value;
    return j;
  };

  // Generic over the request type, so Commit and Revoke share one builder. The group goes in
  // through the credential config and the username through the credential set; a caller puts the
  // value under test in one and a sound value in the other.
  auto atlas = [&](auto req, const json& config, const std::string& username) {
    req.set_operation_id("op-1");
    *req.mutable_provider_config() = S(atlas_config);
    *req.mutable_credential_config() = S(config);
    (*req.mutable_credential_set()->mutable_values())["username"] = username;
    (*req.mutable_credential_set()->mutable_values())["password"] = "pw";
    return req;
  };
  // Replaces the account in the provider config, so the "AC123" of the base config is not what the
  // steps send.
  auto twilio = [&](auto req, const std::string& account, const std::string& sid) {
    req.set_operation_id("op-1");
    *req.mutable_provider_config() = S(with(twilio_config, "account_sid", account));
    // Request types without a credential set skip this block at compile time, and the sid argument
    // then has no effect. That lets the Validate and Stage entries use the same builder as Commit,
    // Test and Revoke.
    if constexpr (requires { req.mutable_credential_set(); }) {
      (*req.mutable_credential_set()->mutable_values())["api_key_sid"] = sid;
      (*req.mutable_credential_set()->mutable_values())["api_key_secret"] = "TW-secret-value-2";
    }
    return req;
  };
  // Only the object id varies. The credential set's internal data is filled with a sound name and
  // secret id, so a refusal can be put down to the object id alone.
  auto azure = [&](auto req, const std::string& object_id) {
    req.set_operation_id("op-1");
    req.set_credential_type(azureintegration::kAppSecretType);
    *req.mutable_provider_config() = S(azure_config);
    *req.mutable_credential_config() = S({{"app_object_id", object_id}, {"app_client_id", "app"}});
    *req.mutable_credential_set()->mutable_internal_data() =
        S({{"display-name", "tresk-secrets-op"}, {"secret_id", "0b5f7c0e-2f4a-4c7e-9a53-1d2e3f4a5b6c"}});
    return req;
  };
  // The key id under test belongs to the managed credential and sits in the credential set; the
  // provider's own key id in the config stays sound.
  auto confluent = [&](auto req, const std::string& key_id) {
    req.set_operation_id("op-1");
    *req.mutable_provider_config() = S(confluent_config);
    (*req.mutable_credential_set()->mutable_values())["cloud_api_key_id"] = key_id;
    return req;
  };
  // The type is a parameter because the two commits differ in it: the key commit passes the
  // service account key type, the impersonation commit passes an empty type and a nested config.
  auto gcp_commit = [&](const std::string& type, const json& config) {
    credentials::CommitRequest req;
    req.set_operation_id("op-1");
    req.set_credential_type(type);
    *req.mutable_provider_config() = S(gcp_config);
    *req.mutable_credential_config() = S(config);
    *req.mutable_credential_set() = staged->credential_set();
    return req;
  };
  // Here the identifier is not a request field of its own but part of the stored key name, so the
  // whole name is passed in.
  auto gcp_revoke = [&](const std::string& key_name) {
    credentials::RevokeRequest req;
    req.set_operation_id("op-1");
    req.set_credential_type(gcp::kServiceAccountKeyType);
    *req.mutable_provider_config() = S(gcp_config);
    *req.mutable_credential_set()->mutable_internal_data() = S({{"key_name", key_name}});
    return req;
  };
  // Calls one lifecycle method, given as a member pointer, and keeps only the error. The .get() is
  // needed because shared_ptr has no ->* operator.
  auto call = [&](const std::string& provider, auto method, const auto& req) {
    // The temporary shared_ptr keeps the provider alive until the full expression ends, and the
    // lambda returns the error by value, so nothing refers to the provider or its result
    // afterwards.
    return (Provider(provider).get()->*method)(ctx, req).error();
  };
  using Server = credentials::CredentialLifecycleServiceServer;
  const std::string group = "5f1a2b";
  const json aws_config = {{"access_keys", {{"access_key_id", "AKIDADMIN"}, {"secret_access_key", "AWS-secret-5"}}}};
  // The user can come from two places: the config argument and the credential set. Validate and
  // Stage entries vary the config, while Commit and Revoke entries keep it sound and vary the set.
  auto aws = [&](auto req, const json& config, const std::string& user, const std::string& key) {
    req.set_operation_id("op-1");
    req.set_credential_type("aws-iam-user-access-key");
    *req.mutable_provider_config() = S(aws_config);
    *req.mutable_credential_config() = S(config);
    if constexpr (requires { req.mutable_credential_set(); }) {
      // The user and key are written both to the values and to the internal data, so a step sees
      // the value under test whichever of the two it reads.
      auto& values = *req.mutable_credential_set()->mutable_values();
      values["username"] = user;
      values["access_key_id"] = key;
      values["secret_access_key"] = "AWS-secret-6";
      *req.mutable_credential_set()->mutable_internal_data() = S({{"username", user}, {"access_key_id", key}});
    }
    return req;
  };
  // Varies the client id in the credential set; the one in the provider config stays sound.
  auto azure_test = [&](const std::string& client_id) {
    credentials::TestRequest req;
    req.set_operation_id("op-1");
    req.set_credential_type(azureintegration::kAppSecretType);
    *req.mutable_provider_config() = S(azure_config);
    *req.mutable_credential_config() = S({{"app_object_id", "obj"}, {"app_client_id", "app"}});
    (*req.mutable_credential_set()->mutable_values())["client_id"] = client_id;
    (*req.mutable_credential_set()->mutable_values())["client_secret"] = "AZ-secret-7";
    return req;
  };
  // Takes the provider config as an argument, so that one builder can vary either the
  // integration's key id or the service account.
  auto confluent_with = [&](auto req, const json& provider, const std::string& account) {
    req.set_operation_id("op-1");
    *req.mutable_provider_config() = S(provider);
    *req.mutable_credential_config() = S({{"service_account_id", account}});
    return req;
  };
  // Has its own builder because this request takes no operation id or credential set here.
  auto gcp_validate = [&](const std::string& email) {
    credentials::ValidateRequest req;
    req.set_credential_type(gcp::kServiceAccountKeyType);
    *req.mutable_provider_config() = S(gcp_config);
    *req.mutable_credential_config() = S({{"service_account_email", email}});
    return req;
  };

  // One entry for each identifier of each step. The lambdas capture the builders and configs by
  // reference, which holds because the table is used up before this test body returns.
  const std::vector<Step> steps = {
      {"mongodb-atlas", "Commit", "group_id",
       [&](const std::string& v) {
         // The username is a sound "u", so the group is the one value that can cause a refusal.
         // The other entries follow the same pattern of varying a single identifier.
         return call("mongodb-atlas", &Server::Commit, atlas(credentials::CommitRequest(), {{"group_id", v}}, "u"));
       }},
      {"mongodb-atlas", "Revoke", "group_id",
       [&](const std::string& v) {
         return call("mongodb-atlas", &Server::Revoke, atlas(credentials::RevokeRequest(), {{"group_id", v}}, "u"));
       }},
      {"mongodb-atlas", "Revoke", "username",
       [&](const std::string& v) {
         // Same step as the entry before, now with a sound group and the username under test.
         return call("mongodb-atlas", &Server::Revoke, atlas(credentials::RevokeRequest(), {{"group_id", group}}, v));
       }},
      {"twilio", "Commit", "api_key_sid",
       [&](const std::string& v) {
         return call("twilio", &Server::Commit, twilio(credentials::CommitRequest(), "AC1", v));
       }},
      {"twilio", "Commit", "account_sid",
       [&](const std::string& v) {
         return call("twilio", &Server::Commit, twilio(credentials::CommitRequest(), v, "SK1"));
       }},
      {"twilio", "Revoke", "api_key_sid",
       [&](const std::string& v) {
         return call("twilio", &Server::Revoke, twilio(credentials::RevokeRequest(), "AC1", v));
       }},
      {"twilio", "Revoke", "account_sid",
       [&](const std::string& v) {
         return call("twilio", &Server::Revoke, twilio(credentials::RevokeRequest(), v, "SK1"));
       }},
      {"azure", "Commit", "app_object_id",
       [&](const std::string& v) { return call("azure", &Server::Commit, azure(credentials::CommitRequest(), v)); }},
      {"azure", "Revoke", "app_object_id",
       [&](const std::string& v) { return call("azure", &Server::Revoke, azure(credentials::RevokeRequest(), v)); }},
      {"confluent", "Commit", "cloud_api_key_id",
       [&](const std::string& v) {
         return call("confluent", &Server::Commit, confluent(credentials::CommitRequest(), v));
       }},
      {"confluent", "Revoke", "cloud_api_key_id",
       [&](const std::string& v) {
         return call("confluent", &Server::Revoke, confluent(credentials::RevokeRequest(), v));
       }},
      {"gcp", "Commit", "service_account_email",
       [&](const std::string& v) {
         return call("gcp", &Server::Commit, gcp_commit(gcp::kServiceAccountKeyType, {{"service_account_email", v}}));
       }},
      {"gcp", "Commit (impersonation)", "service_account_email",
       [&](const std::string& v) {
         // The empty credential type goes with a config that nests the e-mail under
         // "service_account_impersonation", so this commit covers a different config shape from
         // the one above.
         return call("gcp", &Server::Commit,
                     gcp_commit("", {{"service_account_impersonation", {{"service_account_email", v}}}}));
       }},
      // The identifiers of the other steps: in a path, a form field, a body
      // or a login, each refused before the first outside call.
      {"mongodb-atlas", "Commit", "username",
       [&](const std::string& v) {
         // The trailing false turns off the path rules, so values that are faulty only as a path
         // segment are skipped for this field. A new entry should set it whenever the identifier
         // does not end up in a URL path.
         return call("mongodb-atlas", &Server::Commit, atlas(credentials::CommitRequest(), {{"group_id", group}}, v));
       },
       base::Code::InvalidArgument, false},
      {"twilio", "Validate", "account_sid",
       [&](const std::string& v) {
         return call("twilio", &Server::Validate, twilio(credentials::ValidateRequest(), v, "SK1"));
       }},
      {"twilio", "Stage", "account_sid",
       [&](const std::string& v) {
         return call("twilio", &Server::Stage, twilio(credentials::StageRequest(), v, "SK1"));
       }},
      {"twilio", "Test", "account_sid",
       [&](const std::string& v) {
         return call("twilio", &Server::Test, twilio(credentials::TestRequest(), v, "SK1"));
       }},
      {"twilio", "Test", "api_key_sid",
       [&](const std::string& v) {
         // Judged without path rules, unlike the same field in Commit and Revoke above: the flag
         // belongs to a step and field together, not to the field.
         return call("twilio", &Server::Test, twilio(credentials::TestRequest(), "AC1", v));
       },
       base::Code::InvalidArgument, false},
      {"azure", "Test", "client_id", [&](const std::string& v) { return call("azure", &Server::Test, azure_test(v)); },
       base::Code::InvalidArgument, false},
      {"confluent", "Validate", "cloud_api_key_id",
       [&](const std::string& v) {
         // The varied key id is the integration's own, from the provider config; the service
         // account stays at "sa-1".
         return call("confluent", &Server::Validate,
                     confluent_with(credentials::ValidateRequest(), with(confluent_config, "cloud_api_key_id", v),
                                    "sa-1"));
       }},
      {"confluent", "Validate", "service_account_id",
       [&](const std::string& v) {
         // The last true exempts the empty value, because here the call that validates the
         // integration goes out before the empty check, and the count would rise. Blank and padded
         // values are still tested.
         return call("confluent", &Server::Validate,
                     confluent_with(credentials::ValidateRequest(), confluent_config, v));
       },
       base::Code::InvalidArgument, false, true},
      {"confluent", "Stage", "service_account_id",
       [&](const std::string& v) {
         return call("confluent", &Server::Stage, confluent_with(credentials::StageRequest(), confluent_config, v));
       },
       base::Code::InvalidArgument, false, true},
      {"confluent", "Test", "cloud_api_key_id",
       [&](const std::string& v) {
         return call("confluent", &Server::Test, confluent(credentials::TestRequest(), v));
       },
       base::Code::InvalidArgument, false},
      {"gcp", "Validate", "service_account_email",
       [&](const std::string& v) { return call("gcp", &Server::Validate, gcp_validate(v)); }},
      {"aws", "Validate", "username",
       [&](const std::string& v) {
         // A ValidateRequest or StageRequest is tested through the config's username; the last two
         // arguments matter only to request types that have a credential set.
         return call("aws", &Server::Validate, aws(credentials::ValidateRequest(), {{"username", v}}, "u", "AKID1"));
       },
       base::Code::InvalidArgument, false},
      {"aws", "Stage", "username",
       [&](const std::string& v) {
         return call("aws", &Server::Stage, aws(credentials::StageRequest(), {{"username", v}}, "u", "AKID1"));
       },
       base::Code::InvalidArgument, false},
      {"aws", "Commit", "username",
       [&](const std::string& v) {
         // The config's username stays "u" while the credential set's varies, so this covers the
         // stored user rather than the configured one.
         return call("aws", &Server::Commit, aws(credentials::CommitRequest(), {{"username", "u"}}, v, "AKID1"));
       },
       base::Code::InvalidArgument, false},
      {"aws", "Commit", "access_key_id",
       [&](const std::string& v) {
         return call("aws", &Server::Commit, aws(credentials::CommitRequest(), {{"username", "u"}}, "u", v));
       },
       base::Code::InvalidArgument, false},
      {"aws", "Test", "access_key_id",
       [&](const std::string& v) {
         return call("aws", &Server::Test, aws(credentials::TestRequest(), {{"username", "u"}}, "u", v));
       },
       base::Code::InvalidArgument, false},
      {"aws", "Revoke", "username",
       [&](const std::string& v) {
         return call("aws", &Server::Revoke, aws(credentials::RevokeRequest(), {{"username", "u"}}, v, "AKID1"));
       },
       base::Code::InvalidArgument, false},
      {"aws", "Revoke", "access_key_id",
       [&](const std::string& v) {
         return call("aws", &Server::Revoke, aws(credentials::RevokeRequest(), {{"username", "u"}}, "u", v));
       },
       base::Code::InvalidArgument, false},
      {"gcp", "Revoke", "key_name",
       [&](const std::string& v) {
         // The value becomes the account segment of a full key name. With an empty value the
         // stored name is "projects/proj/serviceAccounts//keys/k1", which must be reported as
         // DataLoss, since the fault lies in stored data and not in the caller's request.
         return call("gcp", &Server::Revoke, gcp_revoke("projects/proj/serviceAccounts/" + v + "/keys/k1"));
       },
       base::Code::DataLoss},
  };
  const std::string good_email = "rot@proj.iam.gserviceaccount.com";
  // The peer's record keeps growing over the whole loop, so each check compares the count just
  // before a call with the count just after it.
  for (const Step& st : steps) {
    SCOPED_TRACE(st.provider + " " + st.step + " " + st.field);
    // A sound identifier reaches the peer (the table's requests are complete).
    const bool email = st.field == "service_account_email" || st.field == "key_name";
    // The Google fields need a value shaped like an account's e-mail address; a plain "id-1"
    // serves for the rest.
    const std::string good = email ? good_email : "id-1";
    size_t before = server_.Requests().size();
    (void)st.run(good);
    // Only the fact of a request counts. The step's own result is dropped, as the peer answers
    // "not found" whatever is asked.
    EXPECT_GT(server_.Requests().size(), before) << "with " << good;
    // Inner spaces and letters of any script are no faults.
    if (!email) {
      // Skipped for the e-mail fields, where such values would not be sound. The escapes are UTF-8
      // bytes, written out so the test does not depend on the source file's encoding.
      for (const std::string& also : {std::string("id 1"), std::string("Jos\xc3\xa9"),
                                      std::string("\xe5\x90\x8d\xe5\x89\x8d")}) {
        before = server_.Requests().size();
        (void)st.run(also);
        EXPECT_GT(server_.Requests().size(), before) << "with " << also;
      }
    }
    // Besides the empty, blank and dot values: ones that look filled and name
    // nothing (a zero-width space, a byte-order mark, NUL, padding).
    for (const std::string& bad : {std::string(), std::string(" "), std::string("\t"), std::string("."),
                                  std::string(".."), std::string("/"), std::string("a/b"), std::string("\xe2\x80\x8b"),
                                  std::string("\xef\xbb\xbf"), std::string("\0", 1), std::string(" id-1"),
                                  std::string("id-1 "), std::string("id-\xe2\x80\x8b" "1"),
                                  std::string("\xef\xbb\xbfid-1"), std::string("id-1\0", 5)}) {
      // In the list above, the values holding a NUL pass an explicit length, since a plain literal
      // would be cut off at it, and "\x8b" is split from the "1" because a hex escape would
      // otherwise take in that digit. For a key name, "a/b" would give
      // "serviceAccounts/a/b/keys/k1", with one segment too many.
      if (st.field == "key_name" && bad.find('/') != std::string::npos) continue;  // another name shape altogether
      // Asks the shared checkers which fault the value has, so the expected wording comes from the
      // same source as the rule. The path variant also objects to dot segments and slashes.
      const std::string_view fault = st.path ? PathSegmentFault(bad) : IdentifierFault(bad);
      // No fault means the value is acceptable for this kind of field, so there is no refusal to
      // expect and the step is not called.
      if (fault.empty()) continue;  // ".", "/" and the like, in a form field or a body
      if (st.empty_refused_later && bad.empty()) continue;
      before = server_.Requests().size();
      // The count was taken just above, after the skips, so it covers this one call alone.
      base::Error err = st.run(bad);
      // Equality rules out token requests as well, so the identifier has to be checked before the
      // provider authenticates.
      EXPECT_EQ(server_.Requests().size(), before) << "\"" << bad << "\" reached the peer";
      // Success is a failure of the test here. Moving on to the next value keeps the checks below
      // from reading a code and message out of an empty error.
      if (!err) {
        ADD_FAILURE() << "\"" << bad << "\" answered success";
        continue;
      }
      // Compared with the entry's own code: DataLoss for the stored key name, InvalidArgument
      // elsewhere.
      EXPECT_EQ(base::CodeOf(err), st.code) << "\"" << bad << "\": " << err.Message();
      // The wording is checked for InvalidArgument only, as a DataLoss answer concerns the whole
      // stored name and need not start with the field.
      if (st.code == base::Code::InvalidArgument && base::StatusOf(err)) {
        // "<field> cannot be empty" and so on. (The Google key file's type,
        // "service_account", is one of the request's secrets, so the field's
        // name reaches the answer as "[redacted]_email".)
        const std::string msg = base::StatusOf(err)->message();
        // The leading space forces a word boundary between the field and the fault. For "group_id
        // cannot be empty", the wanted ending is 16 characters long and the comparison starts at
        // 24 - 16 = 8, right after the field name.
        const std::string want = " " + std::string(fault);
        // The strict size test comes first, so the subtraction cannot wrap around and at least one
        // character is left for the field. A search with rfind from position 0 matches only at the
        // start, which makes it a prefix test.
        EXPECT_TRUE(msg.size() > want.size() && msg.compare(msg.size() - want.size(), want.size(), want) == 0 &&
                    (msg.rfind(st.field, 0) == 0 || msg.rfind("[redacted]", 0) == 0))
            << "\"" << bad << "\": " << msg;
      }
    }
  }
}

}  // namespace
}  // namespace credentialprovider::builtin::factory
