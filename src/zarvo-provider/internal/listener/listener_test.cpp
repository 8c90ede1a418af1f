/*
 * Tests the hand-over between a push and an Accept, and how Close ends both. Either call can
 * block, so a test that needs one waiting runs it on a second thread and joins that thread before
 * reading its result. Sleeps of 20 ms make it likely, not certain, that the thread is already
 * waiting.
 */
#include "zarvo-provider/internal/listener/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarvoprovider::internal::listener {
namespace {

std::shared_ptr<net::Conn> Conn() {
  auto p = net::Pipe();
  return p.ok() ? p->first : nullptr;
}

TEST(ZarvoListener, PushMeetsAWaitingAccept) {
  auto [push, l] = New("credential-provider");
  EXPECT_EQ(l->GetAddr().network, "zarvo");
  EXPECT_EQ(l->GetAddr().address, "zarvo::credential-provider");
  EXPECT_EQ(l->Addr().Capability(), "credential-provider");
  std::shared_ptr<net::Conn> got;
  std::thread acceptor([&, l = l] {
    auto r = l->Accept();
    ASSERT_TRUE(r.ok());
    got = *r;
  });
  auto c = Conn();
  EXPECT_FALSE(push("ignored", {{"k", "v"}}, c));
  acceptor.join();
  EXPECT_EQ(got, c);
}

TEST(ZarvoListener, PushWithoutAcceptTimesOutAndLeavesTheConnectionToTheCaller) {
  auto [push, l] = New("x", std::chrono::milliseconds(50));
  // Both ends stay alive here, unlike with Conn(), so that the write below can show the failed
  // push left the connection open.
  auto p = net::Pipe();
  ASSERT_TRUE(p.ok());
  base::Error err = push("x", {}, p->first);
  EXPECT_EQ(err, ErrAcceptTimedOut);
  EXPECT_EQ(err.Message(), "accept timed out");
  ASSERT_TRUE(p->first->Write("still open").ok());
  // A later Accept does not see the withdrawn connection.
  std::atomic<bool> accepted{false};
  std::thread acceptor([&, l = l] {
    auto r = l->Accept();
    accepted = r.ok();
  });
  // Gives Accept time to pick up a stale offer; closing at once could hide one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  l->Close();
  acceptor.join();
  EXPECT_FALSE(accepted);
}

TEST(ZarvoListener, CloseWakesAndRefusesEveryone) {
  // With a push timeout of 30 seconds, an error after about 20 ms comes from Close and not from
  // the timeout.
  auto [push, l] = New("x", std::chrono::seconds(30));
  base::Error push_err, accept_err;
  std::thread pusher([&, push = push] { push_err = push("x", {}, Conn()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(l->Close());
  pusher.join();
  EXPECT_EQ(push_err, ErrListenerClosed);
  auto r = l->Accept();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "zarvo listener closed");
  EXPECT_EQ(push("x", {}, Conn()), ErrListenerClosed);
  EXPECT_FALSE(l->Close());

  auto [push2, l2] = New("y", std::chrono::seconds(30));
  std::thread acceptor([&, l2 = l2] {
    auto r = l2->Accept();
    accept_err = r.ok() ? base::Error{} : r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  l2->Close();
  acceptor.join();
  EXPECT_EQ(accept_err, ErrListenerClosed);
}

TEST(ZarvoListener, WrapperRunsItsCallbackOnce) {
  auto [push, l] = New("x");
  std::atomic<int> calls{0};
  auto w = WithCloseCallback(l, [&] { calls++; });
  EXPECT_EQ(w->GetAddr().address, "zarvo::x");
  std::vector<std::thread> ts;
  // Four closes race: each must return no error, yet the counter must end at 1.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_FALSE(w->Close()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zarvoprovider::internal::listener
