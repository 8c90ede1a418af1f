#include "credentialprovider/builtin/identifier.h"

#include <string>

#include "base/strings.h"

namespace credentialprovider::builtin {

std::string_view PathSegmentFault(std::string_view value) {
  if (value.empty()) return "cannot be empty";
  if (base::TrimSpace(value).empty()) return "cannot be blank";
  if (value == "." || value == "..") return "cannot be \".\" or \"..\"";
  if (value.find('/') != std::string_view::npos) return "cannot contain \"/\"";
  return "";
}

base::Error CheckPathIdentifier(std::string_view field, std::string_view value) {
  std::string_view fault = PathSegmentFault(value);
  if (fault.empty()) return nullptr;
  return base::StatusErr(base::Code::InvalidArgument, std::string(field) + " " + std::string(fault));
}

}  // namespace credentialprovider::builtin
