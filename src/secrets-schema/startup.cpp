/*
 * Builds one set of lookup tables from the SecretService descriptor and ten enums in the generated
 * pool, and keeps it for the life of the process. Build fills the enum tables, then the
 * activities, then the routes, and last the query filters, which refer to routes by index. A
 * missing enum or service, or a path template that does not compile, ends the build, and later
 * calls of Tables get that same error. SetActivityInvoker only passes the client call on under the
 * broker name and touches none of the tables.
 */
#include "secrets-schema/startup.h"

#include <mutex>

#include "base/fmt.h"

namespace secretsschema {

namespace {

namespace pb = google::protobuf;

// The enums that get name/value tables, in the order of their files' names.
constexpr const char* kEnumTables[][2] = {
    {"Tier", "quillmarn.cloud.internal.secrets.Tier"},
    {"Gateway_Status", "quillmarn.cloud.internal.secrets.Gateway.Status"},
    {"GhAppMetadata_GhAccountType", "quillmarn.cloud.internal.secrets.GhAppMetadata.GhAccountType"},
    {"Capability", "quillmarn.cloud.internal.secrets.Capability"},
    {"QorvGravelithConnectionDetails_Type", "quillmarn.cloud.internal.secrets.QorvGravelithConnectionDetails.Type"},
    {"QorvGravelithConnectionDetails_Category",
     "quillmarn.cloud.internal.secrets.QorvGravelithConnectionDetails.Category"},
    {"ListAppSecretsRequest_SecretType", "quillmarn.cloud.internal.secrets.ListAppSecretsRequest.SecretType"},
    {"ForceSyncRequest_OPERATION", "quillmarn.cloud.internal.secrets.ForceSyncRequest.OPERATION"},
    {"GitHubRepository_Visibility", "quillmarn.cloud.internal.secrets.GitHubRepository.Visibility"},
    {"SyncConfig_Gitlab_Scope", "quillmarn.cloud.internal.secrets.SyncConfig.Gitlab.Scope"},
};

base::Result<std::unique_ptr<StartupTables>> Build() {
  auto t = std::make_unique<StartupTables>();
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const auto& e : kEnumTables) {
    const auto* d = pool->FindEnumTypeByName(e[1]);
    if (!d) return base::New(std::string("secrets schema: enum ") + e[1] + " is not registered");
    EnumTable table;
    table.name = e[0];
    for (int i = 0; i < d->value_count(); ++i) {
      // emplace keeps an existing entry, so if two names share a number, the one declared first is
      // the name found for it; the other map still holds both.
      table.names.emplace(d->value(i)->number(), d->value(i)->name());
      table.values.emplace(d->value(i)->name(), d->value(i)->number());
    }
    t->enums.push_back(std::move(table));
  }
  const auto* svc = pool->FindServiceByName(kServiceName);
  if (!svc) return base::New(std::string("secrets schema: service ") + kServiceName + " is not registered");
  t->activity_templates = protoschema::ServiceActivities(svc, kTaskList, kBrokerServiceName);
  for (const Activity& tmpl : t->activity_templates) t->activities.push_back(Activity{tmpl.Name, {}, kTaskList, {}});
  for (size_t i = 0; i < t->activities.size(); ++i) t->activities[i].Func = t->activity_templates[i].Func;
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    for (auto& b : BindingsOf(m)) {
      auto pattern = CompilePathTemplate(b.path);
      if (!pattern.ok()) return base::Errorf("secrets schema: route of %s: %w", m->name(), pattern.error());
      t->routes.push_back(Route{m, std::move(b), std::move(*pattern)});
    }
  }
  // A second pass, so that i is the final index of the route. A null answer from FilterSequences
  // means that the binding gets no filter, which leaves filters shorter than routes.
  for (size_t i = 0; i < t->routes.size(); ++i) {
    const auto& r = t->routes[i];
    auto seqs = FilterSequences(r.method, r.binding, r.pattern);
    if (seqs) t->filters.push_back(QueryFilter{r.method, i, DoubleArray(*seqs)});
  }
  return t;
}

}  // namespace

void SetActivityInvoker(ActivityInvoker invoker) {
  protoschema::SetActivityInvoker(kBrokerServiceName, std::move(invoker));
}

base::Result<const StartupTables*> Tables() {
  // The static is initialized once even when threads race here, and the object is never deleted,
  // so pointers into the tables stay valid until the process ends.
  static const auto* built = new base::Result<std::unique_ptr<StartupTables>>(Build());
  if (!built->ok()) return built->error();
  return built->value().get();
}

const EnumTable* FindEnumTable(const StartupTables& t, const std::string& name) {
  for (const auto& e : t.enums) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace secretsschema
