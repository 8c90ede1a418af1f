// Byte-exact behaviour against an independent raw-frame peer written in
// Python (testdata/rawpeer.py), over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "net/net.h"
#include "zwirlo/zwirlo.h"

namespace zwirlo {
namespace {

using namespace std::chrono_literals;

class RawPeer {
 public:
  RawPeer(const std::string& scenario, Config cfg) {
    auto l = net::ListenTCP("127.0.0.1", 0);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    std::string host, port;
    (void)net::SplitHostPort((*l)->GetAddr().address, &host, &port);
    std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/zwirlo/testdata/rawpeer.py " +
                      scenario + " " + port + " 2>&1";
    pipe_ = popen(cmd.c_str(), "r");
    auto c = (*l)->Accept();
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    (*l)->Close();
    cfg.LogOutput = log_;
    cfg.Logger = nullptr;
    cfg.EnableKeepAlive = false;
    auto s = Client(*c, &cfg);
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    session_ = *s;
  }
  ~RawPeer() {
    if (session_) session_->Close();
    if (pipe_) pclose(pipe_);
  }

  Session& session() { return *session_; }
  std::string log() const { return log_->str(); }

  // Reads the peer's output up to "STEP name"; false when it ended first.
  bool WaitStep(const std::string& name) {
    char line[4096];
    while (fgets(line, sizeof line, pipe_)) {
      std::string l(line);
      out_ += l;
      if (l == "STEP " + name + "\n") return true;
    }
    return false;
  }

  // Closes our side and collects the peer's verdict; true when it said OK.
  bool Finish() {
    session_->Close();
    char line[4096];
    while (fgets(line, sizeof line, pipe_)) out_ += line;
    int st = pclose(pipe_);
    pipe_ = nullptr;
    return st == 0 && out_.size() >= 3 && out_.substr(out_.size() - 3) == "OK\n";
  }
  const std::string& output() const { return out_; }

 private:
  FILE* pipe_ = nullptr;
  std::shared_ptr<base::StringWriter> log_ = std::make_shared<base::StringWriter>();
  SessionPtr session_;
  std::string out_;
};

Config TestConfig() { return DefaultConfig(); }

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(ZwirloWire, ClientOpensOddStreamIds) {
  RawPeer p("open_ids", TestConfig());
  auto a = p.session().OpenStream();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = p.session().OpenStream();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ((*a)->StreamID(), 1u);
  EXPECT_EQ((*b)->StreamID(), 3u);
  ASSERT_TRUE(p.WaitStep("acked")) << p.output();
  EXPECT_TRUE(Eventually([&] { return (*b)->State() == StreamState::Established; }));
  EXPECT_EQ((*a)->State(), StreamState::Established);
  EXPECT_EQ(p.session().NumStreams(), 2);
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, AnswersAndSendsPings) {
  RawPeer p("ping", TestConfig());
  ASSERT_TRUE(p.WaitStep("pinged")) << p.output();
  auto rtt = p.session().Ping();
  ASSERT_TRUE(rtt.ok()) << rtt.error().Message();
  EXPECT_GE(rtt->count(), 0);
  EXPECT_FALSE(p.session().IsClosed());
  EXPECT_TRUE(p.Finish()) << p.output();
}

// The sum of the numbers that follow `after` in the lines of log holding
// prefix (the counts of a burst's lines).
int64_t CountsIn(const std::string& log, const std::string& prefix, const std::string& after) {
  int64_t sum = 0;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    size_t k = log.find(after, at + prefix.size());
    if (k == std::string::npos) break;
    sum += std::strtoll(log.c_str() + k + after.size(), nullptr, 10);
  }
  return sum;
}

size_t LinesWith(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Replies to a flood of pings that the peer does not read are dropped beyond
// a bounded queue, and the log says so in a few lines, not one per reply;
// the last of them, a second after the flood, says how many were dropped.
TEST(ZwirloWire, PingFloodCostsAFewLogLines) {
  RawPeer p("ping_flood", TestConfig());
  ASSERT_TRUE(p.WaitStep("flooded")) << p.output();
  // The last ping, sent after the flood, is answered once the peer reads.
  ASSERT_TRUE(p.WaitStep("drained")) << p.output();
  size_t at = p.output().find("REPLIES ");
  ASSERT_NE(at, std::string::npos) << p.output();
  const int64_t dropped = 200000 - std::strtoll(p.output().c_str() + at + 8, nullptr, 10);
  const std::string prefix = "[WARN] zwirlo: failed to send ping reply: ";
  EXPECT_TRUE(Eventually([&] { return CountsIn(p.log(), prefix, "sent (") == dropped; }, 5000ms))
      << dropped << " dropped; " << p.log().substr(0, 2000);
  std::string log = p.log();
  size_t lines = LinesWith(log, "ping reply");
  EXPECT_GE(lines, 1u) << "no word of the dropped replies";
  EXPECT_LE(lines, 3u) << log.substr(0, 2000);
  EXPECT_EQ(log.find("connection write timeout"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("[WARN] zwirlo: failed to send ping reply: 256 replies already wait to be sent ("),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_FALSE(p.session().IsClosed());
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, GoAwayCodesEndTheSession) {
  RawPeer p("goaway5", TestConfig());
  auto r = p.session().AcceptStream();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unexpected go away received");
  EXPECT_TRUE(p.session().IsClosed());
  EXPECT_NE(p.log().find("[ERR] zwirlo: received unexpected go away"), std::string::npos) << p.log();
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, StreamsBeyondTheBacklogAreReset) {
  RawPeer p("backlog", TestConfig());
  ASSERT_TRUE(p.WaitStep("reset")) << p.output();
  // One stream reset: the line counts it as one.
  EXPECT_TRUE(Eventually([&] {
    return p.log().find("[WARN] zwirlo: backlog exceeded, forcing connection reset (1 stream reset)\n") !=
           std::string::npos;
  }, 5000ms)) << p.log();
  EXPECT_EQ(p.session().NumStreams(), 256);
  for (int i = 0; i < 256; ++i) {
    auto st = p.session().AcceptStream();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ((*st)->StreamID(), uint32_t(2 + 2 * i));
  }
  ASSERT_TRUE(p.WaitStep("accepted")) << p.output();
  EXPECT_FALSE(p.session().IsClosed());
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, DataForUnknownStreamIsDiscarded) {
  RawPeer p("discard", TestConfig());
  ASSERT_TRUE(p.WaitStep("done")) << p.output();
  EXPECT_NE(p.log().find("[WARN] zwirlo: Discarding data for stream: 99"), std::string::npos) << p.log();
  EXPECT_NE(p.log().find("[WARN] zwirlo: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:77 Length:5"),
            std::string::npos)
      << p.log();
  EXPECT_FALSE(p.session().IsClosed());
  EXPECT_TRUE(p.Finish()) << p.output();
}

// A peer that floods frames for streams that do not exist costs a few log
// lines: the first of each kind is the usual line, and the counts of the
// lines of the burst add up to the frames.
TEST(ZwirloWire, FramesForMissingStreamsCostAFewLogLines) {
  RawPeer p("missing_flood", TestConfig());
  ASSERT_TRUE(p.WaitStep("done")) << p.output();
  // A line without a count stands for one frame.
  auto counted = [&](const std::string& text) {
    int64_t sum = 0;
    for (const auto& line : base::Split(p.log(), "\n")) {
      if (line.find(text) == std::string::npos) continue;
      size_t k = line.find(" (");
      sum += k == std::string::npos ? 1 : std::strtoll(line.c_str() + k + 2, nullptr, 10);
    }
    return sum;
  };
  EXPECT_TRUE(Eventually([&] {
    return counted("zwirlo: Discarding data for") == 10000 && counted("zwirlo: frame") == 10000;
  }, 5000ms)) << p.log().substr(0, 3000);
  EXPECT_NE(p.log().find("[WARN] zwirlo: Discarding data for stream: 1001\n"), std::string::npos) << p.log();
  EXPECT_NE(p.log().find("[WARN] zwirlo: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:1001 Length:5\n"),
            std::string::npos)
      << p.log();
  EXPECT_LE(LinesWith(p.log(), "Discarding data for"), 3u) << p.log().substr(0, 3000);
  EXPECT_LE(LinesWith(p.log(), "zwirlo: frame"), 3u) << p.log().substr(0, 3000);
  EXPECT_FALSE(p.session().IsClosed());
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, WindowOverrunSendsProtocolErrorGoAway) {
  RawPeer p("overrun", TestConfig());
  auto st = p.session().AcceptStream();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_TRUE(p.session().WaitClosed(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(p.session().ShutdownErr(), ErrRecvWindowExceeded);
  EXPECT_NE(p.log().find("[ERR] zwirlo: receive window exceeded (stream: 2, remain: 262144, recv: 262145)"),
            std::string::npos)
      << p.log();
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, WriteStopsAtTheSendWindow) {
  RawPeer p("write_window", TestConfig());
  auto st = p.session().OpenStream();
  ASSERT_TRUE(st.ok());
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  (*st)->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  auto [n, err] = (*st)->WriteSome(data);
  EXPECT_EQ(n, 262144u);
  EXPECT_EQ(err, ErrTimeout);
  EXPECT_EQ(err.Message(), "i/o deadline reached");
  ASSERT_TRUE(p.WaitStep("data")) << p.output();
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, ReadingHalfTheWindowSendsOneUpdate) {
  RawPeer p("read_window", TestConfig());
  auto st = p.session().AcceptStream();
  ASSERT_TRUE(st.ok());
  std::string got;
  auto read_upto = [&](size_t total) {
    std::string buf(total, '\0');
    while (got.size() < total) {
      auto r = (*st)->Read(buf.data(), total - got.size());
      ASSERT_TRUE(r.ok()) << r.error().Message();
      got.append(buf.data(), *r);
    }
  };
  read_upto(131071);
  ASSERT_TRUE(p.session().Ping().ok());  // marker: no update went out before it
  read_upto(131072);
  read_upto(262144);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 253) << i;
  ASSERT_TRUE(p.WaitStep("updates")) << p.output();
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, DataThenFinReadsToEndAndOneFinGoesBack) {
  RawPeer p("fin", TestConfig());
  auto st = p.session().AcceptStream();
  ASSERT_TRUE(st.ok());
  char buf[64];
  auto r = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "0123456789");
  r = (*st)->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::ErrEOF);
  // After the peer's FIN we may still write.
  EXPECT_EQ((*st)->State(), StreamState::RemoteClose);
  EXPECT_TRUE((*st)->Close().ok());
  EXPECT_TRUE((*st)->Close().ok());
  EXPECT_EQ((*st)->State(), StreamState::Closed);
  EXPECT_EQ(p.session().NumStreams(), 0);
  ASSERT_TRUE(p.session().Ping().ok());
  auto w = (*st)->Write("x");
  EXPECT_EQ(w.error(), ErrStreamClosed);
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, AfterGoAwayPeerStreamsAreRefused) {
  RawPeer p("after_goaway", TestConfig());
  ASSERT_TRUE(p.session().GoAway().ok());
  ASSERT_TRUE(p.WaitStep("refused")) << p.output();
  EXPECT_EQ(p.session().NumStreams(), 0);
  EXPECT_EQ(p.log(), "");
  auto st = p.session().OpenStream();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, DataAndFinInOneFrame) {
  RawPeer p("data_fin", TestConfig());
  auto st = p.session().AcceptStream();
  ASSERT_TRUE(st.ok());
  char buf[16];
  auto r = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(buf, *r), "payload");
  EXPECT_EQ((*st)->Read(buf, sizeof buf).error(), base::ErrEOF);
  (*st)->Close();
  EXPECT_EQ(p.session().NumStreams(), 0);
  EXPECT_TRUE(p.Finish()) << p.output();
}

struct FatalCase {
  const char* scenario;
  std::string want_err;
  const char* want_log;
};

TEST(ZwirloWire, FatalFramesEndTheSession) {
  const FatalCase cases[] = {
      {"version", "invalid protocol version", "[ERR] zwirlo: Invalid protocol version: 1"},
      {"own_parity", "duplicate stream initiated", "[ERR] zwirlo: duplicate stream declared"},
      {"duplicate", "duplicate stream initiated", "[ERR] zwirlo: duplicate stream declared"},
      {"double_fin", "unexpected flag", "[ERR] zwirlo: unexpected FIN flag in state 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    RawPeer p(c.scenario, TestConfig());
    ASSERT_TRUE(p.session().WaitClosed(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(p.session().ShutdownErr().Message(), c.want_err);
    EXPECT_NE(p.log().find(c.want_log), std::string::npos) << p.log();
    EXPECT_TRUE(p.Finish()) << p.output();
  }
}

TEST(ZwirloWire, ResetWakesReaderAndWriter) {
  RawPeer p("reset", TestConfig());
  auto st = p.session().AcceptStream();
  ASSERT_TRUE(st.ok());
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return (*st)->Read(buf, sizeof buf).error();
  });
  auto writer = std::async(std::launch::async, [&] { return (*st)->WriteSome(std::string(262144 + 10, 'w')); });
  ASSERT_TRUE(p.WaitStep("blocked")) << p.output();
  EXPECT_EQ(reader.get(), ErrConnectionReset);
  auto [n, err] = writer.get();
  EXPECT_EQ(n, 262144u);
  EXPECT_EQ(err, ErrConnectionReset);
  EXPECT_EQ((*st)->State(), StreamState::Reset);
  EXPECT_TRUE(Eventually([&] { return p.session().NumStreams() == 0; }));
  EXPECT_TRUE(p.Finish()) << p.output();
}

TEST(ZwirloWire, CloseTimeoutResetsTheStream) {
  Config cfg = TestConfig();
  cfg.StreamCloseTimeout = 100ms;
  RawPeer p("close_timeout", cfg);
  auto st = p.session().OpenStream();
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(Eventually([&] { return (*st)->State() == StreamState::Established; }));
  (*st)->Close();
  EXPECT_EQ((*st)->State(), StreamState::LocalClose);
  ASSERT_TRUE(p.WaitStep("reset")) << p.output();
  EXPECT_EQ((*st)->State(), StreamState::Closed);
  EXPECT_TRUE(Eventually([&] { return p.session().NumStreams() == 0; }));
  EXPECT_TRUE(p.Finish()) << p.output();
}

// A frame that stops part way holds the connection's reader in that frame;
// a stream's own deadline still ends its wait on time (with the bytes that
// came, when the frame is the stream's own).
TEST(ZwirloWire, DeadlinesHoldWhileAFrameStopsPartWay) {
  struct Case {
    const char* scenario;
    bool writing;
    size_t want_n;
    base::Error want_err;
  };
  const Case cases[] = {
      {"partial_other_read", false, 0, ErrTimeout},
      {"partial_other_write", true, 262144, ErrTimeout},
      {"partial_own_read", false, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    RawPeer p(c.scenario, TestConfig());
    auto st = p.session().OpenStream();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] {
      if (c.writing) {
        (*st)->SetWriteDeadline(start + 1s);
        return (*st)->WriteSome(std::string(262144 + 10, 'w'));
      }
      (*st)->SetReadDeadline(start + 1s);
      char buf[64];
      auto r = (*st)->Read(buf, sizeof buf);
      return std::pair<size_t, base::Error>(r.ok() ? *r : 0, r.ok() ? base::Error() : r.error());
    });
    bool on_time = done.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(on_time) << "the 1 s deadline did not end the wait within 3 s";
    if (!on_time) p.session().Close();  // ends the wait, so the test goes on
    auto [n, err] = done.get();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (on_time) {
      EXPECT_EQ(err, c.want_err) << (err ? err.Message() : "no error");
      EXPECT_EQ(n, c.want_n);
      EXPECT_GE(took, 0.9);
      // The session itself goes on: the ping was answered meanwhile.
      ASSERT_TRUE(p.WaitStep("sent")) << p.output();
      EXPECT_FALSE(p.session().IsClosed());
      EXPECT_TRUE(p.Finish()) << p.output();
    }
  }
}

// A flood of streams opened beyond the accept backlog: each one is reset, in
// a few log lines whose counts add up to the streams reset (the last line of
// the burst says how many came after the first).
TEST(ZwirloWire, StreamFloodBeyondTheBacklogCostsAFewLogLines) {
  RawPeer p("syn_flood", TestConfig());
  ASSERT_TRUE(p.WaitStep("reset")) << p.output() << p.log().substr(0, 3000);
  const std::string prefix = "[WARN] zwirlo: backlog exceeded, forcing connection reset";
  EXPECT_TRUE(Eventually([&] { return CountsIn(p.log(), prefix, " (") == 20000 - 256; }, 5000ms))
      << p.log().substr(0, 2000);
  EXPECT_LE(LinesWith(p.log(), "backlog exceeded"), 3u) << p.log().substr(0, 2000);
  EXPECT_EQ(p.session().NumStreams(), 256);
  EXPECT_FALSE(p.session().IsClosed());
  EXPECT_TRUE(p.Finish()) << p.output();
}

// Frames the peer sent before it learnt that this side reset the stream (by
// Reset, or by the close time-out of a stream closed here): the rest of a
// data frame carrying FIN, more data, a FIN. They are absorbed; the session
// and its other streams go on. Those on a stream a caller reset are absorbed
// quietly; those after a close time-out are frames for a missing stream, as
// the log says.
TEST(ZwirloWire, FramesCrossingALocalResetAreAbsorbed) {
  struct Case {
    const char* scenario;
    bool close_timeout;
    std::vector<std::string> lines;  // the log's, after their date and time
  };
  const Case cases[] = {
      {"reset_crossing_data_fin", false, {}},
      {"close_timeout_crossing_data_fin",
       true,
       {"[WARN] zwirlo: Discarding data for stream: 1",
        "[WARN] zwirlo: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:1 Length:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Config cfg = TestConfig();
    cfg.StreamCloseTimeout = 300ms;
    RawPeer p(c.scenario, cfg);
    StreamPtr st;
    if (c.close_timeout) {
      auto open = p.session().OpenStream();
      ASSERT_TRUE(open.ok()) << open.error().Message();
      st = *open;
      ASSERT_TRUE(Eventually([&] { return st->State() == StreamState::Established; }));
      st->Close();
      ASSERT_TRUE(p.WaitStep("partial")) << p.output();
    } else {
      auto accepted = p.session().AcceptStream();
      ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
      st = *accepted;
      ASSERT_TRUE(p.WaitStep("partial")) << p.output();
      // The frame's first bytes are in: its payload is being read.
      st->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
      char buf[100];
      auto r = st->Read(buf, sizeof buf);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, 10u);
      st->Reset();
    }
    ASSERT_TRUE(p.WaitStep("alive")) << p.output() << p.log();
    EXPECT_FALSE(p.session().IsClosed()) << p.session().ShutdownErr().Message();
    EXPECT_EQ(p.session().NumStreams(), 0);
    std::vector<std::string> lines;
    for (const auto& line : base::Split(p.log(), "\n")) {
      if (line.empty()) continue;
      auto at = line.find('[');
      lines.push_back(at == std::string::npos ? line : line.substr(at));
    }
    EXPECT_EQ(lines, c.lines) << p.log();
    if (!c.close_timeout) {
      char buf[8];
      EXPECT_EQ(st->Read(buf, sizeof buf).error(), ErrConnectionReset);
    }
    EXPECT_TRUE(p.Finish()) << p.output();
  }
}

// A frame that ends the session, read by a reader that reads the connection
// itself while nothing more can be written to it: the session's go-away
// waits for the connection, the reader does not wait past its deadline.
TEST(ZwirloWire, ProtocolErrorGoAwayLeavesTheReaderItsDeadline) {
  RawPeer p("goaway_while_blocked", TestConfig());
  auto st = p.session().AcceptStream();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // A write that fills the connection and then waits for the peer to read.
  auto write = std::async(std::launch::async, [&] { return (*st)->WriteSome(std::string(32 << 20, 'w')); });
  char buf[16];
  // Read while the byte is on its way: the receive task hands the
  // connection over with it, so the next read reads the connection itself.
  auto first = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto start = std::chrono::steady_clock::now();
  (*st)->SetReadDeadline(start + 1900ms);
  auto r = (*st)->Read(buf, sizeof buf);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrTimeout) << r.error().Message() << p.log().substr(0, 3000);
  EXPECT_GE(took, 1.8);
  EXPECT_LT(took, 3.0) << "the read waited for the go-away";
  ASSERT_TRUE(p.WaitStep("sent")) << p.output();
  // The session ends with the frame's fault once the go-away is out (the
  // peer reads again after 5 s) or its write time-out has passed.
  ASSERT_TRUE(p.session().WaitClosed(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(p.session().ShutdownErr(), ErrRecvWindowExceeded);
  write.get();
  EXPECT_TRUE(p.Finish()) << p.output();
}

}  // namespace
}  // namespace zwirlo
