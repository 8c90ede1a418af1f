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

namespace {

// The loggers a lifecycle call builds (the interceptor's pairs, the
// redaction of the request's secrets) at level error, where none of the
// call's lines is written.
void BM_PerCallLoggersAtLevelError(benchmark::State& state) {
  auto root = zeftlog::New({.Name = "tresk-secrets-gateway",
                            .Level = zeftlog::Level::Error,
                            .Output = std::make_shared<base::DiscardWriter>(),
                            .IncludeLocation = true});
  auto server = root->With("git_commit", "0123abcd", "build_date", "2024-05-01", "gateway_id",
                           "3f2b6a0e-8c1d-4e7a-9b1f-5d2c8e4a7b60")
                    ->Named("credential-provider");
  for (auto _ : state) {
    auto req = server->With("method", "CredentialLifecycleService/Validate");
    req = req->With("provider_type", "gitlab");
    req = req->With("secret_id", "3f2b6a0e-8c1d-4e7a");
    req = req->With("version_id", "7");
    req->Info("handling rpc");
    auto redacting = req->WithRedaction([](std::string_view t) { return std::string(t); });
    redacting->Debug("validating", "provider", "gitlab");
    benchmark::DoNotOptimize(redacting);
  }
}
BENCHMARK(BM_PerCallLoggersAtLevelError)->Iterations(20000);

}  // namespace
