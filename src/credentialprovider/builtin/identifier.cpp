#include "credentialprovider/builtin/identifier.h"

#include <string>

#include "base/strings.h"
#include "base/unicode.h"

namespace credentialprovider::builtin {

std::string_view PathSegmentFault(std::string_view value) {
  if (value.empty()) return "cannot be empty";
  if (base::TrimSpace(value).empty()) return "cannot be blank";
  // Padding and invisible characters make a value that looks like an id and
  // names nothing (" SK1", a zero-width space, a byte-order mark, NUL).
  if (base::TrimSpace(value).size() != value.size()) return "cannot begin or end with white space";
  if (base::HasControlOrFormat(value)) return "cannot contain control or format characters";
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
