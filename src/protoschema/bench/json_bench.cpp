// Throughput of MarshalJSON and UnmarshalJSON on one large message: a record
// with a few thousand list elements, map entries, nested messages, times and
// a Struct. TRESK_JSON_BENCH_OUT names a file to receive the message's JSON
// (for the python3 json_format timing beside it, run_json_bench.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "protoschema/json.h"
#include "protoschema/testing/forms.pb.h"

namespace {

using protoschema::testing::Record;

// Gives the same record on each call, so runs can be compared.
Record Large() {
  Record r;
  r.set_id("record-0001");
  r.set_kind(Record::KIND_SERVICE);
  // One past 2^53 in magnitude, which a double cannot hold; the count below is the largest uint64.
  r.set_size(-9007199254740993);
  r.set_count(18446744073709551615ull);
  r.mutable_created_at()->set_seconds(1797544800);
  r.mutable_created_at()->set_nanos(123000000);
  r.mutable_ttl()->set_seconds(3600);
  for (int i = 0; i < 2000; ++i) {
    // Mixes two-byte UTF-8 characters with quotes, so the writer has to both validate and escape.
    r.add_group_ids("group-" + std::to_string(i) + "-\xc3\xa9t\xc3\xa9 \"quoted\"");
    auto* it = r.add_items();
    it->set_name("item name " + std::to_string(i));
    it->set_offset(-static_cast<int64_t>(i) * 1000003);
    it->set_exact_match(i % 2 == 0);
  }
  // 7919 shares no factor with 1000, so the label keys are 1000 distinct numbers in scattered
  // order. The integer keys run from -5000 to 25969.
  for (int i = 0; i < 1000; ++i) {
    (*r.mutable_labels())["label/" + std::to_string(i * 7919 % 1000)] = "value " + std::to_string(i);
    (*r.mutable_items_by_number())[i * 31 - 5000].set_name("n" + std::to_string(i));
  }
  auto* fields = r.mutable_extra()->mutable_fields();
  // Each member nests a Struct and a list; i * 1.25 is whole for every fourth i and has a fraction
  // otherwise.
  for (int i = 0; i < 500; ++i) {
    auto& v = (*fields)["key" + std::to_string(i)];
    auto* inner = v.mutable_struct_value()->mutable_fields();
    (*inner)["n"].set_number_value(i * 1.25);
    (*inner)["s"].set_string_value("text " + std::to_string(i));
    auto* list = (*inner)["l"].mutable_list_value();
    list->add_values()->set_bool_value(true);
    list->add_values()->set_null_value(google::protobuf::NULL_VALUE);
  }
  r.mutable_group()->set_id("nested");
  return r;
}

// Built on the first call and shared by both benchmarks, so building and the optional export
// happen once, outside the timed loops.
const Record& Message() {
  static const Record* r = [] {
    auto* m = new Record(Large());
    if (const char* out = std::getenv("TRESK_JSON_BENCH_OUT")) std::ofstream(out) << *protoschema::MarshalJSON(*m);
    return m;
  }();
  return *r;
}

void BM_MarshalJSON(benchmark::State& state) {
  const Record& r = Message();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = protoschema::MarshalJSON(r);
    bytes += json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalJSON)->Unit(benchmark::kMillisecond);

void BM_UnmarshalJSON(benchmark::State& state) {
  const std::string json = *protoschema::MarshalJSON(Message());
  for (auto _ : state) {
    // A new record per round, so its construction and destruction are part of the time measured.
    Record r;
    // The returned error is true when reading failed.
    if (protoschema::UnmarshalJSON(json, &r)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_UnmarshalJSON)->Unit(benchmark::kMillisecond);

}  // namespace
