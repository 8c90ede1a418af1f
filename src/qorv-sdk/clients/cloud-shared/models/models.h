// Records and enumerations shared by the platform's REST APIs: the RPC error
// status and the resource location link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "qorv-sdk/restruntime/model.h"

namespace qorvsdk::clients::cloudshared::models {

using restruntime::RegistryPtr;

// One detail of a status: a type URL and the serialized message (base64 in JSON).
struct GoogleProtobufAny {
  std::string TypeURL;
  std::string Value;

  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }
  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }
  restruntime::OrderedJSON ToJSON() const;
  base::Error FromJSON(const restruntime::JSON& j);
  std::string GoFormat(char verb, bool plus, bool sharp) const;
};

// The JSON form of an RPC error status.
struct GoogleRPCStatus {
  int32_t Code = 0;
  std::optional<std::vector<std::shared_ptr<GoogleProtobufAny>>> Details;  // absent: written as null
  std::string Message;

  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }
  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }
  restruntime::OrderedJSON ToJSON() const;
  base::Error FromJSON(const restruntime::JSON& j);
  // "{Code:5 Details:[] Message:not found}" (with plus) for "%+v".
  std::string GoFormat(char verb, bool plus, bool sharp) const;
};

struct QuillmarnCloudLocationRegion {
  std::string Provider;
  std::string Region;

  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }
  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }
  restruntime::OrderedJSON ToJSON() const;
  base::Error FromJSON(const restruntime::JSON& j);
  std::string GoFormat(char verb, bool plus, bool sharp) const;
};

struct QuillmarnCloudLocationLocation {
  std::string OrganizationID;
  std::string ProjectID;
  std::shared_ptr<QuillmarnCloudLocationRegion> Region;

  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }
  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }
  restruntime::OrderedJSON ToJSON() const;
  base::Error FromJSON(const restruntime::JSON& j);
  std::string GoFormat(char verb, bool plus, bool sharp) const;
};

// A resource link: the gateway pool's link is sent to the broker as the JSON text
// of MarshalBinary.
struct QuillmarnCloudLocationLink {
  std::string Description;
  std::string ID;
  std::shared_ptr<QuillmarnCloudLocationLocation> Location;
  std::string Type;
  std::string UUID;

  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }
  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }
  restruntime::OrderedJSON ToJSON() const;
  base::Error FromJSON(const restruntime::JSON& j);
  std::string GoFormat(char verb, bool plus, bool sharp) const;
};

// Enumerations: text values checked against a fixed list.
struct GoogleProtobufNullValue {
  std::string value;
  static const std::vector<std::string>& Values();  // "NULL_VALUE"
  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  std::shared_ptr<GoogleProtobufNullValue> Pointer() const { return std::make_shared<GoogleProtobufNullValue>(*this); }
};

struct QuillmarnCloudOperationOperationState {
  std::string value;
  static const std::vector<std::string>& Values();  // PENDING RUNNING DONE QUEUED
  base::Error Validate(const RegistryPtr& formats) const;
  base::Error ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const;
  std::shared_ptr<QuillmarnCloudOperationOperationState> Pointer() const {
    return std::make_shared<QuillmarnCloudOperationOperationState>(*this);
  }
};

}  // namespace qorvsdk::clients::cloudshared::models
