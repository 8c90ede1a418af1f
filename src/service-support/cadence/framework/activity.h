// The workflow-activity descriptor: one record for every package that
// publishes activities (the internal secrets and identity services' schema
// packages build theirs at start).
#pragma once

#include <any>
#include <string>

namespace servicesupport::framework {

// Descriptor of one workflow activity.
struct Activity {
  std::string Name;      // the activity's name in the workflow engine
  std::any Func;         // the activity function
  std::string TaskList;  // the task list it is served on
  std::any Config;       // activity-specific configuration; none here
};

}  // namespace servicesupport::framework
