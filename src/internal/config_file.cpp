// Reading the configuration file.
//
// The file is decoded by the configuration language's DecodeFile (native
// syntax for ".zeft", JSON for ".json"), without variables or functions,
// into the blocks gateway (with meta_config) and cloud of Config. Until that
// decoder is linked into the gateway, every file is refused here, so a
// configuration file given to the run command ends it with
// "error reading config file" and status 1 rather than being half-read.
#include <sys/stat.h>

#include "base/fmt.h"
#include "internal/config.h"

namespace internal {

base::Error DecodeConfigFile(const std::string& path, Config* cfg) {
  (void)cfg;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::New(
        base::Sprintf("<nil>: Configuration file not found; The configuration file %s does not exist.", path));
  }
  // TODO(zeft): return zeft::DecodeFile(path, nullptr, *cfg) once the decoder is available.
  return base::New(base::Sprintf("<nil>: Unsupported configuration file; Cannot read from %s: configuration files "
                                 "are not supported by this build.",
                                 path));
}

}  // namespace internal
