/*
 * Runs the secrets client and its activities against a real gRPC server on the loopback interface.
 * The fake service records each call that reaches a handler, so tests can check what arrived as
 * well as what came back, and can prove that a refused request was not sent. Client tests use the
 * fixture's channel directly; activity tests go through a broker whose provider counts its dials.
 * One test needs no server and compares the generated method table with the registered protobuf
 * descriptor.
 */
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "google/rpc/status.pb.h"
#include "internal/proto/secrets/activities.h"
#include "internal/proto/secrets/client.h"
#include "secrets-schema/startup.h"
#include "service-support/cadence/cadence.h"
#include "service-support/cadence/framework/framework.h"
#include "service-support/service/broker/broker.h"
#include "service-support/tracing/trace.h"

#if defined(__SANITIZE_THREAD__)
// gRPC and Abseil are not built with ThreadSanitizer: their internal
// synchronisation is invisible to it, so races reported inside them are noise.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer finds this hook by its fixed name, hence the C linkage. Each line of the text
  // is one suppression in the form kind:pattern.
  return "race:libgrpc.so\nrace:libgrpc++.so\nrace:libgpr.so\nrace:libabsl_\nrace:libupb\n"
         "deadlock:libgrpc.so\ndeadlock:libabsl_\n";
}
#endif

namespace internal::proto::secrets {
namespace {

namespace pb = google::protobuf;
namespace s = quillmarn::cloud::internal::secrets;
namespace cadence = servicesupport::cadence;
namespace framework = servicesupport::framework;
namespace broker = servicesupport::broker;
namespace tracing = servicesupport::tracing;
using namespace std::chrono_literals;

// A few SecretService methods, served on 127.0.0.1, recording what arrives.
class FakeSecretService : public grpc::Service {
 public:
  // Only these five methods get a handler. A call to another one, such as DeleteApp, is answered
  // by gRPC itself with Unimplemented and leaves no record.
  FakeSecretService() {
    Add<s::CreateAppRequest, s::CreateAppResponse>("CreateApp", &FakeSecretService::CreateApp);
    Add<s::GetAppRequest, s::GetAppResponse>("GetApp", &FakeSecretService::GetApp);
    Add<s::GetAppRequest, s::GetAppSyncsResponse>("GetAppSyncs", &FakeSecretService::GetAppSyncs);
    Add<s::ListIntegrationsRequest, s::ListIntegrationsResponse>("ListAwsIntegrations",
                                                                 &FakeSecretService::ListAwsIntegrations);
    Add<s::SetTierRequest, pb::Empty>("SetTier", &FakeSecretService::SetTier);
  }

  struct Seen {
    std::string method;
    std::optional<base::Duration> deadline;  // time left when the call arrived
    std::string metadata;                    // "x-test"
  };
  // Returns a copy under the lock, because handlers append from gRPC's own threads.
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  // Registers a handler by hand, without a generated service base class. Req and Resp fix how the
  // bytes are parsed and written, while the lambda records the call and then forwards it to the
  // member function. AddMethod takes ownership of the new RpcServiceMethod.
  template <class Req, class Resp>
  void Add(const std::string& method, grpc::Status (FakeSecretService::*fn)(grpc::ServerContext*, const Req*, Resp*)) {
    std::string path = std::string("/") + kServiceName + "/" + method;
    AddMethod(new grpc::internal::RpcServiceMethod(
        strdup_(path), grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<FakeSecretService, Req, Resp, pb::MessageLite, pb::MessageLite>(
            [fn, method](FakeSecretService* svc, grpc::ServerContext* ctx, const Req* req, Resp* resp) {
              // Recorded before the handler runs, so calls that fail or are cancelled count as
              // well.
              svc->Record(method, ctx);
              return (svc->*fn)(ctx, req, resp);
            },
            this)));
  }
  // RpcServiceMethod keeps the bare pointer, so the text must live as long as the service. Each
  // string has its own heap allocation because growing the vector would otherwise move short
  // strings, whose characters lie inside the object.
  const char* strdup_(const std::string& s) {
    names_.push_back(std::make_unique<std::string>(s));
    return names_.back()->c_str();
  }
  void Record(const std::string& method, grpc::ServerContext* ctx) {
    Seen seen{method, std::nullopt, ""};
    auto d = ctx->deadline();
    // gRPC reports a call without a deadline as time_point::max(). Leaving the field empty in that
    // case keeps "no deadline" apart from a very long one.
    if (d != std::chrono::system_clock::time_point::max()) seen.deadline = d - std::chrono::system_clock::now();
    auto md = ctx->client_metadata().find("x-test");
    // The value is a view into the call's metadata without a terminating zero, so it is copied by
    // length.
    if (md != ctx->client_metadata().end()) seen.metadata = std::string(md->second.data(), md->second.size());
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(seen);
  }

  grpc::Status CreateApp(grpc::ServerContext*, const s::CreateAppRequest* req, s::CreateAppResponse* resp) {
    resp->mutable_app()->set_id("app-1");
    resp->mutable_app()->set_name(req->name());
    return grpc::Status::OK;
  }
  grpc::Status GetApp(grpc::ServerContext* ctx, const s::GetAppRequest* req, s::GetAppResponse* resp) {
    if (req->name() == "missing") {
      // The full status travels serialized in the error details, beside the plain code and
      // message. The request packed into it gives the client tests one detail with a known type to
      // look for.
      google::rpc::Status st;
      st.set_code(grpc::NOT_FOUND);
      st.set_message("app \"missing\" not found");
      st.add_details()->PackFrom(*req);
      return grpc::Status(grpc::NOT_FOUND, st.message(), st.SerializeAsString());
    }
    // 70 naps of 50 ms make 3.5 s, more than the 3 s limit in the cancel and deadline tests, so a
    // call that is not cut short fails them.
    if (req->name() == "slow") {
      // Longer than one heartbeat interval, unless the caller gives up.
      for (int i = 0; i < 70 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(50ms);
    }
    resp->mutable_app()->set_name(req->name());
    return grpc::Status::OK;
  }
  grpc::Status GetAppSyncs(grpc::ServerContext*, const s::GetAppRequest* req, s::GetAppSyncsResponse* resp) {
    resp->add_syncs()->set_sync_name("sync-of-" + req->name());
    return grpc::Status::OK;
  }
  grpc::Status ListAwsIntegrations(grpc::ServerContext*, const s::ListIntegrationsRequest*,
                                   s::ListIntegrationsResponse* resp) {
    resp->add_integrations()->set_name("aws-1");
    return grpc::Status::OK;
  }
  grpc::Status SetTier(grpc::ServerContext*, const s::SetTierRequest*, pb::Empty*) { return grpc::Status::OK; }

  std::mutex mu_;
  std::vector<Seen> calls_;
  std::vector<std::unique_ptr<std::string>> names_;
};

// Dials the fake server; counts dials, or fails when told to.
class LocalProvider : public broker::Provider {
 public:
  explicit LocalProvider(std::string target) : target_(std::move(target)) {}
  base::Result<std::shared_ptr<grpc::Channel>> DialService(const base::Context&, const std::string& name) override {
    // Counted before the failure check, so a refused dial is counted too.
    ++dials;
    last_name = name;
    if (fail) return base::StatusErr(base::Code::Unavailable, "dial refused");
    return grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  base::Result<std::string> LookupService(const base::Context&, const std::string&) override { return target_; }
  std::atomic<int> dials{0};
  std::string last_name;
  bool fail = false;

 private:
  std::string target_;
};

// Each test gets a new server, provider and broker, so recorded calls and dials start at zero.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port. It is written to port by BuildAndStart(), so the
    // target can be put together only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
    target_ = "127.0.0.1:" + std::to_string(port);
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
    provider_ = std::make_shared<LocalProvider>(target_);
    auto cfg = std::make_shared<framework::Config>();
    cfg->Broker = std::make_shared<broker::Broker>(provider_);
    config_ = cfg;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and server_ is null then. Calls
    // still running after one second are cancelled, so a slow handler cannot hold up the shutdown
    // for long.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // An activity context ending in `deadline`, with the framework configuration.
  base::Context Activity(const std::string& method, base::Duration deadline = 10s, bool with_config = true) {
    // Describes one attempt of a workflow activity, with the type name built the same way as the
    // schema's descriptor names.
    cadence::ActivityInfo info;
    info.WorkflowExecution = {"wf-1", "run-1"};
    info.ActivityID = "act-1";
    info.ActivityType = std::string(kServiceName) + "." + method;
    info.TaskList = secretsschema::kTaskList;
    info.Attempt = 1;
    info.Deadline = std::chrono::system_clock::now() + deadline;
    // Replaced on each call, so env_ shows the heartbeats and log entries of the latest activity
    // only.
    env_ = std::make_shared<cadence::TestActivityEnvironment>();
    auto [ctx, cancel] = cadence::WithActivity(base::Context(), info, env_);
    cancels_.push_back(cancel);
    // Without the configuration the activity has no broker to ask, which is the failure one of the
    // tests needs.
    return with_config ? framework::WithConfig(ctx, config_) : ctx;
  }

  // Declared before server_, which holds a pointer to it: members are destroyed in reverse order,
  // so the server goes first.
  FakeSecretService service_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<LocalProvider> provider_;
  framework::ConfigPtr config_;
  std::shared_ptr<cadence::TestActivityEnvironment> env_;
  std::vector<base::CancelFunc> cancels_;
};

// Walks table and descriptor side by side, so order counts as much as content: an entry that is
// missing, extra or moved fails here.
TEST(SecretServiceTableTest, MatchesTheRegisteredService) {
  const auto* svc = pb::DescriptorPool::generated_pool()->FindServiceByName(kServiceName);
  ASSERT_NE(svc, nullptr);
  const auto& methods = SecretServiceMethods();
  // The fixed count makes a grown or shrunken schema show up here, even when table and descriptor
  // still agree with each other.
  ASSERT_EQ(methods.size(), 143u);
  ASSERT_EQ(static_cast<size_t>(svc->method_count()), methods.size());
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(methods[i].name, m->name());
    EXPECT_EQ(methods[i].path, "/quillmarn.cloud.internal.secrets.SecretService/" + m->name());
    EXPECT_EQ(methods[i].request, m->input_type()) << m->name();
    EXPECT_EQ(methods[i].response, m->output_type()) << m->name();
  }
  EXPECT_STREQ(methods.front().name, "CreateApp");
  EXPECT_STREQ(methods.back().name, "ListProviders");
  // An unknown name gives an entry of null pointers, and the checks below follow those pointers,
  // so the names passed in must be in the table.
  auto find = [&](std::string_view n) {
    for (const auto& m : methods) {
      if (n == m.name) return m;
    }
    return MethodInfo{};
  };
  // These methods have message types that cannot be derived from the method name, so they show
  // that the table takes its types from the schema.
  EXPECT_EQ(find("SetTier").response->full_name(), "google.protobuf.Empty");
  EXPECT_EQ(find("ExecuteSyncMigration").response->full_name(), "google.api.HttpBody");
  EXPECT_EQ(find("CreateQorvGravelithSyncInstallation").response->full_name(),
            "quillmarn.cloud.internal.secrets.GetSyncInstallationResponse");
  EXPECT_EQ(find("ListAwsIntegrations").request, find("ListIntegrations").request);
  EXPECT_EQ(find("GetAppSyncs").request->full_name(), "quillmarn.cloud.internal.secrets.GetAppRequest");

  // Every descriptor of the schema package runs the activity of its method.
  auto tables = secretsschema::Tables();
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ((*tables)->activities.size(), methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    EXPECT_EQ((*tables)->activities[i].Name, std::string(kServiceName) + "." + methods[i].name);
  }
}

TEST_F(SecretServiceTest, ClientCallsTheNamedMethodWithTheCallersOptions) {
  auto client = NewSecretServiceClient(channel_);
  s::CreateAppRequest req;
  req.set_name("billing");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  // The option is a function applied to the ClientContext of this one call; the fake service reads
  // the header back as Seen::metadata.
  auto reply = client.CreateApp(ctx, req, {[](grpc::ClientContext& cc) { cc.AddMetadata("x-test", "one"); }});
  cancel();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ((*reply)->app().id(), "app-1");
  EXPECT_EQ((*reply)->app().name(), "billing");

  // The same request type, another method and reply.
  s::GetAppRequest get;
  get.set_name("billing");
  auto syncs = client.GetAppSyncs(base::Context(), get);
  ASSERT_TRUE(syncs.ok()) << syncs.error().Message();
  EXPECT_EQ((*syncs)->syncs(0).sync_name(), "sync-of-billing");
  auto aws = client.ListAwsIntegrations(base::Context(), s::ListIntegrationsRequest());
  ASSERT_TRUE(aws.ok());
  EXPECT_EQ((*aws)->integrations(0).name(), "aws-1");
  // An empty reply is a reply.
  auto tier = client.SetTier(base::Context(), s::SetTierRequest());
  ASSERT_TRUE(tier.ok());
  // Success with an empty message still has to hand over an object, since callers dereference the
  // reply.
  EXPECT_NE(tier->get(), nullptr);

  // The calls above ran one after another, so their records are in the same order. The second had
  // a plain context and must arrive without a deadline.
  auto calls = service_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "CreateApp");
  EXPECT_EQ(calls[0].metadata, "one");
  ASSERT_TRUE(calls[0].deadline.has_value());
  // Of the 20 s given, more than 15 s must be left on arrival. The gap allows for a slow machine
  // and still shows that the caller's own timeout was sent.
  EXPECT_GT(*calls[0].deadline, 15s);
  EXPECT_LT(*calls[0].deadline, 20500ms);  // the wire form rounds up
  EXPECT_EQ(calls[1].method, "GetAppSyncs");
  EXPECT_FALSE(calls[1].deadline.has_value());
  EXPECT_EQ(calls[2].method, "ListAwsIntegrations");
  EXPECT_EQ(calls[3].method, "SetTier");
}

TEST_F(SecretServiceTest, ClientFailuresAreStatusErrorsWithoutReply) {
  auto client = NewSecretServiceClient(channel_);
  s::GetAppRequest req;
  req.set_name("missing");
  auto r = client.GetApp(base::Context(), req);
  ASSERT_FALSE(r.ok());
  auto st = base::StatusOf(r.error());
  // Checked before use, because the lines below dereference it.
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), base::Code::NotFound);
  EXPECT_EQ(st->message(), "app \"missing\" not found");
  ASSERT_EQ(st->details().size(), 1u);
  // The detail that the fake GetApp packed into its status must come through with its type intact.
  EXPECT_EQ(st->details()[0].type_url, "type.googleapis.com/quillmarn.cloud.internal.secrets.GetAppRequest");

  // A method the server does not serve.
  EXPECT_EQ(base::CodeOf(client.DeleteApp(base::Context(), s::DeleteAppRequest()).error()), base::Code::Unimplemented);

  // An ended context makes no call.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // This is 1 here: GetApp for "missing" was recorded, DeleteApp was not. The same number after
  // the next two calls proves that neither reached the server.
  size_t before = service_.Calls().size();
  EXPECT_EQ(base::CodeOf(client.GetApp(ctx, req).error()), base::Code::Canceled);
  auto [late, cancel2] = base::WithTimeout(base::Context(), 1ns);
  // Sleeping for 1 ms puts the 1 ns deadline in the past before the call begins.
  late.SleepFor(1ms);
  EXPECT_EQ(base::CodeOf(client.GetApp(late, req).error()), base::Code::DeadlineExceeded);
  cancel2();
  EXPECT_EQ(service_.Calls().size(), before);

  // A cancel during the call ends it.
  req.set_name("slow");
  auto [during, cancel3] = base::WithCancel(base::Context());
  // The init-capture copies the cancel function, since C++17 does not let a lambda capture a
  // structured binding by name. The 200 ms delay gives the call time to reach the slow handler.
  std::thread t([c = cancel3] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(base::CodeOf(client.GetApp(during, req).error()), base::Code::Canceled);
  // The uncancelled handler would need 3.5 s, so staying below 3 s shows that the cancel ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Needed before t goes out of scope, as destroying a joinable thread terminates the program.
  t.join();

  // No connection at all.
  EXPECT_EQ(base::CodeOf(NewSecretServiceClient(nullptr).GetApp(base::Context(), req).error()),
            base::Code::Unavailable);
}

// A text field that is not UTF-8 makes a request the server's reader
// refuses: the call fails before sending, rather than being sent as if
// nothing were wrong. Nested, repeated and map texts count alike.
TEST_F(SecretServiceTest, InvalidUTF8FailsTheCallBeforeSending) {
  auto client = NewSecretServiceClient(channel_);
  size_t before = service_.Calls().size();
  s::CreateAppRequest req;
  // The escape ends before "i", which is no hex digit, leaving the single byte 0xFF; that byte
  // cannot occur in valid UTF-8.
  req.set_name("bill\xffing");
  auto r = client.CreateApp(base::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(base::StatusOf(r.error())->message(),
            "grpc: error while marshaling: proto: field quillmarn.cloud.internal.secrets.CreateAppRequest.name "
            "contains invalid UTF-8");
  // An unchanged count shows that the error arose on the client's side and was not the server's
  // refusal.
  EXPECT_EQ(service_.Calls().size(), before);

  // Valid text of every kind is sent.
  req.set_name("b\xc3\xa9zier \xe2\x82\xac");
  // The name now holds a two-byte and a three-byte sequence, so the check must accept more than
  // plain ASCII.
  ASSERT_TRUE(client.CreateApp(base::Context(), req).ok());
  EXPECT_EQ(service_.Calls().size(), before + 1);
}

TEST_F(SecretServiceTest, ActivityCallsItsMethodUnderTheActivityDeadline) {
  tracing::ScopedTestExporter spans;
  s::CreateAppRequest req;
  req.set_name("billing");
  // The generated function takes no connection: it finds the broker through the configuration in
  // the context and asks it for the service by name.
  auto reply = implSecretServiceCreateApp(Activity("CreateApp", 8s), req);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ((*reply)->app().name(), "billing");
  EXPECT_EQ(provider_->last_name, "tresk-secrets");

  auto calls = service_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].deadline.has_value());
  // The activity had 8 s. Arriving with between 5 s and 8.5 s left shows that its deadline was
  // passed on to the call; the upper margin allows for rounding on the wire.
  EXPECT_LT(*calls[0].deadline, 8500ms);
  EXPECT_GT(*calls[0].deadline, 5s);

  // The activity's span is ended when it returns.
  auto got = spans->Spans();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().name, "quillmarn.cloud.internal.secrets.SecretService.CreateApp");
  EXPECT_EQ(got.back().status.code, 0);

  // A second activity reuses the broker's connection.
  ASSERT_TRUE(implSecretServiceCreateApp(Activity("CreateApp"), req).ok());
  EXPECT_EQ(provider_->dials.load(), 1);
}

// Follows one failure through all its outlets: the error handed to the workflow engine, the log
// entry and the span status.
TEST_F(SecretServiceTest, NotFoundBecomesTheActivityError) {
  tracing::ScopedTestExporter spans;
  s::GetAppRequest req;
  req.set_name("missing");
  auto r = implSecretServiceGetApp(Activity("GetApp"), req);
  ASSERT_FALSE(r.ok());
  auto custom = base::As<cadence::CustomError>(r.error());
  ASSERT_NE(custom, nullptr) << r.error().Message();
  // The reason is "Status:" followed by the name of the code, so a workflow can tell failures
  // apart without decoding the details.
  EXPECT_EQ(custom->Reason(), "Status:NotFound");
  ASSERT_EQ(custom->Details().size(), 1u);
  // The pointer form of any_cast gives null on another type instead of throwing, so a mismatch
  // fails the assertion below.
  const auto* detail = std::any_cast<framework::MarshaledStatus>(&custom->Details()[0]);
  ASSERT_NE(detail, nullptr);
  google::rpc::Status st;
  // The detail carries the serialized google.rpc.Status, so code, message and the packed request
  // can all be recovered from it.
  ASSERT_TRUE(st.ParseFromString(detail->Binary));
  EXPECT_EQ(st.code(), grpc::NOT_FOUND);
  EXPECT_EQ(st.message(), "app \"missing\" not found");
  EXPECT_EQ(st.details_size(), 1);

  auto entries = env_->Recorder()->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "activity failure");
  auto got = spans->Spans();
  ASSERT_FALSE(got.empty());
  // 5 is the number of NOT_FOUND among the gRPC status codes.
  EXPECT_EQ(got.back().status.code, 5);
}

TEST_F(SecretServiceTest, SlowCallKeepsTheHeartbeat) {
  s::GetAppRequest req;
  req.set_name("slow");
  // The handler takes about 3.5 s, well inside the default 10 s deadline, so the call succeeds and
  // leaves time for a heartbeat.
  auto r = implSecretServiceGetApp(Activity("GetApp"), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Read after the activity has returned; the same number after the pause below shows that the
  // heartbeat ended with it.
  int beats = env_->Heartbeats();
  EXPECT_GE(beats, 1);
  // Stopped on return: no heartbeat follows.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env_->Heartbeats(), beats);
}

TEST_F(SecretServiceTest, ActivityDeadlineEndsASlowCall) {
  s::GetAppRequest req;
  req.set_name("slow");
  auto start = std::chrono::steady_clock::now();
  // 300 ms is far below the handler's 3.5 s, so the activity's deadline has to end the call.
  auto r = implSecretServiceGetApp(Activity("GetApp", 300ms), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:DeadlineExceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(SecretServiceTest, NoConfigurationOrBrokerFailureMakesNoCall) {
  tracing::ScopedTestExporter spans;
  s::GetAppRequest req;
  req.set_name("x");
  // With no configuration in the context the activity fails before it reaches the broker, so the
  // dial count stays 0.
  auto r = implSecretServiceGetApp(Activity("GetApp", 10s, false), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:FailedPrecondition");
  EXPECT_EQ(provider_->dials.load(), 0);

  // Now the broker is reached but its dial fails, and that status becomes the activity's error.
  provider_->fail = true;
  r = implSecretServiceGetApp(Activity("GetApp"), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:Unavailable");
  // Neither failure may reach the server: the first has no broker and the second no connection.
  EXPECT_EQ(service_.Calls().size(), 0u);
  // Both activity spans were ended.
  int ended = 0;
  // The comparison adds 1 for each span of this name, so early failures are shown to end their
  // spans as well.
  for (const auto& sp : spans->Spans()) ended += sp.name == "quillmarn.cloud.internal.secrets.SecretService.GetApp";
  EXPECT_EQ(ended, 2);

  // A configuration without a broker.
  auto no_broker = std::make_shared<framework::Config>();
  // The context is made without the fixture's configuration and then given an empty one, so the
  // outcome is the same as with none at all.
  r = implSecretServiceGetApp(framework::WithConfig(Activity("GetApp", 10s, false), no_broker), req);
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:FailedPrecondition");
}

// Takes the path a worker would: find the descriptor by name, run it, and let the invoker
// installed at program start pick the method's activity.
TEST_F(SecretServiceTest, SchemaDescriptorsRunTheActivities) {
  auto tables = secretsschema::Tables();
  ASSERT_TRUE(tables.ok());
  const secretsschema::Activity* get = nullptr;
  for (const auto& a : (*tables)->activities) {
    if (a.Name == "quillmarn.cloud.internal.secrets.SecretService.GetApp") get = &a;
  }
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->TaskList, "quillmarn.cloud.tresk.secrets.default");
  s::GetAppRequest req;
  req.set_name("through-descriptor");
  auto r = protoschema::RunActivity(*get, Activity("GetApp"), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The descriptor hands back a generic message; the cast relies on GetApp replying with a
  // GetAppResponse.
  EXPECT_EQ(static_cast<const s::GetAppResponse&>(**r).app().name(), "through-descriptor");
  // A request of another type is refused before any call.
  EXPECT_FALSE(protoschema::RunActivity(*get, Activity("GetApp"), s::CreateAppRequest()).ok());
  // Just the first run is recorded, so the request of the wrong type was stopped before sending.
  EXPECT_EQ(service_.Calls().size(), 1u);
}

}  // namespace
}  // namespace internal::proto::secrets
