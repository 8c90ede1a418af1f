#include "helpers/errorfmt/errorfmt.h"

#include "base/redact.h"
#include "google/rpc/error_details.pb.h"

namespace helpers::errorfmt {

namespace {

// The most of a cause's text that is logged: causes may quote outside answers,
// and each of those is already cut to a few KiB where it is quoted. A longer
// cause is redacted by the logger's redactions before it is cut, since the
// cut may fall inside a secret.
constexpr size_t kMaxLoggedCause = 8192;

}  // namespace

base::Error InternalError(const zeftlog::LoggerPtr& logger, const std::string& message, const base::Error& cause) {
  if (cause && base::Is(cause, base::ErrCanceled)) {
    return base::StatusErr(base::Code::Canceled, message);
  }
  if (logger) {
    if (cause && cause.Message().size() > kMaxLoggedCause) {
      logger->Error("internal error: " + message, "error",
                    base::New(base::CutRedacted(logger->Redact(cause.Message()), kMaxLoggedCause)));
    } else if (cause) {
      logger->Error("internal error: " + message, "error", cause);
    } else {
      logger->Error("internal error: " + message);
    }
  }
  return base::StatusErr(base::Code::Internal, message);
}

base::Error FieldViolationError(const zeftlog::LoggerPtr& logger, base::Code code, const std::string& field,
                                const std::string& description) {
  google::rpc::BadRequest br;
  auto* v = br.add_field_violations();
  v->set_field(field);
  v->set_description(description);
  std::string bytes;
  if (!br.SerializeToString(&bytes)) {
    return InternalError(logger, "couldn't add error details", base::New("failed to encode bad request detail"));
  }
  return base::StatusErr(code, description, {{kBadRequestTypeURL, std::move(bytes)}});
}

std::vector<std::pair<std::string, std::string>> FieldViolations(const base::Error& err) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = base::StatusOf(err);
  if (!st) return out;
  for (const auto& d : st->details()) {
    if (d.type_url != kBadRequestTypeURL) continue;
    google::rpc::BadRequest br;
    if (!br.ParseFromString(d.value)) continue;
    for (const auto& v : br.field_violations()) out.emplace_back(v.field(), v.description());
  }
  return out;
}

}  // namespace helpers::errorfmt
