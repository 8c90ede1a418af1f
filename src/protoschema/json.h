// JSON and enum-text forms of schema messages, shared by every schema package.
//
// MarshalJSON writes the protobuf JSON mapping with its default options (one
// line, lowerCamelCase JSON names, enums by name, zero values left out,
// 64-bit integers as strings) and then orders each message's keys as the
// schema declares its fields (protobuf writes them in field-number order)
// and each map's keys in ascending key order. Well-known types keep their
// own JSON forms untouched.
//
// UnmarshalJSON clears the message and reads the mapping: a field may be
// named by its JSON name or by its schema name, but only once per object; a
// map key may appear once, and a oneof takes one member. Input after the
// top-level value is an error. Keys that name no field are refused or
// skipped by the package's policy (REJECT unless the package's proto library
// says JSON_UNKNOWN DISCARD), or as the caller says.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace protoschema {

enum class UnknownKeys { kPackageDefault, kReject, kDiscard };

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
