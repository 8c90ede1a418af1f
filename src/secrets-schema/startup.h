// The tables the secrets schema package builds at start: enum name/value
// tables, one workflow-activity descriptor per SecretService method, and the
// REST route patterns and query-parameter filters of the service's HTTP
// rules. All of them are derived from the registered SecretService
// descriptor, so the method list, the activities and the routes cannot
// disagree with the schema.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protoschema/activity.h"
#include "secrets-schema/routes.h"

namespace secretsschema {

inline constexpr char kServiceName[] = "quillmarn.cloud.internal.secrets.SecretService";
inline constexpr char kTaskList[] = "quillmarn.cloud.tresk.secrets.default";
// The connection-broker name of the service the activities call.
inline constexpr char kBrokerServiceName[] = "tresk-secrets";

// A workflow-activity descriptor (the activity framework's record); its
// Func holds the method's activity, an ActivityFunc.
using Activity = protoschema::Activity;
using ActivityFunc = protoschema::ActivityFunc;

// The client call that the SecretService activities make: the method and the
// request, answering the reply. The internal service clients install it.
using ActivityInvoker = protoschema::ActivityInvoker;
void SetActivityInvoker(ActivityInvoker invoker);

// Number-to-name and name-to-number tables of one enum, by generated type
// name ("Gateway_Status").
struct EnumTable {
  std::string name;
  std::map<int32_t, std::string> names;
  std::map<std::string, int32_t> values;
};

struct Route {
  const google::protobuf::MethodDescriptor* method = nullptr;
  HttpBinding binding;
  RoutePattern pattern;
};

struct QueryFilter {
  const google::protobuf::MethodDescriptor* method = nullptr;
  size_t route = 0;  // index in StartupTables::routes
  DoubleArray trie;
};

struct StartupTables {
  std::vector<EnumTable> enums;
  std::vector<Activity> activity_templates;  // in the service's method order
  std::vector<Activity> activities;          // published, Func copied from the templates
  std::vector<QueryFilter> filters;          // in route order
  std::vector<Route> routes;                 // main binding, then its additional one
};

// Builds the tables once (the first call; later calls answer the same) from
// the registered schema. A route template that does not compile is an error.
base::Result<const StartupTables*> Tables();

// The enum table of a generated enum type name, or null ("RotatingSecretStatus"
// has none).
const EnumTable* FindEnumTable(const StartupTables& t, const std::string& name);

}  // namespace secretsschema
