// Where the platform client keeps its files under the user's home directory.
#pragma once

#include <string>

#include "base/error.h"

namespace qorvsdk::config::files {

inline constexpr const char* kDirectory = ".config/qorv";
inline constexpr const char* kCredentialFileName = "cred_file.json";
inline constexpr const char* kTokenCacheFileName = "creds-cache.json";

// The user's home directory from HOME; an error when it is not set.
base::Result<std::string> HomeDir();
// <home>/.config/qorv/creds-cache.json
base::Result<std::string> TokenCacheFile();
// <home>/.config/qorv/cred_file.json
base::Result<std::string> DefaultCredentialFile();

}  // namespace qorvsdk::config::files
