/*
 * Tells whether an RPC method is exempt from token propagation by exact lookup of its full name in
 * a fixed set.
 */
#include "identity-token/propagation.h"

namespace identitytoken {

const std::set<std::string, std::less<>>& PropagationExemptMethods() {
  static const auto* methods = new std::set<std::string, std::less<>>{
      "/grpc.health.v1.Health/Check",
      "/quillmarn.cloud.internal.iam.SigiletService/GetSigiletJWT",
  };
  return *methods;
}

bool ExemptFromPropagation(std::string_view full_method) {
  // The set's transparent comparison finds a string_view without building a string.
  return PropagationExemptMethods().count(full_method) != 0;
}

}  // namespace identitytoken
