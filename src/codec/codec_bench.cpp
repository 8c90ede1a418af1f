// Encode and decode speed of the codec beside msgpack-cxx on the same data.
#include <benchmark/benchmark.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <map>
#include <string>
#include <unordered_map>

#include "codec/codec.h"

namespace {

// Holds its text as opaque bytes: both methods copy without parsing, so malformed JSON would pass
// through unchanged and neither method returns an error.
struct Link {
  std::string json;
  base::Result<std::string> MarshalBinary() const { return json; }
  // The copy matters because b is only a view; json stays valid after the buffer behind it has
  // gone.
  base::Error UnmarshalBinary(std::string_view b) {
    json = std::string(b);
    return nullptr;
  }
};

// Resource is null until set, and MakeMpHandshake dereferences it, so MakeHandshake has to fill it
// in.
struct HandshakeRequest {
  std::string Service;
  std::string ServiceVersion;
  std::string ServiceID;
  std::string AccessToken;
  std::shared_ptr<Link> Resource;
  std::map<std::string, int64_t> Capabilities;
  std::map<std::string, std::string> Meta;
  CODEC_FIELDS(HandshakeRequest, CODEC_F(Service), CODEC_F(ServiceVersion), CODEC_F(ServiceID), CODEC_F(AccessToken),
               CODEC_F(Resource), CODEC_F(Capabilities), CODEC_F(Meta))
};

// The same record for msgpack-cxx, members in the order our encoder writes the keys.
struct MpHandshake {
  std::string AccessToken;
  std::map<std::string, int64_t> Capabilities;
  std::map<std::string, std::string> Meta;
  // Plain text here, where HandshakeRequest has a Link behind a pointer; this side therefore
  // measures no marshalling hook.
  std::string Resource;
  std::string Service;
  std::string ServiceID;
  std::string ServiceVersion;
  // The order of this argument list, not of the declarations above, decides the order in which the
  // keys are packed. A new field must be added here as well, or it is left out of the encoding.
  MSGPACK_DEFINE_MAP(AccessToken, Capabilities, Meta, Resource, Service, ServiceID, ServiceVersion)
};

// Builds the fixed record behind all the handshake benchmarks, so a change here shifts the figures
// of both libraries. ServiceID is not assigned and stays empty.
HandshakeRequest MakeHandshake() {
  HandshakeRequest h;
  h.Service = "tresk-secrets-gateway";
  h.ServiceVersion = "0.0.1";
  // 900 bytes is past the 255 that a one-byte length can express, so in MessagePack this string
  // needs a two-byte length.
  h.AccessToken = std::string(900, 't');
  h.Resource = std::make_shared<Link>(Link{
      "{\"id\":\"pool-1\",\"location\":{\"organization_id\":\"4f0c5c3e-8a4b-4d2e-9a57-3b0f2c6d1e11\",\"project_id\":"
      "\"9d1e2f3a-4b5c-6d7e-8f90-a1b2c3d4e5f6\",\"region\":{\"provider\":\"aws\",\"region\":\"us-east-1\"}},"
      "\"type\":\"secrets/gateway-pool\"}"});
  h.Capabilities = {{"credential-provider", 1}};
  h.Meta = {{"tresk-secrets-gateway_version", "0.1.5"},
            {"tresk-secrets-gateway_os", "linux"},
            {"tresk-secrets-gateway_node_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
            {"tresk-secrets-gateway_hostname", "gw-node-17.internal"}};
  return h;
}

// Copies from MakeHandshake instead of repeating the literals, which keeps the two libraries on
// the same values.
MpHandshake MakeMpHandshake() {
  HandshakeRequest h = MakeHandshake();
  MpHandshake m;
  m.AccessToken = h.AccessToken;
  m.Capabilities = h.Capabilities;
  m.Meta = h.Meta;
  m.Resource = h.Resource->json;
  m.Service = h.Service;
  m.ServiceID = h.ServiceID;
  m.ServiceVersion = h.ServiceVersion;
  return m;
}

// Gives 10000 distinct short pairs: i = 3 yields key-3 and value-21, and the last is key-9999 with
// value-69993. The map iterates in text order, so key-10 comes before key-2.
std::map<std::string, std::string> MakeMap() {
  std::map<std::string, std::string> m;
  for (int i = 0; i < 10000; ++i) m["key-" + std::to_string(i)] = "value-" + std::to_string(i * 7);
  return m;
}

void BM_Codec_EncodeHandshake(benchmark::State& st) {
  HandshakeRequest h = MakeHandshake();
  std::string out;
  // Built once outside the loop, so its construction is not timed; ResetBytes points it at out
  // again before each encode.
  codec::Encoder e(&out, codec::DefaultHandle());
  for (auto _ : st) {
    e.ResetBytes(&out);
    if (!e.Encode(h).ok()) st.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  // Takes the size left by the last pass as the size of every pass, which holds because the input
  // never changes and out must contain just one message. 1000 passes over 2000 bytes would count
  // as 2000000.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_Codec_EncodeHandshake);

void BM_MsgpackCxx_EncodeHandshake(benchmark::State& st) {
  MpHandshake h = MakeMpHandshake();
  msgpack::sbuffer buf;
  for (auto _ : st) {
    // pack appends, so without this the buffer would grow with each pass and the size read after
    // the loop would inflate the byte count.
    buf.clear();
    msgpack::pack(buf, h);
    benchmark::DoNotOptimize(buf.data());
  }
  // Counts this library's own encoded size. Should the two encodings differ in length, time per
  // iteration is the fairer comparison.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
}
BENCHMARK(BM_MsgpackCxx_EncodeHandshake);

void BM_Codec_EncodeMap10k(benchmark::State& st) {
  auto m = MakeMap();
  std::string out;
  codec::Encoder e(&out, codec::DefaultHandle());
  for (auto _ : st) {
    e.ResetBytes(&out);
    if (!e.Encode(m).ok()) st.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_Codec_EncodeMap10k);

// Canonical order: text keys sort as references to the map's keys, dynamic
// keys by their encodings.
void BM_Codec_EncodeMap10kCanonical(benchmark::State& st) {
  // An unordered map yields its keys in no useful order, so canonical encoding has real sorting to
  // do; MakeMap's own result would arrive already sorted.
  std::unordered_map<std::string, std::string> m;
  for (const auto& [k, v] : MakeMap()) m.emplace(k, v);
  codec::MsgpackHandle h;
  h.encode.Canonical = true;
  std::string out;
  codec::Encoder e(&out, h);
  for (auto _ : st) {
    e.ResetBytes(&out);
    if (!e.Encode(m).ok()) st.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_Codec_EncodeMap10kCanonical);

void BM_Codec_EncodeMap10kCanonicalDynamic(benchmark::State& st) {
  // Wrapping the keys in Value selects the dynamic key case. The conversion is done before the
  // loop and is not timed.
  codec::Value::Map m;
  for (const auto& [k, v] : MakeMap()) m.emplace(codec::Value(k), codec::Value(v));
  codec::MsgpackHandle h;
  h.encode.Canonical = true;
  std::string out;
  codec::Encoder e(&out, h);
  for (auto _ : st) {
    e.ResetBytes(&out);
    if (!e.Encode(m).ok()) st.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_Codec_EncodeMap10kCanonicalDynamic);

// A sequence decoded again into the same target: its storage is reused.
void BM_Codec_DecodeSlice10kReused(benchmark::State& st) {
  std::vector<std::string> src;
  for (const auto& [k, v] : MakeMap()) src.push_back(k);
  std::string in = *codec::Marshal(src, codec::DefaultHandle());
  // Declared outside the loop on purpose: the first pass fills it, and later passes decode over
  // the 10000 strings already there.
  std::vector<std::string> got;
  for (auto _ : st) {
    codec::Decoder d(std::string_view(in), codec::DefaultHandle());
    if (!d.Decode(got).ok()) st.SkipWithError("decode");
    benchmark::DoNotOptimize(got.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Codec_DecodeSlice10kReused);

void BM_MsgpackCxx_EncodeMap10k(benchmark::State& st) {
  auto m = MakeMap();
  msgpack::sbuffer buf;
  for (auto _ : st) {
    buf.clear();
    msgpack::pack(buf, m);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
}
BENCHMARK(BM_MsgpackCxx_EncodeMap10k);

void BM_Codec_DecodeHandshake(benchmark::State& st) {
  std::string in = *codec::Marshal(MakeHandshake(), codec::DefaultHandle());
  for (auto _ : st) {
    // A fresh target for each pass, so building and destroying the record is part of the measured
    // time.
    HandshakeRequest h;
    codec::Decoder d(std::string_view(in), codec::DefaultHandle());
    if (!d.Decode(h).ok()) st.SkipWithError("decode");
    benchmark::DoNotOptimize(h.AccessToken.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Codec_DecodeHandshake);

void BM_MsgpackCxx_DecodeHandshake(benchmark::State& st) {
  msgpack::sbuffer buf;
  msgpack::pack(buf, MakeMpHandshake());
  for (auto _ : st) {
    // Decoding takes two timed steps: unpack builds an object tree owned by oh, then as copies it
    // into the typed record. oh must stay alive until that copy is done. Bad input throws here,
    // whereas the codec reports it through ok().
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    MpHandshake h = oh.get().as<MpHandshake>();
    benchmark::DoNotOptimize(h.AccessToken.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
}
BENCHMARK(BM_MsgpackCxx_DecodeHandshake);

void BM_Codec_DecodeMap10k(benchmark::State& st) {
  std::string in = *codec::Marshal(MakeMap(), codec::DefaultHandle());
  for (auto _ : st) {
    // Starts empty each time, so every pass pays for inserting all 10000 entries, unlike the
    // reused vector above.
    std::map<std::string, std::string> m;
    codec::Decoder d(std::string_view(in), codec::DefaultHandle());
    if (!d.Decode(m).ok()) st.SkipWithError("decode");
    benchmark::DoNotOptimize(m.size());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Codec_DecodeMap10k);

void BM_MsgpackCxx_DecodeMap10k(benchmark::State& st) {
  msgpack::sbuffer buf;
  msgpack::pack(buf, MakeMap());
  for (auto _ : st) {
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    auto m = oh.get().as<std::map<std::string, std::string>>();
    benchmark::DoNotOptimize(m.size());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
}
BENCHMARK(BM_MsgpackCxx_DecodeMap10k);

void BM_Codec_DecodeMap10kDynamic(benchmark::State& st) {
  std::string in = *codec::Marshal(MakeMap(), codec::DefaultHandle());
  for (auto _ : st) {
    // The target names no key or value types, so they have to come from the input. The bytes are
    // the same as in BM_Codec_DecodeMap10k, which makes the gap between the two the cost of
    // dynamic values.
    codec::Value v;
    codec::Decoder d(std::string_view(in), codec::DefaultHandle());
    if (!d.Decode(v).ok()) st.SkipWithError("decode");
    benchmark::DoNotOptimize(v.map_value());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_Codec_DecodeMap10kDynamic);

}  // namespace
