// One lifecycle call over the capability server's TLS termination, next to
// the same call on a gRPC server that terminates TLS itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <linux/perf_event.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <map>

#include "credentialprovider/builtin/gitlab/gitlab.h"
#include "internal/capabilities/credentialprovider/credentialprovider.h"

namespace cp = internal::capabilities::credentialprovider;
namespace caps = internal::capabilities;
namespace credentials = credentialprovider::proto::credentials;
using credentials::pb::CredentialLifecycleService;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Pki {
  std::string dir;
  Pki() {
    char tmpl[] = "/tmp/capbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::string cmd = std::string("sh ") + TRESK_SOURCE_DIR +
                      "/src/internal/capabilities/credentialprovider/testdata/make_certs.sh " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  // The certificates another process of this benchmark made (not removed).
  explicit Pki(std::string existing) : dir(std::move(existing)), owned(false) {}
  ~Pki() {
    if (owned) std::filesystem::remove_all(dir);
  }
  bool owned = true;
  std::string F(const std::string& n) const { return ReadFile(dir + "/" + n); }
};

std::unique_ptr<CredentialLifecycleService::Stub> Client(const std::string& ca_pem, int port) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ca_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return CredentialLifecycleService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o), args));
}

credentials::ValidateRequest Request() {
  credentials::ValidateRequest req;
  (*(*req.mutable_provider_config()->mutable_fields())["access_token"].mutable_struct_value()->mutable_fields())["token"]
      .set_string_value("glpat");
  return req;
}

// n calls; their median time in microseconds. Failed calls are counted.
double TimedCalls(CredentialLifecycleService::Stub* stub, int n, int* failed) {
  auto req = Request();
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    grpc::ClientContext cc;
    cc.AddMetadata("provider_type", "gitlab");
    cc.set_wait_for_ready(true);
    credentials::ValidateResponse resp;
    auto t0 = std::chrono::steady_clock::now();
    auto st = stub->Validate(&cc, req, &resp);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!st.ok()) ++*failed;
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void RunCalls(benchmark::State& state, CredentialLifecycleService::Stub* stub) {
  auto req = Request();
  for (auto _ : state) {
    grpc::ClientContext cc;
    cc.AddMetadata("provider_type", "gitlab");
    cc.set_wait_for_ready(true);
    credentials::ValidateResponse resp;
    auto st = stub->Validate(&cc, req, &resp);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
}

// Counts what this process and every thread it starts from now on spend:
// system calls, context switches and CPU time. Made before the servers start
// so that their threads are counted; where the kernel refuses (no tracing
// file system, no permission) the counter reads zero.
class ProcessCounter {
 public:
  ProcessCounter(uint32_t type, uint64_t config) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = type;
    a.config = config;
    a.inherit = 1;
    a.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  ~ProcessCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Counts so far, threads still running included.
  double Read() const {
    uint64_t v = 0;
    if (fd_ < 0 || ::read(fd_, &v, sizeof v) != sizeof v) return 0;
    return static_cast<double>(v);
  }
  static uint64_t SyscallTracepoint() {
    std::ifstream f("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    uint64_t id = 0;
    f >> id;
    return id;
  }

 private:
  int fd_ = -1;
};

struct CallCost {
  ProcessCounter syscalls{PERF_TYPE_TRACEPOINT, ProcessCounter::SyscallTracepoint()};
  ProcessCounter switches{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES};
  ProcessCounter cpu_ns{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK};
  struct Sample {
    double syscalls, switches, cpu_us;
  };
  Sample Now() const { return {syscalls.Read(), switches.Read(), cpu_ns.Read() / 1000}; }
};

// The capability server behind a local TCP listener: connections accepted
// there are handed to it as a broker stream would be.
struct CapabilityServerOnTCP {
  std::shared_ptr<net::ChanListener> chan = std::make_shared<net::ChanListener>();
  std::shared_ptr<net::Listener> tcp;
  std::shared_ptr<cp::capabilityHandler> srv;
  std::thread serve, acceptor;
  int port = 0;

  explicit CapabilityServerOnTCP(const Pki& pki) {
    tlsconfig::ServerConfig cfg;
    cfg.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(
        *tlsconfig::CertificateFromPEM(pki.F("server.bundle"), pki.F("server.key")));
    auto listener = chan;
    srv = *cp::NewServer(caps::ListenerFromFunc([listener](const std::string&) -> base::Result<std::shared_ptr<net::Listener>> {
                           return std::shared_ptr<net::Listener>(listener);
                         }),
                         cfg, zeftlog::NewNullLogger());
    serve = std::thread([this] { (void)srv->Start(); });
    tcp = *net::ListenTCP("127.0.0.1", 0);
    acceptor = std::thread([this] {
      while (true) {
        auto c = tcp->Accept();
        if (!c.ok()) return;
        chan->Push(*c);
      }
    });
    std::string host, p;
    (void)net::SplitHostPort(tcp->GetAddr().address, &host, &p);
    port = std::stoi(p);
  }
  ~CapabilityServerOnTCP() {
    srv->Stop();
    serve.join();
    tcp->Close();
    acceptor.join();
  }
};

// The same service on a gRPC server that terminates TLS itself.
struct GrpcTLSServer {
  std::shared_ptr<cp::ProviderFactoryMap> table = std::make_shared<cp::ProviderFactoryMap>(
      cp::ProviderFactoryMap{{"gitlab", &credentialprovider::builtin::gitlab::NewCredentialProvider}});
  std::unique_ptr<grpc::Service> svc;  // outlives the server
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  explicit GrpcTLSServer(const Pki& pki) {
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({pki.F("server.key"), pki.F("server.bundle")});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(so), &port);
    // The capability server's gRPC settings.
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 2000);
    b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
    b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
    b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 16);
    svc = credentials::RegisterCredentialLifecycleServiceServer(
        &b, std::make_shared<cp::credentialProviderMux>(table.get()),
        cp::MetadataInterceptor(zeftlog::NewNullLogger(), table.get()));
    server = b.BuildAndStart();
  }
  ~GrpcTLSServer() { server->Shutdown(); }
};

// Each server can run in a process of its own: this program started again
// with kServerEnv set to "<capability|grpc_tls>:<PKI directory>". It prints
// its port, then answers each line it reads with its own system calls,
// context switches and CPU µs so far. All gRPC servers and channels of one
// process share gRPC's polling threads: with both servers (or the client)
// in one process, a thread of one picks up the other's bytes and hands the
// call over to a thread of its owner, which neither server would do alone,
// as the gateway's has no other gRPC server or client beside it.
constexpr const char* kServerEnv = "TRESK_CAPBENCH_SERVER";

int RunServerProcess(const std::string& role) {
  auto colon = role.find(':');
  if (colon == std::string::npos) return 2;
  Pki pki(role.substr(colon + 1));
  CallCost cost;  // before the server's threads start
  std::unique_ptr<CapabilityServerOnTCP> cap;
  std::unique_ptr<GrpcTLSServer> grpc_server;
  int port = 0;
  if (role.substr(0, colon) == "capability") {
    cap = std::make_unique<CapabilityServerOnTCP>(pki);
    port = cap->port;
  } else {
    grpc_server = std::make_unique<GrpcTLSServer>(pki);
    port = grpc_server->port;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  char cmd;
  while (std::scanf(" %c", &cmd) == 1) {
    auto now = cost.Now();
    std::printf("%f %f %f\n", now.syscalls, now.switches, now.cpu_us);
    std::fflush(stdout);
  }
  cap.reset();
  grpc_server.reset();
  return 0;
}

// Runs before main (and the benchmark library). Every process of the
// benchmark, the servers' and the callers', locks as the gateway does.
const bool kIsServerProcess = [] {
  caps::TurnOffMutexDeadlockDetection();
  const char* role = std::getenv(kServerEnv);
  if (role == nullptr) return false;
  ::_exit(RunServerProcess(role));
}();

class ServerProcess {
 public:
  ServerProcess(const std::string& kind, const std::string& pki_dir) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.push_back(std::string(kServerEnv) + "=" + kind + ":" + pki_dir);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    if (posix_spawn(&pid_, self, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    if (pid_ <= 0 || to_ == nullptr || from_ == nullptr || std::fscanf(from_, "%d", &port_) != 1) port_ = 0;
  }
  ~ServerProcess() {
    if (to_ != nullptr) std::fclose(to_);  // the server stops at end of input
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }  // 0: the server did not start
  bool Now(CallCost::Sample* s) {
    if (port_ == 0) return false;
    if (std::fputs("c\n", to_) < 0 || std::fflush(to_) != 0) return false;
    return std::fscanf(from_, "%lf %lf %lf", &s->syscalls, &s->switches, &s->cpu_us) == 3;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The hand-off the capability server adds to a call, alone: the plaintext
// request passed to another thread over a socketpair (the reply goes out on
// gRPC's own thread). Measured as a message there and back, n times; half
// the median round trip, in µs.
double HandOff(int n) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int c = sv[0], s = sv[1];
  constexpr size_t kSize = 128;  // about a lifecycle call's request or reply
  std::thread echo([s] {
    char buf[kSize];
    ssize_t r;
    while ((r = ::recv(s, buf, sizeof buf, 0)) > 0) ::send(s, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
  });
  std::vector<double> us;
  char buf[kSize] = {};
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ::send(c, buf, sizeof buf, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t r = ::recv(c, buf + got, sizeof buf - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::shutdown(c, SHUT_RDWR);
  echo.join();
  ::close(c);
  ::close(s);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2] / 2;
}

void BM_CallThroughCapabilityServer(benchmark::State& state) {
  Pki pki;
  CapabilityServerOnTCP cap(pki);
  auto stub = Client(pki.F("ca.crt"), cap.port);
  RunCalls(state, stub.get());
}
BENCHMARK(BM_CallThroughCapabilityServer)->UseRealTime();

void BM_CallThroughGrpcTLSPort(benchmark::State& state) {
  Pki pki;
  GrpcTLSServer grpc_server(pki);
  auto stub = Client(pki.F("ca.crt"), grpc_server.port);
  RunCalls(state, stub.get());
}
BENCHMARK(BM_CallThroughGrpcTLSPort)->UseRealTime();

// Both servers at once, called in turns (a round of calls on one, then on the
// other), so that a change in the machine's speed falls on both: the
// counter "capability_over_grpc_tls" is the median, over rounds, of the
// capability server's median call time over gRPC's own. One iteration is one
// round of both (and of HandOff, the hand-off alone: the
// counter "handoff_share_of_gap" is the median of its time over the
// difference between the two servers). With server_processes:1 each server
// runs in a process of its own, as the gateway does; with 0 both run in the
// caller's process.
//
// Per call, over all rounds: "<side>_syscalls", "<side>_switches" and
// "<side>_cpu_us" of the server's process (with server_processes:0, of the
// one process: the client's share and the idle server's are then in both).
void BM_CapabilityServerOverGrpcTLSPort(benchmark::State& state) {
  const bool own_processes = state.range(0) != 0;
  Pki pki;
  std::unique_ptr<CallCost> cost;
  std::unique_ptr<CapabilityServerOnTCP> cap;
  std::unique_ptr<GrpcTLSServer> grpc_server;
  std::unique_ptr<ServerProcess> cap_proc, grpc_proc;
  int cap_port = 0, grpc_port = 0;
  if (own_processes) {
    cap_proc = std::make_unique<ServerProcess>("capability", pki.dir);
    grpc_proc = std::make_unique<ServerProcess>("grpc_tls", pki.dir);
    cap_port = cap_proc->port();
    grpc_port = grpc_proc->port();
    if (cap_port == 0 || grpc_port == 0) {
      state.SkipWithError("a server process did not start");
      return;
    }
  } else {
    cost = std::make_unique<CallCost>();
    cap = std::make_unique<CapabilityServerOnTCP>(pki);
    grpc_server = std::make_unique<GrpcTLSServer>(pki);
    cap_port = cap->port;
    grpc_port = grpc_server->port;
  }
  auto cap_stub = Client(pki.F("ca.crt"), cap_port);
  auto grpc_stub = Client(pki.F("ca.crt"), grpc_port);
  struct Totals {
    double calls = 0, syscalls = 0, switches = 0, cpu_us = 0;
  } cap_cost, grpc_cost;
  auto sample = [&](ServerProcess* proc) {
    CallCost::Sample s{};
    if (proc != nullptr) {
      if (!proc->Now(&s)) state.SkipWithError("a server process ended");
    } else {
      s = cost->Now();
    }
    return s;
  };
  // Median time of n calls, in microseconds.
  auto round = [&](bool on_cap, int n, Totals* t = nullptr) {
    ServerProcess* proc = on_cap ? cap_proc.get() : grpc_proc.get();
    auto before = sample(proc);
    int failed = 0;
    double median = TimedCalls(on_cap ? cap_stub.get() : grpc_stub.get(), n, &failed);
    auto after = sample(proc);
    if (failed > 0) state.SkipWithError("calls failed");
    if (t != nullptr) {
      t->calls += n;
      t->syscalls += after.syscalls - before.syscalls;
      t->switches += after.switches - before.switches;
      t->cpu_us += after.cpu_us - before.cpu_us;
    }
    return median;
  };
  round(true, 50);  // connections up and warm
  round(false, 50);
  std::vector<double> ratios, cap_us, grpc_us, hop_us, hop_shares;
  for (auto _ : state) {
    double c = round(true, 200, &cap_cost);
    double g = round(false, 200, &grpc_cost);
    double h = HandOff(200);
    cap_us.push_back(c);
    grpc_us.push_back(g);
    hop_us.push_back(h);
    ratios.push_back(c / g);
    hop_shares.push_back(c > g ? h / (c - g) : 0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["capability_over_grpc_tls"] = median(ratios);
  state.counters["ratio_lowest"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_highest"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["capability_p50_us"] = median(cap_us);
  state.counters["grpc_tls_p50_us"] = median(grpc_us);
  // The thread hand-off alone, and its share of the difference.
  state.counters["handoff_us"] = median(hop_us);
  state.counters["handoff_share_of_gap"] = median(hop_shares);
  const bool counted = own_processes || cost->syscalls.ok();
  for (auto [side, t] : {std::pair{"capability", &cap_cost}, std::pair{"grpc_tls", &grpc_cost}}) {
    if (counted) state.counters[std::string(side) + "_syscalls"] = t->syscalls / t->calls;
    state.counters[std::string(side) + "_switches"] = t->switches / t->calls;
    state.counters[std::string(side) + "_cpu_us"] = t->cpu_us / t->calls;
  }
  cap_stub.reset();
  grpc_stub.reset();
}
BENCHMARK(BM_CapabilityServerOverGrpcTLSPort)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(25)
    ->ArgName("server_processes")
    ->Arg(1)
    ->Arg(0);

}  // namespace
