// What writing one line costs, by its shape: the plain line with an error
// value that every failure writes, the gateway's own line with its implied
// pairs, a value cut at the line cap, and JSON lines small and large. Only
// the logger's public operations are used, so that compare_bench.py can
// build this file against an older tree too and run both side by side.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zeftlog/zeftlog.h"

namespace {

zeftlog::LoggerPtr Discarding(bool json) {
  return zeftlog::New({.Name = "tresk-secrets-gateway",
                       .Output = std::make_shared<base::DiscardWriter>(),
                       .JSONFormat = json,
                       .IncludeLocation = true});
}

// A line of four pairs, the last an error value.
void LineWithAnError(benchmark::State& state, bool json) {
  auto log = Discarding(json);
  auto err = base::New("failed to connect: timeout");
  for (auto _ : state) {
    log->Info("request handled", "method", "Create", "secret_id", "3f2b6a0e-8c1d-4e7a", "attempt", 3, "error", err);
  }
}
void BM_PlainLineWithAnError(benchmark::State& state) { LineWithAnError(state, false); }
BENCHMARK(BM_PlainLineWithAnError);

// The gateway's logger: three implied pairs, then the call's.
void BM_PlainLineOfTheGatewayLogger(benchmark::State& state) {
  auto log = Discarding(false)->With("git_commit", "5f3fc5e", "build_date", "2026-12-19T09:07:12Z", "gateway_id",
                                     "3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c");
  auto err = base::Errorf("stage failed: %w", base::New("postgres: password authentication failed for \"app\""));
  for (auto _ : state) log->Error("internal error", "provider_type", "postgres", "error", err);
}
BENCHMARK(BM_PlainLineOfTheGatewayLogger);

// A value of 20,000 control bytes: escaped, cut at the cap, the pair after it kept.
void BM_PlainLineCutAtTheCap(benchmark::State& state) {
  auto log = Discarding(false);
  const std::string body(20000, '\x01');
  for (auto _ : state) log->Error("stage failed", "body", body, "secret_id", "3f2b6a0e");
}
BENCHMARK(BM_PlainLineCutAtTheCap);

void BM_JSONLineWithAnError(benchmark::State& state) { LineWithAnError(state, true); }
BENCHMARK(BM_JSONLineWithAnError);

// A JSON line of 500 fields of 40 bytes (capped).
void BM_JSONLineOf500Fields(benchmark::State& state) {
  auto log = Discarding(true);
  std::vector<zeftlog::Value> args;
  for (int k = 0; k < 500; ++k) {
    args.push_back(zeftlog::MakeValue("field" + std::to_string(k)));
    args.push_back(zeftlog::MakeValue(std::string(40, 'v')));
  }
  for (auto _ : state) log->LogValues(zeftlog::Level::Info, zeftlog::Msg("m"), args);
}
BENCHMARK(BM_JSONLineOf500Fields)->Unit(benchmark::kMicrosecond);

// A JSON line holding one value of 1 MiB of "&" (each escaped in six bytes).
void BM_JSONLineOf1MiBOfAmpersands(benchmark::State& state) {
  auto log = Discarding(true);
  const std::vector<zeftlog::Value> args = {zeftlog::MakeValue("k"), zeftlog::MakeValue(std::string(1 << 20, '&'))};
  for (auto _ : state) log->LogValues(zeftlog::Level::Info, zeftlog::Msg("m"), args);
}
BENCHMARK(BM_JSONLineOf1MiBOfAmpersands)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
