/*
 * Gives the shared records their validation, JSON reading and writing, and text form by naming
 * each member and its key to the REST runtime's helpers. Validation runs down the tree: a link
 * asks its location, a location its region, and a status its details. FromJSON checks the shape of
 * the value first, then reads member by member and stops at the first error. ToJSON starts from an
 * empty object and adds the members under the same keys. A new member therefore has to be added to
 * ToJSON, FromJSON and GoFormat alike, or it is lost in one of them.
 */
#include "qorv-sdk/clients/cloud-shared/models/models.h"

namespace qorvsdk::clients::cloudshared::models {

namespace rt = restruntime;
using rt::Value;

// GoogleProtobufAny

base::Error GoogleProtobufAny::Validate(const RegistryPtr&) const { return nullptr; }
base::Error GoogleProtobufAny::ContextValidate(const base::Context&, const RegistryPtr&) const { return nullptr; }

// The Value member hides the imported type name inside this method, so the type is written
// rt::Value. A type URL "t" with the bytes "abc" gives {"type_url":"t","value":"YWJj"}.
rt::Value GoogleProtobufAny::ToJSON() const {
  rt::Value j = rt::Value::Object();  // (the record's own Value is its bytes)
  rt::WriteText(j, "type_url", TypeURL);
  rt::WriteBytes(j, "value", Value);
  return j;
}

base::Error GoogleProtobufAny::FromJSON(const rt::Value& j) {
  bool object = false;
  // There are two ways out before any member is read: an error for a value that is refused, and
  // plain success with object still false for one that is accepted without being an object. In the
  // second case the members stay as they are.
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  RETURN_IF_ERROR(rt::ReadText(j, kName, "type_url", &TypeURL));
  // The text must be proper base64: "YWJj" gives "abc", while "YW*j" and "YWJ" are errors. TypeURL
  // may already have changed by then, so a caller of FromJSON that needs all or nothing must read
  // into a spare record.
  return rt::ReadBytes(j, kName, "value", &Value);
}

// Only the plus flag has an effect; the verb and the sharp flag are ignored. The labels are the
// C++ member names, not the JSON keys.
std::string GoogleProtobufAny::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord({{"TypeURL", rt::FmtText(TypeURL)}, {"Value", rt::FmtBytes(Value)}}, plus);
}

// GoogleRPCStatus

base::Error GoogleRPCStatus::Validate(const RegistryPtr& formats) const {
  // Code and Message accept any value, so a status can fail only through its details.
  return rt::Collect({rt::ValidateRecordList("details", Details, formats)});
}

base::Error GoogleRPCStatus::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  return rt::Collect({rt::ContextValidateList("details", Details, ctx, formats)});
}

Value GoogleRPCStatus::ToJSON() const {
  Value j = Value::Object();
  // A zero code is left out, so a reader can't tell 0 from a missing code.
  rt::WriteInt32(j, "code", Code);
  // Details without a value are written as null and not left out: an empty status gives
  // {"details":null}.
  rt::WriteRecordList(j, "details", Details);
  rt::WriteText(j, "message", Message);
  return j;
}

base::Error GoogleRPCStatus::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  // A number outside 32 bits, such as 4294967296, and a number given as text, such as "5", both
  // end the read with an error.
  RETURN_IF_ERROR(rt::ReadInt32(j, kName, "code", &Code));
  RETURN_IF_ERROR(rt::ReadRecordList(j, kName, "details", &Details));
  return rt::ReadText(j, kName, "message", &Message);
}

// Missing details print as [], the same as an empty list, although the JSON form writes null for
// them.
std::string GoogleRPCStatus::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord(
      {{"Code", rt::FmtInt(Code)}, {"Details", rt::FmtRefList(Details)}, {"Message", rt::FmtText(Message)}}, plus);
}

// QuillmarnCloudLocationRegion

base::Error QuillmarnCloudLocationRegion::Validate(const RegistryPtr&) const { return nullptr; }
base::Error QuillmarnCloudLocationRegion::ContextValidate(const base::Context&, const RegistryPtr&) const {
  return nullptr;
}

// Empty texts are skipped, so a region with only its provider set becomes {"provider":"aws"}.
Value QuillmarnCloudLocationRegion::ToJSON() const {
  Value j = Value::Object();
  rt::WriteText(j, "provider", Provider);
  rt::WriteText(j, "region", Region);
  return j;
}

base::Error QuillmarnCloudLocationRegion::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  RETURN_IF_ERROR(rt::ReadText(j, kName, "provider", &Provider));
  return rt::ReadText(j, kName, "region", &Region);
}

std::string QuillmarnCloudLocationRegion::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord({{"Provider", rt::FmtText(Provider)}, {"Region", rt::FmtText(Region)}}, plus);
}

// QuillmarnCloudLocationLocation

base::Error QuillmarnCloudLocationLocation::Validate(const RegistryPtr& formats) const {
  // The key passed here becomes part of the path in an error message, so it has to match the JSON
  // key.
  return rt::Collect({rt::ValidateRecord("region", Region, formats)});
}

base::Error QuillmarnCloudLocationLocation::ContextValidate(const base::Context& ctx,
                                                            const RegistryPtr& formats) const {
  return rt::Collect({rt::ContextValidateRef("region", Region, ctx, formats)});
}

Value QuillmarnCloudLocationLocation::ToJSON() const {
  Value j = Value::Object();
  rt::WriteText(j, "organization_id", OrganizationID);
  rt::WriteText(j, "project_id", ProjectID);
  // A null region leaves the key out altogether.
  rt::WriteRecord(j, "region", Region);
  return j;
}

base::Error QuillmarnCloudLocationLocation::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  RETURN_IF_ERROR(rt::ReadText(j, kName, "organization_id", &OrganizationID));
  // Keys match in any letter case, so one object can hold this member twice. With
  // "Project_ID":"p1" followed by "project_id":"p2" the later one wins and the result is "p2".
  RETURN_IF_ERROR(rt::ReadText(j, kName, "project_id", &ProjectID));
  return rt::ReadRecord(j, kName, "region", &Region);
}

std::string QuillmarnCloudLocationLocation::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord({{"OrganizationID", rt::FmtText(OrganizationID)},
                        {"ProjectID", rt::FmtText(ProjectID)},
                        {"Region", rt::FmtRef(Region)}},
                       plus);
}

// QuillmarnCloudLocationLink

base::Error QuillmarnCloudLocationLink::Validate(const RegistryPtr& formats) const {
  return rt::Collect({rt::ValidateRecord("location", Location, formats)});
}

// The check goes from link to location to region and ends there, since a region reports no error
// of its own.
base::Error QuillmarnCloudLocationLink::ContextValidate(const base::Context& ctx, const RegistryPtr& formats) const {
  return rt::Collect({rt::ContextValidateRef("location", Location, ctx, formats)});
}

// With a description "d", a location holding only a region with provider "aws", and a UUID "u",
// the result is {"description":"d","location":{"region":{"provider":"aws"}},"uuid":"u"}.
Value QuillmarnCloudLocationLink::ToJSON() const {
  Value j = Value::Object();
  rt::WriteText(j, "description", Description);
  rt::WriteText(j, "id", ID);
  rt::WriteRecord(j, "location", Location);
  rt::WriteText(j, "type", Type);
  rt::WriteText(j, "uuid", UUID);
  return j;
}

base::Error QuillmarnCloudLocationLink::FromJSON(const Value& j) {
  bool object = false;
  RETURN_IF_ERROR(rt::CheckRecordValue(j, kName, &object));
  if (!object) return nullptr;
  RETURN_IF_ERROR(rt::ReadText(j, kName, "description", &Description));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "id", &ID));
  // An error inside the location or its region ends the whole read here, before type and uuid are
  // looked at.
  RETURN_IF_ERROR(rt::ReadRecord(j, kName, "location", &Location));
  RETURN_IF_ERROR(rt::ReadText(j, kName, "type", &Type));
  return rt::ReadText(j, kName, "uuid", &UUID);
}

std::string QuillmarnCloudLocationLink::GoFormat(char, bool plus, bool) const {
  return rt::FmtRecord({{"Description", rt::FmtText(Description)},
                        {"ID", rt::FmtText(ID)},
                        {"Location", rt::FmtRef(Location)},
                        {"Type", rt::FmtText(Type)},
                        {"UUID", rt::FmtText(UUID)}},
                       plus);
}

// Enumerations

const std::vector<std::string>& GoogleProtobufNullValue::Values() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The language makes this first construction safe across threads.
  static const std::vector<std::string> v = {"NULL_VALUE"};
  return v;
}
// An enumeration doesn't know which member holds it, so it passes no name and its message starts
// directly with " in body should be one of".
base::Error GoogleProtobufNullValue::Validate(const RegistryPtr&) const { return rt::ValidateEnumValue(value, Values()); }
base::Error GoogleProtobufNullValue::ContextValidate(const base::Context&, const RegistryPtr&) const {
  return nullptr;
}

const std::vector<std::string>& QuillmarnCloudOperationOperationState::Values() {
  // The order is visible to callers: a refused text is answered with "[PENDING RUNNING DONE
  // QUEUED]".
  static const std::vector<std::string> v = {"PENDING", "RUNNING", "DONE", "QUEUED"};
  return v;
}
// Letter case counts: "RUNNING" passes and "running" is refused.
base::Error QuillmarnCloudOperationOperationState::Validate(const RegistryPtr&) const {
  return rt::ValidateEnumValue(value, Values());
}
base::Error QuillmarnCloudOperationOperationState::ContextValidate(const base::Context&, const RegistryPtr&) const {
  return nullptr;
}

}  // namespace qorvsdk::clients::cloudshared::models
