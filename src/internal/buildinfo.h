// Values stamped into the program when it is built.
#pragma once

#include <string>

namespace internal {

// The program version ("undefined-version" when the build set none).
std::string Version();
// The source commit identifier ("undefined-gitcommit").
std::string GitCommit();
// The build time as UTC text, "2024-11-25T12:11:09Z" ("undefined-builddate").
std::string BuildDate();

}  // namespace internal
