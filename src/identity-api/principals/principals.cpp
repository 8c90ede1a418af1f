#include "identity-api/principals/principals.h"

#include <regex>

namespace identityapi::principals {

namespace {

const std::regex& ClientSubjectPattern() {
  // A whole text: ECMAScript anchors match only at its ends, and "." takes no line break.
  static const auto* re = new std::regex(R"(^(.+)@clients$)");
  return *re;
}

}  // namespace

std::optional<std::string> MatchClientSubject(std::string_view subject) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(subject.begin(), subject.end(), m, ClientSubjectPattern())) return std::nullopt;
  return m[1].str();
}

const std::set<std::string, std::less<>>& InternalClients() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "Otjfx4mU01pMSbDUobenOnBeYKAzB7yi@clients",
      "u2MfmklC80Ab18CRDVb8D9naxfXLNWwY@clients",
      "uZGEJ089XtH6HLEvgLLAGel5QSzcmIPC@clients",
      "VTcJXzf8OuNt1NhpmnCi19vYI58bdrMv@clients",
  };
  return *s;
}

bool IsInternalClient(std::string_view subject) { return InternalClients().count(subject) != 0; }

}  // namespace identityapi::principals
