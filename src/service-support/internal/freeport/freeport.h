// Support for finding free local ports in tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace servicesupport::freeport {

// Two whitespace-separated decimal numbers on a line, blanks around allowed
// (to be matched whole; it captures the two numbers).
const re2::RE2& RangePattern();
// The two numbers of a line matching RangePattern (none otherwise or when a
// number does not fit an int).
std::optional<std::pair<int, int>> ParseRange(const std::string& line);
// The kernel's ephemeral port range.
base::Result<std::pair<int, int>> LocalPortRange();

}  // namespace servicesupport::freeport
