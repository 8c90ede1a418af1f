/*
 * Wraps a levelled logger so that secret values are masked on every logging call and errors are
 * also reported through the hub. WithValues builds a new wrapper with a merged copy of the fields,
 * leaving the old one as it was. ErrorValues logs first, then looks for an error value in the
 * call's pairs and captures it in a temporary scope filled from the fields.
 */
#include "service-support/log/sentry/sentry.h"

#include <string>
#include <vector>

#include "base/redact.h"
#include "service-support/log/sentry/hub.h"
#include "service-support/log/zapzeftlog/zapzeftlog.h"

namespace servicesupport::sentry {
namespace {

// Masks the values of secret keys (key positions only) in place.
void Mask(std::vector<zeftlog::Value>& pairs) {
  // Steps over keys only, and the i + 1 bound leaves a lone last element alone: in {"password",
  // "x", "token"} the "x" is masked and "token" stays, being a key without a value.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i].IsText() && SecretKey(pairs[i].s)) pairs[i + 1] = zeftlog::MakeValue(kRedacted);
  }
}

// Masks a list that may be odd: a lone last value keeps its position.
std::vector<zeftlog::Value> Masked(std::vector<zeftlog::Value> pairs) {
  Mask(pairs);
  return pairs;
}

// Logging calls go to log_ after masking. The fields are immutable and shared, so a Named wrapper
// can point at the same map without copying it.
class SentryLogger : public zeftlog::LoggerInterface {
 public:
  SentryLogger(zeftlog::LoggerIfacePtr log, std::shared_ptr<const Fields> fields)
      : log_(std::move(log)), fields_(std::move(fields)) {}

  void TraceValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) override {
    log_->TraceValues(m, Masked(std::move(p)));
  }
  void DebugValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) override {
    log_->DebugValues(m, Masked(std::move(p)));
  }
  void InfoValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) override {
    log_->InfoValues(m, Masked(std::move(p)));
  }
  void WarnValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) override {
    log_->WarnValues(m, Masked(std::move(p)));
  }
  void LogValues(zeftlog::Level level, const zeftlog::Msg& m, std::vector<zeftlog::Value> p) override {
    log_->LogValues(level, m, Masked(std::move(p)));
  }
  void ErrorValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) override;

  zeftlog::Level GetLevel() const override { return log_->GetLevel(); }
  std::vector<zeftlog::Value> ImpliedArgs() const override { return log_->ImpliedArgs(); }
  bool IsTrace() const override { return log_->IsTrace(); }
  bool IsDebug() const override { return log_->IsDebug(); }
  bool IsInfo() const override { return log_->IsInfo(); }
  bool IsWarn() const override { return log_->IsWarn(); }
  bool IsError() const override { return log_->IsError(); }
  std::string Name() const override { return log_->Name(); }
  zeftlog::LoggerIfacePtr Named(std::string_view n) override {
    return std::make_shared<SentryLogger>(log_->Named(n), fields_);
  }
  // Hands back the wrapped logger's result without a new wrapper, so the fields do not carry over.
  zeftlog::LoggerIfacePtr ResetNamed(std::string_view n) override { return log_->ResetNamed(n); }
  void SetLevel(zeftlog::Level level) override { log_->SetLevel(level); }
  std::shared_ptr<zeftlog::StdLogger> StandardLogger(const zeftlog::StandardLoggerOptions* o) override {
    return log_->StandardLogger(o);
  }
  std::shared_ptr<base::Writer> StandardWriter(const zeftlog::StandardLoggerOptions* o) override {
    return log_->StandardWriter(o);
  }
  zeftlog::LoggerIfacePtr WithValues(std::vector<zeftlog::Value> pairs) override;

  const Fields& fields() const { return *fields_; }

 private:
  zeftlog::LoggerIfacePtr log_;
  std::shared_ptr<const Fields> fields_;
};

// Works on two lists. The evened copy feeds the fields, where pairs with a non-text key are
// skipped and a repeated key takes the later value; the original list goes to the wrapped logger.
// For {"a", 1, 7, "X"} only "a" becomes a field, while the logger receives all four values.
zeftlog::LoggerIfacePtr SentryLogger::WithValues(std::vector<zeftlog::Value> pairs) {
  std::vector<zeftlog::Value> even = pairs;
  zapzeftlog::MakeEven(even);
  Mask(even);
  auto fields = std::make_shared<Fields>(*fields_);
  for (size_t i = 0; i + 1 < even.size(); i += 2) {
    if (even[i].IsText()) (*fields)[even[i].s] = even[i + 1];
  }
  // The wrapped logger gets the caller's list as given, secrets masked.
  return std::make_shared<SentryLogger>(log_->WithValues(Masked(std::move(pairs))), std::move(fields));
}

// Returns null for a missing key and for a value that is not text. The pointer refers into f and
// is valid only as long as that map is.
const zeftlog::Value* TextField(const Fields& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || !it->second.IsText()) return nullptr;
  return &it->second;
}

void SetLastExceptionType(Event& e, const std::string& type) {
  if (!e.exceptions.empty()) e.exceptions.back().type = type;
}

void SentryLogger::ErrorValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> pairs) {
  Mask(pairs);
  // Passed as a copy, not moved as in the other levels, because the scans below still read the
  // list.
  log_->ErrorValues(m, pairs);

  // The first "error" element anywhere in the list decides.
  base::Error err;
  bool found = false;
  // Moves one element at a time, not pair by pair, so {"k", "error", err} matches at index 1 and
  // takes the value at index 2.
  for (size_t i = 0; i + 1 < pairs.size(); ++i) {
    if (pairs[i].IsText() && pairs[i].s == "error") {
      found = true;
      if (pairs[i + 1].kind == zeftlog::Value::Kind::Err) err = pairs[i + 1].err;
      break;
    }
  }
  // A first "error" followed by something other than an error value ends here too; no later
  // "error" is tried.
  if (!found || !err) return;

  std::string call_type;
  for (size_t i = 0; i + 1 < pairs.size(); ++i) {
    if (pairs[i].IsText() && pairs[i].s == "error_type") {
      if (pairs[i + 1].IsText()) call_type = pairs[i + 1].s;
      break;
    }
  }

  Hub& hub = CurrentHub();
  hub.WithScope([&](Scope& scope) {
    const zeftlog::Value* org = TextField(*fields_, "organization_id");
    // The fallback applies only when the first key is absent or not text. An empty text
    // organization_id still wins, and the report then has no user.
    if (!org) org = TextField(*fields_, "resource_organization_id");
    if (org && !org->s.empty()) scope.SetUser(User{org->s});
    if (const zeftlog::Value* t = TextField(*fields_, "error_type"); t && !t->s.empty()) {
      std::string type = t->s;
      scope.AddEventProcessor([type](Event& e) { SetLastExceptionType(e, type); });
    }
    if (!call_type.empty()) {
      // Added after the processor for the field, so it runs later and the type given in the call
      // replaces the field's.
      scope.AddEventProcessor([call_type](Event& e) { SetLastExceptionType(e, call_type); });
    }
    scope.SetExtras(*fields_);
    // Has to happen inside the callback, since the scope is popped as soon as it returns.
    hub.CaptureException(err);
  });
}

}  // namespace

bool SecretKey(std::string_view key) { return base::KeyNamesSecret(key); }

zeftlog::LoggerIfacePtr NewLogger(zeftlog::LoggerIfacePtr log) {
  if (!log) log = zapzeftlog::NewLogger(nullptr);
  return std::make_shared<SentryLogger>(std::move(log), std::make_shared<const Fields>());
}

Fields FieldsOf(const zeftlog::LoggerIfacePtr& log) {
  // The cast yields null for a null pointer and for other logger types, and both give an empty
  // map.
  auto* s = dynamic_cast<const SentryLogger*>(log.get());
  return s ? s->fields() : Fields{};
}

}  // namespace servicesupport::sentry
