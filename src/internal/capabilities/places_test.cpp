#include "internal/capabilities/places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/capabilities/test_rawh2.h"

namespace caps = internal::capabilities;
namespace h2 = internal::capabilities::testrawh2;
using namespace std::chrono_literals;
using Use = caps::CallFollower::Use;

namespace {

constexpr std::chrono::milliseconds kStall = 2000ms;

// One thing that happens on a connection: bytes from the client, bytes from
// gRPC (sent at once, or left on their way), or time passing.
struct Step {
  enum Kind { kClient, kServer, kServerUnsent, kSent, kWait, kHeard } kind;
  std::string bytes;
  std::chrono::milliseconds wait{0};
};
Step C(std::string b) { return {Step::kClient, std::move(b)}; }
Step S(std::string b) { return {Step::kServer, std::move(b)}; }
Step Sending(std::string b) { return {Step::kServerUnsent, std::move(b)}; }
Step SentNow() { return {Step::kSent, ""}; }
Step Wait(std::chrono::milliseconds d) { return {Step::kWait, "", d}; }
Step Heard() { return {Step::kHeard, ""}; }

// Frames, as a gRPC client and gRPC would send them.
std::string Hello() { return h2::Preface(); }
std::string Call(uint32_t id) { return h2::CallHeaders(id, "/test.Echo/Echo"); }
std::string Message(uint32_t id, const std::string& m, bool end) { return h2::CallMessage(id, m, end); }
std::string Frame(uint8_t type, uint8_t flags, uint32_t id, const std::string& payload = "") {
  return h2::Encode(type, flags, id, payload);
}
std::string Rst(uint32_t id) { return h2::Reset(id); }
using h2::Be32;
std::string WindowUpdate(uint32_t id, uint32_t inc) { return Frame(h2::kWindowUpdate, 0, id, Be32(inc)); }
std::string InitialWindow(uint32_t v) { return Frame(h2::kSettings, 0, 0, std::string("\0\x04", 2) + Be32(v)); }
// gRPC's answer: headers, a message, trailers.
std::string Answer(uint32_t id) { return Frame(h2::kHeaders, h2::kEndHeaders, id, "h"); }
std::string Reply(uint32_t id, size_t n) { return Frame(h2::kData, 0, id, std::string(n, 'r')); }
std::string Trailers(uint32_t id) { return Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, "t"); }
std::string Whole(uint32_t id) { return Answer(id) + Reply(id, 10) + Trailers(id); }

const char* Name(Use u) {
  switch (u) {
    case Use::kBusy: return "busy";
    case Use::kSilent: return "silent";
    case Use::kIdle: return "idle";
    case Use::kStalled: return "stalled";
  }
  return "?";
}

struct Clock {
  caps::SteadyTime now{std::chrono::seconds(1000)};
};

void Apply(caps::CallFollower& f, const Step& st, Clock& clock) {
  switch (st.kind) {
    case Step::kClient: f.FromClient(st.bytes, clock.now); break;
    case Step::kServer:
      f.FromServer(st.bytes, clock.now);
      f.Sent();
      break;
    case Step::kServerUnsent: f.FromServer(st.bytes, clock.now); break;
    case Step::kSent: f.Sent(); break;
    case Step::kWait: clock.now += st.wait; break;
    case Step::kHeard: f.Heard(clock.now); break;
  }
}

struct Row {
  const char* name;
  std::vector<Step> steps;
  Use want;
};

// What a connection's frames make of it, by the stall limit of 2 s.
TEST(CallFollower, FramesInStandingOut) {
  const std::string request = Call(1) + Message(1, "request", true);
  const std::vector<Row> rows = {
      {"nothing from the peer", {Wait(10s)}, Use::kSilent},
      {"a TLS handshake begun, within the limit", {Heard(), Wait(1900ms)}, Use::kBusy},
      {"a TLS handshake begun, past the limit", {Heard(), Wait(2s)}, Use::kStalled},
      {"the preface alone, past the limit", {C(Hello()), Wait(2100ms)}, Use::kStalled},
      {"a preface split anywhere, then a call", {C(Hello().substr(0, 7)), C(Hello().substr(7) + request), Wait(30s)},
       Use::kBusy},
      {"a call whose request has ended runs as long as gRPC takes", {C(Hello() + request), Wait(30s)}, Use::kBusy},
      {"a call whose message is whole runs before END_STREAM (gRPC has begun it)",
       {C(Hello() + Call(1) + Message(1, "request", false)), Wait(30s)}, Use::kBusy},
      {"half a message, past the limit",
       {C(Hello() + Call(1) + Message(1, "request", true).substr(0, 15)), Wait(2100ms)}, Use::kStalled},
      {"a message in pieces, padded, is whole at its last byte",
       {C(Hello() + Call(1)),
        C(Frame(h2::kData, 0x8, 1, std::string("\x03", 1) + std::string("\0\0\0\0\x04", 5) + "ab" + "pad")),
        Wait(1s), C(Frame(h2::kData, 0, 1, "c")), C(Frame(h2::kData, 0, 1, "d")), Wait(30s)},
       Use::kBusy},
      {"a header block in CONTINUATION frames that ends the request",
       {C(Hello() + Frame(h2::kHeaders, h2::kEndStream, 1, "a") + Frame(h2::kContinuation, h2::kEndHeaders, 1, "b")),
        Wait(30s)},
       Use::kBusy},
      {"a header block left without its end, after a call",
       {C(Hello() + request), S(Whole(1)), C(Frame(h2::kHeaders, 0, 3, "a")), Wait(2100ms)}, Use::kStalled},
      {"a call answered: idle", {C(Hello() + request), Wait(5s), S(Whole(1))}, Use::kIdle},
      {"a call answered, the answer still on its way", {C(Hello() + request), Sending(Whole(1)), Wait(1900ms)},
       Use::kBusy},
      {"a call answered, the answer not taken within the limit",
       {C(Hello() + request), Sending(Whole(1)), Wait(2s)}, Use::kStalled},
      {"a call answered, the answer taken", {C(Hello() + request), Sending(Whole(1)), Wait(1s), SentNow()},
       Use::kIdle},
      {"a running call whose reply waits behind a blocked send",
       {C(Hello() + request), Sending(Answer(1) + Reply(1, 100)), Wait(2s)}, Use::kStalled},
      {"a running call the peer gives no window for",
       {C(Hello() + request), S(Answer(1) + Reply(1, 65535)), Wait(2s)}, Use::kStalled},
      {"... and that gets window again",
       {C(Hello() + request), S(Answer(1) + Reply(1, 65535)), Wait(2s), C(WindowUpdate(0, 100) + WindowUpdate(1, 100))},
       Use::kBusy},
      {"... or whose connection window is spent",
       {C(Hello() + InitialWindow(1 << 20) + request), S(Answer(1) + Reply(1, 65535)), Wait(2s)}, Use::kStalled},
      {"... unless the peer gave the connection window",
       {C(Hello() + InitialWindow(1 << 20) + WindowUpdate(0, 1 << 20) + request), S(Answer(1) + Reply(1, 65535)),
        Wait(2s)},
       Use::kBusy},
      {"a call started with no window at all", {C(Hello() + InitialWindow(0) + request), Wait(2s)}, Use::kStalled},
      {"a stream answered that waits for the client, within the limit",
       {C(Hello() + Call(1) + Message(1, "q", false)), S(Answer(1) + Reply(1, 10)), Wait(1900ms)}, Use::kBusy},
      {"a stream answered that waits for the client, past the limit",
       {C(Hello() + Call(1) + Message(1, "q", false)), S(Answer(1) + Reply(1, 10)), Wait(2s)}, Use::kStalled},
      {"a call the client resets has ended", {C(Hello() + request), C(Rst(1))}, Use::kIdle},
      {"a call gRPC resets has ended", {C(Hello() + request), S(Rst(1))}, Use::kIdle},
      // gRPC skips HEADERS on an even, reused or lower stream id.
      {"HEADERS that end a request on stream 2 are no call",
       {C(Hello() + Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 2, "a")), Wait(2s)}, Use::kStalled},
      {"HEADERS again on a stream already used are no call",
       {C(Hello() + request), S(Whole(1)), Wait(10s), C(request)}, Use::kIdle},
      {"HEADERS on a lower stream id are no call",
       {C(Hello() + Call(5) + Message(5, "request", true)), S(Whole(5)), Wait(10s), C(request)}, Use::kIdle},
      {"an even stream's data is no message",
       {C(Hello() + Call(2) + Message(2, "request", false)), Wait(2s)}, Use::kStalled},
      // The stall clock runs from the acceptance, the last whole request or
      // the end of the last call, whatever opens and resets meanwhile.
      {"requests renewed before the limit and reset",
       {C(Hello() + Call(1)), Wait(1500ms), C(Rst(1) + Call(3)), Wait(500ms)}, Use::kStalled},
      {"a new half request long after the last call", {C(Hello() + request), S(Whole(1)), Wait(10s), C(Call(3))},
       Use::kStalled},
      {"a new half request soon after the last call",
       {C(Hello() + request), S(Whole(1)), Wait(1s), C(Call(3)), Wait(900ms)}, Use::kBusy},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Clock clock;
    caps::CallFollower f(clock.now);
    for (const auto& st : row.steps) Apply(f, st, clock);
    EXPECT_STREQ(Name(f.Judge(clock.now, kStall)), Name(row.want));
  }
}

// The places' decisions: which connection gives its place to a newcomer
// when every place is taken (the one longest without a call, of those that
// may), or that the newcomer is refused.
struct Placed final : caps::Places::Place {
  using Place::Place;
};

TEST(Places, ConnectionsInDecisionsOut) {
  struct On {
    int conn;  // -1: the clock
    Step step;
  };
  struct Case {
    const char* name;
    int max, conns;
    std::vector<On> steps;
    int gives_way;  // the connection that gives way; -1: none (a free place), -2: the newcomer is refused
    Use as;
  };
  const std::string request = Hello() + Call(1) + Message(1, "request", true);
  const std::vector<Case> cases = {
      {"a free place", 2, 1, {{0, C(request)}}, -1, Use::kBusy},
      {"every place with a call running", 2, 2, {{0, C(request)}, {1, C(request)}, {-1, Wait(1h)}}, -2, Use::kBusy},
      {"every place within the stall limit of a request",
       2,
       2,
       {{0, C(Hello())}, {1, C(Hello() + Call(1))}, {-1, Wait(1900ms)}},
       -2,
       Use::kBusy},
      {"the silent one", 2, 2, {{0, C(request)}}, 1, Use::kSilent},
      {"the one idle longest",
       2,
       2,
       {{0, C(request)}, {1, C(request)}, {-1, Wait(1s)}, {1, S(Whole(1))}, {-1, Wait(1s)}, {0, S(Whole(1))}},
       1,
       Use::kIdle},
      {"a stalled one before a newer idle one",
       2,
       2,
       {{0, C(Hello())}, {-1, Wait(3s)}, {1, C(request)}, {1, S(Whole(1))}},
       0,
       Use::kStalled},
      {"a call running keeps its place before an older stall",
       2,
       2,
       {{0, C(request)}, {-1, Wait(3s)}, {1, C(Hello())}, {-1, Wait(3s)}},
       1,
       Use::kStalled},
      {"no limit", 0, 3, {{0, C(request)}, {1, C(request)}, {2, C(request)}}, -1, Use::kBusy},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Clock clock;
    caps::Places places(tc.max, kStall);
    std::vector<std::shared_ptr<Placed>> conns;
    for (int i = 0; i < tc.conns; ++i) {
      conns.push_back(std::make_shared<Placed>(clock.now));
      ASSERT_TRUE(places.Take(conns.back(), clock.now).taken);
    }
    for (const auto& on : tc.steps) {
      if (on.conn < 0) {
        clock.now += on.step.wait;
        continue;
      }
      auto& p = *conns[static_cast<size_t>(on.conn)];
      switch (on.step.kind) {
        case Step::kClient: ASSERT_TRUE(places.FromClient(p, on.step.bytes, clock.now)); break;
        case Step::kServer:
          ASSERT_TRUE(places.FromServer(p, on.step.bytes, clock.now));
          places.Sent(p);
          break;
        default: FAIL() << "not a step of this table";
      }
    }
    auto newcomer = std::make_shared<Placed>(clock.now);
    auto d = places.Take(newcomer, clock.now);
    EXPECT_EQ(d.taken, tc.gives_way != -2);
    int gave = -1;
    for (int i = 0; i < tc.conns; ++i)
      if (d.gave_way == conns[static_cast<size_t>(i)]) gave = i;
    EXPECT_EQ(gave, tc.gives_way < 0 ? -1 : tc.gives_way);
    if (d.gave_way) {
      EXPECT_STREQ(Name(d.as), Name(tc.as));
      // What comes from it or from gRPC now is dropped.
      EXPECT_TRUE(places.GaveWay(*d.gave_way));
      EXPECT_FALSE(places.FromClient(*d.gave_way, request, clock.now));
      EXPECT_FALSE(places.FromServer(*d.gave_way, Whole(1), clock.now));
      EXPECT_FALSE(places.Heard(*d.gave_way, clock.now));
    }
    EXPECT_EQ(places.Placed(), tc.max > 0 ? std::min(tc.max, tc.conns + 1) : tc.conns + 1);
  }
}

// A connection that gave its place away counts until it has ended: as many
// ending as there are places, and newcomers are refused.
TEST(Places, ConnectionsThatGaveWayCountUntilTheyEnd) {
  Clock clock;
  caps::Places places(1, kStall);
  auto a = std::make_shared<Placed>(clock.now);
  ASSERT_TRUE(places.Take(a, clock.now).taken);
  auto b = std::make_shared<Placed>(clock.now);
  auto d = places.Take(b, clock.now);
  ASSERT_TRUE(d.taken);
  EXPECT_EQ(d.gave_way, a);
  EXPECT_EQ(places.Ending(), 1);
  auto c = std::make_shared<Placed>(clock.now);
  d = places.Take(c, clock.now);
  EXPECT_FALSE(d.taken) << "b is silent, but a has not ended yet";
  places.Leave(c);
  places.Leave(a);
  EXPECT_EQ(places.Ending(), 0);
  auto e = std::make_shared<Placed>(clock.now);
  d = places.Take(e, clock.now);
  EXPECT_TRUE(d.taken);
  EXPECT_EQ(d.gave_way, b);
  places.Leave(b);
  places.Leave(e);
  EXPECT_EQ(places.Placed(), 0);
  EXPECT_EQ(places.Ending(), 0);
}

}  // namespace
