// The levelled key/value logger as an interface.
//
// zeftlog::Logger is the gateway's own logger; LoggerInterface is the same
// set of operations as an abstract class, so that adapters (structured
// back ends, error reporting, trace annotation) can serve code written
// against the logger and be stacked on each other:
//
//     zeftlog::LoggerIfacePtr log = zeftlog::AsInterface(zeftlog::Default());
//     log->Info("started", "port", 8080);
//     log = log->With("request_id", id);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zeftlog/zeftlog.h"

namespace zeftlog {

class LoggerInterface;
using LoggerIfacePtr = std::shared_ptr<LoggerInterface>;

// The pairs of a call as values.
template <class... A>
std::vector<Value> Values(const A&... kv) {
  std::vector<Value> v;
  v.reserve(sizeof...(A));
  (v.push_back(MakeValue(kv)), ...);
  return v;
}

class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;

  template <class... A>
  void Trace(Msg msg, const A&... kv) {
    TraceValues(msg, Values(kv...));
  }
  template <class... A>
  void Debug(Msg msg, const A&... kv) {
    DebugValues(msg, Values(kv...));
  }
  template <class... A>
  void Info(Msg msg, const A&... kv) {
    InfoValues(msg, Values(kv...));
  }
  template <class... A>
  void Warn(Msg msg, const A&... kv) {
    WarnValues(msg, Values(kv...));
  }
  template <class... A>
  void Error(Msg msg, const A&... kv) {
    ErrorValues(msg, Values(kv...));
  }
  template <class... A>
  void Log(zeftlog::Level level, Msg msg, const A&... kv) {
    LogValues(level, msg, Values(kv...));
  }
  template <class... A>
  LoggerIfacePtr With(const A&... kv) {
    return WithValues(Values(kv...));
  }

  virtual void TraceValues(const Msg& msg, std::vector<Value> pairs) = 0;
  virtual void DebugValues(const Msg& msg, std::vector<Value> pairs) = 0;
  virtual void InfoValues(const Msg& msg, std::vector<Value> pairs) = 0;
  virtual void WarnValues(const Msg& msg, std::vector<Value> pairs) = 0;
  virtual void ErrorValues(const Msg& msg, std::vector<Value> pairs) = 0;
  virtual void LogValues(zeftlog::Level level, const Msg& msg, std::vector<Value> pairs) = 0;

  virtual zeftlog::Level GetLevel() const = 0;
  // The pairs given to With so far.
  virtual std::vector<Value> ImpliedArgs() const = 0;
  virtual bool IsTrace() const = 0;
  virtual bool IsDebug() const = 0;
  virtual bool IsInfo() const = 0;
  virtual bool IsWarn() const = 0;
  virtual bool IsError() const = 0;
  virtual std::string Name() const = 0;
  // A logger whose name has `name` appended.
  virtual LoggerIfacePtr Named(std::string_view name) = 0;
  // A logger whose name is replaced.
  virtual LoggerIfacePtr ResetNamed(std::string_view name) = 0;
  virtual void SetLevel(zeftlog::Level level) = 0;
  // Options may be none.
  virtual std::shared_ptr<StdLogger> StandardLogger(const StandardLoggerOptions* opts) = 0;
  virtual std::shared_ptr<base::Writer> StandardWriter(const StandardLoggerOptions* opts) = 0;
  // A logger that adds the pairs to every record.
  virtual LoggerIfacePtr WithValues(std::vector<Value> pairs) = 0;
};

// The interface served by a zeftlog::Logger (null gives null).
LoggerIfacePtr AsInterface(LoggerPtr logger);

}  // namespace zeftlog
