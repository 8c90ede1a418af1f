// The capability server's call accounting: which calls each connection has
// going in gRPC, read from the HTTP/2 frames that pass both ways, and which
// connection gives its place to a new one when every place is taken.
//
//  - CallFollower: one connection's frames, as gRPC 1.51 takes them. A
//    client stream counts only when gRPC serves it (an odd id above every
//    earlier one, or a stream already open); one opened beyond
//    kMaxCallsPerConnection open is refused, never reaching gRPC as a
//    stream (see FromClient); a call is begun once
//    its first message is whole or its request has ended (gRPC starts a
//    unary handler then, before END_STREAM), and ends with gRPC's
//    END_STREAM or a reset either way. The messages of each call are
//    counted both ways; replies on their way to the peer are followed too,
//    and so is the peer's flow-control window for them.
//  - Places: the places of a server's connections and its give-way rule. No
//    I/O and no clock of its own: the server reports what passes and the
//    time, and gets decisions back.
//
// The server's lock order: a connection's in_mu or its write_mu, then its
// ssl_mu; the places' lock last of all (taken under a connection's in_mu at
// most, and nothing else is locked, waited for or sent while it is held);
// the server's own lock with no connection's lock held. A connection's
// own_mu (frames of its own for the peer) is taken with nothing locked
// under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace internal::capabilities {

using SteadyTime = std::chrono::steady_clock::time_point;

// HTTP/2 frame types, flags and the setting followed here.
namespace http2 {
enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8 };
inline constexpr uint16_t kSettingsHeaderTableSize = 1;
inline constexpr uint16_t kSettingsInitialWindowSize = 4;
inline constexpr uint32_t kNoError = 0, kRefusedStream = 7;
}  // namespace http2

// The calls gRPC serves at once on one connection (its concurrent-streams
// setting, which the server announces in its SETTINGS). A gRPC client
// waits for one of its calls to end before it opens another beyond them; a
// stream opened beyond them is refused (answered RESOURCE_EXHAUSTED at
// once) and gRPC never sees it.
inline constexpr uint32_t kMaxCallsPerConnection = 2;

// The stream id that refused streams' header blocks carry to gRPC: gRPC
// decodes a header block on an even stream (its HPACK table stays the
// peer's) and opens no stream for it.
inline constexpr uint32_t kRefusedStreamToGRPC = 2;

class CallFollower {
 public:
  explicit CallFollower(SteadyTime accepted);

  // A byte came from the peer (the TLS handshake included).
  void Heard(SteadyTime now);

  // A stream the peer opened beyond kMaxCallsPerConnection: it is to be
  // answered with a status at once (and reset, when the peer has not ended
  // its request). With reset_only, it is to be reset (REFUSED_STREAM) with
  // no header block: the peer has made its header table smaller, and
  // expects gRPC's next block to say so first.
  struct Refusal {
    uint32_t stream = 0;
    bool request_ended = false;
    bool reset_only = false;
  };
  // What of the peer's plaintext goes on to gRPC, and what the peer is owed.
  struct Passed {
    std::string to_grpc;
    // The payload of DATA frames dropped (padding included): the peer's
    // connection window to give back.
    uint64_t credit = 0;
    std::vector<Refusal> refused;
    // The connection is to end: a refused stream's header block that gRPC
    // could not take on a stream it skips (padded, or more than one frame
    // can hold), or another frame inside it.
    bool end = false;
  };
  // Plaintext from the peer, before it is handed to gRPC; what gRPC is to
  // get is appended to out->to_grpc. A stream beyond kMaxCallsPerConnection
  // open is refused: its header blocks (HEADERS and CONTINUATION) still
  // reach gRPC's HPACK decoder, on stream kRefusedStreamToGRPC (the same
  // bytes, the stream id rewritten in the frame head), and every other
  // frame on it is dropped. gRPC skips a header block in CONTINUATION
  // frames on such a stream only by failing the connection: a refused
  // block in several frames is joined into one HEADERS frame first (held
  // until its end; past kMaxJoinedBlock, the connection ends instead). A
  // frame head is handed on once it is whole.
  void FromClient(std::string_view plain, SteadyTime now, Passed* out);
  // The same, for a caller that keeps nothing of what passes.
  void FromClient(std::string_view plain, SteadyTime now);
  // Plaintext from gRPC, as it is taken to be sent to the peer; Sent once
  // it has gone out (or the send failed). With safe, the last offset in
  // plain (0 to its size) at which a frame of the server's own may go in:
  // between gRPC's frames, outside a header block of gRPC's (npos: none).
  void FromServer(std::string_view plain, SteadyTime now, size_t* safe = nullptr);
  void Sent();
  // Whether what gRPC has sent so far ends between frames, outside a
  // header block (a frame of the server's own may follow it).
  bool BetweenFrames() const;

  // What moves a connection's clock is work: a call gRPC begins (its first
  // message whole, or its request ended), a whole gRPC message either way,
  // a call begun that ends. Nothing else does: no frame head, no empty DATA,
  // no HEADERS without a message, no WINDOW_UPDATE, PING, PRIORITY or
  // SETTINGS, no stream opened or reset before its call began, and nothing
  // on a refused stream (no call: it keeps no place). A reply's clock (a
  // spent window) stops only when a message of gRPC's goes out: the peer's
  // own messages take no reply.
  //
  // Each client stream gRPC serves is a call in one of these states:
  //
  //   | state    | what it has done                                 | keeps its place            |
  //   |----------|--------------------------------------------------|----------------------------|
  //   | opening  | not begun: headers, part of its first message    | within the limit of the    |
  //   |          |                                                  | last work on the connection|
  //   | running  | begun, and gRPC's answer not begun or its        | always (gRPC's handler     |
  //   |          | request ended                                    | works)                     |
  //   | waiting  | begun, answered in part, its request not ended   | within the limit of the    |
  //   |          | (a stream the client keeps open)                 | last work on the connection|
  //
  // (a refused stream is none of these: no call, whatever it sends), and
  // the connection's standing follows, the first row that holds:
  //
  //   | the connection                                              | standing |
  //   |-------------------------------------------------------------|----------|
  //   | nothing came from the peer                                  | silent   |
  //   | a reply the peer has not taken for the limit: its send      | stalled  |
  //   | blocked, or a begun call's window (or the connection's)     |          |
  //   | spent, with no message of gRPC's sent on that call (on the  |          |
  //   | connection) since it first was: the peer's own work does    |          |
  //   | not take a reply                                            |          |
  //   | a reply on its way, or a call that keeps its place          | busy     |
  //   | calls open (a header block going on too), none keeping its  | stalled  |
  //   | place                                                       |          |
  //   | no call open, a call begun before                           | idle     |
  //   | nothing begun yet (TLS handshake, preface), within the      | busy     |
  //   | limit of its acceptance                                     |          |
  //   | nothing begun, past the limit                               | stalled  |
  enum class Use { kBusy, kSilent, kIdle, kStalled };
  Use Judge(SteadyTime now, std::chrono::milliseconds stall_limit) const;
  // Since when it has gone without work (the order of giving way):
  // accepted, or the last call begun, whole message or call ended.
  SteadyTime Since() const { return moved_; }
  SteadyTime Accepted() const { return accepted_; }

  // Whether a reply has waited for the peer for the stall limit (its send
  // blocked, or the peer's window for it spent).
  bool ReplyBlocked(SteadyTime now, std::chrono::milliseconds stall_limit) const;

  // The calls in each state, for the log.
  struct Calls {
    int opening = 0, running = 0, waiting = 0;
  };
  Calls Count() const;

 private:
  // Reads the gRPC messages of one direction of a stream: the 5-byte
  // prefix, then the message.
  struct Messages {
    uint8_t prefix_have = 0;
    uint8_t prefix[5] = {};
    uint32_t left = 0;
    // Takes data bytes; the number of messages they made whole.
    int Take(std::string_view b);
  };

  // One client stream that gRPC serves.
  struct Stream {
    bool begun = false;
    bool request_ended = false;  // END_STREAM from the client
    bool answering = false;      // gRPC has sent its answer's headers
    Messages in, out;
    int64_t window = 0;  // what gRPC may still send on it (the peer's window)
    // Since when its window has been spent with no message of gRPC's sent
    // on it since (none: not spent, or sent since). A window given and
    // spent again does not restart it.
    std::optional<SteadyTime> spent_since;
  };
  enum class State { kOpening, kRunning, kWaiting };
  static State StateOf(const Stream& s);

  // Reads frames out of one direction's bytes: the header, then the payload
  // (skipped, or kept where its content matters).
  struct Frames {
    size_t preface_left = 0;
    uint8_t head[9] = {};
    size_t have = 0;
    // The frame whose payload is passing.
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    uint32_t left = 0;  // payload bytes still to come
    bool in_payload = false;
    // The frame is dropped (a refused stream's), or handed on with its
    // stream id rewritten.
    bool drop = false, rewrite = false;
    bool hold = false;  // a refused block's part, held to be joined
    // DATA: the pad length byte still to come, then how many bytes are
    // data (the rest is padding).
    bool pad_pending = false;
    uint32_t data_left = 0;
    // SETTINGS and WINDOW_UPDATE from the client: the entry being read.
    uint8_t entry[6] = {};
    uint8_t entry_have = 0;
    int64_t new_initial_window = -1;  // SETTINGS_INITIAL_WINDOW_SIZE of the frame, if any
    bool table_shrunk = false;        // SETTINGS_HEADER_TABLE_SIZE below 4096 in the frame
    uint32_t increment = 0;

    // Takes what b holds of the next frame header; true once it is whole
    // (its fields then set).
    bool TakeHead(std::string_view& b);
    // The DATA bytes of a DATA frame's payload b (padding left out).
    std::string_view DataOf(std::string_view b);
  };

  void ClientFrameHead(Passed* out);
  void ClientPayload(std::string_view b, SteadyTime now);
  void ClientFrameEnd(SteadyTime now, Passed* out);
  void ServerFrameHead(SteadyTime now);
  void ServerFrameEnd(SteadyTime now);
  void RequestEnded(uint32_t stream, SteadyTime now);
  void Moved(SteadyTime now);
  // A whole message of gRPC's has gone out on stream: the peer took the
  // reply the window held back.
  void ReplyMoved(Stream& stream, SteadyTime now);
  void End(uint32_t stream, SteadyTime now);
  void CheckWindows(SteadyTime now);

  const SteadyTime accepted_;
  SteadyTime moved_;  // accepted, or the last call begun, whole message or call ended
  bool heard_ = false;
  bool requested_ = false;    // a call has begun at least once
  uint32_t last_stream_ = 0;  // the highest client stream id opened (refused ones too)
  uint32_t grpc_last_ = 0;    // the highest client stream id gRPC has taken
  std::unordered_map<uint32_t, Stream> streams_;
  // Refused streams the peer may still send on (the latest
  // kRefusedKept): their frames are dropped.
  static constexpr size_t kRefusedKept = 64;
  std::deque<uint32_t> refused_;
  // A refused stream's: one kept, or any other that gRPC would take as new
  // (an odd id above grpc_last_, not above last_stream_).
  bool Refused(uint32_t stream) const;
  void Forget(uint32_t stream);
  // A header block going on in CONTINUATION frames: its stream (0: none),
  // whether gRPC takes it, whether it ends the request, and whether it is
  // a refused stream's.
  uint32_t block_stream_ = 0;
  bool block_taken_ = false, block_ends_ = false, block_refused_ = false;
  // A refused stream's header block going on in CONTINUATION frames: its
  // HEADERS frame (head rewritten) and the fragments after it, to go to
  // gRPC as one HEADERS frame once it ends. At most kMaxJoinedBlock bytes
  // of payload: a frame gRPC takes (its SETTINGS_MAX_FRAME_SIZE).
  static constexpr size_t kMaxJoinedBlock = 16384;
  std::string joined_;
  // A header block of gRPC's is going on (HEADERS without END_HEADERS).
  bool server_block_ = false;
  // The peer asked for a header table below HPACK's initial 4096 bytes, and
  // no header block of gRPC's has begun since.
  bool table_shrunk_ = false;
  // Flow control of gRPC's replies: the peer's initial stream window and
  // the connection's window.
  int64_t initial_window_ = 65535;
  int64_t conn_window_ = 65535;
  // Since when the connection's window has been spent while a call was
  // begun, with no message of gRPC's sent since (none: not spent, sent
  // since, or no call begun). Each call's own: Stream::spent_since.
  std::optional<SteadyTime> conn_spent_since_;
  bool sending_ = false;  // a reply is being sent: since sending_since_
  SteadyTime sending_since_{};
  Frames client_, server_;
};

// The places of a server's connections. A new connection takes a free
// place, or the place of one that may give its place away (the one that has
// gone longest without a call first; see CallFollower::Judge), or is
// refused. Connections that gave their place away and have not ended yet
// are counted too: when as many are ending as there are places, new ones
// are refused until some have ended.
class Places {
 public:
  // A connection's standing, as the places see it: derive the connection's
  // own record from it. Its fields are the places'.
  class Place {
   public:
    explicit Place(SteadyTime accepted) : follower_(accepted) {}
    virtual ~Place() = default;

   private:
    friend class Places;
    enum class State { kNew, kPlaced, kGaveWay, kLeft };
    CallFollower follower_;
    State state_ = State::kNew;
  };

  struct Decision {
    bool taken = false;
    // The connection that gave its place to the new one (its I/O is to be
    // ended at once), and as what.
    std::shared_ptr<Place> gave_way;
    CallFollower::Use as = CallFollower::Use::kBusy;
    // Its standing when it gave way, for the log: when it was accepted, when
    // work last moved on it, and its calls.
    SteadyTime accepted{}, since{};
    CallFollower::Calls calls;
  };

  // max <= 0: no limit.
  Places(int max, std::chrono::milliseconds stall_limit) : max_(max), stall_limit_(stall_limit) {}

  Decision Take(const std::shared_ptr<Place>& p, SteadyTime now);
  // The connection has ended (whether it had a place, gave it away or was
  // refused).
  void Leave(const std::shared_ptr<Place>& p);

  // What passes on a connection, for its follower (see CallFollower). Each
  // returns false once the connection has given its place away: what it
  // was about to hand on is then dropped, and the connection ends without
  // another word.
  bool Heard(Place& p, SteadyTime now);
  bool FromClient(Place& p, std::string_view plain, SteadyTime now, CallFollower::Passed* out = nullptr);
  bool FromServer(Place& p, std::string_view plain, SteadyTime now, size_t* safe = nullptr);
  bool BetweenFrames(Place& p) const;
  void Sent(Place& p);
  bool GaveWay(Place& p);

  int Placed() const;
  int Ending() const;
  CallFollower::Use Judge(Place& p, SteadyTime now) const;
  bool ReplyBlocked(Place& p, SteadyTime now) const;

 private:
  const int max_;
  const std::chrono::milliseconds stall_limit_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Place>> placed_;
  int ending_ = 0;  // gave their place away, not yet ended
};

}  // namespace internal::capabilities
