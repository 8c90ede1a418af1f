/*
 * Provides two structured loggers and the holder of the process-wide one. Recorder keeps entries
 * in a sink shared by all loggers derived from it, so a test can read from the first recorder what
 * a derived one wrote. ZeftlogBacked forwards records to a levelled logger instead. With, Named
 * and WithCallerSkip return new loggers and leave the receiver unchanged.
 */
#include "service-support/log/structlog/structlog.h"

namespace servicesupport::structlog {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  // Reached only for a value outside the enum, for instance one cast from an integer.
  return "unknown";
}

std::vector<std::string> Entry::PairTexts() const {
  std::vector<std::string> out;
  // Takes two elements at a time; a lone last element has no partner and is left out.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) out.push_back(pairs[i].Text() + "=" + pairs[i + 1].Text());
  return out;
}

Recorder::Recorder(Level min) : sink_(std::make_shared<Sink>()) { sink_->min = min; }

Recorder::Recorder(std::shared_ptr<Sink> sink, std::string name, std::vector<zeftlog::Value> pairs, int skip)
    : sink_(std::move(sink)), name_(std::move(name)), pairs_(std::move(pairs)), skip_(skip) {}

void Recorder::Write(Level level, std::string_view msg, std::vector<zeftlog::Value> pairs,
                     std::source_location caller) {
  // Checked before the entry is built, so a dropped record costs no copying and no lock.
  if (!Enabled(level)) return;
  Entry e;
  e.level = level;
  e.logger_name = name_;
  e.message = std::string(msg);
  e.pairs = pairs_;
  for (auto& p : pairs) e.pairs.push_back(std::move(p));
  e.caller_skip = skip_;
  e.caller_file = caller.file_name();
  e.caller_line = static_cast<int>(caller.line());
  // The entry is complete by now, so the lock covers only the append to the shared list.
  std::lock_guard<std::mutex> l(sink_->mu);
  sink_->entries.push_back(std::move(e));
}

// Compares the enum numbers: with a minimum of Warn (1), Info (0) is dropped and Error (2) kept.
// The minimum is set in the constructor and not written again, so it is read without the lock.
bool Recorder::Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(sink_->min); }

LoggerPtr Recorder::With(std::vector<zeftlog::Value> pairs) {
  std::vector<zeftlog::Value> all = pairs_;
  for (auto& p : pairs) all.push_back(std::move(p));
  return std::shared_ptr<Recorder>(new Recorder(sink_, name_, std::move(all), skip_));
}

LoggerPtr Recorder::Named(std::string_view name) {
  // An empty name gets no leading dot: "a" on an unnamed logger gives "a", then "b" gives "a.b".
  std::string n = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return std::shared_ptr<Recorder>(new Recorder(sink_, std::move(n), pairs_, skip_));
}

LoggerPtr Recorder::WithCallerSkip(int skip) {
  // Skips add up along a chain: 1 followed by 2 records 3.
  return std::shared_ptr<Recorder>(new Recorder(sink_, name_, pairs_, skip_ + skip));
}

std::vector<Entry> Recorder::Entries() const {
  std::lock_guard<std::mutex> l(sink_->mu);
  // Returns a copy made under the lock, so the caller can walk it while other threads keep
  // writing.
  return sink_->entries;
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> l(sink_->mu);
  sink_->entries.clear();
}

namespace {

zeftlog::Level ToZeftlog(Level l) {
  switch (l) {
    case Level::Debug:
      return zeftlog::Level::Debug;
    case Level::Info:
      return zeftlog::Level::Info;
    case Level::Warn:
      return zeftlog::Level::Warn;
    case Level::Error:
      return zeftlog::Level::Error;
  }
  return zeftlog::Level::Info;
}

// Keeps the name itself and passes it with each record, so Named only changes the text here and
// goes on using the same underlying logger.
class ZeftlogBacked : public Logger {
 public:
  ZeftlogBacked(zeftlog::LoggerPtr l, std::string name) : l_(std::move(l)), name_(std::move(name)) {}
  void Write(Level level, std::string_view msg, std::vector<zeftlog::Value> pairs,
             std::source_location caller) override {
    zeftlog::Msg m(msg, caller);
    l_->Accept(name_, ToZeftlog(level), m, std::move(pairs));
  }
  bool Enabled(Level level) const override { return l_->Enabled(ToZeftlog(level)); }
  LoggerPtr With(std::vector<zeftlog::Value> pairs) override {
    return std::make_shared<ZeftlogBacked>(l_->WithValues(std::move(pairs)), name_);
  }
  LoggerPtr Named(std::string_view name) override {
    return std::make_shared<ZeftlogBacked>(l_, name_.empty() ? std::string(name) : name_ + "." + std::string(name));
  }
  LoggerPtr WithCallerSkip(int) override { return std::make_shared<ZeftlogBacked>(l_, name_); }
  std::string Name() const override { return name_; }

 private:
  zeftlog::LoggerPtr l_;
  std::string name_;
};

struct GlobalHolder {
  std::mutex mu;
  LoggerPtr l;
};
GlobalHolder& Holder() {
  // Allocated once and never deleted, so the global logger can still be used while static objects
  // are being destroyed at exit.
  static GlobalHolder* h = new GlobalHolder;
  return *h;
}

}  // namespace

LoggerPtr FromZeftlog(zeftlog::LoggerPtr l) {
  if (!l) l = zeftlog::NewNullLogger();
  // Read before l is moved from in the next line.
  std::string name = l->Name();
  return std::make_shared<ZeftlogBacked>(std::move(l), std::move(name));
}

LoggerPtr Global() {
  GlobalHolder& h = Holder();
  std::lock_guard<std::mutex> l(h.mu);
  // Built on first use, and again after ReplaceGlobal has installed null.
  if (!h.l) h.l = FromZeftlog(zeftlog::Default());
  return h.l;
}

LoggerPtr ReplaceGlobal(LoggerPtr nl) {
  GlobalHolder& h = Holder();
  std::lock_guard<std::mutex> l(h.mu);
  // Null when no logger was set or built before; handing that null back to ReplaceGlobal restores
  // the same state.
  LoggerPtr old = h.l;
  h.l = std::move(nl);
  return old;
}

}  // namespace servicesupport::structlog
