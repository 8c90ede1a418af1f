// Shared by the fast-path matrix tests: every built-in element, key and value
// kind with two sample values and the python3-msgpack expressions that pack
// them. The map matrix is split over several files by key kind so that the
// compiler instantiates it in parallel.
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

// Dynamic values read text from a str item as a byte string (the handle's
// default): compare them by content.
template <class T>
T Norm(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    if (const Bytes* b = v.bytes_value()) return Value(b->str());
    return v;
  } else if constexpr (IsMapT<T>::value) {
    T out;
    for (const auto& [k, x] : v) out.emplace(Norm(k), Norm(x));
    return out;
  } else if constexpr (IsVectorT<T>::value) {
    T out;
    for (const auto& x : v) out.push_back(Norm(static_cast<typename IsVectorT<T>::Elem>(x)));
    return out;
  } else {
    return v;
  }
}

struct PeerCase {
  std::string name;
  std::string py;   // Python expression of the expected bytes
  std::string got;  // what this codec wrote
};

// Every key kind with every value kind: a two-entry map in canonical order is
// exactly the peer's bytes, as an ordered map and as a hashed one, and decodes
// back into the same map, from the peer's bytes and from a non-canonical write.
template <class KeyKinds>
void MapsOfKeyKindsMatchThePeer() {
  MsgpackHandle canon;
  canon.encode.Canonical = true;
  std::vector<PeerCase> cases;
  size_t expected = 0;
  ForEach<KeyKinds>([&](auto kk) {
    using KK = decltype(kk);
    expected += std::tuple_size_v<AllKinds> * (kHashable<KK> ? 2 : 1);
    ForEach<AllKinds>([&](auto vk) {
      using VK = decltype(vk);
      using K = typename KK::T;
      using V = typename VK::T;
      std::string name = std::string(KK::kName) + "/" + VK::kName;
      // Entries inserted b first: the canonical write must reorder them.
      std::map<K, V> m;
      m.emplace(KK::B_(), VK::B_());
      m.emplace(KK::A_(), VK::A_());
      std::string py = std::string("M(2)+") + KK::kPyA + "+" + VK::kPyA + "+" + KK::kPyB + "+" + VK::kPyB;
      cases.push_back({name, py, MustMarshal(m, canon)});
      if constexpr (kHashable<KK>) {
        std::unordered_map<K, V> h;
        h.emplace(KK::B_(), VK::B_());
        h.emplace(KK::A_(), VK::A_());
        cases.push_back({name + " hashed", py, MustMarshal(h, canon)});
        std::unordered_map<K, V> back;
        ASSERT_FALSE(Unmarshal(MustMarshal(h, DefaultHandle()), back, DefaultHandle())) << name;
        EXPECT_EQ(Norm(back), Norm(h)) << name;
      }
      std::map<K, V> back;
      ASSERT_FALSE(Unmarshal(MustMarshal(m, DefaultHandle()), back, DefaultHandle())) << name;
      EXPECT_EQ(Norm(back), Norm(m)) << name;
    });
  });
  ASSERT_EQ(cases.size(), expected);
  std::vector<std::string> exprs;
  for (const auto& c : cases) exprs.push_back(c.py);
  std::vector<std::string> want = PythonRun(kPeer, exprs);
  ASSERT_EQ(want.size(), cases.size()) << "python3-msgpack peer did not answer";
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Hex(cases[i].got), want[i]) << cases[i].name;

  // The peer's bytes decode into the typed maps (spot check over every key kind
  // with a text value and every value kind under a text key).
  size_t i = 0;
  ForEach<KeyKinds>([&](auto kk) {
    using KK = decltype(kk);
    ForEach<AllKinds>([&](auto vk) {
      using VK = decltype(vk);
      std::string bytes = Unhex(want[i]);
      i += kHashable<KK> ? 2 : 1;
      std::map<typename KK::T, typename VK::T> got;
      ASSERT_FALSE(Unmarshal(bytes, got, DefaultHandle())) << KK::kName << "/" << VK::kName;
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(got.begin()->first == KK::A_() && got.begin()->second == VK::A_()) << KK::kName << "/" << VK::kName;
    });
  });
}

}  // namespace fastpath_matrix
}  // namespace codec
