#include "qorv-sdk/clients/cloud-shared/models/models.h"

#include "base/fmt.h"

namespace qorvsdk::clients::cloudshared::models {

using restruntime::JSON;
using restruntime::OrderedJSON;

// GoogleProtobufAny

base::Error GoogleProtobufAny::Validate(const RegistryPtr&) const { return nullptr; }
base::Error GoogleProtobufAny::ContextValidate(const base::Context&, const RegistryPtr&) const { return nullptr; }

OrderedJSON GoogleProtobufAny::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  restruntime::WriteString(j, "type_url", TypeURL);
  restruntime::WriteBytes(j, "value", Value);
  return j;
}

base::Error GoogleProtobufAny::FromJSON(const JSON& j) {
  if (!j.is_object() && !j.is_null()) return base::New("json: cannot unmarshal into GoogleProtobufAny: not an object");
  RETURN_IF_ERROR(restruntime::ReadString(j, "type_url", &TypeURL));
  return restruntime::ReadBytes(j, "value", &Value);
}

std::string GoogleProtobufAny::GoFormat(char, bool plus, bool) const {
  std::string bytes = "[";
  for (size_t i = 0; i < Value.size(); i++) {
    if (i) bytes += " ";
    bytes += std::to_string(static_cast<unsigned char>(Value[i]));
  }
  bytes += "]";
  if (plus) return "{TypeURL:" + TypeURL + " Value:" + bytes + "}";
  return "{" + TypeURL + " " + bytes + "}";
}

// GoogleRPCStatus

base::Error GoogleRPCStatus::Validate(const RegistryPtr& formats) const {
  if (Details) {
    for (const auto& d : *Details) {
      if (d) RETURN_IF_ERROR(d->Validate(formats));
    }
  }
  return nullptr;
}

base::Error GoogleRPCStatus::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  if (Details) {
    for (const auto& d : *Details) {
      if (d) RETURN_IF_ERROR(d->ContextValidate(ctx, formats));
    }
  }
  return nullptr;
}

OrderedJSON GoogleRPCStatus::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  restruntime::WriteInt(j, "code", Code);
  if (!Details) {
    j["details"] = nullptr;
  } else {
    OrderedJSON arr = OrderedJSON::array();
    for (const auto& d : *Details) arr.push_back(d ? d->ToJSON() : OrderedJSON());
    j["details"] = arr;
  }
  restruntime::WriteString(j, "message", Message);
  return j;
}

base::Error GoogleRPCStatus::FromJSON(const JSON& j) {
  if (!j.is_object() && !j.is_null()) return base::New("json: cannot unmarshal into GoogleRPCStatus: not an object");
  if (j.is_null()) return nullptr;
  RETURN_IF_ERROR(restruntime::ReadInt32(j, "code", &Code));
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::New("json: cannot unmarshal into Go struct field .details of type []*models.GoogleProtobufAny");
    std::vector<std::shared_ptr<GoogleProtobufAny>> v;
    for (const auto& e : *it) {
      if (e.is_null()) {
        v.push_back(nullptr);
        continue;
      }
      auto a = std::make_shared<GoogleProtobufAny>();
      RETURN_IF_ERROR(a->FromJSON(e));
      v.push_back(a);
    }
    Details = std::move(v);
  }
  return restruntime::ReadString(j, "message", &Message);
}

std::string GoogleRPCStatus::GoFormat(char, bool plus, bool) const {
  std::string details = "[";
  if (Details) {
    for (size_t i = 0; i < Details->size(); i++) {
      if (i) details += " ";
      details += (*Details)[i] ? restruntime::PointerText((*Details)[i].get()) : "<nil>";
    }
  }
  details += "]";
  if (plus) return base::Sprintf("{Code:%d Details:%s Message:%s}", Code, details, Message);
  return base::Sprintf("{%d %s %s}", Code, details, Message);
}

// QuillmarnCloudLocationRegion

base::Error QuillmarnCloudLocationRegion::Validate(const RegistryPtr&) const { return nullptr; }
base::Error QuillmarnCloudLocationRegion::ContextValidate(const base::Context&, const RegistryPtr&) const {
  return nullptr;
}

OrderedJSON QuillmarnCloudLocationRegion::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  restruntime::WriteString(j, "provider", Provider);
  restruntime::WriteString(j, "region", Region);
  return j;
}

base::Error QuillmarnCloudLocationRegion::FromJSON(const JSON& j) {
  if (!j.is_object() && !j.is_null()) return base::New("json: cannot unmarshal into QuillmarnCloudLocationRegion: not an object");
  RETURN_IF_ERROR(restruntime::ReadString(j, "provider", &Provider));
  return restruntime::ReadString(j, "region", &Region);
}

std::string QuillmarnCloudLocationRegion::GoFormat(char, bool plus, bool) const {
  if (plus) return "{Provider:" + Provider + " Region:" + Region + "}";
  return "{" + Provider + " " + Region + "}";
}

// QuillmarnCloudLocationLocation

base::Error QuillmarnCloudLocationLocation::Validate(const RegistryPtr& formats) const {
  if (Region) RETURN_IF_ERROR(Region->Validate(formats));
  return nullptr;
}
base::Error QuillmarnCloudLocationLocation::ContextValidate(const base::Context& ctx,
                                                            const RegistryPtr& formats) const {
  if (Region) RETURN_IF_ERROR(Region->ContextValidate(ctx, formats));
  return nullptr;
}

OrderedJSON QuillmarnCloudLocationLocation::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  restruntime::WriteString(j, "organization_id", OrganizationID);
  restruntime::WriteString(j, "project_id", ProjectID);
  if (Region) j["region"] = Region->ToJSON();
  return j;
}

base::Error QuillmarnCloudLocationLocation::FromJSON(const JSON& j) {
  if (!j.is_object() && !j.is_null()) return base::New("json: cannot unmarshal into QuillmarnCloudLocationLocation: not an object");
  RETURN_IF_ERROR(restruntime::ReadString(j, "organization_id", &OrganizationID));
  RETURN_IF_ERROR(restruntime::ReadString(j, "project_id", &ProjectID));
  if (j.is_object()) {
    if (auto it = j.find("region"); it != j.end() && !it->is_null()) {
      auto r = std::make_shared<QuillmarnCloudLocationRegion>();
      RETURN_IF_ERROR(r->FromJSON(*it));
      Region = r;
    }
  }
  return nullptr;
}

std::string QuillmarnCloudLocationLocation::GoFormat(char, bool plus, bool) const {
  std::string region = Region ? restruntime::PointerText(Region.get()) : "<nil>";
  if (plus) return "{OrganizationID:" + OrganizationID + " ProjectID:" + ProjectID + " Region:" + region + "}";
  return "{" + OrganizationID + " " + ProjectID + " " + region + "}";
}

// QuillmarnCloudLocationLink

base::Error QuillmarnCloudLocationLink::Validate(const RegistryPtr& formats) const {
  if (Location) RETURN_IF_ERROR(Location->Validate(formats));
  return nullptr;
}
base::Error QuillmarnCloudLocationLink::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  if (Location) RETURN_IF_ERROR(Location->ContextValidate(ctx, formats));
  return nullptr;
}

OrderedJSON QuillmarnCloudLocationLink::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  restruntime::WriteString(j, "description", Description);
  restruntime::WriteString(j, "id", ID);
  if (Location) j["location"] = Location->ToJSON();
  restruntime::WriteString(j, "type", Type);
  restruntime::WriteString(j, "uuid", UUID);
  return j;
}

base::Error QuillmarnCloudLocationLink::FromJSON(const JSON& j) {
  if (!j.is_object() && !j.is_null()) return base::New("json: cannot unmarshal into QuillmarnCloudLocationLink: not an object");
  RETURN_IF_ERROR(restruntime::ReadString(j, "description", &Description));
  RETURN_IF_ERROR(restruntime::ReadString(j, "id", &ID));
  if (j.is_object()) {
    if (auto it = j.find("location"); it != j.end() && !it->is_null()) {
      auto l = std::make_shared<QuillmarnCloudLocationLocation>();
      RETURN_IF_ERROR(l->FromJSON(*it));
      Location = l;
    }
  }
  RETURN_IF_ERROR(restruntime::ReadString(j, "type", &Type));
  return restruntime::ReadString(j, "uuid", &UUID);
}

std::string QuillmarnCloudLocationLink::GoFormat(char, bool plus, bool) const {
  std::string loc = Location ? restruntime::PointerText(Location.get()) : "<nil>";
  if (plus)
    return "{Description:" + Description + " ID:" + ID + " Location:" + loc + " Type:" + Type + " UUID:" + UUID + "}";
  return "{" + Description + " " + ID + " " + loc + " " + Type + " " + UUID + "}";
}

// Enumerations

const std::vector<std::string>& GoogleProtobufNullValue::Values() {
  static const std::vector<std::string> v = {"NULL_VALUE"};
  return v;
}
base::Error GoogleProtobufNullValue::Validate(const RegistryPtr&) const {
  return restruntime::EnumCheck("", "body", value, Values());
}
base::Error GoogleProtobufNullValue::ContextValidate(const base::Context&, const RegistryPtr&) const {
  return nullptr;
}

const std::vector<std::string>& QuillmarnCloudOperationOperationState::Values() {
  static const std::vector<std::string> v = {"PENDING", "RUNNING", "DONE", "QUEUED"};
  return v;
}
base::Error QuillmarnCloudOperationOperationState::Validate(const RegistryPtr&) const {
  return restruntime::EnumCheck("", "body", value, Values());
}
base::Error QuillmarnCloudOperationOperationState::ContextValidate(const base::Context&, const RegistryPtr&) const {
  return nullptr;
}

}  // namespace qorvsdk::clients::cloudshared::models
