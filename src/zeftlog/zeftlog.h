// Levelled key/value logger.
//
// Every component writes its diagnostics through a Logger: a name, a level,
// implied key/value pairs added to every line, and an output. Each call
// writes at most one entry, in one write.
//
//     auto log = zeftlog::New({.Name = "tresk-secrets-gateway", .IncludeLocation = true});
//     log->Info("starting", "port", 8080, "err", err);
//     auto sub = log->Named("renewal")->With("cert", name);
//
// Pairs are a flat list: key, value, key, value... Values are any type
// base::Sprintf("%v") prints (texts, integers, floats, bools, base::Error,
// durations, vectors, types with String()), plus the wrappers Hex, Octal,
// Binary, Quote, Format and CapturedStacktrace.
//
// Loggers derived with With/Named/ResetNamed share the root's lock, output
// and (by default) level. A logger travels in request contexts through
// WithContext/FromContext.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/io.h"

namespace zeftlog {

// The longest line an entry writes, its line feed included, in both
// formats. A text (a value, the message, a key of a line of its own, a line
// of a value with line feeds or of a stack trace) whose written form (after
// escaping) would pass it is cut after a whole character or escape with
// "... (N more bytes cut)" before its closing quote, N counting the bytes of
// the text left out; pairs that no longer fit are counted by one mark,
// "... N more pairs, M bytes cut" (in JSON lines the member "@cut"), M
// counting the bytes of their keys and values. Only the caller's pairs give
// way: the plain header and the members every JSON line holds are always
// written, cut when they alone would pass the cap. Every line is valid UTF-8
// (bytes that are not UTF-8 are written as U+FFFD).
inline constexpr size_t kMaxLineBytes = 16 << 10;

// ---------------------------------------------------------------------------
// Levels

enum class Level : int32_t {
  NoLevel = 0,  // as a logger's level: everything passes; as an option: info
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
  Off = 6,
};

// "none", "trace", "debug", "info", "warn", "error", "off"; "unknown" otherwise.
std::string_view LevelString(Level l);
// Trimmed and lower-cased: "trace".."off"; anything else NoLevel.
Level LevelFromString(std::string_view s);

// ---------------------------------------------------------------------------
// Colours

enum class ColorOption : uint8_t {
  ColorOff = 0,
  AutoColor = 1,   // colour only when the output can show it
  ForceColor = 2,  // always
};

// ---------------------------------------------------------------------------
// Values with a special rendering

struct Hex {
  int64_t v;
};
struct Octal {
  int64_t v;
};
struct Binary {
  int64_t v;
};
// Written in the standard double-quoted form.
struct Quote {
  std::string v;
};
// A stack trace: as the odd last value of a call it is written after the line.
struct CapturedStacktrace {
  std::string v;
};

// One logged value, already reduced to what the writer needs.
struct Value {
  enum class Kind : uint8_t {
    Nil,
    Str,
    Int,
    Uint,
    Bool,
    Float32,
    Float64,
    Duration,
    Err,
    Hex,
    Octal,
    Binary,
    Quote,
    Format,      // s holds the formatted text
    Stacktrace,  // s holds the trace
    List,
    Other,  // s holds the "%v" text
    Func,   // a function value: written as "func", refused in JSON lines
  };
  Kind kind = Kind::Nil;
  int64_t i = 0;  // Int, Hex, Octal, Binary, Duration (nanoseconds)
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  base::Error err;
  std::shared_ptr<const std::vector<Value>> list;

  // The "%v"/"%s" text of the value (keys that are not text use it).
  std::string Text() const;
  bool IsText() const { return kind == Kind::Str; }
};

// A value formatted when it is written: Format("%d items", n).
struct FormatValue {
  std::string text;
};
template <class... A>
FormatValue Format(std::string_view format, const A&... args) {
  return FormatValue{base::Sprintf(format, args...)};
}

namespace detail {
template <class T>
struct IsVec : std::false_type {};
template <class T, class A>
struct IsVec<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class F>
struct IsFunction<std::function<F>> : std::true_type {};
template <class T>
struct IsDur : std::false_type {};
template <class R, class P>
struct IsDur<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

template <class T>
Value MakeValue(const T& v) {
  using D = std::decay_t<T>;
  Value out;
  using K = Value::Kind;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    out.kind = K::Bool;
    out.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    out.kind = K::Int;
    out.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D>) {
    out.kind = K::Int;
    out.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    out.kind = K::Int;
    out.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    out.kind = K::Uint;
    out.u = v;
  } else if constexpr (std::is_same_v<D, float>) {
    out.kind = K::Float32;
    out.f = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    out.kind = K::Float64;
    out.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    out.kind = K::Str;
    out.s = std::string(v);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    out.kind = K::Str;
    out.s = std::string(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v) {
      out.kind = K::Str;
      out.s = v;
    }
  } else if constexpr (std::is_same_v<D, base::Error>) {
    if (v) {
      out.kind = K::Err;
      out.err = v;
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    // absent
  } else if constexpr (detail::IsDur<D>::value) {
    out.kind = K::Duration;
    out.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (detail::IsOpt<D>::value) {
    if (v.has_value()) return MakeValue(*v);
  } else if constexpr (std::is_same_v<D, Hex>) {
    out.kind = K::Hex;
    out.i = v.v;
  } else if constexpr (std::is_same_v<D, Octal>) {
    out.kind = K::Octal;
    out.i = v.v;
  } else if constexpr (std::is_same_v<D, Binary>) {
    out.kind = K::Binary;
    out.i = v.v;
  } else if constexpr (std::is_same_v<D, Quote>) {
    out.kind = K::Quote;
    out.s = v.v;
  } else if constexpr (std::is_same_v<D, FormatValue>) {
    out.kind = K::Format;
    out.s = v.text;
  } else if constexpr (std::is_same_v<D, CapturedStacktrace>) {
    out.kind = K::Stacktrace;
    out.s = v.v;
  } else if constexpr (std::is_function_v<std::remove_pointer_t<D>> || detail::IsFunction<D>::value) {
    out.kind = K::Func;
    out.s = "func";
  } else if constexpr (detail::IsVec<D>::value) {
    auto l = std::make_shared<std::vector<Value>>();
    l->reserve(v.size());
    for (const auto& e : v) l->push_back(MakeValue(e));
    out.kind = K::List;
    out.list = std::move(l);
  } else {
    out.kind = K::Other;
    out.s = base::Sprintf("%v", v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Call-site message: the message text together with the caller's location.
// Built implicitly from the message argument, so `log->Info("m")` records the
// line of that call.
struct Msg {
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t ? t : ""), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
  bool has_loc = true;
};

// ---------------------------------------------------------------------------
// Options and output capabilities

// The lock that serialises the lines of a family of loggers.
class Locker {
 public:
  virtual ~Locker() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};
// A new plain mutex as a Locker.
std::shared_ptr<Locker> NewMutex();

// Output capabilities the logger asks for.
class ColorSupporter {
 public:
  virtual ~ColorSupporter() = default;
  virtual bool SupportsColor() const = 0;
};
class FdHolder {
 public:
  virtual ~FdHolder() = default;
  virtual int Fd() const = 0;
};
class LevelWriter {
 public:
  virtual ~LevelWriter() = default;
  virtual base::Result<size_t> LevelWrite(Level level, std::string_view line) = 0;
};
class Flushable {
 public:
  virtual ~Flushable() = default;
  virtual base::Error Flush() = 0;
};

// A non-owning handle on a writer that outlives the logger.
std::shared_ptr<base::Writer> Borrow(base::Writer* w);

// A point in time in a zone (the zone decides how the time stamp prints).
struct Timestamp {
  base::SystemTime time;
  int utc_offset_seconds = 0;
  std::string zone = "UTC";
};
// The current time in the process's local zone.
Timestamp Now();

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

struct LoggerOptions {
  std::string Name{};
  zeftlog::Level Level = zeftlog::Level::NoLevel;  // NoLevel gives info
  std::shared_ptr<base::Writer> Output{};           // absent: standard error
  std::shared_ptr<zeftlog::Locker> Mutex{};         // absent: a new mutex
  bool JSONFormat = false;
  bool JSONEscapeDisabled = false;
  bool IncludeLocation = false;
  int AdditionalLocationOffset = 0;
  std::string TimeFormat{};  // Go layout; empty gives the defaults
  std::function<Timestamp()> TimeFn{};
  bool DisableTime = false;
  ColorOption Color = ColorOption::ColorOff;
  bool ColorHeaderOnly = false;
  bool ColorHeaderAndFields = false;
  std::function<bool(zeftlog::Level, std::string_view msg, const std::vector<Value>& args)> Exclude{};
  bool IndependentLevels = false;
  bool SyncParentLevel = false;
  std::function<LoggerPtr(LoggerPtr)> SubloggerHook{};
};

struct StandardLoggerOptions {
  bool InferLevels = false;
  bool InferLevelsWithTimestamp = false;
  zeftlog::Level ForceLevel = zeftlog::Level::NoLevel;
};

// A plain line logger feeding a Logger: every print is one write to the bridge.
class StdLogger {
 public:
  explicit StdLogger(std::shared_ptr<base::Writer> bridge) : w_(std::move(bridge)) {}
  void Print(Msg m) { Emit(std::string(m.text), m); }
  template <class... A>
  void Printf(Msg format, const A&... args) {
    Emit(base::Sprintf(format.text, args...), format);
  }
  base::Writer& Writer() { return *w_; }

 private:
  void Emit(std::string text, const Msg& m);
  std::shared_ptr<base::Writer> w_;
};

// ---------------------------------------------------------------------------
// Logger

namespace detail {
struct LineWriter;
struct Family;
}  // namespace detail

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  template <class... A>
  void Trace(Msg msg, const A&... kv) {
    Log(Level::Trace, msg, kv...);
  }
  template <class... A>
  void Debug(Msg msg, const A&... kv) {
    Log(Level::Debug, msg, kv...);
  }
  template <class... A>
  void Info(Msg msg, const A&... kv) {
    Log(Level::Info, msg, kv...);
  }
  template <class... A>
  void Warn(Msg msg, const A&... kv) {
    Log(Level::Warn, msg, kv...);
  }
  template <class... A>
  void Error(Msg msg, const A&... kv) {
    Log(Level::Error, msg, kv...);
  }
  template <class... A>
  void Log(Level level, Msg msg, const A&... kv) {
    if (!Enabled(level)) return;
    std::vector<Value> args;
    args.reserve(sizeof...(A));
    (args.push_back(MakeValue(kv)), ...);
    LogValues(level, msg, std::move(args));
  }
  // The same with the pairs already as values.
  void LogValues(Level level, const Msg& msg, std::vector<Value> args);
  // Writes as Log does, under the given name instead of the logger's own.
  void Accept(std::string_view name, Level level, const Msg& msg, std::vector<Value> args);

  // True when a line at level would be written.
  bool Enabled(Level level) const { return static_cast<int32_t>(level) >= static_cast<int32_t>(GetLevel()); }
  Level GetLevel() const;
  void SetLevel(Level level);
  bool IsTrace() const { return GetLevel() == Level::Trace; }
  bool IsDebug() const { return static_cast<int32_t>(GetLevel()) <= 2; }
  bool IsInfo() const { return static_cast<int32_t>(GetLevel()) <= 3; }
  bool IsWarn() const { return static_cast<int32_t>(GetLevel()) <= 4; }
  bool IsError() const { return static_cast<int32_t>(GetLevel()) <= 5; }

  std::vector<Value> ImpliedArgs() const {
    Build();
    return implied_;
  }
  std::string Name() const {
    Build();
    return name_;
  }

  template <class... A>
  LoggerPtr With(const A&... kv) {
    std::vector<Value> args;
    args.reserve(sizeof...(A));
    (args.push_back(MakeValue(kv)), ...);
    return WithValues(std::move(args));
  }
  LoggerPtr WithValues(std::vector<Value> args);
  LoggerPtr Named(std::string_view name);
  LoggerPtr ResetNamed(std::string_view name);

  // The standard-logger bridge.
  std::shared_ptr<StdLogger> StandardLogger(const StandardLoggerOptions& opts = {});
  std::shared_ptr<base::Writer> StandardWriter(const StandardLoggerOptions& opts = {});

  // A logger like this one whose lines pass every text (message, keys,
  // values, error texts, the pairs of With) through redact before they are
  // written; loggers derived from it inherit that. Redactions stack: the
  // one given last runs after the earlier ones.
  LoggerPtr WithRedaction(std::function<std::string(std::string_view)> redact);
  // text passed through this logger's redactions (as given when it has
  // none): for a caller that cuts a long text before logging it, which must
  // redact it first, since a cut can fall inside a secret.
  std::string Redact(std::string_view text) const;

  // Replaces this logger's output (loggers derived earlier keep theirs).
  base::Error ResetOutput(const LoggerOptions& opts);
  base::Error ResetOutputWithFlush(const LoggerOptions& opts, Flushable* flushable);

  // Implementation; use New.
  struct Private {};
  explicit Logger(Private) {}
  Logger(Private, const Logger& parent);

 private:
  friend LoggerPtr New(const LoggerOptions& opts);
  friend class BridgeWriter;
  LoggerPtr Copy();
  LoggerPtr Hook(LoggerPtr l);
  // Copies what p's lines are made of but its output, level and hook.
  void CopySettings(const Logger& p);
  // Copies p's writer and colours.
  void CopyOutput(const Logger& p);
  // Derivations (With, Named, ResetNamed, WithRedaction) of a logger without
  // a hook and without levels of its own are made lazily: the derived logger
  // holds its level and the step, and becomes whole (Build) only when it
  // writes a line or something looks at its pairs, name or output, so that
  // loggers made for every call cost little while their lines are below the
  // level.
  struct Pending;
  LoggerPtr Derive(Pending step);
  void Apply(Pending& step, const Logger& base);
  void Build() const;
  void WriteLine(std::string_view name, Level level, const Msg& msg, std::vector<Value> args);
  void SetColorization(const LoggerOptions& opts);

  bool json_ = false;
  bool json_escape_ = true;
  bool location_ = false;
  std::string name_;
  std::string time_format_;
  std::function<Timestamp()> time_fn_;
  bool disable_time_ = false;
  std::shared_ptr<Locker> mutex_;
  std::shared_ptr<detail::LineWriter> writer_;  // guarded by mutex_
  // Level cell; replaced only with SyncParentLevel (guarded by sync_mu_).
  std::shared_ptr<std::atomic<int32_t>> level_;
  mutable std::shared_ptr<std::mutex> sync_mu_ = std::make_shared<std::mutex>();
  uint64_t set_epoch_ = 0;
  mutable uint64_t own_epoch_ = 0;
  mutable std::shared_ptr<std::atomic<int32_t>> cached_;  // remembered cell (SyncParentLevel)
  std::shared_ptr<std::atomic<uint64_t>> cur_epoch_;
  std::shared_ptr<Logger> parent_;
  ColorOption header_color_ = ColorOption::ColorOff;
  ColorOption field_color_ = ColorOption::ColorOff;
  std::vector<Value> implied_;
  std::function<bool(Level, std::string_view, const std::vector<Value>&)> exclude_;
  bool independent_levels_ = false;
  bool sync_parent_level_ = false;
  std::function<LoggerPtr(LoggerPtr)> hook_;
  std::shared_ptr<const std::function<std::string(std::string_view)>> redact_;
  // A derivation still to be made (see Derive).
  std::shared_ptr<Pending> pending_;
  uint32_t pending_depth_ = 0;  // derivations not made yet up to this one
  mutable std::atomic<bool> lazy_{false};
  mutable std::once_flag built_;
};

// A root logger. Absent options count as all zero.
LoggerPtr New(const LoggerOptions& opts = {});
// The process-wide default logger (info, standard error, plain, no location).
LoggerPtr Default();
// A logger that writes nothing (level off, discarding output).
LoggerPtr NewNullLogger();

// A child context carrying the logger (With(kv...) of it when pairs are given).
base::Context WithContext(const base::Context& ctx, LoggerPtr logger);
template <class... A>
base::Context WithContext(const base::Context& ctx, LoggerPtr logger, const A&... kv) {
  if constexpr (sizeof...(A) > 0) logger = logger->With(kv...);
  return WithContext(ctx, std::move(logger));
}
// The logger of ctx, or Default() when it carries none. Never null.
LoggerPtr FromContext(const base::Context& ctx);

}  // namespace zeftlog
