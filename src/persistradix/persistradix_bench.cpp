// Insert, point lookup and full iteration of 1M keys, beside std::map doing
// the same work on the same keys.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "persistradix/persistradix.h"

namespace {

// Builds the key set on the first call and hands the same vector to every later caller. The fixed
// seed makes runs comparable, and the trailing index makes each key unique, so no insert replaces
// another. The count, 1 << 20 = 1048576, must stay a power of two because the lookup benchmarks
// wrap their index with a mask.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    std::mt19937_64 rng(42);
    k.reserve(1 << 20);
    for (int i = 0; i < (1 << 20); ++i) {
      // Metric-name-like keys with shared prefixes.
      k.push_back("svc." + std::to_string(rng() % 64) + ".op." + std::to_string(rng() % 4096) + "." +
                  std::to_string(i));
    }
    return k;
  }();
  return keys;
}

void BM_RadixInsertTxn(benchmark::State& state) {
  const auto& keys = Keys();
  for (auto _ : state) {
    // Building and dropping the tree both fall inside the timed loop, as they do for the map in
    // BM_MapInsert, so the two figures cover the same work.
    auto txn = persistradix::Tree<int>::New().Txn();
    for (size_t i = 0; i < keys.size(); ++i) txn.Insert(keys[i], static_cast<int>(i));
    auto t = txn.Commit();
    benchmark::DoNotOptimize(t.Len());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_MapInsert(benchmark::State& state) {
  const auto& keys = Keys();
  for (auto _ : state) {
    std::map<std::string, int> m;
    for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// Built once and shared by the lookup and iteration benchmarks. They fetch it before their timed
// loop starts, so the build is not measured.
const persistradix::Tree<int>& BuiltTree() {
  static const persistradix::Tree<int> t = [] {
    auto txn = persistradix::Tree<int>::New().Txn();
    const auto& keys = Keys();
    for (size_t i = 0; i < keys.size(); ++i) txn.Insert(keys[i], static_cast<int>(i));
    return txn.Commit();
  }();
  return t;
}

const std::map<std::string, int>& BuiltMap() {
  static const std::map<std::string, int> m = [] {
    std::map<std::string, int> r;
    const auto& keys = Keys();
    for (size_t i = 0; i < keys.size(); ++i) r.emplace(keys[i], static_cast<int>(i));
    return r;
  }();
  return m;
}

void BM_RadixGet(benchmark::State& state) {
  const auto& keys = Keys();
  const auto& t = BuiltTree();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Get(keys[i]));
    // An odd step and a power-of-two size share no factor, so every key is visited before one
    // repeats, in a scattered order. The mask stands in for a modulo: 1048570 + 7919 = 1056489
    // wraps to 7913.
    i = (i + 7919) & (keys.size() - 1);
  }
}

void BM_MapGet(benchmark::State& state) {
  const auto& keys = Keys();
  const auto& m = BuiltMap();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    i = (i + 7919) & (keys.size() - 1);
  }
}

void BM_RadixIterate(benchmark::State& state) {
  const auto& t = BuiltTree();
  for (auto _ : state) {
    // The sum is handed to DoNotOptimize after the loop, so the compiler cannot drop the iteration
    // as unused.
    int64_t sum = 0;
    auto it = t.Root()->MakeIterator();
    while (auto l = it.Next()) sum += l->val;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * t.Len());
}

void BM_MapIterate(benchmark::State& state) {
  const auto& m = BuiltMap();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& [k, v] : m) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * m.size());
}

BENCHMARK(BM_RadixInsertTxn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadixGet);
BENCHMARK(BM_MapGet);
BENCHMARK(BM_RadixIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapIterate)->Unit(benchmark::kMillisecond);

}  // namespace
