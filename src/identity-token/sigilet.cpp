#include "identity-token/sigilet.h"

namespace identitytoken {
namespace {

const base::ContextKey<std::shared_ptr<const Sigilet>> kSigiletKey{"sigilet"};

}  // namespace

base::Context NewContext(const base::Context& ctx, Sigilet sigilet) {
  return ctx.WithValue(kSigiletKey, std::shared_ptr<const Sigilet>(std::make_shared<Sigilet>(std::move(sigilet))));
}

base::Result<std::shared_ptr<const Sigilet>> FromContext(const base::Context& ctx) {
  if (const auto* s = ctx.Value(kSigiletKey); s != nullptr && *s) return *s;
  return base::StatusErr(base::Code::Unauthenticated, "no sigilet attached to the given context");
}

}  // namespace identitytoken
