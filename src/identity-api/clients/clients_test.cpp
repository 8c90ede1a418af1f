#include "identity-api/clients/clients.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>

#include "identity-api/startup.h"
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
  base::Context Activity(bool with_config = true) {
    cadence::ActivityInfo info;
    info.ActivityID = "a-1";
    info.ActivityType = "quillmarn.cloud.internal.iam.SigiletService.GetPublicKeys";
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

}  // namespace
}  // namespace identityapi
