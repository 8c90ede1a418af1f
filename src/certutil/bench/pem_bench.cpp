// The cost of parsing certificate bundles that an outside answer or a
// damaged certificate file may hold, by size: begin lines without an end
// line, begin lines that all meet one mismatching end line, begin lines that
// all meet the end line of one empty block, and prose that quotes begin
// lines before a block.
#include <benchmark/benchmark.h>

#include <string>

#include "certutil/certutil.h"

namespace {

std::string Repeat(const std::string& line, size_t bytes) {
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

void BeginLinesOnly(benchmark::State& state) {
  std::string text = Repeat("-----BEGIN A-----\n", static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(certutil::ParsePEMBundle(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BeginLinesThenOtherEnd(benchmark::State& state) {
  std::string text = Repeat("-----BEGIN A-----\n", static_cast<size_t>(state.range(0))) + "-----END B-----\n";
  for (auto _ : state) benchmark::DoNotOptimize(certutil::ParsePEMBundle(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BeginLinesWithPaddingThenEnd(benchmark::State& state) {
  // Every candidate but the last meets a later begin line before the end line;
  // the last one is an empty block.
  std::string text = Repeat("-----BEGIN A=-----\n", static_cast<size_t>(state.range(0))) + "-----END A=-----\n";
  for (auto _ : state) benchmark::DoNotOptimize(certutil::ParsePEMBundle(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ProseQuotingBeginLinesBeforeABlock(benchmark::State& state) {
  std::string text = Repeat("a key starts with:\n-----BEGIN PRIVATE KEY-----\n", static_cast<size_t>(state.range(0))) +
                     "-----BEGIN PRIVATE KEY-----\nZm9vYg==\n-----END PRIVATE KEY-----\n";
  for (auto _ : state) benchmark::DoNotOptimize(certutil::ParsePEMBundle(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BeginLinesOnly)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1400 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BeginLinesThenOtherEnd)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1400 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BeginLinesWithPaddingThenEnd)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1400 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(ProseQuotingBeginLinesBeforeABlock)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1400 << 10)->Unit(benchmark::kMillisecond);
