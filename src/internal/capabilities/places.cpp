#include "internal/capabilities/places.h"

#include <algorithm>

namespace internal::capabilities {

namespace {

// Client streams followed per connection; a connection with more open is
// judged by the stall clock alone.
constexpr size_t kMaxFollowedStreams = 4096;

using namespace http2;
constexpr size_t kClientPrefaceSize = 24;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool CallFollower::Frames::TakeHead(std::string_view& b) {
  size_t k = std::min(sizeof head - have, b.size());
  std::copy_n(b.data(), k, head + have);
  have += k;
  b.remove_prefix(k);
  if (have < sizeof head) return false;
  have = 0;
  left = (uint32_t{head[0]} << 16) | (uint32_t{head[1]} << 8) | head[2];
  type = head[3];
  flags = head[4];
  stream = Be32(head + 5) & 0x7fffffffu;
  return true;
}

CallFollower::CallFollower(SteadyTime accepted) : mark_(accepted), call_activity_(accepted) {
  client_.preface_left = kClientPrefaceSize;
}

void CallFollower::Heard(SteadyTime) { heard_ = true; }

void CallFollower::FromClient(std::string_view b, SteadyTime now) {
  heard_ = true;
  Frames& f = client_;
  while (!b.empty()) {
    if (f.preface_left > 0) {
      size_t k = std::min(f.preface_left, b.size());
      f.preface_left -= k;
      b.remove_prefix(k);
      continue;
    }
    if (!f.in_payload) {
      if (!f.TakeHead(b)) return;
      f.in_payload = true;
      ClientFrameHead(now);
    } else {
      size_t k = std::min<size_t>(f.left, b.size());
      ClientPayload(b.substr(0, k), now);
      f.left -= static_cast<uint32_t>(k);
      b.remove_prefix(k);
    }
    if (f.in_payload && f.left == 0) {
      f.in_payload = false;
      ClientFrameEnd(now);
    }
  }
}

void CallFollower::ClientFrameHead(SteadyTime now) {
  Frames& f = client_;
  f.entry_have = 0;
  f.new_initial_window = -1;
  f.increment = 0;
  switch (f.type) {
    case kData:
      f.pad_pending = (f.flags & kPadded) != 0;
      f.data_left = f.pad_pending ? 0 : f.left;
      if (streams_.count(f.stream) != 0) call_activity_ = now;
      return;
    case kHeaders: {
      if (f.stream == 0) return;
      // gRPC takes a header block for a stream it has open (trailers), or
      // for a new stream with an odd id above every earlier one; any other
      // it skips without a word.
      bool taken = streams_.count(f.stream) != 0;
      if (!taken && (f.stream & 1) != 0 && f.stream > last_stream_) {
        last_stream_ = f.stream;
        if (streams_.size() < kMaxFollowedStreams) {
          Stream& s = streams_[f.stream];
          s.window = initial_window_;
          taken = true;
        } else {
          untracked_ = true;
        }
      }
      if (taken) call_activity_ = now;
      block_stream_ = f.stream;
      block_taken_ = taken;
      block_ends_ = (f.flags & kEndStream) != 0;
      return;
    }
    default:
      return;
  }
}

void CallFollower::ClientPayload(std::string_view b, SteadyTime now) {
  Frames& f = client_;
  switch (f.type) {
    case kData: {
      if (f.pad_pending) {
        // f.left still counts this byte.
        uint32_t pad = static_cast<uint8_t>(b[0]);
        uint32_t rest = f.left - 1;
        f.data_left = rest > pad ? rest - pad : 0;
        f.pad_pending = false;
        b.remove_prefix(1);
      }
      size_t d = std::min<size_t>(f.data_left, b.size());
      if (d > 0) MessageBytes(f.stream, b.substr(0, d), now);
      f.data_left -= static_cast<uint32_t>(d);
      return;
    }
    case kSettings:
      if (f.stream != 0 || (f.flags & kAck)) return;
      for (char c : b) {
        f.entry[f.entry_have++] = static_cast<uint8_t>(c);
        if (f.entry_have < 6) continue;
        f.entry_have = 0;
        uint16_t id = static_cast<uint16_t>((f.entry[0] << 8) | f.entry[1]);
        if (id == kSettingsInitialWindowSize) f.new_initial_window = Be32(f.entry + 2);
      }
      return;
    case kWindowUpdate:
      for (char c : b) {
        if (f.entry_have < 4) f.entry[f.entry_have++] = static_cast<uint8_t>(c);
      }
      if (f.entry_have == 4) f.increment = Be32(f.entry) & 0x7fffffffu;
      return;
    default:
      return;
  }
}

void CallFollower::ClientFrameEnd(SteadyTime now) {
  Frames& f = client_;
  switch (f.type) {
    case kData:
      if (f.flags & kEndStream) RequestWhole(f.stream, now);
      break;
    case kHeaders:
    case kContinuation:
      // A CONTINUATION of another block than the one going on is not one
      // gRPC takes (the connection fails on it).
      if (f.type == kContinuation && f.stream != block_stream_) break;
      if (f.flags & kEndHeaders) {
        uint32_t stream = block_stream_;
        bool whole = block_taken_ && block_ends_;
        block_stream_ = 0;
        block_taken_ = block_ends_ = false;
        if (whole) RequestWhole(stream, now);
      }
      break;
    case kRstStream:
      if (f.stream != 0) End(f.stream, now);
      break;
    case kSettings:
      if (f.new_initial_window >= 0) {
        // A new initial window moves every open stream's window by the
        // difference.
        int64_t delta = f.new_initial_window - initial_window_;
        initial_window_ = f.new_initial_window;
        for (auto& [id, s] : streams_) SetWindow(s, s.window + delta);
      }
      break;
    case kWindowUpdate:
      if (f.stream == 0) {
        conn_window_ += f.increment;
      } else if (auto it = streams_.find(f.stream); it != streams_.end()) {
        SetWindow(it->second, it->second.window + f.increment);
      }
      break;
    default:
      break;
  }
  Recount(now);
}

void CallFollower::MessageBytes(uint32_t stream, std::string_view b, SteadyTime now) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.begun) return;
  Stream& s = it->second;
  while (!b.empty()) {
    if (s.prefix_have < sizeof s.prefix) {
      size_t k = std::min(sizeof s.prefix - s.prefix_have, b.size());
      std::copy_n(b.data(), k, s.prefix + s.prefix_have);
      s.prefix_have = static_cast<uint8_t>(s.prefix_have + k);
      b.remove_prefix(k);
      if (s.prefix_have < sizeof s.prefix) return;
      s.message_left = Be32(s.prefix + 1);
    } else {
      uint32_t k = static_cast<uint32_t>(std::min<size_t>(s.message_left, b.size()));
      s.message_left -= k;
      b.remove_prefix(k);
    }
    // The first message is whole: gRPC starts a unary handler now.
    if (s.message_left == 0) {
      Begin(s, now);
      return;
    }
  }
}

void CallFollower::RequestWhole(uint32_t stream, SteadyTime now) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  SetWaiting(s, true, s.answering);
  if (!s.begun) Begin(s, now);
}

void CallFollower::Begin(Stream& s, SteadyTime now) {
  s.begun = true;
  ++begun_;
  requested_ = true;
  mark_ = now;
  call_activity_ = now;
  if (s.window <= 0) ++starved_;
  if (!s.request_ended && s.answering) ++waiting_;
  Recount(now);
}

void CallFollower::End(uint32_t stream, SteadyTime now) {
  if (stream == block_stream_) {
    block_stream_ = 0;
    block_taken_ = block_ends_ = false;
  }
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.begun) {
    --begun_;
    mark_ = now;
    if (s.window <= 0) --starved_;
    if (!s.request_ended && s.answering) --waiting_;
  }
  streams_.erase(it);
  Recount(now);
}

void CallFollower::SetWindow(Stream& s, int64_t window) {
  if (s.begun) starved_ += (window <= 0 ? 1 : 0) - (s.window <= 0 ? 1 : 0);
  s.window = window;
}

void CallFollower::SetWaiting(Stream& s, bool request_ended, bool answering) {
  if (s.begun) waiting_ += (!request_ended && answering ? 1 : 0) - (!s.request_ended && s.answering ? 1 : 0);
  s.request_ended = request_ended;
  s.answering = answering;
}

void CallFollower::Recount(SteadyTime now) {
  bool spent = begun_ > 0 && (conn_window_ <= 0 || starved_ > 0);
  if (spent && !spent_) spent_since_ = now;
  spent_ = spent;
}

void CallFollower::FromServer(std::string_view b, SteadyTime now) {
  sending_ = true;
  sending_since_ = now;
  Frames& f = server_;
  while (!b.empty()) {
    if (f.in_payload) {
      size_t k = std::min<size_t>(f.left, b.size());
      f.left -= static_cast<uint32_t>(k);
      b.remove_prefix(k);
      if (f.left == 0) f.in_payload = false;
      continue;
    }
    if (!f.TakeHead(b)) return;
    f.in_payload = f.left > 0;
    ServerFrameHead(now);
  }
}

void CallFollower::ServerFrameHead(SteadyTime now) {
  Frames& f = server_;
  if (f.stream == 0) return;
  auto it = streams_.find(f.stream);
  switch (f.type) {
    case kData:
      conn_window_ -= f.left;
      if (it != streams_.end()) SetWindow(it->second, it->second.window - f.left);
      break;
    case kHeaders:
      if (it != streams_.end()) SetWaiting(it->second, it->second.request_ended, true);
      break;
    default:
      break;
  }
  if (it != streams_.end()) call_activity_ = now;
  if (f.type == kRstStream || ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream))) {
    End(f.stream, now);
  } else {
    Recount(now);
  }
}

void CallFollower::Sent() { sending_ = false; }

bool CallFollower::ReplyBlocked(SteadyTime now, std::chrono::milliseconds stall_limit) const {
  return (sending_ && now - sending_since_ >= stall_limit) || (spent_ && now - spent_since_ >= stall_limit);
}

CallFollower::Use CallFollower::Judge(SteadyTime now, std::chrono::milliseconds stall_limit) const {
  if (!heard_) return Use::kSilent;
  // Replies the peer does not take, and calls that wait for the peer, hold
  // no place for longer than the stall limit.
  bool unread = ReplyBlocked(now, stall_limit);
  bool waited_on = begun_ > 0 && waiting_ == begun_ && !sending_ && now - call_activity_ >= stall_limit;
  if (unread || waited_on) return Use::kStalled;
  if (begun_ > 0 || sending_) return Use::kBusy;
  bool open = !streams_.empty() || untracked_ || block_stream_ != 0;
  if (requested_ && !open) return Use::kIdle;
  return now - mark_ >= stall_limit ? Use::kStalled : Use::kBusy;
}

// ---- places -------------------------------------------------------------------

Places::Decision Places::Take(const std::shared_ptr<Place>& p, SteadyTime now) {
  Decision d;
  std::lock_guard<std::mutex> l(mu_);
  if (p->state_ != Place::State::kNew) return d;
  if (max_ <= 0 || static_cast<int>(placed_.size()) < max_) {
    p->state_ = Place::State::kPlaced;
    placed_.push_back(p);
    d.taken = true;
    return d;
  }
  // Connections that gave way end at once; until they have, they count.
  if (ending_ >= max_) return d;
  // The one that has gone longest without a call, among those that may give
  // their place away.
  size_t oldest = placed_.size();
  CallFollower::Use as = CallFollower::Use::kBusy;
  for (size_t i = 0; i < placed_.size(); ++i) {
    const CallFollower& f = placed_[i]->follower_;
    CallFollower::Use use = f.Judge(now, stall_limit_);
    if (use == CallFollower::Use::kBusy) continue;
    if (oldest == placed_.size() || f.Since() < placed_[oldest]->follower_.Since()) {
      oldest = i;
      as = use;
    }
  }
  if (oldest == placed_.size()) return d;
  d.gave_way = placed_[oldest];
  d.as = as;
  d.gave_way->state_ = Place::State::kGaveWay;
  ++ending_;
  placed_[oldest] = p;
  p->state_ = Place::State::kPlaced;
  d.taken = true;
  return d;
}

void Places::Leave(const std::shared_ptr<Place>& p) {
  std::lock_guard<std::mutex> l(mu_);
  switch (p->state_) {
    case Place::State::kPlaced: {
      auto it = std::find(placed_.begin(), placed_.end(), p);
      if (it != placed_.end()) {
        *it = placed_.back();
        placed_.pop_back();
      }
      break;
    }
    case Place::State::kGaveWay:
      --ending_;
      break;
    default:
      break;
  }
  p->state_ = Place::State::kLeft;
}

bool Places::Heard(Place& p, SteadyTime now) {
  std::lock_guard<std::mutex> l(mu_);
  if (p.state_ == Place::State::kGaveWay) return false;
  p.follower_.Heard(now);
  return true;
}

bool Places::FromClient(Place& p, std::string_view plain, SteadyTime now) {
  std::lock_guard<std::mutex> l(mu_);
  if (p.state_ == Place::State::kGaveWay) return false;
  p.follower_.FromClient(plain, now);
  return true;
}

bool Places::FromServer(Place& p, std::string_view plain, SteadyTime now) {
  std::lock_guard<std::mutex> l(mu_);
  if (p.state_ == Place::State::kGaveWay) return false;
  p.follower_.FromServer(plain, now);
  return true;
}

void Places::Sent(Place& p) {
  std::lock_guard<std::mutex> l(mu_);
  p.follower_.Sent();
}

bool Places::GaveWay(Place& p) {
  std::lock_guard<std::mutex> l(mu_);
  return p.state_ == Place::State::kGaveWay;
}

int Places::Placed() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(placed_.size());
}

int Places::Ending() const {
  std::lock_guard<std::mutex> l(mu_);
  return ending_;
}

CallFollower::Use Places::Judge(Place& p, SteadyTime now) const {
  std::lock_guard<std::mutex> l(mu_);
  return p.follower_.Judge(now, stall_limit_);
}

bool Places::ReplyBlocked(Place& p, SteadyTime now) const {
  std::lock_guard<std::mutex> l(mu_);
  return p.follower_.ReplyBlocked(now, stall_limit_);
}

}  // namespace internal::capabilities
