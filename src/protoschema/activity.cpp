/*
 * Connects schema RPC methods to workflow activities through a process-wide table of invokers,
 * keyed by broker service. ServiceActivities builds descriptors whose functions look the invoker
 * up on each call, so one may be installed or replaced after the descriptors exist. RunActivity
 * unpacks and calls such a function.
 */
#include "protoschema/activity.h"

#include <map>
#include <mutex>

namespace protoschema {

namespace pb = google::protobuf;

namespace {

std::mutex& InvokersMu() {
  // Allocated once and not freed, so it stays usable during static destruction.
  static auto* mu = new std::mutex;
  return *mu;
}

// Callers hold InvokersMu() while they use the map.
std::map<std::string, ActivityInvoker>& Invokers() {
  static auto* invokers = new std::map<std::string, ActivityInvoker>;
  return *invokers;
}

}  // namespace

void SetActivityInvoker(const std::string& broker_service, ActivityInvoker invoker) {
  std::lock_guard<std::mutex> lk(InvokersMu());
  Invokers()[broker_service] = std::move(invoker);
}

ActivityFunc InvokerActivity(const pb::MethodDescriptor* m, std::string broker_service) {
  return [m, service = std::move(broker_service)](
             const base::Context& ctx, const pb::Message& req) -> base::Result<std::unique_ptr<pb::Message>> {
    // Compares descriptor pointers, so a type of the same name from another pool is refused too.
    if (req.GetDescriptor() != m->input_type()) {
      return base::StatusErr(base::Code::InvalidArgument, "activity " + m->full_name() + " takes " +
                                                              m->input_type()->full_name() + ", got " +
                                                              req.GetDescriptor()->full_name());
    }
    // Copied under the lock and called outside it, so a slow invoker does not block
    // SetActivityInvoker.
    ActivityInvoker inv;
    {
      std::lock_guard<std::mutex> lk(InvokersMu());
      auto it = Invokers().find(service);
      if (it != Invokers().end()) inv = it->second;
    }
    if (!inv) return base::StatusErr(base::Code::Unavailable, "no client connection for service \"" + service + "\"");
    return inv(ctx, m, req);
  };
}

std::vector<Activity> ServiceActivities(const pb::ServiceDescriptor* service, const std::string& task_list,
                                        const std::string& broker_service) {
  std::vector<Activity> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    out.push_back(Activity{m->full_name(), InvokerActivity(m, broker_service), task_list, {}});
  }
  return out;
}

base::Result<std::unique_ptr<pb::Message>> RunActivity(const Activity& a, const base::Context& ctx,
                                                       const pb::Message& request) {
  // The pointer form of any_cast gives null for another type instead of throwing; the second test
  // catches an empty function.
  const auto* f = std::any_cast<ActivityFunc>(&a.Func);
  if (f == nullptr || !*f) {
    return base::StatusErr(base::Code::InvalidArgument, "activity " + a.Name + " has no activity function");
  }
  return (*f)(ctx, request);
}

}  // namespace protoschema
