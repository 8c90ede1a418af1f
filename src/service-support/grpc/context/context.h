// Request-path support of the gRPC server.
#pragma once

namespace re2 {
class RE2;
}  // namespace re2

namespace servicesupport::context {

// Paths of the data plane: zero or more "/<name>/<yyyy-mm-dd>" segments
// (names of lower-case words joined by "-"), then "/", any one character but
// a line break, "data-plane/". Anchored at the start only: search it (a
// partial match); bytes are matched one by one, in time linear in the path.
const re2::RE2& DataPlanePathPattern();

}  // namespace servicesupport::context
