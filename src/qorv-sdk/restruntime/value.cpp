#include "qorv-sdk/restruntime/value.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fmt.h"
#include "base/heapcost.h"

namespace qorvsdk::restruntime {

// ---- Value ----

Value::Value(const Value& o) { CopyFrom(o); }

Value::Value(Value&& o) noexcept : kind_(o.kind_), mode_(o.mode_), n_(o.n_), u_(o.u_) {
  o.kind_ = Kind::kNull;
  o.mode_ = 0;
  o.n_ = 0;
  o.u_.text = nullptr;
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may be held inside this value (v = std::move(v[0])): it is taken
    // out before this value is freed.
    Value taken(std::move(o));
    Clear();
    kind_ = taken.kind_;
    mode_ = taken.mode_;
    n_ = taken.n_;
    u_ = taken.u_;
    taken.kind_ = Kind::kNull;
    taken.mode_ = 0;
    taken.n_ = 0;
    taken.u_.text = nullptr;
  }
  return *this;
}

Value::~Value() { Clear(); }

namespace {

// Whether v is a container that holds something.
bool HoldsElements(const Value& v) { return v.size() > 0; }

}  // namespace

void Value::Clear() noexcept {
  // Containers are taken apart without recursion and without a copy of
  // their elements: from the last element backwards, an element that holds
  // nothing is freed at once, and one that holds elements is entered first.
  // What is kept meanwhile is one entry per level entered.
  if (HoldsElements(*this)) {
    std::vector<Value*> entered{this};
    while (!entered.empty()) {
      Value* v = entered.back();
      if (v->kind_ == Kind::kArray) {
        std::vector<Value>& items = *v->u_.items;
        while (!items.empty() && !HoldsElements(items.back())) items.pop_back();
        if (!items.empty()) {
          entered.push_back(&items.back());
          continue;
        }
      } else {
        std::vector<Member>& members = *v->u_.members;
        while (!members.empty() && !HoldsElements(members.back().value)) members.pop_back();
        if (!members.empty()) {
          entered.push_back(&members.back().value);
          continue;
        }
      }
      entered.pop_back();  // empty now: freed as an element of the level above, or below
    }
  }
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString:
      if (mode_ == kHeap) delete[] u_.text;
      if (mode_ == kBig) delete u_.big;
      break;
    case Kind::kArray: delete u_.items; break;
    case Kind::kObject: delete u_.members; break;
    default: break;
  }
  kind_ = Kind::kNull;
  mode_ = 0;
  n_ = 0;
  u_.text = nullptr;
}

void Value::SetText(std::string_view s) {
  if (s.size() <= sizeof u_.small) {
    mode_ = kInline;
    n_ = static_cast<uint32_t>(s.size());
    if (!s.empty()) std::memcpy(u_.small, s.data(), s.size());
  } else if (s.size() <= UINT32_MAX) {
    mode_ = kHeap;
    n_ = static_cast<uint32_t>(s.size());
    u_.text = new char[s.size()];
    std::memcpy(u_.text, s.data(), s.size());
  } else {
    mode_ = kBig;
    n_ = 0;
    u_.big = new std::string(s);
  }
}

void Value::CopyFrom(const Value& o) {
  // Copied without recursion: each container is made with its items in
  // place (empty), and their copies are filled from a work list.
  struct Job {
    const Value* from;
    Value* to;
  };
  std::vector<Job> jobs;
  auto shallow = [&jobs](const Value& from, Value& to) {
    switch (from.kind_) {
      case Kind::kNumber:
      case Kind::kString: to.SetText(from.text()); break;
      case Kind::kBool: to.mode_ = from.mode_; break;
      case Kind::kArray:
        if (from.u_.items) {
          to.u_.items = new std::vector<Value>(from.u_.items->size());
          for (size_t i = 0; i < from.u_.items->size(); i++) jobs.push_back({&(*from.u_.items)[i], &(*to.u_.items)[i]});
        }
        break;
      case Kind::kObject:
        if (from.u_.members) {
          to.u_.members = new std::vector<Member>(from.u_.members->size());
          for (size_t i = 0; i < from.u_.members->size(); i++) {
            const Member& m = (*from.u_.members)[i];
            Member& c = (*to.u_.members)[i];
            c.key.SetText(m.key.text());
            c.key.kind_ = m.key.kind_;
            jobs.push_back({&m.value, &c.value});
          }
        }
        break;
      default: break;
    }
    to.kind_ = from.kind_;
  };
  shallow(o, *this);
  while (!jobs.empty()) {
    Job j = jobs.back();
    jobs.pop_back();
    shallow(*j.from, *j.to);
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.mode_ = b ? 1 : 0;
  return v;
}

Value Value::String(std::string_view s) {
  Value v;
  v.SetText(s);
  v.kind_ = Kind::kString;
  return v;
}

base::Result<Value> Value::Number(std::string_view text) {
  if (!IsJSONNumber(text)) {
    return base::Errorf("invalid number literal %q", std::string(text.substr(0, 64)));
  }
  Value v;
  v.SetText(text);
  v.kind_ = Kind::kNumber;
  return v;
}

Value Value::Int(int64_t i) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  Value v;
  v.SetText(std::string_view(buf, static_cast<size_t>(end - buf)));
  v.kind_ = Kind::kNumber;
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  if (!items.empty()) v.u_.items = new std::vector<Value>(std::move(items));
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

std::string_view Value::text() const {
  if (kind_ != Kind::kNumber && kind_ != Kind::kString) return {};
  switch (mode_) {
    case kInline: return std::string_view(u_.small, n_);
    case kHeap: return std::string_view(u_.text, n_);
    case kBig: return *u_.big;
    default: return {};
  }
}

std::vector<Value>& Value::items() {
  if (!u_.items) u_.items = new std::vector<Value>();
  return *u_.items;
}

const std::vector<Value>& Value::items() const {
  static const std::vector<Value> kNone;
  return u_.items ? *u_.items : kNone;
}

std::vector<Value::Member>& Value::members() {
  if (!u_.members) u_.members = new std::vector<Member>();
  return *u_.members;
}

const std::vector<Value::Member>& Value::members() const {
  static const std::vector<Member> kNone;
  return u_.members ? *u_.members : kNone;
}

size_t Value::size() const {
  if (kind_ == Kind::kArray) return items().size();
  if (kind_ == Kind::kObject) return members().size();
  return 0;
}

const Value& Value::operator[](size_t i) const {
  return kind_ == Kind::kObject ? members()[i].value : items()[i];
}

Value& Value::operator[](size_t i) { return kind_ == Kind::kObject ? members()[i].value : items()[i]; }

std::string_view Value::key(size_t i) const { return members()[i].key.text(); }

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  const auto& ms = members();
  for (size_t i = ms.size(); i-- > 0;) {
    if (ms[i].key.text() == key) return &ms[i].value;
  }
  return nullptr;
}

void Value::Append(Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  if (kind_ != Kind::kArray) return;
  items().push_back(std::move(v));
}

void Value::Add(std::string_view key, Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  if (kind_ != Kind::kObject) return;
  members().push_back(Member{String(key), std::move(v)});
}

void Value::Set(std::string_view key, Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  if (kind_ != Kind::kObject) return;
  auto& ms = members();
  for (size_t i = ms.size(); i-- > 0;) {
    if (ms[i].key.text() == key) {
      ms[i].value = std::move(v);
      return;
    }
  }
  ms.push_back(Member{String(key), std::move(v)});
}

bool Value::operator==(const Value& o) const {
  // Compared without recursion: pairs of values still to compare.
  std::vector<std::pair<const Value*, const Value*>> pending{{this, &o}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind_ != b->kind_) return false;
    switch (a->kind_) {
      case Kind::kNull: break;
      case Kind::kBool:
        if (a->mode_ != b->mode_) return false;
        break;
      case Kind::kNumber:
      case Kind::kString:
        if (a->text() != b->text()) return false;
        break;
      case Kind::kArray: {
        const auto &x = a->items(), &y = b->items();
        if (x.size() != y.size()) return false;
        for (size_t i = x.size(); i-- > 0;) pending.emplace_back(&x[i], &y[i]);
        break;
      }
      case Kind::kObject: {
        const auto &x = a->members(), &y = b->members();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); i++) {
          if (x[i].key != y[i].key) return false;
        }
        for (size_t i = x.size(); i-- > 0;) pending.emplace_back(&x[i].value, &y[i].value);
        break;
      }
    }
  }
  return true;
}

// ---- numbers ----

bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') i++;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    i++;
  } else {
    while (digit(i)) i++;
  }
  if (i < n && s[i] == '.') {
    i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  return i == n;
}

namespace {

// True when a number (valid by the grammar) is beyond the range of a double:
// the parser underneath refuses those, while its text is all we keep.
bool OverflowsDouble(std::string_view s) {
  double d;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  (void)end;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is also reported for values too small for a double, which
  // read as 0. Tell the two apart by the decimal magnitude.
  size_t i = s[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;  // position of the first non-zero digit relative to the point
  bool seen = false, point = false;
  int64_t int_digits = 0, leading_frac_zeros = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; i++) {
    char c = s[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (!seen && c == '0') {
      if (point) leading_frac_zeros++;
      continue;
    }
    seen = true;
    if (!point) int_digits++;
  }
  magnitude = int_digits > 0 ? int_digits : -leading_frac_zeros;
  int64_t exp = 0;
  if (i < s.size()) {
    i++;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    for (; i < s.size(); i++) {
      if (exp < (int64_t{1} << 40)) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return magnitude + exp > 0;
}

// ---- reading ----

// The input as the parser underneath must see it, handed over piece by
// piece as the parser reads. nlohmann's parser refuses three things that the
// Go decoder, whose reading the platform's APIs are written against,
// accepts: bytes in a string that are not UTF-8 (Go reads each as U+FFFD),
// a surrogate escape without its pair (also U+FFFD), and a number beyond the
// range of a double (Go keeps its text). The stream rewrites the first two
// to U+FFFD and writes such numbers as 0 for the parser; everything else
// passes as pieces of the text itself. The parser hands over the text of
// every number but an integer; an integer's text is its decimal form except
// for "-0". The stream notes, by their place among the numbers, the texts
// the reader cannot rebuild (those two), and the reader takes each note as
// it reads that number: a piece ends after each such number, so at most the
// notes of the number being read and of the next one are held.
class Prepared {
 public:
  explicit Prepared(std::string_view src) : src_(src) {}

  // The next piece of text for the parser; false at the end.
  bool Next(const char** begin, const char** end) {
    while (true) {
      if (!pending_.empty()) {
        *begin = pending_.data();
        *end = pending_.data() + pending_.size();
        pending_ = {};
        return true;
      }
      if (pos_ >= src_.size()) return false;
      const size_t start = pos_;
      Scan();
      if (pos_ > start && cut_ > start) {
        *begin = src_.data() + start;
        *end = src_.data() + cut_;
        return true;
      }
    }
  }

  // The noted text of number place (the numbers are asked for in order).
  const std::string_view* Noted(size_t place) {
    if (head_ < notes_.size() && notes_[head_].first == place) {
      noted_ = notes_[head_++].second;
      if (head_ >= 16 || head_ == notes_.size()) {  // the notes handed out go
        notes_.erase(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      return &noted_;
    }
    return nullptr;
  }

 private:
  static int Hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = i; k < i + 4; k++) {
      char c = s[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Length of the valid UTF-8 sequence at i, or 0.
  static size_t UTF8Length(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    } else {
      return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
    return n;
  }

  // The length of the number token at i as the parser's lexer takes it (the
  // longest prefix that is a number; "01" is the token "0" and then "1"), or
  // 0 when no number starts there (the parser then fails).
  static size_t NumberToken(std::string_view s, size_t i) {
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    size_t j = i;
    if (s[j] == '-') j++;
    if (!digit(j)) return 0;
    if (s[j] == '0') {
      j++;
    } else {
      while (digit(j)) j++;
    }
    if (j < s.size() && s[j] == '.') {
      if (!digit(j + 1)) return 0;
      j++;
      while (digit(j)) j++;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
      if (!digit(k)) return 0;
      j = k;
      while (digit(j)) j++;
    }
    return j - i;
  }

  // From pos_ on, up to the next place the parser must not see as it is
  // (whose replacement becomes pending_) or just past a noted number: the
  // text before it, [start, cut_), goes to the parser as it is.
  void Scan() {
    const std::string_view s = src_;
    size_t i = pos_;
    auto replace = [&](size_t len, std::string_view with) {
      cut_ = i;
      pending_ = with;
      pos_ = i + len;
    };
    while (i < s.size()) {
      char c = s[i];
      if (!in_string_) {
        if (c == '"') {
          in_string_ = true;
          i++;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          size_t n = NumberToken(s, i);
          if (n == 0) {
            i++;  // not a number: the parser reports it
            continue;
          }
          std::string_view token = s.substr(i, n);
          const size_t place = count_++;
          if (token == "-0") {
            notes_.emplace_back(place, token);
            cut_ = pos_ = i + n;
            return;
          }
          if (OverflowsDouble(token)) {
            notes_.emplace_back(place, token);
            return replace(n, "0");
          }
          i += n;
        } else {
          i++;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = false;
        i++;
      } else if (c == '\\') {
        if (i + 1 < s.size() && s[i + 1] == 'u') {
          int cp = Hex4(s, i + 2);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            int low = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? Hex4(s, i + 8) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              i += 12;
            } else {
              return replace(6, "\\ufffd");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return replace(6, "\\ufffd");
          } else {
            i += 2;  // a bad escape is left for the parser to report
          }
        } else {
          i += 2;
        }
      } else if (static_cast<unsigned char>(c) < 0x80) {
        i++;
      } else if (size_t n = UTF8Length(s, i)) {
        i += n;
      } else {
        return replace(1, "\xEF\xBF\xBD");
      }
    }
    cut_ = pos_ = s.size();
  }

  std::string_view src_;
  size_t pos_ = 0;  // what the stream has handed over (or is about to) ends here
  size_t cut_ = 0;
  std::string_view pending_;  // a replacement to hand over next
  bool in_string_ = false;
  size_t count_ = 0;  // numbers seen
  std::vector<std::pair<size_t, std::string_view>> notes_;
  size_t head_ = 0;  // the next note to hand out
  std::string_view noted_;
};

// The parser's input iterator over the stream's pieces.
class PreparedInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PreparedInput() = default;  // the end
  explicit PreparedInput(Prepared* in) : in_(in) {
    if (!in_->Next(&p_, &end_)) p_ = end_ = nullptr;
  }
  const char& operator*() const { return *p_; }
  PreparedInput& operator++() {
    if (++p_ == end_ && !in_->Next(&p_, &end_)) p_ = end_ = nullptr;
    return *this;
  }
  bool operator==(const PreparedInput& o) const { return p_ == o.p_; }
  bool operator!=(const PreparedInput& o) const { return p_ != o.p_; }

 private:
  Prepared* in_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace

// Builds a Value from the parser's events, refusing a container nested
// deeper than the limit before it is made, and charging the memory it takes
// as it is taken: a container's element block whenever it grows (the old
// block and the new one are both held while the elements move), the block
// a container holds its elements in, and the heap of each text.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  ValueBuilder(Value* root, Prepared* numbers, int max_depth, size_t max_memory)
      : root_(root), numbers_(numbers), max_depth_(max_depth), max_memory_(max_memory) {}

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value::Bool(b)); }
  bool number_integer(json::number_integer_t v) { return Integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Integer(v); }
  bool number_float(json::number_float_t, const json::string_t& s) {
    if (const std::string_view* t = Noted()) return Number(*t);
    // The parser writes the point of a fraction as the locale's; the text
    // read had '.'.
    std::string text = s;
    for (char& c : text) {
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E')) c = '.';
    }
    return Number(text);
  }
  bool string(json::string_t& s) { return Put(Value::String(s)); }
  bool binary(json::binary_t&) { return false; }
  bool key(json::string_t& k) {
    keys_.back() = std::move(k);
    return Charge(TextBytes(keys_.back().size()));
  }
  bool start_object(std::size_t) { return Open(Value::Object()); }
  bool start_array(std::size_t) { return Open(Value::Array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_large() const { return too_large_; }
  const std::string& error() const { return error_; }

 private:
  // What a text takes beyond its value: nothing up to 8 bytes, else a block
  // of its bytes.
  static size_t TextBytes(size_t n) { return n <= sizeof(Value::u_.small) ? 0 : base::HeapBlockBytes(n); }

  bool Charge(size_t bytes) {
    charged_ += bytes;
    if (charged_ <= max_memory_) return true;
    too_large_ = true;
    return false;
  }
  void Release(size_t bytes) { charged_ -= std::min(bytes, charged_); }

  // The noted text of the number now read, if there is one.
  const std::string_view* Noted() { return numbers_->Noted(count_++); }

  template <class Int>
  bool Integer(Int v) {
    if (const std::string_view* t = Noted()) return Number(*t);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return Number(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

  bool Number(std::string_view text) {
    Value v;
    v.SetText(text);
    v.kind_ = Value::Kind::kNumber;
    return Put(std::move(v));
  }

  // Makes room for one more element in vec, charging a new block when it
  // grows (as std::vector grows: twice as large) and releasing the old one
  // once the elements have moved.
  template <class T>
  bool Grow(std::vector<T>& vec) {
    if (vec.size() < vec.capacity()) return true;
    const size_t old_cap = vec.capacity();
    const size_t new_cap = old_cap == 0 ? 1 : 2 * old_cap;
    if (!Charge(base::HeapBlockBytes(new_cap * sizeof(T)))) return false;
    vec.reserve(new_cap);
    if (old_cap > 0) Release(base::HeapBlockBytes(old_cap * sizeof(T)));
    return true;
  }

  // Places v in the container being built (or as the root); returns where
  // it went, or null when the memory limit stops it.
  Value* Place(Value v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Value* top = stack_.back();
    if (!top->u_.items && !Charge(base::HeapBlockBytes(sizeof(std::vector<Value>)))) return nullptr;  // either vector
    if (top->kind_ == Value::Kind::kObject) {
      auto& ms = top->members();
      if (!Grow(ms)) return nullptr;
      ms.push_back(Value::Member{Value::String(keys_.back()), std::move(v)});
      return &ms.back().value;
    }
    auto& items = top->items();
    if (!Grow(items)) return nullptr;
    items.push_back(std::move(v));
    return &items.back();
  }

  bool Put(Value v) {
    if (!Charge(TextBytes(v.text().size()))) return false;
    return Place(std::move(v)) != nullptr;
  }

  bool Open(Value container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    // The parent gains no member while this container is open, so the
    // pointer stays valid until Close.
    Value* at = Place(std::move(container));
    if (!at) return false;
    stack_.push_back(at);
    keys_.emplace_back();
    return true;
  }

  // Exactly as large as the answer needs: the elements move to a block of
  // their size.
  template <class T>
  bool Fit(std::vector<T>* vec) {
    if (!vec || vec->size() == vec->capacity()) return true;
    if (!Charge(base::HeapBlockBytes(vec->size() * sizeof(T)))) return false;
    const size_t old_cap = vec->capacity();
    vec->shrink_to_fit();
    Release(base::HeapBlockBytes(old_cap * sizeof(T)));
    return true;
  }

  bool Close() {
    Value* top = stack_.back();
    if (top->kind_ == Value::Kind::kObject ? !Fit(top->u_.members) : !Fit(top->u_.items)) return false;
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  Value* root_;
  Prepared* numbers_;
  size_t count_ = 0;  // numbers read so far
  int max_depth_;
  size_t max_memory_;
  size_t charged_ = 0;
  bool too_large_ = false;
  std::vector<Value*> stack_;
  std::vector<std::string> keys_;
  bool too_deep_ = false;
  std::string error_;
};

base::Result<Value> Value::Parse(std::string_view text, const base::JSONLimits& limits) {
  // The limit errors carry base::ErrJSONLimit, as base::ParseJSON's do.
  if (text.size() > limits.max_bytes) {
    return base::Wrap(base::Sprintf("JSON text of %d bytes is over the limit of %d bytes", text.size(), limits.max_bytes),
                      base::ErrJSONLimit);
  }
  Prepared prepared(text);
  Value root;
  ValueBuilder builder(&root, &prepared, limits.max_depth, base::MemoryLimit(limits));
  bool ok = nlohmann::json::sax_parse(PreparedInput(&prepared), PreparedInput(), &builder,
                                      nlohmann::detail::input_format_t::json, !limits.allow_trailing);
  if (builder.too_deep()) {
    return base::Wrap(base::Sprintf("JSON nested deeper than %d levels", limits.max_depth), base::ErrJSONLimit);
  }
  if (builder.too_large()) {
    return base::Wrap(base::Sprintf("JSON value would take more than %d bytes of memory", base::MemoryLimit(limits)),
                      base::ErrJSONLimit);
  }
  if (!ok) {
    std::string why = builder.error().empty() ? std::string("parse failed") : base::ParserMessage(builder.error());
    return base::New("invalid JSON: " + base::QuoteBody(why, 512));
  }
  return root;
}

// ---- writing ----

namespace {

void WriteString(std::string& out, std::string_view s, bool escape_html) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // A multi-byte character: copied when valid, \ufffd for each byte that
    // does not start one; the line and paragraph separators are escaped.
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

}  // namespace

std::string Value::Write(bool escape_html) const {
  std::string out;
  // Written without recursion, so that a value of any depth is written.
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  auto scalar = [&](const Value& v) {
    switch (v.kind_) {
      case Kind::kNull: out += "null"; break;
      case Kind::kBool: out += v.mode_ ? "true" : "false"; break;
      case Kind::kNumber: out += v.text(); break;
      case Kind::kString: WriteString(out, v.text(), escape_html); break;
      default: break;
    }
  };
  auto open = [&](const Value& v) {
    if (v.kind_ == Kind::kArray || v.kind_ == Kind::kObject) {
      out += v.kind_ == Kind::kArray ? '[' : '{';
      stack.push_back({&v, 0});
    } else {
      scalar(v);
    }
  };
  open(*this);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    if (f.next == v.size()) {
      out += v.kind_ == Kind::kArray ? ']' : '}';
      stack.pop_back();
      continue;
    }
    size_t i = f.next++;
    if (i > 0) out += ',';
    if (v.kind_ == Kind::kObject) {
      WriteString(out, v.key(i), escape_html);
      out += ':';
    }
    open(v[i]);  // may grow the stack: f is not used after this
  }
  return out;
}

// ---- "%v" ----

std::string FormatValue(const Value& root) {
  // Printed without recursion: a frame per open array or object, with the
  // order in which an object's members are shown.
  struct Frame {
    const Value* v;
    std::vector<size_t> order;  // objects: the member shown at each place
    size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull: out += "<nil>"; break;
      case Value::Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
      case Value::Kind::kNumber:
      case Value::Kind::kString: out += v.text(); break;
      case Value::Kind::kArray:
        out += "[";
        stack.push_back(Frame{&v, {}, 0});
        break;
      case Value::Kind::kObject: {
        // A map: keys in ascending order, the last of repeated keys.
        std::vector<size_t> order;
        for (size_t i = 0; i < v.size(); i++) order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v.key(a) < v.key(b); });
        std::vector<size_t> shown;
        for (size_t k = 0; k < order.size(); k++) {
          if (k + 1 < order.size() && v.key(order[k + 1]) == v.key(order[k])) continue;
          shown.push_back(order[k]);
        }
        out += "map[";
        stack.push_back(Frame{&v, std::move(shown), 0});
        break;
      }
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    const bool object = v.kind() == Value::Kind::kObject;
    const size_t count = object ? f.order.size() : v.size();
    if (f.next == count) {
      out += "]";
      stack.pop_back();
      continue;
    }
    size_t k = f.next++;
    if (k) out += " ";
    size_t i = object ? f.order[k] : k;
    if (object) {
      out += v.key(i);
      out += ":";
    }
    open(v[i]);  // may grow the stack: f is not used after this
  }
  return out;
}

}  // namespace qorvsdk::restruntime
