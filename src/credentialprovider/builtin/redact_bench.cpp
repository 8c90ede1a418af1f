// The cost of gathering a request's secrets (SecretsOf) as their number
// grows, and of redacting an outside answer's quote with them.
//
//     build/default/src/credentialprovider/builtin/credentialprovider_builtin_redact_bench
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "credentialprovider/builtin/redact.h"

namespace {

namespace credentials = ::credentialprovider::proto::credentials;

credentials::ValidateRequest WithSecretKeys(int n) {
  credentials::ValidateRequest req;
  auto& fields = *req.mutable_provider_config()->mutable_fields();
  for (int i = 0; i < n; ++i) fields["password_" + std::to_string(i)].set_string_value("value-" + std::to_string(i));
  return req;
}

void BM_SecretsOf(benchmark::State& state) {
  const auto req = WithSecretKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(credentialprovider::builtin::SecretsOf(req));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SecretsOf)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A 4 KiB quote of an answer, plain or full of JSON escapes, XML references
// and percent escapes, redacted with the twenty secrets of a request.
void BM_RedactQuote(benchmark::State& state) {
  const auto req = WithSecretKeys(20);
  auto r = credentialprovider::builtin::SecretsOf(req);
  std::string unit = state.range(0) == 0 ? "the server could not find what was asked for, " : "a\\\"b &amp; %2F\\u0026 ";
  std::string body;
  while (body.size() < 2 * base::kMaxQuotedBody) body += unit;
  const std::string quote = base::QuoteBody(body);
  for (auto _ : state) benchmark::DoNotOptimize(r->Redact(quote));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * quote.size()));
}
BENCHMARK(BM_RedactQuote)->Arg(0)->Arg(1);

}  // namespace
