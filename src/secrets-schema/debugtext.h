// Debug text of the secrets schema records for logs and error messages.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace secretsschema {

// Whether a field of these records carries a secret value: an outside
// system's credential, an opened secret value, a private key or a token.
bool IsSecretField(const google::protobuf::FieldDescriptor* field);

// The message in the one-line text form, with the value of every secret
// field (at any depth, map values included) replaced by "[redacted]". This
// is the only text form of these records that may reach a log line.
std::string DebugText(const google::protobuf::Message& msg);

}  // namespace secretsschema
