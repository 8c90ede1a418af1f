#include "service-support/tracing/tracing.h"

#include "base/fmt.h"
#include "service-support/grpc/statusfmt/statusfmt.h"

namespace servicesupport::tracing {

Status StatusFromErr(const base::Error& err) {
  if (!err) return Status{0, ""};
  auto st = base::As<base::StatusError>(err);
  if (!st) return Status{static_cast<int32_t>(base::Code::Unknown), err.Message()};
  std::vector<std::string> details = statusfmt::DetailStrings(*st);
  if (details.empty()) return Status{static_cast<int32_t>(st->code()), st->message()};
  std::string msg = base::Sprintf("%s\nDetails:\n", st->message());
  for (const std::string& d : details) msg = base::Sprintf("%s\n* %s", msg, d);
  return Status{static_cast<int32_t>(st->code()), std::move(msg)};
}

namespace {
const std::regex kUUID("[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}",
                       std::regex::ECMAScript | std::regex::icase);
}  // namespace

const std::regex& UUIDPattern() { return kUUID; }

}  // namespace servicesupport::tracing
