#include "internal/capabilities/capabilities.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "internal/capabilities/test_front.h"
#include "internal/capabilities/test_grpcend.h"
#include "internal/capabilities/test_pki.h"
#include "grpcreflection/reflection.h"
#include "internal/capabilities/test_rawh2.h"
#include "zarvo-provider/provider.h"
#include "zarvo-provider/testing_broker.h"

namespace caps = internal::capabilities;
namespace testrawh2 = internal::capabilities::testrawh2;
using namespace std::chrono_literals;

namespace {

using internal::capabilities::testfront::TCPFront;
using internal::capabilities::testpki::Cert;

// The test service, one generic service for every method:
//  - /test.Echo/Echo answers each message of a call with the same bytes;
//  - /test.Echo/Slow answers its first message with the same bytes after
//    slow_for, then ends the call (as a unary handler that takes a while,
//    started once the message is in);
//  - /test.Echo/Big answers a decimal number n with a message of n bytes.
class Echo final : public grpc::CallbackGenericService {
 public:
  std::chrono::milliseconds slow_for{1500};
  // Slow calls answered, and slow calls cancelled before their answer.
  std::atomic<int> slow_answered{0}, slow_cancelled{0};

 private:
  // A reactor that reads a message, hands it to Got, and ends the call
  // well when the client's messages end.
  class Reading : public grpc::ServerGenericBidiReactor {
   public:
    Reading() { StartRead(&buf_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        Got();
      } else {
        Finish(grpc::Status::OK);
      }
    }
    void OnDone() override { delete this; }

   protected:
    virtual void Got() = 0;
    grpc::ByteBuffer buf_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class EchoReactor final : public Reading {
      void Got() override { StartWrite(&buf_); }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
          return;
        }
        StartRead(&buf_);
      }
    };
    class SlowReactor final : public Reading {
     public:
      explicit SlowReactor(Echo* e) : e_(e) {}

     private:
      void Got() override {
        std::thread([this, d = e_->slow_for] {
          std::this_thread::sleep_for(d);
          StartWriteAndFinish(&buf_, grpc::WriteOptions(), grpc::Status::OK);
        }).detach();
      }
      void OnCancel() override { cancelled_ = true; }
      void OnDone() override {
        ++(cancelled_ ? e_->slow_cancelled : e_->slow_answered);
        delete this;
      }

      Echo* e_;
      bool cancelled_ = false;
    };
    class BigReactor final : public Reading {
      void Got() override {
        std::vector<grpc::Slice> slices;
        (void)buf_.Dump(&slices);
        std::string n;
        for (auto& sl : slices) n.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        grpc::Slice answer(std::string(std::stoul(n), 'b'));
        out_ = grpc::ByteBuffer(&answer, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      grpc::ByteBuffer out_;
    };
    if (ctx->method() == "/test.Echo/Slow") return new SlowReactor(this);
    if (ctx->method() == "/test.Echo/Big") return new BigReactor;
    return new EchoReactor;
  }
};

// The capability server with the echo service, reached over TCP: each
// accepted connection is handed over as it is, or (via_streams) carried
// over a multiplexed stream, as the broker's are.
struct EchoServer {
  Echo echo;
  std::unique_ptr<caps::GRPCServer> srv;
  std::shared_ptr<net::ChanListener> chan = std::make_shared<net::ChanListener>();
  std::thread serve;
  TCPFront front;
  int port = front.port;

  explicit EchoServer(bool via_streams, caps::GRPCServerOptions opts = {}) : front(chan, via_streams) {
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(&echo);
    tlsconfig::ServerConfig cfg;
    cfg.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(
        *tlsconfig::CertificateFromPEM(Cert("server.bundle"), Cert("server.key")));
    srv = *caps::GRPCServer::New(&b, cfg, zeftlog::NewNullLogger(), opts);
    serve = std::thread([this] { (void)srv->Serve(chan); });
  }
  ~EchoServer() {
    srv->GracefulStop();
    serve.join();
  }

  std::unique_ptr<grpc::GenericStub> Client() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = Cert("ca.crt");
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    args.SetMaxReceiveMessageSize(8 << 20);
    // A channel of its own (not shared with the test's other clients).
    args.SetInt("tresk.test.channel", next_channel_++);
    return std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o), args));
  }
  std::atomic<int> next_channel_{0};
};

grpc::ByteBuffer ToBuffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One unary call on the echo service; the status and the answer.
std::pair<grpc::Status, std::string> Call(grpc::GenericStub* stub, const std::string& msg,
                                          std::chrono::milliseconds within = 30s) {
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + within);
  auto req = ToBuffer(msg);
  grpc::ByteBuffer resp;
  std::promise<grpc::Status> done;
  stub->UnaryCall(&cc, "/test.Echo/Echo", grpc::StubOptions(), &req, &resp,
                  [&done](grpc::Status st) { done.set_value(std::move(st)); });
  auto st = done.get_future().get();
  return {st, FromBuffer(resp)};
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Messages of every size around a TLS record's, and large ones that take
// many records and many writes, come back intact and in order, over a
// connection handed over as it is and over multiplexed streams, with
// several connections at once.
TEST(GRPCServer, EchoesEverySize) {
  for (bool via_streams : {false, true}) {
    SCOPED_TRACE(via_streams ? "multiplexed streams" : "connections as they are");
    EchoServer s(via_streams);
    const std::vector<size_t> sizes = {0, 1, 100, 16379, 16384, 16385, 70000, 1 << 20, 3 << 20};
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 3; ++k) {
      callers.emplace_back([&, k] {
        auto stub = s.Client();
        for (size_t i = 0; i < sizes.size(); ++i) {
          auto msg = Pattern(sizes[i], k * 100 + static_cast<int>(i));
          auto [st, got] = Call(stub.get(), msg);
          if (!st.ok() || got != msg) {
            ADD_FAILURE() << "size " << sizes[i] << ": " << st.error_message() << " (" << got.size() << " bytes back)";
            ++bad;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

// Every place taken by connections that will not make a call of their own:
// they have completed TLS and then stall (sending nothing, half the HTTP/2
// preface, or half a request), or they made a call and sit idle. A new
// caller is served all the same: the connection that has gone longest
// without a call gives its place away, and the others keep theirs.
TEST(GRPCServer, StalledAndIdleConnectionsGiveWayToCallers) {
  namespace h2 = internal::capabilities::testrawh2;
  constexpr int kPlaces = 4;
  struct Kind {
    const char* name;
    std::function<bool(h2::Client&)> stall;
  };
  const std::vector<Kind> kinds = {
      {"nothing after the TLS handshake", [](h2::Client&) { return true; }},
      {"half the preface", [](h2::Client& c) { return c.Send(std::string(h2::kPreface, 12)); }},
      {"half a request",
       [](h2::Client& c) { return c.Send(h2::Preface() + h2::CallHeaders(1, "/test.Echo/Echo")); }},
      {"a call answered, then idle",
       [](h2::Client& c) {
         if (!c.Send(h2::Preface() + h2::CallHeaders(1, "/test.Echo/Echo") + h2::CallMessage(1, "once"))) return false;
         // The trailers end the call.
         while (auto f = c.Await(h2::kHeaders, 1, 5000ms))
           if (f->flags & h2::kEndStream) return true;
         return false;
       }},
  };
  for (bool via_streams : {false, true}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + (via_streams ? ", multiplexed streams" : ", connections as they are"));
      caps::GRPCServerOptions opts;
      opts.MaxConnections = kPlaces;
      opts.StallLimit = 300ms;
      EchoServer s(via_streams, opts);
      std::vector<std::unique_ptr<h2::Client>> held;
      for (int i = 0; i < kPlaces; ++i) {
        held.push_back(std::make_unique<h2::Client>(s.port));
        ASSERT_TRUE(held.back()->Handshake());
        ASSERT_TRUE(kind.stall(*held.back()));
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(400ms);  // past the stall limit
      auto stub = s.Client();
      auto [st, got] = Call(stub.get(), "a caller", 5s);
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(got, "a caller");
      EXPECT_TRUE(held[0]->Closed(2000ms)) << "the oldest gave its place away";
      for (int i = 2; i < kPlaces; ++i) EXPECT_FALSE(held[i]->Closed(0ms)) << i << " keeps its place";
    }
  }
}

// The server leaves the C library's socket calls to every library of the
// process: no sendmsg of the program's own stands in front of the C
// library's (or a sanitizer's) for the program's libraries.
TEST(GRPCServer, LeavesTheProcessSendmsgToTheCLibrary) {
  void* found = ::dlsym(RTLD_DEFAULT, "sendmsg");
  ASSERT_NE(found, nullptr);
  Dl_info where{}, program{};
  ASSERT_NE(::dladdr(found, &where), 0);
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&Pattern), &program), 0);
  EXPECT_NE(where.dli_fbase, program.dli_fbase) << "sendmsg defined in " << where.dli_fname;
}

// The whole road of a call from the platform: a broker (the fake one) that
// opens a stream per connection to its bridge and asks for the capability,
// the broker link, and the capability server with the echo service on the
// link's listener.
struct BrokerRoad {
  zarvoprovider::testing::FakeBroker broker;
  zarvoprovider::ZARVOProviderPtr link;
  Echo echo;
  grpcreflection::Service reflection{{}};
  std::unique_ptr<caps::GRPCServer> srv;
  std::thread serve;
  int bridge_port = 0;

  BrokerRoad(base::Duration request_timeout, caps::GRPCServerOptions opts) {
    auto platform = std::make_shared<zarvoprovider::testing::FakePlatform>();
    platform->address = broker.address();
    auto cfg = std::make_shared<zarvoprovider::Config>();
    cfg->Service = "tresk-secrets-gateway";
    cfg->Resource.ID = "pool-1";
    cfg->Resource.Type = "qorv.secrets.gateway-pool";
    cfg->Resource.Location = std::make_shared<qorvsdk::clients::cloudshared::models::QuillmarnCloudLocationLocation>();
    cfg->Resource.Location->OrganizationID = "org-1";
    cfg->Resource.Location->ProjectID = "proj-1";
    cfg->QORVConfig = platform;
    cfg->Logger = zeftlog::NewNullLogger();
    cfg->BrokerRequestTimeout = request_timeout;
    link = *zarvoprovider::New(cfg);
    auto l = link->Listen("credential-provider");
    link->Start();
    // (Generous: several of these may start at once on a loaded machine.)
    EXPECT_TRUE(broker.WaitEvent("handshake", 60s));
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(&echo);
    // Server reflection too: a service of gRPC's synchronous server, each
    // of whose calls runs on a thread of its own.
    b.RegisterService(&reflection);
    tlsconfig::ServerConfig tls;
    tls.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(
        *tlsconfig::CertificateFromPEM(Cert("server.bundle"), Cert("server.key")));
    srv = *caps::GRPCServer::New(&b, tls, zeftlog::NewNullLogger(), opts);
    serve = std::thread([this, l = *l] { (void)srv->Serve(l); });
    broker.Send({{"cmd", "bridge"}, {"id", "bridge"}, {"capability", "credential-provider"}});
    auto port = broker.WaitId("bridge", 60s);
    EXPECT_TRUE(port);
    if (port) bridge_port = (*port)["port"];
  }
  ~BrokerRoad() {
    srv->GracefulStop();
    serve.join();
    link->Stop();
    link.reset();
  }

  // One call on a connection of its own (a new broker stream), given up
  // after 20 s.
  grpc::Status Call() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = Cert("ca.crt");
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    args.SetInt("tresk.test.channel", ++channels_);
    grpc::GenericStub stub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(bridge_port), grpc::SslCredentials(o), args));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    auto req = ToBuffer("through the broker");
    grpc::ByteBuffer resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&cc, "/test.Echo/Echo", grpc::StubOptions(), &req, &resp,
                   [&done](grpc::Status st) { done.set_value(std::move(st)); });
    auto st = done.get_future().get();
    if (st.ok() && FromBuffer(resp) != "through the broker") return grpc::Status(grpc::StatusCode::DATA_LOSS, "echo");
    return st;
  }
  int channels_ = 0;
};

// A broker that holds streams open without a word, thousands of them on the
// link or, handed over, more than the capability server takes, or that
// stalls them after TLS: the calls made meanwhile are served, each on a
// stream of its own, as the silent and stalled streams give their places
// up. (Requests and TLS handshakes may take far longer than the test:
// nothing here is freed by a timeout.)
TEST(GRPCServer, CallsThroughTheBrokerAreServedWhileSilentStreamsAreOpen) {
  namespace h2 = internal::capabilities::testrawh2;
  caps::GRPCServerOptions opts;
  opts.MaxConnections = 16;
  opts.HandshakeTimeout = std::chrono::minutes(2);
  opts.StallLimit = 500ms;
  std::vector<std::unique_ptr<h2::Client>> stalled;
  BrokerRoad road(std::chrono::minutes(2), opts);
  ASSERT_TRUE(road.Call().ok()) << "before any silent stream";

  struct Scenario {
    const char* name;
    std::function<void()> open;
  };
  const std::vector<Scenario> scenarios = {
      {"3000 silent streams on the link",
       [&] {
         road.broker.Send({{"cmd", "open"}, {"id", "silent"}, {"n", 3000}});
         ASSERT_TRUE(road.broker.WaitId("silent", 60s));
         // All but the link's places are reset.
         const int reset = 3000 - zarvoprovider::kMaxBrokerStreams;
         nlohmann::json st;
         for (int i = 0; i < 600 && !(st.contains("reset") && st["reset"] == reset); ++i) {
           if (i > 0) std::this_thread::sleep_for(50ms);
           road.broker.Send({{"cmd", "stats"}, {"id", "stats-" + std::to_string(i)}});
           st = road.broker.WaitId("stats-" + std::to_string(i)).value_or(nlohmann::json::object());
         }
         ASSERT_EQ(st["reset"], reset);
       }},
      {"40 streams handed over that start no TLS handshake",
       [&] {
         for (int i = 0; i < 40; ++i) {
           std::string id = "handed-" + std::to_string(i);
           road.broker.Send({{"cmd", "connect"}, {"id", id}, {"capability", "credential-provider"}});
           auto r = road.broker.WaitId(id);
           ASSERT_TRUE(r);
           ASSERT_EQ((*r)["body"], nlohmann::json({{"Success", true}})) << r->dump();
         }
       }},
      {"streams handed over in every place that complete TLS, then send nothing or half the preface",
       [&] {
         for (int i = 0; i < opts.MaxConnections; ++i) {
           stalled.push_back(std::make_unique<h2::Client>(road.bridge_port));
           ASSERT_TRUE(stalled.back()->Handshake());
           if (i % 2 == 1) {
             ASSERT_TRUE(stalled.back()->Send(std::string(h2::kPreface, 12)));
           }
         }
         std::this_thread::sleep_for(opts.StallLimit + 200ms);
       }},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    sc.open();
    for (int i = 0; i < 5; ++i) {
      auto st = road.Call();
      EXPECT_TRUE(st.ok()) << i << ": " << st.error_message();
    }
  }
}

// A server as the raw-client tests below reach it: over TCP (each
// connection handed over as it is), over multiplexed streams, or over broker
// streams through the broker link; with the port raw clients connect to and
// a real caller on a connection of its own.
struct Road {
  std::string name;
  int port = 0;
  Echo* echo = nullptr;
  std::function<grpc::Status(std::chrono::milliseconds)> call;
  std::shared_ptr<void> keep;
};

enum class Way { kTCP, kStreams, kBroker };

Road MakeRoad(Way way, caps::GRPCServerOptions opts) {
  Road r;
  if (way == Way::kBroker) {
    auto b = std::make_shared<BrokerRoad>(std::chrono::minutes(2), opts);
    r.name = "broker streams";
    r.port = b->bridge_port;
    r.echo = &b->echo;
    r.call = [b = b.get()](std::chrono::milliseconds) { return b->Call(); };
    r.keep = b;
    return r;
  }
  auto e = std::make_shared<EchoServer>(way == Way::kStreams, opts);
  r.name = way == Way::kStreams ? "multiplexed streams" : "connections as they are";
  r.port = e->port;
  r.echo = &e->echo;
  r.call = [e = e.get()](std::chrono::milliseconds within) {
    auto stub = e->Client();
    auto [st, got] = Call(stub.get(), "a caller", within);
    if (st.ok() && got != "a caller") return grpc::Status(grpc::StatusCode::DATA_LOSS, "echo");
    return st;
  };
  r.keep = e;
  return r;
}

// Runs body over each way to the server, once for each case with a server
// of its own, all side by side.
void ForEachWay(const caps::GRPCServerOptions& opts, int cases, const std::function<void(Road&, int)>& body) {
  std::vector<std::thread> runs;
  for (Way way : {Way::kTCP, Way::kStreams, Way::kBroker}) {
    for (int c = 0; c < cases; ++c) {
      runs.emplace_back([&, way, c] {
        Road road = MakeRoad(way, opts);
        SCOPED_TRACE(road.name);
        body(road, c);
      });
    }
  }
  for (auto& t : runs) t.join();
}
void ForEachWay(const caps::GRPCServerOptions& opts, const std::function<void(Road&)>& body) {
  ForEachWay(opts, 1, [&](Road& road, int) { body(road); });
}

// n raw clients that each complete TLS and then do what start says (false:
// it failed), a moment apart (the first is the oldest).
std::vector<std::unique_ptr<testrawh2::Client>> HoldPlaces(const Road& road, int n,
                                                           const std::function<bool(testrawh2::Client&)>& start,
                                                     int rcvbuf = 0) {
  std::vector<std::unique_ptr<testrawh2::Client>> held;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<testrawh2::Client>(road.port, rcvbuf));
    EXPECT_TRUE(held.back()->Handshake());
    EXPECT_TRUE(start(*held.back()));
    std::this_thread::sleep_for(20ms);
  }
  return held;
}

// Every place taken by connections whose requests gRPC does not serve or
// that never finish one: HEADERS that end a request on an even stream,
// HEADERS again on a stream a call has used, a request reset and renewed
// on the next stream before the stall limit, over and over. None of them
// holds its place past the stall limit: a caller is served, and the oldest
// gives way.
TEST(GRPCServer, RequestsGRPCDoesNotServeOrNeverFinishHoldNoPlace) {
  namespace h2 = internal::capabilities::testrawh2;
  constexpr int kPlaces = 4;
  struct Hold {
    const char* name;
    std::function<bool(h2::Client&)> start;
    bool renew = false;  // the request is reset and a new one begun every half stall limit
  };
  const std::vector<Hold> holds = {
      {"HEADERS that end a request on stream 2",
       [](h2::Client& c) {
         std::string headers = h2::CallHeaders(2, "/test.Echo/Echo");
         headers[4] = static_cast<char>(h2::kEndHeaders | h2::kEndStream);
         return c.Send(h2::Preface() + headers);
       }},
      {"HEADERS again on a stream a call has used",
       [](h2::Client& c) {
         if (!c.Send(h2::Preface() + h2::CallHeaders(1, "/test.Echo/Echo") + h2::CallMessage(1, "once"))) return false;
         while (auto f = c.Await(h2::kHeaders, 1, 5000ms)) {
           if (f->flags & h2::kEndStream) return c.Send(h2::CallHeaders(1, "/test.Echo/Echo") + h2::CallMessage(1, "again"));
         }
         return false;
       }},
      {"a request reset and renewed before the stall limit",
       [](h2::Client& c) { return c.Send(h2::Preface() + h2::CallHeaders(1, "/test.Echo/Echo")); }, true},
  };
  caps::GRPCServerOptions opts;
  opts.MaxConnections = kPlaces;
  opts.StallLimit = 400ms;
  ForEachWay(opts, static_cast<int>(holds.size()), [&](Road& road, int k) {
    const Hold& hold = holds[static_cast<size_t>(k)];
    {
      SCOPED_TRACE(hold.name);
      auto held = HoldPlaces(road, kPlaces, hold.start);
      std::atomic<bool> renewing{hold.renew};
      std::thread renew([&] {
        for (uint32_t id = 1; renewing; id += 2) {
          std::this_thread::sleep_for(opts.StallLimit / 2);
          for (auto& c : held) (void)c->Send(h2::Reset(id) + h2::CallHeaders(id + 2, "/test.Echo/Echo"));
        }
      });
      std::this_thread::sleep_for(opts.StallLimit + 300ms);
      auto st = road.call(5s);
      EXPECT_TRUE(st.ok()) << st.error_message();
      renewing = false;
      renew.join();
      // (Over broker streams the end reaches the client through the broker,
      // which a loaded machine may take seconds to relay.)
      EXPECT_TRUE(held[0]->Closed(5000ms)) << "the oldest gave its place away";
    }
  });
}

// Every place taken by a call gRPC has begun: its message is whole but its
// request not ended (gRPC starts a unary handler then), and its handler
// takes longer than the stall limit. The calls run to their answers; the
// newcomers meanwhile are refused.
TEST(GRPCServer, ACallGRPCHasBegunKeepsItsPlace) {
  namespace h2 = internal::capabilities::testrawh2;
  constexpr int kPlaces = 4;
  caps::GRPCServerOptions opts;
  opts.MaxConnections = kPlaces;
  opts.StallLimit = 300ms;
  ForEachWay(opts, [&](Road& road) {
    road.echo->slow_for = 2000ms;
    auto held = HoldPlaces(road, kPlaces, [](h2::Client& c) {
      return c.Send(h2::Preface() + h2::CallHeaders(1, "/test.Echo/Slow") + h2::CallMessage(1, "slow", /*end=*/false));
    });
    std::this_thread::sleep_for(opts.StallLimit + 200ms);
    for (int i = 0; i < 2; ++i) {
      auto st = road.call(500ms);
      // (Once a call has answered, its place is free for a newcomer.)
      if (st.ok()) {
        EXPECT_GT(road.echo->slow_answered.load(), 0) << "a newcomer took the place of a running call";
      }
    }
    for (auto& c : held) {
      bool answered = false, trailers = false;
      while (auto f = c->Next(5000ms)) {
        c->Acknowledge(*f);
        if (f->stream != 1) continue;
        if (f->type == h2::kData && f->payload.find("slow") != std::string::npos) answered = true;
        if (f->type == h2::kHeaders && (f->flags & h2::kEndStream)) {
          trailers = true;
          break;
        }
      }
      EXPECT_TRUE(answered && trailers) << "the call ran to its answer";
    }
    // (The handlers learn that their calls are done just after the peers do.)
    for (int i = 0; i < 200 && road.echo->slow_answered.load() + road.echo->slow_cancelled.load() < kPlaces; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(road.echo->slow_answered.load(), kPlaces);
    EXPECT_EQ(road.echo->slow_cancelled.load(), 0);
  });
}

// Every place taken by a call whose answer (8 MB, the widest windows
// offered) the peer never reads: its send stays blocked. Past the stall
// limit such a connection gives way to a caller at once: its I/O is ended
// there and then (not when its write gives up), and the caller is served
// without waiting for it.
TEST(GRPCServer, RepliesThePeerDoesNotTakeHoldNoPlace) {
  namespace h2 = internal::capabilities::testrawh2;
  constexpr int kPlaces = 4;
  caps::GRPCServerOptions opts;
  opts.MaxConnections = kPlaces;
  opts.StallLimit = 400ms;
  ForEachWay(opts, [&](Road& road) {
    auto held = HoldPlaces(
        road, kPlaces,
        [](h2::Client& c) {
          return c.Send(h2::Preface() + h2::WideWindows() + h2::CallHeaders(1, "/test.Echo/Big") +
                        h2::CallMessage(1, std::to_string(8 << 20)));
        },
        /*rcvbuf=*/4096);
    std::this_thread::sleep_for(opts.StallLimit + 300ms);
    // A caller is served within moments (a write gives up only after 10 s):
    // once a held reply has been blocked for the stall limit, its place is
    // the caller's. (A caller over broker streams does not wait for a place:
    // it calls again.)
    auto until = std::chrono::steady_clock::now() + 3s;
    grpc::Status st;
    do {
      st = road.call(3s);
    } while (!st.ok() && std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The one that gave way was ended there and then.
    bool ended = false;
    for (int round = 0; round < 20 && !ended; ++round)
      for (auto& c : held) ended = ended || c->Closed(50ms);
    EXPECT_TRUE(ended) << "the connection that gave way was ended at once";
  });
}

// Two mutexes taken in one order, then in the other: no deadlock (one
// thread), but an inversion of lock order. With the distribution's abseil the
// process dies of it; once the tracking is off it goes on.
void LockOrderInversion() {
  absl::Mutex a, b;
  {
    absl::MutexLock la(&a);
    absl::MutexLock lb(&b);
  }
  {
    absl::MutexLock lb(&b);
    absl::MutexLock la(&a);
  }
}

TEST(MutexDeadlockDetection, TurnedOffAnInversionNoLongerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LockOrderInversion(), "deadlock");
  EXPECT_EXIT(
      {
        caps::TurnOffMutexDeadlockDetection();
        LockOrderInversion();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A reflection stream as a client that keeps it open starts it: list the
// services, without ending the request.
const char kReflection[] = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
std::string ListServices(uint32_t id) {
  return testrawh2::CallHeaders(id, kReflection) + testrawh2::CallMessage(id, std::string("\x3a\x00", 2), false);
}

// Every place taken by a stream the client keeps open (an echo stream, and
// a reflection stream over broker streams), answered, and then sent first
// once and frame every half stall limit: past the stall limit a caller is
// served, and the oldest gives way.
struct KeptOpen {
  const char* name;
  std::string first, frame;
  // The frame is work, and the keeper's round decides which connection has
  // gone longest without any: one of them gives way, not the first.
  bool any_gives_way = false;
};
void KeptOpenHoldsNoPlace(const std::vector<KeptOpen>& keeps) {
  namespace h2 = internal::capabilities::testrawh2;
  constexpr int kPlaces = 4;
  caps::GRPCServerOptions opts;
  opts.MaxConnections = kPlaces;
  opts.StallLimit = 400ms;
  ForEachWay(opts, static_cast<int>(keeps.size()), [&](Road& road, int k) {
    const KeptOpen& keep = keeps[static_cast<size_t>(k)];
    SCOPED_TRACE(keep.name);
    bool reflection = road.name == "broker streams";
    auto held = HoldPlaces(road, kPlaces, [&](h2::Client& c) {
      std::string open = reflection ? ListServices(1)
                                    : h2::CallHeaders(1, "/test.Echo/Echo") + h2::CallMessage(1, "q", false);
      if (!c.Send(h2::Preface() + open)) return false;
      return c.Await(h2::kData, 1, 5000ms).has_value();  // answered
    });
    std::atomic<bool> keeping{true};
    if (!keep.first.empty()) {
      for (auto& c : held) EXPECT_TRUE(c->Send(keep.first));
    }
    std::thread keeper([&] {
      while (keeping) {
        for (auto& c : held) (void)c->Send(keep.frame);
        std::this_thread::sleep_for(opts.StallLimit / 2);
      }
    });
    std::this_thread::sleep_for(opts.StallLimit + 300ms);
    auto st = road.call(5s);
    EXPECT_TRUE(st.ok()) << st.error_message();
    keeping = false;
    keeper.join();
    if (!keep.any_gives_way) {
      EXPECT_TRUE(held[0]->Closed(5000ms)) << "the oldest gave its place away";
      return;
    }
    bool closed = false;
    for (auto until = std::chrono::steady_clock::now() + 5s; !closed && std::chrono::steady_clock::now() < until;) {
      for (auto& c : held) closed = closed || c->Closed(50ms);
    }
    EXPECT_TRUE(closed) << "one of them gave its place away";
  });
}

// Kept "active" with frames that carry no message: empty DATA, or a byte of
// a message that never comes whole. (gRPC resets a stream on DATA with
// padding.) None of them is work.
TEST(GRPCServer, AStreamKeptOpenWithFramesThatCarryNoMessageHoldsNoPlace) {
  namespace h2 = internal::capabilities::testrawh2;
  KeptOpenHoldsNoPlace({
      {"empty DATA", "", h2::Encode(h2::kData, 0, 1, "")},
      // (The prefix of a message of a million bytes, then a byte at a time.)
      {"a byte of a message that never comes whole", h2::Encode(h2::kData, 0, 1, std::string("\0\0\x0f\x42\x40", 5)),
       h2::Encode(h2::kData, 0, 1, "m")},
  });
}

// Kept "active" with whole messages (a reflection request, echoed on the
// echo stream) by a peer that gives no window for the answers: the peer's
// own messages take no reply, so the call is stalled once its reply has
// waited for the stall limit.
TEST(GRPCServer, WholeMessagesFromAPeerThatTakesNoReplyHoldNoPlace) {
  namespace h2 = internal::capabilities::testrawh2;
  const std::string request = h2::CallMessage(1, std::string("\x3a\x00", 2), false);
  KeptOpenHoldsNoPlace({
      {"no window at all", h2::Encode(h2::kSettings, 0, 0, std::string("\0\x04", 2) + h2::Be32(0)), request, true},
  });
}

int ThreadsOfTheProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A raw client that has opened the calls gRPC serves at once on a
// connection, echo streams kept open (streams 1 and 3), each answered once;
// with ack, having acknowledged the server's settings first.
bool OpenTheBound(testrawh2::Client& c, bool ack) {
  namespace h2 = internal::capabilities::testrawh2;
  if (!c.Handshake() || !c.Send(h2::Preface())) {
    ADD_FAILURE() << "no TLS handshake or preface";
    return false;
  }
  if (ack && (!c.Await(h2::kSettings, 0, 10000ms) || !c.Send(h2::Encode(h2::kSettings, h2::kAck, 0, "")))) {
    ADD_FAILURE() << "no settings";
    return false;
  }
  static_assert(caps::kMaxCallsPerConnection == 2, "streams 1 and 3 are the bound");
  for (uint32_t id : {1u, 3u}) {
    if (!c.Send(h2::CallHeaders(id, "/test.Echo/Echo") + h2::CallMessage(id, "open", false))) {
      ADD_FAILURE() << "call " << id << " not sent";
      return false;
    }
    if (!c.Await(h2::kData, id, 10000ms)) {
      ADD_FAILURE() << "call " << id << " not answered";
      return false;
    }
  }
  return true;
}

// Ends the open echo stream id and waits for its trailers.
bool EndCall(testrawh2::Client& c, uint32_t id) {
  namespace h2 = internal::capabilities::testrawh2;
  if (!c.Send(h2::Encode(h2::kData, h2::kEndStream, id, ""))) return false;
  while (auto f = c.Await(h2::kHeaders, id, 10000ms))
    if (f->flags & h2::kEndStream) return true;
  return false;
}

// Reads frames until stream id has its answer (trailers), acknowledging on
// the way; the DATA payloads that came on it.
std::optional<std::string> Answer(testrawh2::Client& c, uint32_t id, std::chrono::milliseconds within) {
  namespace h2 = internal::capabilities::testrawh2;
  auto until = std::chrono::steady_clock::now() + within;
  std::string data;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = c.Next(left);
    if (!f) return std::nullopt;
    c.Acknowledge(*f);
    if (f->stream != id) continue;
    if (f->type == h2::kData) data += f->payload;
    if (f->type == h2::kHeaders && (f->flags & h2::kEndStream)) return data;
    if (f->type == h2::kRstStream) return std::nullopt;
  }
}

// A client that opens a stream beyond the calls gRPC serves at once on a
// connection, having acknowledged the server's settings or not, over each
// way to the server: the stream gets RESOURCE_EXHAUSTED at once (then a
// reset, its request not ended) and is never served; what it sends after
// never reaches gRPC (frames gRPC would end the connection for: a
// WINDOW_UPDATE and a RST_STREAM of 5 bytes); the two open calls go on and
// finish; and a later call whose header block refers only to the entries
// the refused stream's block added to the HPACK table is served (gRPC's
// decoder took that block).
TEST(GRPCServer, ACallBeyondTheBoundGetsResourceExhaustedAtOnce) {
  namespace h2 = internal::capabilities::testrawh2;
  ForEachWay(caps::GRPCServerOptions{}, 4, [&](Road& road, int k) {
    const bool ack = k % 2 == 0;
    // The refused block in one HEADERS frame, or begun there and ended in a
    // CONTINUATION.
    const bool split = k >= 2;
    SCOPED_TRACE(std::string(ack ? "settings acknowledged" : "settings not acknowledged") +
                 (split ? ", the refused block in two frames" : ""));
    h2::Client c(road.port);
    ASSERT_TRUE(OpenTheBound(c, ack));
    auto fields = h2::CallFields("/test.Echo/Echo");
    fields.emplace_back("x-refused", "remembered");
    const std::string malformed = h2::Encode(h2::kWindowUpdate, 0, 5, std::string(5, '\1')) +
                                  h2::Encode(h2::kRstStream, 0, 5, std::string(5, '\0'));
    auto sent = std::chrono::steady_clock::now();
    const std::string block = h2::IndexingHeaderBlock(fields);
    const std::string headers =
        split ? h2::Encode(h2::kHeaders, 0, 5, block.substr(0, block.size() / 2)) +
                    h2::Encode(h2::kContinuation, h2::kEndHeaders, 5, block.substr(block.size() / 2))
              : h2::Encode(h2::kHeaders, h2::kEndHeaders, 5, block);
    ASSERT_TRUE(c.Send(headers + h2::CallMessage(5, "never served", false) + malformed));
    bool refused = false, reset = false, served = false;
    while (auto f = c.Next(3000ms)) {
      c.Acknowledge(*f);
      if (f->stream != 5) continue;
      if (f->type == h2::kData) served = true;
      if (h2::IsRefusal(*f)) refused = true;
      if (f->type == h2::kRstStream) {
        reset = f->payload == h2::Be32(0);
        break;
      }
    }
    EXPECT_TRUE(refused) << "RESOURCE_EXHAUSTED";
    EXPECT_TRUE(reset) << "reset with NO_ERROR after the answer";
    EXPECT_FALSE(served);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    // The open calls go on: each echoes one more message, then ends well.
    for (uint32_t id : {1u, 3u}) {
      ASSERT_TRUE(c.Send(h2::CallMessage(id, "still here", false)));
      auto f = c.Await(h2::kData, id, 10000ms);
      ASSERT_TRUE(f) << "call " << id << " goes on";
      EXPECT_NE(f->payload.find("still here"), std::string::npos);
      EXPECT_TRUE(EndCall(c, id)) << "call " << id << " ends well";
    }
    // A call made of the refused block's table entries alone (the last
    // added is 62).
    std::string indexed;
    for (size_t i = 0; i < fields.size(); ++i) indexed += static_cast<char>(0x80 | (62 + fields.size() - 1 - i));
    ASSERT_TRUE(c.Send(h2::Encode(h2::kHeaders, h2::kEndHeaders, 7, indexed) + h2::CallMessage(7, "after", true)));
    auto answer = Answer(c, 7, 10000ms);
    ASSERT_TRUE(answer) << "the call after the refusal is served";
    EXPECT_NE(answer->find("after"), std::string::npos);
    // (The frames of 5 bytes above end the connection where they reach
    // gRPC: see FramesOfFiveBytesEndAConnectionWhereTheyReachGRPC.)
    auto st = road.call(10s);
    EXPECT_TRUE(st.ok()) << "a caller is served: " << st.error_code() << " " << st.error_message();
  });
}

// A WINDOW_UPDATE or a RST_STREAM of 5 bytes on a stream gRPC has open ends
// the connection, over each way to the server: such frames on a refused
// stream would, had they reached gRPC. A caller is served after.
TEST(GRPCServer, FramesOfFiveBytesEndAConnectionWhereTheyReachGRPC) {
  namespace h2 = internal::capabilities::testrawh2;
  ForEachWay(caps::GRPCServerOptions{}, [&](Road& road) {
    for (uint8_t type : {h2::kWindowUpdate, h2::kRstStream}) {
      SCOPED_TRACE(type == h2::kWindowUpdate ? "WINDOW_UPDATE" : "RST_STREAM");
      h2::Client c(road.port);
      ASSERT_TRUE(OpenTheBound(c, true));
      ASSERT_TRUE(c.Send(h2::Encode(type, 0, 1, std::string(5, '\1'))));
      EXPECT_TRUE(c.Closed(10000ms)) << "the connection ends";
      auto st = road.call(10s);
      EXPECT_TRUE(st.ok()) << "a caller is served: " << st.error_code() << " " << st.error_message();
    }
  });
}

// A connection over a multiplexed stream that gRPC ends for a frame it
// cannot take breaks no connection made after it, though the peer's end of
// the stream comes only later: a broker link (a call through the fake broker
// on a new broker stream) and a multiplexed connection (a call on a channel
// made before that end), both started once the ended connection has gone,
// go on serving.
TEST(GRPCServer, AConnectionGRPCEndsBreaksNoOtherConnection) {
  namespace h2 = internal::capabilities::testrawh2;
  EchoServer ended(true);
  for (int round = 0; round < 4; ++round) {
    const uint8_t type = round % 2 == 0 ? h2::kWindowUpdate : h2::kRstStream;
    // The broker link made first, or the multiplexed connection.
    const bool broker_first = round < 2;
    SCOPED_TRACE(std::string(type == h2::kWindowUpdate ? "WINDOW_UPDATE" : "RST_STREAM") +
                 (broker_first ? ", broker link first" : ", multiplexed connection first"));
    auto c = std::make_unique<h2::Client>(ended.port);
    ASSERT_TRUE(OpenTheBound(*c, true));
    ASSERT_TRUE(c->Send(h2::Encode(type, 0, 1, std::string(5, '\1'))));
    ASSERT_TRUE(c->Closed(10000ms)) << "the connection ends";
    // The server lets the connection go; the peer's end of its stream has
    // not come yet.
    std::this_thread::sleep_for(200ms);
    std::optional<BrokerRoad> broker;
    std::optional<EchoServer> muxed;
    if (!broker_first) muxed.emplace(true);
    broker.emplace(std::chrono::minutes(2), caps::GRPCServerOptions{});
    ASSERT_NE(broker->bridge_port, 0);
    if (broker_first) muxed.emplace(true);
    auto kept = muxed->Client();
    {
      auto [st, got] = Call(kept.get(), "kept", 10s);
      ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    }
    // Now it comes.
    c.reset();
    std::this_thread::sleep_for(200ms);
    auto through = broker->Call();
    EXPECT_TRUE(through.ok()) << "through the broker: " << through.error_code() << " " << through.error_message();
    auto [st, got] = Call(kept.get(), "kept", 10s);
    EXPECT_TRUE(st.ok()) << "the multiplexed connection: " << st.error_code() << " " << st.error_message();
    EXPECT_EQ(got, "kept");
  }
}

// A client that sends, on refused streams, more DATA than the connection's
// initial window holds (four streams of 40 KB each), keeping to the
// connection window it is given: the window is given back for all of it,
// and a later call with a message of 40 KB is served.
TEST(GRPCServer, DataOnRefusedStreamsStallsNoLaterCall) {
  namespace h2 = internal::capabilities::testrawh2;
  ForEachWay(caps::GRPCServerOptions{}, [&](Road& road) {
    h2::Client c(road.port);
    int64_t window = 65535;
    uint64_t given = 0;  // by the server, since the refused streams' DATA began
    bool counting = false;
    // Reads a frame, following the connection window; false when none
    // comes in time.
    std::string answer;  // the DATA of stream 13
    std::map<uint32_t, bool> ended;  // streams whose answer has ended
    auto take = [&](std::chrono::milliseconds within) {
      auto f = c.Next(within);
      if (!f) return false;
      if (f->stream == 13 && f->type == h2::kData) answer += f->payload;
      if (f->type == h2::kHeaders && (f->flags & h2::kEndStream)) ended[f->stream] = true;
      c.Acknowledge(*f);
      if (f->type == h2::kWindowUpdate && f->stream == 0 && f->payload.size() == 4) {
        uint32_t inc = (static_cast<uint32_t>(static_cast<uint8_t>(f->payload[0]) & 0x7f) << 24) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(f->payload[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(f->payload[2])) << 8) |
                       static_cast<uint8_t>(f->payload[3]);
        window += inc;
        if (counting) given += inc;
      }
      return true;
    };
    // Sends DATA on stream id (frames of 16000 bytes at most) within the
    // connection window; false when the window stays spent for 5 s.
    auto send = [&](uint32_t id, const std::string& payload, bool end) {
      for (size_t at = 0; at < payload.size() || (at == 0 && payload.empty());) {
        size_t n = std::min<size_t>(16000, payload.size() - at);
        auto until = std::chrono::steady_clock::now() + 5s;
        while (window < static_cast<int64_t>(n)) {
          if (std::chrono::steady_clock::now() > until) return false;
          (void)take(500ms);
        }
        bool last = at + n == payload.size();
        if (!c.Send(h2::Encode(h2::kData, last && end ? h2::kEndStream : 0, id, payload.substr(at, n)))) return false;
        window -= static_cast<int64_t>(n);
        at += n;
        if (payload.empty()) break;
      }
      return true;
    };
    ASSERT_TRUE(OpenTheBound(c, true));
    counting = true;
    const std::string chunk(40000, 'r');
    uint64_t refused_bytes = 0;
    for (uint32_t id = 5; id <= 11; id += 2) {
      ASSERT_TRUE(c.Send(h2::CallHeaders(id, "/test.Echo/Echo")));
      ASSERT_TRUE(send(id, chunk, true)) << "stream " << id << ": the connection window stays spent";
      refused_bytes += chunk.size();
    }
    // (Read here, as everything is, for the windows the frames give.)
    auto await = [&](uint32_t id) {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!ended[id] && std::chrono::steady_clock::now() < until) (void)take(500ms);
      return ended[id];
    };
    for (uint32_t id : {1u, 3u}) {
      ASSERT_TRUE(c.Send(h2::Encode(h2::kData, h2::kEndStream, id, "")));
      ASSERT_TRUE(await(id)) << "call " << id << " ends well";
    }
    ASSERT_TRUE(c.Send(h2::CallHeaders(13, "/test.Echo/Echo")));
    std::string message(1, '\0');
    message += h2::Be32(40000) + std::string(40000, 'm');
    ASSERT_TRUE(send(13, message, true)) << "the later call: the connection window stays spent (" << window
                                         << " left, " << given << " given for " << refused_bytes << ")";
    ASSERT_TRUE(await(13));
    EXPECT_TRUE(answer == message) << "the later call is served: " << answer.size() << " bytes of its answer";
    auto until = std::chrono::steady_clock::now() + 5s;
    while (given < refused_bytes && std::chrono::steady_clock::now() < until) (void)take(500ms);
    EXPECT_GE(given, refused_bytes) << "the refused streams' DATA is given back";
  });
}

// A client that, its bound open, opens 100000 streams beyond it in one go
// and reads none of their refusals: what waits for it stays bounded, and
// its connection is ended (well before a reply's 10 s to be taken), while
// callers are served.
TEST(GRPCServer, RefusalsThePeerDoesNotReadAreBounded) {
  namespace h2 = internal::capabilities::testrawh2;
  ForEachWay(caps::GRPCServerOptions{}, [&](Road& road) {
    h2::Client c(road.port, /*rcvbuf=*/4096);
    ASSERT_TRUE(OpenTheBound(c, true));
    // One refusal read, as the flood's first.
    ASSERT_TRUE(c.Send(h2::CallHeaders(5, "/test.Echo/Echo")));
    auto f = c.Await(h2::kHeaders, 5, 10000ms);
    ASSERT_TRUE(f);
    EXPECT_TRUE(h2::IsRefusal(*f));
    std::string flood;
    for (uint32_t id = 7; id < 7 + 2 * 100000; id += 2) flood += h2::Encode(h2::kHeaders, h2::kEndHeaders, id, "\x83");
    // (The connection may end while the flood goes out.)
    (void)c.Send(flood);
    // Unread for a while, the connection ends: once the client reads, what
    // was on its way comes, then the end (where the refusals waited without
    // bound, the reply would go on, and the connection with it).
    std::this_thread::sleep_for(4s);
    bool ended = c.Closed(15000ms);
    EXPECT_TRUE(ended) << "the connection ended";
    EXPECT_TRUE(road.call(10s).ok()) << "a caller is served";
  });
}

// Ten calls started at once on a fresh channel of a real gRPC client, more
// than a connection serves at once: the client holds those beyond the
// announced bound until others end, and every call is served.
TEST(GRPCServer, ARealClientKeepsToTheBound) {
  for (bool via_streams : {false, true}) {
    SCOPED_TRACE(via_streams ? "multiplexed streams" : "connections as they are");
    EchoServer s(via_streams);
    s.echo.slow_for = 200ms;
    auto stub = s.Client();
    std::vector<std::promise<grpc::Status>> done(10);
    std::vector<grpc::ClientContext> ctx(10);
    std::vector<grpc::ByteBuffer> req(10), resp(10);
    for (size_t i = 0; i < done.size(); ++i) {
      ctx[i].set_deadline(std::chrono::system_clock::now() + 30s);
      req[i] = ToBuffer("slow " + std::to_string(i));
      stub->UnaryCall(&ctx[i], "/test.Echo/Slow", grpc::StubOptions(), &req[i], &resp[i],
                      [&done, i](grpc::Status st) { done[i].set_value(std::move(st)); });
    }
    for (size_t i = 0; i < done.size(); ++i) {
      auto st = done[i].get_future().get();
      EXPECT_TRUE(st.ok()) << i << ": " << st.error_message();
      EXPECT_EQ(FromBuffer(resp[i]), "slow " + std::to_string(i));
    }
    // (The handlers learn that their calls are done just after the client does.)
    for (int i = 0; i < 500 && s.echo.slow_answered.load() < 10; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.echo.slow_answered.load(), 10);
  }
}

// Every place taken by a client that opens a new reflection stream (a
// thread each, on gRPC's synchronous server) every 50 ms, answering the
// server's settings or not, and connecting again when it is ended: the
// threads stay bounded (by the calls served at once on every place), and
// callers are served meanwhile.
TEST(GRPCServer, StreamsOpenedWithoutEndKeepThreadsBounded) {
  namespace h2 = internal::capabilities::testrawh2;
  constexpr int kPlaces = 8;
  caps::GRPCServerOptions opts;
  opts.MaxConnections = kPlaces;
  opts.StallLimit = 400ms;
  BrokerRoad road(std::chrono::minutes(2), opts);
  ASSERT_TRUE(road.Call().ok());
  const int before = ThreadsOfTheProcess();
  std::atomic<bool> attacking{true};
  std::atomic<int> most{before}, streams{0};
  std::vector<std::thread> attackers;
  for (int a = 0; a < kPlaces; ++a) {
    attackers.emplace_back([&, a] {
      while (attacking) {
        h2::Client c(road.bridge_port);
        if (!c.Handshake() || !c.Send(h2::Preface())) continue;
        if (a % 2 == 0) {
          if (!c.Await(h2::kSettings, 0, 2000ms) || !c.Send(h2::Encode(h2::kSettings, h2::kAck, 0, ""))) continue;
        }
        for (uint32_t id = 1; attacking && c.Send(ListServices(id)); id += 2) {
          ++streams;
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  std::thread sampler([&] {
    while (attacking) {
      int n = ThreadsOfTheProcess();
      if (n > most) most = n;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Callers meanwhile: each is served within a few tries (a place frees up
  // whenever an attacker is ended).
  int served = 0;
  auto until = std::chrono::steady_clock::now() + 4s;
  for (int i = 0; i < 3; ++i) {
    for (int tries = 0; tries < 20; ++tries) {
      if (road.Call().ok()) {
        ++served;
        break;
      }
    }
  }
  std::this_thread::sleep_until(until);
  attacking = false;
  for (auto& t : attackers) t.join();
  sampler.join();
  EXPECT_EQ(served, 3);
  // Each place serves two calls at once, on a thread each, and a connection
  // takes a thread for its handshake and one for its replies while it has
  // some (and those ending count until they have): about 50 more threads at
  // most, where one per stream opened would be hundreds.
  EXPECT_LT(most - before, 150) << streams.load() << " streams opened";
  EXPECT_GT(streams.load(), 300) << "the attack opened streams";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRESK_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRESK_SANITIZED_HEAP 1
#endif
#endif
#ifdef TRESK_SANITIZED_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process's heap holds in use (whatever gave them out: the
// C library's allocator, or a sanitizer's in its builds).
size_t HeapInUse() {
#ifdef TRESK_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// kept_callers.py: callers in a process of their own that open connections
// to port, make a call on each and keep them open.
class KeptCallers {
 public:
  explicit KeptCallers(int port) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::string script = std::string(TRESK_SOURCE_DIR) + "/src/internal/capabilities/kept_callers.py";
    std::string p = std::to_string(port);
    std::vector<std::string> args = {"/usr/bin/python3", "-u", script, p};
    // Made before the fork (the child of a process with threads may not
    // allocate).
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int f : {in[0], in[1], out[0], out[1]}) close(f);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~KeptCallers() {
    if (to_) fclose(to_);  // the callers close their connections and end
    if (from_) fclose(from_);
    int st;
    if (pid_ > 0) waitpid(pid_, &st, 0);
  }

  // Sends a command and returns its answer ("ok <connections>" when it went well).
  std::string Do(const std::string& command) {
    if (!to_ || !from_) return "not started";
    fprintf(to_, "%s\n", command.c_str());
    fflush(to_);
    char line[512];
    if (!fgets(line, sizeof line, from_)) return "ended";
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The least of looks 50 ms apart at what the server holds once it has
// settled after a call (the last calls' work ends on other threads, and a
// thread whose work has ended takes a moment to end too).
template <typename F>
auto LeastOfLooks(int looks, F look) {
  auto least = look();
  for (int i = 0; i < looks; ++i) {
    std::this_thread::sleep_for(50ms);
    least = std::min(least, look());
  }
  return least;
}
size_t SettledHeap() { return LeastOfLooks(10, HeapInUse); }
int SettledThreads() { return LeastOfLooks(20, ThreadsOfTheProcess); }

// Callers that keep their connections through the broker: once a call is
// answered, an idle connection holds its TLS session, its stream and gRPC's
// state, and no buffers of its reads and writes (16 KiB each, and OpenSSL's
// record buffers, which were held by every connection for its life). The
// heap a connection holds is measured between 32 and 64 kept connections,
// after one call on each and again after another, and the whole process's
// heap is counted (the callers run in a process of their own).
TEST(GRPCServer, AnIdleKeptConnectionHoldsLittleMemory) {
  constexpr int kConnections = 32;
  BrokerRoad road(std::chrono::minutes(2), caps::GRPCServerOptions{});
  KeptCallers callers(road.bridge_port);
  // gRPC's and the allocator's costs of a first connection come first.
  ASSERT_EQ(callers.Do("open 4"), "ok 4");
  ASSERT_EQ(callers.Do("call"), "ok 4");
  ASSERT_EQ(callers.Do("open " + std::to_string(kConnections - 4)), "ok " + std::to_string(kConnections));
  const size_t at_n = SettledHeap();
  ASSERT_EQ(callers.Do("open " + std::to_string(kConnections)), "ok " + std::to_string(2 * kConnections));
  const size_t at_2n = SettledHeap();
  ASSERT_EQ(callers.Do("call"), "ok " + std::to_string(2 * kConnections));
  const size_t again = SettledHeap();
  const double per = (static_cast<double>(at_2n) - static_cast<double>(at_n)) / kConnections;
  const double per_again = (static_cast<double>(again) - static_cast<double>(at_n)) / kConnections;
  RecordProperty("bytes_per_idle_connection", std::to_string(static_cast<int64_t>(per)));
  std::printf("heap held per idle kept connection: %.0f bytes (%.0f after another call on each)\n", per, per_again);
  // (It was 161 KB with a read buffer of 16 KiB kept by each of the
  // handshake, the decryption and the reply thread, and OpenSSL's record
  // buffers; then 57 KB while each connection kept a thread of its own,
  // with OpenSSL's and the C library's state for the thread. 37 KB is
  // left: the TLS session, gRPC's transport and its read buffer, the
  // stream.)
  EXPECT_LT(per, 48 * 1024);
  EXPECT_LT(per_again, 48 * 1024);
}

// A connection through the broker holds a thread only while it has replies
// to send: callers that keep their connections idle between calls hold none
// (each held its own, with its stack and OpenSSL's state for the thread).
TEST(GRPCServer, IdleKeptConnectionsHoldNoThreads) {
  constexpr int kConnections = 32;
  BrokerRoad road(std::chrono::minutes(2), caps::GRPCServerOptions{});
  KeptCallers callers(road.bridge_port);
  ASSERT_EQ(callers.Do("open 4"), "ok 4");
  const int few = SettledThreads();
  ASSERT_EQ(callers.Do("open " + std::to_string(kConnections)), "ok " + std::to_string(kConnections + 4));
  ASSERT_EQ(callers.Do("call"), "ok " + std::to_string(kConnections + 4));
  const int many = SettledThreads();
  EXPECT_LT(many - few, 8) << few << " threads with 4 kept connections, " << many << " with "
                           << kConnections + 4;
}

}  // namespace
