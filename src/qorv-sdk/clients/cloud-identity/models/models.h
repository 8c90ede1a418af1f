// Records and enumerations of the identity API: the caller-identity answer and
// the principals it describes. They stand on the REST runtime's model support
// (qorv-sdk/restruntime/model.h), as every REST model does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "qorv-sdk/restruntime/model.h"

namespace qorvsdk::clients::cloudidentity::models {

using restruntime::DateTime;
using restruntime::RegistryPtr;

// The common operations of every record.
#define QORV_IDENTITY_RECORD_OPS(T)                                                                       \
  static constexpr const char* kName = #T;                                                                \
  base::Error Validate(const RegistryPtr& formats) const;                                                 \
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;                \
  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }          \
  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }   \
  restruntime::Value ToJSON() const;                                                                      \
  base::Error FromJSON(const restruntime::Value& j);                                                      \
  std::string GoFormat(char verb, bool plus, bool sharp) const;

// An enumeration: a text whose allowed values form a fixed list.
#define QORV_IDENTITY_ENUM(T)                                                                    \
  struct T {                                                                                     \
    static constexpr const char* kName = #T;                                                     \
    std::string value;                                                                           \
    static const std::vector<std::string>& Values();                                             \
    base::Error Validate(const RegistryPtr& formats) const;                                      \
    base::Error ContextValidate(const base::Context&, const RegistryPtr&) const { return nullptr; } \
    std::shared_ptr<T> Pointer() const { return std::make_shared<T>(*this); }                    \
  };

// Each of these lines makes a separate struct, so one enumeration can't be passed where another is
// expected. The struct accepts any text, and only Validate compares it with Values(). Pointer()
// copies the struct, so a later change to the original doesn't reach the copy.
QORV_IDENTITY_ENUM(QuillmarnCloudIamPrincipalType)
QORV_IDENTITY_ENUM(QuillmarnCloudIamUserPrincipalIdentityType)
QORV_IDENTITY_ENUM(QuillmarnCloudIamGetMFAStatusResponseMFAStatus)
QORV_IDENTITY_ENUM(QuillmarnCloudIamGroupMemberPrincipalType)
QORV_IDENTITY_ENUM(QuillmarnCloudIamListOrganizationServicePrincipalsRequestIncludeLevels)
QORV_IDENTITY_ENUM(QuillmarnCloudIamOrganizationInvitationState)
QORV_IDENTITY_ENUM(QuillmarnCloudIamPrincipalView)
QORV_IDENTITY_ENUM(QuillmarnCloudIamSSOType)
QORV_IDENTITY_ENUM(QuillmarnCloudIamServicePrincipalKeyState)
QORV_IDENTITY_ENUM(QuillmarnCloudIamVerifyDomainOwnershipResponseReasonDomainOwnershipUnverified)

struct QuillmarnCloudIamServicePrincipal {
  // Held by value, so it can't be absent: a fresh record writes it as 0001-01-01T00:00:00.000Z,
  // while its empty texts are left out of the JSON.
  DateTime CreatedAt;
  std::string ID;
  std::string Name;
  std::string OrganizationID;
  std::string ProjectID;
  std::string ResourceName;
  // MarshalBinary and UnmarshalBinary come complete and hand this record to the runtime. The other
  // operations are only declared here, so a new record needs its own definitions of them.
  QORV_IDENTITY_RECORD_OPS(QuillmarnCloudIamServicePrincipal)
};

struct QuillmarnCloudIamGroup {
  DateTime CreatedAt;
  std::string Description;
  std::string DisplayName;
  // Limited to 32 bits: an answer with 4294967296 (2^32) makes UnmarshalBinary fail instead of
  // wrapping to 0.
  int32_t MemberCount = 0;
  std::string ResourceID;
  std::string ResourceName;
  bool ScimSynchronized = false;
  DateTime UpdatedAt;
  QORV_IDENTITY_RECORD_OPS(QuillmarnCloudIamGroup)
};

struct QuillmarnCloudIamUserPrincipal {
  std::string Email;
  std::string FullName;
  std::string ID;
  // A pointer, so that a missing type (null) can be told from one whose text is empty.
  std::shared_ptr<QuillmarnCloudIamUserPrincipalIdentityType> IdentityType;
  // Three states are possible: no list, an empty list, and a list with elements. Validate names a
  // refused element by its index from zero, as in "identity_types.1".
  std::optional<std::vector<std::shared_ptr<QuillmarnCloudIamUserPrincipalIdentityType>>> IdentityTypes;
  bool ScimSynchronized = false;
  std::string Subject;
  // Unlike the times held by value in the other records, this one can be null, so a missing time
  // differs from the zero time.
  std::shared_ptr<DateTime> GlcSynchronizedAt;
  QORV_IDENTITY_RECORD_OPS(QuillmarnCloudIamUserPrincipal)
};

// Nothing in the struct ties Type to Group, Service or User: a principal with both a service and a
// user and no type passes Validate. Copying a principal copies the pointers, so both copies share
// the records behind them.
struct QuillmarnCloudIamPrincipal {
  std::shared_ptr<QuillmarnCloudIamGroup> Group;
  // Without a value this is still written, as "group_ids":null, which is all that an empty
  // principal's JSON holds.
  std::optional<std::vector<std::string>> GroupIds;
  std::string ID;
  std::shared_ptr<QuillmarnCloudIamServicePrincipal> Service;
  // Null passes Validate, but an enumeration that is present with an empty text is refused.
  std::shared_ptr<QuillmarnCloudIamPrincipalType> Type;
  std::shared_ptr<QuillmarnCloudIamUserPrincipal> User;
  QORV_IDENTITY_RECORD_OPS(QuillmarnCloudIamPrincipal)
};

// The answer of the caller-identity operation.
struct QuillmarnCloudIamGetCallerIdentityResponse {
  // Stays null in a fresh answer, so test it before following it. Errors found below it carry its
  // key in their path, as in "principal.type".
  std::shared_ptr<QuillmarnCloudIamPrincipal> Principal;
  QORV_IDENTITY_RECORD_OPS(QuillmarnCloudIamGetCallerIdentityResponse)
};

#undef QORV_IDENTITY_RECORD_OPS
#undef QORV_IDENTITY_ENUM

}  // namespace qorvsdk::clients::cloudidentity::models
