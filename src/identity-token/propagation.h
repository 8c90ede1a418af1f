// Methods to which a caller's identity token is not passed on: the full RPC
// method names ("/package.Service/Method") exempt from propagation.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace identitytoken {

// The exempt methods, built once: the gRPC health check and the token
// issuer's own exchange.
const std::set<std::string, std::less<>>& PropagationExemptMethods();

bool ExemptFromPropagation(std::string_view full_method);

}  // namespace identitytoken
