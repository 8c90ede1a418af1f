// The levelled key/value logger served by a structured logger.
//
// Trace and Debug write at debug, Info and Log (whatever its level) at info,
// Warn at warn, Error at error. An odd pair list gets the key "EXTRA_ARG"
// for its lone last value. The adapter has no level of its own: GetLevel is
// NoLevel and SetLevel does nothing; what is written is the structured
// logger's decision.
#pragma once

#include <string>

#include "service-support/log/structlog/structlog.h"
#include "zeftlog/iface/iface.h"

namespace servicesupport::zapzeftlog {

// Makes a key/value list even: a lone last value gets the key "EXTRA_ARG".
void MakeEven(std::vector<zeftlog::Value>& pairs);

class Logger : public zeftlog::LoggerInterface {
 public:
  Logger(std::string name, structlog::LoggerPtr log) : name_(std::move(name)), log_(std::move(log)) {}

  void TraceValues(const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs) override;
  void DebugValues(const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs) override;
  void InfoValues(const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs) override;
  void WarnValues(const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs) override;
  void ErrorValues(const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs) override;
  void LogValues(zeftlog::Level level, const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs) override;
  zeftlog::Level GetLevel() const override { return zeftlog::Level::NoLevel; }
  std::vector<zeftlog::Value> ImpliedArgs() const override { return {}; }
  bool IsTrace() const override { return log_->Enabled(structlog::Level::Debug); }
  bool IsDebug() const override { return log_->Enabled(structlog::Level::Debug); }
  bool IsInfo() const override { return log_->Enabled(structlog::Level::Info); }
  bool IsWarn() const override { return log_->Enabled(structlog::Level::Warn); }
  bool IsError() const override { return log_->Enabled(structlog::Level::Error); }
  std::string Name() const override { return name_; }
  zeftlog::LoggerIfacePtr Named(std::string_view name) override;
  zeftlog::LoggerIfacePtr ResetNamed(std::string_view name) override;
  void SetLevel(zeftlog::Level) override {}
  std::shared_ptr<zeftlog::StdLogger> StandardLogger(const zeftlog::StandardLoggerOptions* opts) override;
  std::shared_ptr<base::Writer> StandardWriter(const zeftlog::StandardLoggerOptions* opts) override;
  zeftlog::LoggerIfacePtr WithValues(std::vector<zeftlog::Value> pairs) override;

 private:
  void Write(structlog::Level level, const zeftlog::Msg& msg, std::vector<zeftlog::Value> pairs);
  std::string name_;
  structlog::LoggerPtr log_;
};

// An adapter over log (null: the process-wide structured logger) whose
// caller reporting skips the adapter's own frame.
zeftlog::LoggerIfacePtr NewLogger(structlog::LoggerPtr log);

// The structured level StandardLogger writes at for ForceLevel (none: info).
structlog::Level StandardLevel(const zeftlog::StandardLoggerOptions* opts);

}  // namespace servicesupport::zapzeftlog
