/*
 * Converts between JSON values and the typed fields of model records, in both directions, and
 * holds the date-time arithmetic, validation and printed texts those records need. The readers
 * share one pattern: FindMember looks the key up, an absent or null member leaves the target as it
 * was, and a value of the wrong kind becomes an error naming model and field. Readers that copy
 * text charge its size to the thread's current RecordBudget before copying, so one budget object
 * can bound a whole decode. The writers mirror the readers and mostly leave out empty values.
 */
#include "qorv-sdk/restruntime/model.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/strings.h"
#include "base/unicode.h"

namespace qorvsdk::restruntime {

namespace {

// Rounds the quotient down instead of toward zero, which the calendar code needs for times before
// 1970: FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // very end of the shifted year and the month formula needs no leap case.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March is month 0 and February month 11. January 1 gives
  // (153 * 10 + 2) / 5 + 0 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself: y is 1969, era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same years that begin in March; the year goes up by
// one again at the end for January and February.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11; values of 10 and 11 are January and February.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; ParseDateTime checks it before calling.
int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over a date-time text.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool End() const { return i == s.size(); }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  // Reads exactly n decimal digits. On failure neither the position nor *out changes. The
  // subtraction relies on i never passing the end of s.
  bool Digits(size_t n, int* out) {
    if (s.size() - i < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    *out = v;
    return true;
  }
};

base::Error DateTimeError(std::string_view text, std::string_view why) {
  return base::Errorf("parsing time %q as %q: %s", std::string(text), "2006-01-02", std::string(why));
}

}  // namespace

// ---- DateTime ----

DateTime DateTime::FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  DateTime t;
  // Carries whole seconds out of nanos, so the stored nanos is within 0 to 999999999 even for
  // negative input: nanos of -1 gives one second less and 999999999.
  t.unix = unix_seconds + FloorDiv(nanos, 1000000000);
  t.nanos = static_cast<int32_t>(nanos - FloorDiv(nanos, 1000000000) * 1000000000);
  t.offset = offset_seconds;
  return t;
}

DateTime DateTime::FromSystemTime(base::SystemTime t, int32_t offset_seconds) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down leaves a remainder of 0 to 999999999, which fits the int32_t also for times
  // before 1970.
  int64_t sec = FloorDiv(ns, 1000000000);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000), offset_seconds);
}

DateTime DateTime::FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanos,
                             int32_t offset_seconds) {
  // The parts are local time, so the offset is subtracted to get UTC: 05:30 at an offset of 19800
  // seconds is stored as 00:00 UTC. No part is range-checked here; ParseDateTime does that before
  // it calls.
  int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset_seconds, nanos, offset_seconds);
}

std::string DateTime::String() const {
  // Shifts to local time first and then splits into day and second of day; rounding the day down
  // keeps secs within 0 to 86399 before 1970 too. Unix 0 with offset 19800 prints as
  // 1970-01-01T05:30:00.000+05:30.
  int64_t local = unix + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[96];
  std::string year;
  if (y < 0) {
    snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-y));
  } else {
    snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  }
  year = buf;
  // Milliseconds are cut, not rounded, so text written and read back loses anything finer.
  snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d.%03d", m, d, static_cast<int>(secs / 3600),
           static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), static_cast<int>(nanos / 1000000));
  std::string out = year + buf;
  if (offset == 0) return out + "Z";
  int32_t off = offset < 0 ? -offset : offset;
  snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + buf;
}

// Reads a date alone, or a date and a clock time after a space or a 'T'. Empty text is not an
// error but gives Unix time 0. A text without a zone is taken as UTC.
base::Result<DateTime> ParseDateTime(std::string_view text) {
  if (text.empty()) return DateTime::FromUnix(0);
  Cursor c{text};
  int y, mo, d;
  if (!c.Digits(4, &y) || !c.Eat('-') || !c.Digits(2, &mo) || !c.Eat('-') || !c.Digits(2, &d))
    return DateTimeError(text, base::Sprintf("cannot parse %q as \"2006\"", std::string(text)));
  if (mo < 1 || mo > 12) return DateTimeError(text, "month out of range");
  // Comes after the month check because DaysIn indexes by month. February 29 passes in 2024 and
  // fails in 2023.
  if (d < 1 || d > DaysIn(y, mo)) return DateTimeError(text, "day out of range");
  int h = 0, mi = 0, s = 0, frac_digits = 0;
  int64_t nanos = 0;
  int32_t offset = 0;
  // Takes a fraction only if a digit follows the separator; otherwise nothing is consumed and the
  // caller reports extra text. Digits past the ninth are read but dropped, and shorter fractions
  // are scaled up: ".5" becomes 5 and then 500000000. frac_digits counts the dropped digits too,
  // as the zone check below looks at it.
  auto fraction = [&]() {
    if (c.i < text.size() && (text[c.i] == '.' || text[c.i] == ',') && c.i + 1 < text.size() &&
        text[c.i + 1] >= '0' && text[c.i + 1] <= '9') {
      c.i++;
      while (!c.End() && text[c.i] >= '0' && text[c.i] <= '9') {
        if (frac_digits < 9) nanos = nanos * 10 + (text[c.i] - '0');
        frac_digits++;
        c.i++;
      }
      for (int k = frac_digits; k < 9; k++) nanos *= 10;
    }
  };
  auto clock = [&](bool seconds) {
    if (!c.Digits(2, &h) || !c.Eat(':') || !c.Digits(2, &mi)) return false;
    if (seconds && (!c.Eat(':') || !c.Digits(2, &s))) return false;
    return h < 24 && mi < 60 && s < 60;
  };
  if (c.End()) {
    // YYYY-MM-DD: midnight UTC.
  } else if (c.Eat(' ')) {
    if (!clock(true)) return DateTimeError(text, "bad clock time");
    fraction();
    if (!c.End()) return DateTimeError(text, "extra text");
  } else if (c.Eat('T')) {
    if (!clock(false)) return DateTimeError(text, "bad clock time");
    if (c.End() || (c.Eat('Z') && c.End())) {
      // YYYY-MM-DDThh:mm[Z]
    } else if (c.Eat(':')) {
      if (!c.Digits(2, &s) || s >= 60) return DateTimeError(text, "bad seconds");
      fraction();
      if (c.End()) {
        // no zone: UTC
      } else if (c.Eat('Z')) {
        if (!c.End()) return DateTimeError(text, "extra text");
      } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
        int sign = text[c.i] == '-' ? -1 : 1;
        c.i++;
        int oh, om;
        if (!c.Digits(2, &oh)) return DateTimeError(text, "bad zone");
        bool colon = c.Eat(':');
        // A zone without a colon, such as +0530, is accepted only after a fraction of exactly
        // three or six digits.
        if (!colon && frac_digits != 3 && frac_digits != 6) return DateTimeError(text, "bad zone");
        if (!c.Digits(2, &om) || !c.End() || oh >= 24 || om >= 60) return DateTimeError(text, "bad zone");
        // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
        offset = sign * (oh * 3600 + om * 60);
      } else {
        return DateTimeError(text, "extra text");
      }
    } else {
      return DateTimeError(text, "extra text");
    }
  } else {
    return DateTimeError(text, "extra text");
  }
  return DateTime::FromCivil(y, mo, d, h, mi, s, static_cast<int32_t>(nanos), offset);
}

// ---- JSON reading ----

namespace {

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: return "string";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
    default: return "null";
  }
}

// The failure of a secret member of the wrong kind: names the kind, never the value.
base::Error SecretKindError(const Value& v, std::string_view model, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", KindName(v),
                      std::string(model), std::string(key), std::string(want));
}

// A number written as a plain decimal integer within [lo, hi].
base::Error ReadInteger(const Value& v, std::string_view model, const char* key, int64_t lo, int64_t hi,
                        const char* type, int64_t* out) {
  if (v.is_number()) {
    std::string_view t = v.text();
    bool plain = t.find_first_of(".eE") == std::string_view::npos;
    int64_t n = 0;
    // Fails by itself on a number beyond int64_t, so the range test after it only has to narrow
    // further: 2147483648 parses but is refused for an int32 field. "1.0" and "1e3" are refused
    // even though their values are whole.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (plain && ec == std::errc() && end == t.data() + t.size() && n >= lo && n <= hi) {
      *out = n;
      return nullptr;
    }
  }
  return FieldKindError(v, model, key, type);
}

}  // namespace

const Value* FindMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Searches from the end, ignoring case, so the last of several matching members wins:
  // {"Name":1,"name":2} gives 2. The pointer returned points into obj and must not outlive it.
  for (size_t i = obj.size(); i-- > 0;) {
    if (base::EqualFold(obj.key(i), key)) return &obj[i];
  }
  return nullptr;
}

base::Error RecordKindError(const Value& v, std::string_view model) {
  return base::Errorf("json: cannot unmarshal %s into Go value of type models.%s", KindName(v), std::string(model));
}

base::Error FieldKindError(const Value& v, std::string_view model, std::string_view key, std::string_view want) {
  std::string what = KindName(v);
  // A number is named with its text, as far as an error line should carry it.
  if (v.is_number()) what += " " + base::QuoteBody(v.text(), 64);
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, std::string(model),
                      std::string(key), std::string(want));
}

base::Error ReadText(const Value& obj, std::string_view model, const char* key, std::string* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return FieldKindError(*v, model, key, "string");
  // Charged before the copy, so a text over budget is refused without being allocated, and *out
  // keeps its old value.
  RETURN_IF_ERROR(RecordBudget::Charge(base::StringHeapBytes(v->text().size())));
  *out = std::string(v->text());
  return nullptr;
}

base::Error ReadInt32(const Value& obj, std::string_view model, const char* key, int32_t* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  int64_t n;
  // The range given here makes the narrowing cast below lossless.
  RETURN_IF_ERROR(ReadInteger(*v, model, key, INT32_MIN, INT32_MAX, "int32", &n));
  *out = static_cast<int32_t>(n);
  return nullptr;
}

base::Error ReadInt64(const Value& obj, std::string_view model, const char* key, int64_t* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  return ReadInteger(*v, model, key, INT64_MIN, INT64_MAX, "int64", out);
}

base::Error ReadBool(const Value& obj, std::string_view model, const char* key, bool* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_bool()) return FieldKindError(*v, model, key, "bool");
  *out = v->bool_value();
  return nullptr;
}

namespace {

// Strict standard base64 (RFC 4648 alphabet with padding).
bool DecodeStdBase64(std::string_view in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places: "TQ==" passes this test, "T===" does not.
      if (i < in.size() - 2) return false;
      pad++;
    } else if (!alpha || pad > 0) {
      // Also refuses a letter or digit after padding, as in "TQ=A".
      return false;
    }
  }
  return base::Base64Decode(in, out);
}

}  // namespace

base::Error ReadBytes(const Value& obj, std::string_view model, const char* key, std::string* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return FieldKindError(*v, model, key, "strfmt.Base64");
  // Charges for the encoded text, which is at least as long as the bytes decoded from it.
  RETURN_IF_ERROR(RecordBudget::Charge(base::StringHeapBytes(v->text().size())));
  std::string text;
  // Line breaks are removed before decoding, because the strict check counts characters in fours
  // and would refuse them.
  for (char ch : v->text())
    if (ch != '\r' && ch != '\n') text += ch;
  std::string decoded;
  if (!DecodeStdBase64(text, &decoded))
    return base::Errorf("illegal base64 data in %s.%s", std::string(model), std::string(key));
  *out = std::move(decoded);
  return nullptr;
}

base::Error ReadDateTime(const Value& obj, std::string_view model, const char* key, DateTime* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return FieldKindError(*v, model, key, "strfmt.DateTime");
  ASSIGN_OR_RETURN(*out, ParseDateTime(v->text()));
  return nullptr;
}

base::Error ReadDateTimeRef(const Value& obj, std::string_view model, const char* key,
                            std::shared_ptr<DateTime>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  // Decodes into a new object and hands it over only on success, so a bad text leaves *out, and
  // anyone sharing its old DateTime, untouched.
  auto d = std::make_shared<DateTime>();
  RETURN_IF_ERROR(ReadDateTime(obj, model, key, d.get()));
  *out = std::move(d);
  return nullptr;
}

namespace {
// One current budget per thread: work moved to another thread is not charged to the budget of the
// thread that started it.
thread_local RecordBudget* gRecordBudget = nullptr;
}  // namespace

// Budgets nest like a stack. The new one remembers the one before it and takes all charges until
// its destructor puts that one back, so they must be destroyed in reverse order, on the thread
// that made them.
RecordBudget::RecordBudget(size_t max_bytes) : max_(max_bytes), outer_(gRecordBudget) { gRecordBudget = this; }

RecordBudget::~RecordBudget() { gRecordBudget = outer_; }

base::Error RecordBudget::Charge(size_t bytes) {
  RecordBudget* b = gRecordBudget;
  // With no budget in force, nothing is counted and every charge succeeds.
  if (!b) return nullptr;
  // Compares with what is left instead of adding first, so a huge size cannot overflow the sum.
  // With a maximum of 100 and 60 used, a charge of 50 fails, since only 40 remain.
  if (bytes <= b->max_ - b->used_) {
    b->used_ += bytes;
    return nullptr;
  }
  // Marks the budget as used up, so after one refusal even a smaller charge that would have fitted
  // fails.
  b->used_ = b->max_;
  return base::Wrap(base::Sprintf("records read from JSON would take more than %d bytes of memory", b->max_),
                    base::ErrJSONLimit);
}

base::Error ReadTextList(const Value& obj, std::string_view model, const char* key,
                         std::optional<std::vector<std::string>>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return FieldKindError(*v, model, key, "[]string");
  // Pays for the slots before reserve allocates them; each element's own text is charged in the
  // loop.
  RETURN_IF_ERROR(RecordBudget::Charge(v->size() * sizeof(std::string)));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); i++) {
    const Value& e = (*v)[i];
    if (e.is_null()) {
      // A null element keeps its place as an empty string, so the positions of the others do not
      // shift.
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return FieldKindError(e, model, key, "string");
    RETURN_IF_ERROR(RecordBudget::Charge(base::StringHeapBytes(e.text().size())));
    list.emplace_back(e.text());
  }
  *out = std::move(list);
  return nullptr;
}

base::Error ReadTextMap(const Value& obj, std::string_view model, const char* key,
                        std::map<std::string, std::string>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return FieldKindError(*v, model, key, "map[string]string");
  // Built aside and moved to *out at the end, so an error halfway leaves the caller's map as it
  // was.
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < v->size(); i++) {
    const Value& e = (*v)[i];
    if (!e.is_null() && !e.is_string()) return FieldKindError(e, model, key, "string");
    // Each entry is charged as it is read, a repeated key included, although it replaces the
    // earlier entry instead of adding one.
    RETURN_IF_ERROR(RecordBudget::Charge(sizeof(std::pair<const std::string, std::string>) + 48 +
                                         base::StringHeapBytes(v->key(i).size()) + base::StringHeapBytes(e.text().size())));
    m.insert_or_assign(std::string(v->key(i)), std::string(e.text()));  // a repeated key: the last counts
  }
  *out = std::move(m);
  return nullptr;
}

base::Error ReadSecretText(const Value& obj, std::string_view model, const char* key, std::string* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  // Uses SecretKindError because FieldKindError would put the text of a number into the message.
  if (!v->is_string()) return SecretKindError(*v, model, key, "string");
  RETURN_IF_ERROR(RecordBudget::Charge(base::StringHeapBytes(v->text().size())));
  *out = std::string(v->text());
  return nullptr;
}

base::Error ReadSecretTextMap(const Value& obj, std::string_view model, const char* key,
                              std::map<std::string, std::string>* out) {
  const Value* v = FindMember(obj, key);
  if (v && v->is_object()) {
    // Checks the entries before ReadTextMap sees them, since its error for an entry of the wrong
    // kind would quote a number's text.
    for (size_t i = 0; i < v->size(); i++) {
      const Value& e = (*v)[i];
      if (!e.is_null() && !e.is_string()) return SecretKindError(e, model, key, "string");
    }
  }
  return ReadTextMap(obj, model, key, out);
}

// Drops NUL bytes at both ends before parsing, so "{}" padded with them still reads as an object;
// NUL bytes further in are left to the parser.
base::Result<Value> ParseModelJSON(std::string_view data) {
  while (!data.empty() && data.front() == '\0') data.remove_prefix(1);
  while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  return Value::Parse(data, kModelJSONLimits);
}

// ---- JSON writing ----

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    }
    // n stays 0 for a byte that cannot start a sequence, and a sequence cut off by the end of the
    // text is refused before its missing bytes are read.
    bool ok = n > 0 && i + n < s.size();
    for (size_t k = 1; ok && k <= n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Refuses code points written longer than needed, those above 0x10FFFF and the surrogates:
      // E0 80 80 decodes to 0, below 0x800, and ED A0 80 to 0xD800.
      if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (ok) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a broken one is kept. The
      // cut-off pair E2 82 becomes two replacement characters.
      i++;
    }
  }
  return out;
}

void WriteText(Value& j, const char* key, const std::string& v) {
  if (!v.empty()) j.Add(key, Value::String(v));
}
// Zero is left out, so a reader of the JSON cannot tell a field set to 0 from one never set. The
// other scalar writers treat false and empty text the same way.
void WriteInt32(Value& j, const char* key, int32_t v) {
  if (v != 0) j.Add(key, Value::Int(v));
}
void WriteInt64(Value& j, const char* key, int64_t v) {
  if (v != 0) j.Add(key, Value::Int(v));
}
void WriteBool(Value& j, const char* key, bool v) {
  if (v) j.Add(key, Value::Bool(true));
}
void WriteBytes(Value& j, const char* key, const std::string& v) {
  if (!v.empty()) j.Add(key, Value::String(base::Base64Encode(v)));
}
// Has no empty case: a DateTime that was never set is written as well. Only WriteDateTimeRef can
// leave the member out, when its pointer is null.
void WriteDateTime(Value& j, const char* key, const DateTime& v) { j.Add(key, Value::String(v.String())); }
void WriteDateTimeRef(Value& j, const char* key, const std::shared_ptr<DateTime>& v) {
  if (v) WriteDateTime(j, key, *v);
}
void WriteTextList(Value& j, const char* key, const std::optional<std::vector<std::string>>& v) {
  // Keeps an absent list apart from an empty one: the first is written as null, the second as [].
  if (!v) {
    j.Add(key, Value());
    return;
  }
  Value a = Value::Array();
  for (const auto& e : *v) a.Append(Value::String(e));
  j.Add(key, std::move(a));
}
void WriteTextMap(Value& j, const char* key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  Value o = Value::Object();
  for (const auto& [k, e] : v) o.Add(k, Value::String(e));
  j.Add(key, std::move(o));
}

// ---- validation ----

base::Error NewValidationError(int code, std::string name, std::string in, std::string value,
                               std::vector<std::string> values, std::string message) {
  return base::Error(std::make_shared<ValidationError>(code, std::move(name), std::move(in), std::move(value),
                                                       std::move(values), std::move(message)));
}

base::Error ValidateDateTime(const char* key, const DateTime& v, const RegistryPtr& formats) {
  // A zero time counts as not set and passes without a look at the registry.
  if (v.IsZero()) return nullptr;
  const RegistryPtr& reg = formats ? formats : DefaultRegistry();
  if (!reg->Contains("date-time"))
    return NewValidationError(kCodeFormat, "", "", "", {}, base::Sprintf("%s is an invalid type name", "date-time"));
  // Validates the text that String() produces, the same form WriteDateTime sends, and not the text
  // the value was once read from.
  std::string text = v.String();
  if (reg->Validates("date-time", text)) return nullptr;
  return NewValidationError(kCodeFormat, key, "body", text, {},
                            base::Sprintf("%s in %s must be of type %s: %q", key, "body", "date-time", text));
}

base::Error ValidateDateTimeRef(const char* key, const std::shared_ptr<DateTime>& v, const RegistryPtr& formats) {
  if (!v) return nullptr;
  return ValidateDateTime(key, *v, formats);
}

base::Error ValidateEnumValue(const std::string& value, const std::vector<std::string>& allowed) {
  return EnumCheck("", "body", value, allowed);
}

std::vector<std::string> ParseAllowedList(std::string_view json_array) {
  std::vector<std::string> out;
  base::Result<Value> v = Value::Parse(json_array, base::JSONLimits{});
  // A list that does not parse gives an empty result, not an error.
  if (!v.ok()) return out;
  for (size_t i = 0; i < v->size(); i++) out.emplace_back((*v)[i].text());
  return out;
}

// ---- "%+v" texts ----

std::string PointerText(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Prints each byte as an unsigned decimal: "AB" becomes [65 66]. The cast keeps bytes from 0x80 up
// from showing as negative.
std::string FmtBytes(const std::string& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += " ";
    out += std::to_string(static_cast<unsigned char>(v[i]));
  }
  return out + "]";
}

std::string FmtTextList(const std::optional<std::vector<std::string>>& v) {
  std::string out = "[";
  // An absent list and an empty one both print as [], unlike in WriteTextList.
  if (v) out += base::Join(*v, " ");
  return out + "]";
}

std::string FmtSensitiveMap(const std::map<std::string, std::string>& v) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) out += " ";
    first = false;
    // Only the value goes through FmtSensitive; the key is printed as it is.
    out += k + ":" + FmtSensitive(e);
  }
  return out + "]";
}

std::string FmtTextMap(const std::map<std::string, std::string>& v) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + e;
  }
  return out + "]";
}

// Prints the fields in the order given: with plus as {A:1 B:2}, without it as {1 2}. The values
// must already be formatted.
std::string FmtRecord(const std::vector<std::pair<const char*, std::string>>& fields, bool plus) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out += " ";
    if (plus) out += std::string(fields[i].first) + ":";
    out += fields[i].second;
  }
  return out + "}";
}

}  // namespace qorvsdk::restruntime
