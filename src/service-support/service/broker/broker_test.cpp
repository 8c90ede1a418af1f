/*
 * Tests the broker against a fake provider that counts its dials, so that reuse, replacement and
 * failure show up as dial counts and as equal or different channel pointers. Test exporters
 * capture the metrics and spans that a Get leaves behind. Two tests start threads together to
 * check that one name is dialled once under contention, and one sends a call through a brokered
 * channel to an in-process server. The last test pins the metric names, descriptions and tag keys.
 */
#include "service-support/service/broker/broker.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "service-support/tracing/tracing.h"

#if defined(__SANITIZE_THREAD__)
// gRPC and Abseil are not built with ThreadSanitizer: their internal
// synchronisation is invisible to it, so races reported inside them are noise.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\nrace:libgrpc++.so\nrace:libgpr.so\nrace:libabsl_\nrace:libupb\n"
         "deadlock:libgrpc.so\ndeadlock:libabsl_\n";
}
#endif

namespace servicesupport::broker {
namespace {

using namespace std::chrono_literals;

// Dials lazily-connecting channels to target (nothing listens unless a test
// starts a server there), counting dials per name.
class FakeProvider : public Provider {
 public:
  // The default target suits tests that never make a call: a channel is created without
  // connecting, so no listener is needed.
  explicit FakeProvider(std::string target = "127.0.0.1:1") : target_(std::move(target)) {}
  base::Result<std::shared_ptr<grpc::Channel>> DialService(const base::Context&, const std::string& name) override {
    {
      // The lock covers only the counter, not the sleep below, so the fake itself never serialises
      // dials; a count of one has to come from the broker.
      std::lock_guard<std::mutex> l(mu_);
      dials_[name]++;
    }
    std::this_thread::sleep_for(delay_);
    // Failed dials are counted too, because the counter goes up before this check.
    if (fail_) return fail_;
    // Each call makes a new Channel object, which lets the tests tell a second dial from a reused
    // channel by comparing pointers.
    return grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  base::Result<std::string> LookupService(const base::Context&, const std::string&) override { return target_; }
  int Dials(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    // Indexing adds a zero entry for a name that was never dialled, which leaves the sum in
    // TotalDials unchanged.
    return dials_[name];
  }
  int TotalDials() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (auto& [k, v] : dials_) n += v;
    return n;
  }
  // Read by DialService without the mutex, so set these two only while no Get is running.
  base::Error fail_;
  std::chrono::milliseconds delay_{0};

 private:
  std::string target_;
  std::mutex mu_;
  std::map<std::string, int> dials_;
};

// Keeps the tags of each row and drops the recorded values, so one comparison checks both how many
// measurements were made and how they were tagged.
std::vector<metrics::TagMap> TagsOf(metrics::TestExporter& ex, const std::string& measure) {
  std::vector<metrics::TagMap> out;
  for (auto& r : ex.Rows(measure)) out.push_back(r.tags);
  return out;
}

TEST(BrokerTest, SecondGetReusesTheChannel) {
  metrics::ScopedTestExporter ex;
  auto p = std::make_shared<FakeProvider>();
  Broker b(p);
  auto c1 = b.Get(base::Context(), "tresk-secrets");
  ASSERT_TRUE(c1.ok()) << c1.error().Message();
  auto c2 = b.Get(base::Context(), "tresk-secrets");
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c1->Channel(), c2->Channel());
  EXPECT_EQ(p->Dials("tresk-secrets"), 1);
  // Both Gets count as requests, but only the first one dials, so there are two rows here and one
  // created row below.
  EXPECT_EQ(TagsOf(*ex, "connections_requested"),
            (std::vector<metrics::TagMap>{{{"target_service", "tresk-secrets"}}, {{"target_service", "tresk-secrets"}}}));
  EXPECT_EQ(TagsOf(*ex, "connections_created"),
            (std::vector<metrics::TagMap>{{{"target_service", "tresk-secrets"}, {"previous_connection", "none"}}}));
  EXPECT_TRUE(ex->Rows("connection_creations_failed").empty());

  // Closing a Conn leaves the cached channel in place.
  EXPECT_TRUE(c1->Close().ok());
  auto c3 = b.Get(base::Context(), "tresk-secrets");
  ASSERT_TRUE(c3.ok());
  EXPECT_EQ(c3->Channel(), c1->Channel());
  EXPECT_EQ(p->Dials("tresk-secrets"), 1);
}

TEST(BrokerTest, OnlyAShutDownChannelIsReplaced) {
  metrics::ScopedTestExporter ex;
  auto p = std::make_shared<FakeProvider>();
  Broker b(p);
  std::atomic<grpc_connectivity_state> reported{GRPC_CHANNEL_IDLE};
  // The hook reports the same state for whatever channel it is given, so the test can step through
  // states that a real channel would not reach on demand.
  b.SetStateFuncForTest([&](grpc::Channel&) { return reported.load(); });
  auto first = b.Get(base::Context(), "svc");
  ASSERT_TRUE(first.ok());
  for (auto st : {GRPC_CHANNEL_CONNECTING, GRPC_CHANNEL_READY, GRPC_CHANNEL_TRANSIENT_FAILURE, GRPC_CHANNEL_IDLE}) {
    reported = st;
    auto c = b.Get(base::Context(), "svc");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Channel(), first->Channel()) << StateName(st);
  }
  // Still the first dial: the four Gets in the loop were all answered from the cache.
  EXPECT_EQ(p->Dials("svc"), 1);
  // Get now sees shutdown and goes to Init, which reads the state again under its own lock and
  // dials a replacement.
  reported = GRPC_CHANNEL_SHUTDOWN;
  auto second = b.Get(base::Context(), "svc");
  ASSERT_TRUE(second.ok());
  // first still owns the old channel, so its address cannot have been reused and different
  // pointers do mean different channels.
  EXPECT_NE(second->Channel(), first->Channel());
  EXPECT_EQ(p->Dials("svc"), 2);
  EXPECT_EQ(TagsOf(*ex, "connections_created"),
            (std::vector<metrics::TagMap>{{{"target_service", "svc"}, {"previous_connection", "none"}},
                                          {{"target_service", "svc"}, {"previous_connection", "shutdown"}}}));
}

TEST(BrokerTest, DialFailureReturnsTheProvidersErrorAndCachesNothing) {
  metrics::ScopedTestExporter ex;
  tracing::ScopedTestExporter spans;
  auto p = std::make_shared<FakeProvider>();
  p->fail_ = base::StatusErr(base::Code::Unavailable, "no such service");
  Broker b(p);
  auto c = b.Get(base::Context(), "svc");
  ASSERT_FALSE(c.ok());
  // The provider's error comes back as it was, with no wrapping text added by the broker.
  EXPECT_EQ(c.error(), p->fail_);
  EXPECT_EQ(ex->Rows("connections_requested").size(), 1u);
  EXPECT_EQ(TagsOf(*ex, "connection_creations_failed"), (std::vector<metrics::TagMap>{{{"target_service", "svc"}}}));
  EXPECT_TRUE(ex->Rows("connections_created").empty());
  // The span is already exported here, because Get ends it before returning.
  auto s = spans->Spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, kGetSpanName);
  EXPECT_EQ(s[0].attributes, (std::vector<tracing::Attribute>{tracing::StringAttribute("broker.service_name", "svc")}));
  // 14 is the numeric gRPC code for UNAVAILABLE, the code given to fail_ above.
  EXPECT_EQ(s[0].status, (tracing::Status{14, "no such service"}));

  // Nothing was cached: the next Get dials again.
  p->fail_ = nullptr;
  ASSERT_TRUE(b.Get(base::Context(), "svc").ok());
  // The failed dial and the successful one make two.
  EXPECT_EQ(p->Dials("svc"), 2);
}

TEST(BrokerTest, GetIsAChildSpanOfTheCaller) {
  tracing::ScopedTestExporter spans;
  Broker b(std::make_shared<FakeProvider>());
  auto [ctx, parent] = tracing::StartSpan(base::Context(), "activity");
  ASSERT_TRUE(b.Get(ctx, "svc").ok());
  auto s = spans->Spans();
  // The parent has not been ended, so only the span of Get has reached the exporter.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].context.trace_id, parent->Context().trace_id);
  EXPECT_EQ(s[0].parent_span_id, parent->Context().span_id);
  EXPECT_EQ(s[0].status, (tracing::Status{0, ""}));
}

TEST(BrokerTest, NonASCIINameIsServedWithoutMetrics) {
  metrics::ScopedTestExporter ex;
  Broker b(std::make_shared<FakeProvider>());
  // The name holds two bytes outside ASCII, which are rejected as a tag value. Count then drops
  // the whole measurement, so neither the request nor the creation leaves a row, while the dial
  // itself goes ahead.
  auto c = b.Get(base::Context(), "s\xc3\xa9rvice");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(ex->Rows().empty());
}

TEST(BrokerTest, CancelledContextDoesNotDial) {
  auto p = std::make_shared<FakeProvider>();
  Broker b(p);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the first Get, so there is no cached channel to return and Init stops at its
  // context check.
  cancel();
  auto c = b.Get(ctx, "svc");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
  EXPECT_EQ(p->TotalDials(), 0);
}

TEST(BrokerConcurrencyTest, EightThreadsOneNameDialOnce) {
  auto p = std::make_shared<FakeProvider>();
  p->delay_ = 20ms;  // keep the first dial in flight while the others arrive
  Broker b(p);
  // Sized up front so that each thread writes its own element without a lock; the joins below make
  // the results visible to the main thread.
  std::vector<std::shared_ptr<grpc::Channel>> got(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto c = b.Get(base::Context(), "tresk-secrets");
      if (c.ok()) got[i] = c->Channel();
    });
  }
  // The threads spin until this is set, so they reach Get at nearly the same time instead of one
  // after another as they are created.
  go = true;
  for (auto& t : ts) t.join();
  // The seven threads that did not dial either waited for the lock in Init and found the new entry
  // there, or arrived later and hit the cache.
  EXPECT_EQ(p->Dials("tresk-secrets"), 1);
  for (auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g, got[0]);
  }
}

TEST(BrokerConcurrencyTest, DifferentNamesOneChannelEach) {
  auto p = std::make_shared<FakeProvider>();
  p->delay_ = 2ms;
  Broker b(p);
  // 8 threads of 20 rounds make 160 Gets over 8 names. Each thread asks for every name at least
  // twice, so both first dials and cache hits are exercised.
  constexpr int kThreads = 8, kRounds = 20;
  // Per thread: (name index, channel) of every Get.
  std::vector<std::vector<std::pair<int, std::shared_ptr<grpc::Channel>>>> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Every thread asks for every name, in a different order.
        int n = (i + r) % kThreads;
        // For example, thread 3 in round 6 asks for svc-1, as (3 + 6) % 8 is 1. In round 0 every
        // thread starts on a different name.
        auto c = b.Get(base::Context(), "svc-" + std::to_string(n));
        // A failed Get is stored as null and asserted after the joins, because a fatal assertion
        // inside a thread would only leave that thread's function.
        got[i].emplace_back(n, c.ok() ? c->Channel() : nullptr);
      }
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  std::map<int, std::set<grpc::Channel*>> per_name;
  for (auto& g : got) {
    for (auto& [n, ch] : g) {
      ASSERT_NE(ch, nullptr);
      per_name[n].insert(ch.get());
    }
  }
  std::set<grpc::Channel*> distinct;
  for (int n = 0; n < kThreads; ++n) {
    EXPECT_EQ(p->Dials("svc-" + std::to_string(n)), 1) << n;
    // One distinct pointer per name shows that no thread was given a channel that lost a race.
    ASSERT_EQ(per_name[n].size(), 1u) << n;
    distinct.insert(*per_name[n].begin());
  }
  // Eight distinct pointers over eight names show that no two names share a channel.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

// Answers every unary call with the health check's SERVING reply.
class ServingService : public grpc::CallbackGenericService {
 public:
  // Called for each incoming call. Serving calls generically, as raw bytes, spares the test
  // generated service code.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // Starts reading the request at once; the reply is decided in OnReadDone. Both buffers are
      // members because reads and writes finish after the call that starts them has returned.
      explicit Reactor(std::string method) : method_(std::move(method)) { StartRead(&req_); }
      void OnReadDone(bool ok) override {
        // A failed read or any other method ends the call with UNIMPLEMENTED.
        if (!ok || method_ != "/grpc.health.v1.Health/Check") {
          Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method"));
          return;
        }
        // The reply is written as ready-encoded bytes, and the test compares the body it receives
        // with the same two bytes.
        grpc::Slice s(std::string("\x08\x01"));
        resp_ = grpc::ByteBuffer(&s, 1);
        StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // gRPC calls this last, so the reactor, allocated with new below, can free itself here.
      void OnDone() override { delete this; }

     private:
      std::string method_;
      grpc::ByteBuffer req_, resp_;
    };
    return new Reactor(ctx->method());
  }
};

// A real gRPC server on 127.0.0.1: the broker's channel carries calls.
TEST(BrokerTest, ChannelReachesARealServer) {
  // Declared before the server so that it is destroyed after it; the server keeps using the
  // service while it runs.
  ServingService svc;
  grpc::ServerBuilder sb;
  sb.RegisterCallbackGenericService(&svc);
  // Port 0 asks the system for a free port, and BuildAndStart fills in the one chosen. It stays 0
  // if binding fails.
  int port = 0;
  sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto server = sb.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(port, 0);

  Broker b(std::make_shared<FakeProvider>("127.0.0.1:" + std::to_string(port)));
  auto conn = b.Get(base::Context(), "health");
  ASSERT_TRUE(conn.ok());

  grpc::GenericStub stub(conn->Channel());
  grpc::ClientContext cc;
  // Bounds the wait in cq.Next below: if the server does not answer, the call ends with a deadline
  // error instead of hanging the test.
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer req;  // empty HealthCheckRequest: the whole server
  grpc::Slice empty("");
  req = grpc::ByteBuffer(&empty, 1);
  auto call = stub.PrepareUnaryCall(&cc, "/grpc.health.v1.Health/Check", req, &cq);
  // PrepareUnaryCall only sets the call up; nothing is sent before this. Finish then asks for the
  // result to be announced on the queue under tag 1.
  call->StartCall();
  grpc::ByteBuffer resp;
  grpc::Status st;
  call->Finish(&resp, &st, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Blocks until the call has finished; resp and st may be read only after that.
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // A byte buffer may be split over several slices, so they are joined before the comparison.
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(resp.Dump(&slices).ok());
  std::string body;
  for (auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  EXPECT_EQ(body, std::string("\x08\x01"));  // status: SERVING
  EXPECT_TRUE(conn->Close().ok());
  EXPECT_EQ(b.Get(base::Context(), "health")->Channel(), conn->Channel());

  server->Shutdown(std::chrono::system_clock::now() + 1s);
  // A completion queue must be shut down and then drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST(BrokerTest, MetricNamesAndViews) {
  struct M {
    metrics::MeasurePtr m;
    std::string name, desc;
  } ms[] = {
      {ConnectionsCreated(), "connections_created", "The number of connections created"},
      {ConnectionsRequested(), "connections_requested", "The number of connections requested from the broker"},
      {ConnectionCreationsFailed(), "connection_creations_failed", "The number of connection creations that failed"},
      {PelluxConnections(), "pellux_connections", "The number of broker connections resolved by pellux"},
  };
  for (auto& m : ms) {
    EXPECT_EQ(m.m->Name(), m.name);
    EXPECT_EQ(m.m->Description(), m.desc);
    EXPECT_EQ(m.m->Unit(), "1");
    EXPECT_EQ(m.m->Kind(), metrics::MeasureKind::Int64);
  }
  struct V {
    std::string name, desc;
    std::vector<std::string> keys;
    std::string measure;
  } want[] = {
      {"service/broker/connections/created", "The number of connections created by the broker",
       {"target_service", "previous_connection"}, "connections_created"},
      {"service/broker/connections/requested", "The number of connections requested from the broker",
       {"target_service"}, "connections_requested"},
      {"service/broker/connections/failed", "The number of connection creations that failed", {"target_service"},
       "connection_creations_failed"},
      {"service/broker/provider/pellux/connections", "The number of connections resolved by pellux",
       {"target_service", "connection_type"}, "pellux_connections"},
  };
  // Fatal on a mismatch, because the loop below indexes both tables up to 4.
  ASSERT_EQ(Views().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Compared by position, so reordering the views fails this test as well as renaming them.
    const auto& v = Views()[i];
    EXPECT_EQ(v.name, want[i].name);
    EXPECT_EQ(v.description, want[i].desc);
    std::vector<std::string> keys;
    for (auto& k : v.tag_keys) keys.push_back(k.Name());
    EXPECT_EQ(keys, want[i].keys);
    EXPECT_EQ(v.measure->Name(), want[i].measure);
    EXPECT_EQ(v.aggregation.type, metrics::AggregationType::Count);
  }
  EXPECT_EQ(KeyConnectionType.Name(), "connection_type");
}

}  // namespace
}  // namespace servicesupport::broker
