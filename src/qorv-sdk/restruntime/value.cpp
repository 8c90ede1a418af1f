#include "qorv-sdk/restruntime/value.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fmt.h"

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
    Clear();
    kind_ = o.kind_;
    mode_ = o.mode_;
    n_ = o.n_;
    u_ = o.u_;
    o.kind_ = Kind::kNull;
    o.mode_ = 0;
    o.n_ = 0;
    o.u_.text = nullptr;
  }
  return *this;
}

Value::~Value() { Clear(); }

void Value::Clear() noexcept {
  // Containers are taken apart without recursion: the children that hold
  // containers of their own move to a work list, so that a value of any
  // depth is freed in constant stack.
  if ((kind_ == Kind::kArray && u_.items) || (kind_ == Kind::kObject && u_.members)) {
    std::vector<Value> pending;
    auto take = [&pending](Value& v) noexcept {
      auto keep = [&pending](Value& child) {
        if ((child.kind_ == Kind::kArray && child.u_.items && !child.u_.items->empty()) ||
            (child.kind_ == Kind::kObject && child.u_.members && !child.u_.members->empty())) {
          pending.push_back(std::move(child));
        }
      };
      if (v.kind_ == Kind::kArray && v.u_.items) {
        for (Value& e : *v.u_.items) keep(e);
      } else if (v.kind_ == Kind::kObject && v.u_.members) {
        for (Member& m : *v.u_.members) keep(m.value);
      }
    };
    take(*this);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      take(v);
    }  // v now holds no nested container: its destruction does not come back here with work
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

// The input as the parser underneath must see it. nlohmann's parser refuses
// three things that the Go decoder, whose reading the platform's APIs are
// written against, accepts: bytes in a string that are not UTF-8 (Go reads
// each as U+FFFD), a surrogate escape without its pair (also U+FFFD), and a
// number beyond the range of a double (Go keeps its text). This pass
// rewrites the first two to U+FFFD and writes such numbers as 0 for the
// parser. The parser hands over the text of every number but an integer;
// an integer's text is its decimal form except for "-0". The pass records,
// by their place among the numbers, the texts the reader cannot rebuild:
// those two.
class Prepared {
 public:
  explicit Prepared(std::string_view src) : src_(src) { Run(); }
  std::string_view text() const { return changed_ ? std::string_view(out_) : src_; }
  // (place among the numbers, text), in order.
  const std::vector<std::pair<size_t, std::string_view>>& numbers() const { return numbers_; }

 private:
  void Replace(size_t from, size_t to, std::string_view with) {
    out_.append(src_.substr(flushed_, from - flushed_));
    out_.append(with);
    flushed_ = to;
    changed_ = true;
  }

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

  void Run() {
    const std::string_view s = src_;
    size_t i = 0;
    bool in_string = false;
    while (i < s.size()) {
      char c = s[i];
      if (!in_string) {
        if (c == '"') {
          in_string = true;
          i++;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          size_t n = NumberToken(s, i);
          if (n == 0) {
            i++;  // not a number: the parser reports it
            continue;
          }
          std::string_view token = s.substr(i, n);
          if (token == "-0") {
            numbers_.emplace_back(count_, token);
          } else if (OverflowsDouble(token)) {
            numbers_.emplace_back(count_, token);
            Replace(i, i + n, "0");
          }
          count_++;
          i += n;
        } else {
          i++;
        }
        continue;
      }
      if (c == '"') {
        in_string = false;
        i++;
      } else if (c == '\\') {
        if (i + 1 < s.size() && s[i + 1] == 'u') {
          int cp = Hex4(s, i + 2);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            int low = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? Hex4(s, i + 8) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              i += 12;
            } else {
              Replace(i, i + 6, "\\ufffd");
              i += 6;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            Replace(i, i + 6, "\\ufffd");
            i += 6;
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
        Replace(i, i + 1, "\xEF\xBF\xBD");
        i++;
      }
    }
    if (changed_) out_.append(s.substr(flushed_));
  }

  std::string_view src_;
  std::string out_;
  size_t flushed_ = 0;
  bool changed_ = false;
  size_t count_ = 0;
  std::vector<std::pair<size_t, std::string_view>> numbers_;
};

}  // namespace

// Builds a Value from the parser's events, refusing a container nested
// deeper than the limit before it is made.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  ValueBuilder(Value* root, const std::vector<std::pair<size_t, std::string_view>>& numbers, int max_depth,
               size_t max_memory)
      : root_(root), numbers_(numbers), max_depth_(max_depth), max_memory_(max_memory) {}

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value::Bool(b)); }
  bool number_integer(json::number_integer_t v) { return Integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Integer(v); }
  bool number_float(json::number_float_t, const json::string_t& s) {
    if (std::string_view* t = Recorded()) return Number(*t);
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
    // A member is a key value beside its value.
    return Charge(sizeof(Value) + HeapText(keys_.back().size()));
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
  // What a text takes beyond its value: nothing up to 8 bytes, else its
  // bytes with the allocator's overhead.
  static size_t HeapText(size_t n) { return n <= 8 ? 0 : n + 16; }

  bool Charge(size_t bytes) {
    charged_ += bytes;
    if (charged_ <= max_memory_) return true;
    too_large_ = true;
    return false;
  }

  // The recorded text of the number now read, if there is one.
  std::string_view* Recorded() {
    std::string_view* t = nullptr;
    if (next_recorded_ < numbers_.size() && numbers_[next_recorded_].first == count_) {
      recorded_ = numbers_[next_recorded_++].second;
      t = &recorded_;
    }
    count_++;
    return t;
  }

  template <class Int>
  bool Integer(Int v) {
    if (std::string_view* t = Recorded()) return Number(*t);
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

  // Places v in the container being built (or as the root); returns where it went.
  Value* Place(Value v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Value* top = stack_.back();
    if (top->kind_ == Value::Kind::kObject) {
      auto& ms = top->members();
      ms.push_back(Value::Member{Value::String(keys_.back()), std::move(v)});
      return &ms.back().value;
    }
    auto& items = top->items();
    items.push_back(std::move(v));
    return &items.back();
  }

  // Every value is charged at its place, a text also at its heap, and a
  // container at its vector once it has an element.
  bool Put(Value v) {
    if (!Charge(sizeof(Value) + HeapText(v.text().size()) + FirstElement())) return false;
    Place(std::move(v));
    return true;
  }

  size_t FirstElement() const {
    if (stack_.empty()) return 0;
    const Value* top = stack_.back();
    return top->u_.items == nullptr ? sizeof(std::vector<Value>) + 16 : 0;  // either vector: the same size
  }

  bool Open(Value container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (!Charge(sizeof(Value) + FirstElement())) return false;
    // The parent gains no member while this container is open, so the
    // pointer stays valid until Close.
    stack_.push_back(Place(std::move(container)));
    keys_.emplace_back();
    return true;
  }

  bool Close() {
    Value* top = stack_.back();
    // Exactly as large as the answer needs.
    if (top->kind_ == Value::Kind::kObject && top->u_.members) top->u_.members->shrink_to_fit();
    if (top->kind_ == Value::Kind::kArray && top->u_.items) top->u_.items->shrink_to_fit();
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  Value* root_;
  const std::vector<std::pair<size_t, std::string_view>>& numbers_;
  size_t next_recorded_ = 0;
  size_t count_ = 0;  // numbers read so far
  std::string_view recorded_;
  int max_depth_;
  size_t max_memory_;
  size_t charged_ = 0;
  bool too_large_ = false;
  std::vector<Value*> stack_;
  std::vector<std::string> keys_;
  bool too_deep_ = false;
  std::string error_;
};

namespace {

// nlohmann's exception texts start with "[json.exception.parse_error.101] "
// and end with "; last read: '<the token so far>'". The token is the
// answer's own bytes: it is left out.
std::string ParserMessage(std::string what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    size_t end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  size_t last = what.find("; last read: ");
  if (last != std::string::npos) what.erase(last);
  return what;
}

}  // namespace

base::Result<Value> Value::Parse(std::string_view text, const base::JSONLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return base::Errorf("JSON text of %d bytes is over the limit of %d bytes", text.size(), limits.max_bytes);
  }
  Prepared prepared(text);
  std::string_view in = prepared.text();
  Value root;
  ValueBuilder builder(&root, prepared.numbers(), limits.max_depth, base::MemoryLimit(limits));
  bool ok = nlohmann::json::sax_parse(in.begin(), in.end(), &builder, nlohmann::detail::input_format_t::json,
                                      !limits.allow_trailing);
  if (builder.too_deep()) return base::Errorf("JSON nested deeper than %d levels", limits.max_depth);
  if (builder.too_large()) {
    return base::Errorf("JSON value would take more than %d bytes of memory", base::MemoryLimit(limits));
  }
  if (!ok) {
    std::string why = builder.error().empty() ? std::string("parse failed") : ParserMessage(builder.error());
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
