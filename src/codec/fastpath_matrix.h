// Shared by the fast-path matrix tests: every built-in element, key and value
// kind with two sample values and the python3-msgpack expressions that pack
// them. The map matrix has one unit per key kind
// (fastpath_matrix_maps_test.cpp.in).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"
#include "codec/testing/pypeer.h"

namespace codec {
namespace fastpath_matrix {

using testing::Hex;
using testing::PythonRun;
using testing::Unhex;

// One element, key or value kind: its C++ type and two sample values, a before
// b in canonical key order, with the Python expressions that pack each the way
// this codec writes it (p: default packing, ps: as a 32-bit float). Signed
// kinds use samples the peer writes in the same form: the peer writes a
// non-negative number in the unsigned forms, this codec a signed one in the
// signed forms (200 as int: d1 00 c8 here, cc c8 there; checked separately).
#define CODEC_KIND(NAME, TYPE, A, B, PA, PB)        \
  struct K##NAME {                                 \
    using T = TYPE;                                \
    static constexpr const char* kName = #NAME;    \
    static T A_() { return A; }                    \
    static T B_() { return B; }                    \
    static constexpr const char* kPyA = PA;        \
    static constexpr const char* kPyB = PB;        \
  };
CODEC_KIND(Intf, Value, Value(int64_t{1}), Value("a"), "p(1)", "p('a')")
CODEC_KIND(String, std::string, "B", "a", "p('B')", "p('a')")
CODEC_KIND(Float32, float, -1.5f, 0.25f, "ps(-1.5)", "ps(0.25)")
CODEC_KIND(Float64, double, -1.0, 2.5, "p(-1.0)", "p(2.5)")
CODEC_KIND(Uint, unsigned long, 1, std::numeric_limits<unsigned long>::max(), "p(1)", "p(2**64-1)")
CODEC_KIND(Uint8, uint8_t, 7, 255, "p(7)", "p(255)")
CODEC_KIND(Uint16, uint16_t, 256, 65535, "p(256)", "p(65535)")
CODEC_KIND(Uint32, uint32_t, 1, 4294967295u, "p(1)", "p(4294967295)")
CODEC_KIND(Uint64, uint64_t, 1, uint64_t{1} << 63, "p(1)", "p(2**63)")
CODEC_KIND(Uintptr, uintptr_t, 0, 5, "p(0)", "p(5)")
CODEC_KIND(Int, long, -7, 3, "p(-7)", "p(3)")
CODEC_KIND(Int8, int8_t, -128, 127, "p(-128)", "p(127)")
CODEC_KIND(Int16, int16_t, -32768, 100, "p(-32768)", "p(100)")
CODEC_KIND(Int32, int32_t, std::numeric_limits<int32_t>::min(), 0, "p(-2147483648)", "p(0)")
CODEC_KIND(Int64, int64_t, std::numeric_limits<int64_t>::min(), 1, "p(-9223372036854775808)", "p(1)")
CODEC_KIND(Bool, bool, false, true, "p(False)", "p(True)")
#undef CODEC_KIND

using AllKinds = std::tuple<KIntf, KString, KFloat32, KFloat64, KUint, KUint8, KUint16, KUint32, KUint64, KUintptr,
                            KInt, KInt8, KInt16, KInt32, KInt64, KBool>;
// The sequence element kinds: every kind but Uint8, whose sequences are byte strings.
using SliceKinds = std::tuple<KIntf, KString, KFloat32, KFloat64, KUint, KUint16, KUint32, KUint64, KUintptr, KInt,
                              KInt8, KInt16, KInt32, KInt64, KBool>;

template <class Tuple, class F>
void ForEach(F&& f) {
  std::apply([&](auto... k) { (f(k), ...); }, Tuple{});
}

inline const char* kPeer = R"PY(
import sys, msgpack
def p(x): return msgpack.packb(x, use_bin_type=False)
def ps(x): return msgpack.packb(x, use_bin_type=False, use_single_float=True)
def M(n):
    pk = msgpack.Packer(); return pk.pack_map_header(n)
def A(n):
    pk = msgpack.Packer(); return pk.pack_array_header(n)
for line in sys.stdin:
    print(eval(bytes.fromhex(line.strip()).decode()).hex())
)PY";

template <class T>
std::string MustMarshal(const T& v, MsgpackHandle& h) {
  auto r = Marshal(v, h);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : std::string();
}

template <class T>
std::string DecodeErrText(const std::string& in, MsgpackHandle& h, T& target) {
  base::Error err = Unmarshal(in, target, h);
  if (!err) return "";
  if (auto* de = dynamic_cast<const DecodeError*>(err.get())) return de->cause().Message();
  return err.Message();
}

template <class T>
std::string DecodeErrText(const std::string& in, MsgpackHandle& h = DefaultHandle()) {
  T target{};
  return DecodeErrText(in, h, target);
}

template <class K>
constexpr bool kHashable = requires(const typename K::T& k) { std::hash<typename K::T>{}(k); };

// The matrix is kept cheap to compile: each container type is coded by one
// small function of its own (no test macro, printer or comparison of
// containers is instantiated for it), and containers are compared by their
// canonical bytes. A dynamic value reads a str item as a byte string, which
// this codec writes again with the same bytes.
inline MsgpackHandle& Canonical() {
  static MsgpackHandle* h = [] {
    auto* c = new MsgpackHandle();
    c->encode.Canonical = true;
    return c;
  }();
  return *h;
}

// What the handle writes for the container, or the encode error.
template <class C>
[[gnu::noinline]] std::string Written(const C& c, MsgpackHandle& h) {
  auto r = Marshal(c, h);
  return r.ok() ? *r : "encode error: " + r.error().Message();
}

// Decodes the bytes into a fresh C and writes it again canonically.
template <class C>
[[gnu::noinline]] std::string Reencode(const std::string& in) {
  C c{};
  if (base::Error err = Unmarshal(in, c, DefaultHandle())) return "decode error: " + err.Message();
  return Written(c, Canonical());
}

// One container of the matrix: what this codec writes for it canonically and
// in iteration order, what python3-msgpack writes for the same content, and
// how bytes decode into its type.
struct MatrixCase {
  std::string name;
  std::string py;         // the peer's expression
  std::string canonical;  // this codec, Canonical
  std::string plain;      // this codec, the default handle
  std::string (*reencode)(const std::string&);
};

// A two-entry map of every value kind under key kind KK, entered b first so
// that the canonical write must reorder them, as an ordered and (when the key
// hashes) as a hashed map.
template <class KK, class VK>
[[gnu::noinline]] void AddMapCases(std::vector<MatrixCase>& out) {
  using K = typename KK::T;
  using V = typename VK::T;
  std::string name = std::string(KK::kName) + "/" + VK::kName;
  std::string py = std::string("M(2)+") + KK::kPyA + "+" + VK::kPyA + "+" + KK::kPyB + "+" + VK::kPyB;
  {
    std::map<K, V> m;
    m.emplace(KK::B_(), VK::B_());
    m.emplace(KK::A_(), VK::A_());
    out.push_back({name, py, Written(m, Canonical()), Written(m, DefaultHandle()), &Reencode<std::map<K, V>>});
  }
  if constexpr (kHashable<KK>) {
    std::unordered_map<K, V> h;
    h.emplace(KK::B_(), VK::B_());
    h.emplace(KK::A_(), VK::A_());
    out.push_back({name + " hashed", py, Written(h, Canonical()), Written(h, DefaultHandle()),
                   &Reencode<std::unordered_map<K, V>>});
  }
}

template <class KK, class... VK>
void AddMapCasesOfKey(std::vector<MatrixCase>& out, std::tuple<VK...>*) {
  (AddMapCases<KK, VK>(out), ...);
}

// Every case is exactly the peer's bytes, and the peer's bytes and this
// codec's iteration-order bytes both decode into the container's type and
// write again as the peer's bytes.
inline void ExpectMatchesThePeer(const std::vector<MatrixCase>& cases) {
  std::vector<std::string> exprs;
  for (const auto& c : cases) exprs.push_back(c.py);
  std::vector<std::string> want = PythonRun(kPeer, exprs);
  ASSERT_EQ(want.size(), cases.size()) << "python3-msgpack peer did not answer";
  for (size_t i = 0; i < cases.size(); ++i) {
    const MatrixCase& c = cases[i];
    EXPECT_EQ(Hex(c.canonical), want[i]) << c.name;
    EXPECT_EQ(Hex(c.reencode(Unhex(want[i]))), want[i]) << c.name << ", the peer's bytes";
    EXPECT_EQ(Hex(c.reencode(c.plain)), want[i]) << c.name << ", iteration order";
  }
}

// Every value kind under each of the key kinds.
template <class... KK>
void MapsOfKeyKindsMatchThePeer() {
  std::vector<MatrixCase> cases;
  (AddMapCasesOfKey<KK>(cases, static_cast<AllKinds*>(nullptr)), ...);
  size_t expected = ((std::tuple_size_v<AllKinds> * (kHashable<KK> ? 2 : 1)) + ...);
  ASSERT_EQ(cases.size(), expected);
  ExpectMatchesThePeer(cases);
}

}  // namespace fastpath_matrix
}  // namespace codec
