// Writes N lines of one shape, for counting the instructions a line takes
// (compare_bench.py --instructions runs it under callgrind, twice, with two
// counts, and takes the difference). The shapes are those of line_bench.cpp;
// only the logger's public operations are used, so that the same file builds
// against an older tree too.
#include <cstdlib>
#include <cstring>
#include <string>

#include "zeftlog/zeftlog.h"

namespace {

zeftlog::LoggerPtr Discarding(bool json) {
  return zeftlog::New({.Name = "tresk-secrets-gateway",
                       .Output = std::make_shared<base::DiscardWriter>(),
                       .JSONFormat = json,
                       .IncludeLocation = true});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string shape = argv[1];
  const long n = std::atol(argv[2]);
  auto err = base::New("failed to connect: timeout");
  if (shape == "plain" || shape == "json") {
    auto log = Discarding(shape == "json");
    for (long i = 0; i < n; ++i) {
      log->Info("request handled", "method", "Create", "secret_id", "3f2b6a0e-8c1d-4e7a", "attempt", 3, "error", err);
    }
  } else if (shape == "gateway") {
    auto log = Discarding(false)->With("git_commit", "5f3fc5e", "build_date", "2026-12-19T09:07:12Z", "gateway_id",
                                       "3f2b6a0e-8c1d-4e7a-9b2f-0d1e2f3a4b5c");
    auto e = base::Errorf("stage failed: %w", base::New("postgres: password authentication failed for \"app\""));
    for (long i = 0; i < n; ++i) log->Error("internal error", "provider_type", "postgres", "error", e);
  } else {
    return 2;
  }
  return 0;
}
