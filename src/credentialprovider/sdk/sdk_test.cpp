/*
 * Runs the framework against a small provider whose functions write what they receive into a Seen
 * record and whose outcome is steered by the request or by a given error. Requests are written as
 * JSON, parsed by Make and sent through the service interface, so configuration decoding and
 * credential-set translation are covered on the way. The tests check the construction rules, which
 * error wins when a request has several problems, the data each step gets and returns, and the
 * Describe answer.
 */
#include "credentialprovider/sdk/sdk.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "base/fmt.h"

namespace sdk = credentialprovider::sdk;
namespace builtin = credentialprovider::builtin;
namespace credentials = credentialprovider::proto::credentials;

namespace {

// The record holds its fields and names them for decoding. The tests refer to this one by the key
// "region", which accepts text only.
struct IntegConfig : builtin::Record {
  std::string Region;
  void Fields(builtin::FieldSet& f) override { f.Add("region", &Region); }
};
struct SecretConfig : builtin::Record {
  int64_t Ttl = 0;
  void Fields(builtin::FieldSet& f) override { f.Add("ttl", &Ttl); }
};

// What the step functions saw.
struct Seen {
  // Each call overwrites the fields it touches and leaves the others, so values carry over from
  // one call to the next within a test.
  std::string op, region, token;
  // -1 means that no secret configuration has been seen, as distinct from the 0 of a freshly made
  // SecretConfig.
  int64_t ttl = -1;
  bool has_secret = false;
  sdk::CredentialSetPtr set;
  std::shared_ptr<sdk::CredentialSetInternalData> internal;
  // Tells a Revoke that passed null internal data from one that never ran, since internal is null
  // in both cases.
  bool revoke_called = false;
};

// The version defaults to 1 because NewIntegrationFramework refuses 0.
std::shared_ptr<sdk::ConfigSchema> Schema(std::function<sdk::RecordPtr()> make, uint32_t v = 1) {
  return std::make_shared<sdk::ConfigSchema>(sdk::ConfigSchema{v, std::move(make)});
}

// "full" has every step; "commit_only" has Commit alone.
std::shared_ptr<sdk::Integration> MakeIntegration(Seen* seen, base::Error step_err = nullptr) {
  // The functions below capture seen as a raw pointer, so the Seen record has to outlive each
  // framework built from this integration.
  auto integ = std::make_shared<sdk::Integration>();
  integ->Name = "example";
  integ->Title = "Example";
  integ->Icon = "ex";
  // The three schemas have the versions 3, 2 and 5, so the Describe test would notice if one were
  // reported in place of another.
  integ->ConfigSchema = Schema([] { return std::make_shared<IntegConfig>(); }, 3);
  integ->Validation = [seen](const base::Context&, const sdk::ValidateIntegrationConfigParameters& p)
      -> base::Result<sdk::ValidateIntegrationConfigResult> {
    seen->region = builtin::ConfigAs<IntegConfig>(p.IntegrationConfig)->Region;
    // The region in the request picks the outcome: "bad" gives a plain error, "precond" one with a
    // status, and other values pass.
    if (seen->region == "bad") return base::New("bad region");
    if (seen->region == "precond") return base::StatusErr(base::Code::FailedPrecondition, "precond");
    return sdk::ValidateIntegrationConfigResult{};
  };
  auto full = std::make_shared<sdk::Secret>();
  full->Capabilities = {sdk::Capability::Rotation, sdk::Capability::Sync};
  full->ConfigSchema = Schema([] { return std::make_shared<SecretConfig>(); }, 2);
  full->ValuesSchema = std::make_shared<sdk::ValuesSchema>(sdk::ValuesSchema{5, {{"key", "the key", true}}});
  full->Validation = [seen](const base::Context&, const sdk::ValidateSecretConfigParameters& p)
      -> base::Result<sdk::ValidateSecretConfigResult> {
    // Dereferenced without a check, which holds because Validate makes a record for a type with a
    // schema even when the request has no credentialConfig.
    seen->ttl = builtin::ConfigAs<SecretConfig>(p.SecretConfig)->Ttl;
    return sdk::ValidateSecretConfigResult{};
  };
  // Shared by the four steps, which copy it through [=]. It leaves ttl alone when there is no
  // secret configuration, so has_secret is what tells whether ttl belongs to the latest call.
  auto record = [seen](const std::string& op, const sdk::RecordPtr& ic, const sdk::RecordPtr& sc) {
    seen->op = op;
    seen->region = builtin::ConfigAs<IntegConfig>(ic)->Region;
    seen->has_secret = sc != nullptr;
    if (sc) seen->ttl = builtin::ConfigAs<SecretConfig>(sc)->Ttl;
  };
  full->Stage = [=](const base::Context&, const sdk::StageParameters& p) -> base::Result<sdk::StageResult> {
    record(p.OperationId, p.IntegrationConfig, p.SecretConfig);
    seen->token = p.IdentityToken;
    // The call is recorded before the injected error is returned, so a failing step still leaves
    // its trace in seen.
    if (step_err) return step_err;
    auto set = std::make_shared<sdk::CredentialSet>();
    set->Values["id"] = p.OperationId;
    set->InternalData["n"] = 7;
    // A NaN has no protobuf JSON value. The operation id "nan" thus makes the step itself succeed
    // and the translation of its result fail.
    if (p.OperationId == "nan") set->AuditData["x"] = std::numeric_limits<double>::quiet_NaN();
    return sdk::StageResult{set};
  };
  full->Commit = [=](const base::Context&, const sdk::CommitParameters& p) -> base::Result<sdk::CommitResult> {
    record(p.OperationId, p.IntegrationConfig, p.SecretConfig);
    seen->set = p.StagedCredentials;
    if (step_err) return step_err;
    // Returns the set it was given, so a request's set passes through both translations and can be
    // compared with the response.
    return sdk::CommitResult{p.StagedCredentials};
  };
  full->Test = [=](const base::Context&, const sdk::TestParameters& p) -> base::Result<sdk::TestResult> {
    record(p.OperationId, p.IntegrationConfig, p.SecretConfig);
    seen->set = p.Credentials;
    if (step_err) return step_err;
    return sdk::TestResult{true};
  };
  full->Revoke = [=](const base::Context&, const sdk::RevokeParameters& p) -> base::Result<sdk::RevokeResult> {
    record(p.OperationId, p.IntegrationConfig, p.SecretConfig);
    seen->internal = p.CredentialsInternalData;
    seen->revoke_called = true;
    if (step_err) return step_err;
    return sdk::RevokeResult{};
  };
  // Has neither a configuration schema nor a validator, which lets one type stand for both an
  // unimplemented step and an unimplemented validation.
  auto commit_only = std::make_shared<sdk::Secret>();
  commit_only->Capabilities = {sdk::Capability::Dynamic};
  commit_only->Commit = full->Commit;
  integ->SecretTypes["full"] = full;
  integ->SecretTypes["commit_only"] = commit_only;
  return integ;
}


// Builds a request from JSON. UnmarshalJSON returns an error that is false on success, hence
// EXPECT_FALSE; after a failure the test goes on with whatever was parsed.
template <class Req>
Req Make(const std::string& json) {
  Req r;
  EXPECT_FALSE(credentials::UnmarshalJSON(json, &r)) << json;
  return r;
}

// Reduces an error to what a remote caller would see. A plain error becomes Unknown, a code that
// no case expects, so one that slips through the framework fails the comparison. The message is
// that of the status itself, without text wrapped around it.
std::pair<base::Code, std::string> StatusPair(const base::Error& err) {
  if (!err) return {base::Code::OK, ""};
  auto st = base::StatusOf(err);
  if (!st) return {base::Code::Unknown, err.Message()};
  return {st->code(), st->message()};
}

TEST(Framework, ConstructionChecks) {
  Seen seen;
  struct Case {
    std::string name;
    std::function<void(sdk::Integration&)> mutate;
    std::string want;
  };
  // Each case breaks one rule. The last three also remove the other secret type, so the name in
  // front of the message can only come from the type they changed.
  std::vector<Case> cases = {
      {"ok", [](sdk::Integration&) {}, ""},
      {"name", [](sdk::Integration& i) { i.Name = ""; }, "no name provided"},
      {"schema", [](sdk::Integration& i) { i.ConfigSchema = nullptr; }, "no integration config defined"},
      {"version", [](sdk::Integration& i) { i.ConfigSchema->Version = 0; }, "no schema version provided"},
      {"gostruct", [](sdk::Integration& i) { i.ConfigSchema->GoStruct = nullptr; },
       "no integration config go structure"},
      {"types", [](sdk::Integration& i) { i.SecretTypes.clear(); }, "no secret types provided"},
      {"capability", [](sdk::Integration& i) { i.SecretTypes.erase("full"); i.SecretTypes["commit_only"]->Capabilities.clear(); },
       "commit_only: no capability provided"},
      {"commit", [](sdk::Integration& i) { i.SecretTypes.erase("full"); i.SecretTypes["commit_only"]->Commit = nullptr; },
       "commit_only: commit not implemented"},
      {"secret version", [](sdk::Integration& i) { i.SecretTypes.erase("commit_only"); i.SecretTypes["full"]->ConfigSchema->Version = 0; },
       "full: no schema version provided"},
  };
  for (const auto& c : cases) {
    // A new integration for each case, because mutate changes the schemas and secrets in place and
    // one case would otherwise spoil the next.
    auto integ = MakeIntegration(&seen);
    c.mutate(*integ);
    auto r = sdk::NewIntegrationFramework(integ);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      // Construction errors are meant for the program that builds the provider, so they carry no
      // status code.
      EXPECT_EQ(base::StatusOf(r.error()), nullptr) << "plain error: " << c.name;
    }
  }
}

TEST(Framework, StepChecksInOrder) {
  Seen seen;
  // Three services on one Seen: one that succeeds, one whose steps fail with a plain error, and
  // one whose steps fail with a status wrapped in other text.
  auto fw = *sdk::NewIntegrationFramework(MakeIntegration(&seen));
  auto fails = *sdk::NewIntegrationFramework(MakeIntegration(&seen, base::New("boom")));
  auto precond = *sdk::NewIntegrationFramework(
      MakeIntegration(&seen, base::Errorf("ctx: %w", base::StatusErr(base::Code::FailedPrecondition, "not yet"))));
  base::Context ctx;
  using C = base::Code;
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    C code;
    std::string message;
  };
  // Each helper returns a closure that runs only in the loop below. The service and the JSON are
  // copied into it because they are parameters of the helper; ctx is held by reference and lives
  // until the end of the test.
  auto stage = [&](std::shared_ptr<credentials::CredentialLifecycleServiceServer> s, std::string json) {
    return [s, json, &ctx] { return s->Stage(ctx, Make<credentials::StageRequest>(json)).error(); };
  };
  auto test = [&](std::string json) {
    return [&fw, json, &ctx] { return fw->Test(ctx, Make<credentials::TestRequest>(json)).error(); };
  };
  auto validate = [&](std::string json) {
    return [&fw, json, &ctx] { return fw->Validate(ctx, Make<credentials::ValidateRequest>(json)).error(); };
  };
  // Several requests have more than one problem, which is how the order is checked. "stage
  // unimplemented before config" also lacks a provider configuration, yet Unimplemented must win.
  // "test step before set" lacks both a configuration and a credential set.
  std::vector<Case> cases = {
      {"stage empty type", stage(fw, R"({"providerConfig":{}})"), C::InvalidArgument, "unknown secret type"},
      {"stage unknown type", stage(fw, R"({"credentialType":"nope","providerConfig":{}})"), C::InvalidArgument,
       "unknown secret type"},
      {"stage unimplemented before config", stage(fw, R"({"credentialType":"commit_only"})"), C::Unimplemented,
       "stage is unimplemented"},
      {"stage no config", stage(fw, R"({"credentialType":"full"})"), C::InvalidArgument,
       "integration config is not set"},
      {"stage bad config", stage(fw, R"({"credentialType":"full","providerConfig":{"region":1}})"), C::Internal,
       "failed to unmarshal provider config"},
      {"stage bad secret config",
       stage(fw, R"({"credentialType":"full","providerConfig":{},"credentialConfig":{"ttl":"x"}})"), C::Internal,
       "failed to unmarshal secret config"},
      {"stage plain failure", stage(fails, R"({"credentialType":"full","providerConfig":{}})"), C::Internal,
       "failed to stage"},
      {"stage wrapped status", stage(precond, R"({"credentialType":"full","providerConfig":{}})"),
       C::FailedPrecondition, "not yet"},
      {"stage untranslatable", stage(fw, R"({"operationId":"nan","credentialType":"full","providerConfig":{}})"),
       C::Internal, "failed to translate credential set"},
      {"test step before set", test(R"({"credentialType":"commit_only"})"), C::Unimplemented,
       "test is unimplemented"},
      {"test no set", test(R"({"credentialType":"full","providerConfig":{}})"), C::InvalidArgument,
       "no credentials provided"},
      {"validate no config", validate(R"({})"), C::InvalidArgument, "integration config is not set"},
      {"validate unknown type", validate(R"({"providerConfig":{},"credentialType":"nope"})"), C::Internal,
       "unknown secret type"},
      {"validate no secret validation", validate(R"({"providerConfig":{},"credentialType":"commit_only"})"),
       C::Unimplemented, "validation is not implemented"},
      {"validate plain failure", validate(R"({"providerConfig":{"region":"bad"}})"), C::Internal,
       "failed to validate"},
      {"validate status", validate(R"({"providerConfig":{"region":"precond"}})"), C::FailedPrecondition, "precond"},
      {"validate bad credential config",
       validate(R"({"providerConfig":{},"credentialType":"full","credentialConfig":{"ttl":1.5}})"), C::Internal,
       "failed to unmarshal credential config"},
      {"validate integration ok", validate(R"({"providerConfig":{"REGION":"eu"}})"), C::OK, ""},
  };
  for (const auto& c : cases) {
    auto [code, msg] = StatusPair(c.call());
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(msg, c.message) << c.name;
  }
  // Depends on the last case staying last: its "REGION":"eu" is then the latest value written to
  // seen.region, after "bad" and "precond" from the cases before it.
  EXPECT_EQ(seen.region, "eu") << "case-folded key fills the field";
}

TEST(Framework, StepsPassAndTranslate) {
  Seen seen;
  auto fw = *sdk::NewIntegrationFramework(MakeIntegration(&seen));
  base::Context ctx;

  // The request has an unknown key in providerConfig and a credentialId that no step receives;
  // neither may make the call fail.
  auto staged = fw->Stage(ctx, Make<credentials::StageRequest>(
                                   R"({"operationId":"op1","credentialType":"full","identityToken":"jwt",
                                       "providerConfig":{"region":"us","ignored":true},"credentialId":"c"})"));
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_EQ(seen.op, "op1");
  EXPECT_EQ(seen.region, "us");
  EXPECT_EQ(seen.token, "jwt");
  EXPECT_FALSE(seen.has_secret) << "no credential_config: no secret config";
  EXPECT_EQ(staged->credential_set().values().at("id"), "op1");
  // The step stored the integer 7, and a protobuf Struct keeps numbers as doubles, so it is read
  // back through number_value.
  EXPECT_EQ(staged->credential_set().internal_data().fields().at("n").number_value(), 7);

  // Commit hands the staged set through, all three parts.
  auto commit = fw->Commit(ctx, Make<credentials::CommitRequest>(
                                    R"({"credentialType":"full","providerConfig":{},"credentialConfig":{"ttl":60},
                                        "credentialSet":{"values":{"k":"v"},"internalData":{"i":[1,"x"]},
                                                         "auditData":{"who":"me"}}})"));
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(seen.ttl, 60);
  ASSERT_TRUE(seen.set);
  EXPECT_EQ(seen.set->AuditData.at("who"), "me");
  EXPECT_EQ(seen.set->InternalData.at("i")[1], "x");
  auto cj = credentials::MarshalJSON(commit->credential_set());
  // Comparing the exact text works here because each map has a single key, so the order of map
  // entries can't change the output.
  EXPECT_EQ(*cj, R"({"internalData":{"i":[1,"x"]},"values":{"k":"v"},"auditData":{"who":"me"}})");

  // Commit without a set gets none.
  ASSERT_TRUE(fw->Commit(ctx, Make<credentials::CommitRequest>(R"({"credentialType":"full","providerConfig":{}})")).ok());
  // The Commit before this one left a set in seen, so a null now proves that the step ran and was
  // given none.
  EXPECT_FALSE(seen.set);

  // An empty credentialSet object still counts as present, which is enough for the check that the
  // test step makes.
  auto tested = fw->Test(ctx, Make<credentials::TestRequest>(
                                  R"({"credentialType":"full","providerConfig":{},"credentialSet":{}})"));
  ASSERT_TRUE(tested.ok());
  EXPECT_TRUE(tested->active());

  // Revoke: no set gives no internal data; a set without internal data gives an empty map.
  ASSERT_TRUE(fw->Revoke(ctx, Make<credentials::RevokeRequest>(R"({"credentialType":"full","providerConfig":{}})")).ok());
  EXPECT_TRUE(seen.revoke_called);
  EXPECT_FALSE(seen.internal);
  ASSERT_TRUE(fw->Revoke(ctx, Make<credentials::RevokeRequest>(
                                  R"({"credentialType":"full","providerConfig":{},"credentialSet":{"values":{"a":"b"}}})"))
                  .ok());
  // The set in this request has values only, so a non-null, empty map shows that presence follows
  // the set and not its internal data.
  ASSERT_TRUE(seen.internal);
  EXPECT_TRUE(seen.internal->empty());
}

TEST(Framework, Describe) {
  Seen seen;
  auto fw = *sdk::NewIntegrationFramework(MakeIntegration(&seen));
  // commit_only is the case to watch in the expected answer: it has no configSchema at all but an
  // empty valuesSchema, because Describe creates the latter for each non-null secret.
  auto d = fw->Describe(base::Context(), credentials::DescribeRequest());
  ASSERT_TRUE(d.ok());
  auto j = credentials::MarshalJSON(*d);
  // Map entries come in no fixed order: compare the JSON values.
  EXPECT_EQ(nlohmann::json::parse(*j), nlohmann::json::parse(
            R"({"name":"example","integrationConfigSchema":{"version":3},"icon":"ex","title":"Example",)"
            R"("secretTypes":{"commit_only":{"supportedCapabilities":[{"type":"DYNAMIC"}],"implementedMethods":[{"type":"COMMIT"}],"valuesSchema":{}},)"
            R"("full":{"supportedCapabilities":[{"type":"ROTATION"},{"type":"SYNC"}],)"
            R"("implementedMethods":[{"type":"STAGE"},{"type":"COMMIT"},{"type":"TEST"},{"type":"REVOKE"}],)"
            R"("configSchema":{"version":2},"valuesSchema":{"version":5,"values":[{"name":"key","description":"the key","sensitive":true}]}}}})"));
  EXPECT_EQ(sdk::String(sdk::Capability::Dynamic), "dynamic");
}

}  // namespace
