/*
 * Finds the first reason why a text cannot serve as an identifier and turns it into an
 * InvalidArgument error. The path check builds on the general one and adds the rules for a single
 * segment. An empty reason stands for a good value throughout.
 */
#include "credentialprovider/builtin/identifier.h"

#include <string>

#include "base/strings.h"
#include "base/unicode.h"

namespace credentialprovider::builtin {

std::string_view IdentifierFault(std::string_view value) {
  if (value.empty()) return "cannot be empty";
  // Blank is tested before padding: " " also changes length when trimmed and would otherwise be
  // called padded.
  if (base::TrimSpace(value).empty()) return "cannot be blank";
  // Padding and invisible characters make a value that looks like an id and
  // names nothing (" SK1", a zero-width space, a byte-order mark, NUL).
  if (base::TrimSpace(value).size() != value.size()) return "cannot begin or end with white space";
  if (base::HasControlOrFormat(value)) return "cannot contain control or format characters";
  return "";
}

std::string_view PathSegmentFault(std::string_view value) {
  if (std::string_view fault = IdentifierFault(value); !fault.empty()) return fault;
  // Compares the whole value, so "..." and ".x" pass, while "../x" is caught by the slash check.
  if (value == "." || value == "..") return "cannot be \".\" or \"..\"";
  if (value.find('/') != std::string_view::npos) return "cannot contain \"/\"";
  return "";
}

namespace {

base::Error Refused(std::string_view field, std::string_view fault) {
  if (fault.empty()) return nullptr;
  return base::StatusErr(base::Code::InvalidArgument, std::string(field) + " " + std::string(fault));
}

}  // namespace

base::Error CheckIdentifier(std::string_view field, std::string_view value) {
  return Refused(field, IdentifierFault(value));
}

base::Error CheckPathIdentifier(std::string_view field, std::string_view value) {
  return Refused(field, PathSegmentFault(value));
}

}  // namespace credentialprovider::builtin
