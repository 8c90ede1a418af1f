/*
 * Returns three build-time strings taken from macros, each replaced by a fixed placeholder when
 * the build leaves its macro undefined or empty.
 */
#include "internal/buildinfo.h"

#ifndef TRESK_STAMP_VERSION
#define TRESK_STAMP_VERSION ""
#endif
#ifndef TRESK_STAMP_GIT_COMMIT
#define TRESK_STAMP_GIT_COMMIT ""
#endif
#ifndef TRESK_STAMP_BUILD_DATE
#define TRESK_STAMP_BUILD_DATE ""
#endif

namespace internal {

namespace {
// Tests the pointer before its first character, so null also yields def.
std::string OrDefault(const char* v, const char* def) { return (v && *v) ? v : def; }
}  // namespace

std::string Version() { return OrDefault(TRESK_STAMP_VERSION, "undefined-version"); }
std::string GitCommit() { return OrDefault(TRESK_STAMP_GIT_COMMIT, "undefined-gitcommit"); }
std::string BuildDate() { return OrDefault(TRESK_STAMP_BUILD_DATE, "undefined-builddate"); }

}  // namespace internal
