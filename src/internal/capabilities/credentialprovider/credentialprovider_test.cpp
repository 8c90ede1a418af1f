/*
 * Tests the capability server on two levels. The interceptor and dispatcher are first called
 * directly, with metadata placed in a context by hand and the log compared line by line. Then a
 * fixture runs the whole server on an in-memory listener, and gRPC stubs, Python scripts, a raw
 * TLS client or bare sockets reach it. Fake providers in a shared provider table stand in for
 * outside systems; two of them block and report to the test through a global pointer, which has to
 * be set before the call and stay valid until the handler has returned. Tests that depend on
 * timing wait for a handler's flag under a mutex before they stop, cancel or release anything.
 */
#include "internal/capabilities/credentialprovider/credentialprovider.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "credentialprovider/builtin/gitlab/gitlab.h"
#include "internal/capabilities/test_front.h"
#include "internal/capabilities/test_grpcend.h"
#include "internal/capabilities/test_pki.h"
#include "internal/capabilities/test_rawh2.h"
#include "protoschema/registry.h"

namespace cp = internal::capabilities::credentialprovider;
namespace caps = internal::capabilities;
namespace credentials = credentialprovider::proto::credentials;
using credentials::pb::CredentialLifecycleService;

namespace {

using namespace std::chrono_literals;

// ---- fixtures ---------------------------------------------------------------

using internal::capabilities::testfront::TCPFront;
using internal::capabilities::testpki::Cert;
using internal::capabilities::testpki::CertDir;

// Loads a chain and key by base name, so ServerCert("server2") reads server2.bundle and
// server2.key. The certificate test uses this to swap the served certificate while the server
// runs.
tlsconfig::TLSCertificatePtr ServerCert(const std::string& name) {
  auto c = tlsconfig::CertificateFromPEM(Cert(name + ".bundle"), Cert(name + ".key"));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// The holder is shared with the server and not copied into the config as a certificate, so a test
// that keeps the pointer can replace the certificate later.
tlsconfig::ServerConfig TLSConfig(std::shared_ptr<tlsconfig::TLSCertHolder> holder) {
  tlsconfig::ServerConfig cfg;
  cfg.Certificates = std::move(holder);
  auto ca = tlsconfig::ParseCertificatesPEM(Cert("ca.crt"));
  cfg.ClientCAs = {(*ca)[0]};
  // A client may come without a certificate, but one that presents a certificate has to chain to
  // the CA above. GrpcClientOverTLS checks both sides of this rule.
  cfg.ClientAuth = tlsconfig::ClientAuth::VerifyClientCertIfGiven;
  return cfg;
}

// Collects the log in memory. The level is Trace so that low-level lines are not dropped, and the
// time is switched off so that a line begins with its level and can be compared as a whole, for
// example "[INFO]  gw.credential-provider: ...".
struct Log {
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  zeftlog::LoggerPtr logger = zeftlog::New(
      zeftlog::LoggerOptions{.Name = "gw", .Level = zeftlog::Level::Trace, .Output = out, .DisableTime = true});
  // Filters the text logged so far by substring. The default empty needle is found at position 0
  // of each line, so it returns the whole log. Counting the result is how the tests check that
  // something was logged exactly once or not at all.
  std::vector<std::string> Lines(const std::string& needle = "") const {
    std::vector<std::string> lines;
    std::stringstream ss(out->str());
    std::string line;
    while (std::getline(ss, line)) {
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

// A provider playing an outside system: Stage is refused, Test logs through
// the request logger.
class FakeProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  // The code and the message both have to arrive unchanged at the caller; the direct test and the
  // gRPC test compare them with this pair.
  base::Result<credentials::StageResponse> Stage(const base::Context&, const credentials::StageRequest&) override {
    return base::StatusErr(base::Code::FailedPrecondition, "not ready");
  }
  // The logger comes from the request context, so the line carries the name and value pairs the
  // interceptor attached for this call. ConcurrentCallsKeepTheirOwnPairs reads them back from the
  // end of the line.
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest&) override {
    zeftlog::FromContext(ctx)->Info("provider test");
    credentials::TestResponse r;
    r.set_active(true);
    return r;
  }
};

// A provider whose Test waits until released or until its context ends.
struct Gate {
  // Guards the three flags below; each change to them is followed by a notify on cv.
  std::mutex mu;
  std::condition_variable cv;
  // The handler sets entered when it runs, the test sets released to let it finish, and the
  // handler sets cancelled when its context ended before the release.
  bool entered = false, released = false, cancelled = false;
};
// The table's factories take no arguments and build a new provider for each call, so the test
// cannot hand its Gate to the provider. It goes through this pointer, which must be set before a
// "slow" call is made.
Gate* g_gate = nullptr;

class SlowProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  // Blocks on two possible events, the release by the test or the end of the request context, and
  // reports which one let it go. The two stop tests use it to tell a call that was allowed to
  // finish from one that was cut off.
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest&) override {
    Gate& g = *g_gate;
    // A condition variable does not notice a context ending, so this callback wakes it. It locks
    // the mutex first, so the wake-up cannot fall between the check of the predicate and the wait.
    // It is registered before this function takes the same mutex, and being declared before the
    // lock it is destroyed after the lock is released.
    auto reg = ctx.OnDone([&g] {
      std::lock_guard<std::mutex> l(g.mu);
      g.cv.notify_all();
    });
    std::unique_lock<std::mutex> l(g.mu);
    g.entered = true;
    g.cv.notify_all();
    g.cv.wait(l, [&] { return g.released || ctx.Done(); });
    // The release is tested, not the context: when both have happened by the time the thread
    // wakes, the call counts as finished and not as cancelled.
    if (!g.released) {
      g.cancelled = true;
      return base::StatusErr(base::Code::Canceled, "stopped");
    }
    credentials::TestResponse r;
    r.set_active(true);
    return r;
  }
};

// A provider whose Validate works until its context ends and records when
// and why it ended.
struct Ending {
  // Guards the fields below, so that a test that sees ended also sees the err and at stored with
  // it.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, ended = false;
  base::Error err;
  // Taken on base::Clock, the clock the test uses for the moment it ended the call, so the two can
  // be subtracted.
  base::TimePoint at;
};
// Set by the test before a "waiting" call and cleared after the handler has ended, for the same
// reason as g_gate.
Ending* g_ending = nullptr;

class WaitingProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  // Reports its start, sleeps on the context, then records how the sleep ended. The ten seconds
  // are far above the two seconds the test allows, so a context that is not ended promptly shows
  // up as a failed comparison.
  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest&) override {
    Ending& e = *g_ending;
    {
      std::lock_guard<std::mutex> l(e.mu);
      e.entered = true;
    }
    e.cv.notify_all();
    // The result tells a full sleep from one cut short by the context; the error branch below
    // depends on it.
    bool slept = ctx.SleepFor(10s);
    {
      std::lock_guard<std::mutex> l(e.mu);
      e.ended = true;
      e.err = ctx.Err();
      e.at = base::Clock::now();
    }
    e.cv.notify_all();
    if (!slept) {
      // Maps the context's cause to the matching status code, so an expired deadline is not
      // reported as a cancellation.
      bool expired = base::Is(ctx.Err(), base::ErrDeadlineExceeded);
      return base::StatusErr(expired ? base::Code::DeadlineExceeded : base::Code::Canceled, "validate stopped");
    }
    return credentials::ValidateResponse();
  }
};

// Builds the provider table the tests share. The "gitlab" entry is the built-in provider; the
// others are fakes, and "broken" fails in the factory itself, so that call gets past the
// interceptor but has no provider to run. Keys are exact: "AWS" does not match "aws".
cp::ProviderFactoryMap MakeTable() {
  cp::ProviderFactoryMap t;
  t["aws"] = []() -> base::Result<credentialprovider::builtin::factory::ProviderPtr> {
    return credentialprovider::builtin::factory::ProviderPtr(std::make_shared<FakeProvider>());
  };
  t["gitlab"] = &credentialprovider::builtin::gitlab::NewCredentialProvider;
  t["slow"] = []() -> base::Result<credentialprovider::builtin::factory::ProviderPtr> {
    return credentialprovider::builtin::factory::ProviderPtr(std::make_shared<SlowProvider>());
  };
  t["waiting"] = []() -> base::Result<credentialprovider::builtin::factory::ProviderPtr> {
    return credentialprovider::builtin::factory::ProviderPtr(std::make_shared<WaitingProvider>());
  };
  t["broken"] = []() -> base::Result<credentialprovider::builtin::factory::ProviderPtr> {
    return base::New("broken: commit not implemented");
  };
  return t;
}

// ---- interceptor and dispatcher --------------------------------------------

TEST(MetadataInterceptor, Answers) {
  // The interceptor and the dispatcher both hold a plain pointer to this table, so it has to
  // outlive them.
  const auto table = MakeTable();
  struct Case {
    std::string name;
    // Missing metadata differs from metadata that lacks a key: the first is answered with "no
    // metadata provided", the second with the message about the missing key.
    std::optional<credentials::Metadata> md;  // nullopt: no metadata at all
    std::string method;
    base::Code code;
    std::string message;
    // Counts the lines the interceptor writes when it refuses a call. It stays 0 when the error
    // comes from the dispatcher, the factory or the provider, because the interceptor had already
    // let the call through.
    int returning_error_lines;
    std::string handling_line;  // expected "handling rpc" line suffix ("" = none)
    int stage_error_lines;
  };
  using C = base::Code;
  // The rows also fix the order of the checks. With two provider types and two secret ids the
  // answer names provider_type, so that check comes first. Describe with an unknown type gets
  // "unknown provider type" and not "method Describe not implemented", so the table is consulted
  // before the dispatcher runs. The key PROVIDER_TYPE is accepted although the value AWS is not:
  // keys ignore case, values do not.
  std::vector<Case> cases = {
      {"no metadata", std::nullopt, "Stage", C::InvalidArgument, "no metadata provided", 1, "", 0},
      {"no provider type", credentials::Metadata{{"secret_id", "s"}}, "Stage", C::InvalidArgument,
       "did not get exactly one value for provider_type", 1, "", 0},
      {"two provider types before two secret ids",
       credentials::Metadata{{"provider_type", "aws"}, {"provider_type", "aws"}, {"secret_id", "a"}, {"secret_id", "b"}},
       "Stage", C::InvalidArgument, "did not get exactly one value for provider_type", 1, "", 0},
      {"two secret ids", credentials::Metadata{{"provider_type", "aws"}, {"secret_id", "a"}, {"secret_id", "b"}},
       "Stage", C::InvalidArgument, "more than one value given for secret_id", 1, "", 0},
      {"two version ids", credentials::Metadata{{"provider_type", "aws"}, {"version_id", "a"}, {"version_id", "b"}},
       "Stage", C::InvalidArgument, "more than one value given for version_id", 1, "", 0},
      {"type named in upper case", credentials::Metadata{{"provider_type", "AWS"}}, "Stage", C::Unimplemented,
       "unknown provider type", 1, "", 0},
      {"describe", credentials::Metadata{{"provider_type", "aws"}}, "Describe", C::Unimplemented,
       "method Describe not implemented", 0,
       "handling rpc: method=CredentialLifecycleService/Describe provider_type=aws", 0},
      {"describe of an unknown type", credentials::Metadata{{"provider_type", "nope"}}, "Describe", C::Unimplemented,
       "unknown provider type", 1, "", 0},
      {"provider status passes through", credentials::Metadata{{"PROVIDER_TYPE", "aws"}, {"secret_id", "s1"}, {"version_id", "v1"}},
       "Stage", C::FailedPrecondition, "not ready", 0,
       "handling rpc: method=CredentialLifecycleService/Stage provider_type=aws secret_id=s1 version_id=v1", 1},
      {"without ids", credentials::Metadata{{"provider_type", "aws"}}, "Test", C::OK, "", 0,
       "handling rpc: method=CredentialLifecycleService/Test provider_type=aws", 0},
      {"factory failure", credentials::Metadata{{"provider_type", "broken"}}, "Commit", C::Unknown,
       "broken: commit not implemented", 0, "handling rpc: method=CredentialLifecycleService/Commit provider_type=broken",
       0},
  };
  for (const auto& c : cases) {
    // A new log for each row, so the line counts below belong to that row alone.
    Log log;
    // Gives the logger the same name NewServer gives it, which is why the expected lines begin
    // with gw.credential-provider.
    auto server_log = log.logger->Named("credential-provider");
    auto ic = cp::MetadataInterceptor(server_log, &table);
    auto mux = std::make_shared<cp::credentialProviderMux>(&table);
    base::Context ctx;
    if (c.md) ctx = credentials::WithIncomingMetadata(ctx, *c.md);
    credentials::UnaryServerInfo info{mux.get(), credentials::FullMethod(c.method)};
    std::unique_ptr<google::protobuf::Message> req;
    // Stands for the generated handler that follows the interceptor. The interceptor calls it with
    // a context of its own making when the checks pass; for a refused row it is not reached.
    credentials::UnaryHandler next;
    if (c.method == "Stage") {
      req = std::make_unique<credentials::StageRequest>();
      next = [&](const base::Context& x, const google::protobuf::Message& m) -> base::Result<credentials::MessagePtr> {
        // The cast holds because this branch also created the request as a StageRequest, and the
        // interceptor hands the same message on. The branches for the other methods pair request
        // and handler in the same way.
        auto r = mux->Stage(x, static_cast<const credentials::StageRequest&>(m));
        if (!r.ok()) return r.error();
        return credentials::MessagePtr(std::make_shared<credentials::StageResponse>(*r));
      };
    } else if (c.method == "Test") {
      req = std::make_unique<credentials::TestRequest>();
      next = [&](const base::Context& x, const google::protobuf::Message& m) -> base::Result<credentials::MessagePtr> {
        auto r = mux->Test(x, static_cast<const credentials::TestRequest&>(m));
        if (!r.ok()) return r.error();
        return credentials::MessagePtr(std::make_shared<credentials::TestResponse>(*r));
      };
    } else if (c.method == "Commit") {
      req = std::make_unique<credentials::CommitRequest>();
      next = [&](const base::Context& x, const google::protobuf::Message& m) -> base::Result<credentials::MessagePtr> {
        auto r = mux->Commit(x, static_cast<const credentials::CommitRequest&>(m));
        if (!r.ok()) return r.error();
        return credentials::MessagePtr(std::make_shared<credentials::CommitResponse>(*r));
      };
    } else {
      // Rows that are not Stage, Test or Commit are Describe rows; another method added to the
      // table needs a branch of its own above.
      req = std::make_unique<credentials::DescribeRequest>();
      next = [&](const base::Context& x, const google::protobuf::Message& m) -> base::Result<credentials::MessagePtr> {
        auto r = mux->Describe(x, static_cast<const credentials::DescribeRequest&>(m));
        if (!r.ok()) return r.error();
        return credentials::MessagePtr(std::make_shared<credentials::DescribeResponse>(*r));
      };
    }
    auto out = ic(ctx, *req, info, next);
    // For the successful row there is no error, and its code reads as OK. The factory failure is a
    // plain error without a status, so its code is Unknown.
    EXPECT_EQ(base::CodeOf(out.error()), c.code) << c.name;
    if (c.code != C::OK) {
      auto st = base::StatusOf(out.error());
      // A status error is compared by its bare message, without the "rpc error: code = ..." text
      // around it. An error that carries no status, as from the broken factory, is compared by its
      // full message.
      EXPECT_EQ(st ? st->message() : out.error().Message(), c.message) << c.name;
    }
    auto returning = log.Lines("returning error");
    EXPECT_EQ(static_cast<int>(returning.size()), c.returning_error_lines) << c.name << "\n" << log.out->str();
    for (const auto& l : returning) {
      EXPECT_NE(l.find("[ERROR] gw.credential-provider: returning error: method=CredentialLifecycleService/" + c.method +
                       " error="),
                std::string::npos)
          << l;
    }
    auto handling = log.Lines("handling rpc");
    // Refused calls must leave no "handling rpc" line, because that line is written after the
    // checks have passed.
    if (c.handling_line.empty()) {
      EXPECT_TRUE(handling.empty()) << c.name << "\n" << log.out->str();
    } else {
      ASSERT_EQ(handling.size(), 1u) << c.name << "\n" << log.out->str();
      // The whole line is compared, so an id that was not sent must not appear, not even as an
      // empty pair. The row "without ids" ends right after provider_type=aws.
      EXPECT_EQ(handling[0], "[INFO]  gw.credential-provider: " + c.handling_line) << c.name;
    }
    // The one row that expects such a line is the Stage call that reaches the fake provider. Stage
    // rows refused by the interceptor must not produce it.
    auto stage_errors = log.Lines("credential-provider: Stage error:");
    EXPECT_EQ(static_cast<int>(stage_errors.size()), c.stage_error_lines) << c.name << "\n" << log.out->str();
    for (const auto& l : stage_errors) {
      EXPECT_NE(l.find("error=\"rpc error: code = FailedPrecondition desc = not ready\""), std::string::npos) << l;
    }
  }
}

// Runs two callers through one interceptor and checks that the pairs on the request logger stay
// with their call and do not pile up on the shared logger.
TEST(MetadataInterceptor, ConcurrentCallsKeepTheirOwnPairs) {
  auto table = MakeTable();
  // The same factory under a second name, so that the two callers differ in nothing but the
  // provider type that gets logged.
  table["aws2"] = table["aws"];
  Log log;
  auto ic = cp::MetadataInterceptor(log.logger, &table);
  auto mux = std::make_shared<cp::credentialProviderMux>(&table);
  auto run = [&](const std::string& type) {
    for (int i = 0; i < 50; ++i) {
      auto ctx = credentials::WithIncomingMetadata(base::Context(), {{"provider_type", type}});
      credentials::TestRequest req;
      auto out = ic(ctx, req, {mux.get(), credentials::FullMethod("Test")},
                    [&](const base::Context& x, const google::protobuf::Message& m) -> base::Result<credentials::MessagePtr> {
                      auto r = mux->Test(x, static_cast<const credentials::TestRequest&>(m));
                      if (!r.ok()) return r.error();
                      return credentials::MessagePtr(std::make_shared<credentials::TestResponse>(*r));
                    });
      EXPECT_TRUE(out.ok());
    }
  };
  std::thread a(run, "aws"), b(run, "aws2");
  a.join();
  b.join();
  auto lines = log.Lines("provider test");
  // Two threads of 50 calls each, with one line per call from the fake provider.
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& l : lines) {
    // The two endings exclude each other, since a line ending in provider_type=aws2 does not end
    // in provider_type=aws. A line with other text after the pair fails.
    bool one = l.ends_with("provider_type=aws") || l.ends_with("provider_type=aws2");
    EXPECT_TRUE(one) << l;
    // The first and the last occurrence are the same, so the pair is on the line once. If a call
    // added its pairs to the shared logger, later lines would show it twice or more.
    EXPECT_EQ(l.find("provider_type="), l.rfind("provider_type=")) << l;
  }
}

// ---- the served capability ---------------------------------------------------

// The capability server on an in-memory listener, with a TCP front so that
// ordinary gRPC clients can reach it: each accepted TCP connection is handed
// to the listener, as the broker link hands over its streams.
struct Served {
  // The members are initialised in this order and destroyed in reverse. The log, the table and the
  // listener therefore exist before the server that points to them, and are still there when it
  // goes.
  Log log;
  cp::ProviderFactoryMap table = MakeTable();
  std::shared_ptr<tlsconfig::TLSCertHolder> holder = std::make_shared<tlsconfig::TLSCertHolder>(ServerCert("server"));
  std::shared_ptr<net::ChanListener> chan = std::make_shared<net::ChanListener>();
  std::shared_ptr<cp::capabilityHandler> srv;
  std::thread start_thread;
  base::Error start_err;
  // The TCP front reaches the server directly or, with via_streams, through
  // a multiplexed session, as the broker's streams do.
  TCPFront front;
  // Reads front, so it has to be declared after it.
  int port = front.port;

  // Ends every connection handed to the server, as the broker link does
  // when a stream is reset or the session ends.
  void DropConnections() { front.DropConnections(); }

  // The defaults give a server with a two-second grace period, direct connections and the built-in
  // connection limit. A max_conns above 0 replaces the limit and the stall limit together.
  explicit Served(std::chrono::milliseconds grace = 2s, bool via_streams = false, int max_conns = 0)
      : front(chan, via_streams) {
    // Answers to the exact capability name and to no other, so a server that asked the broker for
    // the wrong one would fail in Start and its clients would not be served.
    auto listen = caps::ListenerFromFunc([this](const std::string& name) -> base::Result<std::shared_ptr<net::Listener>> {
      if (name != "credential-provider") return base::New("unexpected capability " + name);
      return std::shared_ptr<net::Listener>(chan);
    });
    srv = *cp::NewServer(listen, TLSConfig(holder), log.logger,
                         {cp::WithProviderFactories(&table), cp::WithStopGrace(grace), [max_conns](cp::ServerOptions* o) {
                            if (max_conns > 0) {
                              o->GRPC.MaxConnections = max_conns;
                              // Long beside the steps a loaded machine takes
                              // between a connection's arrival and the checks
                              // of its place.
                              o->GRPC.StallLimit = 5s;
                            }
                          }});
    // Waits until the thread runs, which does not yet mean that the server is serving. Clients
    // that connect right after this should therefore wait for the channel to be ready.
    std::promise<void> started;
    start_thread = std::thread([this, &started] {
      started.set_value();
      start_err = srv->Start();
    });
    started.get_future().wait();
  }
  // Start does not return before Stop is called, so Stop has to come before the join, and the join
  // before the thread member is destroyed.
  ~Served() {
    srv->Stop();
    start_thread.join();
  }
  // Stops the server in the middle of a test and returns after Start has returned. The destructor
  // will stop and join once more, so an empty thread takes the place of the joined one; joining a
  // thread twice would throw.
  void StopNow() {
    srv->Stop();
    start_thread.join();
    start_thread = std::thread([] {});
  }

  std::unique_ptr<CredentialLifecycleService::Stub> Client(const std::string& client_cert) {
    return CredentialLifecycleService::NewStub(Channel(client_cert));
  }
  // An empty name makes a client that offers no certificate of its own. The server is still
  // verified against the test CA in both cases.
  std::shared_ptr<grpc::Channel> Channel(const std::string& client_cert) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = Cert("ca.crt");
    if (!client_cert.empty()) {
      o.pem_private_key = Cert(client_cert + ".key");
      o.pem_cert_chain = Cert(client_cert + ".crt");
    }
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o), args);
  }
};

// Holds the context of one call. A gRPC client context cannot be used for a second call, so the
// tests make a new Call each time.
struct Call {
  grpc::ClientContext cc;
  explicit Call(const std::string& type, bool wait = false) {
    cc.AddMetadata("provider_type", type);
    cc.AddMetadata("secret_id", "sec-1");
    // An upper bound, so that a server that does not answer fails the test and does not hang it. A
    // test with another deadline sets it again afterwards.
    cc.set_deadline(std::chrono::system_clock::now() + 20s);
    // With wait set, the call is held until the connection is up. Without it, a failed connection
    // ends the call at once with UNAVAILABLE, which is what the test of a refused certificate
    // needs.
    cc.set_wait_for_ready(wait);
  }
};

// Runs the lifecycle steps over a TLS connection, first on the gitlab provider and then on the
// fake one. A Validate without a token and one with a token show that the request body reaches the
// provider, and not just the metadata.
TEST(CapabilityServer, GrpcClientOverTLS) {
  Served s;
  auto stub = s.Client("client");
  {
    Call c("gitlab", true);
    credentials::ValidateResponse resp;
    auto st = stub->Validate(&c.cc, credentials::ValidateRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "access token is required");
  }
  google::protobuf::Struct cfg;
  (*(*cfg.mutable_fields())["access_token"].mutable_struct_value()->mutable_fields())["token"].set_string_value("glpat");
  {
    Call c("gitlab");
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = cfg;
    credentials::ValidateResponse resp;
    EXPECT_TRUE(stub->Validate(&c.cc, req, &resp).ok());
  }
  {
    Call c("gitlab");
    credentials::StageResponse resp;
    EXPECT_TRUE(stub->Stage(&c.cc, credentials::StageRequest(), &resp).ok());
    EXPECT_FALSE(resp.has_credential_set());
  }
  {
    Call c("gitlab");
    credentials::CommitResponse resp;
    EXPECT_TRUE(stub->Commit(&c.cc, credentials::CommitRequest(), &resp).ok());
  }
  {
    Call c("gitlab");
    credentials::TestResponse resp;
    EXPECT_TRUE(stub->Test(&c.cc, credentials::TestRequest(), &resp).ok());
    EXPECT_FALSE(resp.active());
  }
  {
    Call c("gitlab");
    credentials::RevokeResponse resp;
    EXPECT_TRUE(stub->Revoke(&c.cc, credentials::RevokeRequest(), &resp).ok());
  }
  {
    Call c("gitlab");
    credentials::DescribeResponse resp;
    auto st = stub->Describe(&c.cc, credentials::DescribeRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method Describe not implemented");
  }
  {
    Call c("aws");
    credentials::StageResponse resp;
    auto st = stub->Stage(&c.cc, credentials::StageRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "not ready");
  }
  // A client without a certificate is served too.
  {
    // A new channel has to connect first, hence the waiting call; the calls before it reuse the
    // channel that is already up.
    auto anon = s.Client("");
    Call c("aws", true);
    credentials::TestResponse resp;
    EXPECT_TRUE(anon->Test(&c.cc, credentials::TestRequest(), &resp).ok());
    EXPECT_TRUE(resp.active());
  }
  // A client certificate from a foreign CA is refused.
  {
    // Not a waiting call: the handshake is refused each time it is tried, so waiting for the
    // channel would last until the deadline and return another code.
    auto intruder = s.Client("intruder");
    Call c("aws");
    credentials::TestResponse resp;
    auto st = intruder->Test(&c.cc, credentials::TestRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }
  // Matches the fake provider's Stage alone, as the gitlab Stage above was logged with
  // provider_type=gitlab.
  auto stage = s.log.Lines("handling rpc: method=CredentialLifecycleService/Stage provider_type=aws secret_id=sec-1");
  EXPECT_EQ(stage.size(), 1u) << s.log.out->str();
  // Stage was called twice, but the gitlab one succeeded, so one error line is left.
  EXPECT_EQ(s.log.Lines("credential-provider: Stage error:").size(), 1u);
}

// The same calls reach the server through multiplexed streams (the
// plaintext is handed to gRPC by the thread that receives the stream's
// bytes), several at once, each answered on its own stream.
TEST(CapabilityServer, CallsOverMultiplexedStreams) {
  Served s(2s, /*via_streams=*/true);
  google::protobuf::Struct cfg;
  (*(*cfg.mutable_fields())["access_token"].mutable_struct_value()->mutable_fields())["token"].set_string_value("glpat");
  std::atomic<int> ok{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // Each caller has its own channel, while the token config is shared among them and only read.
    callers.emplace_back([&] {
      auto stub = s.Client("client");
      for (int k = 0; k < 20; ++k) {
        Call c("gitlab", true);
        credentials::ValidateRequest req;
        // Even calls carry the token and must succeed, odd ones must be refused. An answer
        // delivered to the wrong caller is therefore likely to show up as a wrong result.
        if (k % 2 == 0) *req.mutable_provider_config() = cfg;
        credentials::ValidateResponse resp;
        auto st = stub->Validate(&c.cc, req, &resp);
        bool want_ok = k % 2 == 0;
        if (st.ok() == want_ok && (want_ok || st.error_message() == "access token is required")) {
          ++ok;
        } else {
          ++wrong;
          ADD_FAILURE() << st.error_code() << " " << st.error_message();
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  // Four callers with 20 calls each, half of them expected to be refused; a refusal with the right
  // message counts as ok here.
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(wrong.load(), 0);
  // A stream reset by the far side ends its connection; the server goes on.
  s.DropConnections();
  auto stub = s.Client("client");
  Call c("gitlab", true);
  credentials::ValidateRequest req;
  *req.mutable_provider_config() = cfg;
  credentials::ValidateResponse resp;
  EXPECT_TRUE(stub->Validate(&c.cc, req, &resp).ok());
}

// The caller going away ends the provider's context at once, with the
// cause that tells a cancellation from an expired deadline.
TEST(CapabilityServer, CallerGoingAwayEndsTheRequestContext) {
  struct Case {
    std::string name;
    // The cause the handler must find in its context. The next field is what the client sees, and
    // the two need not match: a dropped stream is a cancellation to the handler but UNAVAILABLE to
    // the client.
    base::Error want;
    grpc::StatusCode client_code;
    // Ends the call 300 ms after the handler started; returns when it did.
    std::function<base::TimePoint(Served&, grpc::ClientContext&)> end;
    std::chrono::milliseconds deadline;
  };
  // Two rows end the call from outside after 300 ms and keep a 20 s deadline out of the way. The
  // third does nothing and lets its 500 ms deadline run out.
  std::vector<Case> cases = {
      {"client cancels", base::ErrCanceled, grpc::StatusCode::CANCELLED,
       [](Served&, grpc::ClientContext& cc) {
         std::this_thread::sleep_for(300ms);
         cc.TryCancel();
         return base::Clock::now();
       },
       20s},
      {"stream dropped", base::ErrCanceled, grpc::StatusCode::UNAVAILABLE,
       [](Served& s, grpc::ClientContext&) {
         std::this_thread::sleep_for(300ms);
         s.DropConnections();
         return base::Clock::now();
       },
       20s},
      {"deadline expires", base::ErrDeadlineExceeded, grpc::StatusCode::DEADLINE_EXCEEDED,
       [](Served&, grpc::ClientContext& cc) {
         // The client's deadline is on the system clock, but the handler records its end on
         // base::Clock. The time left is carried over: with 400 ms to go, the expected end is
         // base::Clock::now() plus 400 ms.
         auto left = cc.deadline() - std::chrono::system_clock::now();
         return base::Clock::now() + std::chrono::duration_cast<base::Duration>(left);
       },
       500ms},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the server, so it is destroyed after the server has stopped and no handler
    // can still write to it.
    Ending ending;
    g_ending = &ending;
    Served s;
    // The connection (and its TLS handshake) is made first, so that a short
    // deadline is spent in the handler, not on a busy machine's handshake.
    auto ch = s.Channel("client");
    ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 20s));
    auto stub = CredentialLifecycleService::NewStub(ch);
    Call c("waiting");
    // Replaces the 20 s set by Call, and counts from here, after the connection is up.
    c.cc.set_deadline(std::chrono::system_clock::now() + tc.deadline);
    grpc::Status st;
    std::thread caller([&] {
      credentials::ValidateResponse resp;
      st = stub->Validate(&c.cc, credentials::ValidateRequest(), &resp);
    });
    bool entered;
    {
      // The call may only be ended once the handler runs; ended earlier, it might not reach the
      // provider at all.
      std::unique_lock<std::mutex> l(ending.mu);
      entered = ending.cv.wait_for(l, 5s, [&] { return ending.entered; });
    }
    // FAIL returns from the test, so the call is cancelled and its thread joined first. Destroying
    // a thread that is still joinable would end the whole program.
    if (!entered) {
      c.cc.TryCancel();
      caller.join();
      g_ending = nullptr;
      FAIL() << "the handler was not reached: " << st.error_code() << " " << st.error_message();
    }
    base::TimePoint ended_at = tc.end(s, c.cc);
    {
      std::unique_lock<std::mutex> l(ending.mu);
      EXPECT_TRUE(ending.cv.wait_for(l, 5s, [&] { return ending.ended; }));
      // At once, against the handler's 10 s (a loaded machine's threads may
      // take some hundred milliseconds to get their turn).
      EXPECT_LT(ending.at - ended_at, 2s);
      EXPECT_TRUE(base::Is(ending.err, tc.want)) << (ending.err ? ending.err.Message() : "no error");
    }
    // The status is written by the caller thread, so it may not be read before this join.
    caller.join();
    EXPECT_EQ(st.error_code(), tc.client_code) << st.error_message();
    // The handler's answer (and its log line) may come after the client saw the connection end.
    for (int i = 0; i < 200 && s.log.Lines("rpc cancelled").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.log.Lines("rpc cancelled").size(), 1u) << s.log.out->str();
    // The log has to name the cause too, so that a cancellation and an expired deadline can be
    // told apart there.
    EXPECT_EQ(s.log.Lines("reason=\"" + tc.want.Message() + "\"").size(), 1u) << s.log.out->str();
    g_ending = nullptr;
  }
}

// Has a second gRPC implementation talk to the server, so the wire format is not tested by the C++
// library alone. The script prints its results as one JSON document.
TEST(CapabilityServer, PythonClientAndReflection) {
  Served s;
  std::string cmd = "/usr/bin/python3 " + std::string(TRESK_SOURCE_DIR) +
                    "/src/internal/capabilities/credentialprovider/testdata/lifecycle_client.py " +
                    std::to_string(s.port) + " " + CertDir() + " " + std::string(TRESK_BINARY_DIR) + "/gen";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The exit status is checked before the output is parsed; on a failure the text printed so far
  // is shown.
  ASSERT_EQ(pclose(p), 0) << out;
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["validate_no_token"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(j["validate_no_token"]["message"], "access token is required");
  EXPECT_EQ(j["validate_token"]["code"], "OK");
  EXPECT_EQ(j["test"]["code"], "OK");
  EXPECT_EQ(j["unknown_type"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(j["unknown_type"]["message"], "unknown provider type");
  auto services = j["services"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(services.begin(), services.end(),
                      "quillmarn.cloud.extensions.credentials.CredentialLifecycleService"),
            services.end())
      << out;
  auto files = j["files"].get<std::vector<std::string>>();
  ASSERT_FALSE(files.empty()) << out;
  EXPECT_EQ(files[0], "quillmarn/cloud/extensions/credentials/credentials.proto");
}

// Runs the reflection client with the given queries; returns its output lines.
struct ReflectionPeer {
  FILE* p = nullptr;
  std::string queries;
  ReflectionPeer(int port, const nlohmann::json& q) {
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's queries.
    queries = std::filesystem::temp_directory_path() / ("reflection-queries-" + std::to_string(::getpid()) + ".json");
    std::ofstream(queries) << q.dump();
    std::string cmd = "/usr/bin/python3 " + std::string(TRESK_SOURCE_DIR) +
                      "/src/internal/capabilities/credentialprovider/testdata/reflection_check.py " +
                      std::to_string(port) + " " + CertDir() + " " + queries;
    p = popen(cmd.c_str(), "r");
  }
  // The next output line as JSON; null at the end of the output.
  nlohmann::json Next() {
    std::string line;
    char buf[1 << 16];
    // Blocks until the script prints something. A line longer than the buffer arrives in pieces,
    // which are joined until one ends in a newline. With no text left the result is null, which
    // lets a test tell the end of the output from an answer.
    while (fgets(buf, sizeof(buf), p) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) return nullptr;
    return nlohmann::json::parse(line);
  }
  // Waits for the script to exit before removing the file it was given, and returns its exit
  // status; the tests expect 0.
  int Close() {
    int rc = pclose(p);
    std::filesystem::remove(queries);
    return rc;
  }
};

// Every registered schema file and a symbol of each kind are answered from
// the process-wide pool; unknown ones get NOT_FOUND.
TEST(CapabilityServer, ReflectionAnswersFromTheSchemaPool) {
  // An error converts to true, so this asserts that registration succeeded. It comes first because
  // the list of files below is read from what was registered.
  ASSERT_FALSE(protoschema::RegisterSchemas());
  Served s;
  nlohmann::json q;
  for (const auto* fd : protoschema::RegisteredFiles()) q["files"].push_back(fd->name());
  // Guards against an empty list, with which the loop over the files below would pass without
  // checking anything.
  ASSERT_GT(q["files"].size(), 20u);
  std::map<std::string, std::string> symbols = {
      {"quillmarn.cloud.extensions.credentials.CredentialLifecycleService",
       "quillmarn/cloud/extensions/credentials/credentials.proto"},
      {"quillmarn.cloud.extensions.credentials.CredentialLifecycleService.Validate",
       "quillmarn/cloud/extensions/credentials/credentials.proto"},
      {"quillmarn.cloud.internal.iam.Principal", "quillmarn/cloud/internal/iam/iam.proto"},
      {"quillmarn.cloud.internal.iam.Principal.Type", "quillmarn/cloud/internal/iam/iam.proto"},
      {"quillmarn.cloud.common.PaginationRequest", "quillmarn/cloud/common/pagination.proto"},
      {"quillmarn.cloud.internal.location.Location", "quillmarn/cloud/internal/location/location.proto"},
      {"google.api.HttpRule", "google/api/http.proto"},
      {"google.protobuf.Timestamp", "google/protobuf/timestamp.proto"},
  };
  for (const auto& [sym, file] : symbols) q["symbols"].push_back(sym);
  // Message types the script has to report as usable, among them types from other packages that
  // the service's own file does not define.
  q["messages"] = {"quillmarn.cloud.internal.iam.Principal", "quillmarn.cloud.extensions.credentials.ValidateRequest",
                   "google.api.HttpBody", "grpc.gateway.protoc_gen_openapiv2.options.Swagger"};
  ReflectionPeer peer(s.port, q);
  auto out = peer.Next();
  ASSERT_EQ(peer.Close(), 0) << out;
  for (const auto& f : q["files"]) EXPECT_EQ(out["files"][f.get<std::string>()], f) << f;
  for (const auto& [sym, file] : symbols) EXPECT_EQ(out["symbols"][sym], file) << sym;
  for (const auto& m : q["messages"]) EXPECT_EQ(out["messages"][m.get<std::string>()], true) << m;
  // The first answer on a stream holds the requested file and files it imports, with the requested
  // one in front.
  auto first = out["same_stream"][0].get<std::vector<std::string>>();
  ASSERT_GT(first.size(), 1u);
  EXPECT_EQ(first[0], "quillmarn/cloud/internal/iam/iam.proto");
  EXPECT_NE(std::find(first.begin(), first.end(), "quillmarn/cloud/internal/iam/user_principals.proto"), first.end());
  EXPECT_EQ(out["same_stream"][1], nlohmann::json::array({"quillmarn/cloud/internal/iam/iam.proto"}))
      << "a second answer on the stream repeats no import";
  // The list is compared whole, order included, so a further service registered on the server
  // would fail here.
  EXPECT_EQ(out["services"], nlohmann::json::array({"quillmarn.cloud.extensions.credentials.CredentialLifecycleService",
                                                    "grpc.reflection.v1alpha.ServerReflection"}));
  EXPECT_EQ(out["unknown_file"][0], "NOT_FOUND") << out["unknown_file"];
  EXPECT_EQ(out["unknown_symbol"][0], "NOT_FOUND") << out["unknown_symbol"];
  // Files are served as the schema compiler writes them: every field with
  // its JSON name, the default ones included.
  EXPECT_GT(out["json_names"]["fields"].get<int>(), 1000) << out["json_names"];
  // The count of fields with a JSON name equals the count of fields, so none was left without one.
  EXPECT_EQ(out["json_names"]["named"], out["json_names"]["fields"]);
}

// A reflection stream left open does not outlive the server's stop: it is
// ended with the other calls when the grace period runs out.
TEST(CapabilityServer, ReflectionStreamEndsWithTheServer) {
  // A short grace period, since the open stream will use it up completely.
  Served s(300ms);
  nlohmann::json q = {{"files", nlohmann::json::array()},
                      {"symbols", nlohmann::json::array()},
                      {"messages", nlohmann::json::array()},
                      {"hold", true}};
  ReflectionPeer peer(s.port, q);
  // The first line holds the answers to the empty queries. The second says that the stream is now
  // being held open.
  ASSERT_FALSE(peer.Next().is_null());
  EXPECT_EQ(peer.Next()["holding"], true);
  std::this_thread::sleep_for(200ms);  // the list_services question is on its way
  s.StopNow();
  auto ended = peer.Next();
  EXPECT_EQ(peer.Close(), 0);
  ASSERT_FALSE(ended.is_null());
  // The stream must end with an error status, which shows that the server cut it off and that the
  // client did not close it normally.
  EXPECT_NE(ended["ended"], "OK") << ended;
}

// A TLS client on the raw in-memory connection: what the handshake shows.
struct Handshake {
  bool ok = false;
  std::string peer_cn, alpn;
};
// Makes one TLS connection through a socket pair: one end is pushed to the server's listener, the
// other is used here with OpenSSL directly. The server's certificate is not verified, just read,
// so the caller can see which one was presented.
Handshake DialRaw(net::ChanListener& chan, const std::vector<std::string>& alpn, bool close_notify = true) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  chan.Push(net::NewFdConn(sv[1]));
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::string protos;
  // ALPN names go on the wire with a length byte before each, so {"http/1.1", "h2"} becomes byte
  // 8, "http/1.1", byte 2, "h2".
  for (const auto& p : alpn) protos += static_cast<char>(p.size()) + p;
  if (!protos.empty()) {
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(protos.data()),
                            static_cast<unsigned>(protos.size()));
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, sv[0]);
  Handshake h;
  h.ok = SSL_connect(ssl) == 1;
  // A refused handshake leaves entries in this thread's OpenSSL error queue, and they could be
  // taken for the errors of a later connection.
  ERR_clear_error();
  if (h.ok) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof(cn));
    h.peer_cn = cn;
    X509_free(peer);
    const unsigned char* sel = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &sel, &len);
    h.alpn.assign(reinterpret_cast<const char*>(sel), len);
    // Without this the connection ends by closing the socket alone, as when a client dies.
    if (close_notify) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(sv[0]);
  return h;
}

TEST(CapabilityServer, CertificateFromHolderAtEachHandshakeAndALPN) {
  Served s;
  auto first = DialRaw(*s.chan, {"h2"});
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.peer_cn, "server-one");
  EXPECT_EQ(first.alpn, "h2");

  // The server reads the holder at each handshake, so the next connection gets the new certificate
  // with no restart.
  s.holder->Store(ServerCert("server2"));
  // The client names http/1.1 first, yet h2 must be chosen because the server offers nothing else.
  auto second = DialRaw(*s.chan, {"http/1.1", "h2"});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.peer_cn, "server-two");
  EXPECT_EQ(second.alpn, "h2");

  EXPECT_FALSE(DialRaw(*s.chan, {"http/1.1"}).ok) << "a client that cannot speak h2 is refused";
  // Clients that hang up without close_notify leave nothing behind.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(DialRaw(*s.chan, {"h2"}, false).ok);
  // A normal client must still be served after the connections that were dropped.
  auto stub = s.Client("client");
  Call c("aws", true);
  credentials::TestResponse resp;
  EXPECT_TRUE(stub->Test(&c.cc, credentials::TestRequest(), &resp).ok());
}

// The server pings a connection after 2 s without activity, whether or not
// a call is open, and goes on pinging an idle connection that answers (no
// data needed between pings): three pings come within seven seconds.
TEST(CapabilityServer, PingsIdleConnections) {
  namespace h2 = internal::capabilities::testrawh2;
  Served s;
  h2::Client c(*s.chan);
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Send(h2::Preface()));
  auto start = std::chrono::steady_clock::now();
  int pings = 0;
  while (pings < 3) {
    // One budget of 7.5 s covers the three pings together. The division and multiplication cut the
    // elapsed time to whole milliseconds: after 2000.4 ms the next wait lasts at most 5500 ms.
    auto ping = c.Await(h2::kPing, 0, 7500ms - (std::chrono::steady_clock::now() - start) / 1ms * 1ms);
    if (!ping) break;
    // A ping frame with the ACK flag answers an earlier ping and is not one the server started.
    if (!(ping->flags & h2::kAck)) ++pings;
  }
  EXPECT_EQ(pings, 3) << pings << " pings within " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
}

// When every place is taken, the connection that has waited longest without
// sending a byte is closed to make room for a new one; connections that have
// begun their handshake keep their places within the stall limit (5 s with
// a limit on the places), and a new one is then closed as it arrives. Each is logged once per burst.
// Once a served connection ends, a new one is served again. (The handshake
// timeout, 10 s, ends none of them.)
TEST(CapabilityServer, ConnectionsBeyondTheLimit) {
  Served s(2s, false, /*max_conns=*/2);
  // Pushes a connection that sends nothing and returns the test's end. The pause lets the server
  // take each one in before the next arrives, so it is clear which has waited longest.
  auto connect = [&] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    s.chan->Push(net::NewFdConn(sv[1]));
    std::this_thread::sleep_for(50ms);
    return sv[0];
  };
  // True when the server has closed its end, which a read reports as 0. If nothing happens within
  // three seconds the read fails with -1 and the result is false.
  auto closed = [](int fd) {
    char c;
    ::timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::read(fd, &c, 1) == 0;
  };
  // True when nothing happens on the socket for 200 ms. A close by the server would make it
  // readable and end the poll early.
  auto open = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 200) == 0;
  };
  // The limit is 2, so a and b take both places. Then c pushes out a, the older one, and d pushes
  // out b, which leaves c and d.
  int a = connect(), b = connect();
  int c = connect();
  EXPECT_TRUE(closed(a)) << "the oldest silent connection made room";
  EXPECT_TRUE(open(b));
  int d = connect();
  EXPECT_TRUE(closed(b));
  EXPECT_TRUE(open(c));
  auto yields = s.log.Lines("silent capability connections give their place to new ones");
  // Two connections gave way, but both fall into one burst, so one line is expected. It was
  // written at the first of them, hence yielded=1.
  EXPECT_EQ(yields.size(), 1u) << s.log.out->str();
  // With the count since the last line (the burst's first).
  EXPECT_NE(s.log.out->str().find("give their place to new ones: limit=2 yielded=1"), std::string::npos)
      << s.log.out->str();
  EXPECT_TRUE(s.log.Lines("too many capability connections").empty()) << s.log.out->str();

  // The first bytes of a TLS record: c and d have begun their handshakes.
  for (int fd : {c, d}) ASSERT_EQ(::write(fd, "\x16\x03\x01", 3), 3);
  // Gives the server time to read the bytes; until then it would still treat c and d as silent and
  // close one of them for the next arrival.
  std::this_thread::sleep_for(200ms);
  // Three refusals in a row, to show that the log line below is written once and not three times.
  for (int i = 0; i < 3; ++i) {
    int extra = connect();
    EXPECT_TRUE(closed(extra)) << "the connection over the limit is closed";
    ::close(extra);
  }
  EXPECT_TRUE(open(c));
  EXPECT_TRUE(open(d));
  EXPECT_EQ(s.log.Lines("too many capability connections").size(), 1u) << s.log.out->str();
  EXPECT_NE(s.log.out->str().find("refusing new ones: limit=2 refused=1"), std::string::npos) << s.log.out->str();
  ::close(c);
  // The place is free once the server has seen the connection end.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    std::this_thread::sleep_for(50ms);
    // A complete handshake proves that the place left by c was given out again, as d still holds
    // the other one.
    served = DialRaw(*s.chan, {"h2"}).ok;
  }
  EXPECT_TRUE(served);
  for (int fd : {a, b, d}) ::close(fd);
}

TEST(CapabilityServer, StopLetsRunningCallsFinish) {
  // Comes before the server in this test, so the handler's Gate is still there while the server is
  // being stopped.
  Gate gate;
  g_gate = &gate;
  Served s;
  auto stub = s.Client("client");
  grpc::Status status;
  credentials::TestResponse resp;
  std::thread call([&] {
    Call c("slow", true);
    status = stub->Test(&c.cc, credentials::TestRequest(), &resp);
  });
  {
    // Stop may not begin before the handler runs, or the call might be turned away and not be a
    // running one.
    std::unique_lock<std::mutex> l(gate.mu);
    gate.cv.wait(l, [&] { return gate.entered; });
  }
  // StopNow blocks until the running call has ended, and the call ends only after the release
  // further down, so the stop needs its own thread.
  std::thread stopper([&] { s.StopNow(); });
  // Stop closes the listener first; then the running call is let go.
  auto probe = [] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[0]);
    return net::NewFdConn(sv[1]);
  };
  while (s.chan->Push(probe())) std::this_thread::sleep_for(1ms);
  {
    // The release has to come within the two-second grace period; after that the server would
    // cancel the call.
    std::lock_guard<std::mutex> l(gate.mu);
    gate.released = true;
    gate.cv.notify_all();
  }
  call.join();
  stopper.join();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(resp.active());
  EXPECT_FALSE(gate.cancelled);
  g_gate = nullptr;
}

TEST(CapabilityServer, StopCancelsCallsAfterTheGracePeriod) {
  Gate gate;
  g_gate = &gate;
  // The gate is not released in this test, so the handler can only leave through its context,
  // which Stop ends after 50 ms.
  Served s(50ms);
  auto stub = s.Client("client");
  grpc::Status status;
  std::thread call([&] {
    Call c("slow", true);
    credentials::TestResponse resp;
    status = stub->Test(&c.cc, credentials::TestRequest(), &resp);
  });
  {
    std::unique_lock<std::mutex> l(gate.mu);
    gate.cv.wait(l, [&] { return gate.entered; });
  }
  s.StopNow();
  call.join();
  EXPECT_FALSE(status.ok());
  std::lock_guard<std::mutex> l(gate.mu);
  EXPECT_TRUE(gate.cancelled);
  g_gate = nullptr;
}

TEST(CapabilityServer, StartAndStop) {
  auto table = MakeTable();
  auto holder = std::make_shared<tlsconfig::TLSCertHolder>(ServerCert("server"));
  auto chan = std::make_shared<net::ChanListener>();
  std::atomic<int> listens{0};
  // Captures chan by reference, so a block that puts a new listener into chan has it handed out by
  // the next Start. The counter shows when Start has asked for it.
  auto listen = caps::ListenerFromFunc([&](const std::string&) -> base::Result<std::shared_ptr<net::Listener>> {
    ++listens;
    return std::shared_ptr<net::Listener>(chan);
  });

  {  // Stop before Start: Start returns at once.
    Log log;
    auto srv = *cp::NewServer(listen, TLSConfig(holder), log.logger, {cp::WithProviderFactories(&table)});
    EXPECT_FALSE(srv->Stop());
    auto err = srv->Start();
    // A server that was stopped before it started is an error for Start, unlike a stop that
    // arrives while Start is under way, as in the later blocks.
    EXPECT_TRUE(base::Is(err, caps::ErrServerStopped)) << err.Message();
    EXPECT_EQ(log.Lines("[ERROR] gw.credential-provider: server closed: error=").size(), 1u) << log.out->str();
    EXPECT_EQ(log.Lines("initializing credential provider capability").size(), 1u);
  }
  {  // Start twice: the second returns at once; a silent connection does not hold Stop.
    Log log;
    chan = std::make_shared<net::ChanListener>();
    auto srv = *cp::NewServer(listen, TLSConfig(holder), log.logger, {cp::WithProviderFactories(&table)});
    // Begins as an error, so that a Start that did not return a result cannot pass for a success.
    base::Error first_err = base::New("not returned");
    int before = listens;
    std::thread t([&] { first_err = srv->Start(); });
    while (listens == before) std::this_thread::yield();
    // The first Start has asked for its listener by now, so it is running and this one has nothing
    // to do.
    EXPECT_FALSE(srv->Start());
    int silent[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, silent), 0);
    // This connection does not begin a handshake; Stop must close it and not wait for it.
    chan->Push(net::NewFdConn(silent[1]));
    EXPECT_FALSE(srv->Stop());
    t.join();
    ::close(silent[0]);
    EXPECT_FALSE(first_err) << first_err.Message();
    EXPECT_EQ(log.Lines("[INFO]  gw.credential-provider: server closed").size(), 1u) << log.out->str();
    EXPECT_EQ(log.Lines("started credential provider capability").size(), 1u);
  }
  {  // Stop while Start waits for the broker link's listener: Start ends as
     // after any stop, without an error.
    Log log;
    // A new listener, because the stop in the block before closed the one it served.
    chan = std::make_shared<net::ChanListener>();
    std::mutex mu;
    std::condition_variable cv;
    bool listening = false, stopped = false;
    // Holds Start inside the request for the listener until the test allows it to go on, so that
    // Stop falls exactly into that phase.
    auto slow = caps::ListenerFromFunc([&](const std::string&) -> base::Result<std::shared_ptr<net::Listener>> {
      std::unique_lock<std::mutex> l(mu);
      listening = true;
      cv.notify_all();
      cv.wait(l, [&] { return stopped; });
      return std::shared_ptr<net::Listener>(chan);
    });
    auto srv = *cp::NewServer(slow, TLSConfig(holder), log.logger, {cp::WithProviderFactories(&table)});
    base::Error err = base::New("not returned");
    std::thread t([&] { err = srv->Start(); });
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return listening; });
    }
    // Must return while Start is still held in the listener call. The flag that frees Start is set
    // after this line, so a Stop that waited for Start would hang here.
    EXPECT_FALSE(srv->Stop());
    {
      std::lock_guard<std::mutex> l(mu);
      stopped = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(log.Lines("[INFO]  gw.credential-provider: server closed").size(), 1u) << log.out->str();
  }
  {  // The broker link gives no listener.
    Log log;
    auto failing = caps::ListenerFromFunc(
        [](const std::string&) -> base::Result<std::shared_ptr<net::Listener>> { return base::New("link down"); });
    auto srv = *cp::NewServer(failing, TLSConfig(holder), log.logger, {cp::WithProviderFactories(&table)});
    // The broker's error is kept at the end of the message. Start can be called on the test's own
    // thread here because it fails without serving.
    EXPECT_EQ(srv->Start().Message(), "failed to initialize link-control capability listener: link down");
    // A null listener without an error is a case of its own, with a different message.
    auto none = caps::ListenerFromFunc(
        [](const std::string&) -> base::Result<std::shared_ptr<net::Listener>> { return std::shared_ptr<net::Listener>(); });
    auto srv2 = *cp::NewServer(none, TLSConfig(holder), log.logger, {cp::WithProviderFactories(&table)});
    EXPECT_EQ(srv2->Start().Message(), "no listener found for link-control capability");
  }
}

}  // namespace
