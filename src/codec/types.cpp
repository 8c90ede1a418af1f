#include "codec/types.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "codec/encoder.h"
#include "codec/handle.h"

namespace codec {

const base::Error ErrEncoderNotInitialized = base::New("Encoder not initialized");
const base::Error ErrDecoderNotInitialized = base::New("Decoder not initialized");

void Fail(base::Error err) { throw Failure{std::move(err)}; }
void Fail(std::string text) { throw Failure{base::New(std::move(text))}; }

std::string Bytes::String() const {
  std::string out = "[";
  for (size_t i = 0; i < s_.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(s_[i]));
  }
  out += ']';
  return out;
}

// ---- Time ----
void Time::Normalize() {
  if (nsec >= 1000000000 || nsec < 0) {
    int64_t carry = nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --carry;
    }
    sec += carry;
  }
}

Time Time::FromSystem(base::SystemTime t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  Time out;
  out.sec = s;
  out.nsec = r;
  return out;
}

base::Result<base::SystemTime> Time::ToSystem() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (sec > kMax || sec < -kMax) return base::New("time out of range: " + String());
  return base::SystemTime(std::chrono::nanoseconds(sec * 1000000000 + nsec));
}

namespace {
// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *y = yy + (*m <= 2);
}
}  // namespace

std::string Time::String() const {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  char buf[96];
  if (nsec)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%09lldZ", static_cast<long long>(y), mo, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60),
                  static_cast<long long>(nsec));
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), mo, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

// ---- Value ----
void Value::ResetToZeroOfKind() {
  switch (kind()) {
    case Kind::Nil: break;
    case Kind::Int: v_.emplace<1>(0); break;
    case Kind::Uint: v_.emplace<2>(0); break;
    case Kind::Float32: v_.emplace<3>(0.0f); break;
    case Kind::Float64: v_.emplace<4>(0.0); break;
    case Kind::Bool: v_.emplace<5>(false); break;
    case Kind::String: v_.emplace<6>(); break;
    case Kind::Bytes: v_.emplace<7>(); break;
    case Kind::Array: v_.emplace<8>(); break;  // a null sequence reads as empty
    case Kind::Map: v_.emplace<9>(); break;
    case Kind::Time: v_.emplace<10>(); break;
    case Kind::Ext: v_.emplace<11>(); break;
    case Kind::Typed: {
      const TypedValue::Ops* ops = typed_value()->ops();
      v_.emplace<12>(ops, ops ? ops->make() : nullptr);
      break;
    }
  }
}

namespace {
template <class F>
int FloatCmp(F a, F b) {
  bool an = a != a, bn = b != b;
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  return a < b ? -1 : (b < a ? 1 : 0);
}
template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

// Three-way comparison, linear in the size of the values.
int Value::Compare(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return a.v_.index() < b.v_.index() ? -1 : 1;
  switch (a.kind()) {
    case Kind::Nil: return 0;
    case Kind::Int: return Cmp(*a.int_value(), *b.int_value());
    case Kind::Uint: return Cmp(*a.uint_value(), *b.uint_value());
    case Kind::Float32: return FloatCmp(*a.float32_value(), *b.float32_value());
    case Kind::Float64: return FloatCmp(*a.float64_value(), *b.float64_value());
    case Kind::Bool: return Cmp(*a.bool_value(), *b.bool_value());
    case Kind::String: {
      int c = a.string_value()->compare(*b.string_value());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::Bytes: return Cmp(*a.bytes_value(), *b.bytes_value());
    case Kind::Array: {
      const Array& x = *a.array_value();
      const Array& y = *b.array_value();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = Compare(x[i], y[i])) return c;
      return Cmp(x.size(), y.size());
    }
    case Kind::Map: {
      const Map& x = *a.map_value();
      const Map& y = *b.map_value();
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = Compare(i->first, j->first)) return c;
        if (int c = Compare(i->second, j->second)) return c;
      }
      return Cmp(x.size(), y.size());
    }
    case Kind::Time: return Cmp(*a.time_value(), *b.time_value());
    case Kind::Ext: return Cmp(*a.ext_value(), *b.ext_value());
    case Kind::Typed: {
      const TypedValue& x = *a.typed_value();
      const TypedValue& y = *b.typed_value();
      const void* xt = x.ops() ? x.ops()->rtid : nullptr;
      const void* yt = y.ops() ? y.ops()->rtid : nullptr;
      if (xt != yt) return std::less<const void*>()(xt, yt) ? -1 : 1;
      if (!x.get() || !y.get()) return Cmp(x.get() != nullptr, y.get() != nullptr);
      return x.ops()->compare(x.get(), y.get());
    }
  }
  return 0;
}

bool operator<(const Value& a, const Value& b) { return Value::Compare(a, b) < 0; }
bool operator==(const Value& a, const Value& b) { return Value::Compare(a, b) == 0; }

std::string Value::String() const {
  switch (kind()) {
    case Kind::Nil: return "<nil>";
    case Kind::Int: return std::to_string(*int_value());
    case Kind::Uint: return std::to_string(*uint_value());
    case Kind::Float32: return base::FormatFloat(*float32_value(), 'g', -1, 32);
    case Kind::Float64: return base::FormatFloat(*float64_value(), 'g', -1, 64);
    case Kind::Bool: return *bool_value() ? "true" : "false";
    case Kind::String: return base::Quote(*string_value());
    case Kind::Bytes: return bytes_value()->String();
    case Kind::Array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : *array_value()) {
        if (!first) s += ' ';
        first = false;
        s += e.String();
      }
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, v] : *map_value()) {
        if (!first) s += ' ';
        first = false;
        s += k.String() + ":" + v.String();
      }
      return s + "]";
    }
    case Kind::Time: return time_value()->String();
    case Kind::Ext: return "{" + std::to_string(ext_value()->Tag) + " " + ext_value()->Data.String() + "}";
    case Kind::Typed: return "{" + (typed_value()->ops() ? typed_value()->ops()->name() : std::string()) + "}";
  }
  return "";
}

std::string ValueTypeName(ValueType t) {
  static const char* const kNames[] = {"Unset", "Nil",   "Int",   "Uint", "Float", "Bool",     "String",
                                       "Symbol", "Bytes", "Map",   "Array", "Timestamp", "Ext"};
  auto i = static_cast<unsigned>(t);
  if (i <= 12) return kNames[i];
  return std::to_string(i);
}

// ---- helpers ----
int64_t GrowCap(int64_t old_cap, int64_t unit, int64_t add) {
  int64_t t1, t2, t3;
  if (unit <= 1) {
    t1 = 4096, t2 = 8192, t3 = 16384;
  } else if (unit < 16) {
    t3 = (16 / unit) * 1024;
    t1 = t3 / 4;
    t2 = t3 / 2;
  } else {
    t1 = t2 = t3 = 1024;
  }
  int64_t x;
  if (old_cap <= t1)
    x = 8;
  else if (old_cap > t3)
    x = 5;
  else if (old_cap <= t2)
    x = 7;
  else
    x = 6;
  int64_t n = x * old_cap / 4;
  if (add > 0) n += add;
  if (n > 64) {
    if (n % 64) n += 64 - n % 64;
  } else if (n % 16) {
    n += 16 - n % 16;
  }
  return n;
}

double CheckFloat32(double v) {
  double a = v < 0 ? -v : v;
  if (a > 3.4028234663852886e38 && a <= 1.7976931348623157e308) Failf("float32 overflow: %v", v);
  return v;
}

uint64_t CheckUint(uint64_t v, unsigned bits) {
  if (bits == 0 || bits >= 64 || v == 0) return v;
  if ((v >> bits) != 0) Failf("uint64 overflow: %v", v);
  return v;
}

int64_t CheckInt(int64_t v, unsigned bits) {
  if (bits == 0 || bits >= 64 || v == 0) return v;
  int64_t lo = -(int64_t{1} << (bits - 1));
  int64_t hi = (int64_t{1} << (bits - 1)) - 1;
  if (v < lo || v > hi) Failf("int64 overflow: %v", v);
  return v;
}

std::string DemangledName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status == 0 && p) return p.get();
  return mangled;
}

// ---- handle ----
base::Result<Value> Ext::ConvertExt(const void*) { Fail("InterfaceExt.ConvertExt is not supported"); }
base::Error Ext::UpdateExt(void*, const Value&) { Fail("InterfaceExt.UpdateExt is not supported"); }

MsgpackHandle& DefaultHandle() {
  static MsgpackHandle* h = new MsgpackHandle();
  return *h;
}

// ---- buffer pool ----
namespace {
constexpr size_t kClasses[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr size_t kKeepPerClass = 64;
struct Pool {
  std::mutex mu;
  std::vector<char*> free[7];
};
Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}
int ClassFor(size_t want) {
  for (int i = 0; i < 6; ++i)
    if (want <= kClasses[i]) return i;
  return 6;
}
}  // namespace

PooledBuffer TakeBuffer(size_t want) {
  int c = ClassFor(want);
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (!p.free[c].empty()) {
      char* b = p.free[c].back();
      p.free[c].pop_back();
      return {b, kClasses[c]};
    }
  }
  return {new char[kClasses[c]], kClasses[c]};
}

void GiveBuffer(PooledBuffer b) {
  if (!b.data) return;
  int c = ClassFor(b.size);
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (p.free[c].size() < kKeepPerClass) {
      p.free[c].push_back(b.data);
      return;
    }
  }
  delete[] b.data;
}

}  // namespace codec
