// How a user or machine proves its identity to the platform when no client
// credentials are given directly: the credential file and the interactive
// browser login.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "oauth2/oauth2.h"
#include "qorv-sdk/auth/workload/workload.h"

namespace qorvsdk::auth {

inline constexpr const char* kSchemeServicePrincipal = "service_principal_creds";
inline constexpr const char* kSchemeWorkload = "workload";

struct OauthConfig {
  std::string ClientID;      // client_id
  std::string ClientSecret;  // client_secret
  base::Error Validate() const;
};

struct CredentialFile {
  std::string ProjectID;  // project_id
  std::string Scheme;     // scheme
  std::optional<workload::IdentityProviderConfig> Workload;
  std::optional<OauthConfig> Oauth;

  base::Error Validate() const;
};
using CredentialFilePtr = std::shared_ptr<CredentialFile>;

// QORV_CRED_FILE when present (even empty), else ~/.config/qorv/cred_file.json.
base::Result<std::string> GetCredentialFilePath();

// Reads and validates a credential file. An invalid file gives the record and the
// validation error; unreadable or undecodable files give no record.
struct ReadResult {
  CredentialFilePtr file;
  base::Error err;
};
ReadResult ReadCredentialFile(const std::string& path);

// The credential file at the default path; none (and no error) when it is missing.
ReadResult GetDefaultCredentialFile();

// The interactive browser login (authorization-code flow with a callback server
// on port 8443 of the loopback interface).
struct BrowserLoginOptions {
  int callback_port = 8443;
  std::string audience;  // the platform API's base URL
  base::Duration timeout = std::chrono::seconds(120);
  // Opens the URL in the user's browser; the default runs xdg-open.
  std::function<base::Error(const std::string& url)> open_browser;
  // Ended when the user interrupts the process (the caller wires it to SIGINT);
  // the login then fails with "interrupted".
  std::optional<base::Context> interrupt;
  // Where the login's messages go (standard output by default).
  std::function<void(const std::string&)> print;
};
oauth2::TokenSourcePtr NewBrowserLogin(std::shared_ptr<const oauth2::Config> cfg, BrowserLoginOptions opts = {});

}  // namespace qorvsdk::auth
