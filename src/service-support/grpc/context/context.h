// Request-path support of the gRPC server.
#pragma once

#include <regex>

namespace servicesupport::context {

// Paths of the data plane: zero or more "/<name>/<yyyy-mm-dd>" segments
// (names of lower-case words joined by "-"), then "/", any one character,
// "data-plane/".
const std::regex& DataPlanePathPattern();

}  // namespace servicesupport::context
