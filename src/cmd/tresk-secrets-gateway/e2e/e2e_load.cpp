// Load client for the gateway's whole road: plays the broker end of the
// gateway's link (plain TCP behind a TLS terminator), opens broker streams for
// the "credential-provider" capability and drives gRPC calls through them with
// grpc++ over TLS; for comparison it serves the same capability server code on
// a direct local TLS connection with the gateway's own certificate.
//
//   e2e_load --broker-port P --ca CA --cert-file GATEWAY_PEM --pid-file F
//            [--streams 32] [--seconds 5] [--calls 3000]
//
// Prints one JSON object with the figures.
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "certutil/certutil.h"
#include "codec/codec.h"
#include "internal/capabilities/capabilities.h"
#include "internal/capabilities/credentialprovider/credentialprovider.h"
#include "net/net.h"
#include "quillmarn/cloud/extensions/credentials/credentials.grpc.pb.h"
#include "rpccodec/rpccodec.h"
#include "zarvo-provider/types/types.h"
#include "zeftlog/zeftlog.h"
#include "zwirlo/zwirlo.h"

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

// Copies bytes from one connection to the other until the source ends.
void Pump(const std::shared_ptr<net::Conn>& from, const std::shared_ptr<net::Conn>& to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = from->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (to->Write(std::string_view(buf.data(), *n)).error()) break;
  }
  to->CloseWrite();
}

// The broker end: takes the gateway's connection, answers its handshakes and
// turns each TCP connection to the bridge into a capability stream.
class Broker {
 public:
  void Serve(int port) {
    auto l = net::ListenTCP("127.0.0.1", port);
    if (!l.ok()) Die("broker listen: " + l.error().Message());
    listener_ = *l;
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      std::thread([this, conn = *c] { Session(conn); }).detach();
    }
  }

  bool WaitHandshake(std::chrono::seconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return session_ != nullptr && handshakes_ > 0; });
  }

  // A bridge listener on 127.0.0.1: every accepted connection becomes a stream.
  int StartBridge() {
    auto l = net::ListenTCP("127.0.0.1", 0);
    if (!l.ok()) Die("bridge listen: " + l.error().Message());
    bridge_ = *l;
    std::string host, port;
    (void)net::SplitHostPort(bridge_->GetAddr().address, &host, &port);
    std::thread([this] {
      for (;;) {
        auto c = bridge_->Accept();
        if (!c.ok()) return;
        std::thread([this, conn = *c] { Bridge(conn); }).detach();
      }
    }).detach();
    return std::stoi(port);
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

  void Bridge(std::shared_ptr<net::Conn> tcp) {
    zwirlo::SessionPtr s;
    {
      std::lock_guard<std::mutex> l(mu_);
      s = session_;
    }
    auto st = s ? s->OpenStream() : base::Result<zwirlo::StreamPtr>(base::New("no session"));
    if (!st.ok()) {
      tcp->Close();
      return;
    }
    std::shared_ptr<net::Conn> stream = *st;
    {
      auto codec = rpccodec::NewCodec(false, true, stream);
      ConnectRequest req{"credential-provider", {}, "", ""};
      ConnectResponse resp;
      if (auto err = rpccodec::CallWithCodec(*codec, "Provider.Connect", req, &resp); err || !resp.Success) {
        std::cerr << "e2e_load: Provider.Connect: " << err.Message() << "\n";
        tcp->Close();
        stream->Close();
        return;
      }
    }
    std::thread up([tcp, stream] { Pump(tcp, stream); });
    Pump(stream, tcp);
    up.join();
    tcp->Close();
    stream->Close();
  }

  std::shared_ptr<net::Listener> listener_, bridge_;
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
  double p50_ms = 0, p99_ms = 0;
  int failed = 0;
};

Latency MeasureLatency(int port, const std::string& ca, int calls) {
  auto ch = Channel(port, ca, 1000);
  auto stub = pb::CredentialLifecycleService::NewStub(ch);
  Latency out;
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
  long gateway_threads = -1;
};

Throughput MeasureThroughput(int port, const std::string& ca, int streams, double seconds, int pid) {
  std::vector<std::unique_ptr<pb::CredentialLifecycleService::Stub>> stubs;
  for (int i = 0; i < streams; ++i) {
    auto stub = pb::CredentialLifecycleService::NewStub(Channel(port, ca, i));
    Validate(*stub);
    stubs.push_back(std::move(stub));
  }
  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::atomic<long> rss{-1}, threads{-1};
  std::thread sampler([&] {
    while (!stop) {
      if (pid > 0) rss = std::max(rss.load(), StatusKB(pid, "VmRSS:"));
      if (pid > 0) threads = std::max(threads.load(), StatusKB(pid, "Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> workers;
  auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i) {
    workers.emplace_back([&, i] {
      while (!stop) (Validate(*stubs[i]) ? ok : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  sampler.join();
  return {ok / elapsed, failed.load(), rss.load(), threads.load()};
}

}  // namespace

int main(int argc, char** argv) {
  int broker_port = 0, streams = 32, calls = 3000;
  double seconds = 5;
  std::string ca_path, cert_file, pid_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--broker-port") broker_port = std::stoi(v);
    else if (k == "--ca") ca_path = v;
    else if (k == "--cert-file") cert_file = v;
    else if (k == "--pid-file") pid_file = v;
    else if (k == "--streams") streams = std::stoi(v);
    else if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--calls") calls = std::stoi(v);
    else Die("unknown flag " + k);
  }
  if (broker_port == 0 || ca_path.empty() || cert_file.empty() || pid_file.empty()) Die("missing flags");

  Broker broker;
  std::thread([&] { broker.Serve(broker_port); }).detach();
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

  // Direct: the same capability server code on a local TLS listener, with the
  // gateway's certificate.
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
  const int direct_port = std::stoi(dport);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_idle = StatusKB(pid, "VmRSS:");
  const long pss_idle = RollupKB(pid, "Pss:");
  const long threads_idle = StatusKB(pid, "Threads:");
  Latency broker_lat = MeasureLatency(bridge_port, ca, calls);
  Latency direct_lat = MeasureLatency(direct_port, ca, calls);
  Throughput broker_tp = MeasureThroughput(bridge_port, ca, streams, seconds, pid);
  Throughput direct_tp = MeasureThroughput(direct_port, ca, streams, seconds, 0);
  const long rss_after = StatusKB(pid, "VmRSS:");
  const long hwm = StatusKB(pid, "VmHWM:");
  const long threads_after = StatusKB(pid, "Threads:");

  std::printf(
      "{\"calls\": %d, \"streams\": %d, \"seconds\": %g,\n"
      " \"broker_p50_ms\": %.4f, \"broker_p99_ms\": %.4f, \"direct_p50_ms\": %.4f, \"direct_p99_ms\": %.4f,\n"
      " \"p50_overhead_ms\": %.4f,\n"
      " \"broker_calls_per_s\": %.0f, \"broker_failed\": %ld, \"direct_calls_per_s\": %.0f, \"direct_failed\": %ld,\n"
      " \"gateway_rss_idle_kb\": %ld, \"gateway_rss_load_max_kb\": %ld, \"gateway_rss_after_kb\": %ld, "
      "\"gateway_rss_hwm_kb\": %ld,\n"
      " \"gateway_pss_idle_kb\": %ld, \"gateway_threads_idle\": %ld, \"gateway_threads_load_max\": %ld, "
      "\"gateway_threads_after\": %ld,\n"
      " \"latency_failed\": %d}\n",
      calls, streams, seconds, broker_lat.p50_ms, broker_lat.p99_ms, direct_lat.p50_ms, direct_lat.p99_ms,
      broker_lat.p50_ms - direct_lat.p50_ms, broker_tp.calls_per_s, broker_tp.failed, direct_tp.calls_per_s,
      direct_tp.failed, rss_idle, broker_tp.gateway_rss_kb, rss_after, hwm, pss_idle, threads_idle,
      broker_tp.gateway_threads, threads_after, broker_lat.failed + direct_lat.failed);
  std::fflush(stdout);
  (*srv)->Stop();
  serving.join();
  std::_Exit(0);
}
