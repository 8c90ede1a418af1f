#include "qorv-sdk/clients/cloud-identity/models/models.h"

#include "base/fmt.h"

namespace qorvsdk::clients::cloudidentity::models {

namespace rt = restruntime;

namespace {

std::string Ptr(const void* p) { return p ? rt::PointerText(p) : "<nil>"; }

base::Error NotObject(const char* type) {
  return base::Errorf("json: cannot unmarshal into Go value of type models.%s", type);
}

template <class T>
base::Error ReadRef(const JSON& j, const char* key, std::shared_ptr<T>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  auto v = std::make_shared<T>();
  RETURN_IF_ERROR(v->FromJSON(*it));
  *out = v;
  return nullptr;
}

template <class E>
base::Error ReadEnum(const JSON& j, const char* key, std::shared_ptr<E>* out) {
  std::string s;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  RETURN_IF_ERROR(rt::ReadString(j, key, &s));
  *out = std::make_shared<E>(E{s});
  return nullptr;
}

void DateTimeCheck(std::vector<base::Error>& errs, const char* key, const DateTime& d, const RegistryPtr& formats) {
  if (d.IsZero()) return;
  if (auto err = rt::FormatOf(key, "body", "date-time", d.String(), formats)) errs.push_back(err);
}

template <class T>
void RefCheck(std::vector<base::Error>& errs, const char* key, const std::shared_ptr<T>& p, const RegistryPtr& formats) {
  if (!p) return;
  if (auto err = p->Validate(formats)) errs.push_back(rt::Prefix(err, key));
}

template <class T>
void RefContextCheck(std::vector<base::Error>& errs, const char* key, const std::shared_ptr<T>& p,
                     const base::Context& ctx, const RegistryPtr& formats) {
  if (!p) return;
  if (auto err = p->ContextValidate(ctx, formats)) errs.push_back(rt::Prefix(err, key));
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Enumerations.

#define ENUM_VALUES(T, ...)                                                          \
  const std::vector<std::string>& T::Values() {                                      \
    static const std::vector<std::string> v = {__VA_ARGS__};                         \
    return v;                                                                        \
  }                                                                                  \
  base::Error T::Validate(const RegistryPtr&) const { return rt::EnumCheck("", "body", value, Values()); }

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
  std::vector<base::Error> errs;
  DateTimeCheck(errs, "created_at", CreatedAt, formats);
  return rt::CompositeValidationError(std::move(errs));
}
base::Error QuillmarnCloudIamServicePrincipal::ContextValidate(const base::Context&, const RegistryPtr&) const {
  return nullptr;
}
OrderedJSON QuillmarnCloudIamServicePrincipal::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  j["created_at"] = CreatedAt.String();
  rt::WriteString(j, "id", ID);
  rt::WriteString(j, "name", Name);
  rt::WriteString(j, "organization_id", OrganizationID);
  rt::WriteString(j, "project_id", ProjectID);
  rt::WriteString(j, "resource_name", ResourceName);
  return j;
}
base::Error QuillmarnCloudIamServicePrincipal::FromJSON(const JSON& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return NotObject("QuillmarnCloudIamServicePrincipal");
  RETURN_IF_ERROR(rt::ReadDateTime(j, "created_at", &CreatedAt));
  RETURN_IF_ERROR(rt::ReadString(j, "id", &ID));
  RETURN_IF_ERROR(rt::ReadString(j, "name", &Name));
  RETURN_IF_ERROR(rt::ReadString(j, "organization_id", &OrganizationID));
  RETURN_IF_ERROR(rt::ReadString(j, "project_id", &ProjectID));
  return rt::ReadString(j, "resource_name", &ResourceName);
}
std::string QuillmarnCloudIamServicePrincipal::GoFormat(char, bool, bool) const {
  return "{CreatedAt:" + CreatedAt.String() + " ID:" + ID + " Name:" + Name + " OrganizationID:" + OrganizationID +
         " ProjectID:" + ProjectID + " ResourceName:" + ResourceName + "}";
}

// QuillmarnCloudIamGroup

base::Error QuillmarnCloudIamGroup::Validate(const RegistryPtr& formats) const {
  std::vector<base::Error> errs;
  DateTimeCheck(errs, "created_at", CreatedAt, formats);
  DateTimeCheck(errs, "updated_at", UpdatedAt, formats);
  return rt::CompositeValidationError(std::move(errs));
}
base::Error QuillmarnCloudIamGroup::ContextValidate(const base::Context&, const RegistryPtr&) const { return nullptr; }
OrderedJSON QuillmarnCloudIamGroup::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  j["created_at"] = CreatedAt.String();
  rt::WriteString(j, "description", Description);
  rt::WriteString(j, "display_name", DisplayName);
  rt::WriteInt(j, "member_count", MemberCount);
  rt::WriteString(j, "resource_id", ResourceID);
  rt::WriteString(j, "resource_name", ResourceName);
  rt::WriteBool(j, "scim_synchronized", ScimSynchronized);
  j["updated_at"] = UpdatedAt.String();
  return j;
}
base::Error QuillmarnCloudIamGroup::FromJSON(const JSON& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return NotObject("QuillmarnCloudIamGroup");
  RETURN_IF_ERROR(rt::ReadDateTime(j, "created_at", &CreatedAt));
  RETURN_IF_ERROR(rt::ReadString(j, "description", &Description));
  RETURN_IF_ERROR(rt::ReadString(j, "display_name", &DisplayName));
  RETURN_IF_ERROR(rt::ReadInt32(j, "member_count", &MemberCount));
  RETURN_IF_ERROR(rt::ReadString(j, "resource_id", &ResourceID));
  RETURN_IF_ERROR(rt::ReadString(j, "resource_name", &ResourceName));
  RETURN_IF_ERROR(rt::ReadBool(j, "scim_synchronized", &ScimSynchronized));
  return rt::ReadDateTime(j, "updated_at", &UpdatedAt);
}
std::string QuillmarnCloudIamGroup::GoFormat(char, bool, bool) const {
  return "{CreatedAt:" + CreatedAt.String() + " Description:" + Description + " DisplayName:" + DisplayName +
         " MemberCount:" + std::to_string(MemberCount) + " ResourceID:" + ResourceID + " ResourceName:" +
         ResourceName + " ScimSynchronized:" + Bool(ScimSynchronized) + " UpdatedAt:" + UpdatedAt.String() + "}";
}

// QuillmarnCloudIamUserPrincipal

base::Error QuillmarnCloudIamUserPrincipal::Validate(const RegistryPtr& formats) const {
  std::vector<base::Error> errs;
  RefCheck(errs, "identity_type", IdentityType, formats);
  if (IdentityTypes) {
    for (size_t i = 0; i < IdentityTypes->size(); i++) {
      const auto& e = (*IdentityTypes)[i];
      if (!e) continue;
      if (auto err = e->Validate(formats)) {
        errs.push_back(rt::Prefix(err, "identity_types." + std::to_string(i)));
        break;
      }
    }
  }
  if (GlcSynchronizedAt) DateTimeCheck(errs, "glc_synchronized_at", *GlcSynchronizedAt, formats);
  return rt::CompositeValidationError(std::move(errs));
}
base::Error QuillmarnCloudIamUserPrincipal::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  std::vector<base::Error> errs;
  RefContextCheck(errs, "identity_type", IdentityType, ctx, formats);
  if (IdentityTypes) {
    for (size_t i = 0; i < IdentityTypes->size(); i++) {
      const auto& e = (*IdentityTypes)[i];
      if (!e) continue;
      if (auto err = e->ContextValidate(ctx, formats)) {
        errs.push_back(rt::Prefix(err, "identity_types." + std::to_string(i)));
        break;
      }
    }
  }
  return rt::CompositeValidationError(std::move(errs));
}
OrderedJSON QuillmarnCloudIamUserPrincipal::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  rt::WriteString(j, "email", Email);
  rt::WriteString(j, "full_name", FullName);
  rt::WriteString(j, "id", ID);
  if (IdentityType) j["identity_type"] = IdentityType->value;
  if (!IdentityTypes) {
    j["identity_types"] = nullptr;
  } else {
    OrderedJSON arr = OrderedJSON::array();
    for (const auto& e : *IdentityTypes) arr.push_back(e ? OrderedJSON(e->value) : OrderedJSON());
    j["identity_types"] = arr;
  }
  rt::WriteBool(j, "scim_synchronized", ScimSynchronized);
  rt::WriteString(j, "subject", Subject);
  if (GlcSynchronizedAt) j["glc_synchronized_at"] = GlcSynchronizedAt->String();
  return j;
}
base::Error QuillmarnCloudIamUserPrincipal::FromJSON(const JSON& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return NotObject("QuillmarnCloudIamUserPrincipal");
  RETURN_IF_ERROR(rt::ReadString(j, "email", &Email));
  RETURN_IF_ERROR(rt::ReadString(j, "full_name", &FullName));
  RETURN_IF_ERROR(rt::ReadString(j, "id", &ID));
  RETURN_IF_ERROR(ReadEnum(j, "identity_type", &IdentityType));
  if (auto it = j.find("identity_types"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return NotObject("QuillmarnCloudIamUserPrincipalIdentityType");
    std::vector<std::shared_ptr<QuillmarnCloudIamUserPrincipalIdentityType>> v;
    for (const auto& e : *it) {
      if (e.is_null()) {
        v.push_back(nullptr);
      } else if (e.is_string()) {
        v.push_back(std::make_shared<QuillmarnCloudIamUserPrincipalIdentityType>(
            QuillmarnCloudIamUserPrincipalIdentityType{e.get<std::string>()}));
      } else {
        return NotObject("QuillmarnCloudIamUserPrincipalIdentityType");
      }
    }
    IdentityTypes = std::move(v);
  }
  RETURN_IF_ERROR(rt::ReadBool(j, "scim_synchronized", &ScimSynchronized));
  RETURN_IF_ERROR(rt::ReadString(j, "subject", &Subject));
  if (auto it = j.find("glc_synchronized_at"); it != j.end() && !it->is_null()) {
    auto d = std::make_shared<DateTime>();
    RETURN_IF_ERROR(rt::ReadDateTime(j, "glc_synchronized_at", d.get()));
    GlcSynchronizedAt = d;
  }
  return nullptr;
}
std::string QuillmarnCloudIamUserPrincipal::GoFormat(char, bool, bool) const {
  std::string types = "[";
  if (IdentityTypes) {
    for (size_t i = 0; i < IdentityTypes->size(); i++) types += (i ? " " : "") + Ptr((*IdentityTypes)[i].get());
  }
  types += "]";
  return "{Email:" + Email + " FullName:" + FullName + " ID:" + ID + " IdentityType:" + Ptr(IdentityType.get()) +
         " IdentityTypes:" + types + " ScimSynchronized:" + Bool(ScimSynchronized) + " Subject:" + Subject +
         " GlcSynchronizedAt:" + Ptr(GlcSynchronizedAt.get()) + "}";
}

// QuillmarnCloudIamPrincipal

base::Error QuillmarnCloudIamPrincipal::Validate(const RegistryPtr& formats) const {
  std::vector<base::Error> errs;
  RefCheck(errs, "group", Group, formats);
  RefCheck(errs, "service", Service, formats);
  RefCheck(errs, "type", Type, formats);
  RefCheck(errs, "user", User, formats);
  return rt::CompositeValidationError(std::move(errs));
}
base::Error QuillmarnCloudIamPrincipal::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  std::vector<base::Error> errs;
  RefContextCheck(errs, "group", Group, ctx, formats);
  RefContextCheck(errs, "service", Service, ctx, formats);
  RefContextCheck(errs, "type", Type, ctx, formats);
  RefContextCheck(errs, "user", User, ctx, formats);
  return rt::CompositeValidationError(std::move(errs));
}
OrderedJSON QuillmarnCloudIamPrincipal::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  if (Group) j["group"] = Group->ToJSON();
  if (GroupIds) j["group_ids"] = *GroupIds;
  else j["group_ids"] = nullptr;
  rt::WriteString(j, "id", ID);
  if (Service) j["service"] = Service->ToJSON();
  if (Type) j["type"] = Type->value;
  if (User) j["user"] = User->ToJSON();
  return j;
}
base::Error QuillmarnCloudIamPrincipal::FromJSON(const JSON& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return NotObject("QuillmarnCloudIamPrincipal");
  RETURN_IF_ERROR(ReadRef(j, "group", &Group));
  RETURN_IF_ERROR(rt::ReadStringList(j, "group_ids", &GroupIds));
  RETURN_IF_ERROR(rt::ReadString(j, "id", &ID));
  RETURN_IF_ERROR(ReadRef(j, "service", &Service));
  RETURN_IF_ERROR(ReadEnum(j, "type", &Type));
  return ReadRef(j, "user", &User);
}
std::string QuillmarnCloudIamPrincipal::GoFormat(char, bool, bool) const {
  std::string ids = "[";
  if (GroupIds) {
    for (size_t i = 0; i < GroupIds->size(); i++) ids += (i ? " " : "") + (*GroupIds)[i];
  }
  ids += "]";
  return "{Group:" + Ptr(Group.get()) + " GroupIds:" + ids + " ID:" + ID + " Service:" + Ptr(Service.get()) +
         " Type:" + Ptr(Type.get()) + " User:" + Ptr(User.get()) + "}";
}

// QuillmarnCloudIamGetCallerIdentityResponse

base::Error QuillmarnCloudIamGetCallerIdentityResponse::Validate(const RegistryPtr& formats) const {
  std::vector<base::Error> errs;
  RefCheck(errs, "principal", Principal, formats);
  return rt::CompositeValidationError(std::move(errs));
}
base::Error QuillmarnCloudIamGetCallerIdentityResponse::ContextValidate(const base::Context& ctx,
                                                                        const RegistryPtr& formats) const {
  std::vector<base::Error> errs;
  RefContextCheck(errs, "principal", Principal, ctx, formats);
  return rt::CompositeValidationError(std::move(errs));
}
OrderedJSON QuillmarnCloudIamGetCallerIdentityResponse::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  if (Principal) j["principal"] = Principal->ToJSON();
  return j;
}
base::Error QuillmarnCloudIamGetCallerIdentityResponse::FromJSON(const JSON& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return NotObject("QuillmarnCloudIamGetCallerIdentityResponse");
  return ReadRef(j, "principal", &Principal);
}
std::string QuillmarnCloudIamGetCallerIdentityResponse::GoFormat(char, bool, bool) const {
  return "{Principal:" + Ptr(Principal.get()) + "}";
}

}  // namespace qorvsdk::clients::cloudidentity::models
