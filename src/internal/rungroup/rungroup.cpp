#include "internal/rungroup/rungroup.h"

#include <microhttpd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fmt.h"

namespace internal::rungroup {

base::Error Group::Run() {
  if (actors_.empty()) return nullptr;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool have_first = false;
    base::Error first;
    size_t done = 0;
  };
  auto sh = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  threads.reserve(actors_.size());
  for (auto& a : actors_) {
    threads.emplace_back([sh, exec = a.execute] {
      base::Error err = exec();
      std::lock_guard<std::mutex> lk(sh->mu);
      if (!sh->have_first) {
        sh->have_first = true;
        sh->first = err;
      }
      ++sh->done;
      sh->cv.notify_all();
    });
  }
  base::Error result;
  {
    std::unique_lock<std::mutex> lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->have_first; });
    result = sh->first;
  }
  for (auto& a : actors_) {
    if (a.interrupt) a.interrupt(result);
  }
  for (auto& t : threads) t.join();
  return result;
}

namespace {

// The self-pipe the SIGINT handler writes to; made once, never closed.
int g_sigint_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto r = ::write(g_sigint_pipe[1], &c, 1);
  errno = saved;
}

void InstallInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_sigint_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace

SignalActor::SignalActor(const base::Context& ctx) {
  InstallInterruptHandler();
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

base::Error SignalActor::Execute() {
  while (!ctx_.Done()) {
    pollfd p{g_sigint_pipe[0], POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0 && (p.revents & POLLIN)) {
      char c;
      if (::read(g_sigint_pipe[0], &c, 1) == 1) return base::New("received signal interrupt");
    }
  }
  return ctx_.Err();
}

void SignalActor::Interrupt(const base::Error&) { cancel_(); }

void SignalActor::RaiseInterrupt() { ::kill(::getpid(), SIGINT); }

InterruptWatch::InterruptWatch(const base::Context& parent) {
  InstallInterruptHandler();
  auto [c, cancel] = base::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
  try {
    thread_ = std::thread([this] {
      while (!stop_.load() && !ctx_.Done()) {
        pollfd p{g_sigint_pipe[0], POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        char c;
        if (r > 0 && (p.revents & POLLIN) && ::read(g_sigint_pipe[0], &c, 1) == 1) {
          interrupted_ = true;
          cancel_();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // Without the watch, SIGINT stays pending for the group's SignalActor.
  }
}

InterruptWatch::~InterruptWatch() { StopWatching(); }

void InterruptWatch::StopWatching() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// ---- health listener -------------------------------------------------------

struct HealthListener::State {
  int64_t port;
  HealthOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  MHD_Daemon* daemon = nullptr;

  // The open connections (MHD's thread adds and removes them, the reaper
  // ends those over the time limit). Under conns_mu.
  struct Open {
    int fd;
    ino_t ino;  // the socket fd was when accepted
    // Since when the connection's request and answer are due: accepted.
    std::chrono::steady_clock::time_point since;
    // Its one answer is on its way (MHD closes the connection once it has
    // gone): it may not be closed for another meanwhile.
    bool answering = false;
    // Its answer has gone out; the connection is closing and is exempt from
    // nothing any more.
    bool answered = false;
    bool ended = false;
  };
  std::mutex conns_mu;
  std::vector<Open*> conns;

  // Ends a connection: MHD sees its socket close and lets it go.
  static void EndLocked(Open* o) {
    if (o->ended) return;
    o->ended = true;
    struct stat st {};
    if (::fstat(o->fd, &st) == 0 && st.st_ino == o->ino) ::shutdown(o->fd, SHUT_RDWR);
  }
  // Whether bytes have come that MHD has not read yet: a request arriving
  // (MHD reads and answers what it reads in one go, so a probe's head is
  // either unread here or already answered).
  static bool Unread(const Open* o) {
    int n = 0;
    return ::ioctl(o->fd, FIONREAD, &n) == 0 && n > 0;
  }
};

namespace {

using HealthState = HealthListener::State;

HealthState::Open* OpenOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<HealthState::Open*>(info->socket_context) : nullptr;
}

// A new connection is recorded; when it is one too many, the one that has
// waited longest for its request to come whole gives its place up: idle,
// half a head, or a head whose body has not all come. Never one whose
// answer is on its way, nor one whose bytes have come and wait to be read
// before its answer; once answered (each connection gets one answer), a
// connection is exempt from nothing.
void OnConnection(void* cls, MHD_Connection* conn, void** socket_context, MHD_ConnectionNotificationCode toe) {
  auto* st = static_cast<HealthState*>(cls);
  std::lock_guard<std::mutex> lk(st->conns_mu);
  if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* o = static_cast<HealthState::Open*>(*socket_context);
    if (o == nullptr) return;
    st->conns.erase(std::remove(st->conns.begin(), st->conns.end(), o), st->conns.end());
    delete o;
    *socket_context = nullptr;
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  auto* o = new HealthState::Open{info->connect_fd, 0, std::chrono::steady_clock::now()};
  struct stat sb {};
  if (::fstat(o->fd, &sb) == 0) o->ino = sb.st_ino;
  *socket_context = o;
  st->conns.push_back(o);
  size_t live = 0;
  for (auto* c : st->conns) live += c->ended ? 0 : 1;
  if (live <= static_cast<size_t>(st->opts.MaxConnections)) return;
  HealthState::Open* oldest = nullptr;
  for (auto* c : st->conns) {
    if (c == o || c->ended || (oldest != nullptr && c->since >= oldest->since)) continue;
    if (c->answered || (!c->answering && !HealthState::Unread(c))) oldest = c;
  }
  if (oldest != nullptr) HealthState::EndLocked(oldest);
}

// The answer is out (or the request ended without one): the connection
// closes.
void OnCompleted(void* cls, MHD_Connection* conn, void**, MHD_RequestTerminationCode) {
  auto* st = static_cast<HealthState*>(cls);
  std::lock_guard<std::mutex> lk(st->conns_mu);
  if (auto* o = OpenOf(conn)) {
    o->answering = false;
    o->answered = true;
  }
}

MHD_Result Answer(void* cls, MHD_Connection* conn, const char* url, const char*, const char*, const char*,
                  size_t* upload_size, void** state) {
  // Request bodies are read and dropped; the answer goes out once they are in.
  if (*state == nullptr) {
    static int marker;
    *state = &marker;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  {
    auto* st = static_cast<HealthState*>(cls);
    std::lock_guard<std::mutex> lk(st->conns_mu);
    if (auto* o = OpenOf(conn)) o->answering = true;
  }
  std::string_view path(url);
  bool known = path == "/ready" || path == "/liveness";
  MHD_Response* resp;
  if (known) {
    resp = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(resp, "Content-Type", "application/json");
  } else {
    static const char kNotFound[] = "404 page not found\n";
    resp = MHD_create_response_from_buffer(sizeof kNotFound - 1, const_cast<char*>(kNotFound), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(resp, "Content-Type", "text/plain; charset=utf-8");
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  }
  // One answer per connection: a probe needs no more, and requests sent
  // one after the other without reading the answers hold nothing.
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result r = MHD_queue_response(conn, known ? MHD_HTTP_OK : MHD_HTTP_NOT_FOUND, resp);
  MHD_destroy_response(resp);
  return r;
}

}  // namespace

HealthListener::HealthListener(int64_t port, HealthOptions opts) : st_(std::make_shared<State>()) {
  st_->port = port;
  st_->opts = opts;
}

HealthListener::~HealthListener() { Interrupt(nullptr); }

base::Error HealthListener::Execute() {
  if (st_->port < 0 || st_->port > 65535) {
    return base::Errorf("listen tcp: address %d: invalid port", st_->port);
  }
  // One polling thread serves every connection. MHD itself admits more than
  // the limit, so that a new connection is taken and the one waiting longest
  // for a head makes room (OnConnection). MHD's own error lines (one per
  // connection closed before its request was in) stay off standard error,
  // where the gateway's log goes: failures to start come back as the error.
  auto start = [this](unsigned extra) {
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | extra;
    return MHD_start_daemon(flags, static_cast<uint16_t>(st_->port), nullptr, nullptr, &Answer, st_.get(),
                            MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_CONNECTION_LIMIT,
                            static_cast<unsigned>(2 * st_->opts.MaxConnections + 16), MHD_OPTION_NOTIFY_CONNECTION,
                            &OnConnection, st_.get(), MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, st_.get(),
                            MHD_OPTION_END);
  };
  MHD_Daemon* d = start(MHD_USE_DUAL_STACK);
  // No IPv6 on this host: every IPv4 interface.
  if (!d) d = start(0);
  if (!d) return base::Errorf("listen tcp :%d: bind: address already in use or not available", st_->port);
  std::unique_lock<std::mutex> lk(st_->mu);
  st_->daemon = d;
  // Until the stop: connections whose request (head and body) and answer
  // have not gone through within the head limit (since they were accepted)
  // end.
  auto period = std::clamp<std::chrono::milliseconds>(st_->opts.HeadLimit / 4, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(250));
  while (!st_->cv.wait_for(lk, period, [&] { return st_->stopped; })) {
    auto late = std::chrono::steady_clock::now() - st_->opts.HeadLimit;
    std::lock_guard<std::mutex> g(st_->conns_mu);
    for (auto* o : st_->conns)
      if (o->since <= late) State::EndLocked(o);
  }
  st_->daemon = nullptr;
  lk.unlock();
  MHD_stop_daemon(d);
  std::lock_guard<std::mutex> g(st_->conns_mu);
  for (auto* o : st_->conns) delete o;
  st_->conns.clear();
  return base::New("http: Server closed");
}

void HealthListener::Interrupt(const base::Error&) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->stopped = true;
  st_->cv.notify_all();
}

}  // namespace internal::rungroup
