/*
 * Builds two start-up values as function-local statics, so a caller in another static initialiser
 * finds them ready; kDefined forces both during this file's own static initialisation.
 */
#include "service-support/database/testsql/testsql.h"

#include <filesystem>

namespace servicesupport::testsql {

const std::string& MigrationsDir() {
  static const std::string d = (std::filesystem::path("models") / "migrations").string();
  return d;
}

const BoolFlag& GormDebugFlag() {
  static const BoolFlag f{"gorm-debug", "have the ORM layer log every SQL statement it generates", false};
  return f;
}

namespace {
const bool kDefined = (MigrationsDir(), GormDebugFlag(), true);
}  // namespace

}  // namespace servicesupport::testsql
