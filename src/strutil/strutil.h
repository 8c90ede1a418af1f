// Cleaning and comparing lists of names.
#pragma once

#include <string>
#include <vector>

namespace strutil {

// Items trimmed of surrounding white space, empty ones dropped, optionally
// lower-cased (Unicode), distinct and sorted in ascending byte order.
std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& items, bool lowercase);

// The items of a that are not in b. An empty a comes back as it is; with an
// empty b, a comes back as it is (lower-cased item by item with lowercase);
// otherwise both are cleaned by RemoveDuplicates and the rest is sorted.
std::vector<std::string> Difference(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                    bool lowercase);

// Unicode lower case of a UTF-8 text (invalid bytes kept).
std::string ToLower(const std::string& s);

}  // namespace strutil
