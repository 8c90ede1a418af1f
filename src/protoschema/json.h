// JSON and enum-text forms of schema messages, shared by every schema package.
//
// One reader and one writer of the protobuf JSON mapping, both driven by the
// messages' descriptors, hold every rule of the form:
//
// MarshalJSON writes one line: keys are the fields' JSON names in the order
// the schema declares the fields, map keys in ascending key order, enums by
// name (a number the enum does not list as that number), 64-bit integers as
// decimal text, fields without presence left out at their zero value, and
// fields with presence (messages, oneof members, proto3 optional) written
// whenever set. Well-known types (Timestamp, Duration, FieldMask, Struct,
// Value, ListValue, Any, Empty, the wrappers) have their own forms. Writing
// fails, and writes nothing, when a text is not valid UTF-8, a Struct number
// is NaN or infinite, a Value holds no kind, a Timestamp or Duration is out of
// its range, a FieldMask path has no JSON form or an Any cannot be resolved;
// it never fails on depth.
//
// UnmarshalJSON clears the message and reads one JSON value: a field may be
// named by its JSON name or by its schema name, but only once per object; a
// map key may appear once, a oneof takes one member, null leaves a field
// unset (a Value takes it as its null), a repeated field is an array and a map
// an object, and neither holds null. Messages nest at most kMaxJSONDepth
// levels. Keys that name no field, and enum names that name no value, are
// refused or skipped by the policy of the package that declares the top-level
// message (REJECT unless the package's proto library says JSON_UNKNOWN
// DISCARD), or as the caller says; the policy holds for the whole document.
// After an error the message is cleared.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace protoschema {

enum class UnknownKeys { kPackageDefault, kReject, kDiscard };

// The deepest nesting of messages that UnmarshalJSON reads, counted as the
// wire counts it, so that whatever is read from JSON the wire readers take
// too: the top-level message is level 1 and a message in a field one level
// more, a map's message value two (its entry is a message of its own); in a
// Struct each nested object takes three levels (Value, Struct, entry) and
// each nested array two (Value, ListValue).
// It is the protobuf runtime's own recursion limit: its destructor, Clear,
// copy and wire writer recurse once per level, several frames each (a Struct
// nested 10,000 deep takes some 67,000 frames, about 7 MB of stack, to free),
// so a deeper message read from outside would be a stack overflow waiting.
inline constexpr int kMaxJSONDepth = 100;

base::Result<std::string> MarshalJSON(const google::protobuf::Message& m);

base::Error UnmarshalJSON(std::string_view json, google::protobuf::Message* m,
                          UnknownKeys unknown = UnknownKeys::kPackageDefault);

// The policy for keys that name no field, of the package that declares the
// message type (kReject for a package that set none).
UnknownKeys UnknownKeysPolicy(const google::protobuf::Descriptor* type);

// The name of an enum value, or for a number the enum does not list that
// number in signed decimal. Never empty.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);

template <class E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace protoschema
