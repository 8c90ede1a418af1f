/*
 * Turns a levelled call into at most one record of a structured logger. The per-level methods
 * funnel into Write, which asks the structured logger whether the level is on, evens out the pairs
 * and passes on the message with the caller's source location. Named and WithValues leave the
 * current adapter alone and return a new one over a derived structured logger. StandardLogger
 * takes another path: its lines go through LineBridge and not through Write.
 */
#include "service-support/log/zapzeftlog/zapzeftlog.h"

namespace servicesupport::zapzeftlog {
namespace {

// Writes each line as one record at a level.
class LineBridge : public base::Writer {
 public:
  LineBridge(structlog::LoggerPtr log, structlog::Level level) : log_(std::move(log)), level_(level) {}
  base::Result<size_t> Write(std::string_view data) override {
    // Only trailing line ends go: "a\r\n" becomes "a", a line end in the middle stays in the
    // message, and "\n" alone is still written as an empty message.
    std::string_view line = data;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    log_->Write(level_, line, {}, std::source_location::current());
    // The stripped line ends count as written, so the caller does not see a short write.
    return data.size();
  }

 private:
  structlog::LoggerPtr log_;
  structlog::Level level_;
};

class Discard : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override { return data.size(); }
};

}  // namespace

void MakeEven(std::vector<zeftlog::Value>& pairs) {
  if (pairs.size() % 2 == 0) return;
  // Inserting before the last element keeps the earlier pairs aligned: a, 1, 2.5 becomes a, 1,
  // EXTRA_ARG, 2.5. The size is odd here, so there is a last element.
  pairs.insert(pairs.end() - 1, zeftlog::MakeValue("EXTRA_ARG"));
}

void Logger::Write(structlog::Level level, const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs) {
  if (!log_->Enabled(level)) return;
  MakeEven(pairs);
  log_->Write(level, msg.text, std::move(pairs), msg.loc);
}

void Logger::TraceValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) {
  Write(structlog::Level::Debug, m, std::move(p));
}
void Logger::DebugValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) {
  Write(structlog::Level::Debug, m, std::move(p));
}
void Logger::InfoValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) {
  Write(structlog::Level::Info, m, std::move(p));
}
void Logger::WarnValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) {
  Write(structlog::Level::Warn, m, std::move(p));
}
void Logger::ErrorValues(const zeftlog::Msg& m, std::vector<zeftlog::Value> p) {
  Write(structlog::Level::Error, m, std::move(p));
}
void Logger::LogValues(zeftlog::Level, const zeftlog::Msg& m, std::vector<zeftlog::Value> p) {
  Write(structlog::Level::Info, m, std::move(p));
}

zeftlog::LoggerIfacePtr Logger::Named(std::string_view name) {
  // With an empty old name the result starts with a dot (".A"), which the next line drops. The
  // structured logger gets just the new part, since it joins names itself.
  std::string n = name_ + "." + std::string(name);
  if (!n.empty() && n.front() == '.') n.erase(0, 1);
  return std::make_shared<Logger>(std::move(n), log_->Named(name));
}

zeftlog::LoggerIfacePtr Logger::ResetNamed(std::string_view name) { return Named(name); }

zeftlog::LoggerIfacePtr Logger::WithValues(std::vector<zeftlog::Value> pairs) {
  // Evened before they are stored, so a lone value cannot shift the pairs added by later calls.
  MakeEven(pairs);
  return std::make_shared<Logger>(std::string(), log_->With(std::move(pairs)));
}

structlog::Level StandardLevel(const zeftlog::StandardLoggerOptions* opts) {
  if (!opts) return structlog::Level::Info;
  switch (opts->ForceLevel) {
    case zeftlog::Level::Trace:
    case zeftlog::Level::Debug:
      return structlog::Level::Debug;
    case zeftlog::Level::Warn:
      return structlog::Level::Warn;
    case zeftlog::Level::Error:
      return structlog::Level::Error;
    default:
      return structlog::Level::Info;
  }
}

std::shared_ptr<zeftlog::StdLogger> Logger::StandardLogger(const zeftlog::StandardLoggerOptions* opts) {
  return std::make_shared<zeftlog::StdLogger>(std::make_shared<LineBridge>(log_, StandardLevel(opts)));
}

std::shared_ptr<base::Writer> Logger::StandardWriter(const zeftlog::StandardLoggerOptions*) {
  return std::make_shared<Discard>();
}

zeftlog::LoggerIfacePtr NewLogger(structlog::LoggerPtr log) {
  if (!log) log = structlog::Global();
  return std::make_shared<Logger>(std::string(), log->WithCallerSkip(1));
}

}  // namespace servicesupport::zapzeftlog
