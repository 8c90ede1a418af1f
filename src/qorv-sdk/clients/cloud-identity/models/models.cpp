/*
 * Gives the records of the identity API their checks, their JSON form and their debugging text, by
 * handing member after member to helpers in restruntime. An answer comes in through FromJSON of
 * the caller-identity response, which reads the principal and, within it, the group, service and
 * user records. Reading stops at the first error, while the checks gather their outcomes through
 * Collect. No FromJSON here calls Validate, so a caller that wants the checks runs them itself. A
 * new member has to be added to ToJSON, FromJSON and GoFormat alike, as no shared table of members
 * ties them together.
 */
#include "qorv-sdk/clients/cloud-identity/models/models.h"

namespace qorvsdk::clients::cloudidentity::models {

namespace rt = restruntime;
using rt::Value;

// Enumerations.

#define ENUM_VALUES(T, ...)                                                          \
  const std::vector<std::string>& T::Values() {                                      \
    static const std::vector<std::string> v = {__VA_ARGS__};                         \
    return v;                                                                        \
  }                                                                                  \
  base::Error T::Validate(const RegistryPtr&) const { return rt::ValidateEnumValue(value, Values()); }

// Each use defines Values and Validate for one enumeration. The list is a function-local static:
// built on the first call, initialised once even with several threads, and returned by reference.
// Validate compares against this list, so a new value of the API has to be added here as well.
ENUM_VALUES(QuillmarnCloudIamPrincipalType, "PRINCIPAL_TYPE_UNSPECIFIED", "PRINCIPAL_TYPE_USER", "PRINCIPAL_TYPE_SERVICE",
            "PRINCIPAL_TYPE_GROUP", "PRINCIPAL_TYPE_INTERNAL_OPERATOR")
ENUM_VALUES(QuillmarnCloudIamUserPrincipalIdentityType, "UNSET", "SOCIAL_GITHUB", "EMAIL_PASSWORD", "SAMLP",
            "QUILLMARN_SSO")
ENUM_VALUES(QuillmarnCloudIamGetMFAStatusResponseMFAStatus, "UNSET", "ENABLED", "DISABLED", "UNKNOWN")
ENUM_VALUES(QuillmarnCloudIamGroupMemberPrincipalType, "GROUP_MEMBER_PRINCIPAL_TYPE_UNSPECIFIED",
            "GROUP_MEMBER_PRINCIPAL_TYPE_USER")
ENUM_VALUES(QuillmarnCloudIamListOrganizationServicePrincipalsRequestIncludeLevels, "UNSET", "ALL", "PROJECTS")
ENUM_VALUES(QuillmarnCloudIamOrganizationInvitationState, "PENDING", "ACCEPTED")
ENUM_VALUES(QuillmarnCloudIamPrincipalView, "PRINCIPAL_VIEW_UNSPECIFIED", "PRINCIPAL_VIEW_BASIC", "PRINCIPAL_VIEW_FULL")
ENUM_VALUES(QuillmarnCloudIamSSOType, "UNSET", "SAML", "OIDC")
ENUM_VALUES(QuillmarnCloudIamServicePrincipalKeyState, "UNSET", "CREATING", "ACTIVE", "DELETING")
ENUM_VALUES(QuillmarnCloudIamVerifyDomainOwnershipResponseReasonDomainOwnershipUnverified, "UNSET", "NO_TXT_RECORD",
            "NO_SUCH_HOST", "ALREADY_IN_USE")
#undef ENUM_VALUES

// QuillmarnCloudIamServicePrincipal

base::Error QuillmarnCloudIamServicePrincipal::Validate(const RegistryPtr& formats) const {
  // The date is the one member with a rule; the texts, IDs included, go unchecked.
  return rt::Collect({rt::ValidateDateTime("created_at", CreatedAt, formats)});
}
base::Error QuillmarnCloudIamServicePrincipal::ContextValidate(const base::Context&, const RegistryPtr&) const {
  // Nothing nested to pass the context on to.
  return nullptr;
}
Value QuillmarnCloudIamServicePrincipal::ToJSON() const {
  Value j = Value::Object();
  rt::WriteDateTime(j, "created_at", CreatedAt);
  rt::WriteText(j, "id", ID);
  rt::WriteText(j, "name", Name);
  rt::WriteText(j, "organization_id", OrganizationID);
  rt::WriteText(j, "project_id", ProjectID);
  rt::WriteText(j, "resource_name", ResourceName);
  return j;
}
base::Error QuillmarnCloudIamServicePrincipal::FromJSON(const Value& j) {
  bool object = false;
  // Two outcomes are kept apart: a refused value returns an error, while one that is accepted
  // without being an object leaves object false, and the record keeps the members it had.
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  // Members are read in a fixed order and the first error ends it. With "created_at": "word" the
  // read fails here and the ID and names stay as they were; with an error at "project_id" the four
  // members before it have already been read. A record whose FromJSON failed may therefore be half
  // filled.
  RETURN_IF_ERROR(rt::ReadDateTime(j, kName, "created_at", &CreatedAt));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "id", &ID));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "name", &Name));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "organization_id", &OrganizationID));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "project_id", &ProjectID));
  return rt::ReadText(j, kName, "resource_name", &ResourceName);
}
std::string QuillmarnCloudIamServicePrincipal::GoFormat(char, bool plus, bool) const {
  // The labels are the member names, not the JSON keys: CreatedAt here, created_at in JSON. Only
  // plus reaches FmtRecord; the other two arguments are unnamed and ignored.
  return rt::FmtRecord({{"CreatedAt", rt::FmtDateTime(CreatedAt)},
                        {"ID", rt::FmtText(ID)},
                        {"Name", rt::FmtText(Name)},
                        {"OrganizationID", rt::FmtText(OrganizationID)},
                        {"ProjectID", rt::FmtText(ProjectID)},
                        {"ResourceName", rt::FmtText(ResourceName)}},
                       plus);
}

// QuillmarnCloudIamGroup

base::Error QuillmarnCloudIamGroup::Validate(const RegistryPtr& formats) const {
  // Both checks run before Collect is called, since a braced list evaluates all its elements
  // first; a bad created_at does not keep updated_at from being checked.
  return rt::Collect(
      {rt::ValidateDateTime("created_at", CreatedAt, formats), rt::ValidateDateTime("updated_at", UpdatedAt, formats)});
}
base::Error QuillmarnCloudIamGroup::ContextValidate(const base::Context&, const RegistryPtr&) const { return nullptr; }
Value QuillmarnCloudIamGroup::ToJSON() const {
  Value j = Value::Object();
  // The keys must match the ones FromJSON looks up, or a record written here would not read back
  // the same.
  rt::WriteDateTime(j, "created_at", CreatedAt);
  rt::WriteText(j, "description", Description);
  rt::WriteText(j, "display_name", DisplayName);
  rt::WriteInt32(j, "member_count", MemberCount);
  rt::WriteText(j, "resource_id", ResourceID);
  rt::WriteText(j, "resource_name", ResourceName);
  rt::WriteBool(j, "scim_synchronized", ScimSynchronized);
  rt::WriteDateTime(j, "updated_at", UpdatedAt);
  return j;
}
base::Error QuillmarnCloudIamGroup::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  RETURN_IF_ERROR(rt::ReadDateTime(j, kName, "created_at", &CreatedAt));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "description", &Description));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "display_name", &DisplayName));
  RETURN_IF_ERROR(rt::ReadInt32(j, kName, "member_count", &MemberCount));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "resource_id", &ResourceID));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "resource_name", &ResourceName));
  RETURN_IF_ERROR(rt::ReadBool(j, kName, "scim_synchronized", &ScimSynchronized));
  return rt::ReadDateTime(j, kName, "updated_at", &UpdatedAt);
}
std::string QuillmarnCloudIamGroup::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord({{"CreatedAt", rt::FmtDateTime(CreatedAt)},
                        {"Description", rt::FmtText(Description)},
                        {"DisplayName", rt::FmtText(DisplayName)},
                        {"MemberCount", rt::FmtInt(MemberCount)},
                        {"ResourceID", rt::FmtText(ResourceID)},
                        {"ResourceName", rt::FmtText(ResourceName)},
                        {"ScimSynchronized", rt::FmtBool(ScimSynchronized)},
                        {"UpdatedAt", rt::FmtDateTime(UpdatedAt)}},
                       plus);
}

// QuillmarnCloudIamUserPrincipal

base::Error QuillmarnCloudIamUserPrincipal::Validate(const RegistryPtr& formats) const {
  // identity_type and identity_types are separate members, and neither is checked against the
  // other: a single type missing from the list raises nothing here.
  return rt::Collect({rt::ValidateEnum("identity_type", IdentityType, formats),
                      rt::ValidateEnumList("identity_types", IdentityTypes, formats),
                      rt::ValidateDateTimeRef("glc_synchronized_at", GlcSynchronizedAt, formats)});
}
base::Error QuillmarnCloudIamUserPrincipal::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  // Only the enumerations get the context; the date is covered by Validate alone.
  return rt::Collect({rt::ContextValidateRef("identity_type", IdentityType, ctx, formats),
                      rt::ContextValidateList("identity_types", IdentityTypes, ctx, formats)});
}
Value QuillmarnCloudIamUserPrincipal::ToJSON() const {
  Value j = Value::Object();
  rt::WriteText(j, "email", Email);
  rt::WriteText(j, "full_name", FullName);
  rt::WriteText(j, "id", ID);
  rt::WriteEnum(j, "identity_type", IdentityType);
  rt::WriteEnumList(j, "identity_types", IdentityTypes);
  rt::WriteBool(j, "scim_synchronized", ScimSynchronized);
  rt::WriteText(j, "subject", Subject);
  // This date goes through the Ref helpers in checking, writing and reading, where created_at of
  // the other records uses the plain ones; a change to how it is held has to touch all three
  // places.
  rt::WriteDateTimeRef(j, "glc_synchronized_at", GlcSynchronizedAt);
  return j;
}
base::Error QuillmarnCloudIamUserPrincipal::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  RETURN_IF_ERROR(rt::ReadText(j, kName, "email", &Email));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "full_name", &FullName));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "id", &ID));
  RETURN_IF_ERROR(rt::ReadEnum(j, kName, "identity_type", &IdentityType));
  RETURN_IF_ERROR(rt::ReadEnumList(j, kName, "identity_types", &IdentityTypes));
  RETURN_IF_ERROR(rt::ReadBool(j, kName, "scim_synchronized", &ScimSynchronized));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "subject", &Subject));
  return rt::ReadDateTimeRef(j, kName, "glc_synchronized_at", &GlcSynchronizedAt);
}
std::string QuillmarnCloudIamUserPrincipal::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord({{"Email", rt::FmtText(Email)},
                        {"FullName", rt::FmtText(FullName)},
                        {"ID", rt::FmtText(ID)},
                        {"IdentityType", rt::FmtRef(IdentityType)},
                        {"IdentityTypes", rt::FmtRefList(IdentityTypes)},
                        {"ScimSynchronized", rt::FmtBool(ScimSynchronized)},
                        {"Subject", rt::FmtText(Subject)},
                        {"GlcSynchronizedAt", rt::FmtRef(GlcSynchronizedAt)}},
                       plus);
}

// QuillmarnCloudIamPrincipal

base::Error QuillmarnCloudIamPrincipal::Validate(const RegistryPtr& formats) const {
  // Nested records are checked along with the type, while id and group_ids have no rule. No check
  // ties the type to the presence of service, group or user, so code that goes through Service has
  // to test the pointer itself and not rely on PRINCIPAL_TYPE_SERVICE.
  return rt::Collect({rt::ValidateRecord("group", Group, formats), rt::ValidateRecord("service", Service, formats),
                      rt::ValidateEnum("type", Type, formats), rt::ValidateRecord("user", User, formats)});
}
base::Error QuillmarnCloudIamPrincipal::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  return rt::Collect({rt::ContextValidateRef("group", Group, ctx, formats),
                      rt::ContextValidateRef("service", Service, ctx, formats),
                      rt::ContextValidateRef("type", Type, ctx, formats),
                      rt::ContextValidateRef("user", User, ctx, formats)});
}
Value QuillmarnCloudIamPrincipal::ToJSON() const {
  Value j = Value::Object();
  // group, service and user are written side by side, each from its own pointer; type does not
  // choose among them.
  rt::WriteRecord(j, "group", Group);
  rt::WriteTextList(j, "group_ids", GroupIds);
  rt::WriteText(j, "id", ID);
  rt::WriteRecord(j, "service", Service);
  rt::WriteEnum(j, "type", Type);
  rt::WriteRecord(j, "user", User);
  return j;
}
base::Error QuillmarnCloudIamPrincipal::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  RETURN_IF_ERROR(rt::ReadRecord(j, kName, "group", &Group));
  RETURN_IF_ERROR(rt::ReadTextList(j, kName, "group_ids", &GroupIds));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "id", &ID));
  // An error inside a nested record ends this read too. With "created_at": "word" in service, the
  // read stops at this member: group, group_ids and id have been read by then, while type and user
  // have not.
  RETURN_IF_ERROR(rt::ReadRecord(j, kName, "service", &Service));
  RETURN_IF_ERROR(rt::ReadEnum(j, kName, "type", &Type));
  return rt::ReadRecord(j, kName, "user", &User);
}
std::string QuillmarnCloudIamPrincipal::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord({{"Group", rt::FmtRef(Group)},
                        {"GroupIds", rt::FmtTextList(GroupIds)},
                        {"ID", rt::FmtText(ID)},
                        {"Service", rt::FmtRef(Service)},
                        {"Type", rt::FmtRef(Type)},
                        {"User", rt::FmtRef(User)}},
                       plus);
}

// QuillmarnCloudIamGetCallerIdentityResponse

base::Error QuillmarnCloudIamGetCallerIdentityResponse::Validate(const RegistryPtr& formats) const {
  return rt::Collect({rt::ValidateRecord("principal", Principal, formats)});
}
base::Error QuillmarnCloudIamGetCallerIdentityResponse::ContextValidate(const base::Context& ctx,
                                                                        const RegistryPtr& formats) const {
  return rt::Collect({rt::ContextValidateRef("principal", Principal, ctx, formats)});
}
Value QuillmarnCloudIamGetCallerIdentityResponse::ToJSON() const {
  Value j = Value::Object();
  rt::WriteRecord(j, "principal", Principal);
  return j;
}
base::Error QuillmarnCloudIamGetCallerIdentityResponse::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  // Members are looked up by key, so keys nobody asks for cause no error; a principal with
  // "extra": 1 beside its ID still reads.
  return rt::ReadRecord(j, kName, "principal", &Principal);
}
std::string QuillmarnCloudIamGetCallerIdentityResponse::GoFormat(char, bool plus, bool) const {
  // The nested principal shows as an address, not as its contents, so the payload in the text of a
  // 200 answer begins with &{Principal:0x and does not list the IDs inside.
  return rt::FmtRecord({{"Principal", rt::FmtRef(Principal)}}, plus);
}

}  // namespace qorvsdk::clients::cloudidentity::models
