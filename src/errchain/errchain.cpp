/*
 * The filled-in text becomes a separate outer error, while Causes exposes just the inner one, so
 * matching moves on to the cause.
 */
#include "errchain/errchain.h"

#include <memory>

#include "base/strings.h"

namespace errchain {

std::vector<base::Error> WrappedError::Causes() const {
  // An absent cause gives an empty list, not a list holding an absent error.
  if (!Inner) return {};
  return {Inner};
}

base::Error Wrapf(std::string_view format, const base::Error& err) {
  std::string text = base::ReplaceAll(format, "{{err}}", err.Message());
  return base::Error(std::make_shared<WrappedError>(base::New(std::move(text)), err));
}

}  // namespace errchain
