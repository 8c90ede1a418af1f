/*
 * Lets a zeftlog::Logger be used through LoggerInterface. AsInterface wraps the logger in an
 * Adapter, which forwards each call to it; methods that derive a logger wrap the result again, so
 * chained calls stay on the interface.
 */
#include "zeftlog/iface/iface.h"

namespace zeftlog {
namespace {

class Adapter : public LoggerInterface {
 public:
  // Methods use l_ unchecked; AsInterface, the one place that makes an Adapter, turns null away
  // first.
  explicit Adapter(LoggerPtr l) : l_(std::move(l)) {}
  void TraceValues(const Msg& m, std::vector<Value> p) override { l_->LogValues(Level::Trace, m, std::move(p)); }
  void DebugValues(const Msg& m, std::vector<Value> p) override { l_->LogValues(Level::Debug, m, std::move(p)); }
  void InfoValues(const Msg& m, std::vector<Value> p) override { l_->LogValues(Level::Info, m, std::move(p)); }
  void WarnValues(const Msg& m, std::vector<Value> p) override { l_->LogValues(Level::Warn, m, std::move(p)); }
  void ErrorValues(const Msg& m, std::vector<Value> p) override { l_->LogValues(Level::Error, m, std::move(p)); }
  void LogValues(Level level, const Msg& m, std::vector<Value> p) override {
    // A disabled level stops here, while the fixed-level methods above pass their pairs on and
    // leave filtering to the logger.
    if (l_->Enabled(level)) l_->LogValues(level, m, std::move(p));
  }
  Level GetLevel() const override { return l_->GetLevel(); }
  std::vector<Value> ImpliedArgs() const override { return l_->ImpliedArgs(); }
  bool IsTrace() const override { return l_->IsTrace(); }
  bool IsDebug() const override { return l_->IsDebug(); }
  bool IsInfo() const override { return l_->IsInfo(); }
  bool IsWarn() const override { return l_->IsWarn(); }
  bool IsError() const override { return l_->IsError(); }
  std::string Name() const override { return l_->Name(); }
  LoggerIfacePtr Named(std::string_view n) override { return AsInterface(l_->Named(n)); }
  LoggerIfacePtr ResetNamed(std::string_view n) override { return AsInterface(l_->ResetNamed(n)); }
  // Loggers derived from one another share their level, so this also changes the level seen
  // through other adapters of the same family.
  void SetLevel(Level level) override { l_->SetLevel(level); }
  std::shared_ptr<StdLogger> StandardLogger(const StandardLoggerOptions* o) override {
    // Null options stand for a default-constructed set, as the logger takes them by reference.
    return l_->StandardLogger(o ? *o : StandardLoggerOptions{});
  }
  std::shared_ptr<base::Writer> StandardWriter(const StandardLoggerOptions* o) override {
    return l_->StandardWriter(o ? *o : StandardLoggerOptions{});
  }
  LoggerIfacePtr WithValues(std::vector<Value> p) override { return AsInterface(l_->WithValues(std::move(p))); }

 private:
  LoggerPtr l_;
};

}  // namespace

LoggerIfacePtr AsInterface(LoggerPtr logger) {
  if (!logger) return nullptr;
  return std::make_shared<Adapter>(std::move(logger));
}

}  // namespace zeftlog
