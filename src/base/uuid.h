// Random (version 4) UUIDs in their 36-character text form.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// A new random UUID, lower-case hex ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"),
// drawn from the operating system's secure random source.
Result<std::string> NewRandomUUID();

}  // namespace base
