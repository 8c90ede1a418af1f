// Throughput over a socketpair: one stream, 16 and 256 concurrent streams,
// and a raw socketpair copy for comparison. Each moves 256 MiB. For figures
// that compare, pin the run to a few CPUs (taskset -c 0-3).
//
// Counters: "slowest_over_fastest" is the fastest stream's completion time
// over the slowest one's (1 = all streams finish together).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "zwirlo/zwirlo.h"

namespace {

constexpr size_t kTotal = size_t{256} << 20;
constexpr size_t kChunk = 64 << 10;

void BM_RawSocketpair(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    std::thread writer([&] {
      std::string chunk(kChunk, 'r');
      size_t sent = 0;
      while (sent < kTotal) {
        ssize_t n = ::write(fds[0], chunk.data(), std::min(kChunk, kTotal - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fds[0], SHUT_WR);
    });
    std::vector<char> buf(kChunk);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fds[1], buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    if (got != kTotal) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The same copy through the connection type the sessions run over.
void BM_RawSocketpairConn(benchmark::State& state) {
  for (auto _ : state) {
    auto p = net::Pipe();
    std::thread writer([&] {
      std::string chunk(kChunk, 'r');
      size_t sent = 0;
      while (sent < kTotal) {
        size_t n = std::min(kChunk, kTotal - sent);
        if (!p->first->Write(std::string_view(chunk.data(), n)).ok()) break;
        sent += n;
      }
      p->first->CloseWrite();
    });
    std::vector<char> buf(kChunk);
    size_t got = 0;
    for (;;) {
      auto r = p->second->Read(buf.data(), buf.size());
      if (!r.ok()) break;
      got += *r;
    }
    writer.join();
    if (got != kTotal) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void Streams(benchmark::State& state, int nstreams, uint32_t window = 0, uint32_t growth = 0) {
  double fairness_sum = 0;
  for (auto _ : state) {
    auto p = net::Pipe();
    zwirlo::Config cfg = zwirlo::DefaultConfig();
    cfg.EnableKeepAlive = false;
    if (window) cfg.MaxStreamWindowSize = window;
    cfg.WindowGrowthLimit = growth;
    cfg.AcceptBacklog = std::max(cfg.AcceptBacklog, nstreams);
    auto client = *zwirlo::Client(p->first, &cfg);
    auto server = *zwirlo::Server(p->second, &cfg);
    const size_t per = kTotal / nstreams;
    std::vector<std::thread> threads;
    std::atomic<size_t> received{0};
    // Every stream is open before any sends, so that the spread of completion
    // times is the multiplexer's and not that of starting 2n threads.
    std::latch gate(nstreams + 1);
    std::atomic<std::chrono::steady_clock::time_point> start{};
    std::vector<double> done(nstreams, 0);
    for (int i = 0; i < nstreams; ++i) {
      threads.emplace_back([&] {
        auto st = *client->OpenStream();
        gate.arrive_and_wait();
        std::string chunk(kChunk, 's');
        size_t sent = 0;
        while (sent < per) {
          size_t n = std::min(kChunk, per - sent);
          if (!st->Write(std::string_view(chunk.data(), n)).ok()) break;
          sent += n;
        }
        st->Close();
      });
      threads.emplace_back([&, i] {
        auto st = *server->AcceptStream();
        std::vector<char> buf(kChunk);
        for (;;) {
          auto r = st->Read(buf.data(), buf.size());
          if (!r.ok()) break;
          received += *r;
        }
        done[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.load()).count();
        st->Close();
      });
    }
    start.store(std::chrono::steady_clock::now());
    gate.arrive_and_wait();
    for (auto& t : threads) t.join();
    auto [lo, hi] = std::minmax_element(done.begin(), done.end());
    fairness_sum += *hi > 0 ? *lo / *hi : 0;
    if (received.load() != per * nstreams) state.SkipWithError("short copy");
    client->Close();
    server->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  if (nstreams > 1) state.counters["slowest_over_fastest"] = fairness_sum / static_cast<double>(state.iterations());
}

void BM_OneStream(benchmark::State& state) { Streams(state, 1); }
void BM_SixteenStreams(benchmark::State& state) { Streams(state, 16); }
void BM_256Streams(benchmark::State& state) { Streams(state, 256); }
// The same single stream with a 4 MiB receive window instead of the default 256 KiB.
void BM_OneStreamWideWindow(benchmark::State& state) { Streams(state, 1, 4u << 20); }
// The default window that may grow to 4 MiB while it limits the stream.
void BM_OneStreamGrowingWindow(benchmark::State& state) { Streams(state, 1, 0, 4u << 20); }

// Seconds to copy n bytes over the project's socketpair connection.
double CopyOverConn(size_t n) {
  auto p = net::Pipe();
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::string chunk(kChunk, 'r');
    for (size_t sent = 0; sent < n;) {
      size_t k = std::min(kChunk, n - sent);
      if (!p->first->Write(std::string_view(chunk.data(), k)).ok()) break;
      sent += k;
    }
    p->first->CloseWrite();
  });
  std::vector<char> buf(kChunk);
  while (p->second->Read(buf.data(), buf.size()).ok()) {
  }
  writer.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds to copy n bytes over one stream of a session on the same
// connection type (session set-up not counted).
double CopyOverStream(size_t n) {
  auto p = net::Pipe();
  zwirlo::Config cfg = zwirlo::DefaultConfig();
  cfg.EnableKeepAlive = false;
  auto client = *zwirlo::Client(p->first, &cfg);
  auto server = *zwirlo::Server(p->second, &cfg);
  auto out = *client->OpenStream();
  auto in = *server->AcceptStream();
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::string chunk(kChunk, 's');
    for (size_t sent = 0; sent < n;) {
      size_t k = std::min(kChunk, n - sent);
      if (!out->Write(std::string_view(chunk.data(), k)).ok()) break;
      sent += k;
    }
    out->Close();
  });
  std::vector<char> buf(kChunk);
  while (in->Read(buf.data(), buf.size()).ok()) {
  }
  writer.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  client->Close();
  server->Close();
  return s;
}

// One stream's throughput as a share of the bare connection's, each pair of
// copies run back to back so that a change in the machine's speed between
// runs does not enter the figure: "stream_over_conn" is the median share.
void BM_OneStreamShareOfConnection(benchmark::State& state) {
  constexpr size_t kBytes = size_t{64} << 20;
  std::vector<double> shares;
  for (auto _ : state) {
    double conn = CopyOverConn(kBytes);
    double stream = CopyOverStream(kBytes);
    shares.push_back(conn / stream);
  }
  std::sort(shares.begin(), shares.end());
  state.counters["stream_over_conn"] = shares[shares.size() / 2];
  state.counters["lowest"] = shares.front();
  state.counters["highest"] = shares.back();
}

BENCHMARK(BM_RawSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawSocketpairConn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SixteenStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_256Streams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneStreamWideWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneStreamGrowingWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneStreamShareOfConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
