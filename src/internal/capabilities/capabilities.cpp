#include "internal/capabilities/capabilities.h"

#include <fcntl.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/fmt.h"
#include "base/restmem.h"
#include "base/strings.h"
#include "credentialprovider/proto/credentials/service.h"
#include "zwirlo/zwirlo.h"

namespace internal::capabilities {

namespace credentials = ::credentialprovider::proto::credentials;

const base::Error ErrServerStopped = base::New("grpc: the server has been stopped");

void TurnOffMutexDeadlockDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

base::Error CheckGRPCEnvironment() {
  std::string value;
  if (!base::LookupEnv("GRPC_POLL_STRATEGY", &value)) return nullptr;
  for (const auto& name : base::Split(value, ",")) {
    if (name == "epoll1" || name == "poll" || name == "all") return nullptr;
    if (name == "none") {
      return base::New(base::Sprintf(
          "invalid GRPC_POLL_STRATEGY %q: the polling engine \"none\" makes gRPC end the process at its first wait",
          value));
    }
  }
  return base::New(base::Sprintf(
      "invalid GRPC_POLL_STRATEGY %q: it names no polling engine of gRPC's (\"epoll1\", \"poll\" or \"all\", "
      "or a comma-separated list of them)",
      value));
}

namespace {

class FuncListener final : public CapabilityListener {
 public:
  explicit FuncListener(std::function<base::Result<std::shared_ptr<net::Listener>>(const std::string&)> f)
      : f_(std::move(f)) {}
  base::Result<std::shared_ptr<net::Listener>> Listen(const std::string& capability) override {
    return f_(capability);
  }

 private:
  std::function<base::Result<std::shared_ptr<net::Listener>>(const std::string&)> f_;
};

}  // namespace

std::shared_ptr<CapabilityListener> ListenerFromFunc(
    std::function<base::Result<std::shared_ptr<net::Listener>>(const std::string&)> f) {
  return std::make_shared<FuncListener>(std::move(f));
}

base::Result<Metadata> GetMetadataFromContext(const base::Context& ctx) {
  const credentials::Metadata* md = credentials::IncomingMetadataFromContext(ctx);
  if (md == nullptr) return base::StatusErr(base::Code::InvalidArgument, "no metadata provided");
  auto values = [md](const std::string& key) {
    std::vector<std::string> out;
    auto [b, e] = md->equal_range(key);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  };
  auto provider = values("provider_type");
  if (provider.size() != 1) {
    return base::StatusErr(base::Code::InvalidArgument, "did not get exactly one value for provider_type");
  }
  auto secret = values("secret_id");
  if (secret.size() > 1) return base::StatusErr(base::Code::InvalidArgument, "more than one value given for secret_id");
  auto version = values("version_id");
  if (version.size() > 1) {
    return base::StatusErr(base::Code::InvalidArgument, "more than one value given for version_id");
  }
  Metadata m;
  m.ProviderType = provider[0];
  if (!secret.empty()) m.SecretID = secret[0];
  if (!version.empty()) m.VersionID = version[0];
  return m;
}

// ---- TLS termination ----------------------------------------------------

namespace {
// How long a connection may take to accept a reply (a peer that stops
// reading) before gRPC is told the connection broke.
constexpr std::chrono::seconds kReplyWriteLimit{10};
// Frames of the server's own (refusals, window given back) waiting to go
// out between gRPC's: past this the peer is not taking them, and the
// connection ends.
constexpr size_t kOwnFramesLimit = 64 * 1024;
// How long a reply thread with nothing to do waits for work before it ends
// (the last one stays, with the stack its work took given back).
constexpr int kReplyThreadQuietMs = 250;
// The reply threads' sets, each with its threads and a share of the
// connections: the threads of one set meet in the kernel's lock of its
// epoll set each time they take input, which with all of a server's
// connections in one set cost a busy server some 8% of its processor time
// per call.
constexpr int kReplySets = 4;
}  // namespace

// The threads that carry the replies of a share of a server's connections
// (see kReplySets): a connection holds a thread only while it has something
// to send. Each connection's descriptor (our end of its socketpair) is
// watched in one epoll set; when input comes, or when Kick says frames of
// the connection's own wait, one thread takes the connection and runs its
// pass, which sends what is there without waiting for more input. A
// connection is run by one thread at a time, and a thread that takes one
// first makes sure another waits for the rest (a new one if none is left),
// so a peer slow to take its replies holds up only its own. Threads are at
// most one more than the connections being run; those left without work
// for a quarter second end, but the last.
class ReplyPool : public std::enable_shared_from_this<ReplyPool> {
 public:
  enum class Pass { kWait, kEnd };
  struct Job {
    std::function<Pass()> pass;  // sends what is ready; kEnd once the replies are over
    std::function<void()> end;   // runs once, after the pass that returned kEnd
  };

  static base::Result<std::shared_ptr<ReplyPool>> New(zeftlog::LoggerPtr logger) {
    std::shared_ptr<ReplyPool> p(new ReplyPool(std::move(logger)));
    p->epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    p->kick_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (p->epfd_ < 0 || p->kick_ < 0) {
      return base::New("failed to create the reply threads' event set: " + std::string(strerror(errno)));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kKickID;
    if (::epoll_ctl(p->epfd_, EPOLL_CTL_ADD, p->kick_, &ev) != 0) {
      return base::New("failed to create the reply threads' event set: " + std::string(strerror(errno)));
    }
    return p;
  }
  ~ReplyPool() {
    if (epfd_ >= 0) ::close(epfd_);
    if (kick_ >= 0) ::close(kick_);
  }

  // Watches fd for the connection id (unique) and runs its job from now on.
  // (Edge-triggered: a pass reads until nothing is there, so every later
  // input is a new edge, and the set is not changed for each pass; input
  // that comes while a thread runs the connection has it run once more.)
  base::Error Add(uint64_t id, int fd, Job job) {
    auto e = std::make_shared<Entry>();
    e->fd = fd;
    e->job = std::move(job);
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return base::New("the server has stopped");
    if (waiting_ == 0 && !SpawnLocked() && threads_ == 0) return base::New("no thread available for replies");
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::New("failed to watch a connection for replies: " + std::string(strerror(errno)));
    }
    entries_[id] = std::move(e);
    return nullptr;
  }

  // Frames of the connection's own wait: it is run soon, whatever its
  // descriptor says. Nothing for a connection no longer watched.
  void Kick(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = *it->second;
    if (e.running) {
      e.kicked = true;
      return;
    }
    e.running = true;
    ready_.push_back(id);
    Signal();
  }

  // Ends the threads, once no connection is watched any more.
  void Stop() {
    std::unique_lock<std::mutex> l(mu_);
    stop_ = true;
    Signal();
    cv_.wait(l, [this] { return threads_ == 0; });
  }

 private:
  static constexpr uint64_t kKickID = 0;  // connections count from 1
  struct Entry {
    int fd = -1;
    Job job;
    bool running = false;  // a thread has it
    bool kicked = false;   // run it once more before letting it go
  };

  explicit ReplyPool(zeftlog::LoggerPtr logger) : logger_(std::move(logger)) {}

  void Signal() {
    uint64_t one = 1;
    (void)!::write(kick_, &one, sizeof one);
  }

  // One more thread waiting for work; false when none could be started.
  bool SpawnLocked() {
    try {
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
    } catch (const std::system_error& e) {
      if (int64_t n = spawn_failures_.Note()) {
        logger_->Error("failed to start a thread for replies", "error", std::string(e.what()), "failures", n);
      }
      return false;
    }
    ++threads_;
    ++waiting_;
    return true;
  }

  void Work() {
    bool released = false;  // the stack its work took was given back
    while (true) {
      epoll_event ev{};
      const int n = ::epoll_wait(epfd_, &ev, 1, released ? -1 : kReplyThreadQuietMs);
      std::unique_lock<std::mutex> l(mu_);
      if (stop_ || (n == 0 && waiting_ > 1)) {
        --waiting_;
        --threads_;
        cv_.notify_all();
        return;
      }
      if (n == 0) {
        l.unlock();
        base::ReleaseUnusedStack();
        released = true;
        continue;
      }
      if (n < 0) continue;  // (EINTR)
      std::shared_ptr<Entry> e;
      uint64_t id = ev.data.u64;
      if (id == kKickID) {
        uint64_t v;
        (void)!::read(kick_, &v, sizeof v);
        if (ready_.empty()) continue;
        id = ready_.front();
        ready_.pop_front();
        if (!ready_.empty()) Signal();
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        e = it->second;  // (Kick marked it running)
      } else {
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        e = it->second;
        if (e->running) {  // (another thread runs it: once more, then)
          e->kicked = true;
          continue;
        }
        e->running = true;
      }
      released = false;
      if (--waiting_ == 0) SpawnLocked();
      l.unlock();
      Run(id, *e);
      l.lock();
      ++waiting_;
    }
  }

  // Runs the connection's passes until it waits again or its replies are
  // over (no longer watched, its end run).
  void Run(uint64_t id, Entry& e) {
    while (true) {
      Pass p;
      try {
        p = e.job.pass();
      } catch (const std::exception&) {  // (no memory for a reply: the connection ends)
        p = Pass::kEnd;
      }
      std::unique_lock<std::mutex> l(mu_);
      if (p == Pass::kWait && e.kicked) {
        e.kicked = false;
        continue;
      }
      if (p == Pass::kWait) {
        e.running = false;
        return;
      }
      (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, e.fd, nullptr);
      Job job = std::move(e.job);
      entries_.erase(id);
      l.unlock();
      job.end();
      return;
    }
  }

  const zeftlog::LoggerPtr logger_;
  int epfd_ = -1;
  int kick_ = -1;  // eventfd: connections wait in ready_
  base::BurstLog spawn_failures_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int threads_ = 0;
  int waiting_ = 0;  // threads not running a connection
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries_;
  std::deque<uint64_t> ready_;  // kicked connections no thread has taken yet
};

// One accepted connection: a TLS session over `net` whose plaintext reaches
// the gRPC server through a socketpair; gRPC's replies come back through
// the pair and are encrypted and sent by the server's reply threads. The
// SSL object is only touched under ssl_mu; with memory BIOs no SSL call
// blocks, so ciphertext I/O on `net` and plaintext I/O on the pair happen
// outside that lock. What the connection shows of its use is its Place's,
// told to the server's places as it passes. Locks: in_mu or write_mu, then
// ssl_mu (see places.h); own_mu is taken with nothing locked under it.
struct GRPCServer::Conn : Places::Place {
  Conn(std::shared_ptr<net::Conn> n, SteadyTime accepted, uint64_t i) : Place(accepted), net(std::move(n)), id(i) {}
  ~Conn() override;

  const std::shared_ptr<net::Conn> net;
  const uint64_t id;  // the server's count of accepted connections, for the log
  std::atomic<bool> overrun{false};  // ended for not taking the refusals of its calls beyond the bound
  // Our end of the plaintext pair (gRPC owns the other), once made; -1 before.
  std::atomic<int> fd{-1};
  // The server's reply threads, and what is left of the connection's own
  // work on them and on the thread that accepted it: the last to end ends
  // the connection.
  std::weak_ptr<ReplyPool> replies;
  std::atomic<int> parts{2};
  // Frames of the server's own for the peer, from the receiving side, for
  // the reply threads to send between gRPC's frames (Kick tells them they
  // are there). The receiving side never waits for the peer.
  std::mutex own_mu;
  std::string own;  // under own_mu

  // Hands frames of ours to the reply threads; false when too many wait.
  bool Queue(const std::string& frames) {
    {
      std::lock_guard<std::mutex> l(own_mu);
      if (own.size() + frames.size() > kOwnFramesLimit) return false;
      own += frames;
    }
    if (auto r = replies.lock()) r->Kick(id);
    return true;
  }
  bool HasOwn() {
    std::lock_guard<std::mutex> l(own_mu);
    return !own.empty();
  }
  std::string TakeOwn() {
    std::lock_guard<std::mutex> l(own_mu);
    std::string out;
    out.swap(own);
    return out;
  }

  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // ciphertext from the peer (owned by ssl)
  BIO* wbio = nullptr;  // ciphertext to the peer (owned by ssl)
  std::mutex ssl_mu;
  // One writer on `net` at a time. Held from encrypting a reply to sending
  // it, so that records go out in the order they were made.
  std::mutex write_mu;
  // Ciphertext that decrypting on the receive thread produced (a TLS
  // post-handshake reply); sent with the next reply. Under ssl_mu.
  std::string deferred_out;
  std::mutex in_mu;  // one pushed delivery at a time

  // Pending ciphertext for the peer, read straight into the string (no
  // buffer of its own on the stack of a thread each connection keeps).
  // Caller holds ssl_mu.
  std::string DrainLocked() {
    std::string out;
    while (size_t pending = BIO_ctrl_pending(wbio)) {
      const size_t have = out.size();
      out.resize(have + pending);
      int n = BIO_read(wbio, out.data() + have, static_cast<int>(std::min<size_t>(pending, INT_MAX)));
      out.resize(have + static_cast<size_t>(std::max(n, 0)));
      if (n <= 0) break;
    }
    return out;
  }

  // A memory BIO keeps the room of the most it ever held (a few KiB after
  // a small reply, 22 KiB after a record of 16 KiB): one that is empty
  // again gives it back, by being replaced with a new one, so that an idle
  // connection holds none. Caller holds ssl_mu.
  void ShedBuffersLocked() {
    auto roomy = [](BIO* b) {
      BUF_MEM* m = nullptr;
      return BIO_ctrl_pending(b) == 0 && BIO_get_mem_ptr(b, &m) == 1 && m != nullptr && m->max > 0;
    };
    if (roomy(rbio)) {
      if (BIO* fresh = BIO_new(BIO_s_mem())) {
        BIO_set_mem_eof_return(fresh, -1);
        SSL_set0_rbio(ssl, fresh);  // frees the old one
        rbio = fresh;
      }
    }
    if (roomy(wbio)) {
      if (BIO* fresh = BIO_new(BIO_s_mem())) {
        SSL_set0_wbio(ssl, fresh);
        wbio = fresh;
      }
    }
  }

  base::Error WriteNet(const std::string& data) {
    if (data.empty()) return nullptr;
    std::lock_guard<std::mutex> l(write_mu);
    return net->Write(data).error();
  }

  // Sends ciphertext, giving the connection kReplyWriteLimit to take it.
  // Caller holds write_mu.
  bool SendLocked(const std::string& out) {
    if (out.empty()) return true;
    net->SetWriteDeadline(std::chrono::steady_clock::now() + kReplyWriteLimit);
    bool sent = net->Write(out).ok();
    net->SetWriteDeadline(net::Deadline{});
    return sent;
  }

  // Encrypts plaintext for the peer (records of up to 16 KiB) and sends it
  // after any TLS replies waiting. False when the TLS session or the
  // connection failed, or the connection did not take the bytes in time.
  bool Reply(std::string_view plain) {
    std::lock_guard<std::mutex> w(write_mu);
    std::string out;
    bool ok = true;
    {
      std::lock_guard<std::mutex> l(ssl_mu);
      ERR_clear_error();
      out.swap(deferred_out);
      while (!plain.empty() && ok) {
        int k = static_cast<int>(std::min<size_t>(plain.size(), 16384));
        ok = SSL_write(ssl, plain.data(), k) == k;
        plain.remove_prefix(static_cast<size_t>(k));
      }
      out += DrainLocked();
      ShedBuffersLocked();
    }
    return ok && SendLocked(out);
  }

  // Ends the connection's I/O at once, from any thread and without waiting
  // for it: a broker stream is reset (nothing more is sent on it, and a
  // write waiting for the peer ends), another connection is closed; gRPC
  // is told the connection ended. Its threads then find every wait ended
  // and the connection ends.
  void Abort() {
    if (auto z = std::dynamic_pointer_cast<zwirlo::Stream>(net)) {
      z->Reset();
    } else {
      net->Close();
    }
    int f = fd.load();
    if (f >= 0) ::shutdown(f, SHUT_RDWR);
  }
};

namespace {

// Writes all of data to a blocking socket; false when the other side is gone.
bool WriteAllFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes all of data to a socket without blocking past the deadline; false
// when the other side is gone or does not read in time.
bool WriteAllFdUntil(int fd, const char* data, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
  }
  return true;
}

// How long the thread that receives a connection's bytes may wait for gRPC
// to take the plaintext before the connection is given up.
constexpr std::chrono::seconds kPlaintextHandOffLimit{10};
// TLS replies made on the receiving thread, waiting for the next reply.
constexpr size_t kDeferredOutLimit = 64 * 1024;
// How long a stop waits for connections to send their last replies.
constexpr std::chrono::milliseconds kStopDrainLimit{500};
// The most a connection reads or decrypts at once (a TLS record's
// plaintext).
constexpr size_t kReadBytes = 16384;
// Polling threads the gRPC server may keep between calls.
constexpr int kMaxPollers = 16;

}  // namespace

int MaxServerThreads(int max_connections) {
  if (max_connections <= 0) return kMaxServerThreadsWithoutLimit;
  return max_connections * static_cast<int>(kMaxCallsPerConnection) + kMaxPollers + 1;
}

namespace {

}  // namespace

namespace {

// The status a call beyond kMaxCallsPerConnection gets.
constexpr char kTooManyCalls[] = "too many calls at once on this connection";

// An HPACK literal field without indexing, its name a literal too (names
// and values under 127 bytes): the peer's table is left as it is.
void Literal(std::string* b, std::string_view name, std::string_view value) {
  *b += '\0';
  *b += static_cast<char>(name.size());
  *b += name;
  *b += static_cast<char>(value.size());
  *b += value;
}

// gRPC's percent-encoding of a status message: bytes outside printable
// ASCII, and '%', as %XX.
std::string PercentEncoded(std::string_view m) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : m) {
    auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u <= 0x7e && u != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string FrameOf(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  for (int shift : {16, 8, 0}) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream & 0x7fffffffu) >> shift);
  f += payload;
  return f;
}

std::string Be32Of(uint32_t v) {
  std::string b;
  for (int shift : {24, 16, 8, 0}) b += static_cast<char>(v >> shift);
  return b;
}

// The frames that answer what the peer sent beyond what gRPC takes: for
// each refused stream a trailers-only answer RESOURCE_EXHAUSTED (static
// table entries and literals without indexing alone), then a reset
// (NO_ERROR) where the peer's request goes on; and the connection window
// taken by DATA that gRPC never saw. (A peer that made its header table
// smaller expects the next header block it gets to say so first: until
// gRPC has sent one, a refused stream is reset, REFUSED_STREAM, instead.)
std::string OwnFrames(const CallFollower::Passed& p) {
  static const std::string kBlock = [] {
    std::string b;
    b += static_cast<char>(0x88);           // :status 200 (static entry 8)
    b += "\x0f\x10";                        // content-type (static entry 31), literal value
    b += static_cast<char>(16);
    b += "application/grpc";
    Literal(&b, "grpc-status", "8");
    Literal(&b, "grpc-message", PercentEncoded(kTooManyCalls));
    return b;
  }();
  std::string out;
  for (const auto& r : p.refused) {
    if (r.reset_only) {
      out += FrameOf(http2::kRstStream, 0, r.stream, Be32Of(http2::kRefusedStream));
      continue;
    }
    out += FrameOf(http2::kHeaders, http2::kEndHeaders | http2::kEndStream, r.stream, kBlock);
    if (!r.request_ended) out += FrameOf(http2::kRstStream, 0, r.stream, Be32Of(http2::kNoError));
  }
  for (uint64_t credit = p.credit; credit > 0;) {
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(credit, 0x7fffffffu));
    out += FrameOf(http2::kWindowUpdate, 0, 0, Be32Of(k));
    credit -= k;
  }
  return out;
}

}  // namespace

// Ends a connection whose peer opens calls beyond those served at once
// faster than it takes their refusals, or refuses a call with a header
// block gRPC could not skip (see CallFollower::Passed::end).
static void EndOverrun(GRPCServer::Conn& c, const zeftlog::LoggerPtr& logger) {
  if (c.overrun.exchange(true)) return;
  c.Abort();
  logger->Debug("capability connection ended: it opened more calls than are served at once", "connection", c.id,
                "remote", c.net->RemoteAddr().String(), "limit", static_cast<int>(kMaxCallsPerConnection));
}

// What the follower made of the peer's plaintext: frames of ours queued
// for the peer; false when the connection is to end (see EndOverrun).
static bool QueueOwnFrames(GRPCServer::Conn& c, const CallFollower::Passed& p) {
  if (p.end) return false;
  if (p.refused.empty() && p.credit == 0) return true;
  return c.Queue(OwnFrames(p));
}

GRPCServer::Conn::~Conn() {
  if (ssl != nullptr) SSL_free(ssl);
  if (int f = fd.load(); f >= 0) ::close(f);
}

base::Result<std::unique_ptr<GRPCServer>> GRPCServer::New(grpc::ServerBuilder* builder, tlsconfig::ServerConfig cfg,
                                                          zeftlog::LoggerPtr logger, GRPCServerOptions opts) {
  cfg.NextProtos = {"h2"};
  auto ctx = tlsconfig::NewServerContext(cfg);
  if (!ctx.ok()) return ctx.error();
  // gRPC stays set up for the rest of the process once a server was made.
  // Otherwise ending the last server shuts gRPC down, and that waits for the
  // poller gRPC runs for a write that found the socketpair full (up to 10 s
  // after a large reply).
  RETURN_IF_ERROR(CheckGRPCEnvironment());
  static const bool kept = [] {
    grpc_init();
    return true;
  }();
  (void)kept;
  std::unique_ptr<GRPCServer> s(new GRPCServer(opts));
  s->ssl_ctx_ = *ctx;
  s->logger_ = logger ? logger : zeftlog::NewNullLogger();
  for (int i = 0; i < kReplySets; ++i) {
    auto replies = ReplyPool::New(s->logger_);
    if (!replies.ok()) return replies.error();
    s->replies_.push_back(*replies);
  }
  // The synchronous server runs each call on the thread that polled for it
  // and, by default, keeps at most two polling threads: with many calls at
  // once that starts and ends a thread for nearly every call. Up to
  // kMaxPollers polling threads stay instead (threads the server started
  // for a burst of calls, beyond that, end).
  builder->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
  // Calls and threads are bounded: gRPC serves at most
  // kMaxCallsPerConnection calls at once on a connection (a stream beyond
  // them is answered by the connection itself and never reaches gRPC as a
  // stream; see CallFollower), and its
  // synchronous services run on at most as many threads as every place's
  // calls and the pollers take (a call that finds none is answered
  // RESOURCE_EXHAUSTED at once).
  builder->AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(kMaxCallsPerConnection));
  grpc::ResourceQuota quota("capability server");
  quota.SetMaxThreads(MaxServerThreads(opts.MaxConnections));
  builder->SetResourceQuota(quota);
  s->server_ = builder->BuildAndStart();
  if (!s->server_) return base::New("failed to start gRPC server");
  return s;
}

GRPCServer::GRPCServer(GRPCServerOptions opts)
    : opts_(std::move(opts)), places_(std::make_shared<Places>(opts_.MaxConnections, opts_.StallLimit)) {}

GRPCServer::~GRPCServer() {
  GracefulStop();
  for (auto& r : replies_) r->Stop();
}

void GRPCServer::Finish(const std::shared_ptr<Conn>& c) {
  places_->Leave(c);
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(c);
  --serving_;
  cv_.notify_all();
}

void GRPCServer::GiveWay(const std::shared_ptr<Conn>& c, const Places::Decision& d) {
  // Its I/O ends now, whatever it waits for; its threads close it and leave.
  c->Abort();
  CallFollower::Use as = d.as;
  int kind = as == CallFollower::Use::kSilent ? 0 : as == CallFollower::Use::kIdle ? 1 : 2;
  if (logger_->IsDebug()) {
    static const char* const kStanding[] = {"silent", "idle", "stalled"};
    auto ms = [now = std::chrono::steady_clock::now()](SteadyTime t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
    };
    logger_->Debug("capability connection gives its place to a new one", "connection", c->id, "remote",
                   c->net->RemoteAddr().String(), "standing", kStanding[kind], "age_ms", ms(d.accepted), "quiet_ms",
                   ms(d.since), "opening", d.calls.opening, "running", d.calls.running, "waiting", d.calls.waiting);
  }
  static const char* const kWhat[] = {"silent capability connections give their place to new ones",
                                      "idle capability connections give their place to new ones",
                                      "stalled capability connections give their place to new ones"};
  if (int64_t n = yields_[kind].Note()) logger_->Warn(kWhat[kind], "limit", opts_.MaxConnections, "yielded", n);
}

base::Error GRPCServer::Serve(std::shared_ptr<net::Listener> l) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) {
      l->Close();
      return ErrServerStopped;
    }
    listeners_.insert(l);
  }
  while (true) {
    auto accepted = l->Accept();
    if (!accepted.ok()) {
      std::lock_guard<std::mutex> g(mu_);
      listeners_.erase(l);
      if (stopped_) return nullptr;
      return accepted.error();
    }
    auto conn = std::make_shared<Conn>(*accepted, std::chrono::steady_clock::now(), ++accepted_);
    // A place: a free one, or one given up by a connection that may give
    // way (whose I/O is ended here, without waiting for it to leave).
    Places::Decision d = places_->Take(conn, std::chrono::steady_clock::now());
    if (d.gave_way) GiveWay(std::static_pointer_cast<Conn>(d.gave_way), d);
    if (!d.taken) {
      conn->Abort();
      places_->Leave(conn);
      if (int64_t n = refusals_.Note()) {
        logger_->Warn("too many capability connections; refusing new ones", "limit", opts_.MaxConnections, "refused",
                      n);
      }
      continue;
    }
    bool stopped;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped = stopped_;
      if (stopped) {
        listeners_.erase(l);
      } else {
        conns_.insert(conn);
        ++serving_;
      }
    }
    if (stopped) {
      conn->net->Close();
      places_->Leave(conn);
      return nullptr;
    }
    try {
      std::thread([this, conn] {
        if (!ServeConn(conn) || conn->parts.fetch_sub(1) == 1) Finish(conn);
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for this connection: it alone is given up.
      logger_->Error("failed to serve connection", "error", std::string(e.what()));
      conn->net->Close();
      Finish(conn);
    }
  }
}

// One pass of a connection's replies on a reply thread: gRPC's bytes and
// frames of the connection's own go out, encrypted, until nothing more is
// there (kWait) or the replies are over (kEnd: gRPC ended the connection,
// or the peer did not take them). Frames of the connection's own go out
// between gRPC's, never inside a header block of gRPC's; when they cannot
// yet, they go with gRPC's next frames. The buffer of a reply is taken
// once there is one, so that a connection waiting for gRPC holds none.
static ReplyPool::Pass PassReplies(GRPCServer::Conn& c, Places& places) {
  const int fd = c.fd.load();
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReplyPool::Pass::kEnd;
    }
    std::string_view reply;
    size_t safe = 0;
    std::unique_ptr<char[]> pbuf;
    if (ready > 0) {
      pbuf.reset(new char[kReadBytes]);
      ssize_t n = ::recv(fd, pbuf.get(), kReadBytes, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        n = -1;
      } else if (n <= 0) {
        return ReplyPool::Pass::kEnd;
      }
      if (n > 0) {
        reply = std::string_view(pbuf.get(), static_cast<size_t>(n));
        if (!places.FromServer(c, reply, std::chrono::steady_clock::now(), &safe)) return ReplyPool::Pass::kEnd;
      }
    }
    if (reply.empty() && (!c.HasOwn() || !places.BetweenFrames(c))) return ReplyPool::Pass::kWait;
    std::string own = safe != std::string_view::npos ? c.TakeOwn() : std::string();
    if (reply.empty() && own.empty()) return ReplyPool::Pass::kWait;
    bool sent;
    if (own.empty()) {
      sent = c.Reply(reply);
    } else {
      std::string joined(reply.substr(0, safe));
      joined += own;
      joined += reply.substr(safe);
      sent = c.Reply(joined);
    }
    places.Sent(c);
    if (!sent) return ReplyPool::Pass::kEnd;
  }
}

// Once the replies are over: says goodbye and ends the stream (quietly for
// a connection that gave its place away: its peer may not be reading, and
// its I/O has been ended already).
static void EndReplies(GRPCServer::Conn& c, Places& places) {
  if (places.GaveWay(c)) {
    c.net->Close();
    return;
  }
  {
    std::lock_guard<std::mutex> w(c.write_mu);
    std::string out;
    {
      std::lock_guard<std::mutex> l(c.ssl_mu);
      ERR_clear_error();
      out.swap(c.deferred_out);
      SSL_shutdown(c.ssl);
      out += c.DrainLocked();
    }
    (void)c.SendLocked(out);
  }
  c.net->Close();
}

bool GRPCServer::ServeConn(std::shared_ptr<Conn> c) {
  c->ssl = SSL_new(ssl_ctx_.get());
  if (c->ssl == nullptr) {
    logger_->Error("failed to create TLS session", "error", tlsconfig::OpenSSLErrors());
    c->net->Close();
    return false;
  }
  // OpenSSL's record buffers (about 16 KiB each way) are given back
  // whenever they are empty, as they are on an idle connection.
  SSL_set_mode(c->ssl, SSL_MODE_RELEASE_BUFFERS);
  c->rbio = BIO_new(BIO_s_mem());
  c->wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(c->rbio, -1);
  SSL_set_bio(c->ssl, c->rbio, c->wbio);
  SSL_set_accept_state(c->ssl);

  // A connection that gave its place away ends quietly: its peer may not be
  // reading, and its I/O has been ended already.
  auto gave_way = [this, &c] { return places_->GaveWay(*c); };

  // Handshake, bounded in time. (The buffer is the connection's reads'
  // where its own thread reads them; it is given back where the
  // connection's ciphertext is pushed.)
  std::string buf(kReadBytes, '\0');
  c->net->SetDeadline(std::chrono::steady_clock::now() + opts_.HandshakeTimeout);
  while (true) {
    int r, e;
    std::string out;
    {
      std::lock_guard<std::mutex> l(c->ssl_mu);
      ERR_clear_error();
      r = SSL_do_handshake(c->ssl);
      e = SSL_get_error(c->ssl, r);
      out = c->DrainLocked();
    }
    if (auto err = c->WriteNet(out)) {
      if (!gave_way()) logger_->Debug("TLS handshake failed", "error", err);
      c->net->Close();
      return false;
    }
    if (r == 1) break;
    if (e != SSL_ERROR_WANT_READ) {
      logger_->Debug("TLS handshake failed", "error", tlsconfig::OpenSSLErrors());
      c->net->Close();
      return false;
    }
    auto n = c->net->Read(buf.data(), buf.size());
    if (!(n.ok() ? places_->Heard(*c, std::chrono::steady_clock::now()) : !gave_way())) {
      c->net->Close();
      return false;
    }
    if (!n.ok()) {
      logger_->Debug("TLS handshake failed", "error", n.error());
      c->net->Close();
      return false;
    }
    std::lock_guard<std::mutex> l(c->ssl_mu);
    BIO_write(c->rbio, buf.data(), static_cast<int>(*n));
  }
  c->net->SetDeadline(net::Deadline{});

  // gRPC takes connections only as descriptors: the plaintext reaches it
  // through a socketpair. gRPC needs its end non-blocking; it owns and
  // closes it. Our end is read by the reply threads without waiting.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    logger_->Error("failed to create socket pair", "error", std::string(strerror(errno)));
    c->net->Close();
    return false;
  }
  ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  // Stored before the check, so that a place given away from now on shuts
  // the pair down, and one given away before is seen here.
  c->fd.store(sv[0]);
  if (gave_way()) {
    ::close(sv[1]);
    c->net->Close();
    return false;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) {
      ::close(sv[1]);
      c->net->Close();
      return false;
    }
    grpc::AddInsecureChannelFromFd(server_.get(), sv[1]);
  }
  const int fd = sv[0];

  // gRPC's replies go to the peer on the server's reply threads from now
  // on, until gRPC ends the connection; the last of them and this thread
  // to be done ends it. (Watched before any input reaches gRPC, so that no
  // frame of ours queued meanwhile is missed.)
  const std::shared_ptr<ReplyPool>& replies = replies_[c->id % replies_.size()];
  c->replies = replies;
  ReplyPool::Job job;
  job.pass = [c, places = places_] { return PassReplies(*c, *places); };
  job.end = [this, c] {
    try {
      EndReplies(*c, *places_);
    } catch (const std::exception&) {  // (no memory for the goodbye)
      c->net->Close();
    }
    if (c->parts.fetch_sub(1) == 1) Finish(c);
  };
  if (auto err = replies->Add(c->id, fd, std::move(job))) {
    logger_->Error("failed to serve connection", "error", err);
    ::shutdown(fd, SHUT_RDWR);
    c->net->Close();
    return false;
  }

  // Where the connection can push what it receives (a broker stream), the
  // thread that receives the ciphertext decrypts it and hands the plaintext
  // to gRPC itself: no thread hop on the way in, and no thread of the
  // connection's own once its handshake is done.
  std::weak_ptr<Conn> weak = c;
  // (It may still be called once the server is gone: it holds the places.)
  // Its buffer is taken for each delivery: an idle connection holds none.
  auto on_data = [places = places_, logger = logger_, weak, fd](std::string_view cipher) {
    auto c = weak.lock();
    if (!c) return;
    std::unique_ptr<char[]> buf(new char[kReadBytes]);
    // Decrypting and handing over in one go keeps the plaintext in order.
    std::unique_lock<std::mutex> in(c->in_mu);
    std::string plain;
    bool done = false;
    {
      std::lock_guard<std::mutex> l(c->ssl_mu);
      BIO_write(c->rbio, cipher.data(), static_cast<int>(cipher.size()));
      while (true) {
        ERR_clear_error();
        int r = SSL_read(c->ssl, buf.get(), static_cast<int>(kReadBytes));
        if (r > 0) {
          plain.append(buf.get(), static_cast<size_t>(r));
          continue;
        }
        if (SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) done = true;  // close_notify or a fatal error
        break;
      }
      c->deferred_out += c->DrainLocked();
      c->ShedBuffersLocked();
      // Replies that pile up while gRPC sends nothing (a peer asking for
      // key updates over and over) end the connection.
      if (c->deferred_out.size() > kDeferredOutLimit) done = true;
    }
    CallFollower::Passed passed;
    if (!places->FromClient(*c, plain, std::chrono::steady_clock::now(), &passed)) return;
    if (!QueueOwnFrames(*c, passed)) {
      in.unlock();
      EndOverrun(*c, logger);
      return;
    }
    const std::string& to_grpc = passed.to_grpc;
    if (!to_grpc.empty() && !WriteAllFdUntil(fd, to_grpc.data(), to_grpc.size(),
                                             std::chrono::steady_clock::now() + kPlaintextHandOffLimit)) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // End of the TLS input: gRPC takes it as the connection closing.
    if (done) ::shutdown(fd, SHUT_WR);
  };
  // The stream may end after the connection has (the peer's end coming
  // once ours went, as when gRPC ended the connection): our end of the pair
  // is closed then, and its number may belong to another socket by now.
  // The end is told only while the connection, and so its end, is there.
  auto on_end = [weak](base::Error) {
    auto c = weak.lock();
    if (!c) return;
    if (int f = c->fd.load(); f >= 0) ::shutdown(f, SHUT_WR);
  };
  if (c->net->SetReceiver(on_data, on_end)) {
    // The room the handshake was read into goes: the stream's buffer of
    // what came before (handed to on_data by now) and ours.
    if (auto z = std::dynamic_pointer_cast<zwirlo::Stream>(c->net)) z->Shrink();
    std::string().swap(buf);
    // Ciphertext that came with the end of the handshake is decrypted now.
    on_data({});
    return true;
  }

  // Otherwise this thread carries the peer's bytes to gRPC: ciphertext from
  // the connection, decrypted onto the pair. The handshake's calls ran deep
  // into its stack; it waits for the peer, most of its time, with much less.
  base::ReleaseUnusedStack();
  bool done = false;
  while (!done) {
    std::string plain;
    bool answer = false;
    {
      std::lock_guard<std::mutex> l(c->ssl_mu);
      while (true) {
        ERR_clear_error();
        int r = SSL_read(c->ssl, buf.data(), static_cast<int>(buf.size()));
        if (r > 0) {
          plain.append(buf.data(), static_cast<size_t>(r));
          continue;
        }
        int e = SSL_get_error(c->ssl, r);
        if (e != SSL_ERROR_WANT_READ) done = true;  // close_notify or a fatal error
        break;
      }
      answer = BIO_ctrl_pending(c->wbio) > 0;
      c->ShedBuffersLocked();
    }
    // A TLS answer of ours (a key update): sent in turn with the replies,
    // unless a reply took it along in the meantime.
    if (answer) {
      std::lock_guard<std::mutex> w(c->write_mu);
      std::string out;
      {
        std::lock_guard<std::mutex> l(c->ssl_mu);
        out.swap(c->deferred_out);
        out += c->DrainLocked();
      }
      if (!out.empty() && !c->net->Write(out).ok()) done = true;
    }
    CallFollower::Passed passed;
    if (!places_->FromClient(*c, plain, std::chrono::steady_clock::now(), &passed)) break;
    if (!QueueOwnFrames(*c, passed)) {
      EndOverrun(*c, logger_);
      break;
    }
    if (!passed.to_grpc.empty() && !WriteAllFd(fd, passed.to_grpc.data(), passed.to_grpc.size())) done = true;
    if (done) break;
    auto n = c->net->Read(buf.data(), buf.size());
    if (!n.ok()) break;  // end of input (often without close_notify) or closed
    std::lock_guard<std::mutex> l(c->ssl_mu);
    BIO_write(c->rbio, buf.data(), static_cast<int>(*n));
  }
  // End of input: gRPC takes it as the connection closing and closes its
  // end, which ends the replies.
  ::shutdown(fd, SHUT_WR);
  return true;
}

void GRPCServer::GracefulStop() {
  std::set<std::shared_ptr<net::Listener>> listeners;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ && !server_) return;  // stopped already
    stopped_ = true;
    listeners.swap(listeners_);
  }
  for (auto& l : listeners) l->Close();

  if (server_) {
    // Calls that are still running when the grace period ends are cancelled.
    std::mutex gmu;
    std::condition_variable gcv;
    bool finished = false;
    std::thread grace([&] {
      std::unique_lock<std::mutex> l(gmu);
      if (!gcv.wait_for(l, opts_.StopGrace, [&] { return finished; })) {
        l.unlock();
        if (opts_.OnGraceExpired) opts_.OnGraceExpired();
        // Calls are cancelled now; a connection whose peer has not taken
        // its reply for the stall limit would hold gRPC's shutdown until
        // its write gives up: it ends here.
        std::set<std::shared_ptr<Conn>> conns;
        {
          std::lock_guard<std::mutex> g(mu_);
          conns = conns_;
        }
        auto now = std::chrono::steady_clock::now();
        for (auto& c : conns)
          if (places_->ReplyBlocked(*c, now)) c->Abort();
      }
    });
    server_->Shutdown(std::chrono::system_clock::now() + opts_.StopGrace);
    {
      std::lock_guard<std::mutex> l(gmu);
      finished = true;
    }
    gcv.notify_all();
    grace.join();
  }

  // Once gRPC has let its connections go, each one sends the replies gRPC
  // wrote before closing and ends by itself; closing them at once could cut
  // off the answer of a call that just finished. They get a moment for that.
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kStopDrainLimit, [this] { return serving_ == 0; });
  }
  // Connections still in their handshake (or whose peer never reads) end now.
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    conns = conns_;
  }
  for (auto& c : conns) c->Abort();
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return serving_ == 0; });
  if (server_) {
    l.unlock();
    server_->Wait();
    l.lock();
    server_.reset();
  }
}

}  // namespace internal::capabilities
