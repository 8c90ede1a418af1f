#include "zarvo-provider/provider.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"
#include "rpccodec/rpccodec.h"
#include "service-support/internal/rand/rand.h"
#include "zarvo-provider/internal/client/client.h"
#include "zarvo-provider/internal/listener/listener.h"
#include "zarvo-provider/internal/resource/resource.h"
#include "zarvo-provider/types/types.h"
#include "zwirlo/zwirlo.h"

namespace zarvoprovider {

namespace listener = internal::listener;
using internal::client::Client;
using ClientPtr = std::shared_ptr<Client>;

base::Error Validate(const Config* c) {
  if (!c) return base::New("failed to initialize ZARVO provider: missing config");
  if (c->Service.empty()) return base::New("failed to initialize ZARVO provider: missing Service");
  if (auto err = internal::resource::Validate(c->Resource))
    return base::Errorf("failed to initialize ZARVO provider: %w", err);
  if (!c->QORVConfig) return base::New("failed to initialize ZARVO provider: QORVConfig must be provided");
  if (!c->Logger) return base::New("failed to initialize ZARVO provider: Logger must be provided");
  return {};
}

std::optional<base::Duration> RehandshakePeriod(base::SystemTime now, base::SystemTime expiry) {
  if (expiry.time_since_epoch().count() == 0 || expiry < now) return std::nullopt;
  double left = std::chrono::duration<double>(expiry - now).count();
  auto secs = static_cast<int64_t>(left * 0.9);
  // A session about to expire is renewed after one second, not in a busy loop.
  if (secs < 1) secs = 1;
  return std::chrono::seconds(secs);
}

namespace {

// Body of Provider.Connect.
struct ConnectRequest {
  std::string Capability;
  std::map<std::string, std::string> Meta;
  std::string Severity;
  std::string Message;
  CODEC_FIELDS(ConnectRequest, CODEC_F(Capability), CODEC_F(Meta), CODEC_F(Severity), CODEC_F(Message))
};
struct ConnectResponse {
  bool Success = false;
  CODEC_FIELDS(ConnectResponse, CODEC_F(Success))
};
// Body of Provider.Disconnect.
struct DisconnectRequest {
  bool NoRetry = false;
  int64_t Backoff = 0;  // nanoseconds
  std::string Reason;
  CODEC_FIELDS(DisconnectRequest, CODEC_F(NoRetry), CODEC_F(Backoff), CODEC_F(Reason))
};
using DisconnectResponse = rpccodec::EmptyBody;

enum class Action { Default = 0, Rehandshake = 1, Disconnect = 2 };

const char* ActionStr(Action a) {
  switch (a) {
    case Action::Default:
      return "actionDefault";
    case Action::Rehandshake:
      return "actionRehandshake";
    case Action::Disconnect:
      return "actionDisconnect";
  }
  return "unknown action";
}

// Reconnect jitter draws from the process-wide generator seeded at start.
uint32_t Rand32() { return servicesupport::rand::Uint32(); }

base::SystemTime Now() { return base::SystemTime(std::chrono::system_clock::now()); }

base::SystemTime ToSystem(const codec::Time& t) {
  if (t.IsZero()) return base::SystemTime{};
  auto r = t.ToSystem();
  return r.ok() ? *r : base::SystemTime{};
}

struct Handler {
  listener::Provider provider;
  std::shared_ptr<net::Listener> listener;
  const void* id = nullptr;  // the inner listener, to tell registrations apart
};

struct HandlerTable {
  std::shared_mutex mu;
  std::map<std::string, Handler> handlers;
};

class Provider;

// A broker stream being served, from its acceptance to its hand-over or its
// end. While it waits for a request of which no byte has arrived, or one
// that has not come whole within the stall limit, it holds its place only
// until a newer stream needs one.
struct ServingStream {
  // Waiting for a request, reading one (a byte of it has come), serving one
  // (it came whole), or reset to make room for a newer stream.
  enum : int { kWaiting = 0, kReading = 1, kYielded = 2, kServing = 3 };
  explicit ServingStream(std::shared_ptr<net::Conn> s)
      : stream(std::move(s)), multiplexed(std::dynamic_pointer_cast<zwirlo::Stream>(stream)) {}
  const std::shared_ptr<net::Conn> stream;
  const std::shared_ptr<zwirlo::Stream> multiplexed;  // stream, when it is a multiplexer's (else null)
  std::atomic<int> state{kWaiting};
  // Since when it waits for its next request, and the bytes the stream had
  // received then (under Provider::serving_mu_).
  std::chrono::steady_clock::time_point waiting_since;
  uint64_t received_then = 0;

  // Whether a byte of its next request has come, whether its thread has
  // read it yet or not (on a busy machine that thread may not have run).
  bool InputCame() const { return multiplexed && multiplexed->BytesReceived() > received_then; }

  // The request has come whole: the stream keeps its place while it is
  // served. False when it gave its place away first.
  bool Serving() {
    int s = state.load();
    while (s != kYielded && !state.compare_exchange_weak(s, kServing)) {
    }
    return s != kYielded;
  }
};

const base::Error ErrYielded = base::New("broker stream gave its place to a newer one");

// The stream as the request reader reads it: the first byte of a request
// ends the wait, unless the stream has given its place away meanwhile (then
// the read fails: the stream is being reset).
class RequestReader final : public net::Conn {
 public:
  explicit RequestReader(std::shared_ptr<ServingStream> s) : s_(std::move(s)), c_(*s_->stream) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = c_.Read(buf, n);
    if (r.ok() && *r > 0) {
      int waiting = ServingStream::kWaiting;
      if (!s_->state.compare_exchange_strong(waiting, ServingStream::kReading) &&
          waiting == ServingStream::kYielded)
        return ErrYielded;
    }
    return r;
  }
  base::Result<size_t> Write(std::string_view data) override { return c_.Write(data); }
  base::Result<size_t> WriteV(std::string_view a, std::string_view b) override { return c_.WriteV(a, b); }
  base::Error Close() override { return c_.Close(); }
  base::Error CloseWrite() override { return c_.CloseWrite(); }
  net::Addr LocalAddr() const override { return c_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_.RemoteAddr(); }
  base::Error SetDeadline(net::Deadline t) override { return c_.SetDeadline(t); }
  base::Error SetReadDeadline(net::Deadline t) override { return c_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(net::Deadline t) override { return c_.SetWriteDeadline(t); }

 private:
  std::shared_ptr<ServingStream> s_;
  net::Conn& c_;
};

// One run of the state loop, from Start to Stop.
class Run {
 public:
  struct Event {
    enum Kind { Status, LastErr, Act, State, Err, Wake } kind = Wake;
    Action action = Action::Default;
    std::string state;
    base::Error err;
    ClientPtr client;                    // with State "connected"
    types::HandshakeResponse handshake;  // with State "connected"
    std::promise<void> taken;
    std::promise<std::string> status;
    std::promise<TimeError> last;
  };

  explicit Run(Provider* p);
  ~Run();
  void Begin();
  void Cancel() { cancel_(); }
  bool Finished() const { return finished_.load(); }
  void Join() {
    if (loop_.joinable()) loop_.join();
  }

  // Hands an event to the loop and waits until the loop takes it.
  void Send(std::shared_ptr<Event> ev) {
    auto f = ev->taken.get_future();
    Post(std::move(ev));
    f.wait();
  }
  void Post(std::shared_ptr<Event> ev) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(ev));
    cv_.notify_one();
  }
  void Report(const std::string& state) {
    auto ev = std::make_shared<Event>();
    ev->kind = Event::State;
    ev->state = state;
    Send(ev);
  }
  void ReportErr(base::Error err) {
    auto ev = std::make_shared<Event>();
    ev->kind = Event::Err;
    ev->err = std::move(err);
    Send(ev);
  }

 private:
  void Loop();
  void Handle(Event& ev);
  void Transition(Event& ev);
  void StartWorker(std::function<void()> fn);
  void Rehandshake();
  void TickerReset(const codec::Time& expiry);

  Provider* p_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::DoneRegistration wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Event>> events_;
  std::thread loop_;
  std::thread worker_;
  std::atomic<bool> finished_{false};

  // Loop-owned.
  std::string state_ = kStatusDisconnected;
  TimeError last_;
  ClientPtr client_;
  bool ticker_on_ = true;
  base::Duration period_ = std::chrono::hours(1);
  std::chrono::steady_clock::time_point next_tick_;
  // A re-handshake asked for while not connected: done once connected, so a
  // capability or metadata change made while connecting is never left unsent.
  bool pending_rehandshake_ = false;
};

class Provider final : public ZARVOProvider {
 public:
  explicit Provider(std::shared_ptr<Config> c)
      : config_(std::move(c)),
        logger_(config_->Logger->Named("zarvo-provider")),
        handlers_(std::make_shared<HandlerTable>()),
        refusals_{base::BurstLog(RefusalLog(logger_, kRefusalWhy[0])),
                  base::BurstLog(RefusalLog(logger_, kRefusalWhy[1]))},
        yields_{base::BurstLog(YieldLog(logger_, kYieldWhat[0])), base::BurstLog(YieldLog(logger_, kYieldWhat[1]))} {}
  ~Provider() override;

  void AddMeta(const std::vector<Meta>& pairs) override;
  void DeleteMeta(const std::vector<std::string>& keys) override;
  std::map<std::string, std::string> GetMeta() override;
  std::pair<base::SystemTime, base::Error> LastError() override;
  base::Result<std::shared_ptr<net::Listener>> Listen(const std::string& capability) override;
  std::string SessionStatus() override;
  base::Error Start() override;
  base::Error Stop() override;
  base::Error UpdateConfig(std::shared_ptr<Config> config) override;
  void UpdateMeta(const std::map<std::string, std::string>& meta) override;

  // Used by the run.
  base::Error DoAction(Action a);
  base::Result<ClientPtr> Connect(const base::Context& ctx);
  base::Result<types::HandshakeResponse> Handshake(const base::Context& ctx, const ClientPtr& c);
  base::Error HandleSession(const base::Context& ctx, const ClientPtr& c);
  base::Error Wait(const base::Context& ctx);
  void BackoffReset() {
    std::lock_guard<std::mutex> l(backoff_mu_);
    no_retry_ = false;
    backoff_ = base::Duration{0};
  }
  const zeftlog::LoggerPtr& logger() const { return logger_; }

 private:
  std::pair<base::Duration, bool> BackoffDuration();
  // Gives a newly accepted stream a place among those being served: a free
  // one, or that of the stream waiting longest for a request of which no
  // byte has come or which has not come whole within stall_limit (that
  // stream is reset). False when every place is held by a stream receiving
  // a request within the stall limit, serving one or being handed over.
  bool TakePlace(const std::shared_ptr<ServingStream>& s, int limit, base::Duration stall_limit);
  void LeavePlace(const std::shared_ptr<ServingStream>& s);
  void HandleConnection(const base::Context& ctx, const std::shared_ptr<ServingStream>& s);
  base::Error OnConnect(const ConnectRequest& req, ConnectResponse* resp,
                        std::function<void(std::shared_ptr<net::Conn>)>* hijack);
  base::Error OnDisconnect(const DisconnectRequest& req);
  // Runs fn on a task that the destructor waits for; false (fn not run) when
  // no thread could be started.
  bool Spawn(std::function<void()> fn);
  // A broker stream beyond the limit (why 0), or one no thread could serve (1).
  void Refuse(const std::shared_ptr<net::Conn>& stream, int why);

  std::shared_mutex config_mu_;
  std::shared_ptr<Config> config_;
  const zeftlog::LoggerPtr logger_;
  std::shared_ptr<HandlerTable> handlers_;
  std::mutex backoff_mu_;
  bool no_retry_ = false;
  base::Duration backoff_{0};
  std::shared_mutex meta_mu_;
  std::map<std::string, std::string> meta_;
  std::mutex running_mu_;
  bool running_ = false;
  std::shared_ptr<Run> run_;
  std::vector<std::shared_ptr<Run>> old_runs_;

  // Tasks serving broker streams and Disconnect timers.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
  bool closing_ = false;
  bool disconnect_pending_ = false;  // under tasks_mu_
  // Broker streams being served (not yet handed over), each with a thread of
  // its own; refusals of streams beyond the limit and streams that gave
  // their place up, for one log line per burst.
  std::mutex serving_mu_;
  std::condition_variable serving_cv_;
  std::vector<std::shared_ptr<ServingStream>> serving_;
  // One burst log per reason, so that each line counts one: the reasons a
  // stream is refused for, and the streams that give their place.
  static constexpr const char* kRefusalWhy[2] = {"too many open streams", "no thread available"};
  static constexpr const char* kYieldWhat[2] = {"silent broker streams gave their place to new ones",
                                                "stalled broker streams gave their place to new ones"};
  static std::function<void(int64_t)> RefusalLog(const zeftlog::LoggerPtr& log, const char* why) {
    return [log, why](int64_t n) { log->Warn("refusing broker streams", "reason", why, "refused", n); };
  }
  static std::function<void(int64_t)> YieldLog(const zeftlog::LoggerPtr& log, const char* what) {
    return [log, what](int64_t n) { log->Warn(what, "yielded", n); };
  }
  base::BurstLog refusals_[2], yields_[2];
};

// ---------------------------------------------------------------------------
// Run

Run::Run(Provider* p) : p_(p) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  last_ = NewTimeError(base::Error{});
  next_tick_ = std::chrono::steady_clock::now() + period_;
}

Run::~Run() {
  cancel_();
  Join();
  if (worker_.joinable()) worker_.join();
}

void Run::Begin() {
  wake_ = ctx_.OnDone([this] {
    auto ev = std::make_shared<Event>();
    ev->kind = Event::Wake;
    Post(ev);
  });
  loop_ = std::thread([this] { Loop(); });
  Report(kStatusConnecting);
}

void Run::Loop() {
  for (;;) {
    std::shared_ptr<Event> ev;
    bool tick = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        if (!events_.empty()) {
          ev = events_.front();
          events_.pop_front();
          break;
        }
        if (state_ == kStatusDisconnected && ctx_.Done()) break;
        if (ticker_on_ && std::chrono::steady_clock::now() >= next_tick_) {
          tick = true;
          break;
        }
        if (ticker_on_)
          cv_.wait_until(l, next_tick_);
        else
          cv_.wait(l);
      }
    }
    if (!ev && !tick) break;
    if (tick) {
      next_tick_ = std::chrono::steady_clock::now() + period_;
      Event t;
      t.kind = Event::Act;
      t.action = Action::Rehandshake;
      Handle(t);
      continue;
    }
    ev->taken.set_value();
    Handle(*ev);
  }
  if (worker_.joinable()) worker_.join();
  wake_.Release();
  finished_ = true;
}

void Run::Handle(Event& ev) {
  switch (ev.kind) {
    case Event::Status:
      ev.status.set_value(state_);
      break;
    case Event::LastErr:
      ev.last.set_value(last_);
      break;
    case Event::Err:
      last_ = NewTimeError(ev.err);
      break;
    case Event::State:
      Transition(ev);
      break;
    case Event::Act:
      if (state_ != kStatusConnected) {
        if (ev.action == Action::Rehandshake && state_ != kStatusDisconnected) pending_rehandshake_ = true;
        break;
      }
      if (ev.action == Action::Rehandshake) {
        Rehandshake();
      } else if (ev.action == Action::Disconnect) {
        if (client_) client_->Close();
      }
      break;
    case Event::Wake:
      break;
  }
}

void Run::TickerReset(const codec::Time& expiry) {
  auto period = RehandshakePeriod(Now(), ToSystem(expiry));
  if (!period) return;
  period_ = *period;
  next_tick_ = std::chrono::steady_clock::now() + period_;
}

base::Error AuthenticationError(const types::HandshakeResponse& r) {
  return base::New("authentication failed: " + (r.Reason.empty() ? std::string("no reason given") : r.Reason));
}

void Run::Rehandshake() {
  pending_rehandshake_ = false;
  auto r = p_->Handshake(ctx_, client_);
  if (!r.ok()) {
    last_ = NewTimeError(r.error());
    return;
  }
  if (!r->Authenticated) last_ = NewTimeError(AuthenticationError(*r));
  TickerReset(r->Expiry);
}

void Run::StartWorker(std::function<void()> fn) {
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread(std::move(fn));
}

void Run::Transition(Event& ev) {
  const std::string& s = ev.state;
  if (s == kStatusConnecting) {
    pending_rehandshake_ = false;
    StartWorker([this] {
      auto c = p_->Connect(ctx_);
      if (!c.ok()) {
        ReportErr(c.error());
        Report(kStatusWaiting);
        return;
      }
      auto h = p_->Handshake(ctx_, *c);
      if (!h.ok()) {
        ReportErr(h.error());
        Report(kStatusWaiting);
        return;
      }
      auto ev = std::make_shared<Event>();
      ev->kind = Event::State;
      ev->state = kStatusConnected;
      ev->client = *c;
      ev->handshake = *h;
      Send(ev);
    });
    state_ = kStatusConnecting;
  } else if (s == kStatusConnected) {
    last_ = NewTimeError(base::Error{});
    if (!ev.handshake.Authenticated) last_ = NewTimeError(AuthenticationError(ev.handshake));
    p_->BackoffReset();
    client_ = ev.client;
    TickerReset(ev.handshake.Expiry);
    auto c = client_;
    StartWorker([this, c] {
      base::Error err = p_->HandleSession(ctx_, c);
      ReportErr(err);
      Report(kStatusWaiting);
    });
    state_ = kStatusConnected;
    if (pending_rehandshake_) Rehandshake();
  } else if (s == kStatusWaiting) {
    client_.reset();
    StartWorker([this] {
      base::Error err = p_->Wait(ctx_);
      Report(err ? kStatusDisconnected : kStatusConnecting);
    });
    state_ = kStatusWaiting;
  } else if (s == kStatusDisconnected) {
    p_->BackoffReset();
    ticker_on_ = false;
    state_ = kStatusDisconnected;
  }
}

// ---------------------------------------------------------------------------
// Provider operations

Provider::~Provider() {
  Stop();
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard<std::mutex> l(running_mu_);
    runs = std::move(old_runs_);
  }
  for (auto& r : runs) r->Join();
  runs.clear();
  std::unique_lock<std::mutex> l(tasks_mu_);
  closing_ = true;
  tasks_cv_.notify_all();
  tasks_cv_.wait(l, [&] { return tasks_ == 0; });
}

bool Provider::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    ++tasks_;
  }
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> l(tasks_mu_);
      if (--tasks_ == 0) tasks_cv_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> l(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
    return false;
  }
}

// Resets a stream (rather than half-closing it), so that nothing the broker
// still sends on it is kept.
void ResetStream(const std::shared_ptr<net::Conn>& stream) {
  if (auto z = std::dynamic_pointer_cast<zwirlo::Stream>(stream)) {
    z->Reset();
  } else {
    stream->Close();
  }
}

void Provider::Refuse(const std::shared_ptr<net::Conn>& stream, int why) {
  ResetStream(stream);
  if (int64_t refused = refusals_[why].Note()) {
    logger_->Warn("refusing broker streams", "reason", kRefusalWhy[why], "refused", refused);
  }
}

bool Provider::TakePlace(const std::shared_ptr<ServingStream>& s, int limit, base::Duration stall_limit) {
  std::shared_ptr<ServingStream> yielded;
  bool stalled = false;
  {
    std::lock_guard<std::mutex> l(serving_mu_);
    while (static_cast<int>(serving_.size()) >= limit) {
      // The stream that has waited longest for a request: one of which no
      // byte has come, or one still unfinished after the stall limit.
      auto stalled_before = std::chrono::steady_clock::now() -
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(stall_limit);
      std::shared_ptr<ServingStream> oldest;
      int oldest_state = ServingStream::kWaiting;
      bool oldest_reading = false;
      for (const auto& o : serving_) {
        int st = o->state.load();
        // A request whose bytes have come is being read, read by its
        // thread yet or not.
        bool reading = st == ServingStream::kReading || (st == ServingStream::kWaiting && o->InputCame());
        bool may_yield = (st == ServingStream::kWaiting && !reading) || (reading && o->waiting_since <= stalled_before);
        if (may_yield && (!oldest || o->waiting_since < oldest->waiting_since)) {
          oldest = o;
          oldest_state = st;
          oldest_reading = reading;
        }
      }
      if (!oldest) return false;
      // Lost only to a byte or the end of a request arriving just now: look again.
      if (oldest->state.compare_exchange_strong(oldest_state, ServingStream::kYielded)) {
        yielded = oldest;
        stalled = oldest_reading;
        break;
      }
    }
    if (!yielded) {
      s->waiting_since = std::chrono::steady_clock::now();
      serving_.push_back(s);
      return true;
    }
  }
  // The stream giving up its place is reset; its thread ends at once, and
  // the place is taken when it has (so that no more threads serve streams
  // than there are places). That thread only waits for its stream's bytes,
  // never in a call; the wait for it is bounded all the same, and long
  // enough for a thread of a loaded machine to be run: the stream reset
  // for this one is gone already.
  ResetStream(yielded->stream);
  const int kind = stalled ? 1 : 0;
  if (int64_t n = yields_[kind].Note()) logger_->Warn(kYieldWhat[kind], "yielded", n);
  std::unique_lock<std::mutex> l(serving_mu_);
  serving_cv_.wait_for(l, std::chrono::seconds(5), [&] {
    return std::find(serving_.begin(), serving_.end(), yielded) == serving_.end();
  });
  if (static_cast<int>(serving_.size()) >= limit) return false;
  s->waiting_since = std::chrono::steady_clock::now();
  serving_.push_back(s);
  return true;
}

void Provider::LeavePlace(const std::shared_ptr<ServingStream>& s) {
  std::lock_guard<std::mutex> l(serving_mu_);
  auto it = std::find(serving_.begin(), serving_.end(), s);
  if (it != serving_.end()) serving_.erase(it);
  serving_cv_.notify_all();
}

base::Error Provider::DoAction(Action a) {
  std::lock_guard<std::mutex> l(running_mu_);
  if (!running_) {
    logger_->Warn("action not triggered", "action", ActionStr(a), "reason", "provider isn't running");
    return ErrProviderNotRunning;
  }
  auto ev = std::make_shared<Run::Event>();
  ev->kind = Run::Event::Act;
  ev->action = a;
  run_->Send(ev);
  return {};
}

void Provider::AddMeta(const std::vector<Meta>& pairs) {
  {
    std::unique_lock<std::shared_mutex> l(meta_mu_);
    for (const auto& m : pairs) meta_[m.Key] = m.Value;
  }
  DoAction(Action::Rehandshake);
}

void Provider::DeleteMeta(const std::vector<std::string>& keys) {
  {
    std::unique_lock<std::shared_mutex> l(meta_mu_);
    for (const auto& k : keys) meta_.erase(k);
  }
  DoAction(Action::Rehandshake);
}

std::map<std::string, std::string> Provider::GetMeta() {
  std::shared_lock<std::shared_mutex> l(meta_mu_);
  return meta_;
}

void Provider::UpdateMeta(const std::map<std::string, std::string>& meta) {
  {
    std::unique_lock<std::shared_mutex> l(meta_mu_);
    meta_ = meta;
  }
  DoAction(Action::Rehandshake);
}

std::pair<base::SystemTime, base::Error> Provider::LastError() {
  std::lock_guard<std::mutex> l(running_mu_);
  if (!running_) return {Now(), ErrProviderNotStarted};
  auto ev = std::make_shared<Run::Event>();
  ev->kind = Run::Event::LastErr;
  auto f = ev->last.get_future();
  run_->Post(ev);
  TimeError te = f.get();
  return {te.Time, te.Err};
}

std::string Provider::SessionStatus() {
  std::lock_guard<std::mutex> l(running_mu_);
  if (!running_) return kStatusDisconnected;
  auto ev = std::make_shared<Run::Event>();
  ev->kind = Run::Event::Status;
  auto f = ev->status.get_future();
  run_->Post(ev);
  return f.get();
}

base::Result<std::shared_ptr<net::Listener>> Provider::Listen(const std::string& capability) {
  {
    std::shared_lock<std::shared_mutex> l(handlers_->mu);
    auto it = handlers_->handlers.find(capability);
    if (it != handlers_->handlers.end()) return it->second.listener;
  }
  std::shared_ptr<net::Listener> wrapped;
  {
    std::unique_lock<std::shared_mutex> l(handlers_->mu);
    auto it = handlers_->handlers.find(capability);
    if (it != handlers_->handlers.end()) return it->second.listener;
    auto [push, inner] = listener::New(capability);
    const void* id = inner.get();
    std::weak_ptr<HandlerTable> table = handlers_;
    wrapped = listener::WithCloseCallback(inner, [table, capability, id] {
      auto t = table.lock();
      if (!t) return;
      std::unique_lock<std::shared_mutex> l(t->mu);
      auto it = t->handlers.find(capability);
      if (it != t->handlers.end() && it->second.id == id) t->handlers.erase(it);
    });
    handlers_->handlers[capability] = Handler{push, wrapped, id};
  }
  DoAction(Action::Rehandshake);
  return wrapped;
}

base::Error Provider::Start() {
  std::lock_guard<std::mutex> l(running_mu_);
  if (running_) return {};
  logger_->Info("starting");
  running_ = true;
  // Runs that have wound down are dropped; the others are joined at the end.
  std::erase_if(old_runs_, [](const std::shared_ptr<Run>& r) {
    if (!r->Finished()) return false;
    r->Join();
    return true;
  });
  run_ = std::make_shared<Run>(this);
  old_runs_.push_back(run_);
  run_->Begin();
  return {};
}

base::Error Provider::Stop() {
  std::lock_guard<std::mutex> l(running_mu_);
  if (!running_) return {};
  logger_->Info("stopping");
  run_->Cancel();
  running_ = false;
  run_.reset();
  return {};
}

base::Error Provider::UpdateConfig(std::shared_ptr<Config> config) {
  std::unique_lock<std::shared_mutex> l(config_mu_);
  if (auto err = Validate(config.get())) return err;
  config_ = std::move(config);
  return {};
}

// ---------------------------------------------------------------------------
// Reconnect delay

std::pair<base::Duration, bool> Provider::BackoffDuration() {
  bool no_retry;
  base::Duration backoff;
  {
    std::lock_guard<std::mutex> l(backoff_mu_);
    no_retry = no_retry_;
    backoff = backoff_;
  }
  base::Duration test;
  {
    std::shared_lock<std::shared_mutex> l(config_mu_);
    test = config_->TestBackoff;
  }
  if (test.count() != 0) return {test, no_retry};
  if (no_retry) return {base::Duration{0}, true};
  if (backoff.count() != 0) return {backoff, false};
  return {std::chrono::seconds(10), false};
}

base::Error Provider::Wait(const base::Context& ctx) {
  auto [delay, no_retry] = BackoffDuration();
  if (no_retry) return ErrRetryDisabled;
  if (delay.count() <= 0) {
    ctx.Wait();
    return ctx.Err();
  }
  // The broker may name any delay, up to the largest duration: the jitter
  // saturates instead of wrapping round (and so does SleepFor).
  base::Duration jitter(static_cast<int64_t>(Rand32()) % delay.count());
  base::Duration wait = delay > base::Duration::max() - jitter ? base::Duration::max() : delay + jitter;
  logger_->Debug("backing off", "seconds", std::chrono::duration<double>(wait).count());
  if (!ctx.SleepFor(wait)) return ctx.Err();
  return {};
}

// ---------------------------------------------------------------------------
// Broker session

base::Result<ClientPtr> Provider::Connect(const base::Context& ctx) {
  qorvsdk::tlsclient::ConfigPtr tls;
  std::string address;
  {
    std::shared_lock<std::shared_mutex> l(config_mu_);
    tls = config_->QORVConfig->ZARVOTLSConfig();
    address = config_->QORVConfig->ZARVOAddress();
  }
  if (tls && tls->insecure_skip_verify)
    logger_->Warn("the broker's TLS certificate is not verified (QORV_ZARVO_TLS=insecure)", "address", address);
  internal::client::DialOpts opts;
  opts.Dialer = std::make_shared<internal::client::dialer::tcp::Dialer>(tls);
  zeftlog::StandardLoggerOptions so;
  // The multiplexer's lines begin with their date and time: the level
  // marker behind it ("[WARN]", "[ERR]") gives the line its level.
  so.InferLevels = true;
  so.InferLevelsWithTimestamp = true;
  opts.LogOutput = logger_->StandardWriter(so);
  auto c = internal::client::DialOptsContext(ctx, address, opts);
  if (!c.ok()) {
    logger_->Error("failed to dial ZARVO endpoint", "error", c.error());
    return c.error();
  }
  return *c;
}

base::Result<types::HandshakeResponse> Provider::Handshake(const base::Context& ctx, const ClientPtr& c) {
  auto fail = [&](base::Error err) -> base::Result<types::HandshakeResponse> {
    logger_->Error("handshake failed", "error", err);
    return err;
  };
  types::HandshakeRequest req;
  {
    std::shared_lock<std::shared_mutex> l(handlers_->mu);
    for (const auto& [name, h] : handlers_->handlers) req.Capabilities[name] = 1;
  }
  base::Result<oauth2::Token> token = base::New("no token");
  {
    std::shared_lock<std::shared_mutex> l(config_mu_);
    req.Service = config_->Service;
    req.Resource = std::make_shared<qorvsdk::clients::cloudshared::models::QuillmarnCloudLocationLink>(config_->Resource);
    token = config_->QORVConfig->Token(ctx);
  }
  if (!token.ok()) {
    c->Close();
    return fail(PrefixError("failed to get access token", token.error()));
  }
  req.AccessToken = token->access_token;
  // A run that is being stopped does not wait for the broker's answer.
  auto reg = ctx.OnDone([c] { c->Close(); });
  std::shared_lock<std::shared_mutex> ml(meta_mu_);
  req.Meta = meta_;
  types::HandshakeResponse resp;
  base::Error err = c->RPC("Session.Handshake", req, &resp);
  reg.Release();
  if (err) {
    c->Close();
    return fail(err);
  }
  if (!resp.SessionID.empty()) logger_->Debug("assigned session ID", "id", resp.SessionID);
  if (!resp.Authenticated) {
    logger_->Warn("authentication failed", "reason", resp.Reason);
    // The next handshake asks for a new token rather than the refused one.
    std::shared_lock<std::shared_mutex> l(config_mu_);
    config_->QORVConfig->TokenRefused(ctx, *token);
  }
  return resp;
}

base::Error Provider::HandleSession(const base::Context& ctx, const ClientPtr& c) {
  auto reg = ctx.OnDone([c] { c->Close(); });
  base::Error err;
  for (;;) {
    auto s = c->Accept();
    if (!s.ok()) {
      err = s.error();
      if (!ctx.Done()) logger_->Error("failed to accept connection", "error", err);
      break;
    }
    logger_->Debug("accepted connection");
    auto stream = *s;
    int limit;
    base::Duration stall_limit;
    {
      std::shared_lock<std::shared_mutex> l(config_mu_);
      limit = config_->MaxBrokerStreams > 0 ? config_->MaxBrokerStreams : kMaxBrokerStreams;
      stall_limit = config_->BrokerStallLimit.count() > 0 ? config_->BrokerStallLimit : kBrokerStallLimit;
    }
    // Each stream is served on a thread of its own until its hand-over; the
    // number of such threads is bounded here. Silent or stalled streams do
    // not keep newer ones out: the one waiting longest gives its place up.
    auto serving = std::make_shared<ServingStream>(stream);
    if (!TakePlace(serving, limit, stall_limit)) {
      Refuse(stream, 0);
      continue;
    }
    if (!Spawn([this, ctx, serving] {
          HandleConnection(ctx, serving);
          LeavePlace(serving);
        })) {
      LeavePlace(serving);
      Refuse(stream, 1);
      continue;
    }
  }
  reg.Release();
  c->Close();
  return err;
}

void Provider::HandleConnection(const base::Context& ctx, const std::shared_ptr<ServingStream>& serving) {
  const std::shared_ptr<net::Conn>& stream = serving->stream;
  std::function<void(std::shared_ptr<net::Conn>)> hijack;
  rpccodec::Server server;
  server.Register<ConnectRequest, ConnectResponse>(
      "Provider.Connect", [&](const ConnectRequest& req, ConnectResponse* resp) {
        if (!serving->Serving()) return base::Error(ErrYielded);
        return OnConnect(req, resp, &hijack);
      });
  server.Register<DisconnectRequest, DisconnectResponse>(
      "Provider.Disconnect", [&](const DisconnectRequest& req, DisconnectResponse*) {
        if (!serving->Serving()) return base::Error(ErrYielded);
        return OnDisconnect(req);
      });
  auto codec = rpccodec::NewCodec(false, false, std::make_shared<RequestReader>(serving));
  codec->SetReadLimits(rpccodec::kBrokerLimits);
  base::Duration timeout;
  {
    std::shared_lock<std::shared_mutex> l(config_mu_);
    timeout = config_->BrokerRequestTimeout.count() > 0 ? config_->BrokerRequestTimeout : kBrokerRequestTimeout;
  }
  for (;;) {
    if (ctx.Done()) break;
    // Each request must arrive whole in time; a stream that stays silent or
    // trickles gives its place back.
    stream->SetReadDeadline(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    base::Error err = server.ServeRequest(*codec);
    // Gave its place to a newer stream, which reset it.
    if (serving->state.load() == ServingStream::kYielded) return;
    if (err) {
      if (base::Is(err, base::ErrEOF)) break;
      if (err.Message().find("closed") == std::string::npos) logger_->Error("RPC error", "error", err);
      if (err.Message().rfind("rpc: server cannot decode request: ", 0) == 0) {
        // No request, no reply: nothing on this stream is worth keeping.
        ResetStream(stream);
      } else {
        // An error reply went out: half-close so the broker can read it,
        // drop what it still sends, and reset the stream if it does not
        // close its side within a second.
        stream->Close();
        auto z = std::dynamic_pointer_cast<zwirlo::Stream>(stream);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char buf[16384];
        while (z && std::chrono::steady_clock::now() < until) {
          auto st = z->State();
          if (st == zwirlo::StreamState::Closed || st == zwirlo::StreamState::Reset) break;
          while (z->Read(buf, sizeof buf).ok()) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ResetStream(stream);
      }
      return;
    }
    if (hijack) {
      stream->SetReadDeadline(net::Deadline{});
      hijack(stream);
      return;
    }
    // Waiting for the next request, as before the first.
    {
      std::lock_guard<std::mutex> l(serving_mu_);
      serving->waiting_since = std::chrono::steady_clock::now();
      if (serving->multiplexed) serving->received_then = serving->multiplexed->BytesReceived();
      serving->state.store(ServingStream::kWaiting);
    }
    logger_->Trace("broker stream waits for its next request");
  }
  stream->Close();
}

base::Error Provider::OnConnect(const ConnectRequest& req, ConnectResponse* resp,
                                std::function<void(std::shared_ptr<net::Conn>)>* hijack) {
  logger_->Debug("connect requested", "capability", req.Capability);
  if (!req.Severity.empty() && !req.Message.empty()) {
    auto level = zeftlog::LevelFromString(req.Severity);
    if (level >= zeftlog::Level::Trace && level <= zeftlog::Level::Error)
      logger_->Log(level, "connect message", "msg", req.Message);
  }
  listener::Provider push;
  {
    std::shared_lock<std::shared_mutex> l(handlers_->mu);
    auto it = handlers_->handlers.find(req.Capability);
    if (it != handlers_->handlers.end()) push = it->second.provider;
  }
  if (!push) {
    logger_->Warn("requested capability not available", "capability", req.Capability);
    return base::New("invalid capability");
  }
  auto logger = logger_;
  *hijack = [push, logger, capability = req.Capability, meta = req.Meta](std::shared_ptr<net::Conn> stream) {
    if (auto err = push(capability, meta, stream)) {
      logger->Error("handler errored", "capability", capability, "error", err);
      stream->Close();
    }
  };
  resp->Success = true;
  return {};
}

base::Error Provider::OnDisconnect(const DisconnectRequest& req) {
  std::string reason = req.Reason.empty() ? "<no reason provided>" : req.Reason;
  logger_->Info("disconnect requested", "retry", !req.NoRetry, "backoff", base::Duration(req.Backoff), "reason",
                reason);
  {
    std::lock_guard<std::mutex> l(backoff_mu_);
    no_retry_ = req.NoRetry;
    backoff_ = base::Duration(req.Backoff);
  }
  // The reply goes out now; the connection is closed a second later (one
  // pending close serves any number of requests).
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    if (disconnect_pending_) return {};
    disconnect_pending_ = true;
  }
  bool started = Spawn([this] {
    {
      std::unique_lock<std::mutex> l(tasks_mu_);
      bool closing = tasks_cv_.wait_for(l, std::chrono::seconds(1), [&] { return closing_; });
      disconnect_pending_ = false;
      if (closing) return;
    }
    DoAction(Action::Disconnect);
  });
  if (!started) {
    std::lock_guard<std::mutex> l(tasks_mu_);
    disconnect_pending_ = false;
  }
  return {};
}

}  // namespace

base::Result<ZARVOProviderPtr> New(std::shared_ptr<Config> config) {
  if (auto err = Validate(config.get())) return err;
  return ZARVOProviderPtr(std::make_shared<Provider>(std::move(config)));
}

}  // namespace zarvoprovider
