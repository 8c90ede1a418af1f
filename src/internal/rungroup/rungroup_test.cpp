#include "internal/rungroup/rungroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/io.h"
#include "net/net.h"

namespace internal::rungroup {
namespace {

using namespace std::chrono_literals;

TEST(Group, FirstResultWinsAndEveryActorIsInterruptedInOrder) {
  Group g;
  std::vector<std::string> order;
  std::mutex mu;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto waiter = [c = ctx] {
    c.Wait();
    return base::New("interrupted");
  };
  g.Add(waiter, [&, cancel = cancel](const base::Error& e) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back("a:" + e.Message());
    cancel();
  });
  g.Add([] { return base::New("b failed"); }, [&](const base::Error& e) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back("b:" + e.Message());
  });
  auto r = g.Run();
  EXPECT_EQ(r.Message(), "b failed");
  EXPECT_EQ(order, (std::vector<std::string>{"a:b failed", "b:b failed"}));
  EXPECT_FALSE(Group().Run());
}

TEST(SignalActor, InterruptSignalEndsItAndLaterOnesAreAbsorbed) {
  SignalActor s{base::Context()};  // installs the handler before any signal is sent
  std::thread t([] {
    std::this_thread::sleep_for(20ms);
    SignalActor::RaiseInterrupt();
  });
  EXPECT_EQ(s.Execute().Message(), "received signal interrupt");
  t.join();
  SignalActor::RaiseInterrupt();  // absorbed: the process goes on
  SignalActor again{base::Context()};
  std::thread stop([&] {
    std::this_thread::sleep_for(20ms);
    again.Interrupt(nullptr);
  });
  // The pending signal is taken first; cancellation ends the next wait.
  EXPECT_EQ(again.Execute().Message(), "received signal interrupt");
  stop.join();
  SignalActor third{base::Context()};
  third.Interrupt(nullptr);
  EXPECT_TRUE(base::Is(third.Execute(), base::ErrCanceled));
}

TEST(InterruptWatch, EndsItsContextThenLeavesSignalsToTheGroup) {
  auto [parent, end_parent] = base::WithCancel(base::Context());
  {
    InterruptWatch w(parent);
    std::thread t([] {
      std::this_thread::sleep_for(20ms);
      SignalActor::RaiseInterrupt();
    });
    w.Context().Wait();
    t.join();
    EXPECT_TRUE(w.Interrupted());
    EXPECT_TRUE(base::Is(w.Context().Err(), base::ErrCanceled));
    EXPECT_FALSE(parent.Done());
  }
  InterruptWatch w(parent);
  w.StopWatching();
  SignalActor::RaiseInterrupt();  // for the group now
  SignalActor s{base::Context()};
  EXPECT_EQ(s.Execute().Message(), "received signal interrupt");
  EXPECT_FALSE(w.Interrupted());
  EXPECT_FALSE(w.Context().Done());
  end_parent();
  EXPECT_TRUE(w.Context().Done());
}

std::string Get(int port, const std::string& method, const std::string& path) {
  auto c = net::DialTCP(base::Context(), "127.0.0.1", port, 2s);
  if (!c.ok()) return "dial: " + c.error().Message();
  std::string body = method == "POST" ? "{}" : "";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)(*c)->Write(req);
  auto all = base::ReadAll(**c);
  return all.ok() ? *all : all.error().Message();
}

int FreePort() {
  auto l = net::ListenTCP("127.0.0.1", 0);
  std::string h, p;
  (void)net::SplitHostPort((*l)->GetAddr().address, &h, &p);
  (*l)->Close();
  return std::stoi(p);
}

TEST(HealthListener, AnswersTheTwoRoutesForEveryMethod) {
  int port = FreePort();
  HealthListener h(port);
  base::Error result;
  std::thread t([&] { result = h.Execute(); });
  std::string r;
  for (int i = 0; i < 200; ++i) {
    r = Get(port, "GET", "/ready");
    if (r.rfind("HTTP/1.1", 0) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  for (auto [method, path] : {std::pair{"GET", "/ready"}, std::pair{"POST", "/liveness"}, std::pair{"DELETE", "/ready"}}) {
    r = Get(port, method, path);
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos) << r;
    EXPECT_NE(r.find("Content-Length: 0"), std::string::npos) << r;
  }
  for (const char* path : {"/", "/ready/", "/liveness/x"}) {
    EXPECT_EQ(Get(port, "GET", path).rfind("HTTP/1.1 404", 0), 0u) << path;
  }
  // A second listener on the same port fails at once.
  HealthListener busy(port);
  EXPECT_TRUE(busy.Execute());
  h.Interrupt(nullptr);
  t.join();
  EXPECT_TRUE(result);
}

TEST(HealthListener, APortOutOfRangeIsNamedAsGiven) {
  for (int64_t port : {int64_t{70000}, int64_t{-5}, int64_t{1} << 40}) {
    HealthListener h(port);
    base::Error err = h.Execute();
    ASSERT_TRUE(err) << port;
    EXPECT_EQ(err.Message(), "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

}  // namespace
}  // namespace internal::rungroup
