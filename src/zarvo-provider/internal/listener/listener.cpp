/*
 * Turns connections pushed by a provider callback into a listener that callers can accept from.
 * Push queues an offer and blocks until Accept takes it, the listener closes or the push timeout
 * passes. The queue, the taken marks and the closed flag are shared under one mutex, and one
 * condition variable wakes both sides.
 */
#include "zarvo-provider/internal/listener/listener.h"

#include <algorithm>

namespace zarvoprovider::internal::listener {

const base::Error ErrAcceptTimedOut = base::New("accept timed out");
const base::Error ErrListenerClosed = base::New("zarvo listener closed");

base::Error ZarvoListener::Push(std::shared_ptr<net::Conn> c) {
  auto offer = std::make_shared<Offer>();
  offer->conn = std::move(c);
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return ErrListenerClosed;
  pending_.push_back(offer);
  // Pushers and accepters wait on the same variable, so waking just one could pick a thread that
  // cannot proceed.
  cv_.notify_all();
  auto deadline = std::chrono::steady_clock::now() + push_timeout_;
  cv_.wait_until(l, deadline, [&] { return offer->taken || closed_; });
  // Checked before closed_: an offer accepted just before Close still counts as delivered.
  if (offer->taken) return {};
  // Withdraws the offer, so a later Accept cannot return a connection whose Push reported failure.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), offer), pending_.end());
  return closed_ ? ErrListenerClosed : ErrAcceptTimedOut;
}

base::Result<std::shared_ptr<net::Conn>> ZarvoListener::Accept() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return closed_ || !pending_.empty(); });
  // Closing wins over queued offers; their pushers get ErrListenerClosed.
  if (closed_) return ErrListenerClosed;
  auto offer = pending_.front();
  pending_.pop_front();
  offer->taken = true;
  cv_.notify_all();
  return offer->conn;
}

base::Error ZarvoListener::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (!closed_) {
    closed_ = true;
    cv_.notify_all();
  }
  return {};
}

std::pair<Provider, std::shared_ptr<ZarvoListener>> New(const std::string& capability, base::Duration push_timeout) {
  auto l = std::make_shared<ZarvoListener>(capability::NewAddr(capability), push_timeout);
  // The callback holds only a weak reference, so it does not keep the listener alive; once the
  // listener is gone, pushes fail as closed.
  std::weak_ptr<ZarvoListener> weak = l;
  Provider p = [weak](const std::string&, const std::map<std::string, std::string>&,
                      std::shared_ptr<net::Conn> c) -> base::Error {
    auto l = weak.lock();
    if (!l) return ErrListenerClosed;
    return l->Push(std::move(c));
  };
  return {std::move(p), std::move(l)};
}

namespace {
class Wrapper final : public net::Listener {
 public:
  Wrapper(std::shared_ptr<net::Listener> inner, std::function<void()> cb)
      : inner_(std::move(inner)), callback_(std::move(cb)) {}
  base::Result<std::shared_ptr<net::Conn>> Accept() override { return inner_->Accept(); }
  net::Addr GetAddr() const override { return inner_->GetAddr(); }
  base::Error Close() override {
    // A failed inner close returns before the callback, leaving it to run on a later Close that
    // succeeds.
    if (auto err = inner_->Close()) return err;
    if (callback_) std::call_once(once_, callback_);
    return {};
  }

 private:
  std::shared_ptr<net::Listener> inner_;
  std::function<void()> callback_;
  std::once_flag once_;
};
}  // namespace

std::shared_ptr<net::Listener> WithCloseCallback(std::shared_ptr<net::Listener> inner, std::function<void()> callback) {
  return std::make_shared<Wrapper>(std::move(inner), std::move(callback));
}

}  // namespace zarvoprovider::internal::listener
