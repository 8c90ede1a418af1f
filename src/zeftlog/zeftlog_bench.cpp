#include <benchmark/benchmark.h>

#include "zeftlog/zeftlog.h"

namespace {

// One info line with four pairs, through a derived logger with implied pairs,
// composed in full and handed to a writer that keeps nothing.
void BM_InfoLineFourPairs(benchmark::State& state) {
  auto log = zeftlog::New({.Name = "tresk-secrets-gateway",
                           .Output = std::make_shared<base::DiscardWriter>(),
                           .IncludeLocation = true});
  auto err = base::New("failed to connect: timeout");
  for (auto _ : state) {
    log->Info("request handled", "method", "Create", "secret_id", "3f2b6a0e-8c1d-4e7a", "attempt", 3, "error", err);
  }
}
BENCHMARK(BM_InfoLineFourPairs);

// A line below the level: only the level test.
void BM_FilteredLine(benchmark::State& state) {
  auto log = zeftlog::New({.Output = std::make_shared<base::DiscardWriter>()});
  for (auto _ : state) log->Debug("ignored", "k", 1, "k2", "v");
}
BENCHMARK(BM_FilteredLine);

}  // namespace
