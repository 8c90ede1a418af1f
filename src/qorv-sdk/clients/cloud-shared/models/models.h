// Records and enumerations shared by the platform's REST APIs: the RPC error
// status and the resource location link. They stand on the REST runtime's
// model support (qorv-sdk/restruntime/model.h), as every REST model does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "qorv-sdk/restruntime/model.h"

namespace qorvsdk::clients::cloudshared::models {

using restruntime::RegistryPtr;

// The operations of every record.
#define QORV_SHARED_RECORD_OPS(T)                                                                         \
  static constexpr const char* kName = #T;                                                                \
  base::Error Validate(const RegistryPtr& formats) const;                                                 \
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;                \
  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }          \
  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }   \
  restruntime::Value ToJSON() const;                                                                      \
  base::Error FromJSON(const restruntime::Value& j);                                                      \
  std::string GoFormat(char verb, bool plus, bool sharp) const;

// One detail of a status: a type URL and the serialized message (base64 in JSON).
struct GoogleProtobufAny {
  std::string TypeURL;
  std::string Value;
  QORV_SHARED_RECORD_OPS(GoogleProtobufAny)
};

// The JSON form of an RPC error status.
struct GoogleRPCStatus {
  int32_t Code = 0;
  std::optional<std::vector<std::shared_ptr<GoogleProtobufAny>>> Details;  // absent: written as null
  std::string Message;
  // "%+v" gives "{Code:5 Details:[] Message:not found}".
  QORV_SHARED_RECORD_OPS(GoogleRPCStatus)
};

struct QuillmarnCloudLocationRegion {
  std::string Provider;
  std::string Region;
  QORV_SHARED_RECORD_OPS(QuillmarnCloudLocationRegion)
};

struct QuillmarnCloudLocationLocation {
  std::string OrganizationID;
  std::string ProjectID;
  std::shared_ptr<QuillmarnCloudLocationRegion> Region;
  QORV_SHARED_RECORD_OPS(QuillmarnCloudLocationLocation)
};

// A resource link: the gateway pool's link is sent to the broker as the JSON text
// of MarshalBinary.
struct QuillmarnCloudLocationLink {
  std::string Description;
  std::string ID;
  std::shared_ptr<QuillmarnCloudLocationLocation> Location;
  std::string Type;
  std::string UUID;
  QORV_SHARED_RECORD_OPS(QuillmarnCloudLocationLink)
};

#undef QORV_SHARED_RECORD_OPS

// Enumerations: text values checked against a fixed list.
struct GoogleProtobufNullValue {
  static constexpr const char* kName = "GoogleProtobufNullValue";
  std::string value;
  static const std::vector<std::string>& Values();  // "NULL_VALUE"
  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  std::shared_ptr<GoogleProtobufNullValue> Pointer() const { return std::make_shared<GoogleProtobufNullValue>(*this); }
};

struct QuillmarnCloudOperationOperationState {
  static constexpr const char* kName = "QuillmarnCloudOperationOperationState";
  std::string value;
  static const std::vector<std::string>& Values();  // PENDING RUNNING DONE QUEUED
  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  std::shared_ptr<QuillmarnCloudOperationOperationState> Pointer() const {
    return std::make_shared<QuillmarnCloudOperationOperationState>(*this);
  }
};

}  // namespace qorvsdk::clients::cloudshared::models
