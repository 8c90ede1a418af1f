/*
 * Builds a capability address from a name, moving the string into it.
 */
#include "zarvo-provider/capability/capability.h"

namespace zarvoprovider::capability {

Addr NewAddr(std::string capability) { return Addr(std::move(capability)); }

}  // namespace zarvoprovider::capability
