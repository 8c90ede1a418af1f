/*
 * Maps errors to the status a span records, and holds one UUID pattern shared by the process. An
 * error is first searched for an RPC status; its details reach the message only when at least one
 * can be put into words.
 */
#include "service-support/tracing/tracing.h"

#include <re2/re2.h>

#include "base/fmt.h"
#include "service-support/grpc/statusfmt/statusfmt.h"

namespace servicesupport::tracing {

Status StatusFromErr(const base::Error& err) {
  if (!err) return Status{0, ""};
  auto st = base::As<base::StatusError>(err);
  if (!st) return Status{static_cast<int32_t>(base::Code::Unknown), err.Message()};
  std::vector<std::string> details = statusfmt::DetailStrings(*st);
  if (details.empty()) return Status{static_cast<int32_t>(st->code()), st->message()};
  // The header's last newline meets the loop's first, so "m" with details a and b gives
  // "m\nDetails:\n\n* a\n* b".
  std::string msg = base::Sprintf("%s\nDetails:\n", st->message());
  for (const std::string& d : details) msg = base::Sprintf("%s\n* %s", msg, d);
  return Status{static_cast<int32_t>(st->code()), std::move(msg)};
}

const re2::RE2& UUIDPattern() {
  static const re2::RE2* re = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    return new re2::RE2("[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}", o);
  }();  // lives as long as the process
  return *re;
}

}  // namespace servicesupport::tracing
