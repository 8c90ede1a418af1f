// Arbitrary bytes into the receive side of a server session: it must end
// cleanly (no crash, no hang, bounded memory) whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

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
  auto s = zwirlo::Server(p->second, &cfg);
  if (!s.ok()) return 0;
  // Take whatever the session answers so its writes never stall.
  std::thread drain([peer] {
    char buf[65536];
    while (peer->Read(buf, sizeof buf).ok()) {
    }
  });
  (void)peer->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)peer->CloseWrite();
  (*s)->WaitClosed();  // the end of the input ends the session
  (*s)->Close();
  (void)peer->Close();
  drain.join();
  return 0;
}
