/*
 * Turns non-blocking sockets into connections and listeners that look blocking to the caller, but
 * whose waits can be ended by a deadline or by Close from another thread. Reads and writes try the
 * system call first and poll only when the kernel says it would block; a small pipe in the same
 * poll lets other threads interrupt the wait. Dialing and listening resolve a host, try its
 * addresses in turn and wrap the first socket that works. ChanListener offers the same Accept for
 * connections handed over inside the process, using a locked queue in place of a socket.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/fmt.h"

namespace net {

const base::Error ErrClosed = base::New("use of closed network connection");
const base::Error ErrDeadlineExceeded = base::New("i/o timeout");

// Fallback for connections without a gathered write: the parts are joined so that they go out in a
// single Write. If either part is empty the copy is skipped.
base::Result<size_t> Conn::WriteV(std::string_view a, std::string_view b) {
  if (b.empty()) return Write(a);
  if (a.empty()) return Write(b);
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a);
  joined.append(b);
  return Write(joined);
}

// Write does not tell how much went out before a failure, so this fallback reports 0 on error.
// FdConn overrides it with a real count.
std::pair<size_t, base::Error> Conn::WriteSome(std::string_view data) {
  auto r = Write(data);
  if (!r.ok()) return {0, r.error()};
  return {*r, base::Error()};
}

namespace {

// Call this straight after the failing call, since another library or system call may change
// errno.
base::Error Errno(const char* op) { return base::New(std::string(op) + ": " + std::strerror(errno)); }

std::string SockName(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(host, std::to_string(port));
}

// Waits for fd readiness until the deadline; a wake pipe ends the wait on Close.
class FdConn final : public Conn {
 public:
  // Takes over the descriptor. Non-blocking mode is essential: a recv or send that blocked in the
  // kernel would notice neither a deadline nor a poke.
  FdConn(int fd, Addr local, Addr remote) : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    // One pipe per direction, so a reader that empties its pipe cannot swallow a wake-up meant for
    // a writer. If a pipe cannot be made, its ends are -1 and WaitFor polls the socket alone.
    if (pipe2(rwake_, O_CLOEXEC | O_NONBLOCK) != 0) rwake_[0] = rwake_[1] = -1;
    if (pipe2(wwake_, O_CLOEXEC | O_NONBLOCK) != 0) wwake_[0] = wwake_[1] = -1;
  }
  // If the connection was closed earlier, this Close does nothing more. The pipes live until here
  // rather than until Close, so a deadline setter running after Close still has a valid descriptor
  // to write to.
  ~FdConn() override {
    Close();
    for (int f : {rwake_[0], rwake_[1], wwake_[0], wwake_[1]})
      if (f >= 0) ::close(f);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Asking recv for zero bytes would return 0, which below means end of stream.
    if (n == 0) return size_t{0};
    std::lock_guard<std::mutex> lk(read_mu_);
    // A read that took less than it could have emptied the socket: the next
    // one waits for data first rather than asking for it only to hear there
    // is none (one system call fewer per message). A passed deadline or a
    // closed connection is found out by the read below, as without the wait.
    if (drained_) {
      drained_ = false;
      (void)WaitFor(POLLIN, read_deadline_.load());
    }
    for (;;) {
      if (closed_) return ErrClosed;
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) {
        // 100 bytes into a 4096-byte buffer means the socket had no more at that moment; a
        // completely filled buffer may have left data behind, so the next read asks right away.
        drained_ = static_cast<size_t>(r) < n;
        return static_cast<size_t>(r);
      }
      // Zero from recv on a stream means the peer has finished sending.
      if (r == 0) return base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == ECONNRESET) return base::New("read: connection reset by peer");
        return Errno("read");
      }
      // Being ready is only a hint, so after the wait the loop calls recv again rather than
      // assuming data.
      if (auto e = WaitFor(POLLIN, read_deadline_.load())) return e;
    }
  }

  // Drops the partial count on failure; a caller that must know how much was sent uses WriteSome.
  base::Result<size_t> Write(std::string_view data) override {
    auto [n, err] = WriteSome(data);
    if (err) return err;
    return n;
  }

  std::pair<size_t, base::Error> WriteSome(std::string_view data) override {
    // Held until the whole text is out, including the waits, so texts from two threads cannot be
    // mixed on the wire.
    std::lock_guard<std::mutex> lk(write_mu_);
    size_t done = 0;
    while (done < data.size()) {
      if (closed_) return {done, ErrClosed};
      // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
      // default ends the process; with it the call fails with EPIPE. The kernel may also take just
      // part of the data, so the loop continues from done.
      ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto e = WaitFor(POLLOUT, write_deadline_.load())) return {done, e};
        continue;
      }
      if (errno == EPIPE) return {done, base::New("write: broken pipe")};
      return {done, Errno("write")};
    }
    return {done, base::Error()};
  }

  // Sends both parts without joining them in memory. It follows the same retry and wait steps as
  // WriteSome, but an error does not say how much was sent.
  base::Result<size_t> WriteV(std::string_view a, std::string_view b) override {
    std::lock_guard<std::mutex> lk(write_mu_);
    // The iovec type wants non-const pointers, though sendmsg only reads through them.
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    const size_t total = a.size() + b.size();
    size_t done = 0;
    while (done < total) {
      if (closed_) return ErrClosed;
      // Skip what already went out.
      iovec cur[2];
      int n = 0;
      // With 5 bytes in a and 10 in b: after 3 bytes the next call sends the last 2 of a and all
      // of b; after 7 it sends b from offset 2, 8 bytes.
      if (done < a.size()) {
        cur[n++] = {static_cast<char*>(iov[0].iov_base) + done, a.size() - done};
        if (!b.empty()) cur[n++] = iov[1];
      } else {
        size_t off = done - a.size();
        cur[n++] = {static_cast<char*>(iov[1].iov_base) + off, b.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto e = WaitFor(POLLOUT, write_deadline_.load())) return e;
        continue;
      }
      if (errno == EPIPE) return base::New("write: broken pipe");
      return Errno("write");
    }
    return total;
  }

  base::Error Close() override {
    // The exchange lets exactly one caller do the teardown; later ones get ErrClosed.
    bool was = closed_.exchange(true);
    if (was) return ErrClosed;
    // The pokes must come before the locks are taken: a waiting reader or writer holds its lock,
    // and Close would otherwise wait for it indefinitely.
    Poke(rwake_);
    Poke(wwake_);
    ::shutdown(fd_, SHUT_RDWR);
    // Readers and writers hold their locks while polling; the wake pipe ends
    // those waits, then the descriptor can go.
    std::lock_guard<std::mutex> r(read_mu_);
    // With both locks held no read or write is using the descriptor. Closing it earlier could let
    // the kernel give the same number to a new file while an old call still used it.
    std::lock_guard<std::mutex> w(write_mu_);
    ::close(fd_);
    return base::Error();
  }

  // Ends only the sending side: the peer sees end of stream, while reading here goes on.
  base::Error CloseWrite() override {
    if (closed_) return ErrClosed;
    if (::shutdown(fd_, SHUT_WR) != 0) return Errno("shutdown");
    return base::Error();
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // A new deadline wakes a reader or writer that is waiting, so it looks
  // at the new time; with nobody waiting it is only stored (the next wait
  // reads it), which keeps per-write deadlines free of system calls.
  base::Error SetDeadline(Deadline t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
    return base::Error();
  }
  base::Error SetReadDeadline(Deadline t) override {
    // Setting the same deadline again changes nothing for a waiting reader, so it is not woken.
    if (read_deadline_.exchange(t) != t && rwaiting_.load() > 0) Poke(rwake_);
    return base::Error();
  }
  base::Error SetWriteDeadline(Deadline t) override {
    if (write_deadline_.exchange(t) != t && wwaiting_.load() > 0) Poke(wwake_);
    return base::Error();
  }

 private:
  // The byte's value carries no meaning; its arrival ends the poll. The pipe is non-blocking, and
  // if it is full the write fails harmlessly, as the bytes already there will wake the waiter.
  static void Poke(int (&w)[2]) {
    if (w[1] < 0) return;
    char c = 1;
    [[maybe_unused]] auto r = ::write(w[1], &c, 1);
  }

  // Waits until fd is ready for events, the deadline passes, or the
  // connection closes. A deadline change pokes the side's wake pipe.
  base::Error WaitFor(short events, Deadline) {
    int* wake = events == POLLIN ? rwake_ : wwake_;
    std::atomic<int>& waiting = events == POLLIN ? rwaiting_ : wwaiting_;
    // Counted before the deadline is read: a setter either sees the count
    // and pokes, or its new time is the one read here.
    waiting.fetch_add(1);
    // Lowers the count on every way out of the function, including the error returns.
    struct Done {
      std::atomic<int>& w;
      ~Done() { w.fetch_sub(1); }
    } done{waiting};
    for (;;) {
      if (closed_) return ErrClosed;
      int timeout_ms = -1;
      // Read anew on each pass, not taken from the parameter, so a deadline changed during the
      // wait takes effect. A default Deadline means none, and the timeout stays at -1: wait
      // without limit.
      Deadline cur = (events == POLLIN) ? read_deadline_.load() : write_deadline_.load();
      if (cur != Deadline{}) {
        auto now = std::chrono::steady_clock::now();
        if (now >= cur) return ErrDeadlineExceeded;
        // The cast cuts off fractions. With 0.4 ms left it gives 0, and poll would spin until the
        // deadline; adding 1 makes it wait 1 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cur - now).count() + 1;
        // Keeps the value within an int. The cap is about 12 days; a longer wait simply goes round
        // the loop again.
        timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd p[2] = {{fd_, events, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(p, wake[0] >= 0 ? 2 : 1, timeout_ms);
      if (r < 0 && errno != EINTR) return Errno("poll");
      if (closed_) return ErrClosed;
      // The pipe has to be emptied, or the leftover bytes would end every later poll at once.
      // Several pokes are absorbed together, as one look at the new deadline is enough.
      if (r > 0 && (p[1].revents & POLLIN)) {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      // A hang-up or error counts as ready: the recv or send that follows will report the actual
      // cause.
      if (r > 0 && (p[0].revents & (events | POLLHUP | POLLERR))) return base::Error();
    }
  }

  int fd_;
  int rwake_[2] = {-1, -1};
  int wwake_[2] = {-1, -1};
  Addr local_, remote_;
  std::atomic<bool> closed_{false};
  // Atomic rather than guarded by the locks, because a reader or writer holds its lock while
  // waiting and a setter must be able to change the time meanwhile.
  std::atomic<Deadline> read_deadline_{Deadline{}};
  std::atomic<Deadline> write_deadline_{Deadline{}};
  std::atomic<int> rwaiting_{0}, wwaiting_{0};
  // Separate locks let one thread read while another writes.
  std::mutex read_mu_, write_mu_;
  bool drained_ = false;  // the last read emptied the socket (under read_mu_)
};

class TCPListener final : public Listener {
 public:
  TCPListener(int fd, Addr addr) : fd_(fd), addr_(std::move(addr)) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
  ~TCPListener() override {
    Close();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }
  base::Result<std::shared_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_) return ErrClosed;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // On Linux the new socket does not inherit non-blocking mode from the listener; the FdConn
      // constructor sets it.
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c >= 0) {
        int one = 1;
        // Turns off the delay that gathers small writes, so a short message leaves at once.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return NewFdConn(c, addr_, Addr{"tcp", SockName(ss)});
      }
      // An aborted connection is one client giving up before it was accepted, not a failure of the
      // listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // A Close on another thread can make accept fail with some other error; the caller should
        // then see the plain closed error.
        if (closed_) return ErrClosed;
        return Errno("accept");
      }
      // The one-second limit means closed_ is checked again regularly even if no event arrives.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, 1000);
    }
  }
  base::Error Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    char c = 1;
    [[maybe_unused]] auto r = ::write(wake_[1], &c, 1);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    return base::Error();
  }
  Addr GetAddr() const override { return addr_; }

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  Addr addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// The connection owns fd from here on and closes it.
std::shared_ptr<Conn> NewFdConn(int fd, Addr local, Addr remote) {
  return std::make_shared<FdConn>(fd, std::move(local), std::move(remote));
}

// Both ends are ordinary FdConn objects over a local socket pair, so deadlines and Close work as
// on TCP. Each end can read and write.
base::Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> Pipe() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Errno("socketpair");
  return std::make_pair(NewFdConn(sv[0], {"pipe", "pipe"}, {"pipe", "pipe"}),
                        NewFdConn(sv[1], {"pipe", "pipe"}, {"pipe", "pipe"}));
}

// "[::1]:80" gives "::1" and "80"; "example:" gives "example" and an empty port, as the port text
// is not checked. The outputs are written only on success.
base::Error SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  auto missing = [&] { return base::New("address " + hp + ": missing port in address"); };
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return base::New("address " + hp + ": missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return missing();
    *host = hp.substr(1, close - 1);
    *port = hp.substr(close + 2);
    return base::Error();
  }
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return missing();
  // An IPv6 address without brackets is refused: in "::1:80" nothing shows where the address ends
  // and the port begins.
  if (hp.find(':') != colon) return base::New("address " + hp + ": too many colons in address");
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
  return base::Error();
}

// The counterpart of SplitHostPort: a colon in the host marks an IPv6 address, which gets brackets
// so that the result can be split again.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<std::shared_ptr<Listener>> ListenTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  // An empty host becomes null, which together with AI_PASSIVE asks for the wildcard address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), ps.c_str(), &hints, &res);
  if (rc != 0) return base::New("listen tcp " + JoinHostPort(host, ps) + ": " + gai_strerror(rc));
  // Holds the most recent failure, so that if no address works the caller learns why the last one
  // did not.
  base::Error last = base::New("listen tcp: no address");
  // Prefer IPv6 dual-stack for the wildcard, else the first that works.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errno("socket");
      continue;
    }
    int one = 1;
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      last = base::New("listen tcp " + JoinHostPort(host, ps) + ": " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks the kernel for the bound address: with port 0 it picks a free port, and the listener
    // must report the real one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    freeaddrinfo(res);
    return std::shared_ptr<Listener>(std::make_shared<TCPListener>(fd, Addr{"tcp", SockName(ss)}));
  }
  freeaddrinfo(res);
  return last;
}

base::Result<std::shared_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host, int port,
                                            std::chrono::milliseconds timeout) {
  std::string ps = std::to_string(port);
  std::string target = JoinHostPort(host, ps);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), ps.c_str(), &hints, &res);
  if (rc != 0) return base::New("dial tcp: lookup " + host + ": " + gai_strerror(rc));
  // One deadline covers all the addresses together, and it starts after the name lookup, so lookup
  // time is not counted.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Error last = base::New("dial tcp " + target + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; an
    // immediate success or failure skips the wait.
    if (r != 0 && errno == EINPROGRESS) {
      for (;;) {
        if (ctx.Done()) {
          ::close(fd);
          freeaddrinfo(res);
          return base::Errorf("dial tcp %s: %w", target, ctx.Err());
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          ::close(fd);
          freeaddrinfo(res);
          return base::Wrap("dial tcp " + target + ": i/o timeout", ErrDeadlineExceeded);
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits in slices of at most 50 ms because the context can only be checked between polls,
        // so a cancellation is noticed within about that time. With 20 ms left the slice is 21 ms.
        int wait = static_cast<int>(std::min<int64_t>(
            50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        int pr = ::poll(&p, 1, wait);
        if (pr > 0) {
          int err = 0;
          socklen_t el = sizeof err;
          // Becoming writable only says the attempt has ended. SO_ERROR tells how: 0 for success,
          // otherwise the error number.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
          r = err == 0 ? 0 : -1;
          // Puts the result where an immediate failure would have left it, so both reach the same
          // message below.
          errno = err;
          break;
        }
      }
    }
    if (r != 0) {
      last = base::New("dial tcp " + target + ": connect: " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ls{};
    socklen_t len = sizeof ls;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &len);
    sockaddr_storage rs{};
    // Copied out before freeaddrinfo releases the list it points into.
    std::memcpy(&rs, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(res);
    return NewFdConn(fd, Addr{"tcp", SockName(ls)}, Addr{"tcp", SockName(rs)});
  }
  freeaddrinfo(res);
  return last;
}

// Shared by Push, Accept and Close, which may run on different threads; the queue and the flag are
// touched only under mu.
struct ChanListener::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Conn>> q;
  bool closed = false;
};

ChanListener::ChanListener(Addr addr) : st_(std::make_shared<State>()), addr_(std::move(addr)) {}

base::Result<std::shared_ptr<Conn>> ChanListener::Accept() {
  std::unique_lock<std::mutex> lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->closed || !st_->q.empty(); });
  // Closed is tested before the queue: a woken Accept returns ErrClosed and takes nothing more.
  if (st_->closed) return ErrClosed;
  auto c = st_->q.front();
  st_->q.pop_front();
  return c;
}

base::Error ChanListener::Close() {
  std::deque<std::shared_ptr<Conn>> left;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->closed) return ErrClosed;
    st_->closed = true;
    // Takes the waiting connections out under the lock and closes them after releasing it, so a
    // slow Close on one does not hold up Push or Accept.
    left.swap(st_->q);
  }
  // Every waiting Accept has to wake and return, not just one.
  st_->cv.notify_all();
  for (auto& c : left) c->Close();
  return base::Error();
}

// Takes over the connection either way: it is queued for Accept, or closed at once when the
// listener is already closed, with false telling the caller so.
bool ChanListener::Push(std::shared_ptr<Conn> c) {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (!st_->closed) {
      st_->q.push_back(std::move(c));
      st_->cv.notify_one();
      return true;
    }
  }
  // The pointer is still valid here, as it is moved from only in the branch that returns.
  c->Close();
  return false;
}

}  // namespace net
