#include "service-support/grpc/context/context.h"

namespace servicesupport::context {
namespace {
const std::regex kDataPlane(R"(^(\/(([a-z]+-)*([a-z]+))\/(\d{4}-\d{2}-\d{2}))*\/.data-plane\/)");
}  // namespace

const std::regex& DataPlanePathPattern() { return kDataPlane; }

}  // namespace servicesupport::context
