// Tracing helpers shared by the platform's services.
#pragma once

#include "base/error.h"
#include "service-support/tracing/trace.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace servicesupport::tracing {

// The tracing status of an error: code 0 and no message for no error; an RPC
// status error's code and message, followed by "\nDetails:\n" and one
// "\n* <detail>" line per detail text when it has details; code 2 (Unknown)
// and the error's text for any other error.
Status StatusFromErr(const base::Error& err);

// A UUID text, any case (unanchored: match it whole or search it).
const re2::RE2& UUIDPattern();

}  // namespace servicesupport::tracing
