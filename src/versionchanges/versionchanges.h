// Start-up value of the versioning support: the run-time type of errors, used
// to recognise functions whose last result is an error.
#pragma once

#include <typeinfo>

#include "base/error.h"

namespace versionchanges {

const std::type_info& ErrorType();

}  // namespace versionchanges
