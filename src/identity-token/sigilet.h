// The caller's identity token (Sigilet) carried in a request context.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "quillmarn/cloud/internal/iam/sigilets.pb.h"

namespace identitytoken {

using Sigilet = quillmarn::cloud::internal::iam::Sigilet;

// A context that carries an already verified Sigilet.
base::Context NewContext(const base::Context& ctx, Sigilet sigilet);

// The caller's Sigilet. Without one in the context: Unauthenticated
// "no sigilet attached to the given context".
base::Result<std::shared_ptr<const Sigilet>> FromContext(const base::Context& ctx);

}  // namespace identitytoken
