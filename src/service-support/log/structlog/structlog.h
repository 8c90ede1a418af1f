// A narrow structured-logger interface: a message with key/value pairs at a
// severity, named and derived loggers, and caller-skip for adapters.
//
// Workflow engines and services hand out such loggers; the zapzeftlog
// adapter serves the levelled key/value logger on top of one. Recorder keeps
// every entry for tests; Global() is the process-wide logger (through the
// gateway's own logger unless a host installs another).
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "zeftlog/zeftlog.h"

namespace servicesupport::structlog {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2 };
std::string_view LevelName(Level l);  // "debug", "info", "warn", "error"

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes msg with the pairs (alternating keys and values, even length).
  virtual void Write(Level level, std::string_view msg, std::vector<zeftlog::Value> pairs,
                     std::source_location caller) = 0;
  virtual bool Enabled(Level level) const = 0;
  // A logger adding the pairs to every record.
  virtual LoggerPtr With(std::vector<zeftlog::Value> pairs) = 0;
  // A logger with name appended (joined with ".").
  virtual LoggerPtr Named(std::string_view name) = 0;
  // A logger reporting callers `skip` more frames up.
  virtual LoggerPtr WithCallerSkip(int skip) = 0;
  virtual std::string Name() const = 0;
};

// One record kept by a Recorder.
struct Entry {
  Level level = Level::Info;
  std::string logger_name;
  std::string message;
  std::vector<zeftlog::Value> pairs;  // the logger's own pairs first, then the call's
  int caller_skip = 0;
  std::string caller_file;
  int caller_line = 0;

  // The pairs as "key=value" texts, in order (tests).
  std::vector<std::string> PairTexts() const;
};

// Records every entry at or above its minimum level.
class Recorder : public Logger, public std::enable_shared_from_this<Recorder> {
 public:
  explicit Recorder(Level min = Level::Debug);
  void Write(Level level, std::string_view msg, std::vector<zeftlog::Value> pairs,
             std::source_location caller) override;
  bool Enabled(Level level) const override;
  LoggerPtr With(std::vector<zeftlog::Value> pairs) override;
  LoggerPtr Named(std::string_view name) override;
  LoggerPtr WithCallerSkip(int skip) override;
  std::string Name() const override { return name_; }

  // Every entry written through this recorder or one derived from it.
  std::vector<Entry> Entries() const;
  void Clear();

 private:
  struct Sink {
    mutable std::mutex mu;
    std::vector<Entry> entries;
    Level min;
  };
  Recorder(std::shared_ptr<Sink> sink, std::string name, std::vector<zeftlog::Value> pairs, int skip);
  std::shared_ptr<Sink> sink_;
  std::string name_;
  std::vector<zeftlog::Value> pairs_;
  int skip_ = 0;
};

// A structured logger writing through a levelled logger.
LoggerPtr FromZeftlog(zeftlog::LoggerPtr l);

// The process-wide structured logger.
LoggerPtr Global();
// Replaces it; returns the previous one.
LoggerPtr ReplaceGlobal(LoggerPtr l);

}  // namespace servicesupport::structlog
