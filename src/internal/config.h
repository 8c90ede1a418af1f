// The gateway's configuration record and how the run command fills it: the
// optional configuration file, then flags over environment over file for each
// platform setting, and the log-level rules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "zeftlog/zeftlog.h"

namespace internal {

// What the gateway announces about itself.
struct ConfigGatewayMeta {
  std::optional<bool> IncludeHostname;  // use_hostname
};

struct ConfigGateway {
  std::optional<std::map<std::string, std::string>> Metadata;  // metadata
  std::optional<std::string> LogLevel;                         // log_level
  std::optional<ConfigGatewayMeta> MetaConfig;                 // meta_config block
  std::optional<std::string> CertPath;                         // cert_path
  std::optional<int64_t> HttpPort;                             // http_port; absent or 0: no health listener
};

struct ConfigCloud {
  std::optional<std::string> CredFile;      // cred_file
  std::optional<std::string> ResourceName;  // resource_name
  std::optional<std::string> APIAddress;    // api_address
  std::optional<std::string> AuthURL;       // auth_url
  std::optional<std::string> ZARVOAddress;  // zarvo_address
};

// Values made at start, never read from the file.
struct ConfigGenerated {
  std::string GatewayID;
  std::string OrgID;
  std::string ProjID;
};

struct Config {
  std::optional<ConfigGateway> Gateway;  // gateway block
  std::optional<ConfigCloud> Cloud;      // cloud block
  ConfigGenerated Generated;
};

// The run command's flag values; empty when a flag was not given.
struct RunFlags {
  std::string logLevel;
  std::string configFile;
  std::string credFile;
  std::string resourceName;
  std::string apiAddress;
  std::string authURL;
  std::string zarvoAddress;
};

// Environment lookup: the value, or nullopt when the variable is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnv();

// The level named by the log-level flag, else by LOG_LEVEL; NoLevel when
// neither names one.
zeftlog::Level FlagLevel(const RunFlags& flags, const EnvLookup& env);

// Fills the gateway block's defaults: empty block, empty metadata, empty
// meta_config, use_hostname false.
void ApplyGatewayDefaults(Config& cfg);

// The level the file sets: only when the flag and environment named none and
// the file holds log_level; then its conversion as it is (NoLevel lets
// every line through).
std::optional<zeftlog::Level> FileLevel(zeftlog::Level from_flag_or_env, const Config& cfg);

// Decides each platform setting: a non-empty flag, else a non-empty
// environment value, else the file's value when present, else empty.
// Afterwards the cloud block and all five settings are present.
void MergeCloud(Config& cfg, const RunFlags& flags, const EnvLookup& env);

// Reads the configuration file into cfg.
base::Error DecodeConfigFile(const std::string& path, Config* cfg);

}  // namespace internal
