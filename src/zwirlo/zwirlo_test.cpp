// Settings, frame headers, and session behaviour between our client and
// server roles over a socketpair.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "net/net.h"
#include "zwirlo/internal.h"
#include "zwirlo/zwirlo.h"

namespace zwirlo {

struct SessionTestAccess {
  static void SetNextStreamID(Session& s, uint32_t id) { s.next_stream_id_ = id; }
  static int OpenSlotsTaken(Session& s) {
    std::lock_guard<std::mutex> lk(s.syn_mu_);
    return s.syn_taken_;
  }
  // How long the connection stays unread after a reader or writer lets go.
  static void SetRoleGrace(Session& s, base::Duration d) {
    {
      std::lock_guard<std::mutex> lk(s.role_mu_);
      s.role_grace_ = d;
    }
    s.role_cv_.notify_all();
  }
  // Changes of the thread that reads the connection so far.
  static uint64_t RoleTurns(Session& s) {
    std::lock_guard<std::mutex> lk(s.role_mu_);
    return s.role_turns_;
  }
  // A thread waits for the connection, as reader or writer of some stream.
  static bool SomeoneWaits(Session& s) {
    std::lock_guard<std::mutex> lk(s.role_mu_);
    return !s.lead_waiters_.empty() || s.role_ == Session::Role::kLeader;
  }
  static std::string Describe(Session& s, Stream& st) {
    std::lock_guard<std::mutex> lk(s.role_mu_);
    return base::Sprintf("role=%d mine=%v interruptible=%v waiters=%d failed=%v turns=%d frame=%d got=%d woken=%v sleeping=%v",
                         static_cast<int>(s.role_), s.leader_sig_ == &st.recv_notify_, s.leader_interruptible_,
                         static_cast<int>(s.lead_waiters_.size()), s.recv_failed_, static_cast<int>(s.role_turns_),
                         static_cast<int>(s.rs_.frame), static_cast<int>(s.rs_.hdr_got), s.recv_woken_, s.recv_sleeping_);
  }
  // The reader (or writer) of st reads the connection itself and waits for
  // the next frame.
  static bool ReadsConnection(Session& s, Stream& st, bool writer = false) {
    std::lock_guard<std::mutex> lk(s.role_mu_);
    return s.role_ == Session::Role::kLeader && s.leader_interruptible_ &&
           s.leader_sig_ == (writer ? &st.send_notify_ : &st.recv_notify_);
  }
};

namespace {

using namespace std::chrono_literals;

TEST(ZwirloConfig, VerifyChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // "" = accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"window at the minimum", [](Config& c) { c.MaxStreamWindowSize = 262144; }, ""},
      {"window below the minimum", [](Config& c) { c.MaxStreamWindowSize = 262143; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"backlog zero, everything wrong",
       [](Config& c) {
         c.AcceptBacklog = 0;
         c.KeepAliveInterval = 0s;
         c.MaxStreamWindowSize = 1;
         c.LogOutput = nullptr;
       },
       "backlog must be positive"},
      {"keepalive zero", [](Config& c) { c.KeepAliveInterval = 0s; }, "keep-alive interval must be positive"},
      {"keepalive negative, keepalive off",
       [](Config& c) {
         c.KeepAliveInterval = -1s;
         c.EnableKeepAlive = false;
       },
       "keep-alive interval must be positive"},
      {"both loggers",
       [](Config& c) { c.Logger = std::make_shared<LineLogger>(std::make_shared<base::DiscardWriter>()); },
       "both Logger and LogOutput may not be set, select one"},
      {"no logger", [](Config& c) { c.LogOutput = nullptr; }, "one of Logger or LogOutput must be set, select one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    c.edit(cfg);
    base::Error err = VerifyConfig(cfg);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(ZwirloConfig, Defaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.AcceptBacklog, 256);
  EXPECT_TRUE(c.EnableKeepAlive);
  EXPECT_EQ(c.KeepAliveInterval, 30s);
  EXPECT_EQ(c.ConnectionWriteTimeout, 10s);
  EXPECT_EQ(c.MaxStreamWindowSize, 262144u);
  EXPECT_EQ(c.StreamOpenTimeout, 75s);
  EXPECT_EQ(c.StreamCloseTimeout, 300s);
  EXPECT_TRUE(c.LogOutput != nullptr);
  EXPECT_TRUE(c.Logger == nullptr);
}

TEST(ZwirloConfig, ClientRejectsBadSettingsAndLeavesConnection) {
  auto pair = net::Pipe();
  ASSERT_TRUE(pair.ok());
  Config c = DefaultConfig();
  c.AcceptBacklog = -1;
  auto s = Client(pair->first, &c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "backlog must be positive");
  // The connection still works.
  ASSERT_TRUE(pair->first->Write("x").ok());
  char b;
  ASSERT_TRUE(pair->second->Read(&b, 1).ok());
}

TEST(ZwirloHeader, EncodesAndRenders) {
  struct Case {
    Header h;
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {Header::Make(kTypeWindowUpdate, kFlagACK, 3, 0), "000100020000000300000000",
       "Vsn:0 Type:1 Flags:2 StreamID:3 Length:0"},
      {Header::Make(kTypeGoAway, 0, 0, kGoAwayInternalErr), "000300000000000000000002",
       "Vsn:0 Type:3 Flags:0 StreamID:0 Length:2"},
      {Header::Make(kTypeData, kFlagFIN | kFlagRST, 0xfffffffe, 0x01020304), "0000000cfffffffe01020304",
       "Vsn:0 Type:0 Flags:12 StreamID:4294967294 Length:16909060"},
  };
  for (const auto& c : cases) {
    std::string hex;
    for (char ch : c.h.bytes()) hex += base::Sprintf("%02x", static_cast<unsigned char>(ch));
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(c.h.String(), c.text);
    EXPECT_EQ(base::Sprintf("%v", c.h), c.text);
  }
}

TEST(ZwirloErrors, DeadlineErrorIsATimeout) {
  EXPECT_EQ(ErrTimeout.Message(), "i/o deadline reached");
  auto ne = base::As<NetError>(ErrTimeout);
  ASSERT_TRUE(ne);
  EXPECT_TRUE(ne->Timeout());
  EXPECT_FALSE(ne->Temporary());
  EXPECT_TRUE(IsTimeout(ErrTimeout));
  EXPECT_TRUE(base::Is(ErrTimeout, net::ErrDeadlineExceeded));
  for (const auto& e : {ErrSessionShutdown, ErrConnectionWriteTimeout, ErrKeepAliveTimeout, ErrConnectionReset}) {
    EXPECT_FALSE(IsTimeout(e)) << e.Message();
  }
}

TEST(ZwirloLog, LinesCarryDateAndTime) {
  auto w = std::make_shared<base::StringWriter>();
  LineLogger l(w);
  l.Printf("[WARN] zwirlo: Discarding data for stream: %d", 7);
  l.Print("two\n");
  std::string out = w->str();
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = out.substr(0, nl);
  ASSERT_EQ(first.size(), 20 + std::string("[WARN] zwirlo: Discarding data for stream: 7").size()) << first;
  EXPECT_EQ(first[4], '/');
  EXPECT_EQ(first[7], '/');
  EXPECT_EQ(first[10], ' ');
  EXPECT_EQ(first[13], ':');
  EXPECT_EQ(first[16], ':');
  EXPECT_EQ(first.substr(20), "[WARN] zwirlo: Discarding data for stream: 7");
  EXPECT_EQ(out.substr(nl + 1 + 20), "two\n");
}

// A socketpair end that reports no addresses.
class NoAddrConn : public net::Conn {
 public:
  explicit NoAddrConn(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(char* b, size_t n) override { return c_->Read(b, n); }
  base::Result<size_t> Write(std::string_view d) override { return c_->Write(d); }
  base::Error Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  base::Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }

 protected:
  std::shared_ptr<net::Conn> c_;
};

std::pair<std::shared_ptr<net::Conn>, std::shared_ptr<net::Conn>> NoAddrPipe() {
  auto p = net::Pipe();
  if (!p.ok()) throw std::runtime_error("pipe");
  return {std::make_shared<NoAddrConn>(p->first), std::make_shared<NoAddrConn>(p->second)};
}

// A client and a server session over a socketpair.
struct Pair {
  SessionPtr client, server;
  std::shared_ptr<base::StringWriter> client_log = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> server_log = std::make_shared<base::StringWriter>();
  explicit Pair(Config cfg = DefaultConfig()) {
    auto p = NoAddrPipe();
    cfg.EnableKeepAlive = false;
    cfg.LogOutput = client_log;
    client = *Client(p.first, &cfg);
    cfg.LogOutput = server_log;
    server = *Server(p.second, &cfg);
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
};

std::string ReadAllFrom(Stream& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto r = s.Read(buf, sizeof buf);
    if (!r.ok()) break;
    out.append(buf, *r);
  }
  return out;
}

TEST(ZwirloSession, AddressesWithoutSocketNames) {
  Pair p;
  EXPECT_EQ(p.client->LocalAddr().network, "zwirlo");
  EXPECT_EQ(p.client->LocalAddr().String(), "zwirlo:local");
  EXPECT_EQ(p.client->RemoteAddr().String(), "zwirlo:remote");
  EXPECT_EQ(p.client->GetAddr().String(), "zwirlo:local");
  auto st = p.client->OpenStream();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->LocalAddr().String(), "zwirlo:local");
  EXPECT_EQ((*st)->RemoteAddr().String(), "zwirlo:remote");
}

TEST(ZwirloSession, EchoBothWaysAsConnAndListener) {
  Pair p;
  // The server serves its accept side as a plain listener.
  net::Listener& l = *p.server;
  auto srv = std::async(std::launch::async, [&] {
    auto c = l.Accept();
    if (!c.ok()) return std::string("accept: ") + c.error().Message();
    std::string got(11, '\0');
    if (auto err = base::ReadFull(**c, got.data(), got.size())) return err.Message();
    (void)(*c)->Write("echo:" + got);
    (*c)->Close();
    return got;
  });
  auto c = p.client->Open();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("hello ").ok());
  ASSERT_TRUE((*c)->Write("world").ok());
  EXPECT_EQ(srv.get(), "hello world");
  auto* st = static_cast<Stream*>(c->get());
  EXPECT_EQ(ReadAllFrom(*st), "echo:hello world");
  EXPECT_EQ(st->State(), StreamState::RemoteClose);
  (*c)->CloseWrite();
  EXPECT_EQ(st->State(), StreamState::Closed);
  EXPECT_EQ(p.client->NumStreams(), 0);
}

TEST(ZwirloSession, ReadDeadlines) {
  Pair p;
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Write("12345").ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  // Wait until the bytes are buffered.
  (*b)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  char buf[16];
  auto r = (*b)->Read(buf, 2);
  ASSERT_TRUE(r.ok());
  // A deadline in the past still returns buffered bytes ...
  (*b)->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  r = (*b)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(2 + *r, 5u);
  // ... and with none fails at once.
  r = (*b)->Read(buf, sizeof buf);
  EXPECT_EQ(r.error(), ErrTimeout);
  // A waiting reader picks up a new deadline.
  (*b)->SetReadDeadline({});
  auto waiting = std::async(std::launch::async, [&] { return (*b)->Read(buf, sizeof buf).error(); });
  std::this_thread::sleep_for(20ms);
  (*b)->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(waiting.get(), ErrTimeout);
}

TEST(ZwirloSession, ShrinkGivesBackAnIdleBuffer) {
  Pair p;
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  char buf[16];
  for (const char* msg : {"first", "second"}) {
    ASSERT_TRUE((*a)->Write(msg).ok());
    std::string got;
    while (got.size() < strlen(msg)) {
      auto r = (*b)->Read(buf, sizeof buf);
      ASSERT_TRUE(r.ok());
      got.append(buf, *r);
    }
    EXPECT_EQ(got, msg);
    (*b)->Shrink();
  }
}

TEST(ZwirloSession, CloseThenReadIsEndOfStreamAndWriteFails) {
  Pair p;
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  (*a)->Close();
  char buf[4];
  EXPECT_EQ((*a)->Read(buf, 4).error(), base::ErrEOF);
  EXPECT_EQ((*a)->Write("x").error(), ErrStreamClosed);
  // The peer still may write to us after our half close.
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE((*b)->Write("late").ok());
}

// A stream given up on is reset: it leaves the session at once (unread data
// and later data for it are dropped), the peer sees the reset, and the
// session goes on.
TEST(ZwirloSession, ResetDropsTheStreamAndTellsThePeer) {
  Pair p;
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Write(std::string(100000, 'x')).ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(p.server->NumStreams(), 1);
  (*b)->Reset();
  (*b)->Reset();  // once only
  EXPECT_EQ(p.server->NumStreams(), 0);
  EXPECT_EQ((*b)->State(), StreamState::Reset);
  char buf[16];
  EXPECT_FALSE((*b)->Read(buf, sizeof buf).ok());
  EXPECT_EQ((*b)->Write("x").error(), ErrConnectionReset);
  // The client learns of it.
  (*a)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ((*a)->Read(buf, sizeof buf).error(), ErrConnectionReset);
  for (int i = 0; i < 100 && p.client->NumStreams() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(p.client->NumStreams(), 0);
  // The session still serves new streams.
  auto c = p.client->OpenStream();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("next").ok());
  auto d = p.server->AcceptStream();
  ASSERT_TRUE(d.ok());
  char four[4];
  ASSERT_FALSE(base::ReadFull(**d, four, 4));
  EXPECT_EQ(std::string(four, 4), "next");
}

TEST(ZwirloSession, PeerGoAwayStopsOwnOpensOnly) {
  Pair p;
  auto before = p.server->OpenStream();
  ASSERT_TRUE(before.ok());
  auto acc = p.client->AcceptStream();
  ASSERT_TRUE(acc.ok());
  ASSERT_TRUE(p.client->GoAway().ok());
  // The ping's reply follows the go-away on the wire.
  ASSERT_TRUE(p.server->Ping().ok());
  EXPECT_EQ(p.server->OpenStream().error(), ErrRemoteGoAway);
  EXPECT_FALSE(p.server->IsClosed());
  // Existing streams and our own opens go on.
  EXPECT_EQ((*acc)->StreamID(), 2u);
  ASSERT_TRUE((*before)->Write("still").ok());
  char buf[8];
  auto r = (*acc)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "still");
  auto own = p.client->OpenStream();
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(p.server->AcceptStream().ok());
}

TEST(ZwirloSession, PeerClosingTheConnection) {
  auto pp = net::Pipe();
  ASSERT_TRUE(pp.ok());
  auto log = std::make_shared<base::StringWriter>();
  Config cfg = DefaultConfig();
  cfg.LogOutput = log;
  auto s = *Client(pp->first, &cfg);
  auto server = *Server(pp->second, &cfg);
  auto st = s->OpenStream();
  ASSERT_TRUE(st.ok());
  auto blocked = std::async(std::launch::async, [&] {
    char b[4];
    return (*st)->Read(b, 4).error();
  });
  // Everything we sent has been read, so the peer's close is an orderly end.
  ASSERT_TRUE(server->AcceptStream().ok());
  server->Close();
  auto r = s->AcceptStream();
  EXPECT_EQ(r.error(), base::ErrEOF);
  EXPECT_EQ(blocked.get(), base::ErrEOF);  // forced closed
  EXPECT_EQ((*st)->State(), StreamState::Closed);
  EXPECT_TRUE(s->IsClosed());
  ASSERT_TRUE(s->WaitClosed());
  s->CloseChan().Wait();
  EXPECT_EQ(s->CloseChan().Err(), base::ErrEOF);
  EXPECT_EQ(log->str(), "");
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(s->OpenStream().error(), ErrSessionShutdown);
  EXPECT_EQ(s->Ping().error(), ErrSessionShutdown);
}

// A connection whose writes never complete until it is closed.
class StuckConn : public net::Conn {
 public:
  base::Result<size_t> Read(char*, size_t) override { return Block({}); }
  base::Result<size_t> Write(std::string_view) override { return Block(write_deadline_); }
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return nullptr;
  }
  net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Error SetDeadline(net::Deadline) override { return nullptr; }
  base::Error SetReadDeadline(net::Deadline) override { return nullptr; }
  base::Error SetWriteDeadline(net::Deadline t) override {
    write_deadline_ = t;
    return nullptr;
  }

 private:
  base::Result<size_t> Block(net::Deadline deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    if (deadline == net::Deadline{}) {
      cv_.wait(lk, [&] { return closed_; });
    } else if (!cv_.wait_until(lk, deadline, [&] { return closed_; })) {
      return net::ErrDeadlineExceeded;
    }
    return net::ErrClosed;
  }
  std::atomic<net::Deadline> write_deadline_{net::Deadline{}};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(ZwirloSession, FailedOpenLeavesNothingBehind) {
  auto conn = std::make_shared<StuckConn>();
  auto log = std::make_shared<base::StringWriter>();
  Config cfg = DefaultConfig();
  cfg.LogOutput = log;
  cfg.EnableKeepAlive = false;
  cfg.AcceptBacklog = 1;
  cfg.ConnectionWriteTimeout = 30ms;
  cfg.StreamOpenTimeout = 60ms;
  auto s = *Client(conn, &cfg);
  EXPECT_EQ(s->LocalAddr().String(), "127.0.0.1:1");
  // The send task gets stuck writing the ping; later frames wait in the queue.
  EXPECT_EQ(s->Ping().error(), ErrConnectionWriteTimeout);
  // With one slot, a slot that leaked would make the second open wait forever.
  for (int i = 0; i < 3; ++i) {
    auto st = s->OpenStream();
    EXPECT_EQ(st.error(), ErrConnectionWriteTimeout);
    EXPECT_EQ(s->NumStreams(), 0);
  }
  // The open timers were cancelled with their streams.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(s->IsClosed());
  EXPECT_EQ(log->str(), "");
  s->Close();
}

TEST(ZwirloSession, StuckConnectionEndsAStreamWrite) {
  auto conn = std::make_shared<StuckConn>();
  Config cfg = DefaultConfig();
  cfg.LogOutput = std::make_shared<base::DiscardWriter>();
  cfg.EnableKeepAlive = false;
  cfg.ConnectionWriteTimeout = 30ms;
  auto s = *Client(conn, &cfg);
  auto st = s->OpenStream();
  EXPECT_EQ(st.error(), ErrConnectionWriteTimeout);
  EXPECT_TRUE(s->WaitClosed(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(s->ShutdownErr(), ErrConnectionWriteTimeout);
}

TEST(ZwirloSession, UnansweredOpenClosesTheSession) {
  auto pp = NoAddrPipe();
  auto log = std::make_shared<base::StringWriter>();
  Config cfg = DefaultConfig();
  cfg.LogOutput = log;
  cfg.EnableKeepAlive = false;
  cfg.StreamOpenTimeout = 50ms;
  auto s = *Client(pp.first, &cfg);  // nobody answers on the other end
  ASSERT_TRUE(s->OpenStream().ok());
  ASSERT_TRUE(s->WaitClosed(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(s->ShutdownErr(), ErrSessionShutdown);
  EXPECT_NE(log->str().find("[ERR] zwirlo: aborted stream open (destination=zwirlo:remote): i/o deadline reached"),
            std::string::npos)
      << log->str();
  // The timer's thread that closed the session may still hold it: the test
  // (and with it the program) ends only once that thread has let go, and
  // has destroyed the session down to its connection (whose closing
  // reads the network library's globals: a program ending meanwhile
  // destroys them under it). The session holds the connection until then:
  // it is gone once the connection is ours alone again, and the test's end
  // closes it here.
  std::weak_ptr<Session> held = s;
  s.reset();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (pp.first.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(pp.first.use_count(), 1);
}

TEST(ZwirloSession, PingAndKeepaliveWithoutReplies) {
  auto pp = net::Pipe();
  ASSERT_TRUE(pp.ok());
  auto log = std::make_shared<base::StringWriter>();
  Config cfg = DefaultConfig();
  cfg.LogOutput = log;
  cfg.EnableKeepAlive = false;
  // The write time-out bounds the hand-over of the ping to the send task as
  // well as its write: long enough for a loaded machine to run that task.
  cfg.ConnectionWriteTimeout = 300ms;
  auto s = *Client(pp->first, &cfg);
  auto r = s->Ping();
  EXPECT_EQ(r.error(), ErrTimeout);
  s->Close();

  auto pp2 = net::Pipe();
  ASSERT_TRUE(pp2.ok());
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 10ms;
  auto k = *Client(pp2->first, &cfg);
  ASSERT_TRUE(k->WaitClosed(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(k->ShutdownErr(), ErrKeepAliveTimeout);
  EXPECT_EQ(k->AcceptStream().error(), ErrKeepAliveTimeout);
  EXPECT_NE(log->str().find("[ERR] zwirlo: keepalive failed: i/o deadline reached"), std::string::npos)
      << log->str();
}

TEST(ZwirloSession, KeepaliveKeepsAnswersFlowing) {
  Config cfg = DefaultConfig();
  auto pp = net::Pipe();
  ASSERT_TRUE(pp.ok());
  cfg.LogOutput = std::make_shared<base::DiscardWriter>();
  cfg.KeepAliveInterval = 5ms;
  auto a = *Client(pp->first, &cfg);
  auto b = *Server(pp->second, &cfg);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a->IsClosed());
  EXPECT_FALSE(b->IsClosed());
}

TEST(ZwirloSession, OpenWaitsForAFreeSlot) {
  Config cfg = DefaultConfig();
  cfg.AcceptBacklog = 2;
  Pair p(cfg);
  auto s1 = p.client->OpenStream();
  auto s2 = p.client->OpenStream();
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto third = std::async(std::launch::async, [&] { return p.client->OpenStream(); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  // Accepting sends the ACK, which frees a slot.
  ASSERT_TRUE(p.server->AcceptStream().ok());
  auto r = third.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->StreamID(), 5u);
  // With every slot taken, shutdown ends the wait.
  auto fourth = std::async(std::launch::async, [&] { return p.client->OpenStream(); });
  EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
  p.client->Close();
  EXPECT_EQ(fourth.get().error(), ErrSessionShutdown);
}

TEST(ZwirloSession, CloseCallbacksMayUseTheSession) {
  Pair p;
  std::promise<std::string> seen;
  auto reg = p.client->CloseChan().OnDone([&] {
    // Runs on the closing thread; the session answers without blocking.
    p.client->Close();
    seen.set_value(p.client->ShutdownErr().Message() + "/" + std::to_string(p.client->IsClosed()));
  });
  p.client->Close();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "session shutdown/1");
}

TEST(ZwirloSession, StreamIdsRunOut) {
  Pair p;
  SessionTestAccess::SetNextStreamID(*p.client, 4294967291u);
  auto a = p.client->OpenStream();
  auto b = p.client->OpenStream();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->StreamID(), 4294967291u);
  EXPECT_EQ((*b)->StreamID(), 4294967293u);
  int taken = SessionTestAccess::OpenSlotsTaken(*p.client);
  EXPECT_EQ(p.client->OpenStream().error(), ErrStreamsExhausted);
  EXPECT_EQ(p.client->OpenStream().error(), ErrStreamsExhausted);
  EXPECT_EQ(SessionTestAccess::OpenSlotsTaken(*p.client), taken);
  // The server's even ids end at 4294967292.
  SessionTestAccess::SetNextStreamID(*p.server, 4294967292u);
  auto c = p.server->OpenStream();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->StreamID(), 4294967292u);
  EXPECT_EQ(p.server->OpenStream().error(), ErrStreamsExhausted);
}

// Feeds bytes to a server session's receive side; true when it ended by itself.
bool SessionSurvives(const std::string& input) {
  auto p = net::Pipe();
  if (!p.ok()) return false;
  auto peer = p->first;
  Config cfg = DefaultConfig();
  cfg.LogOutput = std::make_shared<base::DiscardWriter>();
  cfg.EnableKeepAlive = false;
  cfg.ConnectionWriteTimeout = 200ms;
  auto s = *Server(p->second, &cfg);
  std::thread drain([peer] {
    char buf[65536];
    while (peer->Read(buf, sizeof buf).ok()) {
    }
  });
  (void)peer->Write(input);
  (void)peer->CloseWrite();
  bool ended = s->WaitClosed(std::chrono::steady_clock::now() + 10s);
  s->Close();
  (void)peer->Close();
  drain.join();
  return ended;
}

TEST(ZwirloSession, ArbitraryBytesEndTheSessionCleanly) {
  std::vector<std::string> inputs;
  for (const char* name : {"open-data-fin", "ping", "goaway", "window", "unknown"}) {
    std::string path = std::string(TRESK_SOURCE_DIR) + "/src/zwirlo/testdata/fuzz-seeds/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f) << path;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    fclose(f);
    inputs.push_back(data);
  }
  // Random frames: mostly valid headers with random fields, some garbage.
  std::mt19937 rng(1234);
  for (int i = 0; i < 100; ++i) {
    std::string in;
    int frames = 1 + rng() % 20;
    for (int f = 0; f < frames; ++f) {
      uint32_t len = rng() % 3 == 0 ? rng() : rng() % 64;
      Header h = Header::Make(static_cast<uint8_t>(rng() % 5), static_cast<uint16_t>(rng() % 16), rng() % 8, len);
      in.append(h.bytes());
      if (h.MsgType() == kTypeData && len < 64) in.append(len, 'd');
    }
    if (i % 10 == 0) in.append(std::string(1 + rng() % 30, static_cast<char>(rng())));
    inputs.push_back(in);
  }
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_TRUE(SessionSurvives(inputs[i])) << "input " << i;
}

TEST(ZwirloSession, LargerWindowIsGrantedOnOpen) {
  Config cfg = DefaultConfig();
  cfg.MaxStreamWindowSize = 1 << 20;
  Pair p(cfg);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  // The server may send a whole MiB before it needs an update.
  std::string big(1 << 20, 'z');
  (*b)->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
  auto [n, err] = (*b)->WriteSome(big);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(n, big.size());
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    auto r = (*a)->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    got.append(buf, *r);
  }
  EXPECT_EQ(got, big);
}

// Two readers on one stream share what arrives: every byte is read once and
// both see the end.
TEST(ZwirloSession, TwoReadersShareOneStream) {
  Pair p;
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  std::atomic<size_t> total{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      char buf[1000];
      for (;;) {
        auto r = (*b)->Read(buf, sizeof buf);
        if (!r.ok()) {
          EXPECT_EQ(r.error(), base::ErrEOF);
          return;
        }
        total += *r;
      }
    });
  }
  std::string chunk(3000, 'r');
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE((*a)->Write(chunk).ok());
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  (*a)->Close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(total.load(), chunk.size() * 500);
}

// Push delivery: bytes buffered before the switch come first, everything
// after arrives in order on the receive task, the window keeps flowing far
// past its size, and the peer's FIN ends the input.
TEST(ZwirloSession, PushedBytesArriveInOrderThenEnd) {
  Pair p;
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  std::string data(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  ASSERT_TRUE((*a)->Write(std::string_view(data).substr(0, 1000)).ok());
  // Give the first bytes time to be buffered before the switch.
  std::this_thread::sleep_for(50ms);
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  base::Error end;
  bool ended = false;
  ASSERT_TRUE((*b)->SetReceiver(
      [&](std::string_view d) {
        std::lock_guard<std::mutex> l(mu);
        got.append(d);
      },
      [&](base::Error e) {
        std::lock_guard<std::mutex> l(mu);
        end = e;
        ended = true;
        cv.notify_all();
      }));
  EXPECT_FALSE((*b)->SetReceiver([](std::string_view) {}, [](base::Error) {}));
  (*a)->SetWriteDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE((*a)->Write(std::string_view(data).substr(1000)).ok());
  (*a)->Close();
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return ended; }));
  EXPECT_EQ(end, base::ErrEOF);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST(ZwirloSession, PushReceiverLearnsOfReset) {
  Pair p;
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a.ok());
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b.ok());
  std::promise<base::Error> end;
  ASSERT_TRUE((*b)->SetReceiver([](std::string_view) {}, [&](base::Error e) { end.set_value(e); }));
  (*a)->Reset();
  auto f = end.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrConnectionReset);
}

// With room to grow, a window that the peer runs down while the reader keeps
// up grows: the reader's updates give more than the configured window, and
// what the peer may send never exceeds the limit. The test plays the peer
// on the raw connection.
TEST(ZwirloSession, WindowGrowsWhileItLimitsTheStream) {
  auto p = NoAddrPipe();
  Config cfg = DefaultConfig();
  cfg.EnableKeepAlive = false;
  cfg.LogOutput = std::make_shared<base::StringWriter>();
  cfg.WindowGrowthLimit = 1 << 20;
  auto server = *Server(p.second, &cfg);
  net::Conn& peer = *p.first;
  auto read_header = [&] {
    Header h;
    EXPECT_FALSE(base::ReadFull(peer, h.data(), kHeaderSize));
    return h;
  };
  ASSERT_TRUE(peer.Write(Header::Make(kTypeWindowUpdate, kFlagSYN, 1, 0).bytes()).ok());
  auto st = server->AcceptStream();
  ASSERT_TRUE(st.ok());
  Header ack = read_header();
  EXPECT_EQ(ack.Flags(), kFlagACK);
  EXPECT_EQ(ack.Length(), 0u);

  std::atomic<size_t> consumed{0};
  std::thread reader([&] {
    std::vector<char> buf(2 << 20);
    for (;;) {
      auto r = (*st)->Read(buf.data(), buf.size());
      if (!r.ok()) return;
      consumed += *r;
    }
  });
  uint64_t window = kInitialStreamWindow;
  uint32_t largest = 0;
  for (int round = 0; round < 8 && largest <= kInitialStreamWindow; ++round) {
    std::this_thread::sleep_for(20ms);  // the reader waits in Read
    std::string payload(window, 'g');
    ASSERT_TRUE(peer.WriteV(Header::Make(kTypeData, 0, 1, static_cast<uint32_t>(window)).bytes(), payload).ok());
    uint64_t sent = window;
    window = 0;
    while (window < sent / 2) {
      Header h = read_header();
      ASSERT_EQ(h.MsgType(), kTypeWindowUpdate);
      window += h.Length();
      largest = std::max(largest, h.Length());
      ASSERT_LE(window, uint64_t{1} << 20);
    }
  }
  EXPECT_GT(largest, kInitialStreamWindow);
  server->Close();
  reader.join();
}


// A connection that takes its time over each write (long beside what a
// writer does between two writes, even under a sanitizer on a loaded
// machine, so that the writers wait for it) and counts them.
class SlowCountingConn : public NoAddrConn {
 public:
  using NoAddrConn::NoAddrConn;
  base::Result<size_t> Write(std::string_view d) override {
    Slow();
    return c_->Write(d);
  }
  base::Result<size_t> WriteV(std::string_view a, std::string_view b) override {
    Slow();
    return c_->WriteV(a, b);
  }
  std::atomic<int> writes{0};

 private:
  void Slow() {
    ++writes;
    std::this_thread::sleep_for(2ms);
  }
};

// Writers of many streams at once: frames written together for writers that
// wait arrive whole, each stream's bytes in order, in fewer connection
// writes than frames.
TEST(ZwirloSession, ConcurrentWritersShareConnectionWrites) {
  auto p = NoAddrPipe();
  auto slow = std::make_shared<SlowCountingConn>(p.first);
  Config cfg = DefaultConfig();
  cfg.EnableKeepAlive = false;
  cfg.LogOutput = std::make_shared<base::StringWriter>();
  auto client = *Client(slow, &cfg);
  auto server = *Server(p.second, &cfg);
  constexpr int kStreams = 16, kWrites = 50;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(*client->OpenStream());
  std::vector<std::string> want(kStreams), got(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto st = *server->AcceptStream();
      // Accepts come in open order; the first payload byte names the stream.
      std::string all = ReadAllFrom(*st);
      ASSERT_FALSE(all.empty());
      got[static_cast<unsigned char>(all[0]) - 'A'] = all;
    });
  }
  const int before = slow->writes.load();
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; ++i) {
    for (int k = 0; k < kWrites; ++k) want[i] += std::string(1, static_cast<char>('A' + i)) + std::to_string(k) + ";";
    writers.emplace_back([&, i] {
      for (int k = 0; k < kWrites; ++k) {
        std::string msg = std::string(1, static_cast<char>('A' + i)) + std::to_string(k) + ";";
        ASSERT_TRUE(streams[i]->Write(msg).ok());
      }
      streams[i]->Close();
    });
  }
  for (auto& t : writers) t.join();
  const int writes = slow->writes.load() - before;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], want[i]) << "stream " << i;
  // Each Write is one data frame, and each Close one more.
  EXPECT_LT(writes, kStreams * (kWrites + 1) / 2);
}

}  // namespace
}  // namespace zwirlo

namespace zwirlo {
namespace {

using namespace std::chrono_literals;

bool Within(std::chrono::milliseconds limit, const std::function<bool()>& f) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// A stream pair whose server-side reader is left reading the connection
// itself: the receive task hands the connection over after a frame for a
// waiting reader, and (with a long grace) does not take it back.
struct LeadingReader {
  Pair p;
  StreamPtr a, b;
  char buf[64];
  std::future<base::Result<size_t>> read;
  LeadingReader() {
    SessionTestAccess::SetRoleGrace(*p.server, 60s);
    a = *p.client->OpenStream();
    EXPECT_TRUE(a->Write("x").ok());
    b = *p.server->AcceptStream();
    char one[1];
    EXPECT_EQ(*b->Read(one, 1), 1u);
    // A reader that waits while the receive task reads gets the connection
    // from its next call on.
    auto first = std::async(std::launch::async, [&] { return b->Read(one, 1); });
    EXPECT_TRUE(Within(5s, [&] { return SessionTestAccess::SomeoneWaits(*p.server); }));
    EXPECT_TRUE(a->Write("y").ok());
    EXPECT_EQ(*first.get(), 1u);
    read = std::async(std::launch::async, [this] { return b->Read(buf, sizeof buf); });
  }
  ~LeadingReader() {
    // Ends a read still waiting before the future that waits for it goes.
    p.client->Close();
    p.server->Close();
  }
  bool Leading() {
    bool ok = Within(5s, [&] { return SessionTestAccess::ReadsConnection(*p.server, *b); });
    if (!ok) ADD_FAILURE() << SessionTestAccess::Describe(*p.server, *b) << " ready=" << (read.wait_for(0s) == std::future_status::ready);
    return ok;
  }
};

TEST(ZwirloLeader, ReaderReadingTheConnectionEndsOnEveryEvent) {
  struct Case {
    const char* name;
    std::function<void(LeadingReader&)> event;
    base::Error want;  // null: the two bytes "yz"
  };
  const Case cases[] = {
      {"peer data", [](LeadingReader& l) { ASSERT_TRUE(l.a->Write("yz").ok()); }, nullptr},
      {"read deadline", [](LeadingReader& l) { l.b->SetReadDeadline(std::chrono::steady_clock::now() + 10ms); },
       ErrTimeout},
      {"deadline moved to the past", [](LeadingReader& l) { l.b->SetDeadline(std::chrono::steady_clock::now() - 1s); },
       ErrTimeout},
      {"own half close", [](LeadingReader& l) { l.b->Close(); }, base::ErrEOF},
      {"own reset", [](LeadingReader& l) { l.b->Reset(); }, ErrConnectionReset},
      {"peer half close", [](LeadingReader& l) { l.a->Close(); }, base::ErrEOF},
      {"peer reset", [](LeadingReader& l) { l.a->Reset(); }, ErrConnectionReset},
      {"session close", [](LeadingReader& l) { l.p.server->Close(); }, base::ErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeadingReader l;
    ASSERT_TRUE(l.Leading());
    c.event(l);
    ASSERT_EQ(l.read.wait_for(5s), std::future_status::ready);
    auto r = l.read.get();
    if (c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want) << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(std::string(l.buf, *r), "yz");
    }
    if (c.want == base::ErrEOF && std::string(c.name) == "session close") continue;
    // The connection goes on being read once the reader has let go.
    SessionTestAccess::SetRoleGrace(*l.p.server, 500us);
    EXPECT_FALSE(l.p.server->IsClosed());
    auto rtt = l.p.client->Ping();
    EXPECT_TRUE(rtt.ok()) << rtt.error().Message();
  }
}

TEST(ZwirloLeader, ReaderReadingTheConnectionServesTheOtherStreams) {
  LeadingReader l;
  ASSERT_TRUE(l.Leading());
  // A new stream, its data and a ping all pass through the waiting reader.
  auto c = l.p.client->OpenStream();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("for c").ok());
  auto cs = l.p.server->AcceptStream();
  ASSERT_TRUE(cs.ok());
  char buf[16];
  auto r = (*cs)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "for c");
  auto rtt = l.p.client->Ping();
  EXPECT_TRUE(rtt.ok()) << rtt.error().Message();
  // ... without ending its own wait.
  EXPECT_EQ(l.read.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(l.Leading());
  ASSERT_TRUE(l.a->Write("end").ok());
  auto got = l.read.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(l.buf, *got), "end");
}

TEST(ZwirloLeader, ReadersRacingTheSessionsEndReturn) {
  // The session ends (closed here, or by the peer) at any point of a read
  // that takes the connection over, also while that read handles the frames
  // of another, busy stream; every read returns.
  for (int i = 0; i < 200; ++i) {
    Pair p;
    auto a = *p.client->OpenStream();
    ASSERT_TRUE(a->Write("x").ok());
    auto b = *p.server->AcceptStream();
    auto c = *p.client->OpenStream();
    auto flood = std::async(std::launch::async, [&] {
      std::string chunk(1000, 'f');
      while (c->Write(chunk).ok()) {
      }
    });
    auto cs = *p.server->AcceptStream();
    auto sink = std::async(std::launch::async, [&] {
      char buf[4096];
      while (cs->Read(buf, sizeof buf).ok()) {
      }
    });
    auto reader = std::async(std::launch::async, [&] {
      char buf[8];
      for (;;) {
        auto r = b->Read(buf, sizeof buf);
        if (!r.ok()) return r.error();
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 400));
    if (i % 2 == 0) {
      p.server->Close();
    } else {
      p.client->Close();
    }
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << i;
    EXPECT_EQ(reader.get(), base::ErrEOF) << i;
    p.client->Close();
    p.server->Close();
    ASSERT_EQ(flood.wait_for(5s), std::future_status::ready) << i;
    ASSERT_EQ(sink.wait_for(5s), std::future_status::ready) << i;
  }
}

// A reader reads the connection itself while it waits for its own data, and
// frames for push delivery come on another stream: the first of them hands
// the connection to the receive task, which keeps it; it does not go back
// and forth at every pushed frame.
TEST(ZwirloLeader, PushedFramesDoNotBounceTheConnection) {
  LeadingReader l;
  auto c = *l.p.client->OpenStream();
  ASSERT_TRUE(c->Write("y").ok());
  auto d = *l.p.server->AcceptStream();
  // Its first byte is read before push delivery begins, so that the reader
  // (which reads the connection meanwhile) still does when it begins.
  char one[1];
  ASSERT_EQ(*d->Read(one, 1), 1u);
  std::mutex mu;
  std::condition_variable cv;
  size_t pushed = 0;
  ASSERT_TRUE(d->SetReceiver(
      [&](std::string_view data) {
        std::lock_guard<std::mutex> lk(mu);
        pushed += data.size();
        cv.notify_all();
      },
      [](base::Error) {}));
  ASSERT_TRUE(l.Leading());
  const uint64_t before = SessionTestAccess::RoleTurns(*l.p.server);
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(c->Write(std::string(100, 'p')).ok());
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return pushed == kFrames * 100u; })) << pushed;
  }
  const uint64_t turns = SessionTestAccess::RoleTurns(*l.p.server) - before;
  EXPECT_LE(turns, 10u) << "the connection changed hands " << turns << " times for " << kFrames
                        << " pushed frames";
  EXPECT_EQ(l.read.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(l.a->Write("z").ok());
  auto got = l.read.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(l.buf, *got), "z");
}

TEST(ZwirloLeader, WriterWaitingForWindowReadsTheUpdate) {
  Pair p;
  SessionTestAccess::SetRoleGrace(*p.client, 60s);
  auto a = *p.client->OpenStream();
  auto b = *p.server->AcceptStream();
  ASSERT_TRUE(Within(5s, [&] { return a->State() == StreamState::Established; }));
  std::string data(3 * 262144, 'w');
  auto write = std::async(std::launch::async, [&] { return a->WriteSome(data); });
  // Whatever happens below, the write ends before the future waits for it.
  struct EndWrite {
    StreamPtr& a;
    ~EndWrite() { a->SetWriteDeadline(std::chrono::steady_clock::now() - 1s); }
  } end_write{a};
  // The writer waits for window behind the receive task. A frame that is
  // not for it (the ping's answer) leaves it waiting: the receive task keeps
  // the connection.
  ASSERT_TRUE(Within(5s, [&] { return SessionTestAccess::SomeoneWaits(*p.client); }));
  ASSERT_TRUE(p.client->Ping().ok());
  EXPECT_FALSE(SessionTestAccess::ReadsConnection(*p.client, *a, /*writer=*/true));
  // The window update that ends its wait hands it the connection: waiting
  // for the next one, it reads the connection itself.
  std::string got;
  char buf[65536];
  while (got.size() < 131072) {
    auto r = b->Read(buf, std::min(sizeof buf, 131072 - got.size()));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    got.append(buf, *r);
  }
  ASSERT_TRUE(Within(5s, [&] { return SessionTestAccess::ReadsConnection(*p.client, *a, /*writer=*/true); }));
  // A new deadline ends its wait ...
  a->SetWriteDeadline(std::chrono::steady_clock::now() + 10ms);
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  auto [n, err] = write.get();
  EXPECT_EQ(n, 262144u + 131072u);
  EXPECT_EQ(err, ErrTimeout);
  // ... and with a reader on the other side the rest goes through on the
  // updates it reads itself.
  a->SetWriteDeadline({});
  auto rest = std::async(std::launch::async, [&] { return a->WriteSome(std::string_view(data).substr(n)); });
  EndWrite end_rest{a};
  while (got.size() < data.size()) {
    auto r = b->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    got.append(buf, *r);
  }
  EXPECT_EQ(got, data);
  auto [m, err2] = rest.get();
  EXPECT_EQ(n + m, data.size());
  EXPECT_FALSE(err2) << err2.Message();
}

}  // namespace
}  // namespace zwirlo
