#include "internal/rungroup/rungroup.h"

#include <microhttpd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  MHD_Daemon* daemon = nullptr;
};

namespace {

MHD_Result Answer(void*, MHD_Connection* conn, const char* url, const char*, const char*, const char*,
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
  MHD_Result r = MHD_queue_response(conn, known ? MHD_HTTP_OK : MHD_HTTP_NOT_FOUND, resp);
  MHD_destroy_response(resp);
  return r;
}

}  // namespace

HealthListener::HealthListener(int64_t port) : st_(std::make_shared<State>()) { st_->port = port; }

HealthListener::~HealthListener() { Interrupt(nullptr); }

base::Error HealthListener::Execute() {
  if (st_->port < 0 || st_->port > 65535) {
    return base::Errorf("listen tcp: address %d: invalid port", st_->port);
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
  MHD_Daemon* d = MHD_start_daemon(flags | MHD_USE_DUAL_STACK, static_cast<uint16_t>(st_->port), nullptr, nullptr,
                                   &Answer, nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                                   MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_END);
  if (!d) {
    // No IPv6 on this host: every IPv4 interface.
    d = MHD_start_daemon(flags, static_cast<uint16_t>(st_->port), nullptr, nullptr, &Answer, nullptr,
                         MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_END);
  }
  if (!d) return base::Errorf("listen tcp :%d: bind: address already in use or not available", st_->port);
  std::unique_lock<std::mutex> lk(st_->mu);
  if (st_->stopped) {
    lk.unlock();
    MHD_stop_daemon(d);
    return base::New("http: Server closed");
  }
  st_->daemon = d;
  st_->cv.wait(lk, [&] { return st_->stopped; });
  st_->daemon = nullptr;
  lk.unlock();
  MHD_stop_daemon(d);
  return base::New("http: Server closed");
}

void HealthListener::Interrupt(const base::Error&) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->stopped = true;
  st_->cv.notify_all();
}

}  // namespace internal::rungroup
