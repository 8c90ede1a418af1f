/*
 * Turns a provider's Integration into a lifecycle service. NewIntegrationFramework checks the
 * description once and wraps it in a Framework, whose methods rely on those checks. Stage, Commit,
 * Test and Revoke each go through Prepare, which picks the secret type and decodes the
 * configurations, then call the provider's function and translate its result or error. Validate
 * has its own path with different rules for a missing secret configuration. The helpers at the top
 * and bottom convert between protobuf structs, JSON maps and credential sets.
 */
#include "credentialprovider/sdk/sdk.h"

#include "base/fmt.h"

namespace credentialprovider::sdk {

namespace {

using base::Code;
using base::StatusErr;

// A status wrapped inside another error counts too: "ctx: %w" around a FailedPrecondition status
// is still answered with that code.
bool IsStatus(const base::Error& err) { return base::StatusOf(err) != nullptr; }

// Decodes an optional structured value into a record of the schema's type.
base::Error UnmarshalInto(const google::protobuf::Struct* s, const RecordPtr& target) {
  // A schema's GoStruct may return null, and Validate passes its result here unchecked, so this
  // turns a null record into an ordinary decoding error.
  if (!target) return base::New("no configuration record");
  // An absent struct is decoded as an empty object, so the record still goes through decoding.
  // Validate relies on this when the request has no credential_config.
  if (s == nullptr) return builtin::FieldSet::Decode(nlohmann::json::object(), "", target.get());
  auto j = builtin::StructToJSON(*s);
  if (!j.ok()) return j.error();
  // Fields registers the addresses of the record's members in fs, so DecodeObject writes straight
  // into target. The record must stay alive until decoding ends.
  builtin::FieldSet fs;
  target->Fields(fs);
  return fs.DecodeObject(*j, "", "object");
}

// Gives the whole map or an error: the first value with no protobuf form, such as a NaN number,
// ends the conversion and the partly filled struct is dropped.
base::Result<google::protobuf::Struct> MapToStruct(const std::map<std::string, nlohmann::json>& m) {
  google::protobuf::Struct s;
  auto* fields = s.mutable_fields();
  for (const auto& [k, v] : m) {
    auto pv = builtin::JSONToValue(v);
    if (!pv.ok()) return pv.error();
    (*fields)[k] = std::move(*pv);
  }
  return s;
}

std::map<std::string, nlohmann::json> StructToMap(const google::protobuf::Struct& s) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [k, v] : s.fields()) {
    auto j = builtin::ValueToJSON(v);
    // This direction has no error to return. A value that fails to convert keeps its key and
    // becomes JSON null, so a reader of the map can find null where the sender had something else.
    out[k] = j.ok() ? std::move(*j) : nlohmann::json(nullptr);
  }
  return out;
}

// The secret configuration of Stage, Commit, Test and Revoke: absent when the
// request carries none.
base::Result<RecordPtr> ConvertSecretConfig(const std::shared_ptr<ConfigSchema>& schema,
                                            const google::protobuf::Struct* cfg) {
  // Success with a null record. The test comes before the schema check, so a secret type without a
  // schema still accepts requests that carry no configuration. Step functions must check
  // SecretConfig before they use it.
  if (cfg == nullptr) return RecordPtr();
  if (!schema) return StatusErr(Code::Internal, "secret config provided, but no schema set");
  RecordPtr rec = schema->GoStruct ? schema->GoStruct() : nullptr;
  if (!rec) return StatusErr(Code::Internal, "secret config provided, but no unmarshal support");
  // The decoding error is replaced by a fixed text, so the caller learns that the configuration
  // failed but not which field.
  if (UnmarshalInto(cfg, rec)) return StatusErr(Code::Internal, "failed to unmarshal secret config");
  return rec;
}

// Built by NewIntegrationFramework, whose checks let Validate and Prepare use ConfigSchema and
// GoStruct directly. The integration is shared, not copied: a provider that changes it afterwards
// changes what this service does, and the checks aren't run again. Decoded records and credential
// sets live in locals of each call.
class Framework final : public credentials::CredentialLifecycleServiceServer {
 public:
  explicit Framework(std::shared_ptr<Integration> integration) : integration_(std::move(integration)) {}

  base::Result<credentials::DescribeResponse> Describe(const base::Context&,
                                                       const credentials::DescribeRequest&) override {
    if (!integration_) return StatusErr(Code::Internal, "integration details not set");
    credentials::DescribeResponse resp;
    resp.set_name(integration_->Name);
    resp.set_title(integration_->Title);
    resp.set_icon(integration_->Icon);
    if (integration_->ConfigSchema) {
      resp.mutable_integration_config_schema()->set_version(integration_->ConfigSchema->Version);
    }
    auto* types = resp.mutable_secret_types();
    for (const auto& [name, secret] : integration_->SecretTypes) {
      // The entry is created before the null check, so a null secret would still be listed under
      // its name, with nothing filled in.
      auto& st = (*types)[name];
      if (!secret) continue;
      for (auto c : secret->Capabilities) st.add_supported_capabilities()->set_type(ToProto(c));
      using M = credentials::DescribeResponse::Method;
      // A method is announced when its function is set, the same condition that Prepare tests
      // before it runs a step. A type with Commit alone lists just COMMIT.
      if (secret->Stage) st.add_implemented_methods()->set_type(M::STAGE);
      if (secret->Commit) st.add_implemented_methods()->set_type(M::COMMIT);
      if (secret->Test) st.add_implemented_methods()->set_type(M::TEST);
      if (secret->Revoke) st.add_implemented_methods()->set_type(M::REVOKE);
      if (secret->ConfigSchema) st.mutable_config_schema()->set_version(secret->ConfigSchema->Version);
      // Called outside the condition on purpose of presence: a type without a values schema still
      // gets an empty valuesSchema in the answer, whereas its configSchema is left out.
      auto* vs = st.mutable_values_schema();
      if (secret->ValuesSchema) {
        vs->set_version(secret->ValuesSchema->Version);
        for (const auto& v : secret->ValuesSchema->Values) {
          auto* pv = vs->add_values();
          pv->set_name(v.Name);
          pv->set_description(v.Description);
          pv->set_sensitive(v.Sensitive);
        }
      }
    }
    return resp;
  }

  // An empty credential_type selects the integration's own validator, any other value that of the
  // named secret type. The provider configuration is decoded first in both cases, so a malformed
  // one is reported even when no validator exists.
  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override {
    if (!req.has_provider_config()) return StatusErr(Code::InvalidArgument, "integration config is not set");
    RecordPtr integ = integration_->ConfigSchema->GoStruct();
    if (UnmarshalInto(&req.provider_config(), integ)) {
      return StatusErr(Code::Internal, "failed to unmarshal provider config");
    }
    base::Error err;
    if (req.credential_type().empty()) {
      if (!integration_->Validation) return StatusErr(Code::Unimplemented, "validation is not implemented");
      // The parameter structs are filled by position, here and in the steps. The order differs
      // between them: the secret record comes last for validation but before the identity token
      // for the steps.
      ValidateIntegrationConfigParameters p{false, integ, req.identity_token()};
      err = integration_->Validation(ctx, p).error();
    } else {
      auto it = integration_->SecretTypes.find(req.credential_type());
      if (it == integration_->SecretTypes.end() || !it->second) {
        // An unknown type is answered Internal here but InvalidArgument by Prepare. Callers can
        // see the difference, and the tests fix both codes.
        return StatusErr(Code::Internal, "unknown secret type");
      }
      const auto& secret = it->second;
      if (!secret->Validation) return StatusErr(Code::Unimplemented, "validation is not implemented");
      // A secret type without a configuration schema validates without a
      // secret configuration.
      RecordPtr sc;
      if (secret->ConfigSchema && secret->ConfigSchema->GoStruct) {
        sc = secret->ConfigSchema->GoStruct();
        // Unlike ConvertSecretConfig, this gives the validator a record even when the request has
        // no credential_config, decoded from an empty object. The record is null only for a type
        // without a schema or maker.
        if (UnmarshalInto(req.has_credential_config() ? &req.credential_config() : nullptr, sc)) {
          return StatusErr(Code::Internal, "failed to unmarshal credential config");
        }
      }
      ValidateSecretConfigParameters p{false, integ, req.identity_token(), sc};
      err = secret->Validation(ctx, p).error();
    }
    if (!err) return credentials::ValidateResponse();
    if (IsStatus(err)) return err;
    // The provider's own text is not sent on, since the error carries no status. A provider that
    // wants its message to reach the caller has to return a status error.
    return StatusErr(Code::Internal, "failed to validate");
  }

  // The checks every step shares, in order; on success fills the decoded
  // configurations and the secret type.
  template <class Req, class StepPtr>
  base::Error Prepare(const Req& req, StepPtr step, std::string_view step_name, bool needs_set,
                      std::shared_ptr<Secret>* secret, RecordPtr* integ, RecordPtr* sc) {
    // The order decides which error a request with several problems gets: type, step, presence of
    // the provider configuration, presence of a credential set, then decoding. The outputs may be
    // partly set on failure, so callers return at once.
    auto it = integration_->SecretTypes.find(req.credential_type());
    if (it == integration_->SecretTypes.end() || !it->second) {
      return StatusErr(Code::InvalidArgument, "unknown secret type");
    }
    *secret = it->second;
    // step is a pointer to a member of Secret, such as &Secret::Stage. This picks that
    // std::function out of the secret and tests whether the provider set it.
    if (!((*secret).get()->*step)) {
      return StatusErr(Code::Unimplemented, std::string(step_name) + " is unimplemented");
    }
    if (!req.has_provider_config()) return StatusErr(Code::InvalidArgument, "integration config is not set");
    // The branch is discarded at compile time for StageRequest, so that type need not have
    // has_credential_set. Test alone passes needs_set as true; Commit and Revoke go on without a
    // set.
    if constexpr (!std::is_same_v<Req, credentials::StageRequest>) {
      if (needs_set && !req.has_credential_set()) return StatusErr(Code::InvalidArgument, "no credentials provided");
    }
    *integ = integration_->ConfigSchema->GoStruct();
    if (UnmarshalInto(&req.provider_config(), *integ)) {
      return StatusErr(Code::Internal, "failed to unmarshal provider config");
    }
    auto conv = ConvertSecretConfig((*secret)->ConfigSchema,
                                    req.has_credential_config() ? &req.credential_config() : nullptr);
    if (!conv.ok()) return conv.error();
    *sc = *conv;
    return nullptr;
  }

  // Keeps a status error as the provider returned it and hides any other behind a fixed text: a
  // plain "boom" from Stage becomes Internal "failed to stage".
  static base::Error StepError(const base::Error& err, std::string_view step) {
    if (IsStatus(err)) return err;
    return StatusErr(Code::Internal, "failed to " + std::string(step));
  }

  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override {
    std::shared_ptr<Secret> secret;
    RecordPtr integ, sc;
    RETURN_IF_ERROR(Prepare(req, &Secret::Stage, "stage", false, &secret, &integ, &sc));
    StageParameters p{req.operation_id(), integ, sc, req.identity_token()};
    auto r = secret->Stage(ctx, p);
    if (!r.ok()) return StepError(r.error(), "stage");
    auto set = CredentialSetToProto(r->Credentials);
    // Reached after the step has already run, for instance when its audit data holds a NaN.
    // Whatever the step did outside this process is not undone here.
    if (!set.ok()) return StatusErr(Code::Internal, "failed to translate credential set");
    credentials::StageResponse resp;
    // A step may succeed with null Credentials, and then the response carries no credential_set.
    // Swap takes over the contents of the message, which is dropped afterwards, without a deep
    // copy.
    if (*set) resp.mutable_credential_set()->Swap(set->get());
    return resp;
  }

  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override {
    std::shared_ptr<Secret> secret;
    RecordPtr integ, sc;
    RETURN_IF_ERROR(Prepare(req, &Secret::Commit, "commit", false, &secret, &integ, &sc));
    // The staged set is optional here: CredentialSetFromProto turns a missing one into null, so a
    // provider without a Stage step can still commit.
    CommitParameters p{req.operation_id(), integ, sc, req.identity_token(),
                       CredentialSetFromProto(req.has_credential_set() ? &req.credential_set() : nullptr)};
    auto r = secret->Commit(ctx, p);
    if (!r.ok()) return StepError(r.error(), "commit");
    auto set = CredentialSetToProto(r->Credentials);
    if (!set.ok()) return StatusErr(Code::Internal, "failed to translate credential set");
    credentials::CommitResponse resp;
    if (*set) resp.mutable_credential_set()->Swap(set->get());
    return resp;
  }

  base::Result<credentials::TestResponse> Test(const base::Context& ctx,
                                               const credentials::TestRequest& req) override {
    std::shared_ptr<Secret> secret;
    RecordPtr integ, sc;
    // Passing true makes Prepare refuse a request without a set, so Credentials is never null in
    // the test step. A set that is present but empty is accepted.
    RETURN_IF_ERROR(Prepare(req, &Secret::Test, "test", true, &secret, &integ, &sc));
    TestParameters p{req.operation_id(), integ, sc, req.identity_token(),
                     CredentialSetFromProto(&req.credential_set())};
    auto r = secret->Test(ctx, p);
    if (!r.ok()) return StepError(r.error(), "test");
    credentials::TestResponse resp;
    resp.set_active(r->Active);
    return resp;
  }

  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override {
    std::shared_ptr<Secret> secret;
    RecordPtr integ, sc;
    RETURN_IF_ERROR(Prepare(req, &Secret::Revoke, "revoke", false, &secret, &integ, &sc));
    std::shared_ptr<CredentialSetInternalData> internal;
    if (req.has_credential_set()) {
      // Revoke gets the internal data alone; the values and audit data of the set are not passed
      // to it.
      internal = std::make_shared<CredentialSetInternalData>(StructToMap(req.credential_set().internal_data()));
    }
    RevokeParameters p{req.operation_id(), integ, sc, req.identity_token(), internal};
    auto r = secret->Revoke(ctx, p);
    if (!r.ok()) return StepError(r.error(), "revoke");
    return credentials::RevokeResponse();
  }

 private:
  std::shared_ptr<Integration> integration_;
};

// Used for the optional schema of a secret type, so s must not be null. The caller puts the type's
// name before the message.
base::Error CheckSchema(const std::shared_ptr<ConfigSchema>& s) {
  if (s->Version == 0) return base::New("no schema version provided");
  if (!s->GoStruct) return base::New("no integration config go structure");
  return nullptr;
}

}  // namespace

std::string_view String(Capability c) {
  switch (c) {
    case Capability::Rotation:
      return "rotation";
    case Capability::Dynamic:
      return "dynamic";
    case Capability::Sync:
      return "sync";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers that
  // check switches can point out a newly added capability.
  return "";
}

credentials::Capability::Enum ToProto(Capability c) {
  switch (c) {
    case Capability::Rotation:
      return credentials::Capability::ROTATION;
    case Capability::Dynamic:
      return credentials::Capability::DYNAMIC;
    case Capability::Sync:
      return credentials::Capability::SYNC;
  }
  return credentials::Capability::UNSPECIFIED;
}

// Stops at the first problem. Secret types are visited in the order of their names, so when two
// are faulty the one that sorts first is reported.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewIntegrationFramework(
    std::shared_ptr<Integration> integration) {
  if (!integration) return base::New("integration details not set");
  if (integration->Name.empty()) return base::New("no name provided");
  if (!integration->ConfigSchema) return base::New("no integration config defined");
  if (integration->ConfigSchema->Version == 0) return base::New("no schema version provided");
  if (!integration->ConfigSchema->GoStruct) return base::New("no integration config go structure");
  if (integration->SecretTypes.empty()) return base::New("no secret types provided");
  for (const auto& [name, secret] : integration->SecretTypes) {
    base::Error err;
    // A null secret is reported like one without capabilities. Testing it first also protects the
    // branches below, which dereference the pointer.
    if (!secret || secret->Capabilities.empty()) {
      err = base::New("no capability provided");
    } else if (!secret->Commit) {
      err = base::New("commit not implemented");
    } else if (secret->ConfigSchema) {
      err = CheckSchema(secret->ConfigSchema);
    }
    if (err) return base::Errorf("%s: %w", name, err);
  }
  return std::shared_ptr<credentials::CredentialLifecycleServiceServer>(
      std::make_shared<Framework>(std::move(integration)));
}

// A null set is not an error: the result is ok and holds a null pointer, so callers check both.
// The two maps are converted before the message is created, and a value that can't be converted
// yields an error instead of a partial set.
base::Result<std::shared_ptr<credentials::CredentialSet>> CredentialSetToProto(const CredentialSetPtr& set) {
  if (!set) return std::shared_ptr<credentials::CredentialSet>();
  auto internal = MapToStruct(set->InternalData);
  if (!internal.ok()) return internal.error();
  auto audit = MapToStruct(set->AuditData);
  if (!audit.ok()) return audit.error();
  auto msg = std::make_shared<credentials::CredentialSet>();
  *msg->mutable_internal_data() = std::move(*internal);
  for (const auto& [k, v] : set->Values) (*msg->mutable_values())[k] = v;
  *msg->mutable_audit_data() = std::move(*audit);
  return msg;
}

// Copies everything out of msg, so the returned set stays valid after the request is gone.
CredentialSetPtr CredentialSetFromProto(const credentials::CredentialSet* msg) {
  if (msg == nullptr) return nullptr;
  auto set = std::make_shared<CredentialSet>();
  for (const auto& [k, v] : msg->values()) set->Values[k] = v;
  set->InternalData = StructToMap(msg->internal_data());
  set->AuditData = StructToMap(msg->audit_data());
  return set;
}

}  // namespace credentialprovider::sdk
