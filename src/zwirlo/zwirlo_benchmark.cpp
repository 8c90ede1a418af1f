// Throughput over a socketpair: one stream, 16 concurrent streams, and a
// raw socketpair copy for comparison. Each moves 256 MiB.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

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

void Streams(benchmark::State& state, int nstreams, uint32_t window = 0) {
  for (auto _ : state) {
    auto p = net::Pipe();
    zwirlo::Config cfg = zwirlo::DefaultConfig();
    cfg.EnableKeepAlive = false;
    if (window) cfg.MaxStreamWindowSize = window;
    auto client = *zwirlo::Client(p->first, &cfg);
    auto server = *zwirlo::Server(p->second, &cfg);
    const size_t per = kTotal / nstreams;
    std::vector<std::thread> threads;
    std::atomic<size_t> received{0};
    for (int i = 0; i < nstreams; ++i) {
      threads.emplace_back([&] {
        auto st = *client->OpenStream();
        std::string chunk(kChunk, 's');
        size_t sent = 0;
        while (sent < per) {
          size_t n = std::min(kChunk, per - sent);
          if (!st->Write(std::string_view(chunk.data(), n)).ok()) break;
          sent += n;
        }
        st->Close();
      });
      threads.emplace_back([&] {
        auto st = *server->AcceptStream();
        std::vector<char> buf(kChunk);
        for (;;) {
          auto r = st->Read(buf.data(), buf.size());
          if (!r.ok()) break;
          received += *r;
        }
        st->Close();
      });
    }
    for (auto& t : threads) t.join();
    if (received.load() != per * nstreams) state.SkipWithError("short copy");
    client->Close();
    server->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_OneStream(benchmark::State& state) { Streams(state, 1); }
void BM_SixteenStreams(benchmark::State& state) { Streams(state, 16); }
// The same single stream with a 4 MiB receive window instead of the default 256 KiB.
void BM_OneStreamWideWindow(benchmark::State& state) { Streams(state, 1, 4u << 20); }

BENCHMARK(BM_RawSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawSocketpairConn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SixteenStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneStreamWideWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
