// The caller's principal, as the secrets service records it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillmarn/cloud/internal/secrets/principals.pb.h"

namespace internal::service::iam {

// Builds the caller's principal record from the Sigilet in ctx: id, the name
// of the principal's kind ("TYPE_USER", ...), and by kind the user's full name
// and e-mail, the service principal's name or the internal operator's id.
// Without a Sigilet: "failed to read sigilet: <reader error>" (the reader's
// status error stays attached). A Sigilet without a principal gives an empty
// id and the kind "TYPE_UNSET".
base::Result<quillmarn::cloud::internal::secrets::Principal> GetPrincipalFromContext(const base::Context& ctx);

// The enumeration name of a principal kind, or the number in decimal.
std::string PrincipalTypeName(int type);

}  // namespace internal::service::iam
