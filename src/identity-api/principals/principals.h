// Subjects of the platform's machine clients: the pattern of a client
// subject and the allow-list of the platform's own internal clients.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace identityapi::principals {

// The part before "@clients" of a whole subject "<one or more characters>@clients"
// (no line break in the first part), or none.
std::optional<std::string> MatchClientSubject(std::string_view subject);

// The internal client subjects (32 ASCII letters and digits, then "@clients").
const std::set<std::string, std::less<>>& InternalClients();
bool IsInternalClient(std::string_view subject);

}  // namespace identityapi::principals
