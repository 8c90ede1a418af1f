/*
 * Builds the paths of the token cache and the default credential file from HOME, read anew on each
 * call, and passes a missing HOME up as an error.
 */
#include "qorv-sdk/config/files/files.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace qorvsdk::config::files {

base::Result<std::string> HomeDir() {
  std::string home = base::Getenv("HOME");
  // An empty HOME counts as missing; otherwise the paths would begin at the root, as /.config/qorv
  // does.
  if (home.empty()) return base::New("$HOME is not defined");
  return home;
}

base::Result<std::string> TokenCacheFile() {
  auto home = HomeDir();
  if (!home.ok()) return base::Errorf("failed to retrieve user's home directory path: %v", home.error());
  return *home + "/" + kDirectory + "/" + kTokenCacheFileName;
}

base::Result<std::string> DefaultCredentialFile() {
  auto home = HomeDir();
  if (!home.ok()) return base::Errorf("failed to retrieve user's home directory path: %v", home.error());
  return *home + "/" + kDirectory + "/" + kCredentialFileName;
}

}  // namespace qorvsdk::config::files
