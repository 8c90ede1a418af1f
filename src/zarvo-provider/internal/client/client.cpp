/*
 * Brings up and shuts down the multiplexed broker session. DialOptsContext obtains a connection
 * from the dialer and hands it to InitClient, which writes the preamble, starts the session and
 * pings before a Client exists. A caller therefore gets either a client whose ping was answered or
 * an error.
 */
#include "zarvo-provider/internal/client/client.h"

#include "base/fmt.h"

namespace zarvoprovider::internal::client {

zwirlo::Config SessionConfig(std::shared_ptr<base::Writer> log_output) {
  zwirlo::Config c = zwirlo::DefaultConfig();
  c.AcceptBacklog = 256;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = std::chrono::seconds(30);
  c.ConnectionWriteTimeout = std::chrono::seconds(10);
  c.MaxStreamWindowSize = 262144;
  c.StreamOpenTimeout = std::chrono::seconds(75);
  c.StreamCloseTimeout = std::chrono::seconds(300);
  // Without a writer, the LogOutput set by DefaultConfig stays.
  if (log_output) c.LogOutput = std::move(log_output);
  c.Logger = nullptr;
  return c;
}

base::Error Client::Close() {
  // Held through the shutdown, so a concurrent second Close waits for the first and then returns
  // no error.
  std::lock_guard<std::mutex> l(closed_mu_);
  if (closed_) return {};
  closed_ = true;
  session_->GoAway();
  return session_->Close();
}

base::Result<std::shared_ptr<Client>> InitClient(std::shared_ptr<net::Conn> conn, const DialOpts& opts) {
  // The preamble must go out before the session exists, since the session writes its own frames to
  // the same connection.
  auto w = conn->Write(kPreamble);
  if (!w.ok()) {
    conn->Close();
    return base::New(base::Sprintf("preamble write failed: %v", w.error()));
  }
  zwirlo::Config cfg = SessionConfig(opts.LogOutput);
  auto session = zwirlo::Client(conn, &cfg);
  if (!session.ok()) {
    conn->Close();
    return base::Errorf("failed to create zwirlo client: %w", session.error());
  }
  // Creating the session alone does not show that the broker answers; the ping needs a reply.
  auto ping = (*session)->Ping();
  if (!ping.ok()) {
    (*session)->Close();
    return base::Errorf("zwirlo ping failed: %w", ping.error());
  }
  return std::make_shared<Client>(std::move(conn), *session);
}

base::Result<std::shared_ptr<Client>> DialOptsContext(const base::Context& ctx, const std::string& address,
                                                      const DialOpts& opts) {
  if (!opts.Dialer) return base::New("no dialer given");
  auto conn = opts.Dialer->DialContext(ctx, address);
  if (!conn.ok()) return conn.error();
  return InitClient(*conn, opts);
}

}  // namespace zarvoprovider::internal::client
