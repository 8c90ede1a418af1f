// Status errors for credential providers.
//
//   InternalError(logger, "failed to create access key", err)
//     hides the cause behind a fixed message: logs "internal error: <message>"
//     with error=<cause> at error level and returns Internal <message>; when
//     the cause is (or wraps) a cancelled context it returns Canceled
//     <message> and logs nothing.
//
//   FieldViolationError(logger, base::Code::InvalidArgument, "role_arn", "role arn is required")
//     returns a status with the description as its message and one
//     google.rpc.BadRequest detail naming the field.
//
// Both are safe to call from any number of request threads at once. Pass the
// request logger (zeftlog::FromContext(ctx)); a null logger logs nothing.
#pragma once

#include <string>

#include "base/error.h"
#include "zeftlog/zeftlog.h"

namespace helpers::errorfmt {

inline constexpr const char* kBadRequestTypeURL = "type.googleapis.com/google.rpc.BadRequest";

base::Error InternalError(const zeftlog::LoggerPtr& logger, const std::string& message, const base::Error& cause);

base::Error FieldViolationError(const zeftlog::LoggerPtr& logger, base::Code code, const std::string& field,
                                const std::string& description);

// The (field, description) pairs of the BadRequest details of a status error
// (empty when it carries none).
std::vector<std::pair<std::string, std::string>> FieldViolations(const base::Error& err);

}  // namespace helpers::errorfmt
