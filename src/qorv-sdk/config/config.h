// The platform configuration: where the identity provider, portal, API and
// broker are, their TLS settings, the organization/project profile and the
// source of access tokens (client credentials, the credential file's scheme, or
// the browser login), always behind the token cache.
//
//     auto cfg = qorvsdk::config::NewQORVConfig({
//         qorvsdk::config::WithCredentialFilePath(path),
//         qorvsdk::config::WithAPI("api.example:443", qorvsdk::tlsclient::New()),
//     });
//     auto token = (*cfg)->Token(ctx);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "neturl/neturl.h"
#include "oauth2/oauth2.h"
#include "qorv-sdk/auth/auth.h"
#include "qorv-sdk/auth/workload/workload.h"
#include "qorv-sdk/profile/profile.h"
#include "qorv-sdk/tlsclient/tlsclient.h"

namespace qorvsdk::config {

// The platform's defaults.
inline constexpr const char* kDefaultAuthURL = "https://auth.idp.qorv.cloud";
inline constexpr const char* kDefaultOAuth2ClientID = "6a4f0c2e-9d3b-4e71-8c5a-2b7d1e9f0a3c";
inline constexpr const char* kDefaultPortalURL = "https://portal.cloud.qorv.com";
inline constexpr const char* kDefaultAPIAddress = "api.cloud.qorv.com:443";
inline constexpr const char* kDefaultZARVOAddress = "zarvo.cloud.qorv.com:7224";
inline constexpr const char* kAPIAudience = "https://api.cloud.qorv.com";

class QORVConfig : public auth::workload::APIInfo {
 public:
  std::string APIAddress() const override = 0;
  // A fresh copy on every call; null means plain HTTP.
  tlsclient::ConfigPtr APITLSConfig() const override = 0;
  // Removes the cached browser-login token.
  virtual base::Error Logout() = 0;
  virtual neturl::URL PortalURL() const = 0;
  // The configuration's own record: changes are seen by every user.
  virtual profile::UserProfilePtr Profile() const = 0;
  virtual std::string ZARVOAddress() const = 0;
  // A fresh copy on every call; null means plain TCP.
  virtual tlsclient::ConfigPtr ZARVOTLSConfig() const = 0;
  // An access token, through the token cache; a request it needs ends with ctx.
  virtual base::Result<oauth2::Token> Token(const base::Context& ctx) = 0;
  // The platform answered 401 to a request carrying t: t leaves the token
  // cache, so that the next Token asks for a new one.
  virtual void TokenRefused(const base::Context& ctx, const oauth2::Token& t) = 0;
};
using QORVConfigPtr = std::shared_ptr<QORVConfig>;

// The configuration record options work on.
struct qorvConfig {
  std::string clientID;
  std::string clientSecret;
  oauth2::Config oauth2Config;
  neturl::URL authURL;
  tlsclient::ConfigPtr authTLSConfig;
  oauth2::TokenSourcePtr tokenSource;
  neturl::URL portalURL;
  std::string apiAddress;
  tlsclient::ConfigPtr apiTLSConfig;
  std::string zarvoAddress;
  tlsclient::ConfigPtr zarvoTLSConfig;
  profile::UserProfilePtr profile;
  auth::CredentialFilePtr credentialFile;

  // Not part of the platform's settings: the clock of the token cache and the
  // browser login's settings (tests replace them).
  std::shared_ptr<const base::TimeSource> clock;
  auth::BrowserLoginOptions browserLogin;
  std::string sourceType;  // the chosen token source's kind
};

using Option = std::function<base::Error(qorvConfig*)>;

base::Result<QORVConfigPtr> NewQORVConfig(const std::vector<Option>& opts);

Option WithClientCredentials(std::string client_id, std::string client_secret);
Option WithPortalURL(std::string url);
Option WithAuth(std::string url, tlsclient::ConfigPtr tls);
Option WithOAuth2ClientID(std::string client_id);
Option WithProfile(profile::UserProfilePtr p);
Option WithAPI(std::string address, tlsclient::ConfigPtr tls);
Option WithZARVO(std::string address, tlsclient::ConfigPtr tls);
Option WithCredentialFilePath(std::string path);
Option FromEnv();
// The clock the token cache reads (tests).
Option WithTimeSource(std::shared_ptr<const base::TimeSource> clock);
// Settings of the browser login (tests).
Option WithBrowserLoginOptions(auth::BrowserLoginOptions opts);

// The TLS setting for an environment value: "disabled" → none, "insecure" → no
// certificate checks; anything else is an error.
base::Result<tlsclient::ConfigPtr> TLSSettingFor(const std::string& value);

// The kind of token source a configuration chose ("login", "service-principal",
// "workload"), for diagnostics.
std::string TokenSourceKind(const QORVConfigPtr& cfg);

}  // namespace qorvsdk::config
