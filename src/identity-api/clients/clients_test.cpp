#include "identity-api/clients/clients.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "identity-api/startup.h"
#include "protoschema/activity.h"
#include "quillmarn/cloud/internal/iam/sigilets.grpc.pb.h"
#include "service-support/cadence/cadence.h"
#include "service-support/cadence/framework/framework.h"
#include "service-support/service/broker/broker.h"
#include "service-support/tracing/trace.h"

#if defined(__SANITIZE_THREAD__)
// gRPC and Abseil are not built with ThreadSanitizer: their internal
// synchronisation is invisible to it, so races reported inside them are noise.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\nrace:libgrpc++.so\nrace:libgpr.so\nrace:libabsl_\nrace:libupb\n"
         "deadlock:libgrpc.so\ndeadlock:libabsl_\n";
}
#endif

namespace identityapi {
namespace {

namespace iam = quillmarn::cloud::internal::iam;
namespace cadence = servicesupport::cadence;
namespace framework = servicesupport::framework;
namespace broker = servicesupport::broker;
namespace tracing = servicesupport::tracing;
using namespace std::chrono_literals;

TEST(IdentityClientTableTest, MatchesTheRegisteredSchemaAndTheActivityDescriptors) {
  ASSERT_FALSE(StartUp());
  const auto& methods = IdentityMethods();
  const auto& activities = StartUpTables().activities;
  ASSERT_EQ(methods.size(), 102u);
  ASSERT_EQ(activities.size(), methods.size());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (size_t i = 0; i < methods.size(); ++i) {
    const auto& m = methods[i];
    std::string service = std::string("quillmarn.cloud.internal.iam.") + m.service;
    EXPECT_EQ(activities[i].Name, service + "." + m.method);
    EXPECT_EQ(std::string(m.path), "/" + service + "/" + m.method);
    const auto* d = pool->FindMethodByName(service + "." + m.method);
    ASSERT_NE(d, nullptr) << m.path;
    EXPECT_EQ(d->input_type(), m.request) << m.path;
    EXPECT_EQ(d->output_type(), m.response) << m.path;
  }
}

class FakeSigiletService : public iam::SigiletService::Service {
 public:
  grpc::Status GetSigiletJWT(grpc::ServerContext*, const iam::GetSigiletJWTRequest*,
                             iam::GetSigiletJWTResponse*) override {
    ++calls;
    return grpc::Status(grpc::PERMISSION_DENIED, "external token refused");
  }
  grpc::Status GetPublicKeys(grpc::ServerContext* ctx, const iam::GetPublicKeysRequest* req,
                             iam::GetPublicKeysResponse* resp) override {
    ++calls;
    if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
      deadline_left = ctx->deadline() - std::chrono::system_clock::now();
    }
    if (req->expected_key_id() == "unknown") return grpc::Status(grpc::NOT_FOUND, "no key \"unknown\"");
    auto* k = resp->add_keys();
    k->set_id(req->expected_key_id());
    k->set_pem("-----BEGIN PUBLIC KEY-----\n...");
    k->set_is_primary(true);
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};
  std::chrono::system_clock::duration deadline_left{};
};

class LocalProvider : public broker::Provider {
 public:
  explicit LocalProvider(std::string target) : target_(std::move(target)) {}
  base::Result<std::shared_ptr<grpc::Channel>> DialService(const base::Context&, const std::string& name) override {
    names.push_back(name);
    if (fail) return base::StatusErr(base::Code::Unavailable, "dial refused");
    return grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  base::Result<std::string> LookupService(const base::Context&, const std::string&) override { return target_; }
  std::vector<std::string> names;
  bool fail = false;

 private:
  std::string target_;
};

class IdentityStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
    target_ = "127.0.0.1:" + std::to_string(port);
    provider_ = std::make_shared<LocalProvider>(target_);
    auto cfg = std::make_shared<framework::Config>();
    cfg->Broker = std::make_shared<broker::Broker>(provider_);
    config_ = cfg;
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  base::Context Activity(bool with_config = true,
                         std::string type = "quillmarn.cloud.internal.iam.SigiletService.GetPublicKeys") {
    cadence::ActivityInfo info;
    info.ActivityID = "a-1";
    info.ActivityType = std::move(type);
    info.Deadline = std::chrono::system_clock::now() + 9s;
    env_ = std::make_shared<cadence::TestActivityEnvironment>();
    auto [ctx, cancel] = cadence::WithActivity(base::Context(), info, env_);
    cancels_.push_back(cancel);
    return with_config ? framework::WithConfig(ctx, config_) : ctx;
  }

  FakeSigiletService service_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::shared_ptr<LocalProvider> provider_;
  framework::ConfigPtr config_;
  std::shared_ptr<cadence::TestActivityEnvironment> env_;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(IdentityStubTest, ClientCallsTheServiceMethod) {
  auto client = NewSigiletServiceClient(grpc::CreateChannel(target_, grpc::InsecureChannelCredentials()));
  iam::GetPublicKeysRequest req;
  req.set_expected_key_id("k1");
  auto r = client.GetPublicKeys(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ((*r)->keys_size(), 1);
  EXPECT_EQ((*r)->keys(0).id(), "k1");
  req.set_expected_key_id("unknown");
  r = client.GetPublicKeys(base::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::NotFound);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "no key \"unknown\"");
}

TEST_F(IdentityStubTest, StubRunsTheCallAsAnActivityOnTheIamConnection) {
  tracing::ScopedTestExporter spans;
  iam::GetPublicKeysRequest req;
  req.set_expected_key_id("k2");
  auto r = implSigiletServiceGetPublicKeys(Activity(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->keys(0).id(), "k2");
  EXPECT_EQ(provider_->names, std::vector<std::string>{"iam"});
  EXPECT_GT(service_.deadline_left, 6s);
  EXPECT_LT(service_.deadline_left, 9500ms);  // the wire form rounds up

  req.set_expected_key_id("unknown");
  r = implSigiletServiceGetPublicKeys(Activity(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:NotFound");
  int ended = 0;
  for (const auto& s : spans->Spans()) ended += s.name == "quillmarn.cloud.internal.iam.SigiletService.GetPublicKeys";
  EXPECT_EQ(ended, 2);
}

TEST_F(IdentityStubTest, StubWithoutConnectionMakesNoCall) {
  iam::GetPublicKeysRequest req;
  auto r = implSigiletServiceGetPublicKeys(Activity(false), req);
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:FailedPrecondition");
  provider_->fail = true;
  r = implSigiletServiceGetPublicKeys(Activity(), req);
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:Unavailable");
  EXPECT_EQ(service_.calls.load(), 0);
}

// The package's activity descriptors run the generated stubs once the
// clients are installed, with the stubs' own checks and error conversion.
TEST_F(IdentityStubTest, DescriptorRunsTheMethodsStub) {
  ASSERT_FALSE(StartUp());
  const protoschema::Activity* get = StartUpTables().by_name.at(
      "quillmarn.cloud.internal.iam.SigiletService.GetPublicKeys");
  ASSERT_TRUE(get->Func.has_value());
  iam::GetPublicKeysRequest req;
  req.set_expected_key_id("k3");

  SetActivityInvoker(nullptr);  // as before InstallActivities
  auto r = protoschema::RunActivity(*get, Activity(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::StatusOf(r.error())->message(), "no client connection for service \"iam\"");
  EXPECT_EQ(service_.calls.load(), 0);

  InstallActivities();
  r = protoschema::RunActivity(*get, Activity(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto* reply = dynamic_cast<iam::GetPublicKeysResponse*>(r->get());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->keys(0).id(), "k3");
  EXPECT_EQ(provider_->names, std::vector<std::string>{"iam"});

  // A request of another type is refused before any call; a failed call
  // comes back as the activity error of its status.
  r = protoschema::RunActivity(*get, Activity(), iam::GetSigiletJWTRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
  EXPECT_EQ(service_.calls.load(), 1);
  const protoschema::Activity* jwt = StartUpTables().by_name.at(
      "quillmarn.cloud.internal.iam.SigiletService.GetSigiletJWT");
  r = protoschema::RunActivity(*jwt, Activity(), iam::GetSigiletJWTRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:PermissionDenied");
  EXPECT_EQ(service_.calls.load(), 2);
}

// Ends the stub's span only once its heartbeat has stopped: when the span
// ends, it waits past the heartbeat's first beat (3 s after the stub began)
// and notes whether a beat came.
class HeartbeatAtSpanEnd : public tracing::Exporter {
 public:
  HeartbeatAtSpanEnd(std::shared_ptr<cadence::TestActivityEnvironment> env, std::chrono::steady_clock::time_point began)
      : env_(std::move(env)), began_(began) {}
  void ExportSpan(const tracing::SpanData& s) override {
    if (s.name != "quillmarn.cloud.internal.iam.SigiletService.GetSigiletJWT") return;
    int before = env_->Heartbeats();
    std::this_thread::sleep_until(began_ + 3500ms);
    beats_after_end = env_->Heartbeats() - before;
    ++ended;
  }
  std::atomic<int> beats_after_end{-1};
  std::atomic<int> ended{0};

 private:
  std::shared_ptr<cadence::TestActivityEnvironment> env_;
  std::chrono::steady_clock::time_point began_;
};

TEST_F(IdentityStubTest, FailedCallReleasesConnectionThenHeartbeatThenSpan) {
  base::Context ctx = Activity(true, "quillmarn.cloud.internal.iam.SigiletService.GetSigiletJWT");
  auto env = env_;
  auto exporter = std::make_shared<HeartbeatAtSpanEnd>(env, std::chrono::steady_clock::now());
  tracing::RegisterExporter(exporter);
  auto r = implSigiletServiceGetSigiletJWT(ctx, iam::GetSigiletJWTRequest());
  tracing::UnregisterExporter(exporter);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<cadence::CustomError>(r.error())->Reason(), "Status:PermissionDenied");
  EXPECT_EQ(service_.calls.load(), 1);
  // The connection's Close does nothing (the broker keeps it for reuse): the
  // same channel serves the next call.
  EXPECT_EQ(provider_->names, std::vector<std::string>{"iam"});
  EXPECT_TRUE(implSigiletServiceGetPublicKeys(Activity(), iam::GetPublicKeysRequest()).ok());
  EXPECT_EQ(provider_->names, std::vector<std::string>{"iam"});
  // The span ended once, and no heartbeat followed its end.
  EXPECT_EQ(exporter->ended.load(), 1);
  EXPECT_EQ(exporter->beats_after_end.load(), 0);
}

}  // namespace
}  // namespace identityapi
