// Streams: states, flow-control windows, reads, writes, half close and reset.
#include <algorithm>
#include <system_error>
#include <thread>

#include "base/timer.h"
#include "zwirlo/internal.h"
#include "zwirlo/zwirlo.h"

namespace zwirlo {

Stream::Stream(Session& session, uint32_t id, StreamState state)
    : session_(session.weak_from_this()),
      id_(id),
      max_window_(session.config_.MaxStreamWindowSize),
      growth_limit_(std::max(session.config_.MaxStreamWindowSize, session.config_.WindowGrowthLimit)),
      close_timeout_(session.config_.StreamCloseTimeout),
      local_(session.LocalAddr()),
      remote_(session.RemoteAddr()),
      state_(state),
      window_target_(max_window_) {}

Stream::~Stream() {
  if (uint64_t t = open_timer_.exchange(0)) base::TimerService::Default().Cancel(t);
  if (close_timer_) base::TimerService::Default().Cancel(close_timer_);
}

net::Addr Stream::LocalAddr() const { return local_; }
net::Addr Stream::RemoteAddr() const { return remote_; }

StreamState Stream::State() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return state_;
}

void Stream::NotifyWaiting() {
  Wake(recv_notify_);
  Wake(send_notify_);
  OpenDone();
}

void Stream::Wake(internal::Signal& sig) {
  sig.Post();
  // Checked after the post: a thread that starts to read the connection
  // later sees the post first.
  if (sig.LedElsewhere()) {
    if (auto s = session_.lock()) s->InterruptLeader(&sig);
  }
}

void Stream::EndPushLocked(const base::Error& why) {
  if (!on_end_) return;
  auto end = std::move(on_end_);
  on_end_ = nullptr;
  end(why);
}

void Stream::FlushToReceiverLocked() {
  std::string out;
  {
    std::lock_guard<std::mutex> lk(recv_mu_);
    if (!recv_buf_ || recv_buf_->Len() == 0) return;
    out.resize(recv_buf_->Len());
    recv_buf_->Read(out.data(), out.size());
  }
  if (on_data_) on_data_(out);
}

bool Stream::SetReceiver(std::function<void(std::string_view)> on_data, std::function<void(base::Error)> on_end) {
  std::lock_guard<std::mutex> pl(push_mu_);
  if (pushing_.load()) return false;
  on_data_ = std::move(on_data);
  {
    std::lock_guard<std::mutex> lk(recv_mu_);
    pushing_.store(true);
  }
  // Bytes buffered so far go first; a frame being buffered right now is
  // handed over by the receive task once it is in.
  FlushToReceiverLocked();
  if (auto s = session_.lock()) QueueWindowUpdate(*s);
  std::lock_guard<std::mutex> lk(state_mu_);
  on_end_ = std::move(on_end);
  switch (state_) {
    case StreamState::RemoteClose:
      EndPushLocked(base::ErrEOF);
      break;
    case StreamState::Closed:
      EndPushLocked(ErrStreamClosed);
      break;
    case StreamState::Reset:
      EndPushLocked(ErrConnectionReset);
      break;
    default:
      break;
  }
  return true;
}

void Stream::QueueWindowUpdate(Session& s) {
  std::lock_guard<std::mutex> ctl(control_mu_);
  uint16_t flags;
  uint32_t delta;
  {
    std::lock_guard<std::mutex> lk(recv_mu_);
    uint32_t unread = (recv_buf_ ? static_cast<uint32_t>(recv_buf_->Len()) : 0) + arriving_;
    {
      std::lock_guard<std::mutex> st(state_mu_);
      flags = SendFlagsLocked();
    }
    delta = window_target_ - unread - recv_window_;
    if (delta < window_target_ / 2 && flags == 0) return;
    recv_window_ += delta;
  }
  (void)s.SendNoWait(Header::Make(kTypeWindowUpdate, flags, id_, delta));
}

void Stream::OpenDone() {
  if (open_done_.exchange(true)) return;
  if (uint64_t t = open_timer_.exchange(0)) base::TimerService::Default().Cancel(t);
}

uint16_t Stream::SendFlagsLocked() {
  switch (state_) {
    case StreamState::Init:
      state_ = StreamState::SYNSent;
      return kFlagSYN;
    case StreamState::SYNReceived:
      state_ = StreamState::Established;
      return kFlagACK;
    default:
      return 0;
  }
}

base::Error Stream::SendWindowUpdate() {
  auto s = session_.lock();
  if (!s) return ErrSessionShutdown;
  std::lock_guard<std::mutex> ctl(control_mu_);
  uint16_t flags;
  uint32_t delta;
  {
    std::lock_guard<std::mutex> lk(recv_mu_);
    // Bytes of a frame still being read count as unread.
    uint32_t unread = (recv_buf_ ? static_cast<uint32_t>(recv_buf_->Len()) : 0) + arriving_;
    {
      std::lock_guard<std::mutex> st(state_mu_);
      flags = SendFlagsLocked();
    }
    delta = window_target_ - unread - recv_window_;
    if (delta < window_target_ / 2 && flags == 0) return nullptr;
    recv_window_ += delta;
  }
  return s->WaitForSendErr(Header::Make(kTypeWindowUpdate, flags, id_, delta), {}, /*direct=*/true);
}

base::Result<size_t> Stream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // On every way out the wake-up passes on to the next reader of this
  // stream, which may be reading the connection itself (then only Wake's
  // interruption reaches it).
  for (bool woke = true;;) {
    StreamState st;
    {
      std::lock_guard<std::mutex> lk(state_mu_);
      st = state_;
    }
    if (st == StreamState::Reset) {
      Wake(recv_notify_);
      return ErrConnectionReset;
    }
    size_t got = 0;
    {
      std::lock_guard<std::mutex> lk(recv_mu_);
      if (recv_buf_ && recv_buf_->Len() > 0) got = recv_buf_->Read(buf, n);
    }
    if (got > 0) {
      // A failed window update shows on the next call (the stream is then
      // closed or its session gone); the bytes are the caller's now.
      (void)SendWindowUpdate();
      Wake(recv_notify_);
      return got;
    }
    if (st == StreamState::LocalClose || st == StreamState::RemoteClose || st == StreamState::Closed) {
      Wake(recv_notify_);
      return base::ErrEOF;
    }
    if (!woke) {
      Wake(recv_notify_);
      return ErrTimeout;
    }
    // With nobody else reading the connection this thread reads it: a frame
    // for this stream then lands without a hand-over from the receive task.
    auto s = session_.lock();
    woke = s ? s->LeadOrWait(recv_notify_, read_deadline_.load()) : recv_notify_.Wait(read_deadline_.load());
  }
}

base::Result<size_t> Stream::Write(std::string_view data) {
  auto [n, err] = WriteSome(data);
  if (err) return err;
  return n;
}

std::pair<size_t, base::Error> Stream::WriteSome(std::string_view data) {
  std::lock_guard<std::mutex> lk(send_mu_);
  if (data.empty()) return {0, nullptr};
  auto s = session_.lock();
  if (!s) return {0, ErrSessionShutdown};
  size_t total = 0;
  while (total < data.size()) {
    auto [n, err] = WriteFrame(s, data.substr(total));
    total += n;
    if (err) return {total, err};
  }
  return {total, nullptr};
}

std::pair<size_t, base::Error> Stream::WriteFrame(const SessionPtr& s, std::string_view data) {
  for (;;) {
    // Posts from updates that came while this writer did not wait are
    // stale: everything they announce is seen below.
    send_notify_.TryConsume();
    uint16_t flags = 0;
    uint32_t window;
    {
      std::lock_guard<std::mutex> lk(state_mu_);
      if (state_ == StreamState::LocalClose || state_ == StreamState::Closed) return {0, ErrStreamClosed};
      if (state_ == StreamState::Reset) return {0, ErrConnectionReset};
      window = send_window_.load();
      if (window > 0) flags = SendFlagsLocked();
    }
    if (window > 0) {
      uint32_t size = static_cast<uint32_t>(std::min<size_t>(window, data.size()));
      if (auto err = s->WaitForSendErr(Header::Make(kTypeData, flags, id_, size), data.substr(0, size),
                                       /*direct=*/true)) {
        return {0, err};
      }
      send_window_.fetch_sub(size);
      return {size, nullptr};
    }
    // Waiting for window: this thread may read the update itself.
    if (!s->LeadOrWait(send_notify_, write_deadline_.load())) return {0, ErrTimeout};
  }
}

base::Error Stream::ProcessFlags(Session& s, uint16_t flags) {
  std::lock_guard<std::mutex> lk(state_mu_);
  // A stream that is reset takes nothing more: what crossed the reset (an
  // ACK, a FIN that the peer sent before it learnt of ours) is absorbed.
  if (state_ == StreamState::Reset || abandoned_.load()) return nullptr;
  bool remove = false;
  if (flags & kFlagACK) {
    if (state_ == StreamState::SYNSent) state_ = StreamState::Established;
    OpenDone();
    s.EstablishStream(id_);
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case StreamState::SYNSent:
      case StreamState::SYNReceived:
      case StreamState::Established:
        state_ = StreamState::RemoteClose;
        NotifyWaiting();
        EndPushLocked(base::ErrEOF);
        break;
      case StreamState::LocalClose:
        state_ = StreamState::Closed;
        remove = true;
        NotifyWaiting();
        EndPushLocked(base::ErrEOF);
        break;
      default:
        s.logger_->Printf("[ERR] zwirlo: unexpected FIN flag in state %d", static_cast<int>(state_));
        return ErrUnexpectedFlag;
    }
  }
  if (flags & kFlagRST) {
    state_ = StreamState::Reset;
    remove = true;
    NotifyWaiting();
    EndPushLocked(ErrConnectionReset);
  }
  if (remove) {
    CancelCloseTimerLocked();
    s.CloseStream(id_);
  }
  return nullptr;
}

base::Error Stream::IncrSendWindow(Session& s, const Header& hdr, uint16_t flags) {
  if (auto err = ProcessFlags(s, flags)) return err;
  // (Flags alone change nothing a waiting writer looks at but the state,
  // and a new state wakes it already.)
  if (hdr.Length() == 0) return nullptr;
  send_window_.fetch_add(hdr.Length());
  send_notify_.Post();
  return nullptr;
}

base::Result<internal::Frame> Stream::BeginData(Session& s, const Header& hdr, uint16_t flags) {
  using internal::Frame;
  const uint32_t length = hdr.Length();
  // Data the peer sent before it learnt of our reset goes, and its flags
  // with it.
  if (abandoned_.load()) return length > 0 ? Frame::kDiscard : Frame::kHeader;
  // A FIN on a data frame takes effect once its payload is in, so a reader
  // never sees the end of the stream before the frame's last bytes.
  const uint16_t fin = flags & kFlagFIN;
  if (auto err = ProcessFlags(s, static_cast<uint16_t>(flags & ~kFlagFIN))) return err;
  if (length == 0) {
    if (fin) {
      if (auto err = ProcessFlags(s, fin)) return err;
    }
    return Frame::kHeader;
  }
  std::lock_guard<std::mutex> lk(recv_mu_);
  if (length > recv_window_) {
    s.logger_->Printf("[ERR] zwirlo: receive window exceeded (stream: %d, remain: %d, recv: %d)", id_, recv_window_,
                      length);
    return ErrRecvWindowExceeded;
  }
  // The frame's bytes leave the window now and count as unread until they
  // are buffered or handed over.
  recv_window_ -= length;
  arriving_ = length;
  received_.fetch_add(length, std::memory_order_release);
  // Pushed payloads go to a callback that may take its time: not on the
  // thread of a reader or writer that waits under its own deadline.
  if (pushing_.load()) return Frame::kPush;
  if (!recv_buf_) recv_buf_ = std::make_unique<internal::ByteBuf>(length);
  // Whether the reader keeps up: little of the earlier frames is unread.
  kept_up_ = recv_buf_->Len() <= window_target_ / 2;
  recv_buf_->Reserve(length);
  recv_buf_->SetFilling(true);
  return Frame::kPayload;
}

base::Result<uint32_t> Stream::FillData(Session& s, internal::BufReader& r, uint32_t left) {
  char* dst;
  {
    std::lock_guard<std::mutex> lk(recv_mu_);
    dst = recv_buf_->Reserve(left);  // the room BeginData made
  }
  // Read without the lock, so the reader can take earlier bytes meanwhile
  // (only the connection's current reader appends), and committed as it
  // comes: a reader whose deadline passes while the rest of the frame is
  // still on its way gets what came.
  while (left > 0) {
    auto [got, err] = r.ReadSome(dst, left);
    {
      std::lock_guard<std::mutex> lk(recv_mu_);
      // Reset here meanwhile: the rest is read over the same room, and goes.
      if (!abandoned_.load()) {
        recv_buf_->Commit(got);
        dst += got;
      }
      arriving_ -= static_cast<uint32_t>(got);
      left -= static_cast<uint32_t>(got);
    }
    if (!err) continue;
    if (base::Is(err, net::ErrDeadlineExceeded)) return left;
    if (err == base::ErrEOF) {
      // The connection ended part way: the frame ends here, and the next
      // header read ends the session.
      return uint32_t{0};
    }
    {
      std::lock_guard<std::mutex> lk(recv_mu_);
      recv_buf_->SetFilling(false);
      arriving_ = 0;
    }
    s.logger_->Printf("[ERR] zwirlo: Failed to read stream data: %v", err);
    return err;
  }
  return uint32_t{0};
}

base::Result<internal::Frame> Stream::EndData(Session& s, uint32_t length, uint16_t fin) {
  {
    std::lock_guard<std::mutex> lk(recv_mu_);
    recv_buf_->SetFilling(false);
    arriving_ = 0;
    // The peer ran the window down to less than this frame while the reader
    // kept up: the window limits the stream, so aim for twice as much, up
    // to the most the settings allow.
    if (recv_window_ < length && kept_up_ && window_target_ < growth_limit_) {
      window_target_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{window_target_} * 2, growth_limit_));
    }
  }
  // Push delivery began while this frame was being buffered: its bytes go to
  // the receiver, on the receive task.
  if (pushing_.load()) return internal::Frame::kPush;
  recv_notify_.Post();
  if (fin) {
    if (auto err = ProcessFlags(s, fin)) return err;
  }
  return internal::Frame::kHeader;
}

base::Error Stream::PushData(Session& s, internal::BufReader& r, uint32_t left, uint16_t fin) {
  std::string& scratch = s.push_scratch_;
  size_t got = 0;
  if (left > 0) {
    scratch.resize(left);
    auto [n, err] = r.ReadUpTo(scratch.data(), left);
    if (err && !(err == base::ErrEOF)) {
      s.logger_->Printf("[ERR] zwirlo: Failed to read stream data: %v", err);
      return err;
    }
    got = n;
  }
  {
    std::lock_guard<std::mutex> pl(push_mu_);
    // Bytes buffered before push delivery began go first.
    FlushToReceiverLocked();
    if (got > 0 && on_data_ && !abandoned_.load()) on_data_(std::string_view(scratch.data(), got));
  }
  if (scratch.capacity() > (size_t{1} << 20)) std::string().swap(scratch);
  {
    std::lock_guard<std::mutex> lk(recv_mu_);
    arriving_ = 0;
  }
  QueueWindowUpdate(s);
  return fin ? ProcessFlags(s, fin) : nullptr;
}

void Stream::CancelCloseTimerLocked() {
  if (close_timer_ != 0) {
    base::TimerService::Default().Cancel(close_timer_);
    close_timer_ = 0;
  }
}

base::Error Stream::Close() {
  bool remove = false;
  {
    std::lock_guard<std::mutex> lk(state_mu_);
    switch (state_) {
      case StreamState::SYNSent:
      case StreamState::SYNReceived:
      case StreamState::Established:
        state_ = StreamState::LocalClose;
        break;
      case StreamState::RemoteClose:
        state_ = StreamState::Closed;
        remove = true;
        break;
      case StreamState::LocalClose:
      case StreamState::Closed:
      case StreamState::Reset:
        return nullptr;
      case StreamState::Init:
        return base::New("unhandled state");
    }
    CancelCloseTimerLocked();
    if (state_ == StreamState::LocalClose && close_timeout_ > base::Duration::zero()) {
      std::weak_ptr<Stream> ws = weak_from_this();
      // The timer's own id, so a timer that fired just as it was disarmed
      // does nothing. Tearing down may wait for the send queue: not on the
      // timer thread.
      auto mine = std::make_shared<uint64_t>(0);
      close_timer_ = base::TimerService::Default().Schedule(base::Clock::now() + close_timeout_, [ws, mine] {
        try {
          std::thread([ws, mine] {
            if (auto st = ws.lock()) st->CloseTimeout(mine);
          }).detach();
        } catch (const std::system_error&) {
          // No thread to spare: tear down here (the RST is queued, never awaited).
          if (auto st = ws.lock()) st->CloseTimeout(mine);
        }
      });
      *mine = close_timer_;
    }
  }
  auto s = session_.lock();
  if (s) (void)SendClose(s);
  NotifyWaiting();
  if (remove && s) s->CloseStream(id_);
  return nullptr;
}

base::Error Stream::SendClose(const SessionPtr& s) {
  std::lock_guard<std::mutex> ctl(control_mu_);
  uint16_t flags;
  {
    std::lock_guard<std::mutex> lk(state_mu_);
    flags = SendFlagsLocked() | kFlagFIN;
  }
  return s->WaitForSendErr(Header::Make(kTypeWindowUpdate, flags, id_, 0), {});
}

void Stream::CloseTimeout(const std::shared_ptr<uint64_t>& mine) {
  {
    std::lock_guard<std::mutex> lk(state_mu_);
    // Disarmed meanwhile (FIN, RST or another Close): nothing to do.
    if (close_timer_ == 0 || close_timer_ != *mine) return;
    close_timer_ = 0;
    abandoned_.store(true);
  }
  ForceClose();
  auto s = session_.lock();
  if (!s) return;
  // Closed by its time-out, not reset by a caller: what the peer sends on it
  // still is a frame for a missing stream, and logged as one.
  s->CloseStream(id_, /*reset_here=*/false);
  (void)s->SendNoWait(Header::Make(kTypeWindowUpdate, kFlagRST, id_, 0));
}

void Stream::Reset() {
  {
    std::lock_guard<std::mutex> lk(state_mu_);
    if (state_ == StreamState::Closed || state_ == StreamState::Reset) return;
    state_ = StreamState::Reset;
    abandoned_.store(true);
    CancelCloseTimerLocked();
    EndPushLocked(ErrConnectionReset);
  }
  {
    // Nothing buffered is read any more.
    std::lock_guard<std::mutex> lk(recv_mu_);
    if (recv_buf_ && !recv_buf_->filling()) recv_buf_.reset();
  }
  NotifyWaiting();
  auto s = session_.lock();
  if (!s) return;
  s->CloseStream(id_, /*reset_here=*/true);
  (void)s->SendNoWait(Header::Make(kTypeWindowUpdate, kFlagRST, id_, 0));
}

void Stream::ForceClose() {
  std::lock_guard<std::mutex> lk(state_mu_);
  state_ = StreamState::Closed;
  NotifyWaiting();
  EndPushLocked(ErrStreamClosed);
}

base::Error Stream::SetDeadline(net::Deadline t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
  return nullptr;
}

base::Error Stream::SetReadDeadline(net::Deadline t) {
  read_deadline_.store(t);
  Wake(recv_notify_);
  return nullptr;
}

base::Error Stream::SetWriteDeadline(net::Deadline t) {
  write_deadline_.store(t);
  Wake(send_notify_);
  return nullptr;
}

void Stream::Shrink() {
  std::lock_guard<std::mutex> lk(recv_mu_);
  if (recv_buf_ && recv_buf_->Len() == 0 && !recv_buf_->filling()) recv_buf_.reset();
}

}  // namespace zwirlo
