// The session: stream ids, open and accept, the send and receive tasks,
// pings, keepalive, go-away and shutdown.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/timer.h"
#include "zwirlo/internal.h"
#include "zwirlo/zwirlo.h"

namespace zwirlo {

namespace {

constexpr size_t kSendQueueSize = 64;
// Ping replies waiting for the send task; beyond this a flood of ping
// requests is answered only in part.
constexpr size_t kPongQueueSize = 256;
// Refusals of streams the peer opens (RST) waiting for the send task.
constexpr size_t kRefusalQueueSize = 1024;
// Streams reset here whose late frames are still recognised.
constexpr size_t kResetHereKept = 4096;
constexpr uint32_t kLastStreamID = 4294967294u;
// The writer that has the connection writes the frames of waiting writers
// along with its own, in one write of at most this many bytes (a larger
// frame goes alone): the connection never waits for a woken writer to run.
constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

namespace internal {

// The signal this thread waits for while it reads the connection itself.
thread_local const Signal* tl_leading = nullptr;
// Whether this thread posted to the signal of a thread waiting in line for
// the receive role (the receive task clears it before each frame).
thread_local bool tl_woken = false;

bool Signal::LedElsewhere() const { return leading_.load() && tl_leading != this; }

void Signal::Post() {
  // Noted though a post is pending already: the thread in line may not
  // have taken that one yet, and then this frame is the one it wakes for.
  if (in_line_.load()) tl_woken = true;
  if (set_.exchange(true)) return;  // already pending
  if (waiters_.load() == 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
  }
  cv_.notify_one();
}

bool Signal::Wait(net::Deadline deadline) {
  if (set_.exchange(false)) return true;
  std::unique_lock<std::mutex> lk(mu_);
  waiters_.fetch_add(1);
  auto ready = [&] { return set_.exchange(false); };
  bool ok = true;
  if (deadline == net::Deadline{}) {
    cv_.wait(lk, ready);
  } else {
    ok = cv_.wait_until(lk, deadline, ready);
  }
  waiters_.fetch_sub(1);
  return ok;
}

}  // namespace internal

base::Result<SessionPtr> NewSession(std::shared_ptr<net::Conn> conn, const Config* config, bool client) {
  Config c = config ? *config : DefaultConfig();
  if (auto err = VerifyConfig(c)) return err;
  SessionPtr s(new Session(c, std::move(conn), client));
  s->Start();
  return s;
}

base::Result<SessionPtr> Client(std::shared_ptr<net::Conn> conn, const Config* config) {
  return NewSession(std::move(conn), config, true);
}

base::Result<SessionPtr> Server(std::shared_ptr<net::Conn> conn, const Config* config) {
  return NewSession(std::move(conn), config, false);
}

namespace {

// The lines of a burst of dropped ping replies or of streams reset beyond
// the backlog, with their count: the first line of a burst, for its one
// event, says just that; the others count what came since the line before.
void PongDropLine(LineLogger& l, int64_t n, bool first) {
  if (first && n == 1) {
    l.Printf("[WARN] zwirlo: failed to send ping reply: %d replies already wait to be sent (1 dropped)",
             kPongQueueSize);
    return;
  }
  l.Printf("[WARN] zwirlo: failed to send ping reply: %d replies already wait to be sent (%d dropped since the last "
           "such line)",
           kPongQueueSize, n);
}

void BacklogLine(LineLogger& l, int64_t n, bool first) {
  if (n == 1) {
    l.Print(first ? "[WARN] zwirlo: backlog exceeded, forcing connection reset (1 stream reset)"
                  : "[WARN] zwirlo: backlog exceeded, forcing connection reset (1 stream reset since the last such "
                    "line)");
    return;
  }
  l.Printf("[WARN] zwirlo: backlog exceeded, forcing connection reset (%d streams reset since the last such line)", n);
}

// Frames for streams this side does not have: the Part's line for the first
// of a burst (and every repeat line, with what came since the line before),
// and a count at its end, so that a peer churning streams costs a few lines.
void MissingDataLine(LineLogger& l, uint32_t id, int64_t n) {
  if (n == 1) {
    l.Printf("[WARN] zwirlo: Discarding data for stream: %d", id);
    return;
  }
  l.Printf("[WARN] zwirlo: Discarding data for stream: %d (%d frames for missing streams since the last such line)",
           id, n);
}

void MissingDataClosingLine(LineLogger& l, int64_t n) {
  l.Printf("[WARN] zwirlo: Discarding data for missing streams (%d %s since the last such line)", n,
           n == 1 ? "frame" : "frames");
}

void MissingFrameLine(LineLogger& l, const Header& hdr, int64_t n) {
  if (n == 1) {
    l.Printf("[WARN] zwirlo: frame for missing stream: %v", hdr);
    return;
  }
  l.Printf("[WARN] zwirlo: frame for missing stream: %v (%d frames for missing streams since the last such line)",
           hdr, n);
}

void MissingFrameClosingLine(LineLogger& l, int64_t n) {
  l.Printf("[WARN] zwirlo: frames for missing streams (%d %s since the last such line)", n,
           n == 1 ? "frame" : "frames");
}

}  // namespace

Session::Session(const Config& config, std::shared_ptr<net::Conn> conn, bool client)
    : config_(config),
      client_(client),
      logger_(config.Logger ? config.Logger : std::make_shared<LineLogger>(config.LogOutput)),
      conn_(std::move(conn)),
      next_stream_id_(client ? 1 : 2),
      // The line ending a burst of drops or refusals reads as its first one.
      pong_drops_([l = logger_](int64_t n) { PongDropLine(*l, n, false); }),
      backlog_resets_([l = logger_](int64_t n) { BacklogLine(*l, n, false); }),
      missing_data_([l = logger_](int64_t n) { MissingDataClosingLine(*l, n); }),
      missing_frames_([l = logger_](int64_t n) { MissingFrameClosingLine(*l, n); }) {
  buf_read_ = std::make_unique<internal::BufReader>(*conn_);
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  close_ctx_ = ctx;
  close_cancel_ = cancel;
}

void Session::Start() {
  recv_thread_ = std::thread([this] { RecvTask(); });
  send_thread_ = std::thread([this] { SendLoop(); });
  if (config_.EnableKeepAlive) keepalive_thread_ = std::thread([this] { KeepAlive(); });
}

Session::~Session() {
  Close();
  for (std::thread* t : {&recv_thread_, &send_thread_, &keepalive_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

net::Addr Session::LocalAddr() const {
  net::Addr a = conn_->LocalAddr();
  if (a.address.empty()) return {"zwirlo", "zwirlo:local"};
  return a;
}

net::Addr Session::RemoteAddr() const {
  net::Addr a = conn_->RemoteAddr();
  if (a.address.empty()) return {"zwirlo", "zwirlo:remote"};
  return a;
}

bool Session::IsClosed() const { return Shutdown(); }

bool Session::WaitClosed(net::Deadline deadline) const {
  std::unique_lock<std::mutex> lk(wait_mu_);
  if (deadline == net::Deadline{}) {
    shutdown_cv_.wait(lk, [&] { return Shutdown(); });
    return true;
  }
  return shutdown_cv_.wait_until(lk, deadline, [&] { return Shutdown(); });
}

base::Error Session::ShutdownErr() const {
  std::lock_guard<std::mutex> lk(shutdown_mu_);
  return shutdown_ ? shutdown_err_ : base::Error();
}

int Session::NumStreams() const {
  std::lock_guard<std::mutex> lk(stream_mu_);
  return static_cast<int>(streams_.size());
}

// ---------------------------------------------------------------------------
// Opening and accepting streams

void Session::ReleaseSynSlotLocked(const char* missing_msg) {
  bool held;
  {
    std::lock_guard<std::mutex> lk(syn_mu_);
    held = syn_taken_ > 0;
    if (held) --syn_taken_;
  }
  if (held) {
    syn_cv_.notify_one();
  } else {
    logger_->Print(missing_msg);
  }
}

base::Result<StreamPtr> Session::OpenStream() {
  if (Shutdown()) return ErrSessionShutdown;
  if (remote_go_away_.load() == 1) return ErrRemoteGoAway;

  {
    std::unique_lock<std::mutex> lk(syn_mu_);
    syn_cv_.wait(lk, [&] { return Shutdown() || syn_taken_ < config_.AcceptBacklog; });
    if (Shutdown()) return ErrSessionShutdown;
    ++syn_taken_;
  }

  uint32_t id = next_stream_id_.load();
  for (;;) {
    if (id >= kLastStreamID) {
      {
        std::lock_guard<std::mutex> lk(syn_mu_);
        --syn_taken_;
      }
      syn_cv_.notify_one();
      return ErrStreamsExhausted;
    }
    if (next_stream_id_.compare_exchange_weak(id, id + 2)) break;
  }

  StreamPtr st(new Stream(*this, id, StreamState::Init));
  {
    std::lock_guard<std::mutex> lk(stream_mu_);
    streams_[id] = st;
    inflight_.insert(id);
  }
  if (auto err = st->SendWindowUpdate()) {
    // The open failed: the stream goes, and its slot is given back exactly
    // once. No open timer was armed for it: the time-out counts the wait for
    // the answer to an opening frame that went out.
    st->OpenDone();
    {
      std::lock_guard<std::mutex> lk(stream_mu_);
      if (inflight_.erase(id) > 0) ReleaseSynSlotLocked("[ERR] zwirlo: aborted stream open without inflight syn semaphore");
      streams_.erase(id);
    }
    st->ForceClose();
    return err;
  }
  if (config_.StreamOpenTimeout > base::Duration::zero()) SetOpenTimeout(st);
  return st;
}

base::Result<std::shared_ptr<net::Conn>> Session::Open() {
  auto r = OpenStream();
  if (!r.ok()) return r.error();
  return std::shared_ptr<net::Conn>(*r);
}

void Session::SetOpenTimeout(const StreamPtr& st) {
  std::weak_ptr<Session> ws = weak_from_this();
  std::weak_ptr<Stream> wst = st;
  auto when = base::Clock::now() + config_.StreamOpenTimeout;
  uint64_t t = base::TimerService::Default().Schedule(when, [ws, wst] {
    auto stream = wst.lock();
    if (!stream || stream->open_done_.load()) return;
    // Closing waits for the receive task; do it off the timer thread.
    std::thread([ws] {
      auto s = ws.lock();
      if (!s) return;
      s->logger_->Printf("[ERR] zwirlo: aborted stream open (destination=%s): %v", s->RemoteAddr().String(),
                         ErrTimeout.Message());
      s->Close();
    }).detach();
  });
  st->open_timer_.store(t);
  if (st->open_done_.load()) {
    if (uint64_t pending = st->open_timer_.exchange(0)) base::TimerService::Default().Cancel(pending);
  }
}

base::Result<StreamPtr> Session::AcceptStream() {
  StreamPtr st;
  {
    std::unique_lock<std::mutex> lk(accept_mu_);
    accept_cv_.wait(lk, [&] { return Shutdown() || !accept_q_.empty(); });
    if (Shutdown()) {
      lk.unlock();
      return ShutdownErr();
    }
    st = std::move(accept_q_.front());
    accept_q_.pop_front();
  }
  if (auto err = st->SendWindowUpdate()) return err;
  return st;
}

base::Result<std::shared_ptr<net::Conn>> Session::Accept() {
  auto r = AcceptStream();
  if (!r.ok()) return r.error();
  return std::shared_ptr<net::Conn>(*r);
}

base::Result<bool> Session::IncomingStream(uint32_t id) {
  if (local_go_away_.load() == 1) return false;

  // Ids of our own parity are ours to hand out, and 0 belongs to the session.
  bool own_parity = id == 0 || (id % 2 == 1) == client_;
  StreamPtr st(new Stream(*this, id, StreamState::SYNReceived));
  bool duplicate = false;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lk(stream_mu_);
    if (own_parity || streams_.count(id) > 0) {
      duplicate = true;
    } else {
      streams_[id] = st;
      {
        std::lock_guard<std::mutex> alk(accept_mu_);
        if (accept_q_.size() < static_cast<size_t>(config_.AcceptBacklog)) {
          accept_q_.push_back(st);
          queued = true;
        }
      }
      if (!queued) streams_.erase(id);
    }
  }
  if (duplicate) {
    logger_->Print("[ERR] zwirlo: duplicate stream declared");
    ProtocolErrorGoAwayDue();
    return ErrDuplicateStream;
  }
  if (queued) {
    accept_cv_.notify_one();
    return true;
  }
  if (int64_t n = backlog_resets_.Note()) BacklogLine(*logger_, n, true);
  return false;
}

bool Session::QueueRefusal(uint32_t id, base::TimePoint until) {
  std::unique_lock<std::mutex> lk(send_mu_);
  auto room = [&] { return Shutdown() || ctl_refusals_ < kRefusalQueueSize; };
  if (until != base::TimePoint{}) send_room_cv_.wait_until(lk, until, room);
  if (Shutdown()) return true;  // nothing goes out any more
  if (ctl_refusals_ >= kRefusalQueueSize) return false;
  ctl_q_.push_back(Header::Make(kTypeWindowUpdate, kFlagRST, id, 0));
  ++ctl_refusals_;
  DispatchLocked();
  return true;
}

void Session::CloseStream(uint32_t id, bool reset_here) {
  std::lock_guard<std::mutex> lk(stream_mu_);
  if (inflight_.erase(id) > 0) ReleaseSynSlotLocked("[ERR] zwirlo: SYN tracking out of sync");
  streams_.erase(id);
  if (reset_here && reset_here_.insert(id).second) {
    reset_here_order_.push_back(id);
    if (reset_here_order_.size() > kResetHereKept) {
      reset_here_.erase(reset_here_order_.front());
      reset_here_order_.pop_front();
    }
  }
}

void Session::EstablishStream(uint32_t id) {
  std::lock_guard<std::mutex> lk(stream_mu_);
  if (inflight_.erase(id) == 0) {
    // Only an open still waiting for its ACK holds a slot.
    logger_->Print("[ERR] zwirlo: established stream without inflight SYN (no tracking entry)");
    return;
  }
  ReleaseSynSlotLocked("[ERR] zwirlo: established stream without inflight SYN (didn't have semaphore)");
}

// ---------------------------------------------------------------------------
// Sending

void Session::DispatchLocked() {
  if (writing_) return;
  if (!ctl_q_.empty() || !send_q_.empty()) {
    // Queued control frames go first; only then may a stream writer go on.
    send_cv_.notify_one();
    return;
  }
  if (direct_waiters_.empty()) return;
  // The connection is handed to the longest-waiting stream writer.
  internal::DirectWaiter* w = direct_waiters_.front();
  direct_waiters_.pop_front();
  w->granted = true;
  writing_ = true;
  w->cv.notify_one();
}

base::Error Session::WriteDirect(const Header& hdr, std::string_view body, base::TimePoint deadline,
                                 const std::vector<internal::DirectWaiter*>& batch) {
  // Header and payload leave in one write, so the peer wakes once for the
  // frame. Storing the deadline costs no system call unless a writer of the
  // connection is waiting on it.
  (void)conn_->SetWriteDeadline(deadline);
  base::Result<size_t> r = size_t{0};
  if (batch.empty()) {
    r = conn_->WriteV(hdr.bytes(), body);
  } else {
    batch_buf_.clear();
    batch_buf_.append(hdr.bytes());
    batch_buf_.append(body);
    for (const internal::DirectWaiter* w : batch) {
      batch_buf_.append(w->hdr);
      batch_buf_.append(w->body);
    }
    r = conn_->Write(batch_buf_);
  }
  (void)conn_->SetWriteDeadline({});
  base::Error err = r.ok() ? base::Error() : r.error();
  if (err && base::Is(err, net::ErrDeadlineExceeded)) err = ErrConnectionWriteTimeout;
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    // Notified under the lock: a writer may leave (and free its waiter) as
    // soon as it sees done.
    for (internal::DirectWaiter* w : batch) {
      w->err = err;
      w->done = true;
      w->cv.notify_one();
    }
    writing_ = false;
    DispatchLocked();
  }
  if (err) {
    // Part of the frame may be out: the connection cannot carry on either way.
    if (!Shutdown()) logger_->Printf("[ERR] zwirlo: Failed to write body: %v", err);
    ExitErr(err);
  }
  return err;
}

base::Error Session::WaitForSendErr(const Header& hdr, std::string_view body, bool direct) {
  auto deadline = base::Clock::now() + config_.ConnectionWriteTimeout;
  if (direct) {
    // Stream frames are written by the caller's own thread once nothing is
    // queued and nobody else writes: frame order is kept, queued control
    // frames go first, and two hand-overs per frame are saved. Waiting
    // writers get the connection in the order they came. One deadline bounds
    // the wait and the write, as for queued frames.
    std::unique_lock<std::mutex> lk(send_mu_);
    if (Shutdown()) return ErrSessionShutdown;
    if (!writing_ && send_q_.empty() && ctl_q_.empty() && direct_waiters_.empty()) {
      writing_ = true;
    } else {
      internal::DirectWaiter w;
      w.hdr = hdr.bytes();
      w.body = body;
      direct_waiters_.push_back(&w);
      w.cv.wait_until(lk, deadline, [&] { return w.granted || w.done || Shutdown(); });
      if (w.taken) {
        // Being written by the writer that has the connection, which holds
        // the deadline of an earlier frame: wait for it, whatever happens.
        w.cv.wait(lk, [&] { return w.done; });
        return w.err;
      }
      if (!w.granted) {
        direct_waiters_.erase(std::find(direct_waiters_.begin(), direct_waiters_.end(), &w));
        return Shutdown() ? ErrSessionShutdown : ErrConnectionWriteTimeout;
      }
      if (Shutdown()) {
        writing_ = false;
        DispatchLocked();
        return ErrSessionShutdown;
      }
    }
    // The connection is ours: frames of writers waiting behind go along, in
    // their order, up to the batch size.
    std::vector<internal::DirectWaiter*> batch;
    size_t bytes = kHeaderSize + body.size();
    while (!direct_waiters_.empty()) {
      internal::DirectWaiter* o = direct_waiters_.front();
      size_t size = o->hdr.size() + o->body.size();
      if (bytes + size > kBatchBytes) break;
      direct_waiters_.pop_front();
      o->taken = true;
      batch.push_back(o);
      bytes += size;
    }
    lk.unlock();
    return WriteDirect(hdr, body, deadline, batch);
  }
  auto f = std::make_shared<internal::SendReady>();
  f->bytes.reserve(kHeaderSize + body.size());
  f->bytes.append(hdr.bytes());
  f->bytes.append(body);
  f->result = std::make_shared<internal::SendResult>();
  internal::SendResult& r = *f->result;

  std::unique_lock<std::mutex> lk(send_mu_);
  if (!send_room_cv_.wait_until(lk, deadline, [&] { return Shutdown() || send_q_.size() < kSendQueueSize; })) {
    return ErrConnectionWriteTimeout;
  }
  if (Shutdown()) return ErrSessionShutdown;
  send_q_.push_back(f);
  DispatchLocked();

  if (!r.cv.wait_until(lk, deadline, [&] { return r.done; })) {
    if (!r.taken) {
      // Still queued: take it back so it is never written.
      for (auto it = send_q_.begin(); it != send_q_.end(); ++it) {
        if (*it == f) {
          send_q_.erase(it);
          send_room_cv_.notify_one();
          DispatchLocked();
          break;
        }
      }
    }
    return ErrConnectionWriteTimeout;
  }
  return r.err;
}

base::Error Session::Enqueue(std::shared_ptr<internal::SendReady> f, base::TimePoint deadline) {
  std::unique_lock<std::mutex> lk(send_mu_);
  if (!send_room_cv_.wait_until(lk, deadline, [&] { return Shutdown() || send_q_.size() < kSendQueueSize; })) {
    return ErrConnectionWriteTimeout;
  }
  if (Shutdown()) return ErrSessionShutdown;
  send_q_.push_back(std::move(f));
  DispatchLocked();
  return nullptr;
}

base::Error Session::SendNoWait(const Header& hdr) {
  auto f = std::make_shared<internal::SendReady>();
  f->bytes.assign(hdr.bytes());
  return Enqueue(std::move(f), base::Clock::now() + config_.ConnectionWriteTimeout);
}

void Session::SendLoop() {
  auto fail_queued = [this](std::unique_lock<std::mutex>&) {
    for (auto& f : send_q_) {
      if (f->result) {
        f->result->done = true;
        f->result->err = ErrSessionShutdown;
        f->result->cv.notify_one();
      }
    }
    send_q_.clear();
    ctl_q_.clear();
    ctl_pongs_ = ctl_refusals_ = 0;
    send_room_cv_.notify_all();
  };

  for (;;) {
    std::shared_ptr<internal::SendReady> f;
    Header ctl;
    bool is_ctl = false;
    {
      std::unique_lock<std::mutex> lk(send_mu_);
      send_cv_.wait(lk, [&] { return Shutdown() || (!writing_ && (!ctl_q_.empty() || !send_q_.empty())); });
      if (Shutdown()) {
        fail_queued(lk);
        return;
      }
      writing_ = true;
      if (!ctl_q_.empty()) {
        ctl = ctl_q_.front();
        ctl_q_.pop_front();
        if (ctl.MsgType() == kTypePing) {
          --ctl_pongs_;
        } else {
          --ctl_refusals_;
          send_room_cv_.notify_all();
        }
        is_ctl = true;
      } else {
        f = std::move(send_q_.front());
        send_q_.pop_front();
        if (f->result) f->result->taken = true;
        send_room_cv_.notify_one();
      }
    }

    std::string_view bytes = is_ctl ? ctl.bytes() : std::string_view(f->bytes);
    auto res = conn_->Write(bytes);
    base::Error err = res.ok() ? base::Error() : res.error();
    if (err && !Shutdown()) {
      if (bytes.size() > kHeaderSize) {
        logger_->Printf("[ERR] zwirlo: Failed to write body: %v", err);
      } else {
        logger_->Printf("[ERR] zwirlo: Failed to write header: %v", err);
      }
    }
    {
      std::unique_lock<std::mutex> lk(send_mu_);
      writing_ = false;
      if (f && f->result) {
        f->result->done = true;
        f->result->err = err;
        f->result->cv.notify_one();
      }
      if (err) {
        fail_queued(lk);
      } else {
        DispatchLocked();
      }
    }
    if (err) {
      ExitErr(err);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Receiving

void Session::RecvTask() {
  base::Error err = RecvLoop();
  {
    std::lock_guard<std::mutex> lk(recv_done_mu_);
    recv_done_ = true;
  }
  recv_done_cv_.notify_all();
  if (!err) return;
  {
    std::lock_guard<std::mutex> lk(shutdown_mu_);
    if (!shutdown_err_) shutdown_err_ = err;
  }
  if (protocol_error_goaway_.load()) {
    // The peer is told before the session ends: wait until the go-away is on
    // the wire, or the write time-out passes, so the shutdown does not drop
    // it. Only this task waits; the thread that read the frame went on.
    base::Error gerr = WaitForSendErr(Header::Make(kTypeGoAway, 0, 0, kGoAwayProtoErr), {});
    if (gerr && !Shutdown()) logger_->Printf("[WARN] zwirlo: failed to send go away: %v", gerr);
  }
  Close();
}

void Session::ProtocolErrorGoAwayDue() {
  local_go_away_.store(1);
  protocol_error_goaway_.store(true);
}

void Session::LogHeaderReadError(const base::Error& err) {
  std::string msg = err.Message();
  if (!(err == base::ErrEOF) && msg.find("closed") == std::string::npos &&
      msg.find("reset by peer") == std::string::npos) {
    logger_->Printf("[ERR] zwirlo: Failed to read header: %v", err);
  }
}

base::Result<internal::Frame> Session::ReceiveStep(bool leader) {
  using internal::Frame;
  for (;;) {
    switch (rs_.frame) {
      case Frame::kHeader: {
        auto [got, err] = buf_read_->ReadUpTo(rs_.hdr.data() + rs_.hdr_got, kHeaderSize - rs_.hdr_got);
        rs_.hdr_got += got;
        if (err) {
          if (base::Is(err, net::ErrDeadlineExceeded)) return rs_.frame;
          if (err == base::ErrEOF && rs_.hdr_got > 0) err = base::ErrUnexpectedEOF;
          LogHeaderReadError(err);
          return err;
        }
        // The header is whole: handled now, by this thread.
        rs_.hdr_got = 0;
        const Header& hdr = rs_.hdr;
        if (hdr.Version() != kProtoVersion) {
          logger_->Printf("[ERR] zwirlo: Invalid protocol version: %d", hdr.Version());
          return ErrInvalidVersion;
        }
        base::Result<Frame> next = Frame::kHeader;
        switch (hdr.MsgType()) {
          case kTypeData:
          case kTypeWindowUpdate:
            next = HandleStreamMessage(hdr);
            break;
          case kTypePing:
            if (auto perr = HandlePing(hdr)) return perr;
            break;
          case kTypeGoAway:
            if (auto gerr = HandleGoAway(hdr)) return gerr;
            break;
          default:
            return ErrInvalidMsgType;
        }
        if (!next.ok()) return next.error();
        rs_.frame = *next;
        if (rs_.frame == Frame::kHeader) return rs_.frame;  // the frame is done
        continue;                                         // its payload follows
      }
      case Frame::kPayload: {
        auto left = rs_.stream->FillData(*this, *buf_read_, rs_.left);
        if (!left.ok()) return left.error();  // the connection failed: no go-away to send
        rs_.left = *left;
        if (rs_.left > 0) return rs_.frame;  // cut at the read deadline
        auto next = rs_.stream->EndData(*this, rs_.length, rs_.fin);
        if (!next.ok()) {
          ProtocolErrorGoAwayDue();
          return next.error();
        }
        rs_.frame = *next;
        if (rs_.frame == Frame::kHeader) {
          rs_.stream = nullptr;
          return rs_.frame;
        }
        continue;  // kPush: the buffered bytes go to the receiver
      }
      case Frame::kRefuse: {
        if (leader) return rs_.frame;
        // The queue of refusals is full: wait for room (the connection is not
        // read meanwhile), as long as a frame may wait to be written. A peer
        // that reads none of them for that long ends the session.
        if (!QueueRefusal(rs_.hdr.StreamID(), base::Clock::now() + config_.ConnectionWriteTimeout)) {
          return ErrConnectionWriteTimeout;
        }
        if (rs_.left == 0) {
          rs_.frame = Frame::kHeader;
          return rs_.frame;
        }
        rs_.frame = Frame::kDiscard;
        continue;
      }
      case Frame::kPush: {
        if (leader) return rs_.frame;
        StreamPtr st = std::move(rs_.stream);
        rs_.stream = nullptr;
        rs_.frame = Frame::kHeader;
        if (auto err = st->PushData(*this, *buf_read_, rs_.left, rs_.fin)) {
          ProtocolErrorGoAwayDue();
          return err;
        }
        return rs_.frame;
      }
      case Frame::kDiscard: {
        while (rs_.left > 0) {
          auto [n, err] = buf_read_->DiscardSome(rs_.left);
          rs_.left -= static_cast<uint32_t>(n);
          if (!err) continue;
          if (base::Is(err, net::ErrDeadlineExceeded)) return rs_.frame;
          // The frame ends here; the next header read fails the same way.
          logger_->Printf("[ERR] zwirlo: Failed to discard data: %v", err);
          rs_.left = 0;
        }
        rs_.frame = Frame::kHeader;
        return rs_.frame;
      }
    }
  }
}

base::Error Session::RecvLoop() {
  uint64_t seen_turns = ~uint64_t{0};
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(role_mu_);
      for (;;) {
        if (recv_failed_) return recv_failed_;
        if (Shutdown()) return nullptr;
        if (role_ == Role::kFree) {
          // A frame a leader left to this task is taken at once.
          auto due = role_free_since_ + role_grace_;
          if (!ForRecvTask(rs_.frame) && base::Clock::now() < due) {
            role_cv_.wait_until(lk, due);
            continue;
          }
          role_ = Role::kRecvTask;
          ++role_turns_;
          break;
        }
        if (role_turns_ != seen_turns) {
          // Threads take turns: look again shortly rather than be woken at
          // every turn.
          seen_turns = role_turns_;
          role_cv_.wait_for(lk, role_grace_);
        } else {
          // One holder for a while (a reader waiting for data): sleep until
          // it lets go.
          recv_sleeping_ = true;
          role_cv_.wait(lk);
          recv_sleeping_ = false;
        }
      }
    }
    for (;;) {
      internal::tl_woken = false;
      auto step = ReceiveStep(/*leader=*/false);
      std::lock_guard<std::mutex> lk(role_mu_);
      if (!step.ok()) {
        role_ = Role::kFree;
        RecvFailedLocked(step.error());
        return step.error();
      }
      // At the end of a frame that ended the wait of a reader or writer (its
      // data, its window): that thread has the connection from its next call
      // on. Other frames do not hand it over, so that a thread waiting for
      // its own data while frames for push delivery come is not handed the
      // connection only to give it back at the next of them.
      if (*step == internal::Frame::kHeader && rs_.hdr_got == 0 && (internal::tl_woken || recv_woken_)) {
        recv_woken_ = false;
        ReleaseRoleLocked();
        break;
      }
    }
  }
}

void Session::ReleaseRoleLocked() {
  if (leader_sig_) {
    leader_sig_->leading_.store(false);
    leader_sig_ = nullptr;
    internal::tl_leading = nullptr;
  }
  role_ = Role::kFree;
  role_free_since_ = base::Clock::now();
  ++role_turns_;
  if (ForRecvTask(rs_.frame)) {
    role_cv_.notify_one();
    return;
  }
  // The waiting signals are not leaders', so these posts never come back here.
  if (!lead_waiters_.empty()) lead_waiters_.front()->Post();
  if (recv_sleeping_ || recv_failed_) role_cv_.notify_one();
}

void Session::RecvFailedLocked(const base::Error& err) {
  if (!recv_failed_) recv_failed_ = err;
  for (internal::Signal* w : lead_waiters_) w->Post();
}

void Session::InterruptLeader(internal::Signal* sig) {
  std::lock_guard<std::mutex> lk(role_mu_);
  if (leader_sig_ != sig) return;
  leader_interrupt_ = true;
  // A deadline in the past ends a read of the connection; what it got is kept.
  if (leader_interruptible_) (void)conn_->SetReadDeadline(net::Deadline(net::Deadline::duration(1)));
}

bool Session::LeadOrWait(internal::Signal& sig, net::Deadline deadline) {
  std::unique_lock<std::mutex> lk(role_mu_);
  // (While the role is held, rs_ is its holder's: looked at only when free.)
  if (role_ != Role::kFree || ForRecvTask(rs_.frame) || recv_failed_ || Shutdown()) {
    lead_waiters_.push_back(&sig);
    sig.in_line_.store(true);
    lk.unlock();
    bool ok = sig.Wait(deadline);
    lk.lock();
    sig.in_line_.store(false);
    if (ok && role_ == Role::kRecvTask) recv_woken_ = true;
    lead_waiters_.erase(std::find(lead_waiters_.begin(), lead_waiters_.end(), &sig));
    // Woken for the role but done: the next in line may take it.
    if (role_ == Role::kFree && !ForRecvTask(rs_.frame) && !lead_waiters_.empty()) {
      lead_waiters_.front()->Post();
    }
    return ok;
  }
  role_ = Role::kLeader;
  ++role_turns_;
  leader_sig_ = &sig;
  leader_interrupt_ = false;
  internal::tl_leading = &sig;
  sig.leading_.store(true);

  bool ok = true;
  for (;;) {
    lk.unlock();
    if (sig.TryConsume()) break;
    if (deadline != net::Deadline{} && base::Clock::now() >= deadline) {
      ok = false;
      break;
    }
    lk.lock();
    if (leader_interrupt_) {
      leader_interrupt_ = false;
      continue;
    }
    if (Shutdown() || recv_failed_) break;
    // Every read ends at the deadline or at a post from another thread,
    // in the middle of a frame too: what it got is kept for the next
    // holder of the role.
    leader_interruptible_ = true;
    (void)conn_->SetReadDeadline(deadline);
    lk.unlock();
    auto step = ReceiveStep(/*leader=*/true);
    lk.lock();
    leader_interruptible_ = false;
    leader_interrupt_ = false;
    (void)conn_->SetReadDeadline(net::Deadline{});
    if (!step.ok()) {
      // The session ends: the receive task reports it.
      RecvFailedLocked(step.error());
      break;
    }
    // A payload for push delivery, or a refusal that waits for room: the
    // receive task's, which takes the role and keeps it until a frame for a
    // waiting thread comes.
    if (internal::ForRecvTask(*step)) break;
  }
  if (!lk.owns_lock()) lk.lock();
  ReleaseRoleLocked();
  return ok;
}

base::Result<internal::Frame> Session::HandleStreamMessage(const Header& hdr) {
  using internal::Frame;
  const uint32_t id = hdr.StreamID();
  const uint16_t flags = hdr.Flags();
  const uint32_t length = hdr.MsgType() == kTypeData ? hdr.Length() : 0;
  rs_.length = rs_.left = length;
  rs_.fin = flags & kFlagFIN;
  if (flags & kFlagSYN) {
    auto taken = IncomingStream(id);
    if (!taken.ok()) return taken.error();
    if (!*taken) {
      // Refused: answered with RST, and whatever the frame carries goes. When
      // the queue of refusals is full, the receive task waits for room.
      if (!QueueRefusal(id, base::TimePoint{})) return Frame::kRefuse;
      return length > 0 ? Frame::kDiscard : Frame::kHeader;
    }
  }
  StreamPtr st;
  bool reset_here = false;
  {
    std::lock_guard<std::mutex> lk(stream_mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      st = it->second;
    } else if (reset_here_.count(id) > 0) {
      // Sent before the peer learnt of our reset: absorbed. Its FIN or RST is
      // the last the peer sends on it.
      reset_here = true;
      if (flags & (kFlagFIN | kFlagRST)) reset_here_.erase(id);
    }
  }
  if (!st) {
    if (!reset_here && length > 0) {
      if (int64_t n = missing_data_.Note()) MissingDataLine(*logger_, id, n);
    } else if (!reset_here) {
      if (int64_t n = missing_frames_.Note()) MissingFrameLine(*logger_, hdr, n);
    }
    return length > 0 ? Frame::kDiscard : Frame::kHeader;
  }
  if (hdr.MsgType() == kTypeWindowUpdate) {
    if (auto err = st->IncrSendWindow(*this, hdr, flags)) {
      ProtocolErrorGoAwayDue();
      return err;
    }
    return Frame::kHeader;
  }
  auto next = st->BeginData(*this, hdr, flags);
  if (!next.ok()) {
    ProtocolErrorGoAwayDue();
    return next.error();
  }
  if (*next == Frame::kPayload || *next == Frame::kPush) rs_.stream = std::move(st);
  return next;
}

base::Error Session::HandlePing(const Header& hdr) {
  uint32_t ping_id = hdr.Length();
  if (hdr.Flags() & kFlagSYN) {
    // The reply goes through its own short queue so the receive task never
    // waits for the connection.
    bool queued = false;
    {
      std::lock_guard<std::mutex> lk(send_mu_);
      if (!Shutdown() && ctl_pongs_ < kPongQueueSize) {
        ctl_q_.push_back(Header::Make(kTypePing, kFlagACK, 0, ping_id));
        ++ctl_pongs_;
        queued = true;
        DispatchLocked();
      }
    }
    if (!queued && Shutdown()) {
      logger_->Printf("[WARN] zwirlo: failed to send ping reply: %v", ErrSessionShutdown);
    } else if (!queued) {
      // A peer that pings faster than it reads the replies: the replies
      // beyond the queue are dropped, and a flood of them costs a few lines.
      if (int64_t dropped = pong_drops_.Note()) PongDropLine(*logger_, dropped, true);
    }
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(ping_mu_);
    auto it = pings_.find(ping_id);
    if (it == pings_.end()) return nullptr;
    *it->second = true;
    pings_.erase(it);
  }
  ping_cv_.notify_all();
  return nullptr;
}

base::Error Session::HandleGoAway(const Header& hdr) {
  switch (hdr.Length()) {
    case kGoAwayNormal:
      remote_go_away_.store(1);
      return nullptr;
    case kGoAwayProtoErr:
      logger_->Print("[ERR] zwirlo: received protocol error go away");
      return base::New("zwirlo protocol error");
    case kGoAwayInternalErr:
      logger_->Print("[ERR] zwirlo: received internal error go away");
      return base::New("remote zwirlo internal error");
    default:
      logger_->Print("[ERR] zwirlo: received unexpected go away");
      return base::New("unexpected go away received");
  }
}

// ---------------------------------------------------------------------------
// Ping, keepalive, go-away, shutdown

base::Result<base::Duration> Session::Ping() {
  auto got = std::make_shared<bool>(false);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lk(ping_mu_);
    id = ping_id_++;
    pings_[id] = got;
  }
  if (auto err = WaitForSendErr(Header::Make(kTypePing, kFlagSYN, 0, id), {})) {
    std::lock_guard<std::mutex> lk(ping_mu_);
    pings_.erase(id);
    return err;
  }
  auto start = base::Clock::now();
  std::unique_lock<std::mutex> lk(ping_mu_);
  ping_cv_.wait_until(lk, start + config_.ConnectionWriteTimeout, [&] { return *got || Shutdown(); });
  if (*got) return std::chrono::duration_cast<base::Duration>(base::Clock::now() - start);
  auto it = pings_.find(id);
  if (it != pings_.end() && it->second == got) pings_.erase(it);
  if (Shutdown()) return ErrSessionShutdown;
  return ErrTimeout;
}

void Session::KeepAlive() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(wait_mu_);
      if (shutdown_cv_.wait_for(lk, config_.KeepAliveInterval, [&] { return Shutdown(); })) return;
    }
    auto r = Ping();
    if (r.ok()) continue;
    if (r.error() == ErrSessionShutdown) return;
    logger_->Printf("[ERR] zwirlo: keepalive failed: %v", r.error());
    ExitErr(ErrKeepAliveTimeout);
    return;
  }
}

base::Error Session::GoAway() {
  local_go_away_.store(1);
  return WaitForSendErr(Header::Make(kTypeGoAway, 0, 0, kGoAwayNormal), {});
}

void Session::ExitErr(base::Error err) {
  {
    std::lock_guard<std::mutex> lk(shutdown_mu_);
    if (!shutdown_err_) shutdown_err_ = err;
  }
  Close();
}

base::Error Session::Close() {
  std::unique_lock<std::mutex> lk(shutdown_mu_);
  if (shutdown_) return nullptr;
  shutdown_ = true;
  if (!shutdown_err_) shutdown_err_ = ErrSessionShutdown;
  shutdown_flag_.store(true, std::memory_order_release);

  // Wake every wait that watches the shutdown.
  {
    std::lock_guard<std::mutex> l(send_mu_);
    for (internal::DirectWaiter* w : direct_waiters_) w->cv.notify_one();
  }
  send_cv_.notify_all();
  send_room_cv_.notify_all();
  {
    std::lock_guard<std::mutex> l(accept_mu_);
  }
  accept_cv_.notify_all();
  {
    std::lock_guard<std::mutex> l(syn_mu_);
  }
  syn_cv_.notify_all();
  {
    std::lock_guard<std::mutex> l(ping_mu_);
  }
  ping_cv_.notify_all();
  {
    std::lock_guard<std::mutex> l(wait_mu_);
  }
  shutdown_cv_.notify_all();
  {
    std::lock_guard<std::mutex> l(role_mu_);
    for (internal::Signal* w : lead_waiters_) w->Post();
  }
  role_cv_.notify_all();

  (void)conn_->Close();
  {
    std::unique_lock<std::mutex> l(recv_done_mu_);
    recv_done_cv_.wait(l, [&] { return recv_done_; });
  }

  std::vector<StreamPtr> streams;
  {
    std::lock_guard<std::mutex> l(stream_mu_);
    streams.reserve(streams_.size());
    for (auto& [id, st] : streams_) streams.push_back(st);
  }
  for (auto& st : streams) st->ForceClose();

  // Callbacks on the close context run here; they may call back into the
  // session, so no lock is held.
  base::Error cause = shutdown_err_;
  lk.unlock();
  close_cancel_(cause);
  return nullptr;
}

}  // namespace zwirlo
