/*
 * Implements the codec's runtime support: failures, UTC time arithmetic, the dynamic value, range
 * checks for narrowing numbers, growth of sequences, and a shared pool of byte buffers.
 * Destroying, copying, comparing and printing a Value each keep their own work stack instead of
 * recursing, so nested arrays and maps use heap rather than call stack. Comparison also orders the
 * keys of Value maps, so copying relies on it when it rebuilds a map. The range checks report
 * through Fail, which throws, while ToSystem returns its error. The buffer pool is shared by all
 * threads behind one mutex, and buffers go out through TakeBuffer and come back through
 * GiveBuffer.
 */
#include "codec/types.h"

#include <cxxabi.h>

#include <cmath>
#include <iterator>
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
    // The cast keeps bytes above 127 positive: 0xff prints as 255, not -1. A nil byte string
    // prints "[]", just like an empty one.
    out += std::to_string(static_cast<unsigned char>(s_[i]));
  }
  out += ']';
  return out;
}

// ---- Time ----
void Time::Normalize() {
  // Brings nsec into 0 to 999999999, which comparison and equality rely on. Division truncates
  // toward zero, so a negative remainder borrows one second: sec 5 with nsec -1 becomes sec 4 with
  // nsec 999999999.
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
  // The remainder is negative for times before 1970 that are not whole seconds, so one second is
  // borrowed: -1 ns becomes s = -1, r = 999999999.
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
  // One second less than the largest whole second that fits, so that sec * 1000000000 + nsec
  // cannot overflow: the limit is 9223372035 on either side of zero.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (sec > kMax || sec < -kMax) return base::New("time out of range: " + String());
  return base::SystemTime(std::chrono::nanoseconds(sec * 1000000000 + nsec));
}

namespace {
// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Shifts the origin to March 1 of year 0, so that the leap day ends each counted year. Day 0
  // becomes 719468, giving era 4, yoe 369, doy 306 and mp 10, hence day 1, month 1. The last line
  // moves January and February into the next year, so 1969 becomes 1970.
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
  // Rounds toward the earlier day for times before 1970: sec = -1 gives day -1 and rem 86399,
  // printed as 1969-12-31T23:59:59Z.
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
bool Value::HasElements() const {
  if (const Array* a = array_value()) return !a->empty();
  if (const Map* m = map_value()) return !m->empty();
  return false;
}

// One level of the iterative teardown. Elements without elements of their own stay where they are
// in an array, or die with their node in a map, since destroying them goes no deeper.
void Value::TakeNested(std::vector<Value>& pending) {
  if (Array* a = array_value()) {
    for (Value& e : *a) {
      if (e.HasElements()) pending.push_back(std::move(e));
    }
  } else if (Map* m = map_value()) {
    // Keys are constant inside a map: each node is taken out to move them.
    while (!m->empty()) {
      Map::node_type node = m->extract(m->begin());
      if (node.key().HasElements()) pending.push_back(std::move(node.key()));
      if (node.mapped().HasElements()) pending.push_back(std::move(node.mapped()));
    }
  }
}

Value::~Value() {
  if (!HasElements()) return;
  // Each round takes one container off the list and moves its nested containers onto it. When v
  // dies, its own destructor therefore returns at the first test instead of recursing.
  std::vector<Value> pending;
  TakeNested(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.TakeNested(pending);
  }  // v holds no nested elements any more when it is destroyed here
}

Value::Value(const Value& o) {
  // A work list of copies still to make; a map's element is copied into a
  // node of its own, which joins the map once its key and value are whole.
  struct Job {
    // A job either copies from into to, or, when map is set, inserts the finished node.
    const Value* from = nullptr;
    Value* to = nullptr;
    Map* map = nullptr;  // set: insert node into map
    Map::node_type node;
  };
  std::vector<Job> jobs;
  Map spare;  // makes the nodes
  auto shallow = [&](const Value& from, Value& to) {
    if (const Array* a = from.array_value()) {
      // The array gets its full size at once and is not resized afterwards, so the element
      // addresses stored in the jobs stay valid.
      Array& dst = to.v_.emplace<8>(a->size());
      for (size_t i = a->size(); i-- > 0;) jobs.push_back(Job{&(*a)[i], &dst[i], nullptr, {}});
    } else if (const Map* m = from.map_value()) {
      Map& dst = to.v_.emplace<9>();
      for (auto it = m->rbegin(); it != m->rend(); ++it) {
        // spare is empty before each emplace, so a fresh nil pair is always added and can be taken
        // out as a node. Its key stays writable while it is outside a map.
        Map::node_type node = spare.extract(spare.emplace().first);
        Value* key = &node.key();
        Value* value = &node.mapped();
        // The list is last in, first out, so the insertion is pushed before the key and value jobs
        // and runs after both, including whatever they push. Moving the node handle does not move
        // the pair, so key and value still point into it.
        jobs.push_back(Job{nullptr, nullptr, &dst, std::move(node)});
        jobs.push_back(Job{&it->first, key, nullptr, {}});
        jobs.push_back(Job{&it->second, value, nullptr, {}});
      }
    } else {
      to.v_ = from.v_;
    }
  };
  shallow(o, *this);
  while (!jobs.empty()) {
    Job j = std::move(jobs.back());
    jobs.pop_back();
    if (j.map) {
      j.map->insert(j.map->end(), std::move(j.node));  // elements come in ascending order
    } else {
      shallow(*j.from, *j.to);
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before the old value is touched, so o may be nested inside this value,
    // and a failed copy leaves this value unchanged.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Value old(std::move(*this));  // o may live inside the old value: it goes only after the move
    v_ = std::move(o.v_);
  }
  return *this;
}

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
      // Read before emplace destroys the old TypedValue. Without an ops table the result holds no
      // object.
      const TypedValue::Ops* ops = typed_value()->ops();
      v_.emplace<12>(ops, ops ? ops->make() : nullptr);
      break;
    }
  }
}

namespace {
template <class F>
int FloatCmp(F a, F b) {
  // Two NaNs compare equal and a NaN sorts before every number. Plain < would not give a
  // consistent order, which map keys need.
  bool an = a != a, bn = b != b;
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  return a < b ? -1 : (b < a ? 1 : 0);
}
template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

// Three-way comparison, linear in the size of the values: the first
// difference in the order the elements are met decides. Arrays and maps are
// walked with a stack of frames rather than by recursion.
int Value::Compare(const Value& a, const Value& b) {
  // A pair of containers being walked: arrays use xa, ya and i, while maps leave xa null and use
  // the iterators.
  struct Frame {
    const Array* xa = nullptr;
    const Array* ya = nullptr;
    size_t i = 0;
    Map::const_iterator xm, ym, xend, yend;
    bool value_next = false;  // maps: the value of the current pair comes next
    size_t xsize = 0, ysize = 0;
  };
  std::vector<Frame> stack;
  // Compares a and b as far as they are not containers; a container pair
  // becomes a frame.
  auto visit = [&stack](const Value& x, const Value& y) -> int {
    // The kind decides before the number does, so a signed 5 sorts before an unsigned 1, and a
    // signed 1 does not equal an unsigned 1.
    if (x.v_.index() != y.v_.index()) return x.v_.index() < y.v_.index() ? -1 : 1;
    switch (x.kind()) {
      case Kind::Nil: return 0;
      case Kind::Int: return Cmp(*x.int_value(), *y.int_value());
      case Kind::Uint: return Cmp(*x.uint_value(), *y.uint_value());
      case Kind::Float32: return FloatCmp(*x.float32_value(), *y.float32_value());
      case Kind::Float64: return FloatCmp(*x.float64_value(), *y.float64_value());
      case Kind::Bool: return Cmp(*x.bool_value(), *y.bool_value());
      case Kind::String: {
        int c = x.string_value()->compare(*y.string_value());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      case Kind::Bytes: return Cmp(*x.bytes_value(), *y.bytes_value());
      case Kind::Array: {
        Frame f;
        f.xa = x.array_value();
        f.ya = y.array_value();
        f.xsize = f.xa->size();
        f.ysize = f.ya->size();
        stack.push_back(f);
        return 0;
      }
      case Kind::Map: {
        Frame f;
        f.xm = x.map_value()->begin();
        f.ym = y.map_value()->begin();
        f.xend = x.map_value()->end();
        f.yend = y.map_value()->end();
        f.xsize = x.map_value()->size();
        f.ysize = y.map_value()->size();
        stack.push_back(f);
        return 0;
      }
      case Kind::Time: return Cmp(*x.time_value(), *y.time_value());
      case Kind::Ext: return Cmp(*x.ext_value(), *y.ext_value());
      case Kind::Typed: {
        const TypedValue& p = *x.typed_value();
        const TypedValue& q = *y.typed_value();
        const void* pt = p.ops() ? p.ops()->rtid : nullptr;
        const void* qt = q.ops() ? q.ops()->rtid : nullptr;
        // Different held types are ordered by the address of their type id, which is consistent
        // only within one process.
        if (pt != qt) return std::less<const void*>()(pt, qt) ? -1 : 1;
        if (!p.get() || !q.get()) return Cmp(p.get() != nullptr, q.get() != nullptr);
        return p.ops()->compare(p.get(), q.get());
      }
    }
    return 0;
  };
  if (int c = visit(a, b)) return c;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* x = nullptr;
    const Value* y = nullptr;
    if (f.xa) {
      if (f.i < f.xsize && f.i < f.ysize) {
        x = &(*f.xa)[f.i];
        y = &(*f.ya)[f.i];
        f.i++;
      }
    } else if (f.xm != f.xend && f.ym != f.yend) {
      // Keys and values alternate, and the iterators advance only after the value has been handed
      // out.
      if (!f.value_next) {
        x = &f.xm->first;
        y = &f.ym->first;
        f.value_next = true;
      } else {
        x = &f.xm->second;
        y = &f.ym->second;
        f.value_next = false;
        ++f.xm;
        ++f.ym;
      }
    }
    if (!x) {
      // Reached when one side has run out with all earlier elements equal, so the shorter one
      // comes first: [1 2] is before [1 2 3], but [2] is after [1 2 3].
      int c = Cmp(f.xsize, f.ysize);
      stack.pop_back();
      if (c) return c;
      continue;
    }
    if (int c = visit(*x, *y)) return c;  // may grow the stack: f is not used after this
  }
  return 0;
}

bool operator<(const Value& a, const Value& b) { return Value::Compare(a, b) < 0; }
bool operator==(const Value& a, const Value& b) { return Value::Compare(a, b) == 0; }

std::string Value::String() const {
  // Written without recursion: what is still to write waits on a stack, a
  // value or a fixed text, so that a value of any depth is printed.
  struct Item {
    const Value* v;  // or the text
    std::string_view text;
  };
  std::string out;
  std::vector<Item> pending{{this, {}}};
  while (!pending.empty()) {
    // A copy, because the entry is popped and later pushes may reallocate the stack.
    const Item it = pending.back();
    pending.pop_back();
    if (!it.v) {
      out += it.text;
      continue;
    }
    const Value& v = *it.v;
    switch (v.kind()) {
      case Kind::Nil: out += "<nil>"; break;
      case Kind::Int: out += std::to_string(*v.int_value()); break;
      case Kind::Uint: out += std::to_string(*v.uint_value()); break;
      case Kind::Float32: out += base::FormatFloat(*v.float32_value(), 'g', -1, 32); break;
      case Kind::Float64: out += base::FormatFloat(*v.float64_value(), 'g', -1, 64); break;
      case Kind::Bool: out += *v.bool_value() ? "true" : "false"; break;
      case Kind::String: out += base::Quote(*v.string_value()); break;
      case Kind::Bytes: out += v.bytes_value()->String(); break;
      case Kind::Array: {
        // "[", the elements joined by blanks, "]": pushed last first.
        out += '[';
        pending.push_back({nullptr, "]"});
        const Array& a = *v.array_value();
        for (size_t i = a.size(); i-- > 0;) {
          pending.push_back({&a[i], {}});
          if (i > 0) pending.push_back({nullptr, " "});
        }
        break;
      }
      case Kind::Map: {
        out += "map[";
        pending.push_back({nullptr, "]"});
        const Map& m = *v.map_value();
        for (auto e = m.rbegin(); e != m.rend(); ++e) {
          pending.push_back({&e->second, {}});
          pending.push_back({nullptr, ":"});
          pending.push_back({&e->first, {}});
          // In this reverse walk, a further entry means the pair is not the first one, so a blank
          // goes before it: map[1:2 3:4].
          if (std::next(e) != m.rend()) pending.push_back({nullptr, " "});
        }
        break;
      }
      case Kind::Time: out += v.time_value()->String(); break;
      case Kind::Ext: out += "{" + std::to_string(v.ext_value()->Tag) + " " + v.ext_value()->Data.String() + "}"; break;
      case Kind::Typed:
        out += "{" + (v.typed_value()->ops() ? v.typed_value()->ops()->name() : std::string()) + "}";
        break;
    }
  }
  return out;
}

std::string ValueTypeName(ValueType t) {
  // The order must match the ValueType enumerators, which index this table. Values beyond it print
  // as their number.
  static const char* const kNames[] = {"Unset", "Nil",   "Int",   "Uint", "Float", "Bool",     "String",
                                       "Symbol", "Bytes", "Map",   "Array", "Timestamp", "Ext"};
  auto i = static_cast<unsigned>(t);
  if (i <= 12) return kNames[i];
  return std::to_string(i);
}

// ---- helpers ----
int64_t GrowCap(int64_t old_cap, int64_t unit, int64_t add) {
  // Capacities up to which growth is by 2, 1.75 and 1.5 times; above t3 it is 1.25 times.
  int64_t t1, t2, t3;
  if (unit <= 1) {
    t1 = 4096, t2 = 8192, t3 = 16384;
  } else if (unit < 16) {
    // Smaller elements keep the faster growth for longer: unit 8 gives t3 = 2048, t1 = 512 and t2
    // = 1024.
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
  // x counts quarters. For old_cap 1000, unit 8 and add 0, x is 7 and n is 1750, which rounds up
  // to 1792, a multiple of 64. Results up to 64 round to multiples of 16 instead, so old_cap 0
  // with add 1 gives 16.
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
  // The bounds are the largest finite float and the largest finite double, so infinities and NaN
  // pass through unchanged.
  if (a > 3.4028234663852886e38 && a <= 1.7976931348623157e308) Failf("float32 overflow: %v", v);
  return v;
}

uint64_t CheckUint(uint64_t v, unsigned bits) {
  // A width of 0 or of 64 and more means no check, which also keeps the shift below the width of
  // the type. With 8 bits, 255 passes and 256 fails.
  if (bits == 0 || bits >= 64 || v == 0) return v;
  if ((v >> bits) != 0) Failf("uint64 overflow: %v", v);
  return v;
}

int64_t CheckInt(int64_t v, unsigned bits) {
  if (bits == 0 || bits >= 64 || v == 0) return v;
  // For 8 bits the range is -128 to 127.
  int64_t lo = -(int64_t{1} << (bits - 1));
  int64_t hi = (int64_t{1} << (bits - 1)) - 1;
  if (v < lo || v > hi) Failf("int64 overflow: %v", v);
  return v;
}

std::string DemangledName(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, so free must release it. If it fails, the
  // mangled name is returned as it is.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status == 0 && p) return p.get();
  return mangled;
}

// ---- handle ----
base::Result<Value> Ext::ConvertExt(const void*) { Fail("InterfaceExt.ConvertExt is not supported"); }
base::Error Ext::UpdateExt(void*, const Value&) { Fail("InterfaceExt.UpdateExt is not supported"); }

MsgpackHandle& DefaultHandle() {
  // Created on first use and never destroyed, so it stays usable while other static objects are
  // torn down. Every caller gets the same object.
  static MsgpackHandle* h = new MsgpackHandle();
  return *h;
}

// ---- buffer pool ----
namespace {
constexpr size_t kClasses[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536};
// Bounds the idle memory: 64 buffers in each class come to 8128 KiB at most.
constexpr size_t kKeepPerClass = 64;
struct Pool {
  std::mutex mu;
  std::vector<char*> free[7];
};
Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}
// Picks the smallest class that holds want. Anything above 32768 gets the last class, even a
// request larger than 65536.
int ClassFor(size_t want) {
  for (int i = 0; i < 6; ++i)
    if (want <= kClasses[i]) return i;
  return 6;
}
}  // namespace

// The caller must go by the returned size, not by want: a request for 100000 bytes yields 65536.
// The contents are not cleared, whether the buffer is new or reused.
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

// Takes ownership of the buffer. The size must be the one TakeBuffer returned, because it alone
// selects the free list, and the next taker is told the full size of that class.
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
  // The class already keeps its full number of buffers, so this one is released, outside the lock.
  delete[] b.data;
}

}  // namespace codec
