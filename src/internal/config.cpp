#include "internal/config.h"

#include "base/strings.h"

namespace internal {

EnvLookup ProcessEnv() {
  return [](const std::string& key) -> std::optional<std::string> {
    std::string v;
    if (base::LookupEnv(key.c_str(), &v)) return v;
    return std::nullopt;
  };
}

zeftlog::Level FlagLevel(const RunFlags& flags, const EnvLookup& env) {
  std::string text = flags.logLevel;
  if (text.empty()) text = env("LOG_LEVEL").value_or("");
  return zeftlog::LevelFromString(text);
}

void ApplyGatewayDefaults(Config& cfg) {
  if (!cfg.Gateway) cfg.Gateway = ConfigGateway{};
  if (!cfg.Gateway->Metadata) cfg.Gateway->Metadata = std::map<std::string, std::string>{};
  if (!cfg.Gateway->MetaConfig) cfg.Gateway->MetaConfig = ConfigGatewayMeta{};
  if (!cfg.Gateway->MetaConfig->IncludeHostname) cfg.Gateway->MetaConfig->IncludeHostname = false;
}

std::optional<zeftlog::Level> FileLevel(zeftlog::Level from_flag_or_env, const Config& cfg) {
  if (from_flag_or_env != zeftlog::Level::NoLevel) return std::nullopt;
  if (!cfg.Gateway || !cfg.Gateway->LogLevel) return std::nullopt;
  return zeftlog::LevelFromString(*cfg.Gateway->LogLevel);
}

namespace {
void Decide(std::optional<std::string>& field, const std::string& flag, const char* env_name, const EnvLookup& env) {
  if (!flag.empty()) {
    field = flag;
    return;
  }
  if (auto v = env(env_name); v && !v->empty()) {
    field = *v;
    return;
  }
  if (!field) field = std::string();
}
}  // namespace

void MergeCloud(Config& cfg, const RunFlags& flags, const EnvLookup& env) {
  if (!cfg.Cloud) cfg.Cloud = ConfigCloud{};
  ConfigCloud& c = *cfg.Cloud;
  Decide(c.CredFile, flags.credFile, "QORV_CRED_FILE", env);
  Decide(c.ResourceName, flags.resourceName, "QORV_RESOURCE_NAME", env);
  Decide(c.APIAddress, flags.apiAddress, "QORV_API_ADDRESS", env);
  Decide(c.AuthURL, flags.authURL, "QORV_AUTH_URL", env);
  Decide(c.ZARVOAddress, flags.zarvoAddress, "QORV_ZARVO_ADDRESS", env);
}

}  // namespace internal
