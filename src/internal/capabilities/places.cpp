#include "internal/capabilities/places.h"

#include <algorithm>

namespace internal::capabilities {

namespace {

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
  entry_have = 0;
  new_initial_window = -1;
  table_shrunk = false;
  increment = 0;
  pad_pending = type == kData && (flags & kPadded) != 0;
  data_left = pad_pending ? 0 : left;
  return true;
}

std::string_view CallFollower::Frames::DataOf(std::string_view b) {
  if (pad_pending && !b.empty()) {
    // left still counts this byte.
    uint32_t pad = static_cast<uint8_t>(b[0]);
    uint32_t rest = left - 1;
    data_left = rest > pad ? rest - pad : 0;
    pad_pending = false;
    b.remove_prefix(1);
  }
  size_t d = std::min<size_t>(data_left, b.size());
  data_left -= static_cast<uint32_t>(d);
  return b.substr(0, d);
}

int CallFollower::Messages::Take(std::string_view b) {
  int whole = 0;
  while (!b.empty()) {
    if (prefix_have < sizeof prefix) {
      size_t k = std::min(sizeof prefix - prefix_have, b.size());
      std::copy_n(b.data(), k, prefix + prefix_have);
      prefix_have = static_cast<uint8_t>(prefix_have + k);
      b.remove_prefix(k);
      if (prefix_have < sizeof prefix) break;
      left = Be32(prefix + 1);
    } else {
      uint32_t k = static_cast<uint32_t>(std::min<size_t>(left, b.size()));
      left -= k;
      b.remove_prefix(k);
    }
    if (left == 0) {
      ++whole;
      prefix_have = 0;
    }
  }
  return whole;
}

CallFollower::CallFollower(SteadyTime accepted) : accepted_(accepted), moved_(accepted) {
  client_.preface_left = kClientPrefaceSize;
}

CallFollower::State CallFollower::StateOf(const Stream& s) {
  if (!s.begun) return State::kOpening;
  if (s.answering && !s.request_ended) return State::kWaiting;
  return State::kRunning;
}

void CallFollower::Heard(SteadyTime) { heard_ = true; }

void CallFollower::FromClient(std::string_view b, SteadyTime now) {
  Passed ignored;
  FromClient(b, now, &ignored);
}

void CallFollower::FromClient(std::string_view b, SteadyTime now, Passed* out) {
  heard_ = true;
  Frames& f = client_;
  while (!b.empty()) {
    if (f.preface_left > 0) {
      size_t k = std::min(f.preface_left, b.size());
      out->to_grpc.append(b.data(), k);
      f.preface_left -= k;
      b.remove_prefix(k);
      continue;
    }
    if (!f.in_payload) {
      if (!f.TakeHead(b)) break;
      f.in_payload = true;
      ClientFrameHead(out);
    } else {
      size_t k = std::min<size_t>(f.left, b.size());
      ClientPayload(b.substr(0, k), now);
      if (f.hold) {
        joined_.append(b.data(), k);
      } else if (!f.drop) {
        out->to_grpc.append(b.data(), k);
      }
      f.left -= static_cast<uint32_t>(k);
      b.remove_prefix(k);
    }
    if (f.in_payload && f.left == 0) {
      f.in_payload = false;
      ClientFrameEnd(now, out);
    }
  }
}

bool CallFollower::Refused(uint32_t stream) const {
  if ((stream & 1) != 0 && stream > grpc_last_ && stream <= last_stream_) return true;
  return std::find(refused_.begin(), refused_.end(), stream) != refused_.end();
}

void CallFollower::Forget(uint32_t stream) {
  auto it = std::find(refused_.begin(), refused_.end(), stream);
  if (it != refused_.end()) refused_.erase(it);
}

void CallFollower::ClientFrameHead(Passed* out) {
  Frames& f = client_;
  f.drop = f.rewrite = f.hold = false;
  if (!joined_.empty() && (f.type != kContinuation || f.stream != block_stream_)) {
    // Another frame inside a header block: gRPC fails the connection on it.
    out->end = true;
    joined_.clear();
  }
  if (f.stream != 0 && f.type != kHeaders && f.type != kContinuation && Refused(f.stream)) {
    // A refused stream's frame never reaches gRPC; the connection window
    // its DATA took is given back to the peer.
    f.drop = true;
    if (f.type == kData) out->credit += f.left;
  } else if (f.type == kContinuation) {
    f.rewrite = block_refused_ && f.stream == block_stream_;
  } else if (f.type == kHeaders && f.stream != 0) {
    // gRPC takes a header block for a stream it has open (trailers), or for
    // a new stream with an odd id above every earlier one; any other it
    // skips (an even or lower id). A new stream beyond the bound is
    // refused: its block goes to gRPC on a stream gRPC skips. Opening a
    // stream moves no clock.
    bool taken = streams_.count(f.stream) != 0;
    bool refused = !taken && Refused(f.stream);
    if (!taken && !refused && (f.stream & 1) != 0 && f.stream > last_stream_) {
      last_stream_ = f.stream;
      if (streams_.size() >= kMaxCallsPerConnection) {
        refused = true;
        out->refused.push_back({f.stream, (f.flags & kEndStream) != 0, table_shrunk_});
        if (refused_.size() >= kRefusedKept) refused_.pop_front();
        refused_.push_back(f.stream);
      } else {
        streams_[f.stream].window = initial_window_;
        grpc_last_ = f.stream;
        taken = true;
      }
    }
    f.rewrite = refused;
    block_stream_ = f.stream;
    block_taken_ = taken;
    block_refused_ = refused;
    block_ends_ = (f.flags & kEndStream) != 0;
  }
  if (f.drop) return;
  if (f.rewrite) {
    f.head[5] = static_cast<uint8_t>(kRefusedStreamToGRPC >> 24);
    f.head[6] = static_cast<uint8_t>(kRefusedStreamToGRPC >> 16);
    f.head[7] = static_cast<uint8_t>(kRefusedStreamToGRPC >> 8);
    f.head[8] = static_cast<uint8_t>(kRefusedStreamToGRPC);
    if (f.type == kHeaders && (f.flags & kPadded)) {
      // gRPC decodes no padded block on a stream it skips: its header
      // table would fall behind the peer's.
      out->end = true;
      return;
    }
    if (f.type == kHeaders && !(f.flags & kEndHeaders)) {
      // The start of a block in several frames: held, to be joined.
      f.hold = true;
      joined_.assign(reinterpret_cast<const char*>(f.head), sizeof f.head);
    } else if (f.type == kContinuation) {
      // A part of the refused block (a refused HEADERS frame that ended
      // its block has no CONTINUATION after it).
      f.hold = true;
    }
    if (f.hold && joined_.size() - sizeof f.head + f.left > kMaxJoinedBlock) {
      out->end = true;
      joined_.clear();
      f.hold = false;
      f.drop = true;
      return;
    }
    if (f.hold) return;
  }
  out->to_grpc.append(reinterpret_cast<const char*>(f.head), sizeof f.head);
}

void CallFollower::ClientPayload(std::string_view b, SteadyTime now) {
  Frames& f = client_;
  switch (f.type) {
    case kData: {
      std::string_view d = f.DataOf(b);
      if (d.empty()) return;
      auto it = streams_.find(f.stream);
      if (it == streams_.end()) return;
      Stream& s = it->second;
      if (s.in.Take(d) == 0) return;
      // A whole message: the first begins the call (gRPC starts a unary
      // handler now, before END_STREAM); any later one is work on it.
      if (!s.begun) {
        s.begun = true;
        requested_ = true;
      }
      Moved(now);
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
        if (id == kSettingsHeaderTableSize && Be32(f.entry + 2) < 4096) f.table_shrunk = true;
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

void CallFollower::ClientFrameEnd(SteadyTime now, Passed* out) {
  Frames& f = client_;
  switch (f.type) {
    case kData:
      if (f.drop) {
        // The peer has ended its side of a refused stream.
        if (f.flags & kEndStream) Forget(f.stream);
        return;
      }
      if (f.flags & kEndStream) RequestEnded(f.stream, now);
      break;
    case kHeaders:
    case kContinuation:
      // A CONTINUATION of another block than the one going on is not one
      // gRPC takes (the connection fails on it).
      if (f.type == kContinuation && f.stream != block_stream_) break;
      if (f.hold && (f.flags & kEndHeaders)) {
        // The refused block is whole: one HEADERS frame that ends it.
        size_t n = joined_.size() - sizeof f.head;
        joined_[0] = static_cast<char>(n >> 16);
        joined_[1] = static_cast<char>(n >> 8);
        joined_[2] = static_cast<char>(n);
        joined_[4] = static_cast<char>(static_cast<uint8_t>(joined_[4]) | kEndHeaders);
        out->to_grpc += joined_;
        joined_.clear();
      }
      if (f.flags & kEndHeaders) {
        uint32_t stream = block_stream_;
        bool ends = block_taken_ && block_ends_;
        if (block_refused_ && block_ends_) Forget(stream);
        block_stream_ = 0;
        block_taken_ = block_ends_ = block_refused_ = false;
        if (ends) RequestEnded(stream, now);
      }
      break;
    case kRstStream:
      if (f.drop) {
        Forget(f.stream);
        return;
      }
      if (f.stream != 0) End(f.stream, now);
      break;
    case kSettings:
      if (f.table_shrunk) table_shrunk_ = true;
      if (f.new_initial_window >= 0) {
        // A new initial window moves every open stream's window by the
        // difference.
        int64_t delta = f.new_initial_window - initial_window_;
        initial_window_ = f.new_initial_window;
        for (auto& [id, s] : streams_) s.window += delta;
      }
      break;
    case kWindowUpdate:
      if (f.drop) return;
      if (f.stream == 0) {
        conn_window_ += f.increment;
      } else if (auto it = streams_.find(f.stream); it != streams_.end()) {
        it->second.window += f.increment;
      }
      break;
    default:
      break;
  }
  CheckWindows(now);
}

void CallFollower::RequestEnded(uint32_t stream, SteadyTime now) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.request_ended = true;
  // A request ended before its first message was whole begins the call
  // all the same (gRPC hands it to the handler).
  if (!s.begun) {
    s.begun = true;
    requested_ = true;
    Moved(now);
  }
}

void CallFollower::Moved(SteadyTime now) {
  moved_ = now;
  CheckWindows(now);
}

void CallFollower::ReplyMoved(Stream& stream, SteadyTime now) {
  stream.spent_since.reset();
  conn_spent_since_.reset();
  Moved(now);
}

void CallFollower::End(uint32_t stream, SteadyTime now) {
  if (stream == block_stream_) {
    block_stream_ = 0;
    block_taken_ = block_ends_ = block_refused_ = false;
  }
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  bool begun = it->second.begun;
  streams_.erase(it);
  // A call that ends is work done; a stream reset before its call began
  // is none.
  if (begun) {
    Moved(now);
  } else {
    CheckWindows(now);
  }
}

void CallFollower::CheckWindows(SteadyTime now) {
  // (The clock of a window spent again with no message of gRPC's sent
  // since goes on from the first time: a clock is only ever started here.)
  bool begun = false;
  for (auto& [id, s] : streams_) {
    if (!s.begun) continue;
    begun = true;
    if (s.window <= 0 && !s.spent_since) s.spent_since = now;
  }
  if (!begun) {
    conn_spent_since_.reset();  // no call waits to reply
  } else if (conn_window_ <= 0 && !conn_spent_since_) {
    conn_spent_since_ = now;
  }
}

void CallFollower::FromServer(std::string_view b, SteadyTime now, size_t* safe) {
  sending_ = true;
  sending_since_ = now;
  Frames& f = server_;
  const size_t size = b.size();
  if (safe != nullptr) *safe = BetweenFrames() ? 0 : std::string_view::npos;
  while (!b.empty()) {
    if (!f.in_payload) {
      if (!f.TakeHead(b)) return;
      f.in_payload = true;
      ServerFrameHead(now);
    } else {
      size_t k = std::min<size_t>(f.left, b.size());
      if (f.type == kData) {
        std::string_view d = f.DataOf(b.substr(0, k));
        auto it = streams_.find(f.stream);
        if (!d.empty() && it != streams_.end() && it->second.out.Take(d) > 0) ReplyMoved(it->second, now);
      }
      f.left -= static_cast<uint32_t>(k);
      b.remove_prefix(k);
    }
    if (f.in_payload && f.left == 0) {
      f.in_payload = false;
      ServerFrameEnd(now);
      if (safe != nullptr && BetweenFrames()) *safe = size - b.size();
    }
  }
}

bool CallFollower::BetweenFrames() const { return !server_.in_payload && server_.have == 0 && !server_block_; }

void CallFollower::ServerFrameHead(SteadyTime now) {
  Frames& f = server_;
  if (f.type == kHeaders) table_shrunk_ = false;
  if (f.stream == 0) return;
  auto it = streams_.find(f.stream);
  if (it == streams_.end()) return;
  switch (f.type) {
    case kData:
      conn_window_ -= f.left;
      it->second.window -= f.left;
      CheckWindows(now);
      break;
    case kHeaders:
      it->second.answering = true;
      break;
    default:
      break;
  }
}

void CallFollower::ServerFrameEnd(SteadyTime now) {
  Frames& f = server_;
  if (f.type == kHeaders || f.type == kContinuation) server_block_ = (f.flags & kEndHeaders) == 0;
  if (f.stream == 0) return;
  if (f.type == kRstStream || ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream))) End(f.stream, now);
}

void CallFollower::Sent() { sending_ = false; }

bool CallFollower::ReplyBlocked(SteadyTime now, std::chrono::milliseconds stall_limit) const {
  if (sending_ && now - sending_since_ >= stall_limit) return true;
  const bool conn_blocked = conn_window_ <= 0 && conn_spent_since_ && now - *conn_spent_since_ >= stall_limit;
  for (const auto& [id, s] : streams_) {
    if (!s.begun) continue;
    if (conn_blocked) return true;
    if (s.window <= 0 && s.spent_since && now - *s.spent_since >= stall_limit) return true;
  }
  return false;
}

CallFollower::Calls CallFollower::Count() const {
  Calls c;
  for (const auto& [id, s] : streams_) {
    switch (StateOf(s)) {
      case State::kOpening: ++c.opening; break;
      case State::kRunning: ++c.running; break;
      case State::kWaiting: ++c.waiting; break;
    }
  }
  return c;
}

CallFollower::Use CallFollower::Judge(SteadyTime now, std::chrono::milliseconds stall_limit) const {
  if (!heard_) return Use::kSilent;
  if (ReplyBlocked(now, stall_limit)) return Use::kStalled;
  // Whether any call keeps the place (see the table in places.h). A header
  // block going on opens a call too.
  const bool recent = now - moved_ < stall_limit;
  bool keeps = sending_;
  bool open = block_stream_ != 0 && !block_refused_;
  if (open) keeps = keeps || recent;
  for (const auto& [id, s] : streams_) {
    open = true;
    keeps = keeps || StateOf(s) == State::kRunning || recent;
  }
  if (keeps) return Use::kBusy;
  if (open) return Use::kStalled;
  if (requested_) return Use::kIdle;
  return now - moved_ < stall_limit ? Use::kBusy : Use::kStalled;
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
  d.accepted = d.gave_way->follower_.Accepted();
  d.since = d.gave_way->follower_.Since();
  d.calls = d.gave_way->follower_.Count();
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

bool Places::FromClient(Place& p, std::string_view plain, SteadyTime now, CallFollower::Passed* out) {
  std::lock_guard<std::mutex> l(mu_);
  if (p.state_ == Place::State::kGaveWay) return false;
  if (out == nullptr) {
    p.follower_.FromClient(plain, now);
  } else {
    p.follower_.FromClient(plain, now, out);
  }
  return true;
}

bool Places::FromServer(Place& p, std::string_view plain, SteadyTime now, size_t* safe) {
  std::lock_guard<std::mutex> l(mu_);
  if (p.state_ == Place::State::kGaveWay) return false;
  p.follower_.FromServer(plain, now, safe);
  return true;
}

bool Places::BetweenFrames(Place& p) const {
  std::lock_guard<std::mutex> l(mu_);
  return p.follower_.BetweenFrames();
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
