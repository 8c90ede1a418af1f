// Gateway start-up: the platform configuration and API client, the caller
// identity, the gateway-pool link, the broker link, the certificate and the
// capability server, run as one group with the interrupt wait and the
// optional health listener.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fmt.h"
#include "base/restmem.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "internal/buildinfo.h"
#include "internal/capabilities/capabilities.h"
#include "internal/capabilities/credentialprovider/credentialprovider.h"
#include "internal/certfetch/certfetch.h"
#include "internal/certificate/certificate.h"
#include "internal/gateway.h"
#include "internal/rungroup/rungroup.h"
#include "qorv-sdk/auth/auth.h"
#include "qorv-sdk/clients/cloud-identity/client/iam_service/iam_service.h"
#include "qorv-sdk/config/config.h"
#include "qorv-sdk/httpclient/httpclient.h"
#include "qorv-sdk/tlsclient/tlsclient.h"
#include "resourcename/resourcename.h"
#include "tlsconfig/tlsconfig.h"
#include "zarvo-provider/provider.h"

namespace internal {

namespace {

namespace models = qorvsdk::clients::cloudshared::models;
namespace iam_service = qorvsdk::clients::cloudidentity::client::iam_service;
using LinkPtr = std::shared_ptr<models::QuillmarnCloudLocationLink>;

constexpr const char* kServiceName = "tresk-secrets-gateway";
// Keys with this prefix are reserved for the gateway's own metadata; buildMeta drops user pairs
// that use it.
constexpr const char* kMetaPrefix = "tresk-secrets-gateway_";
// The resource type a parsed resource name must have to be accepted by getCloudLocationLink.
constexpr const char* kGatewayPoolType = "quillmarn.secrets.gateway-pool";

// Gives an empty string for a missing cloud section, an unset field and an empty value alike, so
// callers need only one check for "not configured".
std::string Setting(const std::optional<ConfigCloud>& cloud, std::optional<std::string> ConfigCloud::*field) {
  if (!cloud) return "";
  const auto& v = (*cloud).*field;
  return v ? *v : std::string();
}

}  // namespace

// The gateway's own metadata.
struct meta {
  // The generated gateway id, sent to the broker as node_id.
  std::string id;
  std::string os;
  // Stays empty unless the configuration asks for the hostname; an empty one is not sent.
  std::string hostname;
};

// Turns the cloud settings into SDK options. A setting that is empty adds no option, which leaves
// that choice to the SDK.
base::Result<qorvsdk::config::QORVConfigPtr> getQORVConfig(const Config& cfg, const base::Context& interrupt) {
  std::vector<qorvsdk::config::Option> opts;
  // A browser login gives up on Ctrl-C ("interrupted").
  qorvsdk::auth::BrowserLoginOptions login;
  login.interrupt = interrupt;
  opts.push_back(qorvsdk::config::WithBrowserLoginOptions(login));
  if (auto v = Setting(cfg.Cloud, &ConfigCloud::CredFile); !v.empty()) {
    opts.push_back(qorvsdk::config::WithCredentialFilePath(v));
  }
  if (auto v = Setting(cfg.Cloud, &ConfigCloud::APIAddress); !v.empty()) {
    opts.push_back(qorvsdk::config::WithAPI(v, qorvsdk::tlsclient::New()));
  }
  if (auto v = Setting(cfg.Cloud, &ConfigCloud::AuthURL); !v.empty()) {
    opts.push_back(qorvsdk::config::WithAuth(v, qorvsdk::tlsclient::New()));
  }
  if (auto v = Setting(cfg.Cloud, &ConfigCloud::ZARVOAddress); !v.empty()) {
    auto tls = qorvsdk::tlsclient::New();
    // Only the exact value "insecure" turns certificate verification off, and it has to happen
    // before the settings are handed to WithZARVO.
    if (base::Getenv("QORV_ZARVO_TLS") == "insecure") tls->insecure_skip_verify = true;
    opts.push_back(qorvsdk::config::WithZARVO(v, tls));
  }
  return qorvsdk::config::NewQORVConfig(opts);
}

// Gives the organization and project ids of the credentials' principal, in that order. runGateway
// needs them before it can build the resource link or ask for a certificate.
base::Result<std::pair<std::string, std::string>> getCallerIdentity(
    const std::shared_ptr<qorvsdk::restruntime::Runtime>& api, const base::Context& ctx) {
  auto client = iam_service::New(api, qorvsdk::restruntime::DefaultRegistry());
  auto params = iam_service::NewIamServiceGetCallerIdentityParamsWithContext(ctx);
  auto ok = client.IamServiceGetCallerIdentity(params, nullptr);
  if (!ok.ok()) return ok.error();
  const auto& payload = (*ok)->Payload;
  // An answer without a principal is an error, while a principal that is not a service passes with
  // two empty ids.
  if (!payload || !payload->Principal) return base::New("no orgid found");
  if (const auto& svc = payload->Principal->Service) return std::make_pair(svc->OrganizationID, svc->ProjectID);
  return std::make_pair(std::string(), std::string());
}

// Needs cfg.Generated.OrgID to be filled in already: the resource name holds only a project and a
// pool, and the organization is added from there.
base::Result<LinkPtr> getCloudLocationLink(const Config& cfg) {
  auto link = resourcename::ToLink(Setting(cfg.Cloud, &ConfigCloud::ResourceName), cfg.Generated.OrgID);
  if (!link.ok()) return base::Errorf("error interpreting resource name as link: %w", link.error());
  // A name can parse well and still denote another kind of resource; such a name gets the message
  // with the expected format.
  if (link->type() != kGatewayPoolType) {
    return base::New(
        "resource name must be of the format secrets/project/<project-id>/gateway-pool/<gateway-pool-name>");
  }
  // Copies the parsed link field by field into the SDK's model type, which the broker provider
  // takes as its resource.
  auto out = std::make_shared<models::QuillmarnCloudLocationLink>();
  out->Description = link->description();
  out->ID = link->id();
  out->Location = std::make_shared<models::QuillmarnCloudLocationLocation>();
  out->Location->OrganizationID = link->location().organization_id();
  out->Location->ProjectID = link->location().project_id();
  out->Type = link->type();
  return out;
}

base::Result<zarvoprovider::ZARVOProviderPtr> newZarvoProvider(const LinkPtr& link,
                                                               const qorvsdk::config::QORVConfigPtr& qc,
                                                               const zeftlog::LoggerPtr& logger) {
  auto zc = std::make_shared<zarvoprovider::Config>();
  zc->Service = kServiceName;
  zc->Resource = *link;
  zc->QORVConfig = qc;
  zc->Logger = logger;
  auto p = zarvoprovider::New(zc);
  if (!p.ok()) return base::Errorf("failed to instantiate ZARVO provider: %w", p.error());
  return p;
}

// Returns the gateway's own metadata and the user's pairs separately, so that runGroup can add the
// prefix to its own keys only.
base::Result<std::pair<meta, std::map<std::string, std::string>>> buildMeta(const zeftlog::LoggerPtr& logger,
                                                                           const Config& cfg) {
  std::map<std::string, std::string> user;
  if (cfg.Gateway && cfg.Gateway->Metadata) {
    const std::string prefix = kMetaPrefix;
    for (const auto& [k, v] : *cfg.Gateway->Metadata) {
      // More than 21 characters means at least the prefix's full 22. So "tresk-secrets-gateway_os"
      // is dropped with a warning, while the 21-character "tresk-secrets-gateway" is kept.
      if (k.size() > 21 && k.compare(0, prefix.size(), prefix) == 0) {
        logger->Warn("ignoring user metadata pair with restricted prefix `tresk-secrets-gateway`", "key", k);
        continue;
      }
      user[k] = v;
    }
  }
  meta m{cfg.Generated.GatewayID, "linux", ""};
  if (cfg.Gateway && cfg.Gateway->MetaConfig && cfg.Gateway->MetaConfig->IncludeHostname.value_or(false)) {
    // One byte more than the longest hostname, zeroed, so the name is terminated at full length
    // too.
    char host[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(host, sizeof host) != 0) {
      return base::Errorf("failed to fetch hostname: %w", base::New(std::strerror(errno)));
    }
    m.hostname = host;
  }
  return std::make_pair(m, user);
}

// Builds the provider, the certificate and the server, and returns them as actors without starting
// the provider or the server. The startup context serves only the work done here; what runs later
// depends on its own stop context.
base::Result<std::vector<rungroup::Actor>> runGroup(const zeftlog::LoggerPtr& logger,
                                                    const qorvsdk::config::QORVConfigPtr& qc,
                                                    const std::shared_ptr<qorvsdk::restruntime::Runtime>& api,
                                                    const LinkPtr& link, const Config& cfg,
                                                    const base::Context& startup) {
  auto zp = newZarvoProvider(link, qc, logger);
  if (!zp.ok()) return base::Errorf("failed to setup zarvo: %w", zp.error());
  zarvoprovider::ZARVOProviderPtr provider = *zp;
  ASSIGN_OR_RETURN(auto built, buildMeta(logger, cfg));
  auto& [m, user] = built;
  // User pairs cannot collide with the gateway's keys added below, because buildMeta has already
  // removed those with the reserved prefix.
  for (const auto& [k, v] : user) provider->AddMeta({{k, v}});
  provider->AddMeta({{std::string(kMetaPrefix) + "version", Version()}});
  provider->AddMeta({{std::string(kMetaPrefix) + "os", m.os}});
  provider->AddMeta({{std::string(kMetaPrefix) + "node_id", m.id}});
  if (!m.hostname.empty()) provider->AddMeta({{std::string(kMetaPrefix) + "hostname", m.hostname}});

  // The same fetcher and settings serve the first certificate here and the renewal actor later.
  CertificateFetcher fetch = certfetch::NewSecretsCertificateFetcher(api);
  CertificateSettings settings;
  if (cfg.Gateway) settings.CertPath = cfg.Gateway->CertPath;
  settings.OrgID = cfg.Generated.OrgID;
  settings.ProjID = cfg.Generated.ProjID;
  settings.GatewayPoolName = link->ID;
  // Takes the startup context, so an interrupt can end the wait for the first certificate.
  auto bundle = getCertificate(logger, fetch, settings, *base::TimeSource::Real(), startup);
  if (!bundle.ok()) return base::Errorf("error getting certificate: %w", bundle.error());
  auto tls = bundle->GetTLSConfig(certutil::TLSServer);
  if (!tls.ok()) return base::Errorf("error making TLS config: %w", tls.error());

  // The server's TLS settings and the renewal actor share this holder, so both refer to one
  // current certificate.
  auto holder = std::make_shared<tlsconfig::TLSCertHolder>(tls->Certificate);
  tlsconfig::ServerConfig server_tls;
  server_tls.MinVersion = tls->MinVersion;
  server_tls.Certificates = holder;
  server_tls.ClientCAs = tls->ClientCAs;
  server_tls.ClientAuth = tls->ClientAuth;

  // Made from a fresh context and not from startup, because it has to last as long as the group
  // runs. The provider actor's interrupt ends it, and that also reaches the renewal actor, which
  // waits on the same context.
  auto [stop, close_stop] = base::WithCancel(base::Context());
  auto renewal = std::make_shared<CertificateRenewal>(logger, fetch, settings, *bundle, holder);
  std::vector<rungroup::Actor> actors;
  // Each actor is a function that runs and one that interrupts it. Both hold shared pointers,
  // which keep the objects alive after this function has returned.
  actors.push_back({[renewal, stop = stop] { return renewal->Execute(stop); },
                    [renewal](const base::Error& e) { renewal->Interrupt(e); }});
  actors.push_back({[provider, logger, stop = stop]() -> base::Error {
                      // Start returns once the provider is under way, so the loops below are what
                      // keep this actor running. They look for a session every 100 ms and then
                      // check memory at intervals, until stop ends.
                      RETURN_IF_ERROR(provider->Start());
                      // Once the first broker session is up, start-up is over:
                      // the memory only it needed goes back to the system.
                      while (provider->SessionStatus() != zarvoprovider::kStatusConnected)
                        if (!stop.SleepFor(std::chrono::milliseconds(100))) return nullptr;
                      auto released = base::ReleaseStartUpMemory();
                      logger->Debug("released start-up memory", "code_kb",
                                    static_cast<int64_t>(released.code_bytes / 1024), "heap_trimmed",
                                    released.heap_trimmed);
                      // Once a load of calls has passed, the memory it took
                      // and left free goes back to the system too.
                      base::IdleMemoryReturner returner;
                      while (stop.SleepFor(base::IdleMemoryReturner::kIdleCheckInterval)) {
                        if (returner.Check()) logger->Debug("gave free memory back");
                      }
                      return nullptr;
                    },
                    [provider, logger, close_stop = close_stop](const base::Error&) {
                      // Ends the context before the provider is stopped, so the sleeping loops
                      // wake up without waiting for Stop. A failure of Stop can only be logged, as
                      // an interrupt returns nothing.
                      close_stop();
                      if (auto err = provider->Stop()) logger->Error("failed to stop zarvo service", "error", err);
                    }});

  // The server gets its listeners by name from the broker provider, so callers reach it over the
  // broker link and not through a port opened here.
  auto listener = capabilities::ListenerFromFunc(
      [provider](const std::string& name) { return provider->Listen(name); });
  ASSIGN_OR_RETURN(auto server, capabilities::credentialprovider::NewServer(listener, server_tls, logger));
  actors.push_back({[server] { return server->Start(); }, [server](const base::Error&) { server->Stop(); }});
  return actors;
}

// Runs start-up in the order its results are needed: credentials, SDK configuration, API client,
// caller ids, resource link, actors. It then blocks in the group until the gateway stops. A null
// result makes the command exit with 0, an error with 1.
base::Error runGateway(zeftlog::LoggerPtr logger, Config cfg) {
  // Settings the program hands to a library it starts later (gRPC ends the
  // process on some): checked before anything is done.
  RETURN_IF_ERROR(capabilities::CheckGRPCEnvironment());
  RETURN_IF_ERROR(tlsconfig::StartTLSLibrary());
  // Checked before the credentials are looked up or a login can begin, so a missing name fails at
  // once.
  if (Setting(cfg.Cloud, &ConfigCloud::ResourceName).empty()) {
    return base::New("no resource name provided, but it is required");
  }
  if (!cfg.Cloud) cfg.Cloud.emplace();
  if (Setting(cfg.Cloud, &ConfigCloud::CredFile).empty()) {
    // The looked-up path is written into cfg, so getQORVConfig passes it on just like a configured
    // one.
    auto path = qorvsdk::auth::GetCredentialFilePath();
    if (!path.ok()) return base::Errorf("error looking up credential file path: %w", path.error());
    cfg.Cloud->CredFile = *path;
  }
  // Ctrl-C during start-up (a browser login waits up to two minutes) ends
  // it; once the group runs, its signal actor takes over, and a browser
  // login then gives up when the group stops.
  auto [life, end_life] = base::WithCancel(base::Context());
  auto startup = std::make_shared<rungroup::InterruptWatch>(life);
  auto qc = getQORVConfig(cfg, startup->Context());
  if (!qc.ok()) return base::Errorf("failed to configure QORV sdk: %w", qc.error());
  qorvsdk::httpclient::Config hc;
  hc.QORVConfig = *qc;
  auto api = qorvsdk::httpclient::New(hc);
  if (!api.ok()) return base::Errorf("failed to setup QORV HTTP client: %w", api.error());
  auto ids = getCallerIdentity(*api, startup->Context());
  if (!ids.ok()) return base::Errorf("failed to get org ID: %w", ids.error());
  // Both ids have to be stored before the next two steps: the link takes the organization, and the
  // certificate settings take both.
  cfg.Generated.OrgID = ids->first;
  cfg.Generated.ProjID = ids->second;
  auto link = getCloudLocationLink(cfg);
  if (!link.ok()) return base::Errorf("failed to parse resource: %w", link.error());
  auto actors = runGroup(logger, *qc, *api, *link, cfg, startup->Context());
  if (!actors.ok()) return base::Errorf("failed to create gateway: %w", actors.error());

  startup->StopWatching();
  // Asked only after watching has stopped, so a Ctrl-C that came too late to fail any step above
  // still prevents the group from starting.
  if (startup->Interrupted()) return base::New("stopping gateway due to error: received signal interrupt");

  rungroup::Group group;
  for (auto& a : *actors) group.Add(std::move(a));
  auto ctx = zeftlog::WithContext(base::Context(), logger);
  auto signals = std::make_shared<rungroup::SignalActor>(ctx);
  // The interrupt also ends life, the context the start-up watch was built on, and this is what
  // makes a login that is still waiting give up.
  group.Add([signals] { return signals->Execute(); }, [signals, end_life = end_life](const base::Error& e) {
    signals->Interrupt(e);
    end_life();
  });
  // A missing port and port 0 both mean that no health listener is added.
  if (cfg.Gateway && cfg.Gateway->HttpPort.value_or(0) != 0) {
    auto health = std::make_shared<rungroup::HealthListener>(*cfg.Gateway->HttpPort);
    group.Add([health] { return health->Execute(); }, [health](const base::Error& e) { health->Interrupt(e); });
  }
  // Blocks until the group has stopped; life is ended afterwards on this path as well, before the
  // result is turned into an error.
  base::Error err = group.Run();
  end_life();
  if (err) return base::Errorf("stopping gateway due to error: %w", err);
  return nullptr;
}

}  // namespace internal
