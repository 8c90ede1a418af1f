// Load client for the gateway's whole road: plays the broker end of the
// gateway's link (TLS terminated here, with the broker's certificate), opens
// broker streams for the "credential-provider" capability and drives gRPC
// calls through them with grpc++ over TLS. Each caller's TCP connection is
// joined to its stream without pump threads: the stream pushes what it
// receives straight into the socket, and one poll loop carries what the
// callers send. For comparison the same capability server code serves a
// direct local TLS port in a separate process (this program, started with
// --serve-direct).
//
//   e2e_load --broker-port P --broker-cert CRT --broker-key KEY --ca CA
//            --cert-file GATEWAY_PEM --pid-file F [--streams 32] [--seconds 5] [--calls 3000]
//   e2e_load --serve-direct GATEWAY_PEM      (prints the port, serves until stdin ends)
//
// With --silent-streams N it measures instead how many calls are served while
// the broker holds N streams open on which it says nothing: it opens them,
// re-opens every second those the gateway has reset, and for --seconds makes
// calls, each on a fresh connection (a new broker stream, Provider.Connect,
// TLS, one Validate), from --streams callers.
//
// With --rounds N it drives instead N rounds of calls from --streams callers
// on fresh broker streams, each for --seconds, and gives the gateway's
// resident memory at the peak of each round and --rest-seconds after it:
// whether memory that a load took is given back, or grows round after round.
// With --keep-channels 1 the callers instead keep their channels (and so
// their broker streams) from round to round, idle between the rounds, as
// ordinary callers do; the rest's resident memory is given every half second.
//
// Prints one JSON object with the figures.
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "certutil/certutil.h"
#include "codec/codec.h"
#include "credentialprovider/builtin/factory/factory.h"
#include "internal/capabilities/capabilities.h"
#include "internal/capabilities/credentialprovider/credentialprovider.h"
#include "net/net.h"
#include "quillmarn/cloud/extensions/credentials/credentials.grpc.pb.h"
#include "rpccodec/rpccodec.h"
#include "zarvo-provider/types/types.h"
#include "zeftlog/zeftlog.h"
#include "tlsconfig/tlsconfig.h"
#include "tlsconfig/tlsconn.h"
#include "zwirlo/zwirlo.h"

extern char** environ;

namespace {

namespace pb = quillmarn::cloud::extensions::credentials;
using Clock = std::chrono::steady_clock;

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

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "e2e_load: " << what << "\n";
  std::exit(2);
}

long StatusKB(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  }
  return -1;
}

// A "Key: value" figure of /proc/<pid>/smaps_rollup (proportional set size
// and the like), in kB; -1 when unreadable.
long RollupKB(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  }
  return -1;
}

// Joins callers' TCP sockets to broker streams. What a stream receives is
// pushed into its socket by the session's receive thread; what the callers
// send is carried by one poll loop for all of them.
class Joiner {
 public:
  Joiner() : ep_(epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { Loop(); }).detach();
  }
  void Join(int fd, std::shared_ptr<net::Conn> stream) {
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->stream = stream;
    std::weak_ptr<Link> weak = link;
    bool pushing = stream->SetReceiver(
        [weak](std::string_view d) {
          auto l = weak.lock();
          if (!l) return;
          while (!d.empty()) {
            ssize_t w = ::send(l->fd, d.data(), d.size(), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            d.remove_prefix(static_cast<size_t>(w));
          }
        },
        [weak](base::Error) {
          if (auto l = weak.lock()) ::shutdown(l->fd, SHUT_WR);
        });
    if (!pushing) Die("the broker stream cannot push");
    {
      std::lock_guard<std::mutex> g(mu_);
      links_[fd] = link;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

 private:
  struct Link {
    int fd = -1;
    std::shared_ptr<net::Conn> stream;
    ~Link() { ::close(fd); }
  };
  void Loop() {
    std::vector<char> buf(64 * 1024);
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(ep_, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        std::shared_ptr<Link> link;
        {
          std::lock_guard<std::mutex> g(mu_);
          auto it = links_.find(fd);
          if (it != links_.end()) link = it->second;
        }
        if (!link) continue;
        ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r > 0 && link->stream->Write(std::string_view(buf.data(), static_cast<size_t>(r))).ok()) continue;
        // The caller is done (or the stream failed): end both.
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        link->stream->Close();
        std::lock_guard<std::mutex> g(mu_);
        links_.erase(fd);
      }
    }
  }
  int ep_;
  std::mutex mu_;
  std::map<int, std::shared_ptr<Link>> links_;
};

// The broker end: takes the gateway's connection, answers its handshakes and
// turns each TCP connection to the bridge into a capability stream.
class Broker {
 public:
  void Serve(int port, std::shared_ptr<SSL_CTX> tls) {
    auto l = net::ListenTCP("127.0.0.1", port);
    if (!l.ok()) Die("broker listen: " + l.error().Message());
    listener_ = *l;
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      std::thread([this, tls, raw = *c] {
        SSL* ssl = SSL_new(tls.get());
        if (ssl == nullptr) return;
        SSL_set_accept_state(ssl);
        auto conn = std::make_shared<tlsconfig::TLSConn>(raw, ssl);
        if (auto err = conn->Handshake()) {
          std::cerr << "e2e_load: broker " << err.Message() << "\n";
          return;
        }
        Session(conn);
      }).detach();
    }
  }

  bool WaitHandshake(std::chrono::seconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return session_ != nullptr && handshakes_ > 0; });
  }

  // A listener on 127.0.0.1 for the callers: every accepted connection is
  // joined to a new broker stream.
  int StartBridge() {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 512) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Die("bridge listen");
    std::thread([this, lfd] {
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Bridge(fd);
      }
    }).detach();
    return ntohs(a.sin_port);
  }

  // A stream that carries nothing (null when none could be opened).
  zwirlo::StreamPtr OpenSilent() {
    zwirlo::SessionPtr s;
    {
      std::lock_guard<std::mutex> l(mu_);
      s = session_;
    }
    if (!s) return nullptr;
    auto st = s->OpenStream();
    return st.ok() ? *st : nullptr;
  }

  // Times of the last stream set-up: open + Provider.Connect, in ms.
  std::vector<double> ConnectTimes() {
    std::lock_guard<std::mutex> l(mu_);
    return connect_ms_;
  }

 private:
  void Session(std::shared_ptr<net::Conn> conn) {
    char pre[8];
    if (base::ReadFull(*conn, pre, sizeof pre) || std::string_view(pre, 8) != "ZARVO 1\n") {
      conn->Close();
      return;
    }
    auto s = zwirlo::Server(conn);
    if (!s.ok()) Die("zwirlo server: " + s.error().Message());
    {
      std::lock_guard<std::mutex> l(mu_);
      session_ = *s;
    }
    for (;;) {
      auto st = (*s)->AcceptStream();
      if (!st.ok()) return;
      std::thread([this, st = *st] {
        rpccodec::Server server;
        server.Register<zarvoprovider::types::HandshakeRequest, zarvoprovider::types::HandshakeResponse>(
            "Session.Handshake", [this](const zarvoprovider::types::HandshakeRequest&,
                                        zarvoprovider::types::HandshakeResponse* resp) {
              resp->Authenticated = true;
              resp->SessionID = "bench";
              std::lock_guard<std::mutex> l(mu_);
              ++handshakes_;
              cv_.notify_all();
              return base::Error();
            });
        auto codec = rpccodec::NewCodec(false, false, st);
        (void)server.ServeRequest(*codec);
        st->Close();
      }).detach();
    }
  }

  void Bridge(int fd) {
    zwirlo::SessionPtr s;
    {
      std::lock_guard<std::mutex> l(mu_);
      s = session_;
    }
    auto t0 = Clock::now();
    auto st = s ? s->OpenStream() : base::Result<zwirlo::StreamPtr>(base::New("no session"));
    if (!st.ok()) {
      ::close(fd);
      return;
    }
    std::shared_ptr<net::Conn> stream = *st;
    {
      auto codec = rpccodec::NewCodec(false, true, stream);
      ConnectRequest req{"credential-provider", {}, "", ""};
      ConnectResponse resp;
      if (auto err = rpccodec::CallWithCodec(*codec, "Provider.Connect", req, &resp); err || !resp.Success) {
        if (!quiet_connect_failures) std::cerr << "e2e_load: Provider.Connect: " << err.Message() << "\n";
        ::close(fd);
        stream->Close();
        return;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      connect_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    joiner_.Join(fd, stream);
  }


 public:
  // Failed connects of callers are expected (and not reported one by one).
  std::atomic<bool> quiet_connect_failures{false};

 private:
  std::shared_ptr<net::Listener> listener_;
  Joiner joiner_;
  std::vector<double> connect_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  zwirlo::SessionPtr session_;
  int handshakes_ = 0;
};

std::shared_ptr<grpc::Channel> Channel(int port, const std::string& ca, int index) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = ca;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("gateway.tresk.local");
  args.SetInt("tresk.e2e.channel", index);  // one connection per channel
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(opts), args);
}

bool Validate(pb::CredentialLifecycleService::Stub& stub) {
  pb::ValidateRequest req;
  (*req.mutable_provider_config()->mutable_fields())["access_token"]
      .mutable_struct_value()
      ->mutable_fields()
      ->operator[]("token")
      .set_string_value("glpat-bench");
  pb::ValidateResponse resp;
  grpc::ClientContext ctx;
  ctx.AddMetadata("provider_type", "gitlab");
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return stub.Validate(&ctx, req, &resp).ok();
}

struct Latency {
  double first_call_ms = 0;  // a fresh channel: connection, TLS, HTTP/2 and the first call
  double p50_ms = 0, p99_ms = 0;
  int failed = 0;
};

Latency MeasureLatency(int port, const std::string& ca, int calls) {
  auto ch = Channel(port, ca, 1000);
  auto stub = pb::CredentialLifecycleService::NewStub(ch);
  Latency out;
  auto first = Clock::now();
  if (!Validate(*stub)) ++out.failed;
  out.first_call_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  for (int i = 0; i < 200; ++i) Validate(*stub);
  std::vector<double> ms;
  ms.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    if (!Validate(*stub)) ++out.failed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  out.p50_ms = ms[ms.size() / 2];
  out.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return out;
}

struct Throughput {
  double calls_per_s = 0;
  long failed = 0;
  long gateway_rss_kb = -1;
  double server_cpu_us_per_call = -1;  // the serving process (-1: not measured)
  double load_cpu_cores = 0;           // this program's own CPU use while it drives the calls
};

// User and system CPU time of a process (this one when pid is 0), in seconds.
double CPUSeconds(int pid) {
  if (pid == 0) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields from the state (3rd) on: utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && (in >> field); ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using Stubs = std::vector<std::unique_ptr<pb::CredentialLifecycleService::Stub>>;

// One channel per caller, each with its first call made.
Stubs Callers(int port, const std::string& ca, int streams) {
  Stubs stubs;
  for (int i = 0; i < streams; ++i) {
    auto stub = pb::CredentialLifecycleService::NewStub(Channel(port, ca, i));
    Validate(*stub);
    stubs.push_back(std::move(stub));
  }
  return stubs;
}

// Calls from every caller for seconds, as fast as they are answered.
Throughput DriveCalls(Stubs& stubs, double seconds, int pid) {
  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::atomic<long> rss{-1};
  std::thread sampler([&] {
    while (!stop) {
      if (pid > 0) rss = std::max(rss.load(), StatusKB(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> workers;
  const double server_cpu0 = pid > 0 ? CPUSeconds(pid) : 0, load_cpu0 = CPUSeconds(0);
  auto t0 = Clock::now();
  for (size_t i = 0; i < stubs.size(); ++i) {
    workers.emplace_back([&, i] {
      while (!stop) (Validate(*stubs[i]) ? ok : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double server_cpu = pid > 0 ? CPUSeconds(pid) - server_cpu0 : -1, load_cpu = CPUSeconds(0) - load_cpu0;
  sampler.join();
  Throughput out{ok / elapsed, failed.load(), rss.load()};
  if (pid > 0 && ok > 0) out.server_cpu_us_per_call = server_cpu * 1e6 / static_cast<double>(ok.load());
  out.load_cpu_cores = load_cpu / elapsed;
  return out;
}

Throughput MeasureThroughput(int port, const std::string& ca, int streams, double seconds, int pid) {
  Stubs stubs = Callers(port, ca, streams);
  return DriveCalls(stubs, seconds, pid);
}

int CountThreads(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// Calls served while the broker keeps silent streams open (see the head of
// this file).
struct SilentFigures {
  long calls_ok = 0, calls_failed = 0;
  long silent_opened = 0;       // streams opened, re-openings included
  long silent_open_at_end = 0;  // of the silent streams, those not reset at the end
  long gateway_threads_max = -1, gateway_rss_max_kb = -1;
};

SilentFigures MeasureWithSilentStreams(Broker& broker, int port, const std::string& ca, int silent, int callers,
                                       double seconds, int pid) {
  SilentFigures out;
  std::vector<zwirlo::StreamPtr> streams(static_cast<size_t>(silent));
  auto top_up = [&] {
    for (auto& st : streams) {
      if (st && st->State() != zwirlo::StreamState::Reset && st->State() != zwirlo::StreamState::Closed) continue;
      if ((st = broker.OpenSilent())) ++out.silent_opened;
    }
  };
  top_up();
  std::atomic<bool> stop{false};
  std::thread keeper([&] {
    while (!stop) {
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!stop) top_up();
    }
  });
  std::atomic<long> ok{0}, failed{0}, threads{-1}, rss{-1};
  std::atomic<int> channel{5000};
  std::vector<std::thread> workers;
  for (int i = 0; i < callers; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        auto stub = pb::CredentialLifecycleService::NewStub(Channel(port, ca, channel++));
        (Validate(*stub) ? ok : failed)++;
      }
    });
  }
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    if (pid > 0) {
      threads = std::max<long>(threads.load(), CountThreads(pid));
      rss = std::max(rss.load(), StatusKB(pid, "VmRSS:"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& w : workers) w.join();
  keeper.join();
  out.calls_ok = ok;
  out.calls_failed = failed;
  for (const auto& st : streams)
    out.silent_open_at_end += st && st->State() != zwirlo::StreamState::Reset ? 1 : 0;
  out.gateway_threads_max = threads;
  out.gateway_rss_max_kb = rss;
  return out;
}

// The direct comparisons, with the gateway's certificate: the capability
// server on a local TLS port, and the same service on a port where gRPC
// terminates TLS itself. Prints both ports and serves until stdin ends.
int ServeDirect(const std::string& cert_file) {
  auto bundle = certutil::ParsePEMBundle(ReadFile(cert_file));
  if (!bundle.ok()) Die("gateway certificate: " + bundle.error().Message());
  auto tls = bundle->GetTLSConfig(certutil::TLSServer);
  if (!tls.ok()) Die("gateway certificate: " + tls.error().Message());
  tlsconfig::ServerConfig server_tls;
  server_tls.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(tls->Certificate);
  auto chan = std::make_shared<net::ChanListener>();
  auto srv = internal::capabilities::credentialprovider::NewServer(
      internal::capabilities::ListenerFromFunc(
          [chan](const std::string&) -> base::Result<std::shared_ptr<net::Listener>> { return {chan}; }),
      server_tls, zeftlog::NewNullLogger());
  if (!srv.ok()) Die("direct server: " + srv.error().Message());
  std::thread serving([&] { (void)(*srv)->Start(); });
  auto tcp = net::ListenTCP("127.0.0.1", 0);
  if (!tcp.ok()) Die("direct listen: " + tcp.error().Message());
  std::thread([chan, l = *tcp] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      chan->Push(*c);
    }
  }).detach();
  std::string host, dport;
  (void)net::SplitHostPort((*tcp)->GetAddr().address, &host, &dport);

  // gRPC wants the key (PKCS#8) and the chain apart, as PEM.
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  const tlsconfig::TLSCertificate& cert = *tls->Certificate;
  std::string key_pem = to_pem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, cert.PrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string chain_pem = to_pem([&](BIO* b) {
    PEM_write_bio_X509(b, cert.Leaf.get());
    for (const auto& c : cert.Chain) PEM_write_bio_X509(b, c.get());
  });
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({key_pem, chain_pem});
  grpc::ServerBuilder b;
  // The same polling threads as the capability server's gRPC server.
  b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 16);
  int grpc_port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(so), &grpc_port);
  const auto* table = &::credentialprovider::builtin::factory::ProviderFactories();
  auto svc = ::credentialprovider::proto::credentials::RegisterCredentialLifecycleServiceServer(
      &b, std::make_shared<internal::capabilities::credentialprovider::credentialProviderMux>(table),
      internal::capabilities::credentialprovider::MetadataInterceptor(zeftlog::NewNullLogger(), table));
  auto grpc_server = b.BuildAndStart();
  if (!grpc_server) Die("gRPC TLS server did not start");

  std::printf("%s %d %d\n", dport.c_str(), grpc_port, static_cast<int>(::getpid()));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  grpc_server->Shutdown();
  (*srv)->Stop();
  serving.join();
  std::_Exit(0);
}

struct Direct {
  int port = 0;       // the capability server
  int grpc_port = 0;  // gRPC's own TLS
  int stop_fd = -1;   // closing it stops the process
  int pid = 0;
};

// Starts this program as the direct servers.
Direct StartDirect(const std::string& cert_file) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, "--serve-direct", cert_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) Die("spawn direct server");
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  Direct d;
  if (std::sscanf(line.c_str(), "%d %d %d", &d.port, &d.grpc_port, &d.pid) != 3) Die("the direct server did not start");
  d.stop_fd = in[1];
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  // The callers and the direct servers lock as the gateway does.
  internal::capabilities::TurnOffMutexDeadlockDetection();
  if (argc == 3 && std::string(argv[1]) == "--serve-direct") return ServeDirect(argv[2]);
  // gRPC's default polling lets one thread of the process poll at a time,
  // which makes the 32 callers wait for each other (the load program would
  // measure itself). With "poll" each caller polls its own call. The direct
  // servers, started from here, poll as the gateway does (it chooses "poll"
  // too).
  ::setenv("GRPC_POLL_STRATEGY", "poll", 1);
  int broker_port = 0, streams = 32, calls = 3000, silent_streams = 0, rounds = 0;
  bool keep_channels = false;
  double seconds = 5, idle_seconds = 0.5, rest_seconds = 2;
  std::string ca_path, cert_file, pid_file, broker_cert, broker_key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--broker-port") broker_port = std::stoi(v);
    else if (k == "--ca") ca_path = v;
    else if (k == "--broker-cert") broker_cert = v;
    else if (k == "--broker-key") broker_key = v;
    else if (k == "--cert-file") cert_file = v;
    else if (k == "--pid-file") pid_file = v;
    else if (k == "--streams") streams = std::stoi(v);
    else if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--calls") calls = std::stoi(v);
    else if (k == "--idle-seconds") idle_seconds = std::stod(v);
    else if (k == "--silent-streams") silent_streams = std::stoi(v);
    else if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--rest-seconds") rest_seconds = std::stod(v);
    else if (k == "--keep-channels") keep_channels = v == "1";
    else Die("unknown flag " + k);
  }
  if (broker_port == 0 || ca_path.empty() || cert_file.empty() || pid_file.empty() || broker_cert.empty() ||
      broker_key.empty())
    Die("missing flags");

  auto broker_pair = tlsconfig::CertificateFromPEM(ReadFile(broker_cert), ReadFile(broker_key));
  if (!broker_pair.ok()) Die("broker certificate: " + broker_pair.error().Message());
  tlsconfig::ServerConfig broker_tls;
  broker_tls.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(*broker_pair);
  auto broker_ctx = tlsconfig::NewServerContext(broker_tls);
  if (!broker_ctx.ok()) Die("broker TLS: " + broker_ctx.error().Message());

  Broker broker;
  std::thread([&] { broker.Serve(broker_port, *broker_ctx); }).detach();
  std::cerr << "e2e_load: broker listening on 127.0.0.1:" << broker_port << "\n";
  if (!broker.WaitHandshake(std::chrono::seconds(60))) Die("the gateway did not handshake");
  const int bridge_port = broker.StartBridge();
  int pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    std::string s = ReadFile(pid_file);
    if (!s.empty()) pid = std::stoi(s);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string ca = ReadFile(ca_path);

  if (silent_streams > 0) {
    broker.quiet_connect_failures = true;
    const SilentFigures f = MeasureWithSilentStreams(broker, bridge_port, ca, silent_streams, streams, seconds, pid);
    std::printf(
        "{\"silent_streams\": %d, \"callers\": %d, \"seconds\": %g, \"calls_served\": %ld, \"calls_failed\": %ld,\n"
        " \"calls_served_per_s\": %.1f, \"silent_streams_opened\": %ld, \"silent_streams_open_at_end\": %ld,\n"
        " \"gateway_threads_max\": %ld, \"gateway_rss_max_kb\": %ld}\n",
        silent_streams, streams, seconds, f.calls_ok, f.calls_failed, static_cast<double>(f.calls_ok) / seconds,
        f.silent_opened, f.silent_open_at_end, f.gateway_threads_max, f.gateway_rss_max_kb);
    std::fflush(stdout);
    std::_Exit(0);
  }

  if (rounds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    std::string out = base::Sprintf(
        "{\"streams\": %d, \"seconds\": %g, \"rest_seconds\": %g, \"kept_channels\": %s, \"gateway_rss_idle_kb\": %d,\n "
        "\"rounds\": [",
        streams, seconds, rest_seconds, keep_channels ? "true" : "false", StatusKB(pid, "VmRSS:"));
    // Kept channels: the callers' connections (and their broker streams)
    // stay open from round to round, idle between the rounds.
    Stubs kept;
    if (keep_channels) kept = Callers(bridge_port, ca, streams);
    for (int r = 0; r < rounds; ++r) {
      Throughput tp;
      if (keep_channels) {
        tp = DriveCalls(kept, seconds, pid);
      } else {
        tp = MeasureThroughput(bridge_port, ca, streams, seconds, pid);
      }
      // Resident memory every half second of the rest.
      const auto rest_start = Clock::now();
      std::string series;
      for (int k = 1; k * 0.5 <= rest_seconds + 1e-9; ++k) {
        std::this_thread::sleep_until(rest_start + std::chrono::milliseconds(500 * k));
        series += base::Sprintf("%s%d", k > 1 ? ", " : "", StatusKB(pid, "VmRSS:"));
      }
      out += base::Sprintf(
          "%s\n  {\"calls_per_s\": %.0f, \"failed\": %d, \"rss_load_max_kb\": %d, \"rss_rest_every_half_s_kb\": [%s], "
          "\"rss_after_kb\": %d}",
          r ? "," : "", tp.calls_per_s, tp.failed, tp.gateway_rss_kb, series.c_str(), StatusKB(pid, "VmRSS:"));
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
  }

  // Direct: the same capability server code on a local TLS listener, with the
  // gateway's certificate, in its own process.
  const Direct direct = StartDirect(cert_file);

  // The gateway at rest: connected, no call yet.
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  const long rss_idle = StatusKB(pid, "VmRSS:");
  const long pss_idle = RollupKB(pid, "Pss:");
  const int threads_idle = CountThreads(pid);
  Latency broker_lat = MeasureLatency(bridge_port, ca, calls);
  Latency direct_lat = MeasureLatency(direct.port, ca, calls);
  Latency grpc_lat = MeasureLatency(direct.grpc_port, ca, calls);
  Throughput broker_tp = MeasureThroughput(bridge_port, ca, streams, seconds, pid);
  Throughput direct_tp = MeasureThroughput(direct.port, ca, streams, seconds, direct.pid);
  Throughput grpc_tp = MeasureThroughput(direct.grpc_port, ca, streams, seconds, direct.pid);
  const long rss_after = StatusKB(pid, "VmRSS:");
  const long hwm = StatusKB(pid, "VmHWM:");

  auto connect_ms = broker.ConnectTimes();
  std::sort(connect_ms.begin(), connect_ms.end());
  const double connect_p50 = connect_ms.empty() ? 0 : connect_ms[connect_ms.size() / 2];

  std::printf(
      "{\"calls\": %d, \"streams\": %d, \"seconds\": %g,\n"
      " \"stage_broker_stream_connect_p50_ms\": %.4f,\n"
      " \"stage_broker_first_call_ms\": %.4f, \"stage_direct_first_call_ms\": %.4f,\n"
      " \"broker_p50_ms\": %.4f, \"broker_p99_ms\": %.4f, \"direct_p50_ms\": %.4f, \"direct_p99_ms\": %.4f,\n"
      " \"p50_overhead_ms\": %.4f,\n"
      " \"grpc_tls_p50_ms\": %.4f, \"grpc_tls_p99_ms\": %.4f, \"broker_over_grpc_tls_p50\": %.3f, "
      "\"direct_over_grpc_tls_p50\": %.3f,\n"
      " \"broker_calls_per_s\": %.0f, \"broker_failed\": %ld, \"direct_calls_per_s\": %.0f, \"direct_failed\": %ld,\n"
      " \"grpc_tls_calls_per_s\": %.0f, \"grpc_tls_failed\": %ld,\n"
      " \"gateway_cpu_us_per_call\": %.1f, \"direct_cpu_us_per_call\": %.1f, \"grpc_tls_cpu_us_per_call\": %.1f,\n"
      " \"load_cpu_cores_broker\": %.2f, \"load_cpu_cores_direct\": %.2f, \"load_cpu_cores_grpc_tls\": %.2f,\n"
      " \"gateway_threads_idle\": %d, \"gateway_pss_idle_kb\": %ld,\n"
      " \"gateway_rss_idle_kb\": %ld, \"gateway_rss_load_max_kb\": %ld, \"gateway_rss_after_kb\": %ld, "
      "\"gateway_rss_hwm_kb\": %ld,\n"
      " \"latency_failed\": %d}\n",
      calls, streams, seconds, connect_p50, broker_lat.first_call_ms, direct_lat.first_call_ms, broker_lat.p50_ms,
      broker_lat.p99_ms, direct_lat.p50_ms, direct_lat.p99_ms, broker_lat.p50_ms - direct_lat.p50_ms,
      grpc_lat.p50_ms, grpc_lat.p99_ms, broker_lat.p50_ms / grpc_lat.p50_ms, direct_lat.p50_ms / grpc_lat.p50_ms,
      broker_tp.calls_per_s, broker_tp.failed, direct_tp.calls_per_s, direct_tp.failed, grpc_tp.calls_per_s,
      grpc_tp.failed, broker_tp.server_cpu_us_per_call, direct_tp.server_cpu_us_per_call,
      grpc_tp.server_cpu_us_per_call, broker_tp.load_cpu_cores, direct_tp.load_cpu_cores, grpc_tp.load_cpu_cores,
      threads_idle, pss_idle, rss_idle,
      broker_tp.gateway_rss_kb, rss_after, hwm, broker_lat.failed + direct_lat.failed + grpc_lat.failed);
  std::fflush(stdout);
  ::close(direct.stop_fd);
  std::_Exit(0);
}
