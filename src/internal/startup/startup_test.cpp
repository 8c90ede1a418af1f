// The start-up steps: every package's tables exist afterwards, and the
// pseudo-random generator's seed differs between runs of the program.
#include "internal/startup/startup.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "cronspec/cronspec.h"
#include "identity-api/startup.h"
#include "netaddress/netaddress.h"
#include "ormtelemetry/ocgorm/ocgorm.h"
#include "ormtelemetry/ocgormv2/ocgormv2.h"
#include "parseutil/parseutil.h"
#include "pellux/api/api.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/client/cloud_tresk_secrets_client.h"
#include "secrets-schema/startup.h"
#include "service-support/cadence/framework/framework.h"
#include "service-support/database/testsql/testsql.h"
#include "service-support/grpc/context/context.h"
#include "service-support/grpc/interceptors/interceptors.h"
#include "service-support/internal/freeport/freeport.h"
#include "service-support/internal/rand/rand.h"
#include "service-support/metrics/metrics.h"
#include "service-support/service/broker/broker.h"
#include "service-support/tracing/tracing.h"
#include "sourcefetch/sourcefetch.h"
#include "tresk/api/api.h"
#include "versionchanges/versionchanges.h"
#include "versionspec/versionspec.h"

namespace startup {
namespace {

namespace ss = servicesupport;

// Only the presence of this variable matters: kPrintSeedChild tests it for null, and ChildSeed
// sets it to 1 for the child alone.
constexpr char kPrintSeedEnv[] = "TRESK_STARTUP_TEST_PRINT_SEED";

// The steps run once, and the checks below then read the tables they touched. The exact sizes are
// deliberate pins, so adding or removing an entry in one of these tables means changing its number
// here.
TEST(GatewayStartUp, BuildsEveryTableOnceAndAgainIsHarmless) {
  // An error converts to true, so ASSERT_FALSE means success. The streamed part is evaluated only
  // on failure; it then runs the steps a second time, because a failed run leaves the done flag
  // unset.
  ASSERT_FALSE(RunStartUpSteps()) << RunStartUpSteps().Message();
  // This call returns early on the done flag and runs no step.
  EXPECT_FALSE(RunStartUpSteps());

  // Service metrics, tracing and the gRPC support.
  ASSERT_EQ(ss::metrics::AllTagKeys().size(), 8u);
  // Checking both ends pins the order of the keys as well as their number. front() and back() need
  // a non-empty list, so the size check before them is an ASSERT that ends the test.
  EXPECT_EQ(ss::metrics::AllTagKeys().front().Name(), "method");
  EXPECT_EQ(ss::metrics::AllTagKeys().back().Name(), "cadence_workflow_completion_type");
  EXPECT_EQ(ss::metrics::DefaultMillisecondsDistribution().size(), 35u);
  ASSERT_EQ(ss::metrics::LongMillisecondsDistribution().size(), 61u);
  // The last bound is one week in milliseconds: 7 * 24 * 3600 * 1000 = 604800000.
  EXPECT_EQ(ss::metrics::LongMillisecondsDistribution().back(), 604800000.0);
  // The first group is in upper case and the others in lower case, so the pattern has to take
  // both.
  EXPECT_TRUE(re2::RE2::FullMatch("0A1B2C3D-aaaa-bbbb-cccc-0123456789ab", ss::tracing::UUIDPattern()));
  EXPECT_EQ(ss::interceptors::SkippedMethods().count("/grpc.health.v1.Health/Check"), 1u);
  EXPECT_EQ(ss::interceptors::KeyGRPCMethod.Name(), "grpc_method");
  ASSERT_NE(ss::metrics::FindMeasure("api-server/invalid_error_count"), nullptr);
  // PartialMatch finds the pattern anywhere in the path; unlike the FullMatch checks, it does not
  // show that the pattern covers the whole text.
  EXPECT_TRUE(re2::RE2::PartialMatch("/products/2023-01-02/.data-plane/secrets", ss::context::DataPlanePathPattern()));

  // SQL client telemetry and the test support values.
  EXPECT_EQ(ormtelemetry::ocgorm::AllViews().size(), 9u);
  EXPECT_EQ(ormtelemetry::ocgormv2::AllViews().size(), 9u);
  EXPECT_EQ(ormtelemetry::ocgorm::LatencyDistribution().size(), 31u);
  EXPECT_EQ(ormtelemetry::ocgormv2::KeyQueryStart.Name(), "sql.query_start");
  EXPECT_EQ(ss::testsql::MigrationsDir(), "models/migrations");
  EXPECT_EQ(ss::testsql::GormDebugFlag().name, "gorm-debug");
  EXPECT_FALSE(ss::testsql::GormDebugFlag().value);
  // The text has a leading space, a tab between the numbers and a trailing space. Only the success
  // of the parse is checked, not the two bounds.
  EXPECT_TRUE(ss::freeport::ParseRange(" 32768\t60999 ").has_value());
  EXPECT_EQ(versionchanges::ErrorType(), typeid(base::Error));

  // Broker, framework and activity descriptors.
  ASSERT_EQ(ss::broker::Views().size(), 4u);
  EXPECT_EQ(ss::broker::KeyTargetService.Name(), "target_service");
  EXPECT_NE(ss::metrics::FindMeasure("connections_created"), nullptr);
  EXPECT_EQ(ss::framework::Reasons().size(), 14u);
  auto tables = secretsschema::Tables();
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  ASSERT_EQ((*tables)->activities.size(), 143u);
  // Looking at the last name pins the order of the descriptors too, and the same last entry is run
  // below.
  EXPECT_EQ((*tables)->activities.back().Name, "quillmarn.cloud.internal.secrets.SecretService.ListProviders");
  // Their functions are the generated activities: outside a worker (no
  // framework configuration in the context) they fail before any call,
  // instead of finding no client at all.
  const auto& last = (*tables)->activities.back();
  // Despite the variable's name this is the request message of ListProviders. The lookup gives
  // null when no such type is linked into the program, hence the ASSERT before it is used.
  auto* reply_type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "quillmarn.cloud.internal.secrets.ListProvidersRequest");
  ASSERT_NE(reply_type, nullptr);
  // The factory keeps ownership of the prototype; New() makes a separate empty message, which the
  // unique_ptr must free.
  std::unique_ptr<google::protobuf::Message> request(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(reply_type)->New());
  auto answer = protoschema::RunActivity(last, base::Context(), *request);
  ASSERT_FALSE(answer.ok());
  // A failed answer alone proves little, since a descriptor without its activity fails as well.
  // The absence of this text is what tells the two cases apart.
  EXPECT_EQ(answer.error().Message().find("no client connection"), std::string::npos) << answer.error().Message();
  // The same for the identity package's descriptors and its stubs.
  ASSERT_TRUE(identityapi::StartUp() == nullptr);
  const auto& iam = identityapi::StartUpTables().activities;
  ASSERT_EQ(iam.size(), 102u);
  ASSERT_TRUE(iam.front().Func.has_value());
  // Here the descriptor's own name leads to the request type: it is looked up as the method's full
  // name, and input_type() gives the message to create.
  auto* iam_type = google::protobuf::DescriptorPool::generated_pool()
                       ->FindMethodByName(iam.front().Name)
                       ->input_type();
  std::unique_ptr<google::protobuf::Message> iam_request(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(iam_type)->New());
  auto iam_answer = protoschema::RunActivity(iam.front(), base::Context(), *iam_request);
  ASSERT_FALSE(iam_answer.ok());
  EXPECT_EQ(iam_answer.error().Message().find("no client connection"), std::string::npos)
      << iam_answer.error().Message();

  // The fetcher.
  EXPECT_EQ(sourcefetch::DefaultDetectors().size(), 7u);
  EXPECT_EQ(sourcefetch::DefaultDecompressors().size(), 14u);
  EXPECT_EQ(sourcefetch::DefaultGetters().count("file"), 1u);
  EXPECT_TRUE(sourcefetch::ScpPattern().ok());
  EXPECT_TRUE(re2::RE2::FullMatch("git@example.com:org/repo.git", sourcefetch::ScpPattern()));

  // Socket addresses.
  EXPECT_TRUE(netaddress::WhitespacePattern().ok());
  EXPECT_FALSE(netaddress::IPv4AddrAttrNames().empty());
  EXPECT_FALSE(netaddress::UnixAttrNames().empty());
  auto rfcs = netaddress::KnownRFCs();
  EXPECT_GT(rfcs.count(1918), 0u);
  EXPECT_TRUE(netaddress::IsRFC(1918, netaddress::MustIPv4Addr("192.168.1.1")));
  EXPECT_FALSE(netaddress::IsRFC(1918, netaddress::MustIPv4Addr("8.8.8.8")));

  // Versions, cron, client packages.
  EXPECT_EQ(versionspec::OperatorTable().size(), 8u);
  EXPECT_TRUE(re2::RE2::FullMatch(">= 1.2.3", versionspec::ConstraintPattern()));
  EXPECT_EQ(cronspec::MonthTokenTable().at("january"), 1);
  EXPECT_EQ(cronspec::YearSpec().defaultValues.size(), 130u);
  EXPECT_TRUE(cronspec::ListSplitPattern().ok());
  EXPECT_EQ(tresk::api::RenewBehaviorByName().size(), 3u);
  EXPECT_EQ(tresk::api::PluginRuntimeTypeByName().size(), 2u);
  EXPECT_EQ(pellux::api::ErrLockHeld.Message(), "Lock already held");
  EXPECT_TRUE(re2::RE2::FullMatch("10 KiB", parseutil::SizePattern()));

  // The secrets API's default client, built by the steps (not by this test),
  // for the platform API host.
  namespace secrets = qorvsdk::clients::cloudtresksecrets::client;
  // This has to come before the DefaultClient() call below, because that call would build the
  // client itself and hide a step that had not.
  EXPECT_TRUE(secrets::DefaultClientBuilt());
  // The cast gives null if the transport is of another type, so the ASSERT guards the BuildURL
  // call.
  auto transport = std::dynamic_pointer_cast<qorvsdk::restruntime::Runtime>(secrets::DefaultClient()->Transport);
  ASSERT_NE(transport, nullptr);
  qorvsdk::restruntime::ClientOperation op;
  op.PathPattern = "/secrets";
  EXPECT_EQ(*transport->BuildURL(op, qorvsdk::restruntime::ClientRequest()),
            std::string("https://") + secrets::kDefaultHost + "/secrets");
}

// Run as the child of SeedDiffersBetweenProcesses, the program prints the
// seed it started with and stops before any test runs. (The generator is
// built on first use, so reading it here is safe before the entry.)
const bool kPrintSeedChild = [] {
  // A namespace-scope initialiser runs before main, so the child never reaches the test runner.
  // Without the variable it yields false and the program goes on as a normal test run.
  if (std::getenv(kPrintSeedEnv) == nullptr) return false;
  std::printf("startup-seed=%llu\n", static_cast<unsigned long long>(ss::rand::LastSeed()));
  // The child's stdout is a pipe and therefore buffered, and _Exit need not flush it; without this
  // call the seed line could be lost.
  std::fflush(stdout);
  // _Exit skips static destructors and exit handlers, which suits a program stopped halfway
  // through its initialisers. Status 0 is what ChildSeed expects.
  std::_Exit(0);
}();

// The seed of a fresh run of this program.
uint64_t ChildSeed() {
  // With process id 4242 the program path is /proc/4242/exe. /proc/self/exe would not do, since
  // popen starts a shell and "self" would then name another program. Joining stderr to stdout puts
  // the child's complaints into the failure message.
  std::string cmd = std::string("env ") + kPrintSeedEnv +
                    "=1 /proc/" + std::to_string(::getpid()) + "/exe 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  // 0 stands for "no seed read" on each failing path; the caller must test for it.
  if (f == nullptr) return 0;
  std::string out;
  char buf[512];
  // The pipe is read to its end before pclose, so the child can finish writing before its status
  // is collected.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  EXPECT_EQ(status, 0) << out;
  // The marker is searched for rather than expected at the start, because other output may come
  // before it.
  size_t at = out.find("startup-seed=");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return 0;
  // 13 is the length of "startup-seed=", so parsing starts at the first digit and stops at the
  // newline.
  return std::strtoull(out.c_str() + at + 13, nullptr, 10);
}

TEST(GatewayStartUp, SeedDiffersBetweenProcesses) {
  ASSERT_FALSE(RunStartUpSteps());
  uint64_t a = ChildSeed();
  uint64_t b = ChildSeed();
  // Both reads must have worked before the seeds are compared, as 0 is ChildSeed's failure value.
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  // Nanoseconds since the epoch: past 2020.
  EXPECT_GT(a, uint64_t{1577836800} * 1000000000ull);
}

}  // namespace
}  // namespace startup
