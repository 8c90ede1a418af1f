// The broker link: one outbound connection to the platform's broker, kept up
// by a state loop that dials, handshakes (access token, resource link,
// capabilities, metadata), serves the streams the broker opens, re-handshakes
// before the session expires and reconnects after every failure.
//
//     auto cfg = std::make_shared<zarvoprovider::Config>();
//     cfg->Service = "tresk-secrets-gateway"; cfg->Resource = link;
//     cfg->QORVConfig = platform; cfg->Logger = logger;
//     auto p = zarvoprovider::New(cfg);
//     (*p)->AddMeta({{"k", "v"}});
//     (*p)->Start();
//     auto l = (*p)->Listen("credential-provider");   // broker-opened streams come out of Accept
//     ...
//     (*p)->Stop();
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "net/net.h"
#include "qorv-sdk/clients/cloud-shared/models/models.h"
#include "qorv-sdk/config/config.h"
#include "zarvo-provider/errors.h"
#include "zeftlog/zeftlog.h"

namespace zarvoprovider {

struct Config {
  // Name of the service this link registers; sent in every handshake.
  std::string Service;
  // The platform resource the link registers for (location, type and id required).
  qorvsdk::clients::cloudshared::models::QuillmarnCloudLocationLink Resource;
  // Broker address, broker TLS settings and access tokens.
  qorvsdk::config::QORVConfigPtr QORVConfig;
  zeftlog::LoggerPtr Logger;
  // When non-zero, replaces every reconnect delay.
  base::Duration TestBackoff{0};
  // Bounds on the streams the broker opens, zero for the defaults: how many
  // are served at once before a hand-over (when all places are taken, the
  // stream that has waited longest for a request is reset to make room, if
  // no byte of its request has come or it has not delivered the request
  // whole within the stall limit; without one, the new stream is reset),
  // how long one of them may take to deliver its next request whole, and
  // the stall limit.
  int MaxBrokerStreams = 0;                   // default kMaxBrokerStreams
  base::Duration BrokerRequestTimeout{0};     // default kBrokerRequestTimeout
  base::Duration BrokerStallLimit{0};         // default kBrokerStallLimit
};

inline constexpr int kMaxBrokerStreams = 64;
inline constexpr base::Duration kBrokerRequestTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kBrokerStallLimit = std::chrono::seconds(2);

// The settings' checks; a null config is "missing config".
base::Error Validate(const Config* config);

struct Meta {
  std::string Key;
  std::string Value;
};

// State names reported by SessionStatus.
inline constexpr const char* kStatusDisconnected = "disconnected";
inline constexpr const char* kStatusConnecting = "connecting";
inline constexpr const char* kStatusConnected = "connected";
inline constexpr const char* kStatusWaiting = "waiting";

class ZARVOProvider {
 public:
  virtual ~ZARVOProvider() = default;
  // Stores the pairs (a later pair wins) and asks for a re-handshake.
  virtual void AddMeta(const std::vector<Meta>& pairs) = 0;
  virtual void DeleteMeta(const std::vector<std::string>& keys) = 0;
  // A copy of the metadata.
  virtual std::map<std::string, std::string> GetMeta() = 0;
  // The time and error of the last failure (no error after a successful
  // connect); (now, ErrProviderNotStarted) while not running.
  virtual std::pair<base::SystemTime, base::Error> LastError() = 0;
  // The listener of a capability, made on first use; closing it removes the
  // capability. The error is always absent.
  virtual base::Result<std::shared_ptr<net::Listener>> Listen(const std::string& capability) = 0;
  // "disconnected", "connecting", "connected" or "waiting".
  virtual std::string SessionStatus() = 0;
  // Starts the link in the background (never blocks on the network).
  virtual base::Error Start() = 0;
  // Ends the current run; does not wait for it.
  virtual base::Error Stop() = 0;
  // Replaces the settings after checking them (read at the next dial, handshake or delay).
  virtual base::Error UpdateConfig(std::shared_ptr<Config> config) = 0;
  // Replaces the metadata and asks for a re-handshake.
  virtual void UpdateMeta(const std::map<std::string, std::string>& meta) = 0;
};
using ZARVOProviderPtr = std::shared_ptr<ZARVOProvider>;

// Checks the settings and builds a provider that is not running yet. The
// provider keeps the given settings object.
base::Result<ZARVOProviderPtr> New(std::shared_ptr<Config> config);

// The re-handshake period for a session that expires at expiry: 0.9 of the time
// left, in whole seconds, at least one second; none for a zero or past expiry.
std::optional<base::Duration> RehandshakePeriod(base::SystemTime now, base::SystemTime expiry);

}  // namespace zarvoprovider
