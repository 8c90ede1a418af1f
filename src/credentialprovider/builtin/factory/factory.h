// The provider table: provider type name (exact, case-sensitive) to the
// factory that makes a fresh provider instance for one lifecycle call.
//
// Each provider lives in its own module under credentialprovider/builtin/<dir>
// and exposes one factory function with the ProviderFactory signature:
//
//   "aws"           target awsintegration_... see factory/CMakeLists.txt for the
//   ...             exact target, header and function each entry expects.
//
// The table holds all eight names. An entry whose provider module is not part
// of this build answers every call with Unimplemented
// "provider type \"<name>\" is not built into this gateway".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "credentialprovider/proto/credentials/service.h"

namespace credentialprovider::builtin::factory {

using ProviderPtr = std::shared_ptr<::credentialprovider::proto::credentials::CredentialLifecycleServiceServer>;
using ProviderFactory = std::function<base::Result<ProviderPtr>()>;
using ProviderFactoryMap = std::map<std::string, ProviderFactory>;

// The process-wide table; built once on first use, read-only afterwards.
const ProviderFactoryMap& ProviderFactories();

}  // namespace credentialprovider::builtin::factory
