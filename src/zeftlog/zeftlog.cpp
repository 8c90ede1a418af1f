#include "zeftlog/zeftlog.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/redact.h"
#include "base/strings.h"
#include "base/unicode.h"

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
  return "unknown";
}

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

std::string_view PlainTag(Level l) {
  switch (l) {
    case Level::Trace: return "[TRACE]";
    case Level::Debug: return "[DEBUG]";
    case Level::Info: return "[INFO] ";
    case Level::Warn: return "[WARN] ";
    case Level::Error: return "[ERROR]";
    default: return "[?????]";
  }
}

std::string_view JSONLevel(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    default: return "all";
  }
}

// SGR colour number of a level; empty for levels without a colour.
std::string_view LevelColor(Level l) {
  switch (l) {
    case Level::Trace: return "92";
    case Level::Debug: return "97";
    case Level::Info: return "94";
    case Level::Warn: return "93";
    case Level::Error: return "91";
    default: return "";
  }
}

constexpr std::string_view kFaintBoldOn = "\x1b[2;1m";
constexpr std::string_view kFaintBoldOff = "\x1b[22;22m";
constexpr std::string_view kFaintOn = "\x1b[2m";
constexpr std::string_view kFaintOff = "\x1b[22m";

void AppendColored(std::string& b, Level l, std::string_view text) {
  std::string_view c = LevelColor(l);
  if (c.empty()) {
    b += text;
    return;
  }
  b += "\x1b[";
  b += c;
  b += 'm';
  b += text;
  b += "\x1b[0m";
}

void AppendInt(std::string& b, int64_t v, int base_) {
  char buf[72];
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[u % base_];
    u /= base_;
  } while (u);
  if (neg) buf[--i] = '-';
  b.append(buf + i, sizeof buf - i);
}

void AppendUint(std::string& b, uint64_t u) {
  char buf[24];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  b.append(buf + i, sizeof buf - i);
}

// A byte that starts no valid UTF-8 sequence decodes as U+FFFD in one byte;
// the character itself takes three.
bool IsInvalidByte(int32_t r, size_t n) { return r == base::kRuneError && n == 1; }

bool HasInvalidByte(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t r = base::DecodeRune(s, i, &n);
    if (IsInvalidByte(r, n)) return true;
    i += n;
  }
  return false;
}

// Invalid bytes need the character path too, which writes them as U+FFFD:
// a line never carries invalid UTF-8.
bool NeedsEscaping(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t r = base::DecodeRune(s, i, &n);
    if (r == '"' || !base::IsPrint(r) || IsInvalidByte(r, n)) return true;
    i += n;
  }
  return false;
}

// The escaped form of one character, appended to b.
void AppendEscaped(std::string& b, int32_t r, bool escape_quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (r == '"') {
    if (escape_quotes) b += '\\';
    b += '"';
    return;
  }
  if (base::IsPrint(r)) {
    base::AppendRune(b, r);
    return;
  }
  switch (r) {
    case '\a': b += "\\a"; return;
    case '\b': b += "\\b"; return;
    case '\t': b += "\\t"; return;
    case '\n': b += "\\n"; return;
    case '\v': b += "\\v"; return;
    case '\f': b += "\\f"; return;
    case '\r': b += "\\r"; return;
    default: break;
  }
  if (r < 0x20) {
    b += "\\x";
    b += kHex[r >> 4];
    b += kHex[r & 15];
  } else if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    b += "\\ufffd";
  } else if (r > 0xFFFF) {
    b += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) b += kHex[(r >> sh) & 15];
  } else {
    b += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) b += kHex[(r >> sh) & 15];
  }
}

// The room a piece of the line being written may take: what is left of the
// line cap, less the closing quote and the line feed.
size_t LineRoom(const std::string& b) {
  size_t nl = b.rfind('\n');
  size_t used = nl == std::string::npos ? b.size() : b.size() - nl - 1;
  return used + 2 >= kMaxLineBytes ? 0 : kMaxLineBytes - used - 2;
}

// The mark put in place of what a cut leaves out of a piece.
std::string CutMark(size_t bytes) { return "... (" + std::to_string(bytes) + " more bytes cut)"; }

// Writes s, escaped (escape) or as it is but with invalid bytes as U+FFFD,
// taking at most room bytes of the line: when its written form is longer,
// it is cut after a whole character (or escape) and the cut mark says how
// many bytes of s are left out.
void WriteCapped(std::string& b, std::string_view s, bool escape, bool escape_quotes, size_t room) {
  // Unescaped valid UTF-8 is written as it is: the common message fits whole.
  if (!escape && s.size() <= room && !HasInvalidByte(s)) {
    b += s;
    return;
  }
  auto put = [&](std::string& out, int32_t r, size_t n) {
    if (escape) {
      AppendEscaped(out, r, escape_quotes);
    } else if (IsInvalidByte(r, n)) {
      base::AppendRune(out, base::kRuneError);
    } else {
      base::AppendRune(out, r);
    }
  };
  // The written length, counted up to the room.
  size_t total = 0;
  std::string piece;
  for (size_t i = 0; i < s.size() && total <= room;) {
    size_t n;
    int32_t r = base::DecodeRune(s, i, &n);
    i += n;
    piece.clear();
    put(piece, r, n);
    total += piece.size();
  }
  if (total <= room) {
    for (size_t i = 0; i < s.size();) {
      size_t n;
      int32_t r = base::DecodeRune(s, i, &n);
      i += n;
      put(b, r, n);
    }
    return;
  }
  const size_t start = b.size();
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    int32_t r = base::DecodeRune(s, i, &n);
    piece.clear();
    put(piece, r, n);
    if (b.size() - start + piece.size() + CutMark(s.size() - i).size() > room) break;
    b += piece;
    i += n;
  }
  b += CutMark(s.size() - i);
}

// A raw value (already in its quoted form, or bare) within room: when it is
// longer, it is cut before a whole character or backslash escape, and a
// quoted form keeps its closing quote after the cut mark.
void WriteRawCapped(std::string& b, std::string_view s, size_t room) {
  if (s.size() <= room) {
    WriteCapped(b, s, false, false, room);  // only invalid bytes can change
    return;
  }
  const bool quoted = s.size() >= 2 && s.front() == '"' && s.back() == '"';
  const size_t reserve = CutMark(s.size()).size() + (quoted ? 1 : 0);
  const size_t limit = room > reserve ? room - reserve : 0;
  size_t i = 0;
  std::string piece;
  std::string kept;
  while (i < s.size()) {
    size_t n;
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      n = e == 'x' ? 4 : e == 'u' ? 6 : e == 'U' ? 10 : 2;
      n = std::min(n, s.size() - i);
      piece.assign(s.substr(i, n));
    } else {
      int32_t r = base::DecodeRune(s, i, &n);
      piece.clear();
      base::AppendRune(piece, IsInvalidByte(r, n) ? base::kRuneError : r);
    }
    if (kept.size() + piece.size() > limit) break;
    kept += piece;
    i += n;
  }
  b += kept;
  b += CutMark(s.size() - i - (quoted && i < s.size() ? 1 : 0));
  if (quoted) b += '"';
}

void WriteEscapedForOutput(std::string& b, std::string_view s, bool escape_quotes, size_t room) {
  if (!NeedsEscaping(s) && s.size() <= room) {
    b += s;
    return;
  }
  WriteCapped(b, s, /*escape=*/true, escape_quotes, room);
}

// The last guard of the cap: a line still longer than the cap (many pairs,
// each within its room) is cut after a whole character, with the cut mark.
void CapLines(std::string& b, size_t from) {
  size_t line = from;
  while (line < b.size()) {
    size_t nl = b.find('\n', line);
    size_t end = nl == std::string::npos ? b.size() : nl + 1;  // the line feed counts
    if (end - line > kMaxLineBytes) {
      std::string mark = CutMark(end - line);  // at most this much is cut
      size_t keep = kMaxLineBytes - mark.size() - 1;
      while (keep > 0 && (static_cast<unsigned char>(b[line + keep]) & 0xC0) == 0x80) --keep;
      std::string tail = CutMark(end - line - keep - (nl == std::string::npos ? 0 : 1));
      std::string rest = nl == std::string::npos ? "" : "\n";
      b.replace(line + keep, end - line - keep, tail + rest);
      end = line + keep + tail.size() + rest.size();
    }
    line = end;
  }
}

bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    if (c < 0x2D || c > 0x7E) return true;  // char may be signed: bytes >= 0x80 are negative
  }
  return false;
}

bool HasBlankOrBreak(std::string_view s) {
  return s.find_first_of(" \t\n\r") != std::string_view::npos;
}

std::string_view TrimCallerPath(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return path;
  return path.substr(prev + 1);
}

std::string RenderSlice(const std::vector<Value>& list) {
  std::string b = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) b += ", ";
    const Value& e = list[i];
    switch (e.kind) {
      case Value::Kind::Str: b += base::Quote(e.s); break;
      case Value::Kind::Int: AppendInt(b, e.i, 10); break;
      case Value::Kind::Uint: AppendUint(b, e.u); break;
      default: {
        std::string t = e.Text();
        if (HasBlankOrBreak(t)) b += base::Quote(t);
        else b += t;
      }
    }
  }
  b += ']';
  return b;
}

// The plain-line text of a value; raw values skip the quoting test.
void RenderPlain(const Value& v, std::string& out, bool& raw) {
  raw = false;
  using K = Value::Kind;
  switch (v.kind) {
    case K::Str:
      if (v.s.empty()) {
        out = "\"\"";
        raw = true;
      } else {
        out = v.s;
      }
      return;
    case K::Hex:
      out = "0x";
      AppendInt(out, v.i, 16);
      return;
    case K::Octal:
      out = "0";
      AppendInt(out, v.i, 8);
      return;
    case K::Binary:
      out = "0b";
      AppendInt(out, v.i, 2);
      return;
    case K::Quote:
      out = base::Quote(v.s);
      raw = true;
      return;
    case K::Format:
      out = v.s;
      return;
    case K::Int:
      out.clear();
      AppendInt(out, v.i, 10);
      return;
    case K::Uint:
      out.clear();
      AppendUint(out, v.u);
      return;
    case K::List:
      out = RenderSlice(v.list ? *v.list : std::vector<Value>{});
      raw = true;
      return;
    default:
      out = v.Text();
      return;
  }
}

std::string KeyText(const Value& k) { return k.kind == Value::Kind::Str ? k.s : k.Text(); }

class MutexLocker : public Locker {
 public:
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

struct LockGuard {
  explicit LockGuard(Locker& l) : l_(l) { l_.Lock(); }
  ~LockGuard() { l_.Unlock(); }
  Locker& l_;
};

constexpr std::string_view kPlainLayout = "2006-01-02T15:04:05.000Z0700";
constexpr std::string_view kJSONLayout = "2006-01-02T15:04:05.000000Z07:00";

// Fast path of the default plain layout; the part down to the second is kept
// per thread and reused while the second lasts.
void AppendDefaultPlainTime(std::string& b, const Timestamp& t) {
  int64_t ns = t.time.time_since_epoch().count() + static_cast<int64_t>(t.utc_offset_seconds) * 1000000000LL;
  int64_t secs = ns / 1000000000LL;
  int64_t frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    --secs;
  }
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
  b.append(cache.text, static_cast<size_t>(cache.len));
  int ms = static_cast<int>(frac / 1000000);
  b += static_cast<char>('0' + ms / 100);
  b += static_cast<char>('0' + ms / 10 % 10);
  b += static_cast<char>('0' + ms % 10);
  int off = t.utc_offset_seconds;
  if (off == 0) {
    b += 'Z';
  } else {
    b += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    int hh = off / 3600, mm = off % 3600 / 60;
    b += static_cast<char>('0' + hh / 10);
    b += static_cast<char>('0' + hh % 10);
    b += static_cast<char>('0' + mm / 10);
    b += static_cast<char>('0' + mm % 10);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

std::string Value::Text() const {
  using K = Kind;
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
    case K::Float32: return base::FormatFloat(f, 'g', -1, 32);
    case K::Float64: return base::FormatFloat(f, 'g', -1, 64);
    case K::Duration: return base::FormatDuration(std::chrono::nanoseconds(i));
    case K::Err: return err.Message();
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
    cache.zone = tm.tm_zone ? tm.tm_zone : "UTC";
  }
  t.utc_offset_seconds = cache.offset;
  t.zone = cache.zone;
  return t;
}

namespace detail {

struct LineWriter {
  std::string b;
  std::shared_ptr<base::Writer> w;
  ColorOption color = ColorOption::ColorOff;

  void Flush(Level level) {
    std::string colored;
    std::string_view out = b;
    if (color != ColorOption::ColorOff && !LevelColor(level).empty()) {
      AppendColored(colored, level, b);
      out = colored;
    }
    if (auto* lw = dynamic_cast<LevelWriter*>(w.get())) {
      (void)lw->LevelWrite(level, out);
    } else if (w) {
      (void)w->Write(out);
    }
    b.clear();
    if (b.capacity() > 64 * 1024) b.shrink_to_fit();
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction and derivation

Logger::Logger(Private, const Logger& p) {
  CopySettings(p);
  CopyOutput(p);
  independent_levels_ = p.independent_levels_;
  sync_parent_level_ = p.sync_parent_level_;
  hook_ = p.hook_;
  mutex_ = p.mutex_;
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
  l->writer_->w = opts.Output ? opts.Output : std::make_shared<base::FdWriter>(2);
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
  Level lv = opts.Level == Level::NoLevel ? Level::Info : opts.Level;
  l->level_->store(static_cast<int32_t>(lv));
  return l;
}

LoggerPtr Default() {
  static const LoggerPtr def = New(LoggerOptions{});
  return def;
}

LoggerPtr NewNullLogger() {
  return New(LoggerOptions{.Level = Level::Off, .Output = std::make_shared<base::DiscardWriter>()});
}

LoggerPtr Logger::Copy() {
  Build();
  auto l = std::make_shared<Logger>(Private{}, *this);
  if (independent_levels_) {
    l->level_ = std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(GetLevel()));
    l->cached_ = nullptr;
  } else if (sync_parent_level_) {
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
  if (has_extra && extra.kind != Value::Kind::Nil) {
    out.push_back(MakeValue("EXTRA_VALUE_AT_END"));
    out.push_back(std::move(extra));
  }
  return out;
}

using RedactFn = std::shared_ptr<const std::function<std::string(std::string_view)>>;

// Redactions stack: the one given last runs after the earlier ones.
RedactFn StackedRedaction(const RedactFn& first, std::function<std::string(std::string_view)> next) {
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
  l->level_ = level_;
  l->mutex_ = mutex_;
  l->CopyOutput(*this);
  step.base = shared_from_this();
  l->pending_ = std::make_shared<Pending>(std::move(step));
  l->lazy_.store(true, std::memory_order_release);
  return l;
}

void Logger::Build() const {
  if (!lazy_.load(std::memory_order_acquire)) return;
  std::call_once(built_, [this] {
    auto* self = const_cast<Logger*>(this);
    std::shared_ptr<Pending> step = std::move(self->pending_);
    const Logger& base = *step->base;
    base.Build();
    // (What Derive set is read meanwhile by level tests and derivations,
    // and stays as it is.)
    self->CopySettings(base);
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
  uint64_t cur = cur_epoch_->load();
  if (cur == own_epoch_ && cached_) return static_cast<Level>(cached_->load());
  // Follow the most recent SetLevel among this logger and its ancestors.
  std::shared_ptr<std::atomic<int32_t>> best = level_;
  uint64_t best_epoch = set_epoch_;
  for (const Logger* p = parent_.get(); p != nullptr;) {
    std::lock_guard<std::mutex> pg(*p->sync_mu_);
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
  level_ = std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(level));
  uint64_t n = cur_epoch_->fetch_add(1) + 1;
  own_epoch_ = n;
  set_epoch_ = n;
  cached_ = level_;
}

// ---------------------------------------------------------------------------
// Writing

void Logger::LogValues(Level level, const Msg& msg, std::vector<Value> args) {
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
      auto l = std::make_shared<std::vector<Value>>(*v.list);
      for (Value& e : *l) RedactValue(e, redact);
      v.list = std::move(l);
      break;
    }
    default:
      break;
  }
}

}  // namespace

LoggerPtr Logger::WithRedaction(std::function<std::string(std::string_view)> redact) {
  return Derive(Pending{Pending::kRedaction, nullptr, {}, {}, std::move(redact)});
}

void Logger::WriteLine(std::string_view name, Level level, const Msg& msg, std::vector<Value> args) {
  if (!Enabled(level)) return;
  Timestamp t;
  if (!disable_time_) t = time_fn_();
  // Redaction works on copies, before the lock: the logger's own pairs stay as given.
  std::vector<Value> implied_copy;
  std::string text_copy;
  Msg redacted_msg = msg;
  if (redact_) {
    const auto& redact = *redact_;
    implied_copy = implied_;
    for (Value& v : implied_copy) RedactValue(v, redact);
    for (Value& v : args) RedactValue(v, redact);
    text_copy = redact(msg.text);
    redacted_msg.text = text_copy;
  }
  const std::vector<Value>& implied = redact_ ? implied_copy : implied_;
  const Msg& m = redact_ ? redacted_msg : msg;
  LockGuard g(*mutex_);
  if (exclude_ && exclude_(level, m.text, args)) return;
  detail::LineWriter& w = *writer_;
  w.b.clear();
  if (json_) {
    if (!ComposeJSON(w.b, t, name, level, m, implied, args)) {
      w.b.clear();
      return;
    }
  } else {
    ComposePlain(w.b, t, name, level, m, implied, args);
  }
  w.Flush(level);
}

void Logger::ComposePlain(std::string& b, const Timestamp& t, std::string_view name, Level level, const Msg& msg,
                          const std::vector<Value>& implied, const std::vector<Value>& call_args) {
  if (!disable_time_) {
    if (time_format_.empty()) AppendDefaultPlainTime(b, t);
    else b += base::FormatTime(t.time, time_format_, t.utc_offset_seconds, t.zone);
    b += ' ';
  }
  if (header_color_ != ColorOption::ColorOff) AppendColored(b, level, PlainTag(level));
  else b += PlainTag(level);
  if (location_ && msg.has_loc && msg.loc.file_name() && *msg.loc.file_name()) {
    b += ' ';
    b += TrimCallerPath(std::string_view(msg.loc.file_name()));
    b += ':';
    AppendUint(b, msg.loc.line());
    b += ':';
  }
  b += ' ';
  if (!name.empty() && !msg.text.empty()) {
    WriteCapped(b, name, false, false, LineRoom(b));
    b += ": ";
    WriteCapped(b, msg.text, false, false, LineRoom(b));
  } else if (!name.empty()) {
    WriteCapped(b, name, false, false, LineRoom(b));
  } else {
    WriteCapped(b, msg.text, false, false, LineRoom(b));
  }

  size_t total = implied.size() + call_args.size();
  const std::string* stack = nullptr;
  bool extra = false;
  size_t count = total;
  if (total % 2 == 1) {
    const Value& last = call_args.empty() ? implied.back() : call_args.back();
    if (last.kind == Value::Kind::Stacktrace) {
      stack = &last.s;
      count = total - 1;
    } else {
      extra = true;
    }
  }
  auto at = [&](size_t i) -> const Value& {
    return i < implied.size() ? implied[i] : call_args[i - implied.size()];
  };
  if (total > 0) {
    b += ':';
    bool fields = field_color_ != ColorOption::ColorOff;
    std::string val;
    // Writes "key" and the separator that follows it, faint when fields are coloured.
    auto write_key = [&](std::string_view key, std::string_view sep) {
      if (fields) {
        b += kFaintBoldOn;
        b += key;
        b += kFaintBoldOff;
        b += kFaintOn;
        b += sep;
        b += kFaintOff;
      } else {
        b += key;
        b += sep;
      }
    };
    auto write_pair = [&](std::string_view key, const Value& v) {
      if (v.kind == Value::Kind::Stacktrace) {
        stack = &v.s;
        return;
      }
      bool raw = false;
      RenderPlain(v, val, raw);
      if (val.find('\n') != std::string::npos) {
        b += "\n  ";
        write_key(key, "=\n");
        std::string_view rest = val;
        while (!rest.empty()) {
          size_t nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          if (fields) {
            b += kFaintOn;
            b += "  | ";
            b += kFaintOff;
          } else {
            b += "  | ";
          }
          WriteEscapedForOutput(b, line, false, LineRoom(b));
          b += '\n';
          if (nl == std::string_view::npos) break;
          rest = rest.substr(nl + 1);
        }
        b += "  ";
        return;
      }
      b += ' ';
      write_key(key, "=");
      if (!raw && NeedsQuoting(val)) {
        b += '"';
        WriteEscapedForOutput(b, val, true, LineRoom(b));
        b += '"';
      } else {
        WriteRawCapped(b, val, LineRoom(b));
      }
    };
    size_t pairs_end = extra ? count - 1 : count;
    for (size_t i = 0; i < pairs_end; i += 2) {
      const Value& k = at(i);
      if (k.kind == Value::Kind::Str) write_pair(k.s, at(i + 1));
      else write_pair(k.Text(), at(i + 1));
    }
    if (extra) write_pair("EXTRA_VALUE_AT_END", at(count - 1));
  }
  b += '\n';
  if (stack) {
    WriteCapped(b, *stack, false, false, SIZE_MAX);
    b += '\n';
  }
  CapLines(b, 0);
}

namespace {

// How a value converts to JSON.
enum class JSONConv { Ok, Refused, UnsupportedType };

// Converts v. Values that cannot be represented (NaN, infinities) are
// refused; values whose type has no JSON form are of an unsupported type.
JSONConv ToJSON(const Value& v, nlohmann::json& out) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::Func: return JSONConv::UnsupportedType;
    case K::Nil: out = nullptr; return JSONConv::Ok;
    case K::Str:
    case K::Quote:
    case K::Format:
    case K::Stacktrace:
    case K::Other: out = v.s; return JSONConv::Ok;
    case K::Int:
    case K::Hex:
    case K::Octal:
    case K::Binary:
    case K::Duration: out = v.i; return JSONConv::Ok;
    case K::Uint: out = v.u; return JSONConv::Ok;
    case K::Bool: out = v.b; return JSONConv::Ok;
    case K::Float32:
    case K::Float64:
      if (!std::isfinite(v.f)) return JSONConv::Refused;
      if (v.f == std::floor(v.f) && std::fabs(v.f) < 9e15) out = static_cast<int64_t>(v.f);
      else out = v.f;
      return JSONConv::Ok;
    case K::Err: out = v.err.Message(); return JSONConv::Ok;
    case K::List: {
      out = nlohmann::json::array();
      if (v.list) {
        for (const Value& e : *v.list) {
          nlohmann::json je;
          if (JSONConv r = ToJSON(e, je); r != JSONConv::Ok) return r;
          out.push_back(std::move(je));
        }
      }
      return JSONConv::Ok;
    }
  }
  return JSONConv::Refused;
}

void ReplaceAllInPlace(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

template <class Json>
int Logger::AddJSONPairs(Json& obj, const std::vector<Value>& implied, const std::vector<Value>& call_args) const {
  std::vector<const Value*> all;
  all.reserve(implied.size() + call_args.size());
  for (const Value& v : implied) all.push_back(&v);
  for (const Value& v : call_args) all.push_back(&v);
  auto put = [&obj](const std::string& key, const Value& v) {
    Json j;
    JSONConv r = ToJSON(v, j);
    if (r == JSONConv::Ok) obj[key] = std::move(j);
    return r == JSONConv::Ok ? 0 : r == JSONConv::Refused ? 1 : 2;
  };
  if (all.size() % 2 == 1) {
    const Value* last = all.back();
    all.pop_back();
    if (last->kind == Value::Kind::Stacktrace) {
      obj["stacktrace"] = last->s;
    } else if (int r = put("EXTRA_VALUE_AT_END", *last)) {
      return r;
    }
  }
  for (size_t i = 0; i + 1 < all.size(); i += 2) {
    if (int r = put(KeyText(*all[i]), *all[i + 1])) return r;
  }
  return 0;
}

namespace {

// The size a character of text takes in a JSON line: escapes for controls,
// quotes and backslashes, the separators U+2028 and U+2029 (and with
// escape_html <, > and &), U+FFFD for a byte that is not UTF-8.
size_t JSONCharSize(std::string_view s, size_t i, size_t* len, bool escape_html) {
  int32_t r = base::DecodeRune(s, i, len);
  if (r == '"' || r == '\\' || r == '\b' || r == '\f' || r == '\n' || r == '\r' || r == '\t') return 2;
  if (r < 0x20 || r == 0x2028 || r == 0x2029) return 6;
  if (escape_html && (r == '<' || r == '>' || r == '&')) return 6;
  return IsInvalidByte(r, *len) ? 3 : *len;
}

// The longest start of s (whole characters) whose JSON text takes at most max bytes.
size_t JSONCut(std::string_view s, size_t max, bool escape_html) {
  size_t i = 0, used = 0;
  while (i < s.size()) {
    size_t n;
    size_t size = JSONCharSize(s, i, &n, escape_html);
    if (used + size > max) break;
    used += size;
    i += n;
  }
  return i;
}

// Cuts the members of a JSON line until its text fits the line cap: the
// member whose text is longest first, a text value to its start and the cut
// mark, any other value to the mark alone. Returns the line's text.
std::string CappedJSONLine(nlohmann::json& line, bool escape_html) {
  auto text = [&](const nlohmann::json& j) {
    std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (escape_html) {
      ReplaceAllInPlace(out, "&", "\\u0026");
      ReplaceAllInPlace(out, "<", "\\u003c");
      ReplaceAllInPlace(out, ">", "\\u003e");
    }
    ReplaceAllInPlace(out, "\xe2\x80\xa8", "\\u2028");
    ReplaceAllInPlace(out, "\xe2\x80\xa9", "\\u2029");
    return out;
  };
  std::string out = text(line);
  for (size_t round = 0; out.size() + 1 > kMaxLineBytes && round < line.size() + 1; round++) {
    auto longest = line.end();
    size_t longest_size = 0;
    for (auto it = line.begin(); it != line.end(); ++it) {
      size_t size = text(it.value()).size();
      if (size > longest_size) longest = it, longest_size = size;
    }
    if (longest == line.end()) break;
    const size_t excess = out.size() + 1 - kMaxLineBytes;
    std::string cut;
    if (longest->is_string()) {
      const std::string& v = longest->get_ref<const std::string&>();
      std::string mark = CutMark(v.size());
      size_t room = longest_size > excess + mark.size() + 2 ? longest_size - excess - mark.size() - 2 : 0;
      size_t keep = JSONCut(v, room, escape_html);
      cut = v.substr(0, keep) + CutMark(v.size() - keep);
    } else {
      cut = CutMark(longest_size);
    }
    longest.value() = std::move(cut);
    out = text(line);
  }
  return out;
}

}  // namespace

bool Logger::ComposeJSON(std::string& b, const Timestamp& t, std::string_view name, Level level, const Msg& msg,
                         const std::vector<Value>& implied, const std::vector<Value>& call_args) {
  nlohmann::json obj = nlohmann::json::object();
  obj["@message"] = std::string(msg.text);
  if (!disable_time_) {
    obj["@timestamp"] =
        base::FormatTime(t.time, time_format_.empty() ? kJSONLayout : std::string_view(time_format_),
                         t.utc_offset_seconds, t.zone);
  }
  obj["@level"] = std::string(JSONLevel(level));
  if (!name.empty()) obj["@module"] = std::string(name);
  if (location_ && msg.has_loc && msg.loc.file_name() && *msg.loc.file_name()) {
    obj["@caller"] = std::string(msg.loc.file_name()) + ":" + std::to_string(msg.loc.line());
  }
  nlohmann::json line = obj;
  switch (AddJSONPairs(line, implied, call_args)) {
    case 0:
      break;
    case 1:
      return false;
    default:
      // The line again with the fixed members only and a warning.
      line = std::move(obj);
      line["@warn"] = "logging contained values that don't serialize to json";
  }
  b += CappedJSONLine(line, json_escape_);
  b += '\n';
  return true;
}

// ---------------------------------------------------------------------------
// Output replacement

base::Error Logger::ResetOutput(const LoggerOptions& opts) {
  if (!opts.Output) return base::New("given output is nil");
  Build();
  LockGuard g(*mutex_);
  auto w = std::make_shared<detail::LineWriter>();
  w->w = opts.Output;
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
  if (base::Error err = flushable->Flush()) return err;
  auto w = std::make_shared<detail::LineWriter>();
  w->w = opts.Output;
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
    return data.size();
  }

  void WriteAt(std::string_view data, const Msg* at) {
    std::string_view s = data;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    Level level = Level::Info;
    std::string text(s);
    if (opts_.ForceLevel != Level::NoLevel) {
      Level ignored;
      text = PickLevel(text, &ignored);
      level = opts_.ForceLevel;
    } else if (opts_.InferLevels) {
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
      if (s.compare(0, p.size(), p) == 0) {
        *level = l;
        return std::string(base::TrimSpace(std::string_view(s).substr(p.size())));
      }
    }
    *level = Level::Info;
    return s;
  }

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
  auto copy = std::make_shared<Logger>(Private{}, *this);
  return std::make_shared<BridgeWriter>(std::move(copy), opts);
}

std::shared_ptr<StdLogger> Logger::StandardLogger(const StandardLoggerOptions& opts) {
  return std::make_shared<StdLogger>(StandardWriter(opts));
}

void StdLogger::Emit(std::string text, const Msg& m) {
  if (text.empty() || text.back() != '\n') text += '\n';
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
  if (const LoggerPtr* l = ctx.Value(kLoggerKey); l && *l) return *l;
  return Default();
}

}  // namespace zeftlog
