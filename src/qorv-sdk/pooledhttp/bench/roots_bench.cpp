// Processor time per new TLS connection of the pooled transport against the
// number of trusted roots (self-signed CA certificates in SSL_CERT_DIR, under
// their hashed names; the peer's certificate in SSL_CERT_FILE). Every
// iteration is one request on a new connection to a local openssl s_server;
// the roots are read by a first request before timing starts. The time is
// the whole process's (every thread's) processor time.
//
//   pooledhttp_roots_bench [--benchmark_filter=...]
//   src/qorv-sdk/pooledhttp/bench/run_roots_bench.sh <build dir> [<another source tree>]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "qorv-sdk/pooledhttp/bench/tls_roots_peer.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace {

namespace ph = qorvsdk::pooledhttp;

const std::filesystem::path& WorkDir() {
  static const auto* dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                                     ("pooledhttp-roots-bench-" + std::to_string(getpid())));
  return *dir;
}

tlsrootspeer::Peer* g_peer = nullptr;  // started by the first benchmark, stopped at exit

tlsrootspeer::Peer& ThePeer() {
  if (g_peer == nullptr) g_peer = new tlsrootspeer::Peer((WorkDir() / "peer").string());
  return *g_peer;
}

void BM_NewTLSConnection(benchmark::State& state) {
  const int roots = static_cast<int>(state.range(0));
  auto& peer = ThePeer();
  if (!peer.up()) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  const std::string dir = (WorkDir() / ("roots-" + std::to_string(roots))).string();
  if (!std::filesystem::exists(dir) && !tlsrootspeer::MakeRootsDirectory(dir, roots)) {
    state.SkipWithError("cannot write the roots");
    return;
  }
  setenv("SSL_CERT_FILE", peer.cert_path().c_str(), 1);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  auto t = ph::DefaultPooledTransport();
  t->disable_keep_alives = true;
  ph::Request req;
  req.url = peer.URL();
  auto first = t->RoundTrip(base::Context::Background(), req);
  if (!first.ok() || first->status != 200) {
    state.SkipWithError(first.ok() ? "unexpected status" : first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = t->RoundTrip(base::Context::Background(), req);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.counters["roots"] = roots;
}
BENCHMARK(BM_NewTLSConnection)->Arg(150)->Arg(1000)->Arg(10000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

struct Cleanup {
  ~Cleanup() {
    delete g_peer;
    std::error_code ec;
    std::filesystem::remove_all(WorkDir(), ec);
  }
} cleanup;

}  // namespace
