// Capability listeners: broker-opened streams handed over after a successful
// Provider.Connect come out of Accept as ordinary connections. A hand-over
// completes only when an Accept takes the connection; nothing is queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/net.h"
#include "zarvo-provider/capability/capability.h"

namespace zarvoprovider::internal::listener {

// How long a hand-over waits for an Accept.
inline constexpr base::Duration kPushTimeout = std::chrono::seconds(1);

// Hands one connection to a capability: (capability name, metadata the broker
// sent, connection). On failure the caller still owns the connection.
using Provider =
    std::function<base::Error(const std::string&, const std::map<std::string, std::string>&, std::shared_ptr<net::Conn>)>;

class ZarvoListener final : public net::Listener {
 public:
  explicit ZarvoListener(capability::Addr addr, base::Duration push_timeout = kPushTimeout)
      : addr_(std::move(addr)), push_timeout_(push_timeout) {}

  // Waits until an Accept takes c: "accept timed out" after the push timeout,
  // "zarvo listener closed" once the listener is closed.
  base::Error Push(std::shared_ptr<net::Conn> c);
  // The next pushed connection; "zarvo listener closed" once closed.
  base::Result<std::shared_ptr<net::Conn>> Accept() override;
  // Final; never fails.
  base::Error Close() override;
  net::Addr GetAddr() const override { return addr_.NetAddr(); }
  const capability::Addr& Addr() const { return addr_; }

 private:
  struct Offer {
    std::shared_ptr<net::Conn> conn;
    bool taken = false;
  };
  capability::Addr addr_;
  base::Duration push_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Offer>> pending_;
  bool closed_ = false;
};

// A capability listener and its hand-over function (which ignores the name and
// the metadata and pushes the connection).
std::pair<Provider, std::shared_ptr<ZarvoListener>> New(const std::string& capability,
                                                         base::Duration push_timeout = kPushTimeout);

// A listener whose first successful Close also runs callback (once).
std::shared_ptr<net::Listener> WithCloseCallback(std::shared_ptr<net::Listener> inner, std::function<void()> callback);

extern const base::Error ErrAcceptTimedOut;   // "accept timed out"
extern const base::Error ErrListenerClosed;   // "zarvo listener closed"

}  // namespace zarvoprovider::internal::listener
