// Subjects of the platform's machine clients: the pattern of a client
// subject and the allow-list of the platform's own internal clients. Both are
// built once, at start (StartUp), and only read afterwards.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace identityapi::principals {

// The pattern of a whole client subject, `\A(.+)\@clients\z`: at least one
// character, none of them a line feed, then "@clients" at the very end. It
// matches bytes (Latin-1), so a subject that is not valid UTF-8 is judged by
// the same rule, and it runs in time linear in the subject with no recursion.
const re2::RE2& ClientSubjectPattern();

// The part before "@clients" of a whole subject "<one or more characters>@clients"
// (no line feed in the first part), or none.
std::optional<std::string> MatchClientSubject(std::string_view subject);

// The internal client subjects (32 ASCII letters and digits, then "@clients").
const std::set<std::string, std::less<>>& InternalClients();
bool IsInternalClient(std::string_view subject);

// Builds the pattern, then the allow-list. Fails only when the pattern does
// not compile; later calls answer the first call's result.
base::Error StartUp();

}  // namespace identityapi::principals
