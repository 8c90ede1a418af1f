/*
 * Turns the registered protobuf schemas into lookup tables for enums, HTTP routes and workflow
 * activities. StartUp runs its steps once under a once_flag, and Build walks the schema files in
 * their listed order, so table order follows SchemaFiles. The tables are filled in a local object
 * and moved into a process-wide one only when Build succeeds, after which the name index is made
 * from pointers into the moved rows. Readers take no lock, so StartUp has to return before other
 * threads read StartUpTables.
 */
#include "identity-api/startup.h"

#include <google/protobuf/descriptor.h>

#include <mutex>
#include <set>

#include "base/fmt.h"
#include "google/api/annotations.pb.h"
#include "identity-api/principals/principals.h"
#include "identity-token/startup.h"
#include "protoschema/registry.h"

namespace identityapi {

namespace pb = google::protobuf;

namespace {

Tables& MutableTables() {
  static Tables* t = new Tables();  // never destroyed: read until the process ends
  return *t;
}

// emplace keeps the first entry for a key, so when an enum gives two names to one number, names
// holds the name declared first while numbers holds both.
void AddEnum(const pb::EnumDescriptor* e, Tables* t) {
  EnumTable table;
  table.name = e->full_name();
  for (int i = 0; i < e->value_count(); ++i) table.names.emplace(e->value(i)->number(), e->value(i)->name());
  for (int i = 0; i < e->value_count(); ++i) table.numbers.emplace(e->value(i)->name(), e->value(i)->number());
  t->enums.push_back(std::move(table));
}

// Nested enums of a message and of its nested messages, depth first.
void AddNestedEnums(const pb::Descriptor* d, Tables* t) {
  for (int i = 0; i < d->enum_type_count(); ++i) AddEnum(d->enum_type(i), t);
  for (int i = 0; i < d->nested_type_count(); ++i) AddNestedEnums(d->nested_type(i), t);
}

// The request fields a path binds (each variable's field path), and whether
// the request has fields the path leaves to the query string.
base::Error AddRoute(const pb::MethodDescriptor* m, const google::api::HttpRule& rule, Tables* t) {
  Route r;
  r.method = m->service()->name() + "." + m->name();
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: r.http_method = "GET", r.path = rule.get(); break;
    case google::api::HttpRule::kPut: r.http_method = "PUT", r.path = rule.put(); break;
    case google::api::HttpRule::kPost: r.http_method = "POST", r.path = rule.post(); break;
    case google::api::HttpRule::kDelete: r.http_method = "DELETE", r.path = rule.delete_(); break;
    case google::api::HttpRule::kPatch: r.http_method = "PATCH", r.path = rule.patch(); break;
    case google::api::HttpRule::kCustom:
      r.http_method = rule.custom().kind(), r.path = rule.custom().path();
      break;
    default:
      // An unset pattern lands here, as an http option can be present without a verb.
      return base::Errorf("route of %s has no HTTP method", r.method);
  }
  r.body = rule.body();
  auto pattern = protoschema::CompilePathTemplate(r.path);
  if (!pattern.ok()) return base::Errorf("route of %s: %w", r.method, pattern.error());
  r.pattern = std::move(*pattern);
  // With body "*" the fields not bound by the path come from the body, so nothing is left for the
  // query string and no filter is made.
  if (r.body != "*") {
    protoschema::QueryFilter filter;
    std::set<const pb::FieldDescriptor*> bound;
    for (const auto& [op, arg] : r.pattern.ops) {
      if (op != protoschema::kCapture) continue;
      // A capture's argument is an index into the pool, where the variable's dotted field path is
      // stored.
      const std::string& field_path = r.pattern.pool[arg];
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        // Splits at the dots: "location.project_id" gives {"location", "project_id"}, and a path
        // without a dot gives one part.
        size_t dot = field_path.find('.', start);
        parts.push_back(field_path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      filter.Add(parts);
      // The filter holds field names only (not JSON names).
      if (const pb::FieldDescriptor* f = m->input_type()->FindFieldByName(parts[0])) {
        // Only a whole top-level field counts as bound. A path such as "location.project_id" fixes
        // one part of location, whose other parts can still come from the query.
        if (parts.size() == 1) bound.insert(f);
      }
    }
    // The set drops duplicates, so equal sizes mean that the path binds every request field; a
    // request with two fields and one bound keeps its filter.
    if (static_cast<int>(bound.size()) < m->input_type()->field_count()) r.filter = std::move(filter);
  }
  t->routes.push_back(std::move(r));
  return nullptr;
}

base::Error Build(Tables* t) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const std::string& name : SchemaFiles()) {
    const pb::FileDescriptor* fd = pool->FindFileByName(name);
    if (fd == nullptr) return base::Errorf("schema file %q is not registered", name);
    for (int s = 0; s < fd->service_count(); ++s) {
      const pb::ServiceDescriptor* svc = fd->service(s);
      for (Activity& a : protoschema::ServiceActivities(svc, kTaskList, kBrokerService)) {
        t->activities.push_back(std::move(a));
      }
    }
    for (int i = 0; i < fd->enum_type_count(); ++i) AddEnum(fd->enum_type(i), t);
    for (int i = 0; i < fd->message_type_count(); ++i) AddNestedEnums(fd->message_type(i), t);
    for (int s = 0; s < fd->service_count(); ++s) {
      const pb::ServiceDescriptor* svc = fd->service(s);
      for (int i = 0; i < svc->method_count(); ++i) {
        const pb::MethodDescriptor* m = svc->method(i);
        // Methods without an HTTP option get an activity but no route.
        if (!m->options().HasExtension(google::api::http)) continue;
        if (auto err = AddRoute(m, m->options().GetExtension(google::api::http), t)) return err;
      }
    }
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& SchemaFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    for (const char* f : {"dataplane_resources", "groups", "iam", "internal_principals", "invitations", "sigilets",
                          "sigilets_maintenance", "profile", "service_principals", "sso_management", "tracking_events",
                          "user_principals", "workload_identity_providers"}) {
      out.push_back(std::string("quillmarn/cloud/internal/iam/") + f + ".proto");
    }
    return out;
  }();
  return files;
}

base::Error StartUp() {
  static std::once_flag once;
  static base::Error result;
  // The early returns end the lambda normally, so call_once counts a failed start as done and it
  // is not retried.
  std::call_once(once, [] {
    // The identity-token support first: the methods exempt from token
    // propagation and the Sigilet reader's values.
    if (auto err = identitytoken::StartUp()) {
      result = base::Errorf("identity API start-up: %w", err);
      return;
    }
    if (auto err = protoschema::RegisterSchemas()) {
      result = err;
      return;
    }
    Tables built;
    if (auto err = Build(&built)) {
      result = base::Errorf("identity API start-up: %w", err);
      return;
    }
    Tables& t = MutableTables();
    // The move has to come before by_name is filled: the index points at elements of t.activities,
    // and growing or replacing that vector later would leave the pointers dangling.
    t = std::move(built);
    // One named descriptor per method, filled from its row.
    for (const Activity& a : t.activities) t.by_name.emplace(a.Name, &a);
    // The pattern of machine-client subjects and the internal-client allow-list.
    if (auto err = principals::StartUp()) result = base::Errorf("identity API start-up: %w", err);
  });
  return result;
}

const Tables& StartUpTables() { return MutableTables(); }

void SetActivityInvoker(ActivityInvoker invoker) {
  protoschema::SetActivityInvoker(kBrokerService, std::move(invoker));
}

}  // namespace identityapi
