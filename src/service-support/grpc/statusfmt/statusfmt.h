// Text forms of the details of an RPC status.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace servicesupport::statusfmt {

// The protocol-buffer text form of each detail, in order. A detail whose
// message type is not known to this process, or whose bytes do not parse as
// that type, is skipped.
std::vector<std::string> DetailStrings(const base::StatusError& status);

}  // namespace servicesupport::statusfmt
