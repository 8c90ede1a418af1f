#include "internal/startup/startup.h"

#include <re2/re2.h>

#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "base/fmt.h"
#include "cronspec/cronspec.h"
#include "netaddress/netaddress.h"
#include "ormtelemetry/ocgorm/ocgorm.h"
#include "ormtelemetry/ocgormv2/ocgormv2.h"
#include "parseutil/parseutil.h"
#include "pellux/api/api.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/client/cloud_tresk_secrets_client.h"
#include "secrets-schema/startup.h"
#include "service-support/cadence/framework/framework.h"
#include "service-support/database/testsql/testsql.h"
#include "identity-api/clients/clients.h"
#include "internal/proto/secrets/activities.h"
#include "service-support/grpc/context/context.h"
#include "service-support/grpc/interceptors/interceptors.h"
#include "service-support/internal/freeport/freeport.h"
#include "service-support/internal/rand/rand.h"
#include "service-support/log/testlog/testlog.h"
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

// A compiled pattern, or the reason it did not compile.
base::Error Compiled(const char* name, const re2::RE2& re) {
  if (re.ok()) return nullptr;
  return base::New(base::Sprintf("pattern %s does not compile: %s", name, re.error()));
}

base::Error KeyMade(const char* name, const ss::metrics::TagKey& key) {
  if (!key.empty()) return nullptr;
  return base::New(base::Sprintf("tag key %s is empty", name));
}

base::Error MeasureMade(const char* name, const ss::metrics::MeasurePtr& m) {
  if (m) return nullptr;
  return base::New(base::Sprintf("measure %s was not created", name));
}

// Distributions, tag keys and latency aggregations of the service metrics.
base::Error ServiceMetrics() {
  ss::metrics::DefaultMillisecondsDistribution();
  ss::metrics::LongMillisecondsDistribution();
  ss::metrics::DefaultMillisecondsAggregation();
  ss::metrics::LongMillisecondsAggregation();
  for (const auto& key : ss::metrics::AllTagKeys()) {
    if (key.empty()) return base::New("a service tag key is empty");
  }
  return nullptr;
}

base::Error Tracing() { return Compiled("UUID", ss::tracing::UUIDPattern()); }

base::Error Interceptors() {
  ss::interceptors::SkippedMethods();
  RETURN_IF_ERROR(Compiled("organization path", ss::interceptors::OrganizationPathPattern()));
  RETURN_IF_ERROR(Compiled("project path", ss::interceptors::ProjectPathPattern()));
  RETURN_IF_ERROR(MeasureMade("api-server/invalid_error_count", ss::interceptors::InvalidErrorCount()));
  return KeyMade("grpc_method", ss::interceptors::KeyGRPCMethod);
}

base::Error GRPCContext() { return Compiled("data plane path", ss::context::DataPlanePathPattern()); }

// The SQL client's keys may be empty (the package tolerates that); its
// measures and views must exist.
base::Error SQLTelemetry() {
  namespace ocgorm = ormtelemetry::ocgorm;
  for (const auto* m : {&ocgorm::MeasureCalls(), &ocgorm::MeasureLatency(), &ocgorm::MeasureOpenConnections(),
                        &ocgorm::MeasureIdleConnections(), &ocgorm::MeasureActiveConnections(),
                        &ocgorm::MeasureWaitCount(), &ocgorm::MeasureWaitDuration(), &ocgorm::MeasureIdleClosed(),
                        &ocgorm::MeasureLifetimeClosed()}) {
    if (!*m) return base::New("a SQL client measure was not created");
  }
  ocgorm::LatencyDistribution();
  ocgorm::AllViews();
  ormtelemetry::ocgormv2::AllViews();
  return nullptr;
}

// The generator seeds itself from the clock when it is first built; this
// makes sure that has happened before anything draws from it.
base::Error Random() {
  ss::rand::LastSeed();
  return nullptr;
}

base::Error TestSupport() {
  ss::testsql::MigrationsDir();
  ss::testsql::GormDebugFlag();
  RETURN_IF_ERROR(Compiled("port range", ss::freeport::RangePattern()));
  ss::testlog::NoLogBuffer();
  versionchanges::ErrorType();
  return nullptr;
}

base::Error Broker() {
  RETURN_IF_ERROR(KeyMade("target_service", ss::broker::KeyTargetService));
  RETURN_IF_ERROR(KeyMade("previous_connection", ss::broker::KeyPreviousConnection));
  RETURN_IF_ERROR(KeyMade("connection_type", ss::broker::KeyConnectionType));
  RETURN_IF_ERROR(MeasureMade("connections_created", ss::broker::ConnectionsCreated()));
  RETURN_IF_ERROR(MeasureMade("connections_requested", ss::broker::ConnectionsRequested()));
  RETURN_IF_ERROR(MeasureMade("connection_creations_failed", ss::broker::ConnectionCreationsFailed()));
  RETURN_IF_ERROR(MeasureMade("pellux_connections", ss::broker::PelluxConnections()));
  ss::broker::Views();
  return nullptr;
}

base::Error Framework() {
  if (ss::framework::Reasons().empty()) return base::New("the reason list is empty");
  return nullptr;
}

// The secrets service's activity descriptors, whose functions are the
// generated activities of the internal secrets client.
base::Error Activities() {
  auto tables = secretsschema::Tables();
  if (!tables.ok()) return tables.error();
  internal::proto::secrets::InstallActivities();
  // The identity package's descriptors (built with its schema) run its stubs.
  identityapi::InstallActivities();
  return nullptr;
}

// The fetcher: decompressors and patterns, then detectors, then getters.
base::Error Fetcher() {
  sourcefetch::DefaultDecompressors();
  RETURN_IF_ERROR(Compiled("scp-like address", sourcefetch::ScpPattern()));
  sourcefetch::DefaultDetectors();
  if (sourcefetch::DefaultGetters().count("file") == 0) return base::New("the getter table has no file getter");
  return nullptr;
}

// Patterns first, then the attribute tables in the order the kinds build on
// each other, then the special-purpose network table.
base::Error SocketAddresses() {
  RETURN_IF_ERROR(Compiled("sign prefix", netaddress::SignPrefixPattern()));
  RETURN_IF_ERROR(Compiled("whitespace", netaddress::WhitespacePattern()));
  RETURN_IF_ERROR(Compiled("adapter name", netaddress::AdapterNamePattern()));
  RETURN_IF_ERROR(Compiled("adapter address", netaddress::AdapterAddressPattern()));
  netaddress::IfAddrAttrNames();
  netaddress::IfAddrAttrFuncs();
  netaddress::IPAddrAttrNames();
  netaddress::IPAddrAttrFuncs();
  netaddress::IPv4AddrAttrNames();
  netaddress::IPv4AddrAttrFuncs();
  netaddress::IPv6AddrAttrNames();
  netaddress::IPv6AddrAttrFuncs();
  netaddress::SockAddrAttrNames();
  netaddress::SockAddrAttrFuncs();
  netaddress::UnixAttrNames();
  netaddress::UnixAttrFuncs();
  netaddress::IsRFC(netaddress::kNonForwardable, netaddress::IPv4Addr(0x7f000001u, netaddress::IPv4Addr::kHostMask, 0));
  return nullptr;
}

// The operator table before the constraint pattern built from it.
base::Error Versions() {
  versionspec::OperatorTable();
  RETURN_IF_ERROR(Compiled("version constraint", versionspec::ConstraintPattern()));
  RETURN_IF_ERROR(Compiled("loose version", versionspec::LoosePattern()));
  return Compiled("strict version", versionspec::StrictPattern());
}

base::Error Cron() {
  cronspec::NumberTokenTable();
  cronspec::MonthTokenTable();
  cronspec::WeekdayTokenTable();
  for (const auto* spec : {&cronspec::SecondSpec(), &cronspec::MinuteSpec(), &cronspec::HourSpec(),
                           &cronspec::DayOfMonthSpec(), &cronspec::MonthSpec(), &cronspec::DayOfWeekSpec(),
                           &cronspec::YearSpec()}) {
    if (spec->defaultValues.empty()) return base::New(base::Sprintf("cron field %s has no values", spec->fieldName));
  }
  RETURN_IF_ERROR(Compiled("cron field", cronspec::FieldSplitPattern()));
  return Compiled("cron list entry", cronspec::ListSplitPattern());
}

base::Error ClientPackages() {
  tresk::api::PluginRuntimeTypeByName();
  tresk::api::RenewBehaviorByName();
  tresk::api::SudoPaths();
  for (const auto* e : {&pellux::api::ErrLockHeld, &pellux::api::ErrLockNotHeld, &pellux::api::ErrLockInUse,
                        &pellux::api::ErrLockConflict, &pellux::api::ErrSemaphoreHeld, &pellux::api::ErrSemaphoreNotHeld,
                        &pellux::api::ErrSemaphoreInUse, &pellux::api::ErrSemaphoreConflict}) {
    if (!*e) return base::New("a lock or semaphore error value is missing");
  }
  return Compiled("size", parseutil::SizePattern());
}

// The secrets API's default client, for the platform API host; building it
// opens no connection.
base::Error SecretsAPIClient() {
  const auto& client = qorvsdk::clients::cloudtresksecrets::client::DefaultClient();
  if (!client || !client->SecretService || !client->Transport) return base::New("the default client was not built");
  return nullptr;
}

struct Step {
  const char* name;
  base::Error (*run)();
};

// In the order the packages depend on each other.
constexpr Step kSteps[] = {
    {"service metrics", ServiceMetrics},
    {"tracing", Tracing},
    {"gRPC interceptors", Interceptors},
    {"gRPC context", GRPCContext},
    {"SQL client telemetry", SQLTelemetry},
    {"pseudo-random generator", Random},
    {"test and versioning support", TestSupport},
    {"connection broker", Broker},
    {"activity framework", Framework},
    {"activity descriptors", Activities},
    {"source fetcher", Fetcher},
    {"socket addresses", SocketAddresses},
    {"versions", Versions},
    {"cron", Cron},
    {"client packages", ClientPackages},
    {"secrets API client", SecretsAPIClient},
};

// One step; a table whose construction throws (a pattern the regex library
// rejects, memory exhausted) is reported like any other failure. A function
// local table whose initialiser threw is built again on its next use.
base::Error RunStep(const Step& step) {
  base::Error err;
  try {
    err = step.run();
  } catch (const std::bad_alloc&) {
    err = base::New("out of memory");
  } catch (const std::exception& e) {
    err = base::New(e.what());
  } catch (...) {
    err = base::New("unknown failure");
  }
  if (!err) return nullptr;
  return base::Errorf("failed to build start-up tables: %s: %w", step.name, err);
}

}  // namespace

base::Error RunStartUpSteps() {
  static std::mutex mu;
  static bool done = false;
  std::lock_guard<std::mutex> lock(mu);
  if (done) return nullptr;
  for (const Step& step : kSteps) {
    RETURN_IF_ERROR(RunStep(step));
  }
  done = true;
  return nullptr;
}

}  // namespace startup
