// TLS client settings of the platform clients. A null ConfigPtr means "no TLS
// settings"; what that implies (plain HTTP, plain TCP, library defaults) is up to
// the user of the settings.
#pragma once

#include <memory>
#include <string>

#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace qorvsdk::tlsclient {

struct Config {
  bool insecure_skip_verify = false;  // no certificate verification
  std::string root_ca_pem;            // PEM roots to trust instead of the system's
  std::string root_ca_file;           // the same, from a file
  std::string server_name;            // name to verify instead of the dialled host
};
using ConfigPtr = std::shared_ptr<Config>;

// New empty settings: verification against the system's roots.
inline ConfigPtr New() { return std::make_shared<Config>(); }
// A fresh copy; null stays null.
inline ConfigPtr Clone(const ConfigPtr& c) { return c ? std::make_shared<Config>(*c) : nullptr; }

// Applies every setting (roots, no verification, server name) to an HTTP
// transport before its first use. Null leaves the transport's defaults.
void ApplyTo(const ConfigPtr& c, pooledhttp::Transport& t);
// The settings an HTTP transport carries (the reverse of ApplyTo).
ConfigPtr FromTransport(const pooledhttp::Transport& t);

}  // namespace qorvsdk::tlsclient
