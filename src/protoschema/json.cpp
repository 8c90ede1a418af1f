/*
 * Converts protobuf messages to and from JSON by reflection, with special forms for the well-known
 * types. MarshalJSON runs a Writer, which keeps pending work on a task stack and appends to one
 * string until done or until the first error. UnmarshalJSON hands a Reader to nlohmann's SAX
 * parser; its callbacks fill the message directly, guided by a stack of frames for the open
 * containers. An Any is held back as a tree until its closing brace and then replayed into a
 * second Reader for the type it names.
 */
#include "protoschema/json.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include <locale.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "protoschema/registry.h"

namespace protoschema {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// Range of Timestamp (0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z) and of
// Duration (about 10,000 years), in seconds.
constexpr int64_t kMinTimestamp = -62135596800;
constexpr int64_t kMaxTimestamp = 253402300799;
// One bound for both signs. ParseDuration can multiply a value at the bound by ten, about 3.2e12,
// without overflowing int64.
constexpr int64_t kMaxDuration = 315576000000;

using WKT = pb::Descriptor::WellKnownType;

WKT KindOf(const pb::Descriptor* d) { return d->well_known_type(); }

// Types whose JSON is the bare value of their one field; Reader::MessageScalar stores a scalar
// straight into field 0 of these.
bool IsWrapper(WKT k) {
  switch (k) {
    case pb::Descriptor::WELLKNOWNTYPE_DOUBLEVALUE:
    case pb::Descriptor::WELLKNOWNTYPE_FLOATVALUE:
    case pb::Descriptor::WELLKNOWNTYPE_INT64VALUE:
    case pb::Descriptor::WELLKNOWNTYPE_UINT64VALUE:
    case pb::Descriptor::WELLKNOWNTYPE_INT32VALUE:
    case pb::Descriptor::WELLKNOWNTYPE_UINT32VALUE:
    case pb::Descriptor::WELLKNOWNTYPE_STRINGVALUE:
    case pb::Descriptor::WELLKNOWNTYPE_BYTESVALUE:
    case pb::Descriptor::WELLKNOWNTYPE_BOOLVALUE:
      return true;
    default:
      return false;
  }
}

// Well-known types: inside an Any their JSON form is the member "value".
bool HasOwnForm(const pb::Descriptor* d) {
  // Empty is not among the library's WellKnownType values, so it has to be recognized by name.
  return KindOf(d) != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED || d->full_name() == "google.protobuf.Empty";
}

// A NullValue enum and a Value message are the two kinds of field that take JSON null as a value.
// Reader::OnScalar asks for both before it treats null as "leave the field unset".
bool IsNullValue(const FD* f) {
  return f->cpp_type() == FD::CPPTYPE_ENUM && f->enum_type()->full_name() == "google.protobuf.NullValue";
}
bool IsValueMessage(const FD* f) {
  return f->cpp_type() == FD::CPPTYPE_MESSAGE && KindOf(f->message_type()) == pb::Descriptor::WELLKNOWNTYPE_VALUE;
}

// A text from the input as it may appear in an error: quoted, a few KiB at most.
std::string Quote(std::string_view s) { return base::Sprintf("%q", base::QuoteBody(s, 256)); }

// ---------------------------------------------------------------------------
// Texts shared by the reader and the writer.

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends a year, and January and February belong to
  // the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080;
  // then 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down where plain division would round towards zero: year -1 falls into era -1, which
  // keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March span 153 days, so this counts the days before a month without a table:
  // April, one month after March, gives (153 * 1 + 2) / 5 = 31. For m > 2 the unsigned sum wraps
  // and comes out as m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Undoes DaysFromCivil on the same March-based years. Day 0 becomes 719468, so era is 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is January. The last line adds back the year for
// January and February, giving 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days collected within the era, after which 365 divides evenly into years.
  // Without the last term the final day of an era, doe 146096, would land in year 400 instead of
  // 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// The fraction of a second: none, or 3, 6 or 9 digits.
void AppendNanos(std::string* out, int32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  // Takes the shortest of the three widths that loses nothing: 123000000 gives .123, 5000 gives
  // .000005 and 1500 gives .000001500. The sign is the caller's business.
  if (nanos % 1000000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03d", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06d", nanos / 1000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
  }
  out->append(buf);
}

// lowerCamelCase of a FieldMask path, and back (proto identifiers are ASCII).
std::string CamelCase(std::string_view s) {
  // Drops each underscore and raises a lowercase letter after it: foo_bar becomes fooBar. A digit
  // passes unchanged, so a_1 becomes a1 and the underscore is lost; Writer::FieldMask finds such
  // paths by converting back.
  std::string out;
  bool under = false;
  for (char c : s) {
    if (c != '_') out.push_back(under && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    under = c == '_';
  }
  return out;
}
// Puts an underscore before each uppercase letter and lowers it. The input is not checked for
// being camel case: the callers compare or test for underscores themselves.
std::string SnakeCase(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
  }
  return out;
}
// A dotted name of identifiers, as a FieldMask path must be.
bool ValidPath(std::string_view s) {
  // True at the beginning of a component, where a digit or another dot is refused. It is still
  // true at the end for an empty text or a trailing dot, hence the result.
  bool start = true;
  for (char c : s) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == '.') {
      if (start) return false;
      start = true;
    } else if (letter || (!start && c >= '0' && c <= '9')) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

// ---------------------------------------------------------------------------
// Writer

const char kHex[] = "0123456789abcdef";

// Appends s as a JSON string; false when s is not valid UTF-8.
bool AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  // run marks the first byte not yet copied: stretches without escapes are appended in one piece
  // by flush. On a false return out keeps the opening quote and perhaps part of the text, so the
  // caller has to give up the whole output.
  size_t i = 0, n = s.size(), run = 0;
  auto flush = [&](size_t end) {
    out->append(s.data() + run, end - run);
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len;
      uint32_t cp;
      // C0 and C1 could begin nothing but overlong two-byte forms, and F5 upwards lies past
      // U+10FFFF. These lead bytes, and a continuation byte without a lead, end in the false
      // branch.
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
      } else {
        return false;
      }
      if (n - i < len) return false;
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = cp << 6 | (cc & 0x3F);
      }
      // Refuses overlong three- and four-byte forms, UTF-16 surrogates and code points past
      // U+10FFFF. The bytes ED A0 80, for example, decode to D800.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return false;
      }
      // A valid sequence stays inside the current run and is copied unescaped.
      i += len;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
    run = ++i;
  }
  flush(n);
  out->push_back('"');
  return true;
}

// The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so 24 bytes
// suffice and to_chars cannot run out of room.
template <class T>
void AppendInt(std::string* out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Shortest text that reads back as the same value; plain digits from 1e-6 up
// to 1e21, an exponent outside; NaN and the infinities as strings; negative
// zero as -0.0.
template <class T>
void AppendFloat(std::string* out, T v) {
  if (std::isnan(v)) {
    out->append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  if (v == 0 && std::signbit(v)) {
    // "-0" reads back as the integer 0 in most readers (ours included).
    out->append("-0.0");
    return;
  }
  T a = std::fabs(v);
  // The bounds are converted to T, so a float is compared with the floats nearest to 1e-6 and
  // 1e21. Zero is excluded by name, since it lies below the lower bound.
  bool exp = a != 0 && (a < static_cast<T>(1e-6) || a >= static_cast<T>(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, r.ptr - buf);
  // "1e-07" is written "1e-7".
  size_t e = s.find("e-0");
  if (exp && e != std::string_view::npos && e + 4 == s.size()) {
    out->append(s.substr(0, e + 2));
    out->push_back(s.back());
  } else {
    out->append(s);
  }
}

// Standard alphabet with padding: "Man" gives TWFu, "Ma" gives TWE= and "M" gives TQ==. Each byte
// goes through uint8_t first, because a negative char would spread its sign bits over the other
// bytes in v.
void AppendBase64(std::string* out, std::string_view b) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->push_back('"');
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16 | uint32_t(uint8_t(b[i + 1])) << 8 | uint8_t(b[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out->push_back(kAlphabet[(v >> k) & 63]);
  }
  if (b.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->append("==");
  } else if (b.size() - i == 2) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16 | uint32_t(uint8_t(b[i + 1])) << 8;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back('=');
  }
  out->push_back('"');
}

// Writes a message without recursion: work waits on an explicit stack, so a
// message of any depth is written.
class Writer {
 public:
  // Appends to what out already holds and keeps the pointer, so out must outlive the Writer. After
  // an error it holds a partial document.
  explicit Writer(std::string* out) : out_(out) {}

  base::Error Write(const pb::Message& m) {
    tasks_.push_back({Task::kMessage, true, &m, nullptr, 0, nullptr});
    // The stack is last in, first out. A container writes its opening bracket at once, pushes the
    // closing one and then its children in reverse. For a list of two the stack holds "]", element
    // 1, element 0 from bottom to top, so the texts come out in order.
    while (!tasks_.empty() && !error_) {
      // Copied out, since the handlers push onto tasks_, which may move its storage.
      Task t = tasks_.back();
      tasks_.pop_back();
      switch (t.kind) {
        case Task::kText:
          out_->append(t.text);
          break;
        case Task::kMessage:
          Message(*t.msg);
          break;
        case Task::kField:
          Field(*t.msg, t.field, t.first);
          break;
        case Task::kElement:
          if (t.index > 0) out_->push_back(',');
          Single(*t.msg, t.field, t.index);
          break;
        case Task::kEntry:
          Entry(*t.msg, t.first);
          break;
        case Task::kStructEntry:
          if (!t.first) out_->push_back(',');
          String(*t.key, nullptr);
          out_->push_back(':');
          Message(*t.msg);
          break;
      }
    }
    return std::move(error_);
  }

 private:
  // Tasks hold plain pointers into the message being written, or into owned_ for the content of an
  // Any. Neither may change or go away before the tasks have run.
  struct Task {
    enum Kind : uint8_t { kText, kMessage, kField, kElement, kEntry, kStructEntry } kind;
    // True when no comma is due before this member. List elements go by index instead.
    bool first;
    // kMessage: the message; kField, kElement: its owner; kEntry: the map
    // entry; kStructEntry: the entry's value.
    const pb::Message* msg;
    const FD* field;
    int index;
    const char* text;
    const std::string* key = nullptr;  // kStructEntry
  };

  void Push(Task::Kind kind, const pb::Message* m, const FD* f = nullptr, int index = 0, bool first = false) {
    tasks_.push_back({kind, first, m, f, index, nullptr});
  }
  // The text is not copied; the callers pass string literals.
  void PushText(const char* text) { tasks_.push_back({Task::kText, false, nullptr, nullptr, 0, text}); }

  // Keeps the first error. Write's loop stops before the next task, though the current handler may
  // still append to text that MarshalJSON then drops.
  void Fail(base::Error e) {
    if (!error_) error_ = std::move(e);
  }

  // f names the field in the error and may be null, as for the keys of a Struct and type URLs.
  void String(std::string_view s, const FD* f) {
    if (!AppendQuoted(out_, s)) {
      Fail(base::Errorf("field %s contains invalid UTF-8", f != nullptr ? f->full_name() : std::string("?")));
    }
  }

  // Picks the JSON form by type. Special forms read their fields by position, for instance seconds
  // and nanos of a Timestamp as fields 0 and 1. A type without one leaves the switch and becomes
  // an object of its set fields.
  void Message(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    switch (KindOf(d)) {
      case pb::Descriptor::WELLKNOWNTYPE_TIMESTAMP:
        return Timestamp(r->GetInt64(m, d->field(0)), r->GetInt32(m, d->field(1)));
      case pb::Descriptor::WELLKNOWNTYPE_DURATION:
        return Duration(r->GetInt64(m, d->field(0)), r->GetInt32(m, d->field(1)));
      case pb::Descriptor::WELLKNOWNTYPE_FIELDMASK:
        return FieldMask(m);
      case pb::Descriptor::WELLKNOWNTYPE_STRUCT:
        // The cast succeeds for the generated Struct class. A Struct built from a descriptor at
        // run time is another class and goes through reflection in Map.
        if (const auto* st = dynamic_cast<const pb::Struct*>(&m)) return Struct(*st);
        return Map(m, d->field(0));
      case pb::Descriptor::WELLKNOWNTYPE_LISTVALUE:
        return List(m, d->field(0));
      case pb::Descriptor::WELLKNOWNTYPE_VALUE: {
        const FD* kind = r->GetOneofFieldDescriptor(m, d->oneof_decl(0));
        // A Value without a kind has no JSON text. NaN and the infinities would be written as
        // strings and read back as string_value, so they are errors as well.
        if (kind == nullptr) return Fail(base::New("google.protobuf.Value holds no kind"));
        if (kind->cpp_type() == FD::CPPTYPE_DOUBLE) {
          double v = r->GetDouble(m, kind);
          if (!std::isfinite(v)) return Fail(base::Errorf("google.protobuf.Value cannot hold the number %v", v));
        }
        return Single(m, kind, -1);
      }
      case pb::Descriptor::WELLKNOWNTYPE_ANY:
        return Any(m);
      case pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED:
        break;
      default:  // the wrappers
        // Written without asking HasField, so an Int32Value of 0 gives 0 and is not left out.
        return Single(m, d->field(0), -1);
    }
    out_->push_back('{');
    // Pushed before the fields, so it lies below them and is written last.
    PushText("}");
    Fields(m, true);
  }

  // The fields of m that are written, in declared order.
  void Fields(const pb::Message& m, bool first) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    // Just the tasks pushed here are reversed, as those below mark belong to enclosing messages.
    // The first flag is handed out in declared order before the reversal, so it stays with the
    // field that is written first.
    size_t mark = tasks_.size();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // A repeated or map field counts as set when it has elements. For others HasField decides: a
      // proto3 scalar without presence is left out at its default, while an optional one that was
      // set is written even when zero.
      if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
      Push(Task::kField, &m, f, 0, first);
      first = false;
    }
    std::reverse(tasks_.begin() + mark, tasks_.end());
  }

  void Field(const pb::Message& m, const FD* f, bool first) {
    if (!first) out_->push_back(',');
    String(f->json_name(), f);
    out_->push_back(':');
    if (f->is_map()) {
      Map(m, f);
    } else if (f->is_repeated()) {
      List(m, f);
    } else {
      Single(m, f, -1);
    }
  }

  void List(const pb::Message& m, const FD* f) {
    out_->push_back('[');
    PushText("]");
    // Pushed from last to first, so that element 0 pops first.
    for (int i = m.GetReflection()->FieldSize(m, f) - 1; i >= 0; --i) Push(Task::kElement, &m, f, i);
  }

  void Map(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    const FD* key = f->message_type()->map_key();
    int n = r->FieldSize(m, f);
    // Collected for sorting, because a map has no fixed order; sorted keys make the same message
    // give the same text.
    std::vector<const pb::Message*> entries;
    entries.reserve(n);
    for (int i = 0; i < n; ++i) entries.push_back(&r->GetRepeatedMessage(m, f, i));
    // Integer keys compare by value, so 9 comes before 10, and strings by bytes. Protobuf allows
    // no float, enum or message keys, which leaves strings for the default case.
    auto less = [key](const pb::Message* a, const pb::Message* b) {
      const pb::Reflection* ra = a->GetReflection();
      switch (key->cpp_type()) {
        case FD::CPPTYPE_INT32: return ra->GetInt32(*a, key) < ra->GetInt32(*b, key);
        case FD::CPPTYPE_INT64: return ra->GetInt64(*a, key) < ra->GetInt64(*b, key);
        case FD::CPPTYPE_UINT32: return ra->GetUInt32(*a, key) < ra->GetUInt32(*b, key);
        case FD::CPPTYPE_UINT64: return ra->GetUInt64(*a, key) < ra->GetUInt64(*b, key);
        case FD::CPPTYPE_BOOL: return ra->GetBool(*a, key) < ra->GetBool(*b, key);
        default: {
          std::string sa, sb;
          return ra->GetStringReference(*a, key, &sa) < ra->GetStringReference(*b, key, &sb);
        }
      }
    };
    // Stable, so entries with equal keys keep the order in which they were added. The entries a=1,
    // b=2, a=3 sort to a=1, a=3, b=2, and the loop below leaves a=3, b=2.
    std::stable_sort(entries.begin(), entries.end(), less);
    // Entries added through reflection may repeat a key; as in the map
    // itself, the last one added holds it.
    auto kept = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // In sorted order an entry that is not less than the next one has the same key and gives way
      // to it.
      if (it + 1 != entries.end() && !less(*it, *(it + 1))) continue;
      *kept++ = *it;
    }
    entries.erase(kept, entries.end());
    n = static_cast<int>(entries.size());
    out_->push_back('{');
    PushText("}");
    for (int i = n - 1; i >= 0; --i) Push(Task::kEntry, entries[i], nullptr, 0, i == 0);
  }

  // A Struct's members, from its map (a map read through reflection is
  // first copied into entries, each entry's value whole: for a Struct that
  // is a copy of all it holds, made by recursion).
  void Struct(const pb::Struct& st) {
    std::vector<const pb::MapPair<std::string, pb::Value>*> entries;
    entries.reserve(st.fields().size());
    for (const auto& e : st.fields()) entries.push_back(&e);
    // The keys of a real map are unique, so unlike Map this needs neither a stable sort nor a pass
    // over duplicates.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out_->push_back('{');
    PushText("}");
    // Tests i before decrementing it, which lets an unsigned index count down to 0 and passes over
    // an empty Struct.
    for (size_t i = entries.size(); i-- > 0;) {
      tasks_.push_back({Task::kStructEntry, i == 0, &entries[i]->second, nullptr, 0, nullptr, &entries[i]->first});
    }
  }

  void Entry(const pb::Message& e, bool first) {
    if (!first) out_->push_back(',');
    const pb::Descriptor* d = e.GetDescriptor();
    const FD* key = d->map_key();
    const pb::Reflection* r = e.GetReflection();
    // JSON object keys are strings, so bool and integer keys are put in quotes: -5 becomes "-5".
    switch (key->cpp_type()) {
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        String(r->GetStringReference(e, key, &scratch), key);
        break;
      }
      case FD::CPPTYPE_BOOL:
        out_->append(r->GetBool(e, key) ? "\"true\"" : "\"false\"");
        break;
      default:
        out_->push_back('"');
        Number(e, key, -1);
        out_->push_back('"');
    }
    out_->push_back(':');
    // This has to be the last step. Single may merely queue the value, and text appended after the
    // call would then come out before it.
    Single(e, d->map_value(), -1);
  }

  // A number field's value, unquoted.
  void Number(const pb::Message& m, const FD* f, int i) {
    const pb::Reflection* r = m.GetReflection();
    // Covers the four integer types; Entry and Single come here with no others.
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: return AppendInt(out_, i < 0 ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, i));
      case FD::CPPTYPE_INT64: return AppendInt(out_, i < 0 ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, i));
      case FD::CPPTYPE_UINT32: return AppendInt(out_, i < 0 ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, i));
      case FD::CPPTYPE_UINT64: return AppendInt(out_, i < 0 ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, i));
      default: return;
    }
  }

  // One value of field f of m (element i of a repeated field, or -1).
  void Single(const pb::Message& m, const FD* f, int i) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_MESSAGE:
        // Queued instead of written by a nested call, which keeps the depth of the message off the
        // call stack. The scalar cases append at once.
        return Push(Task::kMessage, i < 0 ? &r->GetMessage(m, f) : &r->GetRepeatedMessage(m, f, i));
      case FD::CPPTYPE_INT32:
      case FD::CPPTYPE_UINT32:
        return Number(m, f, i);
      case FD::CPPTYPE_INT64:
      case FD::CPPTYPE_UINT64:
        // 64-bit integers are quoted, as many JSON readers keep numbers in doubles, which are
        // exact up to 2^53: 9007199254740993 would come back as 9007199254740992.
        out_->push_back('"');
        Number(m, f, i);
        out_->push_back('"');
        return;
      case FD::CPPTYPE_DOUBLE:
        return AppendFloat(out_, i < 0 ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, i));
      case FD::CPPTYPE_FLOAT:
        return AppendFloat(out_, i < 0 ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, i));
      case FD::CPPTYPE_BOOL:
        out_->append((i < 0 ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, i)) ? "true" : "false");
        return;
      case FD::CPPTYPE_ENUM: {
        // Read as a number, so a value the schema does not name is still written, as that number.
        int v = i < 0 ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, i);
        if (IsNullValue(f)) {
          out_->append("null");
        } else if (const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(v)) {
          String(ev->name(), f);
        } else {
          AppendInt(out_, v);
        }
        return;
      }
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = i < 0 ? r->GetStringReference(m, f, &scratch) : r->GetRepeatedStringReference(m, f, i, &scratch);
        // bytes and string share one C++ type, so the declared type tells them apart. Bytes need
        // not be UTF-8.
        if (f->type() == FD::TYPE_BYTES) return AppendBase64(out_, s);
        return String(s, f);
      }
    }
  }

  void Timestamp(int64_t secs, int32_t nanos) {
    // The range also bounds the year to 0001 through 9999, so it takes the four columns that
    // ParseTimestamp reads.
    if (secs < kMinTimestamp || secs > kMaxTimestamp || nanos < 0 || nanos > 999999999) {
      return Fail(base::Errorf("google.protobuf.Timestamp out of range: %d seconds, %d nanoseconds", secs, nanos));
    }
    // Rounds down, so that times before 1970 keep a rem from 0 to 86399: -1 second gives day -1
    // and rem 86399, which is 1969-12-31T23:59:59.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rem = secs - days * 86400;
    int64_t y;
    unsigned mo, d;
    CivilFromDays(days, &y, &mo, &d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), mo, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    out_->append(buf);
    AppendNanos(out_, nanos);
    out_->append("Z\"");
  }

  void Duration(int64_t secs, int32_t nanos) {
    // The text has one sign for both parts, so seconds and nanoseconds of opposite sign are
    // refused. -1 second with -500000000 nanoseconds gives -1.500s.
    if (secs < -kMaxDuration || secs > kMaxDuration || nanos <= -1000000000 || nanos >= 1000000000 ||
        (secs < 0 && nanos > 0) || (secs > 0 && nanos < 0)) {
      return Fail(base::Errorf("google.protobuf.Duration out of range: %d seconds, %d nanoseconds", secs, nanos));
    }
    out_->push_back('"');
    // Looks at both parts, because with 0 seconds the sign sits in nanos alone: -500000000 gives
    // -0.500s.
    if (secs < 0 || nanos < 0) out_->push_back('-');
    AppendInt(out_, secs < 0 ? -secs : secs);
    AppendNanos(out_, nanos < 0 ? -nanos : nanos);
    out_->append("s\"");
  }

  void FieldMask(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const FD* paths = m.GetDescriptor()->field(0);
    std::string joined;
    for (int i = 0; i < r->FieldSize(m, paths); ++i) {
      std::string scratch;
      const std::string& p = r->GetRepeatedStringReference(m, paths, i, &scratch);
      std::string camel = CamelCase(p);
      // Refuses paths that would change on the way back: a_1 becomes a1 and stays a1, and fooBar
      // would be read as foo_bar.
      if (!ValidPath(p) || SnakeCase(camel) != p) {
        return Fail(base::Errorf("google.protobuf.FieldMask path %s has no JSON form", Quote(p)));
      }
      if (i > 0) joined.push_back(',');
      joined += camel;
    }
    String(joined, paths);
  }

  void Any(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    std::string url = r->GetString(m, d->FindFieldByNumber(1));
    std::string value = r->GetString(m, d->FindFieldByNumber(2));
    // An Any with neither URL nor value becomes {}, which Reader::FinishAny accepts as an empty
    // Any.
    if (url.empty()) {
      if (!value.empty()) return Fail(base::New("google.protobuf.Any holds a value without a type URL"));
      out_->append("{}");
      return;
    }
    // The type name follows the last slash. Without a slash rfind gives npos, npos + 1 is 0, and
    // the whole URL is the name. The lookup covers types compiled into the program.
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
    if (type == nullptr) return Fail(base::Errorf("cannot resolve the type URL %s of a google.protobuf.Any", Quote(url)));
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(type);
    std::unique_ptr<pb::Message> inner(proto->New());
    if (!inner->ParseFromString(value)) {
      return Fail(base::Errorf("google.protobuf.Any of type %s holds an invalid %s", Quote(url), type->full_name()));
    }
    out_->append("{\"@type\":");
    String(url, nullptr);
    // Has to lie below the content on the stack, so it is pushed first.
    PushText("}");
    if (HasOwnForm(type)) {
      out_->append(",\"value\":");
      Push(Task::kMessage, inner.get());
    } else {
      // "@type" is already written, so the first field needs a comma as well.
      Fields(*inner, false);
    }
    // The queued tasks point into inner. Moving the unique_ptr leaves the message at its address,
    // and owned_ keeps it alive as long as the Writer.
    owned_.push_back(std::move(inner));
  }

  std::string* out_;
  std::vector<Task> tasks_;
  std::vector<std::unique_ptr<pb::Message>> owned_;  // unpacked Any contents
  base::Error error_;
};

// ---------------------------------------------------------------------------
// Reader

// A C-locale strtod: the process locale never changes how numbers read.
double ParseDouble(const std::string& s, bool* ok) {
  // Created on first use and kept for the life of the process. The end pointer must reach the end
  // of s for ok. ToFloating checks the grammar beforehand, since strtod would also take leading
  // blanks, hexadecimal and "inf".
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double v = strtod_l(s.c_str(), &end, c);
  *ok = end == s.c_str() + s.size();
  return v;
}

// s is a JSON number literal.
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&]() {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading 0 stands alone: for 01 the 1 is left over and the final i == n fails. A dot and an
  // exponent mark each need a digit after them, so "1." and "1e" fail.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// The integer a JSON number literal denotes: false when it has a fraction or
// its magnitude needs more than 64 bits.
bool ExactInteger(std::string_view s, bool* neg, uint64_t* mag) {
  *neg = !s.empty() && s[0] == '-';
  if (*neg) s.remove_prefix(1);
  // Works on the text, so no digits are lost in a double. For 1.50e3 the digits are 150 and point
  // is 1 + 3 = 4; dropping trailing zeros leaves 15, and two zeros are appended to make 1500. The
  // text must be a valid literal already, as its characters are not checked here.
  size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    bool eneg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    // The cap keeps an exponent of many digits from overflowing int64.
    for (char c : es) exp = std::min<int64_t>(exp * 10 + (c - '0'), 1000000);
    if (eneg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string digits(mant.substr(0, dot));
  int64_t point = static_cast<int64_t>(digits.size()) + exp;  // digits before the decimal point
  if (dot != std::string_view::npos) digits += mant.substr(dot + 1);
  size_t nz = digits.find_last_not_of('0');
  // Comes before the size checks, so that 0e999 is 0 and not out of range.
  if (nz == std::string::npos) {  // zero, whatever the exponent
    *mag = 0;
    return true;
  }
  digits.resize(nz + 1);
  // 1.5 has the digits 15 and point 1, which leaves the 5 behind the decimal point.
  if (point < static_cast<int64_t>(digits.size())) return false;  // a fraction remains
  // Limits the padding below: 1e1000000 would otherwise append about a million zeros before the
  // conversion refused it.
  if (point > 40) return false;
  digits.append(static_cast<size_t>(point) - digits.size(), '0');
  uint64_t v = 0;
  // from_chars reports a value past 2^64 - 1, so 1e20 fails here.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  *mag = v;
  return true;
}

// A scalar JSON value as the parser reports it.
struct Scalar {
  // The parser reports a negative integer as kInt and other integers as kUint. One too large for
  // 64 bits arrives as kFloat together with its text.
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString } kind;
  explicit Scalar(Kind k) : kind(k) {}
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // Borrowed for the length of the callback. Code that stores a string moves it out, so the text
  // must not be read after a successful store.
  std::string* text = nullptr;  // kFloat: the literal; kString: the content
};

const char* KindName(Scalar::Kind k) {
  switch (k) {
    case Scalar::kNull: return "null";
    case Scalar::kBool: return "a boolean";
    case Scalar::kString: return "a string";
    default: return "a number";
  }
}

// The integer a scalar gives a field of the given width: a JSON number or a
// string holding one, without a fraction, within range.
bool ToInteger(const Scalar& s, bool is_signed, int bits, int64_t* si, uint64_t* ui) {
  bool neg = false;
  uint64_t mag = 0;
  switch (s.kind) {
    case Scalar::kInt:
      neg = s.i < 0;
      // Negated in unsigned arithmetic, because the negative of INT64_MIN does not fit int64_t;
      // here it gives 2^63.
      mag = neg ? 0 - static_cast<uint64_t>(s.i) : static_cast<uint64_t>(s.i);
      break;
    case Scalar::kUint:
      mag = s.u;
      break;
    case Scalar::kFloat:
      // Uses the literal and not the double, so 1e3 is taken as 1000 and 18446744073709551615.0
      // keeps all its digits.
      if (!ExactInteger(*s.text, &neg, &mag)) return false;
      break;
    case Scalar::kString:
      if (!IsNumberLiteral(*s.text) || !ExactInteger(*s.text, &neg, &mag)) return false;
      break;
    default:
      return false;
  }
  if (is_signed) {
    // The negative side reaches one further: for 32 bits the limit is 2147483648, so -2147483648
    // passes and 2147483648 does not. Signed fields get their result in si and unsigned ones in
    // ui; the other output is left alone.
    uint64_t limit = uint64_t{1} << (bits - 1);
    if (neg ? mag > limit : mag >= limit) return false;
    *si = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
  }
  // Lets -0 through for an unsigned field. The test of bits on the next line avoids a shift by 64,
  // which is undefined.
  if (neg && mag != 0) return false;
  if (bits < 64 && mag >> bits != 0) return false;
  *ui = mag;
  return true;
}

// The floating value of a scalar: a JSON number, or a string holding one or
// "NaN", "Infinity", "-Infinity". Out of range for the width is an error.
bool ToFloating(const Scalar& s, bool is_float, double* out) {
  double v;
  switch (s.kind) {
    case Scalar::kInt:
      v = static_cast<double>(s.i);
      break;
    case Scalar::kUint:
      v = static_cast<double>(s.u);
      break;
    case Scalar::kFloat:
      v = s.d;
      if (std::isinf(v)) return false;
      break;
    case Scalar::kString: {
      const std::string& t = *s.text;
      if (t == "NaN") {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      // The named values return early, since the float check at the end would refuse an infinity.
      if (t == "Infinity" || t == "-Infinity") {
        *out = t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
      }
      bool ok;
      if (!IsNumberLiteral(t)) return false;
      v = ParseDouble(t, &ok);
      if (!ok || std::isinf(v)) return false;
      break;
    }
    default:
      return false;
  }
  // A finite double can be too large for a float: 1e39 would turn infinite and is refused.
  if (is_float && std::isinf(static_cast<float>(v))) return false;
  *out = v;
  return true;
}

// RFC 3339 text with a fraction of at most nine digits, in seconds and
// nanoseconds since the epoch, within the Timestamp range.
bool ParseTimestamp(std::string_view s, int64_t* secs, int32_t* nanos) {
  // Reads exactly len digits at a fixed position; false when the text ends sooner or holds
  // something else there.
  auto num = [&](size_t at, size_t len, int* out) {
    if (at + len > s.size()) return false;
    int v = 0;
    for (size_t k = at; k < at + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // Twenty characters are the 19 of date and time plus at least one for the zone. Ruling out
  // shorter texts here makes the fixed positions up to s[19] valid.
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      s[10] != 'T' || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se)) {
    return false;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows February 29, and the leap test then refuses it for years such as 2023 and
  // 1900. Second 60 is refused as well.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return false;
  }
  size_t i = 19;
  int32_t ns = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t len = i - start;
    // Nine digits at most also keep f within an int.
    if (len == 0 || len > 9) return false;
    int f;
    num(start, len, &f);
    // Scales the digits to nanoseconds: .5 is read as 5 and becomes 500000000.
    for (size_t k = len; k < 9; ++k) f *= 10;
    ns = f;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  // Subtracting the offset gives UTC: 00:00:00+01:00 is 23:00:00Z on the day before. The range is
  // checked afterwards because the offset can carry a date out of it, as in
  // 0001-01-01T00:00:00+01:00.
  int64_t v = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  if (v < kMinTimestamp || v > kMaxTimestamp) return false;
  *secs = v;
  *nanos = ns;
  return true;
}

// "[-]S[.F]s" with at most nine fraction digits, within the Duration range.
bool ParseDuration(std::string_view s, int64_t* secs, int32_t* nanos) {
  if (s.size() < 2 || s.back() != 's') return false;
  s.remove_suffix(1);
  // Kept apart from the digits so that it reaches the nanoseconds even when the seconds are 0:
  // -0.5s gives 0 and -500000000.
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  int64_t whole = 0;
  // After a leading 0 just a dot or the end may follow, so 01s is refused.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before each multiplication, so whole cannot overflow however many digits follow.
      // The check after the loop covers the last digit.
      if (whole > kMaxDuration) return false;
      whole = whole * 10 + (s[i++] - '0');
    }
  } else if (i >= s.size() || s[i] != '.') {
    return false;
  }
  int32_t frac = 0;
  if (i < s.size()) {
    if (s[i++] != '.') return false;
    size_t len = 0;
    // Stops after nine digits; a tenth leaves i short of the end and the text is refused.
    while (i < s.size() && len < 9 && s[i] >= '0' && s[i] <= '9') {
      frac = frac * 10 + (s[i++] - '0');
      ++len;
    }
    if (i != s.size()) return false;
    for (; len < 9; ++len) frac *= 10;
  }
  if (whole > kMaxDuration) return false;
  *secs = neg ? -whole : whole;
  *nanos = neg ? -frac : frac;
  return true;
}

// Decodes standard or URL-safe base64, padded or not; line breaks are skipped.
bool ParseBase64(std::string_view s, std::string* out) {
  // A text uses one alphabet: a single - or _ selects the URL-safe one, and + and / are then
  // refused.
  bool url = s.find_first_of("-_") != std::string_view::npos;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0, chars = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad > 0) return false;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == (url ? '-' : '+')) {
      v = 62;
    } else if (c == (url ? '_' : '/')) {
      v = 63;
    } else {
      return false;
    }
    ++chars;
    // Bits pushed out at the top of acc have been written already, as fewer than eight are pending
    // after each round.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Padding is optional but must be exact: TQ== and TQ are accepted, TQ= is not. The last line
  // also refuses one character over a multiple of four, whose six bits cannot make a byte.
  if (pad > 0 && (chars % 4 != 0 || pad > 2)) return false;
  size_t data = chars - pad;
  return data % 4 != 1 && (pad == 0 || pad == (4 - data % 4) % 4);
}

// Reads one JSON document into a message through nlohmann's SAX interface
// (which keeps its own nesting on the heap): every open object or array of
// the input has a frame here, so nesting costs memory, never stack.
class Reader {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // base_depth: the nesting level of the message holding root (0 for the
  // document's own top-level message).
  Reader(pb::Message* root, bool discard, int base_depth = 0)
      : root_(root), discard_(discard), base_depth_(base_depth) {}

  // The first failure. A callback that returns false makes the parser stop, and UnmarshalJSON or
  // FinishAny then takes the reason from here.
  base::Error error;

  bool null() { return OnScalar(Scalar(Scalar::kNull)); }
  bool boolean(bool v) {
    Scalar s(Scalar::kBool);
    s.b = v;
    return OnScalar(s);
  }
  bool number_integer(int64_t v) {
    Scalar s(Scalar::kInt);
    s.i = v;
    return OnScalar(s);
  }
  bool number_unsigned(uint64_t v) {
    Scalar s(Scalar::kUint);
    s.u = v;
    return OnScalar(s);
  }
  bool number_float(double v, const std::string& raw) {
    Scalar s(Scalar::kFloat);
    s.d = v;
    // Scalar::text points to a string that may be moved from, while the parser passes this one as
    // const.
    std::string copy = raw;
    s.text = &copy;
    return OnScalar(s);
  }
  bool string(std::string& v) {
    Scalar s(Scalar::kString);
    s.text = &v;
    return OnScalar(s);
  }
  bool binary(binary_t&) { return Fail(base::New("binary values are not JSON")); }

  bool start_object(std::size_t) { return OnOpen(true); }
  bool start_array(std::size_t) { return OnOpen(false); }
  bool key(std::string& k) { return OnKey(k); }
  bool end_object() { return OnClose(); }
  bool end_array() { return OnClose(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The parser's own text may quote the input (a number it cannot hold).
    return Fail(base::New(base::QuoteBody(base::ParserMessage(ex.what()), 256)));
  }

 private:
  // Frames live in stack_, where a push may move them, so a Frame reference must not be used after
  // a push.
  struct Frame {
    enum Kind { kMessage, kMap, kList, kSkip, kCapture } kind;
    explicit Frame(Kind k) : kind(k) {}
    pb::Message* msg = nullptr;  // kMessage: the message read; kMap, kList: the message holding the field
    const FD* field = nullptr;   // kMap, kList: the field; kMessage: the field the last key named
    int depth = 0;               // the nesting level of msg
    // kMessage: fields and oneofs named so far.
    std::vector<bool> seen, oneofs;
    // kMessage: the last key named no field (and is skipped).
    bool skip_next = false;
    // kMap: keys given so far, and the last one.
    std::unordered_set<std::string> keys;
    // Points into keys, whose elements keep their address when the set grows or is moved.
    const std::string* key = nullptr;
    // kSkip, kCapture: containers open inside the value.
    int open = 0;
    // kCapture: the Any's content as a tree, and the keys of each open object.
    nlohmann::json tree;
    // The tree containers now open, outermost first; the last one takes the next value.
    std::vector<nlohmann::json*> path;
    std::vector<std::unordered_set<std::string>> tree_keys;
    std::string tree_key;
  };

  // Where the next value goes.
  struct Slot {
    enum Kind { kRoot, kField, kElement, kMapValue, kSkip, kCapture } kind;
    Frame* frame = nullptr;
  };

  bool Fail(base::Error e) {
    if (!error) error = std::move(e);
    return false;
  }

  // Finds the place of the next value from the top frame alone; an empty stack means the
  // document's own value. The frame pointer in the Slot holds until the next push or pop.
  Slot Next() {
    if (stack_.empty()) return {Slot::kRoot};
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::kMessage:
        return {f.skip_next ? Slot::kSkip : Slot::kField, &f};
      case Frame::kList:
        return {Slot::kElement, &f};
      case Frame::kMap:
        return {Slot::kMapValue, &f};
      case Frame::kSkip:
        return {Slot::kSkip, &f};
      case Frame::kCapture:
        return {Slot::kCapture, &f};
    }
    return {Slot::kRoot};
  }

  // Remaining nesting for a skipped or captured value inside a message at depth.
  bool RoomFor(int depth, int open) {
    // Skipped and captured containers draw on the same limit as messages that are read, so unknown
    // content cannot nest deeper than known content.
    if (open > kMaxJSONDepth - depth) return Fail(base::Errorf("JSON nested deeper than %d levels", kMaxJSONDepth));
    return true;
  }

  // --- values

  bool OnScalar(const Scalar& s) {
    Slot slot = Next();
    switch (slot.kind) {
      case Slot::kRoot:
        // Levels count from 1 for a document's own message. In the Reader that FinishAny makes
        // they continue from the level of the Any.
        return MessageScalar(root_, s, base_depth_ + 1);
      case Slot::kSkip:
        // A scalar ends the skipped value at once, so the message is ready for its next key.
        if (slot.frame->kind == Frame::kMessage) slot.frame->skip_next = false;
        return true;
      case Slot::kCapture:
        return CaptureValue(slot.frame, s);
      case Slot::kField: {
        Frame& fr = *slot.frame;
        const FD* f = fr.field;
        // Returns before ClaimOneof, so null for one member of a oneof and a value for another are
        // accepted together. OnKey has already marked the field, so naming it again after the null
        // is a duplicate.
        if (s.kind == Scalar::kNull && !IsValueMessage(f) && !IsNullValue(f)) return true;  // leaves f unset
        if (!ClaimOneof(fr, f)) return false;
        if (f->is_repeated()) {
          return Fail(base::Errorf("field %s is %s, not %s", Quote(f->json_name()), f->is_map() ? "an object" : "an array",
                                   KindName(s.kind)));
        }
        return SetScalar(fr.msg, f, s, fr.depth, nullptr);
      }
      case Slot::kElement:
        return SetScalar(slot.frame->msg, slot.frame->field, s, slot.frame->depth, nullptr);
      case Slot::kMapValue:
        return SetScalar(slot.frame->msg, slot.frame->field, s, slot.frame->depth, slot.frame->key);
    }
    return false;
  }

  bool OnOpen(bool object) {
    Slot slot = Next();
    switch (slot.kind) {
      case Slot::kRoot:
        return OpenMessage(root_, object, base_depth_ + 1);
      case Slot::kSkip: {
        if (slot.frame->kind == Frame::kMessage) {
          // Cleared before the push, which may move the frame that slot.frame points to. From then
          // on the skip frame swallows the value, and the message frame resumes once it is popped.
          slot.frame->skip_next = false;
          Frame skip(Frame::kSkip);
          skip.depth = slot.frame->depth;
          skip.open = 1;
          if (!RoomFor(skip.depth, 1)) return false;
          stack_.push_back(std::move(skip));
          return true;
        }
        // A container inside a skipped value is merely counted, without a frame; OnClose counts it
        // down again.
        return RoomFor(slot.frame->depth, ++slot.frame->open);
      }
      case Slot::kCapture:
        return CaptureOpen(slot.frame, object);
      case Slot::kField: {
        Frame& fr = *slot.frame;
        const FD* f = fr.field;
        if (!ClaimOneof(fr, f)) return false;
        if (f->is_map() || f->is_repeated()) {
          if (object != f->is_map()) {
            return Fail(base::Errorf("field %s is %s, not %s", Quote(f->json_name()),
                                     f->is_map() ? "an object" : "an array", object ? "an object" : "an array"));
          }
          Frame c{f->is_map() ? Frame::kMap : Frame::kList};
          c.msg = fr.msg;
          c.field = f;
          // A list or map adds no level of its own; the levels of its message elements are added
          // in OpenField and SetScalar.
          c.depth = fr.depth;
          stack_.push_back(std::move(c));
          return true;
        }
        return OpenField(fr.msg, f, object, fr.depth, nullptr);
      }
      case Slot::kElement:
        return OpenField(slot.frame->msg, slot.frame->field, object, slot.frame->depth, nullptr);
      case Slot::kMapValue:
        return OpenField(slot.frame->msg, slot.frame->field, object, slot.frame->depth, slot.frame->key);
    }
    return false;
  }

  bool OnKey(std::string& k) {
    // A key arrives inside an open object, so the stack is not empty.
    Frame& fr = stack_.back();
    switch (fr.kind) {
      case Frame::kMessage: {
        const pb::Descriptor* d = fr.msg->GetDescriptor();
        const FD* f = nullptr;
        // Two passes, so that a JSON name wins over another field's original name. Both spellings
        // lead to the same index in seen, which makes fooBar and foo_bar in one object a
        // duplicate.
        for (int i = 0; i < d->field_count() && f == nullptr; ++i) {
          if (d->field(i)->json_name() == k) f = d->field(i);
        }
        for (int i = 0; i < d->field_count() && f == nullptr; ++i) {
          if (d->field(i)->name() == k) f = d->field(i);
        }
        if (f == nullptr) {
          if (!discard_) return Fail(base::Errorf("unknown field %s of %s", Quote(k), d->full_name()));
          // The key is not recorded, so an unknown key may be repeated.
          fr.skip_next = true;
          return true;
        }
        if (fr.seen.empty()) fr.seen.resize(d->field_count());
        if (fr.seen[f->index()]) return Fail(base::Errorf("duplicate field %s of %s", Quote(k), d->full_name()));
        fr.seen[f->index()] = true;
        fr.field = f;
        return true;
      }
      case Frame::kMap: {
        const FD* kf = fr.field->message_type()->map_key();
        std::string canon;
        // canon makes different spellings of a key equal: 1, +1 and 01 all give 1 for an integer
        // key, and the second of them is refused.
        if (!MapKey(kf, k, &canon)) {
          return Fail(base::Errorf("invalid key %s of map field %s", Quote(k), Quote(fr.field->json_name())));
        }
        auto [it, fresh] = fr.keys.insert(std::move(canon));
        if (!fresh) return Fail(base::Errorf("duplicate map key %s in field %s", Quote(*it), Quote(fr.field->json_name())));
        fr.key = &*it;
        return true;
      }
      case Frame::kCapture: {
        // The tree would let a repeated key overwrite the first value, so the keys are tracked
        // beside it.
        if (!fr.tree_keys.back().insert(k).second) return Fail(base::Errorf("duplicate key %s", Quote(k)));
        fr.tree_key = k;
        return true;
      }
      default:  // kSkip
        return true;
    }
  }

  bool OnClose() {
    Frame& fr = stack_.back();
    if (fr.kind == Frame::kSkip || fr.kind == Frame::kCapture) {
      if (fr.kind == Frame::kCapture) {
        fr.path.pop_back();
        fr.tree_keys.pop_back();
      }
      // While containers remain open the frame stays; the closing of the outermost one ends the
      // value.
      if (--fr.open > 0) return true;
      if (fr.kind == Frame::kCapture) {
        // Moved out before the pop destroys it. path is empty by now, so no pointer to the tree's
        // old place remains.
        Frame done = std::move(fr);
        stack_.pop_back();
        return FinishAny(done);
      }
    }
    stack_.pop_back();
    return true;
  }

  // A oneof member is set once its value is not null: a second one is refused.
  bool ClaimOneof(Frame& fr, const FD* f) {
    const pb::OneofDescriptor* o = f->containing_oneof();
    if (o == nullptr) return true;
    // Sized on first use, as many messages have no oneof. A proto3 optional field has a oneof to
    // itself and so meets no rival here.
    if (fr.oneofs.empty()) fr.oneofs.resize(fr.msg->GetDescriptor()->oneof_decl_count());
    if (fr.oneofs[o->index()]) {
      return Fail(base::Errorf("more than one member of oneof %q of %s", o->name(), fr.msg->GetDescriptor()->full_name()));
    }
    fr.oneofs[o->index()] = true;
    return true;
  }

  // Checks a map key's text; canon is the key as compared for duplicates.
  static bool MapKey(const FD* kf, std::string& k, std::string* canon) {
    switch (kf->cpp_type()) {
      case FD::CPPTYPE_STRING:
        *canon = std::move(k);
        return true;
      case FD::CPPTYPE_BOOL:
        *canon = k;
        return k == "true" || k == "false";
      default: {
        // Decimal digits with an optional sign; leading zeros allowed.
        std::string_view v(k);
        bool neg = !v.empty() && v[0] == '-';
        // from_chars takes no sign for an unsigned type, so one is removed here and a second one,
        // as in +-1, is refused.
        if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
        uint64_t mag = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), mag);
        if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
        bool is_signed = kf->cpp_type() == FD::CPPTYPE_INT32 || kf->cpp_type() == FD::CPPTYPE_INT64;
        int bits = kf->cpp_type() == FD::CPPTYPE_INT32 || kf->cpp_type() == FD::CPPTYPE_UINT32 ? 32 : 64;
        if (is_signed) {
          uint64_t limit = uint64_t{1} << (bits - 1);
          if (neg ? mag > limit : mag >= limit) return false;
          *canon = neg ? "-" + std::to_string(mag) : std::to_string(mag);
          // Makes -0 and 0 the same key.
          if (mag == 0) *canon = "0";
          return true;
        }
        if ((neg && mag != 0) || (bits < 64 && mag >> bits != 0)) return false;
        *canon = std::to_string(mag);
        return true;
      }
    }
  }

  // The message that the next value of field f of m fills: the field itself,
  // a new element, or the value of a new map entry under key.
  static pb::Message* Target(pb::Message* m, const FD* f, const std::string* key) {
    const pb::Reflection* r = m->GetReflection();
    // A Struct's member goes into its map, as code and the wire fill it: a
    // Struct then never holds its members in the entries that reflection
    // reads, which would be copies of all it holds, made by recursion.
    if (auto* st = key != nullptr ? dynamic_cast<pb::Struct*>(m) : nullptr) return &(*st->mutable_fields())[*key];
    if (key != nullptr) {
      // On a map field this appends an entry message. OnKey has refused repeated keys already, so
      // no two entries get the same one.
      pb::Message* entry = r->AddMessage(m, f);
      SetKey(entry, *key);
      return entry->GetReflection()->MutableMessage(entry, f->message_type()->map_value());
    }
    // MutableMessage also marks the field as set, so {} gives a message that is present and empty.
    return f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
  }

  static void SetKey(pb::Message* entry, const std::string& key) {
    const FD* kf = entry->GetDescriptor()->map_key();
    const pb::Reflection* r = entry->GetReflection();
    // key is the canonical text from MapKey, which checked its range, so stoll and stoull do not
    // throw and the casts lose nothing.
    switch (kf->cpp_type()) {
      case FD::CPPTYPE_STRING: return r->SetString(entry, kf, key);
      case FD::CPPTYPE_BOOL: return r->SetBool(entry, kf, key == "true");
      case FD::CPPTYPE_INT32: return r->SetInt32(entry, kf, static_cast<int32_t>(std::stoll(key)));
      case FD::CPPTYPE_INT64: return r->SetInt64(entry, kf, std::stoll(key));
      case FD::CPPTYPE_UINT32: return r->SetUInt32(entry, kf, static_cast<uint32_t>(std::stoull(key)));
      case FD::CPPTYPE_UINT64: return r->SetUInt64(entry, kf, std::stoull(key));
      default: return;
    }
  }

  // A value of field f of m that opens an object or array.
  bool OpenField(pb::Message* m, const FD* f, bool object, int depth, const std::string* key) {
    // A key means that f is a map; the type that counts is then that of the entry's value.
    const FD* vf = key != nullptr ? f->message_type()->map_value() : f;
    if (vf->cpp_type() != FD::CPPTYPE_MESSAGE) {
      return Fail(base::Errorf("field %s takes %s, not %s", Quote(f->json_name()), TypeName(vf),
                               object ? "an object" : "an array"));
    }
    return OpenMessage(Target(m, f, key), object, depth + NestedLevels(key));
  }

  // The levels a message value of a field adds, as the wire counts them: a
  // map's value sits in an entry message of its own.
  static int NestedLevels(const std::string* key) { return key != nullptr ? 2 : 1; }

  // A scalar value of field f of m (an element, or a map value under key).
  bool SetScalar(pb::Message* m, const FD* f, const Scalar& s, int depth, const std::string* key) {
    const FD* vf = key != nullptr ? f->message_type()->map_value() : f;
    // Covers messages with a scalar JSON form, such as Timestamp and the wrappers; other message
    // types are refused in MessageScalar.
    if (vf->cpp_type() == FD::CPPTYPE_MESSAGE) return MessageScalar(Target(m, f, key), s, depth + NestedLevels(key));
    pb::Message* target = m;
    const FD* tf = f;
    bool add = f->is_repeated() && key == nullptr;
    // An enum name that is skipped adds no element or entry.
    int v_enum = 0;
    bool skip = false;
    if (vf->cpp_type() == FD::CPPTYPE_ENUM && !EnumValue(vf, s, &v_enum, &skip)) return false;
    if (skip) return true;
    if (key != nullptr) {
      // From here on the target is the entry's value field, which is singular, so add is turned
      // off.
      target = m->GetReflection()->AddMessage(m, f);
      SetKey(target, *key);
      tf = vf;
      add = false;
    }
    return Store(target, tf, add, s, v_enum);
  }

  static const char* TypeName(const FD* f) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_STRING: return f->type() == FD::TYPE_BYTES ? "base64 text" : "a string";
      case FD::CPPTYPE_BOOL: return "true or false";
      case FD::CPPTYPE_ENUM: return "an enum name or number";
      case FD::CPPTYPE_MESSAGE: return "an object";
      default: return "a number";
    }
  }

  // Shows the text of strings and of float literals, and just the kind of other scalars. Returns
  // false like Fail, so callers can return it directly.
  bool BadValue(const FD* f, const Scalar& s) {
    std::string what = s.kind == Scalar::kString ? Quote(*s.text)
                       : s.kind == Scalar::kFloat ? base::QuoteBody(*s.text, 64)
                                                  : std::string(KindName(s.kind));
    return Fail(base::Errorf("invalid value %s for field %s (%s)", what, Quote(f->json_name()), TypeName(f)));
  }

  // An enum value by name or number. skip: an unknown name, discarded.
  bool EnumValue(const FD* f, const Scalar& s, int* v, bool* skip) {
    if (s.kind == Scalar::kNull && IsNullValue(f)) {
      *v = 0;
      return true;
    }
    if (s.kind == Scalar::kString) {
      if (const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByName(*s.text)) {
        *v = ev->number();
        return true;
      }
      // Sets skip and returns true in one step: the caller sees success and stores nothing, which
      // leaves a singular field unset and a list without the element.
      if (discard_) return *skip = true;
      return Fail(base::Errorf("unknown value %s of enum %s", Quote(*s.text), f->enum_type()->full_name()));
    }
    int64_t n;
    uint64_t u;
    // NullValue has one value, whose only JSON form is null.
    if (!ToInteger(s, true, 32, &n, &u) || (n != 0 && IsNullValue(f))) return BadValue(f, s);
    *v = static_cast<int>(n);
    return true;
  }

  // Stores a scalar into field f of m (adding it when add).
  bool Store(pb::Message* m, const FD* f, bool add, const Scalar& s, int enum_value) {
    // Each case converts first and changes the message afterwards, so a refused value leaves m as
    // it was. add selects Add* for a list element; otherwise Set* fills a singular field, a map
    // entry's value or a wrapper's field.
    const pb::Reflection* r = m->GetReflection();
    int64_t si = 0;
    uint64_t ui = 0;
    double d = 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        if (!ToInteger(s, true, 32, &si, &ui)) return BadValue(f, s);
        add ? r->AddInt32(m, f, static_cast<int32_t>(si)) : r->SetInt32(m, f, static_cast<int32_t>(si));
        return true;
      case FD::CPPTYPE_INT64:
        if (!ToInteger(s, true, 64, &si, &ui)) return BadValue(f, s);
        add ? r->AddInt64(m, f, si) : r->SetInt64(m, f, si);
        return true;
      case FD::CPPTYPE_UINT32:
        if (!ToInteger(s, false, 32, &si, &ui)) return BadValue(f, s);
        add ? r->AddUInt32(m, f, static_cast<uint32_t>(ui)) : r->SetUInt32(m, f, static_cast<uint32_t>(ui));
        return true;
      case FD::CPPTYPE_UINT64:
        if (!ToInteger(s, false, 64, &si, &ui)) return BadValue(f, s);
        add ? r->AddUInt64(m, f, ui) : r->SetUInt64(m, f, ui);
        return true;
      case FD::CPPTYPE_DOUBLE:
        if (!ToFloating(s, false, &d)) return BadValue(f, s);
        add ? r->AddDouble(m, f, d) : r->SetDouble(m, f, d);
        return true;
      case FD::CPPTYPE_FLOAT:
        if (!ToFloating(s, true, &d)) return BadValue(f, s);
        add ? r->AddFloat(m, f, static_cast<float>(d)) : r->SetFloat(m, f, static_cast<float>(d));
        return true;
      case FD::CPPTYPE_BOOL:
        if (s.kind != Scalar::kBool) return BadValue(f, s);
        add ? r->AddBool(m, f, s.b) : r->SetBool(m, f, s.b);
        return true;
      case FD::CPPTYPE_ENUM:
        // EnumValue worked out the number before the call, so s is not looked at again.
        add ? r->AddEnumValue(m, f, enum_value) : r->SetEnumValue(m, f, enum_value);
        return true;
      case FD::CPPTYPE_STRING: {
        if (s.kind != Scalar::kString) return BadValue(f, s);
        if (f->type() == FD::TYPE_BYTES) {
          std::string b;
          if (!ParseBase64(*s.text, &b)) return BadValue(f, s);
          add ? r->AddString(m, f, std::move(b)) : r->SetString(m, f, std::move(b));
        } else {
          // Moves the text out of the Scalar, which is not read again after a store.
          add ? r->AddString(m, f, std::move(*s.text)) : r->SetString(m, f, std::move(*s.text));
        }
        return true;
      }
      // SetScalar sends message fields to MessageScalar and does not bring them here.
      case FD::CPPTYPE_MESSAGE:
        return false;
    }
    return false;
  }

  bool CheckDepth(int depth) {
    // Levels start at 1, so a message at exactly kMaxJSONDepth is still read.
    if (depth > kMaxJSONDepth) return Fail(base::Errorf("JSON nested deeper than %d levels", kMaxJSONDepth));
    return true;
  }

  // A scalar read as a whole message m at the given nesting level.
  bool MessageScalar(pb::Message* m, const Scalar& s, int depth) {
    if (!CheckDepth(depth)) return false;
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    WKT k = KindOf(d);
    // The kind of the scalar selects the member of the oneof. Numbers are stored as doubles, so an
    // integer beyond 2^53 may be rounded, and the text "NaN" stays a string.
    if (k == pb::Descriptor::WELLKNOWNTYPE_VALUE) {
      switch (s.kind) {
        case Scalar::kNull:
          r->SetEnumValue(m, d->FindFieldByName("null_value"), 0);
          return true;
        case Scalar::kBool:
          r->SetBool(m, d->FindFieldByName("bool_value"), s.b);
          return true;
        case Scalar::kString:
          r->SetString(m, d->FindFieldByName("string_value"), std::move(*s.text));
          return true;
        default: {
          double v;
          const FD* f = d->FindFieldByName("number_value");
          if (!ToFloating(s, false, &v)) return BadValue(f, s);
          r->SetDouble(m, f, v);
          return true;
        }
      }
    }
    if (IsWrapper(k)) {
      const FD* f = d->field(0);
      int v = 0;
      bool skip = false;
      if (f->cpp_type() == FD::CPPTYPE_ENUM && !EnumValue(f, s, &v, &skip)) return false;
      // Follows the rules of the wrapped type, so an Int64Value takes both 5 and "5".
      return Store(m, f, false, s, v);
    }
    bool text = s.kind == Scalar::kString;
    switch (k) {
      case pb::Descriptor::WELLKNOWNTYPE_TIMESTAMP: {
        int64_t secs;
        int32_t nanos;
        if (!text || !ParseTimestamp(*s.text, &secs, &nanos)) return BadMessage(d, s);
        r->SetInt64(m, d->field(0), secs);
        r->SetInt32(m, d->field(1), nanos);
        return true;
      }
      case pb::Descriptor::WELLKNOWNTYPE_DURATION: {
        int64_t secs;
        int32_t nanos;
        if (!text || !ParseDuration(*s.text, &secs, &nanos)) return BadMessage(d, s);
        r->SetInt64(m, d->field(0), secs);
        r->SetInt32(m, d->field(1), nanos);
        return true;
      }
      case pb::Descriptor::WELLKNOWNTYPE_FIELDMASK: {
        if (!text) return BadMessage(d, s);
        std::string_view all(*s.text);
        while (!all.empty() && all.front() == ' ') all.remove_prefix(1);
        while (!all.empty() && all.back() == ' ') all.remove_suffix(1);
        // An empty text is a mask without paths, the same text Writer::FieldMask writes for one.
        // The loop below would see one empty path and refuse it.
        if (all.empty()) return true;
        for (size_t start = 0;;) {
          size_t comma = all.find(',', start);
          std::string_view p = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
          std::string snake = SnakeCase(p);
          // fooBar,baz gives foo_bar and baz. An underscore in the input is refused because it has
          // no place in the camel-case form, and an empty path, as in a,,b, fails ValidPath.
          if (p.find('_') != std::string_view::npos || !ValidPath(snake)) return BadMessage(d, s);
          r->AddString(m, d->field(0), std::move(snake));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
        return true;
      }
      default:
        return BadMessage(d, s);
    }
  }

  bool BadMessage(const pb::Descriptor* d, const Scalar& s) {
    std::string what = s.kind == Scalar::kString ? Quote(*s.text) : std::string(KindName(s.kind));
    return Fail(base::Errorf("invalid value %s for %s", what, d->full_name()));
  }

  // An object or array read as a whole message m at the given nesting level.
  bool OpenMessage(pb::Message* m, bool object, int depth) {
    if (!CheckDepth(depth)) return false;
    const pb::Descriptor* d = m->GetDescriptor();
    WKT k = KindOf(d);
    // Starts as a frame for a plain message; the cases below turn it into a map, list or capture
    // frame where the type's JSON is not an object of its fields.
    Frame fr(Frame::kMessage);
    fr.msg = m;
    fr.depth = depth;
    switch (k) {
      case pb::Descriptor::WELLKNOWNTYPE_VALUE: {
        // The nested Struct or ListValue is one level below the Value.
        if (!CheckDepth(depth + 1)) return false;
        fr.depth = depth + 1;
        const FD* f = d->FindFieldByName(object ? "struct_value" : "list_value");
        // The frame works on the nested Struct or ListValue directly, whose field 0 is the map or
        // the list, so the Value needs no frame of its own.
        fr.msg = m->GetReflection()->MutableMessage(m, f);
        fr.kind = object ? Frame::kMap : Frame::kList;
        fr.field = fr.msg->GetDescriptor()->field(0);
        break;
      }
      case pb::Descriptor::WELLKNOWNTYPE_STRUCT:
      case pb::Descriptor::WELLKNOWNTYPE_LISTVALUE:
        // A Struct takes an object and a ListValue an array; the other pairing is refused.
        if (object != (k == pb::Descriptor::WELLKNOWNTYPE_STRUCT)) return BadOpen(d, object);
        fr.kind = object ? Frame::kMap : Frame::kList;
        fr.field = d->field(0);
        break;
      case pb::Descriptor::WELLKNOWNTYPE_ANY:
        if (!object) return BadOpen(d, object);
        fr.kind = Frame::kCapture;
        // Counts the Any's own opening brace; OnClose finishes the Any when the count is back at
        // 0.
        fr.open = 1;
        fr.tree = nlohmann::json::object();
        fr.path.push_back(nullptr);  // resolved to &tree once the frame sits on the stack
        fr.tree_keys.emplace_back();
        stack_.push_back(std::move(fr));
        // path may point into the frame once it is in place. No frame is pushed above a capture
        // frame, as nested containers go into the tree, so the stack does not move it while path
        // is in use.
        stack_.back().path.back() = &stack_.back().tree;
        return true;
      case pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED:  // Empty too
        if (!object) return BadOpen(d, object);
        break;
      default:  // Timestamp, Duration, FieldMask, wrappers
        return BadOpen(d, object);
    }
    stack_.push_back(std::move(fr));
    return true;
  }

  bool BadOpen(const pb::Descriptor* d, bool object) {
    return Fail(base::Errorf("invalid value %s for %s", object ? "an object" : "an array", d->full_name()));
  }

  // --- Any: its content is kept as a tree until "@type" is known.

  bool CaptureValue(Frame* fr, const Scalar& s) {
    // A default json value is null, which serves kNull as it is.
    nlohmann::json v;
    switch (s.kind) {
      case Scalar::kNull: break;
      case Scalar::kBool: v = s.b; break;
      case Scalar::kInt: v = s.i; break;
      case Scalar::kUint: v = s.u; break;
      case Scalar::kFloat: v = s.d; break;
      case Scalar::kString: v = std::move(*s.text); break;
    }
    Put(fr, std::move(v));
    return true;
  }

  nlohmann::json* Put(Frame* fr, nlohmann::json v) {
    // The address returned is kept in path by CaptureOpen. It stays valid while that container is
    // open, because its parent receives nothing else in the meantime.
    nlohmann::json* parent = fr->path.back();
    if (parent->is_object()) return &((*parent)[fr->tree_key] = std::move(v));
    parent->push_back(std::move(v));
    return &parent->back();
  }

  bool CaptureOpen(Frame* fr, bool object) {
    // Counted before the container is stored, so one past the limit never enters the tree.
    if (!RoomFor(fr->depth, ++fr->open)) return false;
    nlohmann::json* child = Put(fr, object ? nlohmann::json::object() : nlohmann::json::array());
    fr->path.push_back(child);
    fr->tree_keys.emplace_back();  // unused for an array: the two stacks stay level
    return true;
  }

  // Runs at the closing brace, since "@type" may come after the members whose meaning it decides.
  // The captured content is replayed into a new message of that type, whose wire bytes become the
  // value of the Any.
  bool FinishAny(Frame& fr) {
    pb::Message* any = fr.msg;
    const pb::Descriptor* d = any->GetDescriptor();
    nlohmann::json& tree = fr.tree;
    auto t = tree.find("@type");
    if (t == tree.end()) {
      // {} is an empty Any. Under the discard policy, members without an "@type" are dropped and
      // the Any stays empty.
      if (tree.empty() || discard_) return true;
      return Fail(base::New("google.protobuf.Any without \"@type\""));
    }
    if (!t->is_string()) return Fail(base::New("\"@type\" of a google.protobuf.Any is not a string"));
    std::string url = t->get<std::string>();
    const pb::Descriptor* type =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
    if (type == nullptr) return Fail(base::Errorf("cannot resolve the type URL %s of a google.protobuf.Any", Quote(url)));
    std::unique_ptr<pb::Message> inner(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
    // Leaves just the content in the tree; url is a copy and is not affected.
    tree.erase(t);
    nlohmann::json content;
    if (HasOwnForm(type)) {
      // For these types the content sits under "value", such as the text 3.5s for a Duration; any
      // other member is unknown.
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it.key() != "value" && !discard_) {
          return Fail(base::Errorf("unknown field %s of google.protobuf.Any", Quote(it.key())));
        }
      }
      auto v = tree.find("value");
      if (v == tree.end()) return Fail(base::New("google.protobuf.Any of a well-known type without \"value\""));
      content = std::move(*v);
    } else {
      content = std::move(tree);
    }
    // Continues from the level of this Any, so one limit covers the outer document and the
    // content. An Any within the content is captured by sub and gets a further Reader.
    Reader sub(inner.get(), discard_, fr.depth);
    if (!Replay(content, &sub)) return Fail(std::move(sub.error));
    const pb::Reflection* r = any->GetReflection();
    r->SetString(any, d->FindFieldByNumber(1), url);
    std::string value;
    {
      // The inner scope ends both streams before value is used: their destructors cut the string
      // to the bytes really written.
      pb::io::StringOutputStream stream(&value);
      pb::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);  // map entries in key order
      inner->SerializeToCodedStream(&coded);
    }
    r->SetString(any, d->FindFieldByNumber(2), std::move(value));
    return true;
  }

  // Feeds a tree to a reader as the parser would, without recursion. Texts
  // are handed over and each container is freed once fed, so an Any nested
  // in the content (captured again by r) never holds a second copy.
  static bool Replay(nlohmann::json& v, Reader* r) {
    struct Pos {
      nlohmann::json* node;
      nlohmann::json::iterator it;
    };
    // One position per open container, taking the place of recursion.
    std::vector<Pos> st;
    auto emit = [&](nlohmann::json& n) -> bool {
      switch (n.type()) {
        case nlohmann::json::value_t::object:
          if (!r->start_object(n.size())) return false;
          st.push_back({&n, n.begin()});
          return true;
        case nlohmann::json::value_t::array:
          if (!r->start_array(n.size())) return false;
          st.push_back({&n, n.begin()});
          return true;
        case nlohmann::json::value_t::boolean: return r->boolean(n.get<bool>());
        case nlohmann::json::value_t::number_integer: return r->number_integer(n.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return r->number_unsigned(n.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return r->number_float(n.get<double>(), n.dump());
        case nlohmann::json::value_t::string: return r->string(n.get_ref<std::string&>());
        default: return r->null();
      }
    };
    // Content that is a single scalar leaves st empty, and the loop does not run.
    if (!emit(v)) return false;
    while (!st.empty()) {
      Pos& p = st.back();
      if (p.it == p.node->end()) {
        // Copied out, because pop_back ends the life of p.
        nlohmann::json* node = p.node;
        bool object = node->is_object();
        st.pop_back();
        if (!(object ? r->end_object() : r->end_array())) return false;
        *node = nullptr;
        continue;
      }
      nlohmann::json& child = *p.it;
      if (p.node->is_object()) {
        // A copy, because the reader may move from the string it is given.
        std::string k = p.it.key();
        if (!r->key(k)) return false;
      }
      // Advanced before emit, whose push_back may move st and leave p dangling. child refers to
      // the tree and stays valid.
      ++p.it;
      if (!emit(child)) return false;
    }
    return true;
  }

  pb::Message* root_;
  bool discard_;
  int base_depth_;
  // Innermost open container last; empty before the document's value and after it.
  std::vector<Frame> stack_;
};

}  // namespace

base::Result<std::string> MarshalJSON(const pb::Message& m) {
  std::string out;
  Writer w(&out);
  // On error the partial text in out is dropped, and the caller gets the reason together with the
  // message type.
  if (base::Error err = w.Write(m)) {
    return base::Errorf("cannot write %s as JSON: %w", m.GetDescriptor()->full_name(), err);
  }
  return out;
}

UnknownKeys UnknownKeysPolicy(const pb::Descriptor* type) {
  // Decided by the file that declares the type. UnmarshalJSON asks once, for the top message, and
  // the Reader applies the answer to nested messages from other files too.
  return DiscardsUnknownJSON(type->file()->name()) ? UnknownKeys::kDiscard : UnknownKeys::kReject;
}

base::Error UnmarshalJSON(std::string_view json, pb::Message* m, UnknownKeys unknown) {
  const pb::Descriptor* d = m->GetDescriptor();
  if (unknown == UnknownKeys::kPackageDefault) unknown = UnknownKeysPolicy(d);
  // The Reader appends to lists and maps, so earlier content would otherwise mix with what is
  // read.
  m->Clear();
  Reader reader(m, unknown == UnknownKeys::kDiscard);
  // The last argument makes the parser refuse text that follows the document.
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || reader.error) {
    // Removes the fields read before the failure, so the caller is left with an empty message and
    // not half of one.
    m->Clear();
    // Gives the wrapping below a reason when a callback returned false without recording one.
    if (!reader.error) reader.error = base::New("parse failed");
    return base::Errorf("invalid JSON for %s: %w", d->full_name(), reader.error);
  }
  return nullptr;
}

std::string EnumText(const pb::EnumDescriptor* type, int number) {
  // A null type, or a number the enum does not name, falls through to decimal digits.
  if (type != nullptr) {
    if (const pb::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

}  // namespace protoschema
