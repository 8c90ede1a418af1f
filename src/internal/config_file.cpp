// Reading the configuration file.
//
// The file is decoded by the configuration language (native syntax for
// ".zeft", JSON for ".json"), without variables or functions, into the blocks
// gateway (with meta_config) and cloud of Config. The tables below tell the
// decoder which field takes which attribute or block.
#include "internal/config.h"

#include "zeft/gozeft/gozeft.h"
#include "zeft/zeftsimple/zeftsimple.h"

namespace internal {

namespace gz = zeft::gozeft;

const gz::RecordDesc& ZeftRecord(const ConfigGatewayMeta*);
const gz::RecordDesc& ZeftRecord(const ConfigGateway*);
const gz::RecordDesc& ZeftRecord(const ConfigCloud*);
const gz::RecordDesc& ZeftRecord(const Config*);

const gz::RecordDesc& ZeftRecord(const ConfigGatewayMeta*) {
  static const auto* d = new gz::RecordDesc(gz::Record<ConfigGatewayMeta>(
      "ConfigGatewayMeta", {
                               gz::Field("IncludeHostname", &ConfigGatewayMeta::IncludeHostname, "use_hostname"),
                           }));
  return *d;
}

const gz::RecordDesc& ZeftRecord(const ConfigGateway*) {
  static const auto* d = new gz::RecordDesc(gz::Record<ConfigGateway>(
      "ConfigGateway", {
                           gz::Field("Metadata", &ConfigGateway::Metadata, "metadata"),
                           gz::Field("LogLevel", &ConfigGateway::LogLevel, "log_level"),
                           gz::Field("MetaConfig", &ConfigGateway::MetaConfig, "meta_config,block"),
                           gz::Field("CertPath", &ConfigGateway::CertPath, "cert_path"),
                           gz::Field("HttpPort", &ConfigGateway::HttpPort, "http_port"),
                       }));
  return *d;
}

const gz::RecordDesc& ZeftRecord(const ConfigCloud*) {
  static const auto* d = new gz::RecordDesc(gz::Record<ConfigCloud>(
      "ConfigCloud", {
                         gz::Field("CredFile", &ConfigCloud::CredFile, "cred_file"),
                         gz::Field("ResourceName", &ConfigCloud::ResourceName, "resource_name"),
                         gz::Field("APIAddress", &ConfigCloud::APIAddress, "api_address"),
                         gz::Field("AuthURL", &ConfigCloud::AuthURL, "auth_url"),
                         gz::Field("ZARVOAddress", &ConfigCloud::ZARVOAddress, "zarvo_address"),
                     }));
  return *d;
}

const gz::RecordDesc& ZeftRecord(const Config*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Config>("Config", {
                                                                             gz::Field("Gateway", &Config::Gateway, "gateway,block"),
                                                                             gz::Field("Cloud", &Config::Cloud, "cloud,block"),
                                                                             gz::Field("Generated", &Config::Generated, ""),
                                                                         }));
  return *d;
}

base::Error DecodeConfigFile(const std::string& path, Config* cfg) {
  return zeft::zeftsimple::DecodeFile(path, nullptr, cfg);
}

}  // namespace internal
