// Types shared by the session and its streams.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "net/net.h"

namespace zwirlo::internal {

// The outcome of one queued frame; guarded by the session's send mutex.
struct SendResult {
  bool taken = false;  // the send task has it
  bool done = false;
  base::Error err;
  std::condition_variable cv;
};

// One element of the send queue. It owns its bytes (header then body), so a
// sender that stops waiting never leaves the send task with stale memory.
struct SendReady {
  std::string bytes;
  std::shared_ptr<SendResult> result;  // null: nobody waits
};

// A buffered reader over the connection. Reads at least a buffer's worth go
// straight into the caller's memory.
class BufReader {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufReader(net::Conn& c) : c_(c), buf_(new char[kSize]) {}

  // Up to n bytes; stops early only on an error (base::ErrEOF at the end).
  std::pair<size_t, base::Error> ReadUpTo(char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (r_ < w_) {
        size_t k = std::min(n - got, w_ - r_);
        std::memcpy(dst + got, buf_.get() + r_, k);
        got += k;
        r_ += k;
        continue;
      }
      if (n - got >= kSize) {
        auto res = c_.Read(dst + got, n - got);
        if (!res.ok()) return {got, res.error()};
        got += *res;
        continue;
      }
      auto res = c_.Read(buf_.get(), kSize);
      if (!res.ok()) return {got, res.error()};
      r_ = 0;
      w_ = *res;
    }
    return {got, nullptr};
  }

  // Between 1 and n bytes: what is buffered, else one read of the
  // connection (straight into dst for a buffer's worth or more).
  std::pair<size_t, base::Error> ReadSome(char* dst, size_t n) {
    if (r_ == w_ && n >= kSize) {
      auto res = c_.Read(dst, n);
      if (!res.ok()) return {0, res.error()};
      return {*res, nullptr};
    }
    if (r_ == w_) {
      auto res = c_.Read(buf_.get(), kSize);
      if (!res.ok()) return {0, res.error()};
      r_ = 0;
      w_ = *res;
    }
    size_t k = std::min(n, w_ - r_);
    std::memcpy(dst, buf_.get() + r_, k);
    r_ += k;
    return {k, nullptr};
  }

  // Exactly n bytes: base::ErrEOF when nothing came, base::ErrUnexpectedEOF
  // when the stream ended part way.
  base::Error ReadFull(char* dst, size_t n) {
    auto [got, err] = ReadUpTo(dst, n);
    if (got == n) return nullptr;
    if (err == base::ErrEOF) return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
    return err;
  }

  // Reads and drops up to n bytes: what is buffered, else what one read of
  // the connection brings. The count dropped, and the read's error.
  std::pair<size_t, base::Error> DiscardSome(size_t n) {
    if (r_ == w_) {
      auto res = c_.Read(buf_.get(), kSize);
      if (!res.ok()) return {0, res.error()};
      r_ = 0;
      w_ = *res;
    }
    size_t k = std::min(n, w_ - r_);
    r_ += k;
    return {k, nullptr};
  }

 private:
  net::Conn& c_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0, w_ = 0;
};

// A growable byte queue: append at the tail, read from the head.
class ByteBuf {
 public:
  explicit ByteBuf(size_t cap) : cap_(std::max<size_t>(cap, 1)), p_(new char[cap_]) {}
  size_t Len() const { return tail_ - head_; }
  // Room for n more bytes at the tail.
  char* Reserve(size_t n) {
    if (tail_ + n <= cap_) return p_.get() + tail_;
    size_t len = Len();
    if (len + n <= cap_) {
      std::memmove(p_.get(), p_.get() + head_, len);
    } else {
      size_t ncap = std::max(cap_ * 2, len + n);
      std::unique_ptr<char[]> np(new char[ncap]);
      std::memcpy(np.get(), p_.get() + head_, len);
      p_ = std::move(np);
      cap_ = ncap;
    }
    head_ = 0;
    tail_ = len;
    return p_.get() + tail_;
  }
  void Commit(size_t n) { tail_ += n; }
  size_t Read(char* dst, size_t n) {
    size_t k = std::min(n, Len());
    std::memcpy(dst, p_.get() + head_, k);
    head_ += k;
    if (head_ == tail_ && !filling_) head_ = tail_ = 0;
    return k;
  }
  // While set, the room handed out by Reserve is being filled outside the
  // owner's lock: reads must not move the tail.
  void SetFilling(bool f) { filling_ = f; }
  bool filling() const { return filling_; }

 private:
  size_t cap_;
  std::unique_ptr<char[]> p_;
  size_t head_ = 0, tail_ = 0;
  bool filling_ = false;
};

}  // namespace zwirlo::internal
