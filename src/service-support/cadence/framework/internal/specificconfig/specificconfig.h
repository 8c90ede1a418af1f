// Configuration of one workflow or activity type, carried in contexts.
#pragma once

#include <any>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace servicesupport::specificconfig {

enum class Kind : int { Activity = 1, Workflow = 2 };

// ctx carrying value as the configuration of the named type. A kind other
// than Activity or Workflow fails with "invalid type given to WithContext".
base::Result<base::Context> WithContext(const base::Context& ctx, Kind kind, const std::string& name, std::any value);

// The configuration stored for the type (empty when none). An invalid kind
// fails as in WithContext.
base::Result<std::any> FromContext(const base::Context& ctx, Kind kind, const std::string& name);

}  // namespace servicesupport::specificconfig
