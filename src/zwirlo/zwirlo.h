// zwirlo: many independent, flow-controlled, bidirectional byte streams over
// one reliable, ordered byte connection.
//
//     auto s = zwirlo::Client(conn, nullptr);      // client role, default settings
//     auto st = (*s)->OpenStream();                // own stream (odd ids)
//     auto in = (*s)->AcceptStream();              // stream the peer opened
//     (*s)->Ping(); (*s)->GoAway(); (*s)->Close();
//
// A Stream is a net::Conn; a Session is a net::Listener over the streams the
// peer opens.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/io.h"
#include "net/net.h"

namespace zwirlo {

// ---------------------------------------------------------------------------
// Wire format

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this receive and send window.
inline constexpr uint32_t kInitialStreamWindow = 262144;

enum MsgType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum Flag : uint16_t {
  kFlagSYN = 1,
  kFlagACK = 2,
  kFlagFIN = 4,
  kFlagRST = 8,
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoErr = 1,
  kGoAwayInternalErr = 2,
};

// The 12-byte frame header: version, type, flags (16 bits), stream id and
// length (32 bits each), big-endian.
class Header {
 public:
  Header() { b_.fill(0); }
  static Header Make(uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length) {
    Header h;
    h.Encode(type, flags, stream_id, length);
    return h;
  }
  void Encode(uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length);

  uint8_t Version() const { return b_[0]; }
  uint8_t MsgType() const { return b_[1]; }
  uint16_t Flags() const { return static_cast<uint16_t>(b_[2] << 8 | b_[3]); }
  uint32_t StreamID() const { return Get32(4); }
  uint32_t Length() const { return Get32(8); }
  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d"
  std::string String() const;

  char* data() { return reinterpret_cast<char*>(b_.data()); }
  const char* data() const { return reinterpret_cast<const char*>(b_.data()); }
  std::string_view bytes() const { return {data(), kHeaderSize}; }

 private:
  uint32_t Get32(int o) const {
    return uint32_t(b_[o]) << 24 | uint32_t(b_[o + 1]) << 16 | uint32_t(b_[o + 2]) << 8 | uint32_t(b_[o + 3]);
  }
  std::array<uint8_t, kHeaderSize> b_;
};

// ---------------------------------------------------------------------------
// Errors (identity values; compare with base::Is or ==)

extern const base::Error ErrInvalidVersion;         // "invalid protocol version"
extern const base::Error ErrInvalidMsgType;         // "invalid msg type"
extern const base::Error ErrSessionShutdown;        // "session shutdown"
extern const base::Error ErrStreamsExhausted;       // "streams exhausted"
extern const base::Error ErrDuplicateStream;        // "duplicate stream initiated"
extern const base::Error ErrRecvWindowExceeded;     // "recv window exceeded"
extern const base::Error ErrTimeout;                // "i/o deadline reached" (a NetError, timeout)
extern const base::Error ErrStreamClosed;           // "stream closed"
extern const base::Error ErrUnexpectedFlag;         // "unexpected flag"
extern const base::Error ErrRemoteGoAway;           // "remote end is not accepting connections"
extern const base::Error ErrConnectionReset;        // "connection reset"
extern const base::Error ErrConnectionWriteTimeout; // "connection write timeout"
extern const base::Error ErrKeepAliveTimeout;       // "keepalive timeout"

// An error that answers the network-error questions. ErrTimeout is the only
// one the package makes; it also counts as net::ErrDeadlineExceeded for base::Is.
class NetError : public base::ErrorImpl {
 public:
  NetError(base::Error err, bool timeout, bool temporary) : err_(std::move(err)), timeout_(timeout), temporary_(temporary) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<base::Error> Causes() const override { return {err_}; }
  bool Matches(const base::Error& target) const override;
  bool Timeout() const { return timeout_; }
  bool Temporary() const { return temporary_; }

 private:
  base::Error err_;
  bool timeout_;
  bool temporary_;
};
// True when err is (or wraps) a NetError reporting a timeout.
bool IsTimeout(const base::Error& err);

// ---------------------------------------------------------------------------
// Logging

// Writes one line per message to a writer, each prefixed with the local date
// and time ("2024/05/01 13:04:05 "); lines from concurrent threads never mix.
class LineLogger {
 public:
  explicit LineLogger(std::shared_ptr<base::Writer> out) : out_(std::move(out)) {}
  virtual ~LineLogger() = default;
  virtual void Print(std::string_view msg);
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(base::Sprintf(format, args...));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Writer> out_;
};

// ---------------------------------------------------------------------------
// Settings

struct Config {
  // Queue of incoming streams waiting for AcceptStream, and the number of own
  // opens that may wait for their ACK at once.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  base::Duration KeepAliveInterval = std::chrono::seconds(30);
  // Bound on queueing and writing one frame; also how long a ping waits.
  base::Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // Above MaxStreamWindowSize: a stream's receive window doubles, up to this
  // size, each time the peer runs it down while the reader keeps up (the
  // window, not the reader, limits the stream: it is below the connection's
  // bandwidth-delay product). Costs up to this much buffer per stream whose
  // reader stalls. 0: the window stays at MaxStreamWindowSize.
  uint32_t WindowGrowthLimit = 0;
  // 0 or less: no limit.
  base::Duration StreamOpenTimeout = std::chrono::seconds(75);
  base::Duration StreamCloseTimeout = std::chrono::seconds(300);
  // Exactly one of LogOutput and Logger must be set (DefaultConfig sets
  // LogOutput to standard error).
  std::shared_ptr<base::Writer> LogOutput;
  std::shared_ptr<LineLogger> Logger;
};

Config DefaultConfig();
base::Error VerifyConfig(const Config& config);

// ---------------------------------------------------------------------------
// Session and streams

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

// A session in the client role (own stream ids odd from 1) over conn, which it
// owns. A null config means DefaultConfig(). A failed check of the settings
// returns its error and leaves conn untouched.
base::Result<SessionPtr> Client(std::shared_ptr<net::Conn> conn, const Config* config = nullptr);
// The same in the server role (own stream ids even from 2).
base::Result<SessionPtr> Server(std::shared_ptr<net::Conn> conn, const Config* config = nullptr);

enum class StreamState : int {
  Init = 0,
  SYNSent = 1,
  SYNReceived = 2,
  Established = 3,
  LocalClose = 4,
  RemoteClose = 5,
  Closed = 6,
  Reset = 7,
};

namespace internal {
// Where reading the connection stands between two reads of it, for
// whichever thread reads it next (see Session::ReceiveStep).
enum class Frame : uint8_t {
  kHeader,   // a frame header: none of it read yet (between two frames), or part of it
  kPayload,  // a data frame's payload, going into its stream's buffer
  kDiscard,  // a payload nobody takes (no such stream, a refused or reset one), read and dropped
  // Only the receive task goes on from these two: its work may wait.
  kPush,     // a payload for push delivery, and handing it over
  kRefuse,   // the refusal (RST) of a stream the peer opened, waiting for room to be queued
};
// Whether only the receive task goes on from the frame state.
inline bool ForRecvTask(Frame f) { return f == Frame::kPush || f == Frame::kRefuse; }
struct SendResult;
struct SendReady;
class BufReader;
class ByteBuf;
// A stream writer waiting for its turn on the connection. The writer that
// has the connection may take the frame of a waiting one and write it along
// with its own; the waiting writer's memory stays in use until done.
struct DirectWaiter {
  std::condition_variable cv;
  std::string_view hdr, body;
  bool granted = false;  // the connection is this writer's now
  bool taken = false;    // another writer is writing this frame
  bool done = false;     // ... and has written it (err: how that went)
  base::Error err;
};
// A one-slot wake-up: Post never waits and is dropped when the slot is full.
class Signal {
 public:
  void Post();
  // Consumes a post; waits until one arrives or the deadline (zero: none)
  // passes. False on the deadline.
  bool Wait(net::Deadline deadline);
  // Consumes a post if there is one; never waits.
  bool TryConsume() { return set_.exchange(false); }
  // The thread waiting for this signal reads the connection, and it is not
  // the calling thread.
  bool LedElsewhere() const;

 private:
  friend class zwirlo::Session;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> set_{false};
  std::atomic<int> waiters_{0};
  // Set while the thread waiting for this signal reads the connection itself
  // (see Session::LeadOrWait): a post from another thread must also end that
  // thread's read (Session::InterruptLeader).
  std::atomic<bool> leading_{false};
  // Set while the waiting thread is in line for the receive role: a frame
  // that posts this signal hands the receive task's role over.
  std::atomic<bool> in_line_{false};
};
}  // namespace internal

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  ~Stream() override;

  // net::Conn. Read returns base::ErrEOF once the peer closed its side and the
  // buffer is drained. Write sends all of data or fails.
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Half close: sends FIN once; never fails.
  base::Error Close() override;
  // Abandons the stream at once: the peer gets RST, waiting readers and
  // writers fail, and the stream leaves the session (data the peer still sends
  // on it is discarded). For streams that are refused or given up on.
  void Reset();
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  base::Error SetDeadline(net::Deadline t) override;
  base::Error SetReadDeadline(net::Deadline t) override;
  base::Error SetWriteDeadline(net::Deadline t) override;

  // Push delivery (see net::Conn): payloads go to on_data on the session's
  // receive task as they arrive (a reader or writer of another stream that
  // reads the connection while it waits leaves them to it), bytes already
  // buffered first (on this thread), and the window is given back as they
  // are handed over; on_end follows the peer's FIN (base::ErrEOF), an RST ("connection reset") or the
  // stream's close (ErrStreamClosed / the session's shutdown cause).
  bool SetReceiver(std::function<void(std::string_view)> on_data, std::function<void(base::Error)> on_end) override;

  // Write that also reports how many bytes went out before a failure.
  std::pair<size_t, base::Error> WriteSome(std::string_view data) override;
  // Gives back an empty receive buffer.
  void Shrink();
  uint32_t StreamID() const { return id_; }
  // The data bytes the peer has sent on the stream so far, read or not.
  uint64_t BytesReceived() const { return received_.load(std::memory_order_acquire); }
  // The owning session (null once it is gone).
  SessionPtr GetSession() const { return session_.lock(); }
  StreamState State() const;

 private:
  friend class Session;
  friend struct SessionTestAccess;
  Stream(Session& session, uint32_t id, StreamState state);

  uint16_t SendFlagsLocked();
  base::Error SendWindowUpdate();
  std::pair<size_t, base::Error> WriteFrame(const SessionPtr& s, std::string_view data);
  base::Error ProcessFlags(Session& s, uint16_t flags);
  base::Error IncrSendWindow(Session& s, const Header& hdr, uint16_t flags);
  // A data frame, in steps, so that its payload may be read in parts, by
  // different threads (see Session::ReceiveStep). BeginData applies the
  // flags but a FIN (which waits for the payload), checks and takes the
  // window, and says where the payload goes: nowhere (kHeader: there is
  // none), into the buffer (kPayload), to the receiver (kPush), or away
  // (kDiscard: the stream was reset here).
  base::Result<internal::Frame> BeginData(Session& s, const Header& hdr, uint16_t flags);
  // Reads up to left payload bytes into the buffer, committing them as they
  // come; the bytes still to come: more than 0 when the connection's read
  // deadline ended the read.
  base::Result<uint32_t> FillData(Session& s, internal::BufReader& r, uint32_t left);
  // After the payload's last byte: window growth, wake-ups and the FIN
  // (kHeader); kPush when push delivery began meanwhile: the receive task
  // then hands the buffered bytes over, and the FIN follows them.
  base::Result<internal::Frame> EndData(Session& s, uint32_t length, uint16_t fin);
  // The receive task's part of kPush: reads the left payload bytes and hands
  // them, after any buffered ones, to the receiver; gives the window back;
  // then the FIN.
  base::Error PushData(Session& s, internal::BufReader& r, uint32_t left, uint16_t fin);
  // Hands buffered bytes to the receiver (under push_mu_).
  void FlushToReceiverLocked();
  base::Error SendClose(const SessionPtr& s);
  void CloseTimeout(const std::shared_ptr<uint64_t>& mine);
  void ForceClose();
  void NotifyWaiting();
  // Posts sig from a thread other than the receiving one, ending the wait of
  // a waiter that reads the connection itself.
  void Wake(internal::Signal& sig);
  // Calls on_end, once, with why (under state_mu_).
  void EndPushLocked(const base::Error& why);
  // Window update after pushed bytes, queued so the receive task never
  // waits for the connection.
  void QueueWindowUpdate(Session& s);
  void OpenDone();
  void CancelCloseTimerLocked();

  std::weak_ptr<Session> session_;
  const uint32_t id_;
  const uint32_t max_window_;
  const uint32_t growth_limit_;
  const base::Duration close_timeout_;
  const net::Addr local_, remote_;

  mutable std::mutex state_mu_;
  StreamState state_;
  uint64_t close_timer_ = 0;
  // Reset here (Reset, or the close time-out): whatever the peer still sends
  // on the stream, having sent it before it learnt of the reset, is absorbed
  // (set under state_mu_).
  std::atomic<bool> abandoned_{false};

  std::mutex recv_mu_;
  uint32_t recv_window_ = kInitialStreamWindow;
  // The receive window aimed at: starts at max_window_ and doubles, up to
  // growth_limit_, each time the peer runs the window down while the reader
  // keeps up.
  uint32_t window_target_;
  bool kept_up_ = false;  // the reader kept up when the frame being read began
  std::unique_ptr<internal::ByteBuf> recv_buf_;
  // Bytes of the frame being received that are neither buffered nor handed
  // to a reader yet (out of the window already).
  uint32_t arriving_ = 0;
  // Push delivery: set once; push_mu_ keeps deliveries in order.
  std::mutex push_mu_;
  std::atomic<bool> pushing_{false};
  std::function<void(std::string_view)> on_data_;  // under push_mu_
  std::function<void(base::Error)> on_end_;  // under state_mu_; cleared once called

  std::atomic<uint32_t> send_window_{kInitialStreamWindow};
  std::mutex send_mu_;     // one Write at a time
  std::mutex control_mu_;  // one window update or FIN at a time

  internal::Signal recv_notify_;
  internal::Signal send_notify_;
  // The open's ACK, a FIN or an RST arrived, or the stream was closed: ends
  // the open timer.
  std::atomic<bool> open_done_{false};
  std::atomic<uint64_t> open_timer_{0};

  std::atomic<net::Deadline> read_deadline_{net::Deadline{}};
  std::atomic<net::Deadline> write_deadline_{net::Deadline{}};
  std::atomic<uint64_t> received_{0};  // data bytes taken from the peer
};

class Session final : public net::Listener, public std::enable_shared_from_this<Session> {
 public:
  ~Session() override;

  // Opens a stream towards the peer; returns once its opening frame is written.
  base::Result<StreamPtr> OpenStream();
  base::Result<std::shared_ptr<net::Conn>> Open();
  // Waits for the next stream the peer opened and acknowledges it. After
  // shutdown: the recorded cause.
  base::Result<StreamPtr> AcceptStream();
  // net::Listener: AcceptStream as a connection.
  base::Result<std::shared_ptr<net::Conn>> Accept() override;
  net::Addr GetAddr() const override { return LocalAddr(); }

  // One ping exchange; the round-trip time.
  base::Result<base::Duration> Ping();
  // Tells the peer no new streams will be accepted; the session goes on.
  base::Error GoAway();
  // Shuts the session down (sends no go-away); always no error.
  base::Error Close() override;
  bool IsClosed() const;
  // A context that ends when the session shuts down; its Err() is the cause.
  base::Context CloseChan() const { return close_ctx_; }
  // Waits for the shutdown until the deadline (zero: none); true once closed.
  bool WaitClosed(net::Deadline deadline = {}) const;
  // The recorded shutdown cause (no error while running).
  base::Error ShutdownErr() const;
  int NumStreams() const;

  net::Addr Addr() const { return LocalAddr(); }
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;

 private:
  friend class Stream;
  friend struct SessionTestAccess;
  friend base::Result<SessionPtr> NewSession(std::shared_ptr<net::Conn>, const Config*, bool);
  Session(const Config& config, std::shared_ptr<net::Conn> conn, bool client);
  void Start();

  // Queues a frame and waits until it is written (or the write timeout).
  // direct: the caller may write the frame itself when nothing else is queued
  // or being written (stream frames).
  base::Error WaitForSendErr(const Header& hdr, std::string_view body, bool direct = false);
  // Writes the frame, and the frames of waiting writers taken with it, then
  // gives the connection up.
  base::Error WriteDirect(const Header& hdr, std::string_view body, base::TimePoint deadline,
                          const std::vector<internal::DirectWaiter*>& batch);
  // Queues a frame without waiting for its write.
  base::Error SendNoWait(const Header& hdr);
  base::Error Enqueue(std::shared_ptr<internal::SendReady> f, base::TimePoint deadline);
  // With the connection free: wakes the send task for queued frames, else
  // hands the connection to the first waiting stream writer. Under send_mu_.
  void DispatchLocked();
  // The stream leaves the table; reset_here: this side reset it, and the
  // frames the peer sent before it learnt so are absorbed.
  void CloseStream(uint32_t id, bool reset_here = false);
  void EstablishStream(uint32_t id);
  void ReleaseSynSlotLocked(const char* missing_msg);
  void ExitErr(base::Error err);

  void SendLoop();
  void RecvTask();
  base::Error RecvLoop();
  // Reads the connection up to the end of the next frame, or of the one a
  // previous holder of the receive role began, handling it on the way; the
  // caller has the role. Returns where the reading stands (rs_.frame): kHeader
  // with nothing of it read once a frame is done; any other state when the
  // connection's read deadline ended a read (the progress is kept for the
  // next holder); kPush or kRefuse to a leader (a waiting reader or writer,
  // which reads under its own deadline): what follows is the receive task's,
  // as it may wait (for the receiver, for room to queue a refusal).
  base::Result<internal::Frame> ReceiveStep(bool leader);
  void LogHeaderReadError(const base::Error& err);
  // Waits for sig like Signal::Wait. While nobody else reads the connection
  // the caller reads it itself: it handles the frames that arrive, for any
  // stream, until sig is posted (typically by a frame for its own stream) or
  // the deadline passes, then gives the role up. Every read it makes ends
  // at that deadline, also in the middle of a frame, which the next holder of
  // the role finishes. Otherwise it waits as before and is first in line for
  // the role.
  bool LeadOrWait(internal::Signal& sig, net::Deadline deadline);
  // Ends the leader's read of the connection, after a post to its signal
  // from another thread.
  void InterruptLeader(internal::Signal* sig);
  void ReleaseRoleLocked();
  // Records the first failure of reading the connection and wakes every
  // thread waiting for the receive role. Caller holds role_mu_.
  void RecvFailedLocked(const base::Error& err);
  // A data or window-update frame whose header has been read: what follows
  // it (rs_.stream, rs_.length, rs_.left and rs_.fin set for a payload).
  base::Result<internal::Frame> HandleStreamMessage(const Header& hdr);
  base::Error HandlePing(const Header& hdr);
  base::Error HandleGoAway(const Header& hdr);
  // A stream the peer opens: true when taken, false when refused (the caller
  // answers with RST); never waits.
  base::Result<bool> IncomingStream(uint32_t id);
  // Queues the RST of a refused stream the peer opened, waiting until `until`
  // (none: not at all) for room; false when there was none.
  bool QueueRefusal(uint32_t id, base::TimePoint until);
  // A frame broke the protocol and the session ends: the receive task tells
  // the peer with a go-away before it closes the session, so that the thread
  // that read the frame (perhaps a reader with a deadline) never waits for
  // the go-away's write.
  void ProtocolErrorGoAwayDue();
  void KeepAlive();
  void SetOpenTimeout(const StreamPtr& s);
  bool Shutdown() const { return shutdown_flag_.load(std::memory_order_acquire); }

  const Config config_;
  const bool client_;
  std::shared_ptr<LineLogger> logger_;
  std::shared_ptr<net::Conn> conn_;
  std::unique_ptr<internal::BufReader> buf_read_;
  std::string push_scratch_;  // the receive task's payload buffer for push delivery

  std::atomic<int> remote_go_away_{0};
  std::atomic<int> local_go_away_{0};
  std::atomic<uint32_t> next_stream_id_;

  std::mutex ping_mu_;
  std::condition_variable ping_cv_;
  std::unordered_map<uint32_t, std::shared_ptr<bool>> pings_;
  uint32_t ping_id_ = 0;

  mutable std::mutex stream_mu_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::set<uint32_t> inflight_;

  // Open slots (one per own open awaiting its ACK).
  std::mutex syn_mu_;
  std::condition_variable syn_cv_;
  int syn_taken_ = 0;

  // Streams the peer opened, waiting for AcceptStream.
  std::mutex accept_mu_;
  std::condition_variable accept_cv_;
  std::deque<StreamPtr> accept_q_;

  // Frames waiting for the send task (the answers the receiving side owes
  // have a queue of their own, ctl_q_).
  std::mutex send_mu_;
  std::condition_variable send_cv_;       // frames queued, or shutdown
  std::condition_variable send_room_cv_;  // room in the queue, or shutdown
  std::deque<internal::DirectWaiter*> direct_waiters_;  // oldest first
  std::deque<std::shared_ptr<internal::SendReady>> send_q_;
  // Answers the receiving side owes the peer (ping replies, refusals of
  // streams), sent before queued frames; bounded: beyond its room a flood
  // of pings is answered only in part, and refusals wait for room on the
  // receive task.
  std::deque<Header> ctl_q_;
  size_t ctl_pongs_ = 0, ctl_refusals_ = 0;  // of each kind in ctl_q_
  base::BurstLog pong_drops_;  // ping replies dropped with the queue full
  bool writing_ = false;  // a frame is being written to conn
  // Frames written together; used only by the stream writer that has the
  // connection.
  std::string batch_buf_;

  mutable std::mutex shutdown_mu_;
  bool shutdown_ = false;
  base::Error shutdown_err_;
  std::atomic<bool> shutdown_flag_{false};
  mutable std::mutex wait_mu_;  // with shutdown_cv_: waits for the shutdown
  mutable std::condition_variable shutdown_cv_;
  base::Context close_ctx_;
  std::function<void(base::Error)> close_cancel_;

  // The receive role: who reads the connection. The receive task holds it
  // unless a waiting reader or writer does; that thread then gets its frames
  // without a hand-over. The receive task takes a free role back only after
  // it has stayed free for a moment, so that a thread that reads stream after
  // stream keeps it; waiting threads get it first.
  enum class Role { kFree, kRecvTask, kLeader };
  std::mutex role_mu_;
  std::condition_variable role_cv_;  // the receive task's wait for the role
  Role role_ = Role::kFree;
  base::TimePoint role_free_since_{};
  // How long the role stays free before the receive task takes it back: long
  // enough for a thread that reads a stream in a loop to come back for its
  // next frame, short enough for frames of other streams.
  base::Duration role_grace_ = std::chrono::microseconds(100);
  uint64_t role_turns_ = 0;    // counts changes of holder
  bool recv_sleeping_ = false;  // the receive task waits without a timeout
  // A thread waiting in line was woken while the receive task had the
  // connection (by a post that came before the frame being read, say): it
  // may be back in line by the frame's end, where no post counts it, so
  // the receive task hands the connection over after its frame.
  bool recv_woken_ = false;
  std::deque<internal::Signal*> lead_waiters_;  // threads waiting, oldest first
  internal::Signal* leader_sig_ = nullptr;
  bool leader_interruptible_ = false;  // the leader reads the connection
  bool leader_interrupt_ = false;
  base::Error recv_failed_;  // the connection failed under a leader

  // Where reading the connection stands, for whoever holds the receive role
  // next; only the holder reads or changes it (a thread waiting for the role
  // may look at frame while the role is free).
  struct Reading {
    internal::Frame frame = internal::Frame::kHeader;
    Header hdr;
    size_t hdr_got = 0;   // kHeader: bytes of hdr read
    StreamPtr stream;     // kPayload, kPush
    uint32_t length = 0;  // the payload's length
    uint32_t left = 0;    // and how much of it is still to come
    uint16_t fin = 0;     // the frame's FIN, applied after its payload
  } rs_;
  base::BurstLog backlog_resets_;  // streams refused with the accept queue full
  // Frames for streams this side does not have (nor reset lately): with
  // data, and without.
  base::BurstLog missing_data_, missing_frames_;
  // A frame broke the protocol: the receive task sends the go-away.
  std::atomic<bool> protocol_error_goaway_{false};
  // Streams reset here lately (under stream_mu_, oldest first, at most a
  // few thousand): frames the peer still sends on them are absorbed without
  // a line each.
  std::set<uint32_t> reset_here_;
  std::deque<uint32_t> reset_here_order_;

  std::mutex recv_done_mu_;
  std::condition_variable recv_done_cv_;
  bool recv_done_ = false;

  std::thread recv_thread_, send_thread_, keepalive_thread_;
};

base::Result<SessionPtr> NewSession(std::shared_ptr<net::Conn> conn, const Config* config, bool client);

}  // namespace zwirlo
