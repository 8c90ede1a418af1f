// Go-style text formatting, so the system's message formats can be written as
// they are documented ("failed to create gateway: %w", "%q", "[%d]"...).
//
// Verbs: %v %s %d %q %x %X %o %b %c %e %E %f %F %g %G %t %T %w %% with flags
// "+", "-", "#", " ", "0", width and precision (including "*"). %w prints the
// cause's text; base::Errorf keeps every %w argument attached as a cause.
//
// Arguments: bool, every integer type, float, double, char, text
// (std::string, std::string_view, const char*), base::Error, std::chrono
// durations (printed as Go durations: "1h0m0s"), std::nullptr_t ("<nil>"),
// std::optional<T> (absent: "<nil>"), vectors and spans of those ("[a b]"),
// and any type with a `std::string String() const` member. A type may also
// provide `std::string GoFormat(char verb, bool plus, bool sharp) const` to
// take over %v/%+v/%#v (for "%+v" record texts).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

namespace fmt_detail {

struct Arg {
  enum class Kind { Bool, Int, Uint, Float32, Float64, Str, Err, Duration, Nil, Custom, List };
  Kind kind = Kind::Nil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;   // Str (borrowed; the argument outlives the call)
  std::string owned;    // Str when the text had to be made
  Error err;            // Err
  int64_t nanos = 0;    // Duration
  // Custom and List: produce text for a verb.
  std::function<std::string(char verb, bool plus, bool sharp)> custom;
  std::vector<Arg> list;
  const char* type_name = "";  // for %T
};

template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};

template <class T, class = void>
struct HasGoFormat : std::false_type {};
template <class T>
struct HasGoFormat<T, std::void_t<decltype(std::declval<const T&>().GoFormat('v', false, false))>>
    : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsVector<std::span<T, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v);

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<unsigned char>(v);
    a.type_name = "uint8";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
    a.type_name = sizeof(D) == 8 ? "int64" : sizeof(D) == 4 ? "int32" : sizeof(D) == 2 ? "int16" : "int8";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
    a.type_name = sizeof(D) == 8 ? "uint64" : sizeof(D) == 4 ? "uint32" : sizeof(D) == 2 ? "uint16" : "uint8";
  } else if constexpr (std::is_same_v<D, float>) {
    a.kind = Arg::Kind::Float32;
    a.f = v;
    a.type_name = "float32";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float64;
    a.f = static_cast<double>(v);
    a.type_name = "float64";
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = Arg::Kind::Str;
    a.s = v;
    a.type_name = "string";
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = v ? Arg::Kind::Str : Arg::Kind::Nil;
    if (v) a.s = v;
    a.type_name = "string";
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = v ? Arg::Kind::Err : Arg::Kind::Nil;
    a.err = v;
    a.type_name = "error";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::Nil;
  } else if constexpr (IsDuration<D>::value) {
    a.kind = Arg::Kind::Duration;
    a.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (IsOptional<D>::value) {
    if (v.has_value()) return MakeArg(*v);
    a.kind = Arg::Kind::Nil;
  } else if constexpr (IsVector<D>::value) {
    a.kind = Arg::Kind::List;
    for (const auto& e : v) a.list.push_back(MakeArg(e));
    a.type_name = "[]";
  } else if constexpr (HasGoFormat<D>::value) {
    a.kind = Arg::Kind::Custom;
    a.custom = [&v](char verb, bool plus, bool sharp) { return v.GoFormat(verb, plus, sharp); };
  } else if constexpr (HasString<D>::value) {
    a.kind = Arg::Kind::Custom;
    a.custom = [&v](char, bool, bool) { return std::string(v.String()); };
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    a.kind = Arg::Kind::Str;
    a.s = std::string_view(v);
    a.type_name = "string";
  } else {
    static_assert(sizeof(D) == 0, "base::Sprintf: unsupported argument type");
  }
  return a;
}

template <class T, std::size_t N>
Arg MakeArg(const T (&v)[N]) {
  if constexpr (std::is_same_v<T, char>) {
    Arg a;
    a.kind = Arg::Kind::Str;
    a.s = std::string_view(v);
    a.type_name = "string";
    return a;
  } else {
    Arg a;
    a.kind = Arg::Kind::List;
    for (const auto& e : v) a.list.push_back(MakeArg(e));
    return a;
  }
}

std::string Format(std::string_view format, const std::vector<Arg>& args);

}  // namespace fmt_detail

// Go's fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::vector<fmt_detail::Arg> a;
  a.reserve(sizeof...(Args));
  (a.push_back(fmt_detail::MakeArg(args)), ...);
  return fmt_detail::Format(format, a);
}

// Go's fmt.Errorf: the formatted text, keeping every error given for %w as a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> causes;
  // Only %w arguments count as causes in Go; we keep every error argument that
  // sits at a %w position.
  std::vector<fmt_detail::Arg> a;
  a.reserve(sizeof...(Args));
  (a.push_back(fmt_detail::MakeArg(args)), ...);
  std::string text = fmt_detail::Format(format, a);
  // Walk the format to learn which argument indexes %w consumed.
  std::size_t argi = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size() && std::string_view("+-# 0").find(format[i]) != std::string_view::npos) ++i;
    while (i < format.size() && ((format[i] >= '0' && format[i] <= '9') || format[i] == '.' || format[i] == '*')) {
      if (format[i] == '*') ++argi;
      ++i;
    }
    if (i >= format.size()) break;
    if (format[i] == '%') continue;
    if (format[i] == 'w' && argi < a.size() && a[argi].kind == fmt_detail::Arg::Kind::Err) {
      causes.push_back(a[argi].err);
    }
    ++argi;
  }
  return Wrap(std::move(text), std::move(causes));
}

// strconv's escape of one rune within a literal quoted with quote: the
// quote and backslash escaped, printable runes as they are (with
// ascii_only, only printable ASCII), the others as \a, \b, \f, \n, \r, \t,
// \v, \xNN, \uNNNN or \UNNNNNNNN.
void AppendQuotedRune(std::string& out, int32_t r, char quote, bool ascii_only = false);
// strconv.Quote: Go double-quoted text with escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII (the %+q verb): as Quote, with every non-ASCII character escaped too.
std::string QuoteToASCII(std::string_view s);
// strconv.Unquote of a double-quoted, back-quoted or single-quoted literal.
Result<std::string> Unquote(std::string_view s);
// strconv.FormatFloat(f, fmt, prec, bitSize) with fmt one of 'e','E','f','g','G'; prec -1 = shortest.
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);
// time.Duration.String: "1h0m0s", "1.5s", "100ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// time.ParseDuration: "300ms", "-1.5h", "2h45m".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A point in time with a zone offset, as Go's time.Time prints it.
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// time.Time.Format with a Go layout ("2006-01-02T15:04:05.000Z0700", time.RFC3339...).
// utc_offset_seconds selects the zone; zone_name is printed for "MST".
std::string FormatTime(SystemTime t, std::string_view layout, int utc_offset_seconds = 0,
                       std::string_view zone_name = "UTC");
// The same in the process's local zone.
std::string FormatLocalTime(SystemTime t, std::string_view layout);
// time.Parse with a Go layout (numeric fields, fractions, Z07:00 and -0700 offsets).
Result<SystemTime> ParseTime(std::string_view layout, std::string_view value);

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace base
