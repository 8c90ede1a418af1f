// The maker's MessagePack codec.
//
// One codec trait per type, chosen at compile time in this order: self-coding
// types (CodecEncodeSelf/CodecDecodeSelf), points in time (codec::Time,
// base::SystemTime), Raw, RawExt, extensions registered on the handle for a
// declared type, types with a MarshalBinary/UnmarshalBinary pair, then by kind:
// bool, integers of every width, float, double, enumerations (as their
// underlying integer), text (std::string), byte strings (codec::Bytes,
// std::vector<uint8_t>, std::array<uint8_t, N>), dynamic values (codec::Value),
// references (std::unique_ptr, std::shared_ptr, std::optional; null is nil),
// sequences (std::vector, std::array, std::span; the last two keep their
// length), maps (std::map, std::unordered_map) and records (CODEC_FIELDS, see
// codec/record.h).
//
// A dynamic value receives an extension registered on the handle as a value of
// the registered type (Value::as<T>()), and maps and arrays as the handle's
// DecodeOptions::MapType / SliceType when set (TypeOf<T>()). Null references to
// an interface type are filled with the implementation given to Intf2Impl.
//
// Nil and empty differ on the wire: a std::vector or std::map is never nil
// (an empty one is 90 / 80); wrap it in std::optional to have a nil form.
//
//   codec::MsgpackHandle& h = codec::DefaultHandle();
//   std::string out;
//   codec::Encoder enc(&out, h);
//   base::Error err = enc.Encode(header);
//   codec::Decoder dec(&conn_reader, h);
//   err = dec.Decode(header);
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <concepts>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/handle.h"
#include "codec/record.h"
#include "codec/types.h"

namespace codec {

// ---------------------------------------------------------------------------
// Capabilities.
template <class T>
concept Selfer = requires(const T& c, T& m, Encoder& e, Decoder& d) {
  c.CodecEncodeSelf(e);
  m.CodecDecodeSelf(d);
};
template <class T>
concept BinaryMarshaler = requires(const T& c, T& m, std::string_view s) {
  c.MarshalBinary();
  { m.UnmarshalBinary(s) } -> std::convertible_to<base::Error>;
};
template <class T>
concept HasIsZero = requires(const T& c) {
  { c.IsZero() } -> std::convertible_to<bool>;
};

template <class T>
struct IsVectorT : std::false_type {};
template <class E, class A>
struct IsVectorT<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsStdArrayT : std::false_type {};
template <class E, size_t N>
struct IsStdArrayT<std::array<E, N>> : std::true_type {
  using Elem = E;
  static constexpr size_t kN = N;
};
// A view of elements it does not own (std::span): decoded in place, never
// resized, like a fixed array.
template <class T>
struct IsSpanT : std::false_type {};
template <class E, size_t N>
struct IsSpanT<std::span<E, N>> : std::true_type {
  using Elem = std::remove_cv_t<E>;
};
template <class T>
struct IsMapT : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapT<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Val = V;
  static constexpr bool kHashed = false;
};
template <class K, class V, class H, class E, class A>
struct IsMapT<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Val = V;
  static constexpr bool kHashed = true;
};
// A sequence written as a map of alternating keys and values.
template <class E>
struct MapBySlice : std::vector<E> {
  using std::vector<E>::vector;
  using codec_map_by_slice = E;
};
template <class T>
concept IsMapBySlice = requires { typename T::codec_map_by_slice; };

template <class T>
struct IsDurationT : std::false_type {};
template <class R, class P>
struct IsDurationT<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsRawPtrT : std::false_type {};
template <class T>
struct IsRawPtrT<T*> : std::true_type {
  using Pointee = T;
};

template <class T>
constexpr bool IsInteger() {
  return std::is_integral_v<T> && !std::is_same_v<T, bool>;
}

// Types the codec knows by kind; every other class or enumeration is a
// declared type that can carry an extension.
template <class T>
constexpr bool IsBuiltin() {
  return std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
         std::is_same_v<T, Raw> || std::is_same_v<T, RawExt> || std::is_same_v<T, Time> ||
         std::is_same_v<T, base::SystemTime> || std::is_same_v<T, Value> || IsVectorT<T>::value ||
         IsMapBySlice<T> || IsDurationT<T>::value || std::is_same_v<T, std::string_view> ||
         IsStdArrayT<T>::value || IsMapT<T>::value || RefTraits<T>::is_ref || IsRawPtrT<T>::value ||
         IsSpanT<T>::value;
}
template <class T>
constexpr bool IsNamed() {
  return (std::is_class_v<T> || std::is_enum_v<T>) && !IsBuiltin<T>();
}

template <class T>
struct StripRef {
  using type = T;
};
template <class T>
  requires(RefTraits<T>::is_ref)
struct StripRef<T> {
  using type = typename StripRef<typename RefTraits<T>::Pointee>::type;
};
template <class T>
struct StripRef<T*> {
  using type = typename StripRef<T>::type;
};

template <class>
inline constexpr bool kDependentFalse = false;

// Forward declarations of the per-kind workers.
template <class T>
void EncodeAny(Encoder& e, const T& v);
template <class T>
void DecodeInto(Decoder& d, T& v);
template <class T>
bool IsEmpty(const T& v, bool recursive);
template <class T>
void ZeroValue(T& v) {
  if constexpr (IsSpanT<T>::value) {
    for (auto& x : v) x = typename IsSpanT<T>::Elem{};  // the view stays; its elements are zeroed
  } else {
    v = T{};
  }
}
void EncodeRecord(Encoder& e, const RecordInfo& ri, const void* rec);
void DecodeRecord(Decoder& d, const RecordInfo& ri, void* rec);
bool IsEmptyRecord(const RecordInfo& ri, const void* rec, bool recursive);
bool IsZeroRecord(const RecordInfo& ri, const void* rec);
void EncodeDynamic(Encoder& e, const Value& v);
// Writes text, or a byte string with StringToRaw.
inline void EncodeText(Encoder& e, std::string_view s) {
  if (e.opts().StringToRaw)
    e.EncodeStringBytesRaw(s);
  else
    e.EncodeStringEnc(s);
}
// Raises the failure of a byte string arriving for a non-byte sequence.
[[noreturn]] void FailBytesIntoNonBytes(const std::string& type_name);
// Starts a sequence: an array gives its count, a map twice its entries.
int64_t SliceStart(Decoder& d, bool* is_array);

// ---------------------------------------------------------------------------
// Canonical key order.
template <class K>
bool CanonicalLess(const K& a, const K& b) {
  if constexpr (std::is_same_v<K, bool>) {
    return !a && b;
  } else if constexpr (std::is_floating_point_v<K>) {
    double x = a, y = b;
    if (x != x) return y == y;
    return x < y;
  } else if constexpr (IsInteger<K>() || std::is_enum_v<K> || IsDurationT<K>::value) {
    return a < b;
  } else if constexpr (std::is_same_v<K, std::string>) {
    return a < b;
  } else if constexpr (std::is_same_v<K, Time>) {
    return a < b;
  } else {
    static_assert(kDependentFalse<K>);
  }
}
template <class K>
constexpr bool kSortsByEncodedBytes =
    !(std::is_same_v<K, bool> || std::is_arithmetic_v<K> || std::is_enum_v<K> || std::is_same_v<K, std::string> ||
      std::is_same_v<K, Time> || IsDurationT<K>::value);

template <class K>
void EncodeMapKey(Encoder& e, const K& k) {
  if constexpr (std::is_same_v<K, std::string>)
    EncodeText(e, k);
  else
    EncodeAny(e, k);
}

// A key of a map written in canonical order, with the entry it belongs to.
// The sorting works on these, so it is compiled once per key type rather than
// once per map type (and, for the built-in key kinds, once in the library).
template <class K>
struct KeyRef {
  const K* key;
  const void* entry;
};

template <class K>
void SortCanonical(std::vector<KeyRef<K>>& refs) {
  std::sort(refs.begin(), refs.end(),
            [](const KeyRef<K>& a, const KeyRef<K>& b) { return CanonicalLess<K>(*a.key, *b.key); });
}
#define CODEC_BUILTIN_KEY_KINDS(X)                                                                               \
  X(bool) X(signed char) X(unsigned char) X(short) X(unsigned short) X(int) X(unsigned int) X(long)           \
  X(unsigned long) X(long long) X(unsigned long long) X(float) X(double) X(std::string)
#define CODEC_EXTERN_SORT(K) extern template void SortCanonical<K>(std::vector<KeyRef<K>>&);
CODEC_BUILTIN_KEY_KINDS(CODEC_EXTERN_SORT)
#undef CODEC_EXTERN_SORT

// The order of keys by their encoded bytes (unsigned, a proper prefix first),
// each span [offset, length) of `all` holding one key's encoding.
std::vector<size_t> OrderByBytes(std::string_view all, const std::vector<std::pair<size_t, size_t>>& spans);

// Encodes each key once, into one shared string, through a secondary encoder
// on the same handle that continues the encode's depth count; returns the
// order of the keys by their bytes.
template <class K>
std::vector<size_t> PreEncodeKeys(Encoder& e, const std::vector<KeyRef<K>>& refs, std::string& all,
                                  std::vector<std::pair<size_t, size_t>>& spans) {
  all.reserve(16 * refs.size());
  spans.resize(refs.size());
  struct Ctx {
    const std::vector<KeyRef<K>>* refs;
    std::vector<std::pair<size_t, size_t>>* spans;
  } ctx{&refs, &spans};
  Encoder sub(&all, const_cast<MsgpackHandle&>(e.handle()));
  sub.ContinueDepthOf(e);
  sub.MustRun(
      [](Encoder& se, const void* p) {
        const Ctx* c = static_cast<const Ctx*>(p);
        for (size_t i = 0; i < c->refs->size(); ++i) {
          size_t start = se.Written().size();
          EncodeAny(se, *(*c->refs)[i].key);
          (*c->spans)[i] = {start, se.Written().size() - start};
        }
      },
      &ctx);
  return OrderByBytes(all, spans);
}

template <class M>
void EncodeMap(Encoder& e, const M& m) {
  using K = typename IsMapT<M>::Key;
  using Entry = typename M::value_type;
  e.WriteMapStart(m.size());
  if (m.empty()) {
    e.WriteMapEnd();
    return;
  }
  e.DepthIncr();
  if (e.opts().Canonical) {
    std::vector<KeyRef<K>> refs;
    refs.reserve(m.size());
    for (const auto& kv : m) refs.push_back({&kv.first, &kv});
    if constexpr (kSortsByEncodedBytes<K>) {
      // Keys of other kinds sort by their encoded bytes.
      std::string all;
      std::vector<std::pair<size_t, size_t>> spans;
      for (size_t i : PreEncodeKeys(e, refs, all, spans)) {
        e.Asis(std::string_view(all).substr(spans[i].first, spans[i].second));
        EncodeAny(e, static_cast<const Entry*>(refs[i].entry)->second);
      }
    } else {
      SortCanonical(refs);
      for (const auto& r : refs) {
        EncodeMapKey(e, *r.key);
        EncodeAny(e, static_cast<const Entry*>(r.entry)->second);
      }
    }
  } else {
    for (const auto& kv : m) {
      EncodeMapKey(e, kv.first);
      EncodeAny(e, kv.second);
    }
  }
  e.WriteMapEnd();
  e.DepthDecr();
}

template <class E, class Seq>
void EncodeSeq(Encoder& e, const Seq& s) {
  e.WriteArrayStart(s.size());
  if (s.size() == 0) {
    e.WriteArrayEnd();
    return;
  }
  e.DepthIncr();
  for (const auto& x : s) EncodeAny<E>(e, x);
  e.WriteArrayEnd();
  e.DepthDecr();
}

// ---------------------------------------------------------------------------
// Encoding.
template <class T>
void EncodePlain(Encoder& e, const T& v) {
  if constexpr (BinaryMarshaler<T>) {
    auto r = v.MarshalBinary();
    if (!r.ok()) Fail(r.error());
    using R = std::decay_t<decltype(*r)>;
    if constexpr (std::is_same_v<R, Bytes>)
      e.EncodeStringBytesRaw(*r);
    else
      e.EncodeStringBytesRaw(std::string_view(*r));
  } else if constexpr (std::is_same_v<T, bool>) {
    e.EncodeBool(v);
  } else if constexpr (IsInteger<T>()) {
    if constexpr (std::is_signed_v<T>)
      e.EncodeInt(static_cast<int64_t>(v));
    else
      e.EncodeUint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    e.EncodeFloat32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    e.EncodeFloat64(v);
  } else if constexpr (std::is_enum_v<T>) {
    EncodePlain(e, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    EncodeText(e, v);
  } else if constexpr (IsDurationT<T>::value) {
    e.EncodeInt(static_cast<int64_t>(v.count()));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    e.EncodeStringBytesRaw(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    EncodeDynamic(e, v);
  } else if constexpr (RefTraits<T>::is_ref) {
    using P = typename RefTraits<T>::Pointee;
    if (!v) return e.EncodeNil();
    if constexpr (Record<P>) {
      if (e.opts().CheckCircularRef) {
        const void* addr = &*v;
        if (e.CircularAdd(addr)) Failf("circular reference found: # %d", reinterpret_cast<uintptr_t>(addr));
        EncodeAny<P>(e, *v);
        e.CircularRemove(addr);
        return;
      }
    }
    EncodeAny<P>(e, *v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (!v) return e.EncodeNil();
    EncodeText(e, std::string_view(v));
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    EncodeText(e, std::string_view(v));
  } else if constexpr (IsRawPtrT<T>::value) {
    if (!v) return e.EncodeNil();
    EncodeAny<std::remove_cv_t<typename IsRawPtrT<T>::Pointee>>(e, *v);
  } else if constexpr (IsMapBySlice<T>) {
    if (v.size() % 2) Failf("mapBySlice requires even slice length, but got %v", v.size());
    e.WriteMapStart(v.size() / 2);
    if (!v.empty()) {
      e.DepthIncr();
      for (const auto& x : v) EncodeAny<typename T::codec_map_by_slice>(e, x);
      e.DepthDecr();
    }
    e.WriteMapEnd();
  } else if constexpr (IsVectorT<T>::value) {
    using E = typename IsVectorT<T>::Elem;
    if constexpr (std::is_same_v<E, uint8_t>)
      e.EncodeStringBytesRaw(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    else
      EncodeSeq<E>(e, v);
  } else if constexpr (IsStdArrayT<T>::value) {
    using E = typename IsStdArrayT<T>::Elem;
    if constexpr (std::is_same_v<E, uint8_t>)
      e.EncodeStringBytesRaw(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    else
      EncodeSeq<E>(e, v);
  } else if constexpr (IsSpanT<T>::value) {
    using E = typename IsSpanT<T>::Elem;
    if constexpr (std::is_same_v<E, uint8_t>)
      e.EncodeStringBytesRaw(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    else
      EncodeSeq<E>(e, v);
  } else if constexpr (IsMapT<T>::value) {
    EncodeMap(e, v);
  } else if constexpr (Record<T>) {
    EncodeRecord(e, RecordInfoOf<T>(), &v);
  } else {
    static_assert(kDependentFalse<T>, "type not supported by the codec");
  }
}

template <class T>
void EncodeAny(Encoder& e, const T& v) {
  if constexpr (Selfer<T>) {
    v.CodecEncodeSelf(e);
  } else if constexpr (std::is_same_v<T, Time>) {
    e.EncodeTime(v);
  } else if constexpr (std::is_same_v<T, base::SystemTime>) {
    e.EncodeTime(Time::FromSystem(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    e.RawBytes(v);
  } else if constexpr (std::is_same_v<T, RawExt>) {
    e.EncodeRawExt(v);
  } else {
    if constexpr (IsNamed<T>()) {
      if (e.handle().HasExts()) {
        if (const ExtEntry* x = e.handle().FindExt(TypeId<T>())) {
          e.EncodeExt(&v, x->tag, x->ext.get());
          return;
        }
      }
    }
    EncodePlain(e, v);
  }
}

// ---------------------------------------------------------------------------
// Decoding (the stream's next value is not nil unless stated).
template <class T>
constexpr bool kIsOwningPtr = false;
template <class T, class D>
constexpr bool kIsOwningPtr<std::unique_ptr<T, D>> = std::is_same_v<D, std::default_delete<T>>;
template <class T>
constexpr bool kIsOwningPtr<std::shared_ptr<T>> = true;

template <class E>
void DecodeElem(Decoder& d, E& x) {
  if constexpr (ImmutableKind<E>()) {
    E tmp{};
    DecodeInto(d, tmp);
    x = tmp;
  } else {
    DecodeInto(d, x);
  }
}

// Element kinds of the built-in sequence decoders: for them a byte string in
// the stream is refused by the container start ("only encoded map or array
// ..."), for every other element kind by the byte-string check.
template <class E>
constexpr bool kBuiltinElem = std::is_arithmetic_v<E> || std::is_same_v<E, std::string> || std::is_same_v<E, Value>;

template <class E, class Seq>
void RefuseBytesForSeq(Decoder& d) {
  if constexpr (!kBuiltinElem<E>) {
    ValueType ct = d.ContainerType();
    if (ct == ValueType::Bytes || ct == ValueType::String) FailBytesIntoNonBytes(TypeName<Seq>());
  }
}

// Decodes the n elements of a sequence into v, appending those beyond its
// length. Elements below `stale` are decoded into as they are; those from
// `stale` on hold old values the sequence does not reuse, and start from the
// zero value like appended ones.
template <class E, class A>
void DecodeSeqElems(Decoder& d, std::vector<E, A>& v, size_t n, size_t stale) {
  for (size_t j = 0; j < n; ++j) {
    bool nil = d.TryDecodeAsNil();
    if (j >= v.size()) {
      if (v.size() == v.capacity())
        v.reserve(static_cast<size_t>(GrowCap(static_cast<int64_t>(v.capacity()), sizeof(E), 1)));
      v.emplace_back();
    } else if (j >= stale && !nil) {
      v[j] = E{};
    }
    if (nil) {
      v[j] = E{};
    } else if constexpr (std::is_same_v<E, bool>) {
      bool tmp = false;
      DecodeInto(d, tmp);
      v[j] = tmp;
    } else {
      if constexpr (!ImmutableKind<E>() && !kBuiltinElem<E>) {
        // Elements of declared types may start from their zero value; the
        // built-in kinds are always decoded into.
        if (d.opts().SliceElementReset) v[j] = E{};
      }
      DecodeElem(d, v[j]);
    }
  }
}

// A sequence of n elements whose room v already holds is decoded in place:
// its elements are decoded into. One of more elements than v's capacity gets
// new storage (capped before its elements arrive): elements of the built-in
// kinds start there from zero, those of declared types (records, containers)
// carry their old values over and are decoded into. Either way v changes
// length only once the whole sequence has decoded: after a failure it keeps its
// length and storage, and holds the elements already decoded into that storage.
template <class E, class A>
void DecodeSeq(Decoder& d, std::vector<E, A>& v) {
  RefuseBytesForSeq<E, std::vector<E, A>>(d);
  bool is_array = true;
  int64_t n = SliceStart(d, &is_array);
  if (n <= 0) {  // MessagePack has no open-ended containers; nil reads as empty
    v.clear();
    return;
  }
  d.DepthIncr();
  const size_t count = static_cast<size_t>(n);
  const size_t old_len = v.size();
  size_t len = count;  // the length the storage is cut to before the elements
  if (count > v.capacity()) {
    Decoder::FirstAlloc first(d);
    len = static_cast<size_t>(first.Take(n, KindSize<E>()));
    if (len > v.capacity()) {
      std::vector<E, A> fresh(v.get_allocator());
      fresh.reserve(len);
      size_t carried = 0;
      if constexpr (!ImmutableKind<E>() && !kBuiltinElem<E>) {
        carried = std::min(old_len, len);
        for (size_t i = 0; i < carried; ++i) {
          if constexpr (std::is_copy_constructible_v<E>)
            fresh.push_back(v[i]);
          else
            fresh.push_back(std::move(v[i]));
        }
      }
      fresh.resize(len);
      try {
        DecodeSeqElems(d, fresh, count, len);
      } catch (...) {
        if constexpr (!std::is_copy_constructible_v<E>) {
          for (size_t i = 0; i < carried; ++i) v[i] = std::move(fresh[i]);
        }
        throw;
      }
      v.swap(fresh);
      d.DepthDecr();
      return;
    }
  }
  // The storage is reused, cut to len: elements beyond it are appended as zero
  // values, also where the storage still holds old ones.
  if (len > old_len) v.resize(len);
  try {
    DecodeSeqElems(d, v, count, len);
  } catch (...) {
    if (v.size() > old_len) v.resize(old_len);
    throw;
  }
  v.resize(count);
  d.DepthDecr();
}

// Fills n elements in place: a target that cannot change length (a fixed
// array, a span) keeps it; surplus stream elements are skipped, or fail with
// ErrorIfNoArrayExpand; elements the stream does not reach keep their values.
template <class E, class Seq>
void DecodeInPlace(Decoder& d, E* a, size_t len) {
  ValueType ct = d.ContainerType();
  if (ct == ValueType::Bytes || ct == ValueType::String) {
    if constexpr (std::is_same_v<E, uint8_t>) {
      d.DecodeBytesIntoFixed(reinterpret_cast<char*>(a), len);
      return;
    } else {
      RefuseBytesForSeq<E, Seq>(d);
    }
  }
  bool is_array = true;
  int64_t n = SliceStart(d, &is_array);
  if (n <= 0) return;
  d.DepthIncr();
  for (uint64_t j = 0; j < static_cast<uint64_t>(n); ++j) {
    if (j >= len) {
      // Refused before the surplus element is looked at, so the error names
      // the position where it begins.
      if (d.opts().ErrorIfNoArrayExpand) Failf("cannot expand array len during decode from %v to %v", len, j + 1);
      if (!d.TryDecodeAsNil()) d.Swallow();
      continue;
    }
    if (d.TryDecodeAsNil()) {
      a[j] = E{};
      continue;
    }
    if constexpr (!ImmutableKind<E>() && !kBuiltinElem<E>) {
      if (d.opts().SliceElementReset) a[j] = E{};
    }
    DecodeElem(d, a[j]);
  }
  d.DepthDecr();
}

template <class E, size_t N>
void DecodeFixed(Decoder& d, std::array<E, N>& a) {
  DecodeInPlace<E, std::array<E, N>>(d, a.data(), N);
}

// Keys that compare equal but differ in their bits (-0 and +0): the later key
// replaces the stored one, as it does for the value, once the value is stored.
template <class M, class K>
void UpdateEqualKey(M& m, typename M::iterator it, const K& key) {
  if constexpr (std::is_floating_point_v<K>) {
    if (std::signbit(it->first) != std::signbit(key)) {
      auto node = m.extract(it);
      node.key() = key;
      m.insert(std::move(node));
    }
  }
}

// Stores an entry, replacing the value (and, for -0 and +0, the key) of an
// equal key.
template <class M, class K, class V>
void StoreEntry(M& m, K&& key, V&& val) {
  using Key = std::remove_cvref_t<K>;
  typename M::iterator it;
  bool replaced = false;
  if constexpr (IsMapT<M>::kHashed) {
    if constexpr (std::is_floating_point_v<Key>) {
      auto [at, inserted] = m.insert_or_assign(key, std::forward<V>(val));
      it = at;
      replaced = !inserted;
    } else {
      m.insert_or_assign(std::forward<K>(key), std::forward<V>(val));
      return;
    }
  } else {
    // Streams written from ordered maps come in key order: insert at the end.
    size_t before = m.size();
    if constexpr (std::is_floating_point_v<Key>) {
      it = m.try_emplace(m.end(), key, std::forward<V>(val));
    } else {
      it = m.try_emplace(m.end(), std::forward<K>(key), std::forward<V>(val));
    }
    replaced = m.size() == before;
    if (replaced) it->second = std::forward<V>(val);
  }
  if constexpr (std::is_floating_point_v<Key>) {
    if (replaced) UpdateEqualKey(m, it, key);
  }
}

// The entry under the key, made with a zero value when the key is new.
template <class M, class K>
typename M::iterator EmplaceKey(M& m, K&& key) {
  if constexpr (IsMapT<M>::kHashed)
    return m.try_emplace(std::forward<K>(key)).first;
  else
    return m.try_emplace(m.end(), std::forward<K>(key));  // streams from ordered maps come in key order
}

// A dynamic key holding a list, a map, a raw extension or a typed container
// cannot be hashed: the key fails at the first map operation that would use
// it. An ordered map holds one NaN key; a second one would merge with it (NaN
// equals no key), so it fails instead.
std::string UnhashableKeyType(const Value& key);  // empty for a key that can be hashed
bool HoldsNaN(const Value& key);
template <class M>
void CheckDynamicKey(const M& m, const Value& key) {
  switch (key.kind()) {
    case Value::Kind::Array:
    case Value::Kind::Map:
    case Value::Kind::Ext:
    case Value::Kind::Typed:
      if (std::string type = UnhashableKeyType(key); !type.empty()) Failf("hash of unhashable type %s", type);
      break;
    default:
      break;
  }
  if constexpr (!IsMapT<M>::kHashed) {
    if (HoldsNaN(key) && m.find(key) != m.end())
      Failf("NaN map key cannot be stored twice in an ordered map: %s", TypeName<M>());
  }
}

// Reads entries into the map it is given, which it never clears. An entry
// whose value fails is not stored. Values of the kinds decoded into (dynamic
// values, containers, records) are decoded into the value already stored under
// their key, unless MapValueReset (or InterfaceReset, for dynamic values) is
// set.
template <class M>
void DecodeMap(Decoder& d, M& m) {
  using K = typename IsMapT<M>::Key;
  using V = typename IsMapT<M>::Val;
  int64_t n = d.ReadMapStart();
  if (n <= 0) return;
  const DecodeOptions& o = d.opts();
  Decoder::FirstAlloc first(d);
  if constexpr (IsMapT<M>::kHashed) {
    if (m.empty()) m.reserve(static_cast<size_t>(first.Take(n, KindSize<K>() + KindSize<V>())));
  }
  d.DepthIncr();
  bool reuse = !ImmutableKind<V>() && !o.MapValueReset;
  if constexpr (std::is_same_v<V, Value>) reuse = reuse && !o.InterfaceReset;
  for (int64_t j = 0; j < n; ++j) {
    K key{};
    if constexpr (std::is_same_v<K, std::string>) {
      key = std::string(d.DecodeStringAsBytes());  // text keys never go through the intern map
    } else if constexpr (std::is_same_v<K, Value>) {
      d.DecodeValue(key);
      if (const Bytes* b = key.bytes_value()) key = Value(d.KeyString(b->view()));
    } else {
      DecodeInto(d, key);
    }
    auto check_key = [&] {
      if constexpr (std::is_same_v<K, Value>) CheckDynamicKey(m, key);
    };
    if constexpr (std::is_floating_point_v<K> && !IsMapT<M>::kHashed) {
      // An ordered map cannot hold a NaN key: it compares equal to every key.
      if (key != key) Failf("NaN map key cannot be stored in an ordered map: %s", TypeName<M>());
    }
    if (d.TryDecodeAsNil()) {
      check_key();
      if (o.DeleteOnNilMapValue)
        m.erase(key);
      else
        StoreEntry(m, std::move(key), V{});
      continue;
    }
    if (reuse) {
      check_key();
      size_t before = m.size();
      // An equal float key (-0 for +0) takes the new bits once the value is in.
      [[maybe_unused]] const std::conditional_t<std::is_floating_point_v<K>, K, char> equal_key = [&] {
        if constexpr (std::is_floating_point_v<K>)
          return key;
        else
          return '\0';
      }();
      auto it = EmplaceKey(m, std::move(key));
      if (m.size() == before) {
        DecodeInto(d, it->second);
        if constexpr (std::is_floating_point_v<K>) UpdateEqualKey(m, it, equal_key);
      } else {
        // A new entry is decoded in place and taken out again if its value fails.
        try {
          DecodeInto(d, it->second);
        } catch (...) {
          m.erase(it);
          throw;
        }
      }
      continue;
    }
    // A fresh value, decoded apart so that nested maps keep small frames.
    [&]() __attribute__((noinline)) {
      V tmp{};
      DecodeInto(d, tmp);
      check_key();
      StoreEntry(m, std::move(key), std::move(tmp));
    }();
  }
  d.DepthDecr();
}

template <class T>
void DecodePlain(Decoder& d, T& v) {
  if constexpr (BinaryMarshaler<T>) {
    std::string_view b = d.DecodeStringAsBytes();
    if (base::Error err = v.UnmarshalBinary(b)) Fail(err);
  } else if constexpr (std::is_same_v<T, bool>) {
    v = d.DecodeBool();
  } else if constexpr (IsInteger<T>()) {
    if constexpr (std::is_signed_v<T>)
      v = static_cast<T>(CheckInt(d.DecodeInt64(), sizeof(T) * 8));
    else
      v = static_cast<T>(CheckUint(d.DecodeUint64(), sizeof(T) * 8));
  } else if constexpr (std::is_same_v<T, float>) {
    v = static_cast<float>(CheckFloat32(d.DecodeFloat64()));
  } else if constexpr (std::is_same_v<T, double>) {
    v = d.DecodeFloat64();
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    DecodePlain(d, u);
    v = static_cast<T>(u);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = d.DecodeString();
  } else if constexpr (IsDurationT<T>::value) {
    using R = typename T::rep;
    static_assert(std::is_integral_v<R>, "durations are coded as integer counts");
    v = T(static_cast<R>(CheckInt(d.DecodeInt64(), sizeof(R) * 8)));
  } else if constexpr (IsMapBySlice<T>) {
    DecodeSeq(d, static_cast<std::vector<typename T::codec_map_by_slice>&>(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    d.DecodeBytes(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    d.DecodeValue(v);
  } else if constexpr (RefTraits<T>::is_ref) {
    using P = typename RefTraits<T>::Pointee;
    if constexpr (kIsOwningPtr<T>) {
      // A null reference to an interface type gets the handle's implementation.
      if (!v && d.handle().HasImpls()) {
        if (auto make = d.handle().FindImpl(TypeId<P>())) v.reset(static_cast<P*>(make()));
      }
    }
    if constexpr (std::is_abstract_v<P>) {
      if (!v) Failf("cannot decode into a null %s: no implementation registered", TypeName<P>());
      DecodeInto(d, *v);
    } else if constexpr (IsMapT<P>::value || IsVectorT<P>::value || IsMapBySlice<P>) {
      if (v) return DecodeInto(d, *v);
      // A container made for a null reference is handed over only once it
      // has decoded whole: after a failure the reference is still null.
      T made;
      DecodeInto(d, *RefTraits<T>::Get(made, true));
      v = std::move(made);
    } else {
      DecodeInto(d, *RefTraits<T>::Get(v, true));
    }
  } else if constexpr (IsRawPtrT<T>::value) {
    if (!v) Failf("cannot decode into value of kind: ptr, type: %s, <nil>", TypeName<T>());
    DecodeInto(d, *v);
  } else if constexpr (IsVectorT<T>::value) {
    using E = typename IsVectorT<T>::Elem;
    if constexpr (std::is_same_v<E, uint8_t>) {
      std::string tmp;
      if (!d.DecodeBytesInto(tmp)) {
        v.clear();
        return;
      }
      v.assign(tmp.begin(), tmp.end());
    } else {
      DecodeSeq(d, v);
    }
  } else if constexpr (IsStdArrayT<T>::value) {
    DecodeFixed(d, v);
  } else if constexpr (IsSpanT<T>::value) {
    static_assert(!std::is_const_v<typename T::element_type>, "cannot decode into a span of const elements");
    DecodeInPlace<typename IsSpanT<T>::Elem, T>(d, v.data(), v.size());
  } else if constexpr (IsMapT<T>::value) {
    DecodeMap(d, v);
  } else if constexpr (Record<T>) {
    DecodeRecord(d, RecordInfoOf<T>(), &v);
  } else {
    static_assert(kDependentFalse<T>, "type not supported by the codec");
  }
}

template <class T>
void DecodeInto(Decoder& d, T& v) {
  if constexpr (Selfer<T>) {
    v.CodecDecodeSelf(d);
  } else if constexpr (std::is_same_v<T, Time>) {
    v = d.DecodeTime();
  } else if constexpr (std::is_same_v<T, base::SystemTime>) {
    Time t = d.DecodeTime();
    if (t.IsZero()) {
      v = base::SystemTime{};
      return;
    }
    auto r = t.ToSystem();
    if (!r.ok()) Fail(r.error());
    v = *r;
  } else if constexpr (std::is_same_v<T, Raw>) {
    std::string_view b = d.NextValueBytes();
    v = Raw(Bytes(b));
  } else if constexpr (std::is_same_v<T, RawExt>) {
    d.DecodeExt(&v, 0, nullptr);
  } else {
    if constexpr (IsNamed<T>()) {
      if (d.handle().HasExts()) {
        if (const ExtEntry* x = d.handle().FindExt(TypeId<T>())) {
          if (!x->ext) Failf("no extension registered for the tag %v", x->tag);
          d.DecodeExt(&v, x->tag, x->ext.get());
          return;
        }
      }
    }
    DecodePlain(d, v);
  }
}

// ---------------------------------------------------------------------------
// Emptiness ("omitempty") and equality with the zero value.
template <class T>
bool IsEmpty(const T& v, bool recursive) {
  if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, base::SystemTime>) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (IsDurationT<T>::value) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, Raw> ||
                       IsVectorT<T>::value || IsMapT<T>::value || IsMapBySlice<T> || IsSpanT<T>::value) {
    return v.size() == 0;
  } else if constexpr (IsStdArrayT<T>::value) {
    return IsStdArrayT<T>::kN == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    if (v.is_nil()) return true;
    if (!recursive) return false;
    switch (v.kind()) {
      case Value::Kind::Int: return *v.int_value() == 0;
      case Value::Kind::Uint: return *v.uint_value() == 0;
      case Value::Kind::Float32: return *v.float32_value() == 0;
      case Value::Kind::Float64: return *v.float64_value() == 0;
      case Value::Kind::Bool: return !*v.bool_value();
      case Value::Kind::String: return v.string_value()->empty();
      case Value::Kind::Bytes: return v.bytes_value()->empty();
      case Value::Kind::Array: return v.array_value()->empty();
      case Value::Kind::Map: return v.map_value()->empty();
      case Value::Kind::Time: return v.time_value()->IsZero();
      default: return false;
    }
  } else if constexpr (RefTraits<T>::is_ref || IsRawPtrT<T>::value) {
    if (!v) return true;
    if (!recursive) return false;
    return IsEmpty(*v, recursive);
  } else if constexpr (Record<T>) {
    return IsEmptyRecord(RecordInfoOf<T>(), &v, recursive);
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T>
constexpr bool IsComparable() {
  return std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
         IsDurationT<T>::value || std::is_same_v<T, Time> || std::is_same_v<T, base::SystemTime> || RefTraits<T>::is_ref ||
         IsRawPtrT<T>::value || Record<T> || (IsStdArrayT<T>::value && !Record<T>);
}

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || IsDurationT<T>::value) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, base::SystemTime>) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (RefTraits<T>::is_ref || IsRawPtrT<T>::value) {
    return !v;
  } else if constexpr (Record<T>) {
    return IsZeroRecord(RecordInfoOf<T>(), &v);
  } else if constexpr (IsStdArrayT<T>::value) {
    using E = typename IsStdArrayT<T>::Elem;
    if constexpr (IsComparable<E>()) {
      for (const auto& x : v)
        if (!IsZeroValue(x)) return false;
      return true;
    } else {
      return false;
    }
  } else {
    return false;
  }
}

template <class M>
constexpr bool (*ZeroTestFor())(const void*) {
  if constexpr (HasIsZero<M>)
    return [](const void* p) { return IsEmpty(*static_cast<const M*>(p), false); };
  else if constexpr (IsComparable<M>())
    return [](const void* p) { return IsZeroValue(*static_cast<const M*>(p)); };
  else
    return nullptr;
}

template <class M>
const FieldOps* OpsFor() {
  static const FieldOps ops = {
      [](Encoder& e, const void* p) { EncodeAny(e, *static_cast<const M*>(p)); },
      [](Decoder& d, void* p) { DecodeInto(d, *static_cast<M*>(p)); },
      [](const void* p, bool recursive) { return IsEmpty(*static_cast<const M*>(p), recursive); },
      ZeroTestFor<M>(),
      [](void* p) { ZeroValue(*static_cast<M*>(p)); },
      Record<M> || std::is_same_v<M, Value> || RefTraits<M>::is_ref || IsRawPtrT<M>::value ||
          IsStdArrayT<M>::value || IsMapT<M>::value || IsVectorT<M>::value || IsMapBySlice<M> || IsSpanT<M>::value,
  };
  return &ops;
}

// ---------------------------------------------------------------------------
// Public entry points.
template <class T>
base::Error Encoder::Encode(const T& v) {
  return Run([](Encoder& e, const void* p) { EncodeAny(e, *static_cast<const T*>(p)); }, &v);
}
template <class T>
void Encoder::MustEncode(const T& v) {
  MustRun([](Encoder& e, const void* p) { EncodeAny(e, *static_cast<const T*>(p)); }, &v);
}
template <class T>
base::Error Decoder::Decode(T& target) {
  return Run([](Decoder& d, void* p) { DecodeInto(d, *static_cast<T*>(p)); }, &target,
             [](void* p) { ZeroValue(*static_cast<T*>(p)); });
}
template <class T>
base::Error Decoder::Decode(T* target) {
  if (target) return Decode(*target);
  return Run(
      [](Decoder&, void*) { Failf("cannot decode into value of kind: ptr, type: *%s, <nil>", TypeName<T>()); },
      nullptr, [](void*) {});
}
template <class T>
void Decoder::MustDecode(T& target) {
  MustRun([](Decoder& d, void* p) { DecodeInto(d, *static_cast<T*>(p)); }, &target,
          [](void* p) { ZeroValue(*static_cast<T*>(p)); });
}

template <class T>
base::Result<std::string> Marshal(const T& v, MsgpackHandle& h) {
  std::string out;
  Encoder e(&out, h);
  if (base::Error err = e.Encode(v)) return err;
  return out;
}
template <class T>
base::Error Unmarshal(std::string_view data, T& target, MsgpackHandle& h) {
  Decoder d(data, h);
  return d.Decode(target);
}

// ---------------------------------------------------------------------------
// Typed dynamic values.
template <class T>
const TypedValue::Ops* TypeOf() {
  static_assert(std::is_default_constructible_v<T>, "a typed dynamic value needs a default value");
  static const TypedValue::Ops ops = {
      TypeId<T>(),
      [] { return TypeName<T>(); },
      []() -> std::shared_ptr<void> { return std::make_shared<T>(); },
      [](const void* p) -> std::shared_ptr<void> {
        if constexpr (std::is_copy_constructible_v<T>) return std::make_shared<T>(*static_cast<const T*>(p));
        else return std::make_shared<T>();
      },
      [](const void* a, const void* b) -> int {
        if constexpr (requires(const T& x) { x < x; }) {
          const T& x = *static_cast<const T*>(a);
          const T& y = *static_cast<const T*>(b);
          return x < y ? -1 : (y < x ? 1 : 0);
        } else {
          return a == b ? 0 : (std::less<const void*>()(a, b) ? -1 : 1);
        }
      },
      [](Encoder& e, const void* p) { EncodeAny(e, *static_cast<const T*>(p)); },
      [](Decoder& d, void* p) { DecodeInto(d, *static_cast<T*>(p)); },
      IsMapT<T>::value,
      IsVectorT<T>::value,
  };
  return &ops;
}

template <class Intf, class Impl>
base::Error MsgpackHandle::Intf2Impl() {
  static_assert(std::is_base_of_v<Intf, Impl>, "Intf2Impl: the implementation must derive from the interface");
  static_assert(std::has_virtual_destructor_v<Intf>, "Intf2Impl: the interface needs a virtual destructor");
  void* (*make)() = [] { return static_cast<void*>(static_cast<Intf*>(new Impl())); };
  for (auto& e : impls_) {
    if (e.intf == TypeId<Intf>()) {
      e.make = make;
      return nullptr;
    }
  }
  impls_.push_back(ImplEntry{TypeId<Intf>(), make});
  return nullptr;
}

template <class Intf>
base::Error MsgpackHandle::Intf2ImplClear() {
  for (auto& e : impls_)
    if (e.intf == TypeId<Intf>()) e.make = nullptr;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Extension registration.
template <class T>
class TypedExt : public Ext {
 public:
  TypedExt(std::function<base::Result<Bytes>(const T&)> enc, std::function<base::Error(T&, std::string_view)> dec)
      : enc_(std::move(enc)), dec_(std::move(dec)) {}
  base::Result<Bytes> WriteExt(const void* v) override { return enc_(*static_cast<const T*>(v)); }
  base::Error ReadExt(void* dst, std::string_view data) override { return dec_(*static_cast<T*>(dst), data); }

 private:
  std::function<base::Result<Bytes>(const T&)> enc_;
  std::function<base::Error(T&, std::string_view)> dec_;
};

template <class T>
base::Error MsgpackHandle::SetExt(uint64_t tag, std::shared_ptr<codec::Ext> ext) {
  using S = typename StripRef<T>::type;
  if constexpr (std::is_same_v<S, Time> || std::is_same_v<S, base::SystemTime> || std::is_same_v<S, Raw> ||
                std::is_same_v<S, RawExt>) {
    return nullptr;
  } else if constexpr (!IsNamed<S>() || std::is_abstract_v<S>) {
    // An abstract class is an interface: no value of it exists to code.
    return base::New(
        base::Sprintf("codec.Handle.SetExt: Takes named type, not a pointer or interface: %v", TypeName<S>()));
  } else {
    const TypedValue::Ops* ops = nullptr;
    if constexpr (std::is_default_constructible_v<S>) ops = TypeOf<S>();
    for (auto& e : exts_) {
      if (e.rtid == TypeId<S>()) {
        e.tag = tag;
        e.ext = std::move(ext);
        e.ops = ops;
        return nullptr;
      }
    }
    exts_.push_back(ExtEntry{TypeId<S>(), tag, std::move(ext), TypeName<S>(), ops});
    return nullptr;
  }
}

template <class T>
base::Error MsgpackHandle::AddExt(uint64_t tag, std::function<base::Result<Bytes>(const T&)> enc,
                                  std::function<base::Error(T&, std::string_view)> dec) {
  if (!enc || !dec) return SetExt<T>(tag, nullptr);
  return SetExt<T>(tag, std::make_shared<TypedExt<T>>(std::move(enc), std::move(dec)));
}

}  // namespace codec
