// Arbitrary bytes into the receive side of a server session: it must end
// cleanly (no crash, no hang, bounded memory) whatever arrives. The streams
// the input opens are accepted and read, every other one by push delivery,
// with room for the receive window to grow.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "net/net.h"
#include "zwirlo/zwirlo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = net::Pipe();
  if (!p.ok()) return 0;
  auto peer = p->first;
  zwirlo::Config cfg = zwirlo::DefaultConfig();
  cfg.LogOutput = std::make_shared<base::DiscardWriter>();
  cfg.EnableKeepAlive = false;
  cfg.ConnectionWriteTimeout = std::chrono::milliseconds(200);
  cfg.WindowGrowthLimit = 1 << 20;
  auto s = zwirlo::Server(p->second, &cfg);
  if (!s.ok()) return 0;
  auto session = *s;
  std::thread acceptor([session] {
    std::vector<std::thread> readers;
    for (int i = 0;; ++i) {
      auto st = session->AcceptStream();
      if (!st.ok()) break;
      auto stream = *st;
      if (i % 2 == 1 && stream->SetReceiver([](std::string_view) {}, [](base::Error) {})) continue;
      readers.emplace_back([stream] {
        char buf[4096];
        while (stream->Read(buf, sizeof buf).ok()) {
        }
      });
    }
    for (auto& t : readers) t.join();
  });
  // Take whatever the session answers so its writes never stall.
  std::thread drain([peer] {
    char buf[65536];
    while (peer->Read(buf, sizeof buf).ok()) {
    }
  });
  (void)peer->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)peer->CloseWrite();
  session->WaitClosed();  // the end of the input ends the session
  session->Close();
  (void)peer->Close();
  drain.join();
  acceptor.join();
  return 0;
}
