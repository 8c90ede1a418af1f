// Gateway start-up. Only the first check is in place so far; the platform
// configuration, broker link and capability server are started here once
// they are available.
#include "base/error.h"
#include "internal/gateway.h"

namespace internal {

base::Error runGateway(zeftlog::LoggerPtr logger, Config cfg) {
  (void)logger;
  if (!cfg.Cloud || !cfg.Cloud->ResourceName || cfg.Cloud->ResourceName->empty()) {
    return base::New("no resource name provided, but it is required");
  }
  return base::New("gateway start-up is not available in this build");
}

}  // namespace internal
