// Dialling the broker: the dial interface and its TCP/TLS implementation.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/net.h"
#include "qorv-sdk/tlsclient/tlsclient.h"

namespace zarvoprovider::internal::client::dialer {

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::shared_ptr<net::Conn>> Dial(const std::string& address) = 0;
  virtual base::Result<std::shared_ptr<net::Conn>> DialContext(const base::Context& ctx,
                                                               const std::string& address) = 0;
};

namespace tcp {

// How long a dial, TLS handshake included, may take.
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(10);

// Dials TCP, and runs the TLS client handshake when TLSConfig is set. The
// broker's certificate is checked against the configured roots (else the
// system's) and against the host name (TLSConfig's server_name, else the
// dialled host), which is also sent as SNI; insecure_skip_verify turns the
// certificate checks off.
class Dialer final : public dialer::Dialer {
 public:
  explicit Dialer(qorvsdk::tlsclient::ConfigPtr tls = nullptr) : TLSConfig(std::move(tls)) {}
  base::Result<std::shared_ptr<net::Conn>> Dial(const std::string& address) override;
  base::Result<std::shared_ptr<net::Conn>> DialContext(const base::Context& ctx, const std::string& address) override;

  qorvsdk::tlsclient::ConfigPtr TLSConfig;
};

// The TLS client side over an established connection (which it owns). The
// handshake is bounded by ctx (its deadline and its cancellation).
base::Result<std::shared_ptr<net::Conn>> TLSClient(const base::Context& ctx, std::shared_ptr<net::Conn> raw,
                                                   const std::string& host, const qorvsdk::tlsclient::Config& cfg);

}  // namespace tcp
}  // namespace zarvoprovider::internal::client::dialer
