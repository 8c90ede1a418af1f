// Many streams at once in both directions over one socketpair: every byte
// arrives, in order, on the right stream.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "zwirlo/zwirlo.h"

namespace zwirlo {
namespace {

// Pushes 200 MiB through one pair of connected sessions, 1 MiB on each of 200 streams. Both sides
// open 100 streams and accept the other's 100, with one thread per stream end. The opening end
// sends a pattern derived from the stream id and half-closes; the accepting end recomputes the
// pattern, checks it up to end of stream and closes its half. Threads report through a shared
// failure counter, and the sessions are checked only after all threads are joined.
constexpr size_t kBytesPerStream = 1 << 20;
constexpr int kStreamsPerSide = 100;

// The id's odd factor gives ids 1 to 200 different patterns, so bytes on a wrong stream show up. i
// * 7 alone repeats every 256 bytes; i >> 12 adds one per 4096, so for id 1 byte 0 is 131 and byte
// 4096 is 132.
unsigned char PatternByte(uint32_t id, size_t i) { return static_cast<unsigned char>(id * 131 + i * 7 + (i >> 12)); }

// Writes kBytesPerStream bytes of the stream's pattern in random-sized
// writes, then half-closes.
void Send(Stream& st, uint32_t seed, std::atomic<int>& failures) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> size(1, 70000);
  std::string chunk;
  size_t off = 0;
  while (off < kBytesPerStream) {
    // The cap makes the last write end exactly at kBytesPerStream, the total Receive expects.
    size_t n = std::min(size(rng), kBytesPerStream - off);
    chunk.resize(n);
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(PatternByte(st.StreamID(), off + i));
    auto r = st.Write(chunk);
    if (!r.ok()) {
      ++failures;
      ADD_FAILURE() << "write on " << st.StreamID() << ": " << r.error().Message();
      return;
    }
    off += n;
  }
  st.Close();
}

// Reads to the end in random-sized reads and checks every byte.
void Receive(Stream& st, uint32_t seed, std::atomic<int>& failures) {
  std::mt19937 rng(seed);
  // The upper bound must not exceed the size of buf.
  std::uniform_int_distribution<size_t> size(1, 90000);
  std::vector<char> buf(90000);
  size_t off = 0;
  for (;;) {
    auto r = st.Read(buf.data(), size(rng));
    if (!r.ok()) {
      if (r.error() != base::ErrEOF) {
        ++failures;
        ADD_FAILURE() << "read on " << st.StreamID() << ": " << r.error().Message();
        return;
      }
      break;
    }
    for (size_t i = 0; i < *r; ++i) {
      if (static_cast<unsigned char>(buf[i]) != PatternByte(st.StreamID(), off + i)) {
        ++failures;
        ADD_FAILURE() << "stream " << st.StreamID() << " byte " << off + i << " differs";
        return;
      }
    }
    off += *r;
  }
  if (off != kBytesPerStream) {
    ++failures;
    ADD_FAILURE() << "stream " << st.StreamID() << " got " << off << " bytes";
  }
  // The second half close; without it the stream would stay in the session tables counted at the
  // end.
  st.Close();
}

TEST(ZwirloStress, TwoHundredStreamsBothDirections) {
  auto p = net::Pipe();
  ASSERT_TRUE(p.ok());
  Config cfg = DefaultConfig();
  cfg.LogOutput = std::make_shared<base::StringWriter>();
  cfg.EnableKeepAlive = false;
  auto client = *Client(p->first, &cfg);
  auto server = *Server(p->second, &cfg);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  auto accept_all = [&](SessionPtr s) {
    for (int i = 0; i < kStreamsPerSide; ++i) {
      auto st = s->AcceptStream();
      if (!st.ok()) {
        ++failures;
        ADD_FAILURE() << "accept: " << st.error().Message();
        return;
      }
      // Both accept threads append to threads.
      std::lock_guard<std::mutex> lk(mu);
      threads.emplace_back([st = *st, &failures] { Receive(*st, st->StreamID() * 3, failures); });
    }
  };
  std::thread acc_c(accept_all, client), acc_s(accept_all, server);

  std::vector<std::thread> openers;
  for (SessionPtr s : {client, server}) {
    for (int i = 0; i < kStreamsPerSide; ++i) {
      openers.emplace_back([s, &failures] {
        auto st = s->OpenStream();
        if (!st.ok()) {
          ++failures;
          ADD_FAILURE() << "open: " << st.error().Message();
          return;
        }
        Send(**st, (*st)->StreamID(), failures);
      });
    }
  }
  for (auto& t : openers) t.join();
  // The acceptors must finish before threads is walked, as they still add to it.
  acc_c.join();
  acc_s.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(client->IsClosed());
  EXPECT_FALSE(server->IsClosed());
  // Both half closes done on every stream: nothing is left in the tables.
  for (int i = 0; i < 1000 && (client->NumStreams() || server->NumStreams()); ++i) {
    // The last FINs may still be in transit after the joins, so this allows about 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(client->NumStreams(), 0);
  EXPECT_EQ(server->NumStreams(), 0);
  client->Close();
  server->Close();
}

}  // namespace
}  // namespace zwirlo
