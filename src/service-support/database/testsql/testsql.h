// Start-up values of the SQL test support.
#pragma once

#include <string>

namespace servicesupport::testsql {

// "models" joined with "migrations" by the path separator.
const std::string& MigrationsDir();

// A boolean command-line flag of the process-wide flag set.
struct BoolFlag {
  std::string name;
  std::string usage;
  bool value = false;
};
// "gorm-debug" (default false): asks the object-relational mapping layer to
// log every SQL statement it generates. The gateway's command line never
// parses this flag set, so it stays false.
const BoolFlag& GormDebugFlag();

}  // namespace servicesupport::testsql
