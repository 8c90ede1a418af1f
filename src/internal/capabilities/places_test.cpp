/*
 * Drives the connection follower and the table of places with scripted HTTP/2 traffic and a
 * hand-moved clock, so that no test sleeps or opens a socket. Small builders make raw frames, a
 * row strings them together as steps, and a loop feeds each step to a new object and compares the
 * outcome. The first four tests exercise CallFollower on a single connection: its verdict on use,
 * the bytes it passes on to gRPC, and the points where other frames may go in. The last two give
 * several connections to Places and check which one yields to a newcomer. Order within a row
 * matters, since verdicts depend on when bytes came relative to the waits between them.
 */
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

// The waits in the tables are chosen around this value: 1900ms stays inside the limit, and exactly
// 2s already counts as stalled. Changing it means going through the waits again.
constexpr std::chrono::milliseconds kStall = 2000ms;

// One thing that happens on a connection: bytes from the client, bytes from
// gRPC (sent at once, or left on their way), or time passing.
struct Step {
  // kServer is two calls in one, FromServer and then Sent. kServerUnsent leaves out the second, so
  // the bytes count as not yet taken by the peer until a kSent step follows.
  enum Kind { kClient, kServer, kServerUnsent, kSent, kWait, kHeard } kind;
  std::string bytes;
  std::chrono::milliseconds wait{0};
};
Step C(std::string b) { return {Step::kClient, std::move(b)}; }
Step S(std::string b) { return {Step::kServer, std::move(b)}; }
Step Sending(std::string b) { return {Step::kServerUnsent, std::move(b)}; }
Step SentNow() { return {Step::kSent, ""}; }
Step Wait(std::chrono::milliseconds d) { return {Step::kWait, "", d}; }
// Carries no bytes: it stands for the peer being heard from before any HTTP/2 arrives, as in a TLS
// handshake. That alone moves a connection from silent to busy, and starts it towards stalled.
Step Heard() { return {Step::kHeard, ""}; }

// Frames, as a gRPC client and gRPC would send them.
std::string Hello() { return h2::Preface(); }
// The header block is complete but the request is left open, so the call still waits for a
// message. Tests that need a request ended by its HEADERS change the flags byte themselves.
std::string Call(uint32_t id) { return h2::CallHeaders(id, "/test.Echo/Echo"); }
// The DATA payload is the message with gRPC's 5-byte prefix in front, so "x" costs 6 bytes of
// flow-control window. With end set, the frame also ends the request.
std::string Message(uint32_t id, const std::string& m, bool end) { return h2::CallMessage(id, m, end); }
std::string Frame(uint8_t type, uint8_t flags, uint32_t id, const std::string& payload = "") {
  return h2::Encode(type, flags, id, payload);
}
std::string Rst(uint32_t id) { return h2::Reset(id); }
using h2::Be32;
// Stream 0 stands for the connection's own window. A reply needs room in both windows, so rows
// that unblock one send two of these.
std::string WindowUpdate(uint32_t id, uint32_t inc) { return Frame(h2::kWindowUpdate, 0, id, Be32(inc)); }
// Setting 4 is SETTINGS_INITIAL_WINDOW_SIZE. It changes the windows of streams and leaves the
// connection's at 65535, which lets a row spend one without the other. The length 2 is given
// because the literal begins with a zero byte, where a plain C string would end.
std::string InitialWindow(uint32_t v) { return Frame(h2::kSettings, 0, 0, std::string("\0\x04", 2) + Be32(v)); }
// gRPC's answer: headers, a message, trailers.
std::string Answer(uint32_t id) { return Frame(h2::kHeaders, h2::kEndHeaders, id, "h"); }
// A DATA frame of n bytes (n >= 5) holding one whole gRPC message.
std::string Reply(uint32_t id, size_t n) {
  // The prefix is a zero byte for "not compressed" and the message length in 4 bytes. For n = 20
  // the length field says 15 and 15 bytes follow, so the frame takes 20 bytes of window. Below 5
  // the unsigned subtraction would wrap.
  return Frame(h2::kData, 0, id, std::string(1, '\0') + Be32(static_cast<uint32_t>(n - 5)) + std::string(n - 5, 'r'));
}
// END_STREAM here is what ends the call from gRPC's side; Answer and Reply leave it running.
std::string Trailers(uint32_t id) { return Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, "t"); }
std::string Whole(uint32_t id) { return Answer(id) + Reply(id, 10) + Trailers(id); }

// Verdicts are compared as words, so a failed row prints "stalled" against "idle" and not two
// numbers. The switch has no default, which lets a compiler warn when a new Use is left out; the
// "?" is for values outside the enum.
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
  // Starts well away from zero and moves only when a test adds to it, so every elapsed time in a
  // row is the exact sum of its waits.
  caps::SteadyTime now{std::chrono::seconds(1000)};
};

// Plays one step. Time is handed in with the bytes and not read by the follower, so a kWait
// touches nothing but the clock: the follower learns of it at the next call or when it is judged.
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

// The verdict is taken once, after the last step, at whatever time the clock then shows.
struct Row {
  const char* name;
  std::vector<Step> steps;
  Use want;
};

// What a connection's frames make of it, by the stall limit of 2 s.
TEST(CallFollower, FramesInStandingOut) {
  // A complete unary request: once these bytes are in, the client owes nothing more and the call
  // is gRPC's to finish.
  const std::string request = Call(1) + Message(1, "request", true);
  // The window rows rest on HTTP/2's default of 65535 bytes for a stream and for the connection.
  // Reply(1, 65535) spends both at once. With InitialWindow(1 << 20) the stream still has room but
  // the connection has none, which must stall too, and adding WindowUpdate(0, 1 << 20) makes the
  // same reply harmless. In the padded row the prefix announces 4 bytes and the first frame brings
  // "ab", its 3 bytes of padding not counted; "c" and "d" make the message whole, so 30s later the
  // call is still busy.
  std::vector<Row> rows = {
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
      // The peer's own messages take no reply: a call that cannot answer
      // for want of window stalls whatever the client sends on it.
      {"a stream with no window at all, its client sending whole messages",
       {C(Hello() + InitialWindow(0) + Call(1) + Message(1, "q", false)), Wait(1500ms), C(Message(1, "q", false)),
        Wait(1500ms), C(Message(1, "q", false)), Wait(600ms)},
       Use::kStalled},
      {"a reply the peer gives no window for, its client sending whole messages",
       {C(Hello() + Call(1) + Message(1, "q", false)), S(Answer(1) + Reply(1, 65535)), Wait(1500ms),
        C(Message(1, "q", false)), Wait(1500ms), C(Message(1, "q", false))},
       Use::kStalled},
      {"... a connection window spent, another call's messages",
       {C(Hello() + InitialWindow(1 << 20) + Call(1) + Message(1, "q", false)), S(Answer(1) + Reply(1, 65535)),
        Wait(1500ms), C(Call(3) + Message(3, "q", false)), Wait(1500ms), C(Message(3, "q", false))},
       Use::kStalled},
      {"... until a message of gRPC's goes out",
       {C(Hello() + Call(1) + Message(1, "q", false)), S(Answer(1) + Reply(1, 65535)), Wait(1500ms),
        C(Message(1, "q", false) + WindowUpdate(0, 100) + WindowUpdate(1, 100)), S(Reply(1, 20)), Wait(1500ms)},
       Use::kBusy},
      // Each call has its own clock: a call begun is work, as a call ended.
      {"a blocked call reset and a new one begun",
       {C(Hello() + InitialWindow(0) + Call(1) + Message(1, "q", false)), Wait(1500ms),
        C(Rst(1) + Call(3) + Message(3, "q", false)), Wait(1500ms)},
       Use::kBusy},
      {"a reply blocked on the connection's window, ended, then a new call",
       {C(Hello() + InitialWindow(1 << 20) + request), S(Answer(1) + Reply(1, 65535) + Trailers(1)), Wait(10s),
        C(Call(3) + Message(3, "r", true)), Wait(1s)},
       Use::kBusy},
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
  // A stream the client keeps open (reflection's), answered, then sent
  // to every 1.9 s: only a whole message either way keeps its place.
  const std::string open_stream = Hello() + Call(1) + Message(1, "q", false);
  // Three rounds of 1.9s, each followed by the same frames. No single gap reaches 2s, but 5.7s
  // pass in all. A follower whose clock moved on any traffic would say busy, while one that counts
  // whole messages says stalled unless the frames hold one.
  auto every = [&](const std::vector<Step>& each) {
    std::vector<Step> steps = {C(open_stream), S(Answer(1) + Reply(1, 10))};
    for (int i = 0; i < 3; ++i) {
      steps.push_back(Wait(1900ms));
      steps.insert(steps.end(), each.begin(), each.end());
    }
    return steps;
  };
  // Here the steps are those of one round, not of the whole row.
  struct Every {
    const char* name;
    std::vector<Step> each;
    Use want;
  };
  // Two entries have no steps because their frames need a new stream id in each round. The loop
  // below finds them by name and builds them itself, so their names here and in the loop must be
  // kept the same.
  const std::vector<Every> kept_open = {
      {"an empty DATA frame", {C(Frame(h2::kData, 0, 1))}, Use::kStalled},
      {"a DATA frame of padding alone", {C(Frame(h2::kData, h2::kPadded, 1, std::string("\x04pppp", 5)))},
       Use::kStalled},
      {"a byte of a message that never comes whole", {C(Frame(h2::kData, 0, 1, std::string(1, '\0')))},
       Use::kStalled},
      {"HEADERS of a new stream without a message, then its reset", {}, Use::kStalled},
      {"WINDOW_UPDATE for the stream and the connection", {C(WindowUpdate(1, 1) + WindowUpdate(0, 1))},
       Use::kStalled},
      {"PING", {C(Frame(h2::kPing, 0, 0, std::string(8, 'p')))}, Use::kStalled},
      {"PRIORITY", {C(Frame(h2::kPriority, 0, 1, std::string("\0\0\0\x03\x10", 5)))}, Use::kStalled},
      {"SETTINGS and their acknowledgement",
       {C(Frame(h2::kSettings, 0, 0) + Frame(h2::kSettings, h2::kAck, 0))}, Use::kStalled},
      {"gRPC's PING", {S(Frame(h2::kPing, 0, 0, std::string(8, 'p')))}, Use::kStalled},
      {"a whole message from the client", {C(Message(1, "again", false))}, Use::kBusy},
      {"a whole message from gRPC", {S(Reply(1, 20))}, Use::kBusy},
      {"a new call begun and ended", {}, Use::kBusy},
  };
  std::vector<Row> more;
  for (const auto& e : kept_open) {
    std::vector<Step> each = e.each;
    if (std::string_view(e.name).find("HEADERS of a new stream") == 0) {
      // (A new id each time.)
      std::vector<Step> steps = {C(open_stream), S(Answer(1) + Reply(1, 10))};
      // Ids 3, 5 and 7: odd and rising, since HEADERS on a used, lower or even id open no call and
      // the row would then test something else.
      for (uint32_t id = 3; id <= 7; id += 2) {
        steps.push_back(Wait(1900ms));
        // Opened and reset at once, with no message between. Neither event may renew stream 1's
        // place, or a client could hold it by opening and dropping calls.
        steps.push_back(C(Call(id) + Rst(id)));
      }
      more.push_back({e.name, steps, e.want});
      continue;
    }
    if (std::string_view(e.name) == "a new call begun and ended") {
      std::vector<Step> steps = {C(open_stream), S(Answer(1) + Reply(1, 10))};
      for (uint32_t id = 3; id <= 7; id += 2) {
        steps.push_back(Wait(1900ms));
        // Unlike the reset calls above, these carry a whole request and get a whole answer. That
        // is real work on the connection, so it stays busy although stream 1 itself moves no
        // message.
        steps.push_back(C(Call(id) + Message(id, "r", true)));
        steps.push_back(S(Whole(id)));
      }
      more.push_back({e.name, steps, e.want});
      continue;
    }
    more.push_back({e.name, every(each), e.want});
  }
  // A reply whose window the peer gives a byte at a time: the byte goes,
  // the window is spent again, and no message moves.
  {
    // This reply takes both windows down to zero, so call 1 is blocked before the first round
    // starts.
    std::vector<Step> steps = {C(Hello() + request), S(Answer(1) + Reply(1, 65535))};
    for (int i = 0; i < 3; ++i) {
      steps.push_back(Wait(1900ms));
      steps.push_back(C(WindowUpdate(0, 1) + WindowUpdate(1, 1)));
      // The one byte of DATA uses up exactly the byte just granted. It is the first byte of a
      // 5-byte prefix, so after three rounds gRPC has sent 3 bytes and still no whole message.
      steps.push_back(S(Frame(h2::kData, 0, 1, std::string(1, '\0'))));
    }
    more.push_back({"a reply given its window a byte at a time", steps, Use::kStalled});
  }
  for (auto& r : more) rows.push_back(std::move(r));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new clock and follower for each row, so nothing carries over. The time given to the
    // constructor is the acceptance, from which the stall clock runs until a whole request
    // arrives.
    Clock clock;
    caps::CallFollower f(clock.now);
    for (const auto& st : row.steps) Apply(f, st, clock);
    EXPECT_STREQ(Name(f.Judge(clock.now, kStall)), Name(row.want));
  }
}

// The frame head of a frame with its stream id replaced: a refused
// stream's header block as gRPC gets it.
std::string OnStream(std::string frame, uint32_t id) {
  // An HTTP/2 frame head is 3 bytes of length, 1 of type, 1 of flags and 4 of stream id, so the id
  // sits at offset 5. Just the first frame in the string is changed; rows with several frames call
  // this once for each.
  frame.replace(5, 4, Be32(id));
  return frame;
}

// gRPC serves kMaxCallsPerConnection calls at once on a connection: a
// stream the client opens beyond them is refused. Its header blocks still
// reach gRPC (HPACK state is the connection's), on stream 2, which gRPC
// decodes and skips; every other frame on it is dropped, and the DATA
// dropped is owed back to the peer's connection window. Streams gRPC does
// not take, and calls that have ended, leave room.
TEST(CallFollower, AStreamBeyondTheBoundIsRefused) {
  // Stops the build if the bound changes, because the expected bytes below assume that streams 1
  // and 3 fill the connection and 5 is the first one over.
  static_assert(caps::kMaxCallsPerConnection == 2, "the rows below open two calls");
  using Refusal = caps::CallFollower::Refusal;
  const std::string two = Hello() + Call(1) + Call(3);
  const std::string refused5 = OnStream(Call(5), 2);
  std::string ended5 = Call(5);
  // Offset 4 of the frame head is the flags byte. With END_STREAM set, the same header block also
  // ends its request, which the refusal must report.
  ended5[4] = static_cast<char>(h2::kEndHeaders | h2::kEndStream);
  // DATA of 7 bytes, padded with 3 (11 bytes of payload with the pad length).
  const std::string padded5 = Frame(h2::kData, h2::kPadded, 5, std::string("\x03", 1) + "1234567" + "pad");
  // The DATA owed back comes to 19 bytes: 8 for the message (prefix and "abc") and 11 for the
  // padded frame, pad length and padding included. The other three frames take no window, so they
  // add nothing.
  const std::string on5 = Message(5, "abc", false) + padded5 + WindowUpdate(5, 100) +
                          Frame(h2::kPriority, 0, 5, std::string(5, '\0')) + Rst(5);
  // What one script of client bytes must produce. The expectations are totals over all the pieces,
  // not values for each piece.
  struct Case {
    const char* name;
    std::vector<std::string> client;  // each handed over in turn
    std::string to_grpc;
    std::vector<uint32_t> refused;    // the streams refused, in order
    std::vector<bool> ended;          // whether each had ended its request
    // Bytes of dropped DATA payload. gRPC never sees them and so can't return their window itself;
    // without this count the peer's connection window would shrink for good.
    uint64_t credit = 0;
    bool end = false;  // the connection is to end (to_grpc not compared)
  };
  // In the joined block, "prio-a", "b" and "c" become one HEADERS frame with "prio-abc"; it keeps
  // flag 0x20 and gains END_HEADERS. The oversized block is 16000 + 1000 + 1 = 17001 bytes, above
  // HTTP/2's default frame limit of 16384, so it can't be sent on as one frame. In the reused-id
  // row stream 5 is reported once, though its HEADERS come three times: the later ones are still
  // rewritten to stream 2 for their HPACK state, and only the 6 bytes of DATA are owed.
  const std::vector<Case> cases = {
      {"two calls", {two}, two, {}, {}},
      {"a third call", {two, Call(5)}, two + refused5, {5}, {false}},
      {"a third that ends its request in its HEADERS", {two + ended5}, two + OnStream(ended5, 2), {5}, {true}},
      {"a third in the same frames as the first two, its DATA dropped and owed",
       {two + Call(5) + Message(5, "x", true)}, two + refused5, {5}, {false}, 6},
      {"every other frame on a refused stream is dropped (padding owed too)", {two + Call(5) + on5},
       two + refused5, {5}, {false}, 8 + 11},
      {"a refused header block in CONTINUATION frames is joined into one HEADERS frame, trailers too",
       {two + Frame(h2::kHeaders, 0x20, 5, "prio-a") + Frame(h2::kContinuation, 0, 5, "b"),
        Frame(h2::kContinuation, h2::kEndHeaders, 5, "c") + Message(5, "x", false) +
            Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 5, "t")},
       two + OnStream(Frame(h2::kHeaders, 0x20 | h2::kEndHeaders, 5, "prio-abc"), 2) +
           OnStream(Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 5, "t"), 2),
       {5}, {false}, 6},
      {"a padded refused header block ends the connection",
       {two + Frame(h2::kHeaders, h2::kEndHeaders | h2::kPadded, 5, std::string("\x01", 1) + "ab" + "p")},
       "", {5}, {false}, 0, true},
      {"a refused block larger than a frame gRPC takes ends the connection",
       {two + Frame(h2::kHeaders, 0, 5, std::string(16000, 'a')) + Frame(h2::kContinuation, 0, 5, std::string(1000, 'b')) +
        Frame(h2::kContinuation, h2::kEndHeaders, 5, "c")},
       "", {5}, {false}, 0, true},
      {"another frame inside a refused block ends the connection",
       {two + Frame(h2::kHeaders, 0, 5, "a") + Message(1, "x", false) + Frame(h2::kContinuation, h2::kEndHeaders, 5, "c")},
       "", {5}, {false}, 0, true},
      {"a fourth and a fifth", {two + Call(5) + Call(7), Call(9)}, two + refused5 + OnStream(Call(7), 2) +
       OnStream(Call(9), 2), {5, 7, 9}, {false, false, false}},
      {"a third after one was reset", {two + Rst(1) + Call(5)}, two + Rst(1) + Call(5), {}, {}},
      {"a call after one ended, while a refused stream goes on",
       {two + Call(5) + Rst(1) + Call(7) + Message(5, "x", false) + Message(7, "y", true)},
       two + refused5 + Rst(1) + Call(7) + Message(7, "y", true), {5}, {false}, 6},
      {"a refused stream's id used again once it ended, and frames on it, never reach gRPC as a stream",
       {two + ended5 + Call(5) + Message(5, "x", true) + Rst(5) + Call(5)},
       two + OnStream(ended5, 2) + refused5 + refused5, {5}, {true}, 6},
      {"... nor one refused longer ago than the latest are kept",
       {two + [] {
          // Streams 5 to 203, 100 in all. Stream 5 is by then the oldest refusal, and its later
          // DATA and HEADERS must still be kept from gRPC as a stream of their own.
          std::string b;
          for (uint32_t id = 5; id < 5 + 2 * 100; id += 2) b += Call(id);
          return b;
        }() + Message(5, "x", false) + Call(5)},
       two + [] {
         std::string b;
         for (uint32_t id = 5; id < 5 + 2 * 100; id += 2) b += OnStream(Call(id), 2);
         return b;
       }() + OnStream(Call(5), 2),
       [] {
         std::vector<uint32_t> ids;
         for (uint32_t id = 5; id < 5 + 2 * 100; id += 2) ids.push_back(id);
         return ids;
       }(),
       std::vector<bool>(100, false), 6},
      {"even and reused ids are no calls", {two + Call(2) + Call(3) + Call(1)}, two + Call(2) + Call(3) + Call(1), {},
       {}},
  };
  for (const auto& tc : cases) {
    // Each case runs whole and then one byte at a time, with the same expected result. This shows
    // that frame heads, payloads and joined blocks survive being cut at any point.
    for (bool bytewise : {false, true}) {
      // (None of these makes the header table smaller: every refusal has a
      // header block.)
      SCOPED_TRACE(std::string(tc.name) + (bytewise ? ", a byte at a time" : ""));
      Clock clock;
      caps::CallFollower f(clock.now);
      // One Passed serves all the calls of a case. FromClient adds to it, which is why the output
      // can be compared once at the end, whatever the pieces were.
      caps::CallFollower::Passed out;
      for (const auto& b : tc.client) {
        if (!bytewise) {
          f.FromClient(b, clock.now, &out);
          continue;
        }
        for (char ch : b) f.FromClient(std::string_view(&ch, 1), clock.now, &out);
      }
      EXPECT_EQ(out.end, tc.end);
      if (!tc.end) {
        EXPECT_EQ(out.to_grpc, tc.to_grpc);
      }
      std::vector<uint32_t> refused;
      std::vector<bool> ended;
      // Split into two plain lists so that a mismatch prints the ids and flags. They are checked
      // even when the connection is to end, as is the credit.
      for (const Refusal& r : out.refused) {
        refused.push_back(r.stream);
        ended.push_back(r.request_ended);
      }
      EXPECT_EQ(refused, tc.refused);
      EXPECT_EQ(ended, tc.ended);
      EXPECT_EQ(out.credit, tc.credit);
    }
  }
  // A refusal is a reset alone while the peer has made its header table
  // smaller and gRPC has sent no header block since.
  {
    // Setting 1 is SETTINGS_HEADER_TABLE_SIZE, whose default is 4096: 0 makes the table smaller
    // and 8192 makes it larger. HPACK wants a size reduction acknowledged at the start of the next
    // header block, so that block must be gRPC's and not one of the server's own.
    const std::string shrink = Frame(h2::kSettings, 0, 0, std::string("\0\x01", 2) + Be32(0));
    const std::string grow = Frame(h2::kSettings, 0, 0, std::string("\0\x01", 2) + Be32(8192));
    struct Shrunk {
      const char* name;
      std::string settings;
      bool answer_between;  // gRPC answers call 1 before the third call
      bool reset_only;
    };
    const std::vector<Shrunk> shrunk = {
        {"a smaller table", shrink, false, true},
        {"a smaller table, then a header block of gRPC's", shrink, true, false},
        {"a larger table", grow, false, false},
    };
    for (const auto& sc : shrunk) {
      SCOPED_TRACE(sc.name);
      Clock clock;
      caps::CallFollower f(clock.now);
      caps::CallFollower::Passed out;
      // The setting comes before both calls, so it is in force when stream 5 is refused.
      f.FromClient(Hello() + sc.settings + Call(1) + Call(3), clock.now, &out);
      // A header block and no END_STREAM: call 1 goes on running and keeps its room, so the next
      // call is still refused. What changes is the form of the refusal.
      if (sc.answer_between) f.FromServer(Answer(1), clock.now);
      f.FromClient(Call(5), clock.now, &out);
      // Asserted, not just expected, because the next line reads the first element.
      ASSERT_EQ(out.refused.size(), 1u);
      EXPECT_EQ(out.refused[0].reset_only, sc.reset_only);
    }
  }
  // A call gRPC has ended leaves room too.
  Clock clock;
  caps::CallFollower f(clock.now);
  caps::CallFollower::Passed out;
  f.FromClient(Hello() + Call(1) + Message(1, "a", true) + Call(3), clock.now, &out);
  // Call 1's request had already ended, and these trailers end gRPC's side, so the connection is
  // down to call 3. Stream 5 then takes the free room, and stream 7 is the one refused.
  f.FromServer(Whole(1), clock.now);
  f.Sent();
  f.FromClient(Call(5), clock.now, &out);
  EXPECT_TRUE(out.refused.empty());
  f.FromClient(Call(7), clock.now, &out);
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].stream, 7u);
}

// A refused stream is no call: it keeps no place and moves no clock, its
// whole requests and messages included.
TEST(CallFollower, ARefusedStreamIsNoCall) {
  // Neither call has sent a message, so both are still opening and the stall clock runs from the
  // acceptance.
  const std::string two = Hello() + Call(1) + Call(3);
  // The two middle rows wait 1500ms and then 600ms, 2100ms in all. Had the refused stream moved
  // the clock, just 600ms would count and the verdict would be busy. In the last row 2.5s pass
  // after both calls ended, with a message on stream 5 between: the connection must stay idle,
  // neither busy from the message nor stalled by a stream that looks open.
  std::vector<Row> rows = {
      {"two calls opening, past the limit", {C(two), Wait(2100ms)}, Use::kStalled},
      {"... with a whole request on a refused stream meanwhile",
       {C(two), Wait(1500ms), C(Call(5) + Message(5, "request", true)), Wait(600ms)}, Use::kStalled},
      {"... with a refused header block going on",
       {C(two), Wait(1500ms), C(Frame(h2::kHeaders, 0, 5, "a")), Wait(600ms)}, Use::kStalled},
      {"an idle connection whose refused stream goes on",
       {C(Hello() + Call(1) + Message(1, "a", true) + Call(3) + Message(3, "b", true) + Call(5)), S(Whole(1)),
        S(Whole(3)), Wait(1s), C(Message(5, "c", false)), Wait(1500ms)},
       Use::kIdle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Clock clock;
    caps::CallFollower f(clock.now);
    for (const auto& st : row.steps) Apply(f, st, clock);
    EXPECT_STREQ(Name(f.Judge(clock.now, kStall)), Name(row.want));
  }
}

// Where frames of the server's own may go in among gRPC's: between
// frames, never inside a header block of gRPC's.
TEST(CallFollower, FramesOfOurOwnGoBetweenGRPCs) {
  // One header block over three frames, of which only the last has END_HEADERS. Until that one is
  // complete, HTTP/2 allows no other frame on the connection.
  const std::string open = Frame(h2::kHeaders, 0, 1, "h");
  const std::string more = Frame(h2::kContinuation, 0, 1, "i");
  const std::string last = Frame(h2::kContinuation, h2::kEndHeaders, 1, "j");
  const std::string reply = Reply(1, 100);
  // The answer when a piece has no point at which another frame may go in, not even before its
  // first byte.
  constexpr size_t kNone = std::string_view::npos;
  struct Case {
    const char* name;
    std::vector<std::string> server;  // each taken in turn
    // Offsets count from the start of the piece and give the last point that is safe. The reply is
    // 109 bytes with its 9-byte head. Cut at 50, the first piece gives 0, since a frame may still
    // go in before it, and the second gives 59, its end.
    std::vector<size_t> safe;         // the offset each gave
    bool between;                     // after the last
  };
  // The last two rows end inside something unfinished, a header block and a frame head. The safe
  // offset is then the end of the reply before it, and BetweenFrames must be false.
  const std::vector<Case> cases = {
      {"whole frames", {Answer(1) + reply}, {Answer(1).size() + reply.size()}, true},
      {"a frame split", {reply.substr(0, 50), reply.substr(50)}, {0, reply.size() - 50}, true},
      {"a header block in three frames", {open + more + last + reply}, {(open + more + last + reply).size()}, true},
      {"a header block split between reads", {reply + open, more, last}, {reply.size(), kNone, last.size()}, true},
      {"a header block going on", {reply + open + more}, {reply.size()}, false},
      {"a frame head split", {reply + Answer(1).substr(0, 4)}, {reply.size()}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Clock clock;
    caps::CallFollower f(clock.now);
    // Opens the call the server's frames answer, so they arrive on a stream the follower knows.
    f.FromClient(Hello() + Call(1), clock.now);
    std::vector<size_t> safe;
    for (const auto& b : tc.server) {
      // A value no row expects, so a call that left the offset unwritten would fail the
      // comparison.
      size_t at = 7777;
      f.FromServer(b, clock.now, &at);
      safe.push_back(at);
    }
    EXPECT_EQ(safe, tc.safe);
    EXPECT_EQ(f.BetweenFrames(), tc.between);
  }
}

// The places' decisions: which connection gives its place to a newcomer
// when every place is taken (the one longest without a call, of those that
// may), or that the newcomer is refused.
struct Placed final : caps::Places::Place {
  using Place::Place;
};

TEST(Places, ConnectionsInDecisionsOut) {
  // One step and the connection it happens to. Steps of several connections are mixed in one list
  // because their order in time decides who yields.
  struct On {
    int conn;  // -1: the clock
    Step step;
  };
  struct Case {
    const char* name;
    // max is the number of places, with 0 for no limit. conns are placed before the first step, so
    // where there is a limit they must not exceed it.
    int max, conns;
    std::vector<On> steps;
    int gives_way;  // the connection that gives way; -1: none (a free place), -2: the newcomer is refused
    // Compared only when a connection gives way; in the other rows the value has no effect.
    Use as;
  };
  const std::string request = Hello() + Call(1) + Message(1, "request", true);
  // In the idle row connection 1 ends its call at 1s and connection 0 at 2s, so at 2s connection 1
  // has been idle longer and yields. In the empty DATA row connection 0 last moved a message at 0s
  // and connection 1 ended its call at 1s. The newcomer comes at 4.8s, and connection 0 must yield
  // although its last frame has only just arrived. A silent connection yields at once, with no
  // wait.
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
      {"a stream kept open with empty DATA gives way before a newer idle one",
       2,
       2,
       {{0, C(Hello() + Call(1) + Message(1, "q", false))},
        {0, S(Answer(1) + Reply(1, 10))},
        {-1, Wait(1s)},
        {1, C(request)},
        {1, S(Whole(1))},
        {-1, Wait(1900ms)},
        {0, C(Frame(h2::kData, 0, 1))},
        {-1, Wait(1900ms)},
        {0, C(Frame(h2::kData, 0, 1))}},
       0,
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
      // All are placed at the same instant, so what sets them apart later comes from the steps
      // alone.
      ASSERT_TRUE(places.Take(conns.back(), clock.now).taken);
    }
    for (const auto& on : tc.steps) {
      // Waits belong to no connection: time passes for all of them together.
      if (on.conn < 0) {
        clock.now += on.step.wait;
        continue;
      }
      auto& p = *conns[static_cast<size_t>(on.conn)];
      switch (on.step.kind) {
        // The result is true as long as the connection still has its place. No newcomer has come
        // yet, so a false here would mean a place was lost without cause.
        case Step::kClient: ASSERT_TRUE(places.FromClient(p, on.step.bytes, clock.now)); break;
        case Step::kServer:
          ASSERT_TRUE(places.FromServer(p, on.step.bytes, clock.now));
          places.Sent(p);
          break;
        // A connection's steps are limited to client bytes and server bytes sent at once; another
        // kind in a row fails the test and is not passed over.
        default: FAIL() << "not a step of this table";
      }
    }
    auto newcomer = std::make_shared<Placed>(clock.now);
    // The decision under test. It may free a place by taking one from another connection, and
    // gave_way then names that connection.
    auto d = places.Take(newcomer, clock.now);
    EXPECT_EQ(d.taken, tc.gives_way != -2);
    // Turns the pointer back into an index for the message. An empty gave_way matches no
    // connection, so gave stays -1, both for a free place and for a refusal; the check on taken
    // tells those two apart.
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
    // A connection that gave way no longer counts as placed, so a swap and a refusal both leave 2
    // of 2. With no limit, three connections and the newcomer make 4.
    EXPECT_EQ(places.Placed(), tc.max > 0 ? std::min(tc.max, tc.conns + 1) : tc.conns + 1);
  }
}

// A connection that gave its place away counts until it has ended: as many
// ending as there are places, and newcomers are refused.
TEST(Places, ConnectionsThatGaveWayCountUntilTheyEnd) {
  Clock clock;
  // One place, so a single connection still ending is enough to reach the bound.
  caps::Places places(1, kStall);
  auto a = std::make_shared<Placed>(clock.now);
  ASSERT_TRUE(places.Take(a, clock.now).taken);
  auto b = std::make_shared<Placed>(clock.now);
  auto d = places.Take(b, clock.now);
  ASSERT_TRUE(d.taken);
  // a never sent anything, so it is silent and yields without any time passing.
  EXPECT_EQ(d.gave_way, a);
  EXPECT_EQ(places.Ending(), 1);
  auto c = std::make_shared<Placed>(clock.now);
  d = places.Take(c, clock.now);
  EXPECT_FALSE(d.taken) << "b is silent, but a has not ended yet";
  // c never held a place, and leaving must not lower a count: the checks that follow would
  // otherwise be off by one.
  places.Leave(c);
  // The end of a is what makes room. b has been silent all along, so the same request that failed
  // for c now succeeds for e.
  places.Leave(a);
  EXPECT_EQ(places.Ending(), 0);
  auto e = std::make_shared<Placed>(clock.now);
  d = places.Take(e, clock.now);
  EXPECT_TRUE(d.taken);
  EXPECT_EQ(d.gave_way, b);
  // b gave way and e holds the place, so each leaves a different count. Both must come back to
  // zero, or places would slowly be used up by connections long gone.
  places.Leave(b);
  places.Leave(e);
  EXPECT_EQ(places.Placed(), 0);
  EXPECT_EQ(places.Ending(), 0);
}

}  // namespace
