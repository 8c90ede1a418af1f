#include "internal/rungroup/rungroup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::string Get(int port, const std::string& method, const std::string& path,
                std::chrono::milliseconds within = 10s) {
  auto c = net::DialTCP(base::Context(), "127.0.0.1", port, 2s);
  if (!c.ok()) return "dial: " + c.error().Message();
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + within);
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

// A raw TCP connection to the port of 127.0.0.1 that has sent the bytes.
int OpenSending(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (!bytes.empty()) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  return fd;
}

// Whether the server has closed the connection (within the time given),
// reading and dropping anything it sent first.
bool ClosedBy(int fd, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

void WaitServing(int port) {
  for (int i = 0; i < 200 && Get(port, "GET", "/ready").rfind("HTTP/1.1", 0) != 0; ++i)
    std::this_thread::sleep_for(10ms);
}

// A request head announcing a body of which one byte has come.
const std::string kEndlessBody = "POST /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nb";

// Connections that sit idle or send half a request (half a head, or a head
// and part of its body) do not shut the probes out, however many: when the
// limit is reached the one that has waited longest for its request to come
// whole is closed for the new one, and the newer ones keep their places.
TEST(HealthListener, ProbesAreServedWhileIdleAndHalfSentConnectionsAreOpen) {
  int port = FreePort();
  HealthListener h(port, HealthOptions{64, std::chrono::minutes(2)});
  std::thread t([&] { (void)h.Execute(); });
  WaitServing(port);
  struct Hold {
    const char* name;
    std::string bytes;
  };
  for (const auto& hold : {Hold{"idle", ""}, Hold{"half a request line", "GET /rea"},
                           Hold{"a head without its end", "GET /ready HTTP/1.1\r\nHost: x\r\n"},
                           Hold{"a head whose body does not all come", kEndlessBody}}) {
    SCOPED_TRACE(hold.name);
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) {
      held.push_back(OpenSending(port, hold.bytes));
      std::this_thread::sleep_for(1ms);
    }
    for (const char* path : {"/ready", "/liveness"}) {
      auto r = Get(port, "GET", path);
      EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << r;
    }
    EXPECT_TRUE(ClosedBy(held.front(), 2s)) << "the oldest made room";
    EXPECT_FALSE(ClosedBy(held.back(), 100ms)) << "the newest keeps its place";
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(100ms);
  }
  h.Interrupt(nullptr);
  t.join();
}

// A connection has the head limit to send a whole request (head and body),
// from when it was accepted or last answered, however it trickles it; it is
// closed then.
TEST(HealthListener, RequestHeadsHaveATimeLimit) {
  int port = FreePort();
  HealthListener h(port, HealthOptions{64, 300ms});
  std::thread t([&] { (void)h.Execute(); });
  WaitServing(port);
  int silent = OpenSending(port, "");
  int half = OpenSending(port, "GET /ready HTTP/1.1\r\n");
  int answered = OpenSending(port, "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n");
  int trickle = OpenSending(port, "G");
  int body = OpenSending(port, kEndlessBody);
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    for (int i = 0; i < 30 && dripping; ++i) {
      std::this_thread::sleep_for(50ms);
      if (::send(trickle, "E", 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  std::thread drip_body([&] {
    for (int i = 0; i < 30 && dripping; ++i) {
      std::this_thread::sleep_for(50ms);
      if (::send(body, "b", 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  for (int fd : {silent, half, answered}) EXPECT_TRUE(ClosedBy(fd, 3s)) << fd;
  EXPECT_TRUE(ClosedBy(trickle, 1s)) << "a head trickled a byte at a time";
  EXPECT_TRUE(ClosedBy(body, 1s)) << "a body trickled a byte at a time";
  dripping = false;
  drip.join();
  drip_body.join();
  for (int fd : {silent, half, answered, trickle, body}) ::close(fd);
  // The listener serves again. A probe has the same 300 ms, which a loaded
  // machine may take to read it: it is asked again then.
  std::string r;
  for (int i = 0; i < 5 && r.rfind("HTTP/1.1 200", 0) != 0; ++i) r = Get(port, "GET", "/liveness");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  h.Interrupt(nullptr);
  t.join();
}


// More connections than MHD itself holds (twice the places and 16), each
// with a request head whose body never ends (a byte now and then): every
// probe is answered all the same.
TEST(HealthListener, BodiesThatNeverEndShutNoProbeOut) {
  int port = FreePort();
  HealthListener h(port, HealthOptions{64, std::chrono::minutes(2)});
  std::thread t([&] { (void)h.Execute(); });
  WaitServing(port);
  std::vector<int> held;
  for (int i = 0; i < 150; ++i) {
    held.push_back(OpenSending(port, kEndlessBody));
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      for (int fd : held) (void)::send(fd, "b", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
  for (int i = 0; i < 24; ++i) {
    auto r = Get(port, "GET", i % 2 ? "/ready" : "/liveness", 2s);
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << "probe " << i << ": " << r;
    if (r.rfind("HTTP/1.1 200", 0) != 0) break;  // the listener is still stopped below
  }
  dripping = false;
  drip.join();
  for (int fd : held) ::close(fd);
  h.Interrupt(nullptr);
  t.join();
}

// Each connection gets one answer and is closed: the answer says
// "Connection: close", and requests sent after the first one on the same
// connection get none.
TEST(HealthListener, OneAnswerPerConnection) {
  int port = FreePort();
  HealthListener h(port);
  std::thread t([&] { (void)h.Execute(); });
  WaitServing(port);
  auto c = net::DialTCP(base::Context(), "127.0.0.1", port, 2s);
  ASSERT_TRUE(c.ok());
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string req = "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE((*c)->Write(req + req + "GET /liveness HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  auto all = base::ReadAll(**c);
  ASSERT_TRUE(all.ok()) << all.error().Message() << " (the connection was not closed)";
  EXPECT_EQ(all->rfind("HTTP/1.1 200", 0), 0u) << *all;
  EXPECT_NE(all->find("Connection: close"), std::string::npos) << *all;
  EXPECT_EQ(all->find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << *all;
  h.Interrupt(nullptr);
  t.join();
}

// Many clients that each send request after request (128 KiB of them at
// first, then more whenever the socket takes it) and never read an answer,
// connecting again whenever they are closed; probes meanwhile, eight at a
// time: every probe is answered within 2 s (none is closed for another, and
// no pipelining client holds a place past its one answer). The test leaves
// the clients alone.
TEST(HealthListener, PipeliningClientsThatNeverReadShutNoProbeOut) {
  constexpr int kClients = 200;
  constexpr int kProbes = 8;
  int port = FreePort();
  HealthListener h(port);
  std::thread t([&] { (void)h.Execute(); });
  WaitServing(port);
  std::string requests;
  while (requests.size() < (128u << 10)) requests += "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<bool> running{true};
  std::atomic<int> connects{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k) {
    clients.emplace_back([&] {
      struct Sock {
        int fd = -1;
        size_t sent = 0;
      };
      auto open = [&](Sock& s) {
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int small = 4096;
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        s.sent = 0;
        ++connects;
      };
      std::vector<Sock> socks(kClients / 4);
      for (auto& s : socks) open(s);
      std::vector<pollfd> ps(socks.size());
      while (running) {
        for (size_t i = 0; i < socks.size(); ++i) ps[i] = pollfd{socks[i].fd, POLLOUT | POLLRDHUP, 0};
        if (::poll(ps.data(), ps.size(), 50) < 0) continue;
        for (size_t i = 0; i < socks.size(); ++i) {
          Sock& s = socks[i];
          if (ps[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            ::close(s.fd);
            open(s);
            continue;
          }
          if (ps[i].revents & POLLOUT) {
            size_t at = s.sent % requests.size();
            ssize_t n = ::send(s.fd, requests.data() + at, requests.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) s.sent += static_cast<size_t>(n);
          }
        }
      }
      for (auto& s : socks) ::close(s.fd);
    });
  }
  std::this_thread::sleep_for(500ms);  // every place taken
  int answered = 0, asked = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> answers(kProbes);
    std::vector<std::thread> probes;
    for (int i = 0; i < kProbes; ++i) probes.emplace_back([&, i] { answers[i] = Get(port, "GET", "/ready", 2s); });
    for (auto& p : probes) p.join();
    for (int i = 0; i < kProbes; ++i) {
      ++asked;
      if (answers[i].rfind("HTTP/1.1 200", 0) == 0) ++answered;
    }
    std::this_thread::sleep_for(200ms);
  }
  running = false;
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, asked) << connects.load() << " connections of the pipelining clients";
  EXPECT_GT(connects.load(), kClients) << "the clients were closed and came again";
  h.Interrupt(nullptr);
  t.join();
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
