// Decodes arbitrary bytes as a configuration file in either syntax (the
// first byte picks it) into a record that uses every kind of field, within
// small limits, so that inputs reach them soon. Each input is then decoded
// twice more: once with one of its allocations failed, once with one of its
// clock checks failed (which ones, the input's hash picks). Each of those
// must end with the one diagnostic of its limit, or as the first decode
// ended, and leave nothing allocated behind.
#include <mpfr.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "costscope/costscope.h"
#include "zeft/zeftsimple/zeftsimple.h"

namespace fuzzdecode {

namespace gz = zeft::gozeft;

struct Inner {
  std::string Name;
  std::optional<int64_t> Port;
  std::optional<bool> Flag;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  std::optional<std::string> Text;
  std::optional<int32_t> Small;
  std::optional<uint16_t> Port;
  std::optional<double> Ratio;
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::vector<int64_t>> Numbers;
  std::optional<Inner> One;
  std::vector<Inner> Many;
  zeft::value::Value Any;
  zeft::Attributes Rest;
};

const gz::RecordDesc& ZeftRecord(const Inner*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Inner>(
      "Inner", {gz::Field("Name", &Inner::Name, "name,label"), gz::Field("Port", &Inner::Port, "port"),
                gz::Field("Flag", &Inner::Flag, "flag")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Outer*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Outer>(
      "Outer", {gz::Field("Text", &Outer::Text, "text"), gz::Field("Small", &Outer::Small, "small"),
                gz::Field("Port", &Outer::Port, "port"), gz::Field("Ratio", &Outer::Ratio, "ratio"),
                gz::Field("Meta", &Outer::Meta, "meta"), gz::Field("Numbers", &Outer::Numbers, "numbers"),
                gz::Field("One", &Outer::One, "one,block"), gz::Field("Many", &Outer::Many, "many,block"),
                gz::Field("Any", &Outer::Any, "any,optional"), gz::Field("Rest", &Outer::Rest, ",remain")}));
  return *d;
}

}  // namespace fuzzdecode

namespace {

namespace zs = zeft::zeftsimple;

constexpr zs::DecodeLimits kLimits{uint64_t{16} << 20, std::chrono::seconds(1)};

template <class T>
void put(std::ostream& o, const std::optional<T>& v) {
  if (v) {
    o << "(" << *v << ")";
  } else {
    o << "-";
  }
}

void put(std::ostream& o, const fuzzdecode::Inner& i) {
  o << i.Name;
  put(o, i.Port);
  put(o, i.Flag);
}

// What a decode gave: its diagnostics, or the record it filled.
std::string Render(const zeft::Diagnostics& diags, const fuzzdecode::Outer& out) {
  std::ostringstream o;
  for (const auto& d : diags) o << d->Error() << "\n";
  if (!diags.empty()) return o.str();
  put(o, out.Text);
  put(o, out.Small);
  put(o, out.Port);
  put(o, out.Ratio);
  if (out.Meta) {
    for (const auto& [k, v] : *out.Meta) o << k << "=" << v << ";";
  }
  if (out.Numbers) {
    for (int64_t n : *out.Numbers) o << n << ",";
  }
  if (out.One) put(o, *out.One);
  for (const fuzzdecode::Inner& i : out.Many) put(o, i);
  if (!out.Any.IsNil()) o << out.Any.GoString();
  o << out.Rest.size();
  return o.str();
}

// Which limit a decode stopped at, with the one diagnostic that says so.
enum class Stop { kNone, kMemory, kTime };
Stop StoppedAt(const zeft::Diagnostics& diags) {
  if (diags.size() != 1) return Stop::kNone;
  if (diags[0]->Summary == "Configuration too large") return Stop::kMemory;
  if (diags[0]->Summary == "Configuration takes too long") return Stop::kTime;
  return Stop::kNone;
}

struct Run {
  Stop stopped = Stop::kNone;
  bool same = false;  // with what the decode gave when nothing failed
  uint64_t allocations = 0, checks = 0;
  int64_t leftOver = 0;
};

// What the decode gives when nothing fails.
struct Expected {
  std::string told;
  Stop stopped = Stop::kNone;
  uint64_t allocations = 0, checks = 0;
};

Expected Baseline(const std::string& name, std::string_view src) {
  Expected e;
  fuzzdecode::Outer out;
  mpfr_free_cache();
  costscope::FailureInjection count;
  const zeft::Diagnostics diags =
      zs::DecodeInto(name, src, nullptr, zeft::gozeft::TypeOf<fuzzdecode::Outer>(), &out, kLimits);
  e.allocations = count.Allocations();
  e.checks = count.Checks();
  e.stopped = StoppedAt(diags);
  e.told = Render(diags, out);
  return e;
}

// One decode, failing the allocation or the check so numbered (0: none),
// under an outer scope that sees all it allocates; what it gave is compared
// inside, so that nothing allocated there outlives it. MPFR's pool of
// integers is emptied before and after, so that what it keeps for the next
// computation is not taken for a leak.
Run decodeOnce(const std::string& name, std::string_view src, const Expected& want, uint64_t failAllocation,
               uint64_t failCheck) {
  Run r;
  mpfr_free_cache();
  {
    costscope::Scope outer;
    {
      fuzzdecode::Outer out;
      zeft::Diagnostics diags;
      {
        costscope::FailureInjection inject(failAllocation, failCheck);
        diags = zs::DecodeInto(name, src, nullptr, zeft::gozeft::TypeOf<fuzzdecode::Outer>(), &out, kLimits);
        r.allocations = inject.Allocations();
        r.checks = inject.Checks();
      }
      r.stopped = StoppedAt(diags);
      r.same = r.stopped == want.stopped && (r.stopped != Stop::kNone || Render(diags, out) == want.told);
    }
    mpfr_free_cache();
    r.leftOver = outer.Used();
  }
  return r;
}

// The first decode to reach a static that is made on first use (a type's
// description, a constant value) leaves it behind: a decode that seems to
// leave something is made again, and the second one must not.
Run DecodeOnce(const std::string& name, std::string_view src, const Expected& want, uint64_t failAllocation,
               uint64_t failCheck) {
  Run r = decodeOnce(name, src, want, failAllocation, failCheck);
  if (r.leftOver != 0) r = decodeOnce(name, src, want, failAllocation, failCheck);
  return r;
}

[[noreturn]] void Fail(const char* what, uint64_t n, const Expected& want, const Run& got) {
  std::fprintf(stderr, "%s %llu: ended %s (stop %d), %lld bytes left over; with nothing failed:\n%s\n", what,
               static_cast<unsigned long long>(n), got.same ? "as with nothing failed" : "otherwise",
               static_cast<int>(got.stopped), static_cast<long long>(got.leftOver), want.told.substr(0, 2000).c_str());
  __builtin_trap();
}

uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 1099511628211ull;
  return h ^ (h >> 29);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view src(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string name = (data[0] & 1) ? "fuzz.json" : "fuzz.zeft";
  const Expected want = Baseline(name, src);
  // A decode near its deadline may end on either side of it: those are
  // not compared.
  if (want.stopped == Stop::kTime) return 0;
  const Run again = DecodeOnce(name, src, want, 0, 0);
  if (again.leftOver != 0 || !again.same) Fail("nothing failed", 0, want, again);
  const uint64_t h = Hash(data, size);
  if (want.allocations > 0) {
    const uint64_t n = 1 + h % want.allocations;
    const Run got = DecodeOnce(name, src, want, n, 0);
    // Refused, or at the deadline, or unharmed.
    if (got.leftOver != 0 || !(got.stopped != Stop::kNone || got.same)) Fail("failed allocation", n, want, got);
  }
  if (want.checks > 0) {
    const uint64_t n = 1 + (h >> 32) % want.checks;
    const Run got = DecodeOnce(name, src, want, 0, n);
    if (got.leftOver != 0 || got.stopped != Stop::kTime) Fail("failed check", n, want, got);
  }
  return 0;
}
