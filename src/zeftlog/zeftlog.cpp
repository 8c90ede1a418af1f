/*
 * Implements the logger from level test to written line. A call that passes the level test first
 * makes the logger whole with Build, then WriteLine stamps, redacts, filters and composes the
 * entry under the family's Locker and hands it to the LineWriter, which colours it and writes it
 * once. Derived loggers start as a Pending step on their base and share its lock, writer and level
 * cell, unless a hook or a level option asks for an immediate copy. A bridge turns plain text
 * writes into entries, and two context functions carry a logger through a request.
 */
#include "zeftlog/zeftlog.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "base/redact.h"
#include "base/strings.h"
#include "zeftlog/line.h"

namespace zeftlog {

// ---------------------------------------------------------------------------
// Levels

std::string_view LevelString(Level l) {
  switch (l) {
    case Level::NoLevel: return "none";
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  // Reached by numbers outside the enum, such as a Level cast from 9.
  return "unknown";
}

// " WARN " is trimmed and lowered to "warn" and gives Warn. "none" has no case here, so it gives
// NoLevel just as an unrecognised word does.
Level LevelFromString(std::string_view s) {
  std::string l = base::ToLowerASCII(base::TrimSpace(s));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return Level::NoLevel;
}

namespace {

// Keys are compared as text, so the integer key 1 and the text key "1" count as the same key.
std::string KeyText(const Value& k) { return k.kind == Value::Kind::Str ? k.s : k.Text(); }

// The mutex is not recursive: code that runs while a line is being written must not take the same
// lock again.
class MutexLocker : public Locker {
 public:
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Stands in for std::lock_guard, which wants lock() and unlock(). The destructor releases the lock
// on early returns and exceptions too.
struct LockGuard {
  explicit LockGuard(Locker& l) : l_(l) { l_.Lock(); }
  ~LockGuard() { l_.Unlock(); }
  Locker& l_;
};

// Fast path of the default layouts: the plain one (milliseconds, the zone
// as Z or +hhmm) and the JSON one (microseconds, Z or +hh:mm). The part down
// to the second is kept per thread and reused while the second lasts.
template <bool json>
void AppendDefaultTime(std::string& b, const Timestamp& t) {
  // The offset is added before splitting, so that gmtime_r below yields local wall-clock fields
  // without consulting the process's zone.
  int64_t ns = t.time.time_since_epoch().count() + static_cast<int64_t>(t.utc_offset_seconds) * 1000000000LL;
  int64_t secs = ns / 1000000000LL;
  int64_t frac = ns % 1000000000LL;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives secs 0
  // and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000LL;
    --secs;
  }
  // The key is the local second, offset included, and the text depends on nothing else, so stamps
  // from different zones can share the cache. The minimum value marks it as not yet filled.
  struct SecondCache {
    int64_t secs = std::numeric_limits<int64_t>::min();
    char text[32];
    int len = 0;
  };
  thread_local SecondCache cache;
  if (cache.secs != secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    cache.len = std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.secs = secs;
  }
  // The longest tail is the JSON one with an offset: six digits, a sign, four digits and a colon,
  // 12 bytes in all.
  char out[24];
  constexpr size_t digits = json ? 6 : 3;
  int f = static_cast<int>(frac / (json ? 1000 : 1000000));
  // Digits are filled from the right, which keeps leading zeros: 7 ms gives f = 7 and "007" in the
  // plain layout.
  for (size_t d = digits; d-- > 0; f /= 10) out[d] = static_cast<char>('0' + f % 10);
  size_t n = digits;
  int off = t.utc_offset_seconds;
  if (off == 0) {
    out[n++] = 'Z';
  } else {
    out[n++] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is already written and off is positive here. An offset of -19800 gives hh = 5 and
    // mm = 30, so "-0530" in plain lines and "-05:30" in JSON.
    const int hh = off / 3600, mm = off % 3600 / 60;
    out[n++] = static_cast<char>('0' + hh / 10);
    out[n++] = static_cast<char>('0' + hh % 10);
    if (json) out[n++] = ':';
    out[n++] = static_cast<char>('0' + mm / 10);
    out[n++] = static_cast<char>('0' + mm % 10);
  }
  b.append(cache.text, static_cast<size_t>(cache.len));
  b.append(out, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

std::string Value::Text() const {
  using K = Kind;
  // Hex, Octal and Binary give plain decimal here: Hex{255} yields "255". The wrapper's base plays
  // no part in this text.
  switch (kind) {
    case K::Nil: return "<nil>";
    case K::Str:
    case K::Quote:
    case K::Format:
    case K::Stacktrace:
    case K::Other:
    case K::Func: return s;
    case K::Int:
    case K::Hex:
    case K::Octal:
    case K::Binary: return std::to_string(i);
    case K::Uint: return std::to_string(u);
    case K::Bool: return b ? "true" : "false";
    // Both float kinds are held in the double f, so the width has to be passed along for the
    // formatter to know which one was logged.
    case K::Float32: return base::FormatFloat(f, 'g', -1, 32);
    case K::Float64: return base::FormatFloat(f, 'g', -1, 64);
    case K::Duration: return base::FormatDuration(std::chrono::nanoseconds(i));
    case K::Err: return err.Message();
    // Elements are joined by single spaces and nested lists recurse, as in "[1 [2 3]]". A null
    // list prints as "[]".
    case K::List: {
      std::string out = "[";
      if (list) {
        for (size_t n = 0; n < list->size(); ++n) {
          if (n) out += ' ';
          out += (*list)[n].Text();
        }
      }
      return out + "]";
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Helpers

std::shared_ptr<Locker> NewMutex() { return std::make_shared<MutexLocker>(); }

// The deleter does nothing, so the caller keeps ownership and must keep w alive as long as a
// logger can still write to it.
std::shared_ptr<base::Writer> Borrow(base::Writer* w) {
  return std::shared_ptr<base::Writer>(w, [](base::Writer*) {});
}

Timestamp Now() {
  Timestamp t;
  t.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The zone offset is looked up once a second per thread; zone changes fall on whole seconds.
  struct ZoneCache {
    int64_t sec = std::numeric_limits<int64_t>::min();
    int offset = 0;
    std::string zone = "UTC";
  };
  thread_local ZoneCache cache;
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(t.time.time_since_epoch()).count();
  if (sec != cache.sec) {
    std::time_t secs = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&secs, &tm);
    cache.sec = sec;
    cache.offset = static_cast<int>(tm.tm_gmtoff);
    // The name is copied into a string because tm_zone points to storage owned by the C library.
    cache.zone = tm.tm_zone ? tm.tm_zone : "UTC";
  }
  t.utc_offset_seconds = cache.offset;
  t.zone = cache.zone;
  return t;
}

namespace detail {

// The output end of a logger: the line buffer, the destination and the line colour. Loggers that
// share one must also share the Locker, because the buffers are reused from line to line without a
// lock of their own.
struct LineWriter {
  std::string b;
  std::shared_ptr<base::Writer> w;
  // Points into the object w owns, so it is valid just as long as w is unchanged; SetOutput sets
  // both together.
  LevelWriter* level_writer = nullptr;  // w, when it offers LevelWrite (looked up once)
  std::string time;                     // a JSON line's time stamp
  ColorOption color = ColorOption::ColorOff;
  ScratchPtr scratch = NewScratch();

  // The line colour's codes around the entry ("\x1b[9Nm" before it and
  // "\x1b[0m" after it, which a reader of lines finds at the start of the
  // next one): bytes of the first line.
  size_t ColorBytes(Level level) const {
    // The opening code takes 5 bytes and the closing one 4, which makes 9. WriteLine passes this
    // to the composer as bytes the first line has already spent.
    return color != ColorOption::ColorOff && !LevelColor(level).empty() ? 9 : 0;
  }

  void Flush(Level level) {
    std::string colored;
    std::string_view out = b;
    // The coloured text is built whole before writing, so the codes and the entry still go out in
    // a single write.
    if (ColorBytes(level) > 0) {
      AppendColored(colored, level, b);
      out = colored;
    }
    if (level_writer) {
      (void)level_writer->LevelWrite(level, out);
    } else if (w) {
      (void)w->Write(out);
    }
    b.clear();
    // Clearing keeps the capacity for the next line; an unusually large buffer, above 64 KiB, is
    // given back instead.
    if (b.capacity() > 64 * 1024) b.shrink_to_fit();
  }

  void SetOutput(std::shared_ptr<base::Writer> out) {
    w = std::move(out);
    level_writer = dynamic_cast<LevelWriter*>(w.get());
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction and derivation

Logger::Logger(Private, const Logger& p) {
  // Copies neither pending_ nor lazy_, so p must have been built before this runs. The new logger
  // gets its own sync_mu_ from the field's initialiser.
  CopySettings(p);
  CopyOutput(p);
  independent_levels_ = p.independent_levels_;
  sync_parent_level_ = p.sync_parent_level_;
  hook_ = p.hook_;
  mutex_ = p.mutex_;
  // With SyncParentLevel, SetLevel may replace the cell and epochs at any time; holding p's lock
  // takes the four as one consistent set.
  std::lock_guard<std::mutex> g(*p.sync_mu_);
  level_ = p.level_;
  cached_ = p.cached_;
  set_epoch_ = p.set_epoch_;
  own_epoch_ = p.own_epoch_;
}

void Logger::CopySettings(const Logger& p) {
  json_ = p.json_;
  json_escape_ = p.json_escape_;
  location_ = p.location_;
  name_ = p.name_;
  time_format_ = p.time_format_;
  time_fn_ = p.time_fn_;
  disable_time_ = p.disable_time_;
  cur_epoch_ = p.cur_epoch_;
  parent_ = p.parent_;
  implied_ = p.implied_;
  exclude_ = p.exclude_;
  redact_ = p.redact_;
}

namespace {
// At most one choice applies, and ColorHeaderOnly wins when both flags are set. Header and field
// colours live in the logger, the line colour in its LineWriter.
void SetColorChannels(const LoggerOptions& o, ColorOption& header, ColorOption& field, ColorOption& line) {
  header = field = line = ColorOption::ColorOff;
  if (o.ColorHeaderOnly) {
    header = o.Color;
  } else if (o.ColorHeaderAndFields) {
    header = field = o.Color;
  } else {
    line = o.Color;
  }
}
}  // namespace

// Needs writer_ to be set already, and mutex_ held once other threads can see the logger. The
// output is asked in order: its own answer, then its descriptor, then whether that is a terminal.
// An output of none of these kinds leaves the colour on.
void Logger::SetColorization(const LoggerOptions& opts) {
  if (opts.Color != ColorOption::AutoColor) return;
  base::Writer* w = writer_ ? writer_->w.get() : nullptr;
  bool off = false;
  if (auto* cs = dynamic_cast<ColorSupporter*>(w)) {
    off = !cs->SupportsColor();
  } else if (auto* fh = dynamic_cast<FdHolder*>(w)) {
    off = !isatty(fh->Fd());
  } else if (auto* fw = dynamic_cast<base::FdWriter*>(w)) {
    off = !isatty(fw->fd());
  }
  if (off) {
    header_color_ = ColorOption::ColorOff;
    if (writer_) writer_->color = ColorOption::ColorOff;
  }
}

LoggerPtr New(const LoggerOptions& opts) {
  auto l = std::make_shared<Logger>(Logger::Private{});
  l->json_ = opts.JSONFormat;
  l->json_escape_ = !opts.JSONEscapeDisabled;
  l->name_ = opts.Name;
  l->mutex_ = opts.Mutex ? opts.Mutex : NewMutex();
  ColorOption line;
  SetColorChannels(opts, l->header_color_, l->field_color_, line);
  l->writer_ = std::make_shared<detail::LineWriter>();
  l->writer_->SetOutput(opts.Output ? opts.Output : std::make_shared<base::FdWriter>(2));
  l->writer_->color = line;
  l->level_ = std::make_shared<std::atomic<int32_t>>(0);
  l->cur_epoch_ = std::make_shared<std::atomic<uint64_t>>(0);
  l->time_format_ = opts.TimeFormat;
  l->time_fn_ = opts.TimeFn ? opts.TimeFn : std::function<Timestamp()>(Now);
  l->disable_time_ = opts.DisableTime;
  l->location_ = opts.IncludeLocation;
  l->exclude_ = opts.Exclude;
  l->independent_levels_ = opts.IndependentLevels;
  l->sync_parent_level_ = opts.SyncParentLevel;
  l->hook_ = opts.SubloggerHook;
  l->SetColorization(opts);
  // NoLevel as an option means info; a root logger that lets everything pass is made by calling
  // SetLevel(NoLevel) afterwards.
  Level lv = opts.Level == Level::NoLevel ? Level::Info : opts.Level;
  l->level_->store(static_cast<int32_t>(lv));
  return l;
}

LoggerPtr Default() {
  static const LoggerPtr def = New(LoggerOptions{});
  return def;
}

LoggerPtr NewNullLogger() {
  // Level Off stops the ordinary levels before any line is composed, and the discarding output
  // keeps the logger silent even if its level is changed later.
  return New(LoggerOptions{.Level = Level::Off, .Output = std::make_shared<base::DiscardWriter>()});
}

LoggerPtr Logger::Copy() {
  // The copy constructor takes finished settings only, so a pending derivation has to be carried
  // out first.
  Build();
  auto l = std::make_shared<Logger>(Private{}, *this);
  if (independent_levels_) {
    // The new cell starts at the level in force now; after that, changes to either logger leave
    // the other alone.
    l->level_ = std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(GetLevel()));
    l->cached_ = nullptr;
  } else if (sync_parent_level_) {
    // Keeps the parent alive and lets GetLevel walk up to it. shared_from_this requires this
    // logger to be held by a shared_ptr.
    l->parent_ = shared_from_this();
  }
  return l;
}

LoggerPtr Logger::Hook(LoggerPtr l) {
  if (hook_) return hook_(std::move(l));
  return l;
}

// Derivations not made yet, in a row, at most.
constexpr uint32_t kMaxPendingDepth = 16;

// A derivation of a logger, made when the derived logger is first used for
// more than its level.
struct Logger::Pending {
  enum Kind { kValues, kNamed, kResetNamed, kRedaction } kind;
  // Filled in by Derive. It keeps the base alive until Build has copied from it, even if the
  // caller has dropped the base.
  LoggerPtr base;
  std::vector<Value> args;                              // kValues
  std::string name;                                     // kNamed, kResetNamed
  std::function<std::string(std::string_view)> redact;  // kRedaction
};

namespace {

// The implied pairs of a logger derived with args: the base's and the new
// ones by key (a new value replaces the old), ordered by key, then an odd
// value left over.
std::vector<Value> MergedPairs(const std::vector<Value>& implied, std::vector<Value> args) {
  // Implied {b, 1, a, 2} with args {b, 3, x} gives {a, 2, b, 3, EXTRA_VALUE_AT_END, x}: the map
  // sorts and replaces, and the odd value gets a key of its own. The result has even length, so it
  // can serve as the implied pairs of a further derivation.
  Value extra;
  bool has_extra = false;
  if (args.size() % 2 == 1) {
    extra = std::move(args.back());
    args.pop_back();
    has_extra = true;
  }
  std::map<std::string, Value> m;
  auto gather = [&m](const std::vector<Value>& list) {
    for (size_t i = 0; i + 1 < list.size(); i += 2) m[KeyText(list[i])] = list[i + 1];
  };
  gather(implied);
  gather(args);
  std::vector<Value> out;
  out.reserve(m.size() * 2 + 2);
  for (auto& [k, v] : m) {
    out.push_back(MakeValue(k));
    out.push_back(std::move(v));
  }
  // An odd last value that is nil is dropped without a mark.
  if (has_extra && extra.kind != Value::Kind::Nil) {
    out.push_back(MakeValue("EXTRA_VALUE_AT_END"));
    out.push_back(std::move(extra));
  }
  return out;
}

using RedactFn = std::shared_ptr<const std::function<std::string(std::string_view)>>;

// Redactions stack: the one given last runs after the earlier ones.
RedactFn StackedRedaction(const RedactFn& first, std::function<std::string(std::string_view)> next) {
  // An empty function adds no step, so the logger simply inherits the earlier redactions. The
  // combined function below holds the earlier one by shared_ptr, so it does not depend on the base
  // logger staying alive.
  if (!next) return first;
  if (!first) return std::make_shared<const std::function<std::string(std::string_view)>>(std::move(next));
  return std::make_shared<const std::function<std::string(std::string_view)>>(
      [first, next = std::move(next)](std::string_view t) { return next((*first)(t)); });
}

}  // namespace

void Logger::CopyOutput(const Logger& p) {
  // Output and colours may be replaced by ResetOutput under the lock.
  LockGuard g(*p.mutex_);
  writer_ = p.writer_;
  header_color_ = p.header_color_;
  field_color_ = p.field_color_;
}

// Works from the base's fields, not from this logger's. A base named "a" with step "b" gives
// "a.b"; an unnamed base gives just "b".
void Logger::Apply(Pending& step, const Logger& base) {
  switch (step.kind) {
    case Pending::kValues:
      implied_ = MergedPairs(base.implied_, std::move(step.args));
      break;
    case Pending::kNamed:
      name_ = base.name_.empty() ? std::move(step.name) : base.name_ + "." + step.name;
      break;
    case Pending::kResetNamed:
      name_ = std::move(step.name);
      break;
    case Pending::kRedaction:
      redact_ = StackedRedaction(base.redact_, std::move(step.redact));
      break;
  }
}

LoggerPtr Logger::Derive(Pending step) {
  // With a hook, or with levels of their own, a derived logger is made at
  // once, as the hook and the levels ask.
  if (hook_ || independent_levels_ || sync_parent_level_) {
    auto l = Copy();
    l->Apply(step, *this);
    return Hook(std::move(l));
  }
  // Otherwise only its level (the same cell) and its output (the base's as
  // it is now: a later ResetOutput of the base leaves it) are set now: a
  // line below the level costs nothing more, and the rest is made at the
  // first line written or the first look at the logger's pairs or name.
  // Derivations of derivations not made yet stay few in a row, so that
  // making (and dropping) them never goes deep.
  uint32_t depth = lazy_.load(std::memory_order_acquire) ? pending_depth_ + 1 : 1;
  if (depth > kMaxPendingDepth) {
    Build();
    depth = 1;
  }
  auto l = std::make_shared<Logger>(Private{});
  l->pending_depth_ = depth;
  // Sharing the cell means SetLevel on either logger changes both, and Enabled can answer without
  // Build.
  l->level_ = level_;
  l->mutex_ = mutex_;
  l->CopyOutput(*this);
  step.base = shared_from_this();
  l->pending_ = std::make_shared<Pending>(std::move(step));
  l->lazy_.store(true, std::memory_order_release);
  return l;
}

void Logger::Build() const {
  // The acquire load pairs with the release store at the end of the build: a thread that sees
  // false here also sees the finished fields. Threads that see true meet in call_once, where one
  // builds and the others wait.
  if (!lazy_.load(std::memory_order_acquire)) return;
  std::call_once(built_, [this] {
    auto* self = const_cast<Logger*>(this);
    // Moving the step into a local lets go of it, and of its hold on the base, when the build
    // ends.
    std::shared_ptr<Pending> step = std::move(self->pending_);
    const Logger& base = *step->base;
    // Recurses up the row of pending bases, whose length Derive limits.
    base.Build();
    // (What Derive set is read meanwhile by level tests and derivations,
    // and stays as it is.)
    self->CopySettings(base);
    // Must follow CopySettings, which would otherwise overwrite the new name, pairs or redaction
    // with the base's.
    self->Apply(*step, base);
    lazy_.store(false, std::memory_order_release);
  });
}

LoggerPtr Logger::WithValues(std::vector<Value> args) {
  return Derive(Pending{Pending::kValues, nullptr, std::move(args), {}, {}});
}

LoggerPtr Logger::Named(std::string_view name) {
  return Derive(Pending{Pending::kNamed, nullptr, {}, std::string(name), {}});
}

LoggerPtr Logger::ResetNamed(std::string_view name) {
  return Derive(Pending{Pending::kResetNamed, nullptr, {}, std::string(name), {}});
}

// ---------------------------------------------------------------------------
// Levels

Level Logger::GetLevel() const {
  if (!sync_parent_level_) return static_cast<Level>(level_->load(std::memory_order_relaxed));
  std::lock_guard<std::mutex> g(*sync_mu_);
  // The epoch is read before the walk. If an ancestor's level is set meanwhile, the older number
  // is remembered, no longer matches, and the next call walks again.
  uint64_t cur = cur_epoch_->load();
  if (cur == own_epoch_ && cached_) return static_cast<Level>(cached_->load());
  // Follow the most recent SetLevel among this logger and its ancestors.
  std::shared_ptr<std::atomic<int32_t>> best = level_;
  uint64_t best_epoch = set_epoch_;
  for (const Logger* p = parent_.get(); p != nullptr;) {
    // Locks are taken from child to ancestor, one ancestor at a time while the own lock is held.
    // Keeping that direction avoids a deadlock between loggers of one family.
    std::lock_guard<std::mutex> pg(*p->sync_mu_);
    // If the parent's level was set at epoch 2 and this logger's at 1, the parent's cell wins; had
    // this logger been set at 3, its own would stay.
    if (p->set_epoch_ > best_epoch) {
      best_epoch = p->set_epoch_;
      best = p->level_;
    }
    p = p->parent_.get();
  }
  cached_ = best;
  own_epoch_ = cur;
  return static_cast<Level>(best->load());
}

void Logger::SetLevel(Level level) {
  if (!sync_parent_level_) {
    level_->store(static_cast<int32_t>(level));
    return;
  }
  std::lock_guard<std::mutex> g(*sync_mu_);
  // A new cell is made because derived loggers may still hold the old one; they find this one
  // through the higher epoch.
  level_ = std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(level));
  uint64_t n = cur_epoch_->fetch_add(1) + 1;
  own_epoch_ = n;
  set_epoch_ = n;
  cached_ = level_;
}

// ---------------------------------------------------------------------------
// Writing

void Logger::LogValues(Level level, const Msg& msg, std::vector<Value> args) {
  // Tested again because callers such as the bridge come here directly, without the test in Log.
  if (!Enabled(level)) return;
  Build();
  WriteLine(name_, level, msg, std::move(args));
}

void Logger::Accept(std::string_view name, Level level, const Msg& msg, std::vector<Value> args) {
  if (!Enabled(level)) return;
  Build();
  WriteLine(name, level, msg, std::move(args));
}

namespace {

void RedactValue(Value& v, const std::function<std::string(std::string_view)>& redact) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::Str:
    case K::Quote:
    case K::Format:
    case K::Stacktrace:
    case K::Other:
      v.s = redact(v.s);
      break;
    case K::Err:
      v.err = base::RewriteErrorText(v.err, redact);
      break;
    case K::List: {
      if (!v.list) break;
      // The list is shared and const, so a copy is redacted and put in its place; other holders of
      // the value keep the original text.
      auto l = std::make_shared<std::vector<Value>>(*v.list);
      for (Value& e : *l) RedactValue(e, redact);
      v.list = std::move(l);
      break;
    }
    // Numbers, bools, durations, functions and nil are not passed through the redaction.
    default:
      break;
  }
}

}  // namespace

LoggerPtr Logger::WithRedaction(std::function<std::string(std::string_view)> redact) {
  return Derive(Pending{Pending::kRedaction, nullptr, {}, {}, std::move(redact)});
}

std::string Logger::Redact(std::string_view text) const {
  Build();
  return redact_ ? (*redact_)(text) : std::string(text);
}

void Logger::WriteLine(std::string_view name, Level level, const Msg& msg, std::vector<Value> args) {
  Timestamp t;
  if (!disable_time_) t = time_fn_();
  // Redaction works on copies, before the lock: the logger's own pairs stay as given.
  std::vector<Value> implied_copy;
  std::string text_copy;
  Msg redacted_msg = msg;
  if (redact_) {
    // Keys are redacted as well as values, since both are elements of the same flat list.
    const auto& redact = *redact_;
    implied_copy = implied_;
    for (Value& v : implied_copy) RedactValue(v, redact);
    for (Value& v : args) RedactValue(v, redact);
    text_copy = redact(msg.text);
    redacted_msg.text = text_copy;
  }
  // Without a redaction these refer to the originals, so the common case copies no pairs.
  const std::vector<Value>& implied = redact_ ? implied_copy : implied_;
  const Msg& m = redact_ ? redacted_msg : msg;
  // Held until the line is written. Exclude, the composer and the output all run under it, so an
  // Exclude function or output must not log through, or derive from, a logger that shares this
  // mutex.
  LockGuard g(*mutex_);
  // Exclude sees the redacted message and the call's own pairs, not the implied ones.
  if (exclude_ && exclude_(level, m.text, args)) return;
  detail::LineWriter& w = *writer_;
  w.b.clear();
  detail::Entry e;
  e.level = level;
  e.name = name;
  e.message = m.text;
  e.implied = &implied;
  e.args = &args;
  e.first_line_extra = w.ColorBytes(level);
  if (location_ && m.has_loc && m.loc.file_name() && *m.loc.file_name()) {
    e.file = m.loc.file_name();
    e.line = m.loc.line();
  }
  // Declared outside the branches because e.time only views it and must stay valid until the line
  // is composed.
  std::string time_text;
  if (json_) {
    if (!disable_time_) {
      if (time_format_.empty()) {
        w.time.clear();
        AppendDefaultTime</*json=*/true>(w.time, t);
        e.time = w.time;
      } else {
        time_text = base::FormatTime(t.time, time_format_, t.utc_offset_seconds, t.zone);
        e.time = time_text;
      }
    }
    // A refused entry is dropped whole, so nothing half composed reaches the output.
    if (!detail::ComposeJSON(w.b, e, json_escape_, *w.scratch)) {
      w.b.clear();
      return;
    }
  } else {
    if (!disable_time_) {
      if (time_format_.empty()) {
        // The default stamp goes straight into the line and e.time stays empty; a custom layout is
        // handed to the composer through e.time instead.
        AppendDefaultTime</*json=*/false>(w.b, t);
        w.b += ' ';
      } else {
        time_text = base::FormatTime(t.time, time_format_, t.utc_offset_seconds, t.zone);
        e.time = time_text;
      }
    }
    detail::ComposePlain(w.b, e, header_color_ != ColorOption::ColorOff, field_color_ != ColorOption::ColorOff,
                         *w.scratch);
  }
  w.Flush(level);
}

// ---------------------------------------------------------------------------
// Output replacement

base::Error Logger::ResetOutput(const LoggerOptions& opts) {
  if (!opts.Output) return base::New("given output is nil");
  Build();
  LockGuard g(*mutex_);
  // A fresh LineWriter is made rather than changing the old one, which earlier derived loggers
  // still point to and keep writing through.
  auto w = std::make_shared<detail::LineWriter>();
  w->SetOutput(opts.Output);
  w->color = opts.Color;
  writer_ = std::move(w);
  SetColorization(opts);
  return nullptr;
}

base::Error Logger::ResetOutputWithFlush(const LoggerOptions& opts, Flushable* flushable) {
  if (!opts.Output) return base::New("given output is nil");
  if (!flushable) return base::New("flushable is nil");
  Build();
  LockGuard g(*mutex_);
  // Flushing under the lock keeps lines of this family from slipping in between flush and swap. If
  // it fails, the old output stays in place and the error is returned.
  if (base::Error err = flushable->Flush()) return err;
  auto w = std::make_shared<detail::LineWriter>();
  w->SetOutput(opts.Output);
  w->color = opts.Color;
  writer_ = std::move(w);
  SetColorization(opts);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Standard-logger bridge

class BridgeWriter : public base::Writer {
 public:
  BridgeWriter(LoggerPtr log, StandardLoggerOptions opts) : log_(std::move(log)), opts_(opts) {}

  base::Result<size_t> Write(std::string_view data) override {
    WriteAt(data, nullptr);
    // Reports the full input length, although trailing blanks are stripped and the level may
    // suppress the line, so a caller does not see a short write.
    return data.size();
  }

  void WriteAt(std::string_view data, const Msg* at) {
    std::string_view s = data;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    Level level = Level::Info;
    std::string text(s);
    if (opts_.ForceLevel != Level::NoLevel) {
      Level ignored;
      // A forced level still strips a known prefix: "[WARN] disk" forced to Error is logged as
      // "disk" at error.
      text = PickLevel(text, &ignored);
      level = opts_.ForceLevel;
    } else if (opts_.InferLevels) {
      // Must come before PickLevel, which recognises a prefix only at the very start of the text.
      if (opts_.InferLevelsWithTimestamp) text = TrimTimestamp(text);
      text = PickLevel(text, &level);
    }
    Msg m{std::string_view(text)};
    if (at) m.loc = at->loc;
    else m.has_loc = false;
    switch (level) {
      case Level::Trace:
      case Level::Debug:
      case Level::Warn:
      case Level::Error: break;
      // Info, NoLevel and Off all end up as info.
      default: level = Level::Info;
    }
    log_->LogValues(level, m, {});
  }

  static std::string PickLevel(const std::string& s, Level* level) {
    static const std::pair<std::string_view, Level> kPrefixes[] = {
        {"[DEBUG]", Level::Debug}, {"[TRACE]", Level::Trace}, {"[INFO]", Level::Info},
        {"[WARN]", Level::Warn},   {"[ERROR]", Level::Error}, {"[ERR]", Level::Error},
    };
    for (const auto& [p, l] : kPrefixes) {
      // The closing bracket is part of the prefix, so "[ERR]" and "[ERROR]" cannot be mistaken for
      // each other. A text shorter than the prefix just fails to match.
      if (s.compare(0, p.size(), p) == 0) {
        *level = l;
        return std::string(base::TrimSpace(std::string_view(s).substr(p.size())));
      }
    }
    *level = Level::Info;
    return s;
  }

  // Drops leading characters of the kinds a time stamp is made of and stops at the first other
  // one: "2024/01/02 03:04:05 [WARN] x" becomes "[WARN] x", because '[' lies outside the range.
  static std::string TrimTimestamp(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      bool in = (c >= '+' && c <= 'T') || c == 'Z' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
      if (!in) break;
      ++i;
    }
    return s.substr(i);
  }

 private:
  LoggerPtr log_;
  StandardLoggerOptions opts_;
};

std::shared_ptr<base::Writer> Logger::StandardWriter(const StandardLoggerOptions& opts) {
  Build();
  // Copied directly rather than through Copy, so the sublogger hook does not run and the bridge
  // starts on this logger's current level cell, even with IndependentLevels.
  auto copy = std::make_shared<Logger>(Private{}, *this);
  return std::make_shared<BridgeWriter>(std::move(copy), opts);
}

std::shared_ptr<StdLogger> Logger::StandardLogger(const StandardLoggerOptions& opts) {
  return std::make_shared<StdLogger>(StandardWriter(opts));
}

void StdLogger::Emit(std::string text, const Msg& m) {
  if (text.empty() || text.back() != '\n') text += '\n';
  // Going past Write carries the location of the Print call into the entry; any other writer
  // receives the text alone, ended by a line feed.
  if (auto* bw = dynamic_cast<BridgeWriter*>(w_.get())) {
    bw->WriteAt(text, &m);
  } else {
    (void)w_->Write(text);
  }
}

// ---------------------------------------------------------------------------
// Context carriage

namespace {
const base::ContextKey<LoggerPtr> kLoggerKey{"zeftlog.logger"};
}

base::Context WithContext(const base::Context& ctx, LoggerPtr logger) {
  return ctx.WithValue(kLoggerKey, std::move(logger));
}

LoggerPtr FromContext(const base::Context& ctx) {
  // A null logger stored in the context counts as none, so callers can use the result without a
  // check.
  if (const LoggerPtr* l = ctx.Value(kLoggerKey); l && *l) return *l;
  return Default();
}

}  // namespace zeftlog
