// Start-up tables of the identity API (package quillmarn.cloud.internal.iam):
// enum name/number tables, REST route patterns with their query filters, and
// one workflow-activity descriptor per service method, all built once from the
// registered schema files and read-only afterwards.
#pragma once

#include <grpcpp/grpcpp.h>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "protoschema/activity.h"
#include "protoschema/httprule.h"

namespace identityapi {

inline constexpr char kPackage[] = "quillmarn.cloud.internal.iam";
// The task list of every identity activity.
inline constexpr char kTaskList[] = "quillmarn.cloud.iam.default";
// The broker service name the activities' connections are for.
inline constexpr char kBrokerService[] = "iam";

// The schema files, in the order the package starts them.
const std::vector<std::string>& SchemaFiles();

// A workflow-activity descriptor (the activity framework's record): Name
// "quillmarn.cloud.internal.iam.<Service>.<Method>", Func the method's
// activity (a protoschema::ActivityFunc), TaskList kTaskList, no Config.
using Activity = protoschema::Activity;

struct EnumTable {
  std::string name;  // full name
  std::map<int32_t, std::string> names;
  std::map<std::string, int32_t> numbers;
};

struct Route {
  std::string method;       // "<Service>.<Method>"
  std::string http_method;  // GET, POST, ...
  std::string path;         // the template
  std::string body;         // "" or "*"
  protoschema::RoutePattern pattern;
  // Absent when the path binds every request field.
  std::optional<protoschema::QueryFilter> filter;
};

struct Tables {
  std::vector<EnumTable> enums;       // start-up order: file by file, top-level enums then nested ones
  std::vector<Route> routes;          // file by file, in method order
  std::vector<Activity> activities;   // services in file order, methods in schema order
  std::map<std::string, const Activity*, std::less<>> by_name;  // one named descriptor per method
};

// The identity start-up, once; later calls return the first call's result.
// In this order: the identity-token support's values (identitytoken::StartUp:
// the propagation exemptions, the Sigilet reader's measure, errors, scheme
// table and path pattern), the schema registration (if not done yet), the
// tables below, and the machine-client subject pattern with the internal-client
// allow-list (principals::StartUp). A route template or pattern that does not
// compile is an error.
base::Error StartUp();

// The tables; empty before StartUp() succeeded.
const Tables& StartUpTables();

// What the descriptors' Func calls: the method's generated activity stub for
// the request. The identity clients install it (identityapi_clients); until
// then Func answers Unavailable.
using ActivityInvoker = protoschema::ActivityInvoker;
void SetActivityInvoker(ActivityInvoker invoker);

}  // namespace identityapi
