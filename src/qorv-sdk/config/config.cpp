/*
 * Builds the SDK's configuration in one record. NewQORVConfig fills in defaults, runs the caller's
 * options over the record in order, moves it into an Impl, picks a source of tokens, puts the
 * token cache in front of it and validates the result. Options just write fields, so a later one
 * overrides an earlier one. FromEnv is itself such an option, and its place in the list decides
 * whether the environment or the code wins. Callers then work through the QORVConfig interface.
 */
#include "qorv-sdk/config/config.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "qorv-sdk/auth/tokencache/tokencache.h"
#include "qorv-sdk/config/files/files.h"

namespace qorvsdk::config {

namespace {

// Owns the finished record and answers from it. The TLS settings are handed out as clones, so a
// caller who edits one does not alter the configuration; the profile is returned as the very
// pointer the record holds.
class Impl : public QORVConfig {
 public:
  explicit Impl(qorvConfig c) : c_(std::move(c)) {}
  std::string APIAddress() const override { return c_.apiAddress; }
  tlsclient::ConfigPtr APITLSConfig() const override { return tlsclient::Clone(c_.apiTLSConfig); }
  // Clears the login cache on disk. The token source held by this object is not told about it.
  base::Error Logout() override {
    auto path = files::TokenCacheFile();
    if (!path.ok()) return base::Errorf("failed to get token cache file: %w", path.error());
    if (auto err = auth::tokencache::ClearLoginCache(*path))
      return base::Errorf("failed to clear cached login token: %w", err);
    return nullptr;
  }
  neturl::URL PortalURL() const override { return c_.portalURL; }
  profile::UserProfilePtr Profile() const override { return c_.profile; }
  std::string ZARVOAddress() const override { return c_.zarvoAddress; }
  tlsclient::ConfigPtr ZARVOTLSConfig() const override { return tlsclient::Clone(c_.zarvoTLSConfig); }
  // Needs tokenSource, which NewQORVConfig sets after this object has been built. Nothing may ask
  // for a token before that.
  base::Result<oauth2::Token> Token(const base::Context& ctx) override { return c_.tokenSource->GetToken(ctx); }
  void TokenRefused(const base::Context& ctx, const oauth2::Token& t) override { c_.tokenSource->Refused(ctx, t); }

  // Gives write access because the record is completed after it has moved in here. After
  // construction it is used for reading.
  qorvConfig& record() { return c_; }

 private:
  qorvConfig c_;
};

// Takes the parse result without checking it, so it is meant for the built-in default addresses.
// Text from a caller goes through neturl::Parse with an error check.
neturl::URL MustParse(const char* s) { return *neturl::Parse(s); }

// Picks the source in a fixed order: client credentials set by options, then a credential file,
// then a login in the browser. It also reports the kind and an identifier, which the token cache
// receives with the source.
base::Error getTokenSource(qorvConfig* c, Impl* self, oauth2::TokenSourcePtr* src, std::string* kind,
                           std::string* id) {
  auto transport = pooledhttp::DefaultPooledTransport();
  tlsclient::ApplyTo(c->authTLSConfig, *transport);
  // A copy is changed here, so the auth URL in the record stays as configured. The path is
  // replaced, not extended, and the encoded form of the old path is cleared so that it cannot
  // disagree with the new one.
  neturl::URL tokenURL = c->authURL;
  tokenURL.path = "/oauth2/token";
  tokenURL.raw_path.clear();
  oauth2::ClientCredentialsConfig cc;
  cc.token_url = tokenURL.String();
  cc.endpoint_params.Add("audience", kAPIAudience);

  // Both parts must be present. With just one set the search goes on below, and validate() refuses
  // the configuration afterwards.
  if (!c->clientID.empty() && !c->clientSecret.empty()) {
    cc.client_id = c->clientID;
    cc.client_secret = c->clientSecret;
    *src = oauth2::ReuseTokenSource(oauth2::NewClientCredentialsSource(cc, transport, c->clock), c->clock);
    *kind = auth::tokencache::kServicePrincipal;
    *id = c->clientID;
    return nullptr;
  }
  // The default location is consulted just when no option has supplied a file. It may yield
  // neither a file nor an error, hence the null checks in the conditions that follow.
  if (!c->credentialFile) {
    auto r = auth::GetDefaultCredentialFile();
    if (r.err) return r.err;
    c->credentialFile = r.file;
  }
  // The scheme and its matching section must both be there. A file that fits neither this
  // condition nor the next one leads on to the browser login.
  if (c->credentialFile && c->credentialFile->Scheme == auth::kSchemeServicePrincipal && c->credentialFile->Oauth) {
    cc.client_id = c->credentialFile->Oauth->ClientID;
    cc.client_secret = c->credentialFile->Oauth->ClientSecret;
    *src = oauth2::ReuseTokenSource(oauth2::NewClientCredentialsSource(cc, transport, c->clock), c->clock);
    *kind = auth::tokencache::kServicePrincipal;
    *id = cc.client_id;
    return nullptr;
  }
  if (c->credentialFile && c->credentialFile->Scheme == auth::kSchemeWorkload && c->credentialFile->Workload) {
    // The provider receives a plain pointer to the Impl, while the Impl comes to own the provider
    // through its token source. The provider must therefore not be used after the Impl is gone.
    auto p = auth::workload::New(*c->credentialFile->Workload);
    if (!p.ok()) return p.error();
    (*p)->SetAPI(self);
    if (c->clock) (*p)->SetClock(c->clock);
    *src = *p;
    *kind = auth::tokencache::kWorkload;
    *id = (*p)->ResourceName();
    return nullptr;
  }
  // The default audience is filled into a copy, leaving the options in the record as the caller
  // gave them.
  auto opts = c->browserLogin;
  if (opts.audience.empty()) opts.audience = kAPIAudience;
  *src = auth::NewBrowserLogin(std::make_shared<const oauth2::Config>(c->oauth2Config), opts);
  *kind = auth::tokencache::kLogin;
  // A browser login has no client or resource name to report.
  id->clear();
  return nullptr;
}

// The checks run in sequence and the first failure is the one returned, so a configuration with
// several mistakes shows them one at a time.
base::Error validate(const qorvConfig& c) {
  // Comparing the two empty() results catches exactly one being set: ID abc with no secret gives
  // false against true and fails, while both set or both unset pass.
  if (c.clientID.empty() != c.clientSecret.empty()) return base::New("both client ID and secret must be provided");
  // The default OAuth2 client ID satisfies this, so it fails when that ID has been blanked and no
  // client credentials were given. A credential file is not counted.
  if (c.clientID.empty() && c.clientSecret.empty() && c.oauth2Config.client_id.empty())
    return base::New("either client credentials or oauth2 client ID must be provided");
  // Relies on the profile not being null, which holds because WithProfile replaces a null with a
  // new profile.
  if (c.profile->OrganizationID.empty() != c.profile->ProjectID.empty())
    return base::New("when setting a user profile, both organization ID and project ID must be provided");
  if (c.authURL.host.empty()) return base::New("the auth URL has to be non-empty");
  // Client secrets are sent to this host, so an unencrypted scheme is refused.
  if (c.authURL.scheme != "https") return base::New("the auth URL has to use https at its scheme");
  if (c.portalURL.host.empty()) return base::New("the portal URL has to be non-empty");
  if (c.apiAddress.empty()) return base::New("the API address has to be non-empty");
  if (c.zarvoAddress.empty()) return base::New("the ZARVO address has to be non-empty");
  return nullptr;
}

}  // namespace

base::Result<QORVConfigPtr> NewQORVConfig(const std::vector<Option>& opts) {
  qorvConfig c;
  c.authURL = MustParse(kDefaultAuthURL);
  c.authTLSConfig = tlsclient::New();
  c.oauth2Config.client_id = kDefaultOAuth2ClientID;
  c.oauth2Config.endpoint.auth_url = std::string(kDefaultAuthURL) + "/oauth2/auth";
  c.oauth2Config.endpoint.token_url = std::string(kDefaultAuthURL) + "/oauth2/token";
  c.oauth2Config.redirect_url = "http://localhost:8443/oidc/callback";
  c.oauth2Config.scopes = {"openid", "offline_access"};
  c.profile = profile::NewUserProfile();
  c.portalURL = MustParse(kDefaultPortalURL);
  c.apiAddress = kDefaultAPIAddress;
  c.apiTLSConfig = tlsclient::New();
  c.zarvoAddress = kDefaultZARVOAddress;
  c.zarvoTLSConfig = tlsclient::New();
  c.clock = base::TimeSource::Real();

  // The first option that fails ends the construction, and later ones are not run.
  for (const auto& opt : opts) {
    if (auto err = opt(&c)) return base::Errorf("failed to apply configuration option: %w", err);
  }

  auto cacheFile = files::TokenCacheFile();
  if (!cacheFile.ok()) return cacheFile.error();
  // The record moves before the token source is chosen, because a workload provider needs the
  // address of the finished object. From here on c is empty and rec is the record to use.
  auto impl = std::make_shared<Impl>(std::move(c));
  qorvConfig& rec = impl->record();
  oauth2::TokenSourcePtr src;
  std::string kind, id;
  RETURN_IF_ERROR(getTokenSource(&rec, impl.get(), &src, &kind, &id));
  std::optional<oauth2::Config> refresher;
  // Just a browser login passes its OAuth2 settings to the cache; the other kinds leave this
  // unset.
  if (kind == auth::tokencache::kLogin) refresher = rec.oauth2Config;
  rec.tokenSource = auth::tokencache::NewCachingTokenSource(*cacheFile, kind, id, src, refresher, rec.clock);
  rec.sourceType = kind;

  // Comes after the choice of the token source, so an unreadable credential file is reported ahead
  // of a mistake found here.
  if (auto err = validate(rec)) return base::Errorf("the configuration is not valid: %w", err);
  return QORVConfigPtr(impl);
}

// Like the other options, this captures its arguments by value, so the returned function can be
// kept and run after the caller's strings are gone.
Option WithClientCredentials(std::string client_id, std::string client_secret) {
  return [=](qorvConfig* c) -> base::Error {
    c->clientID = client_id;
    c->clientSecret = client_secret;
    return nullptr;
  };
}

Option WithPortalURL(std::string url) {
  return [=](qorvConfig* c) -> base::Error {
    auto u = neturl::Parse(url);
    if (!u.ok()) return base::Errorf("failed to parse portal URL: %w", u.error());
    c->portalURL = *u;
    return nullptr;
  };
}

// Sets the auth URL and the two login endpoints together so that they stay on one host. The
// endpoints are the given text plus a suffix, so pass the URL without a trailing slash. A null tls
// gives fresh default settings, which also discards earlier ones.
Option WithAuth(std::string url, tlsclient::ConfigPtr tls) {
  return [=](qorvConfig* c) -> base::Error {
    auto u = neturl::Parse(url);
    if (!u.ok()) return base::Errorf("failed to parse auth URL: %w", u.error());
    c->authURL = *u;
    c->authTLSConfig = tls ? tlsclient::Clone(tls) : tlsclient::New();
    c->oauth2Config.endpoint.auth_url = url + "/oauth2/auth";
    c->oauth2Config.endpoint.token_url = url + "/oauth2/token";
    return nullptr;
  };
}

Option WithOAuth2ClientID(std::string client_id) {
  return [=](qorvConfig* c) -> base::Error {
    c->oauth2Config.client_id = client_id;
    return nullptr;
  };
}

// The caller's profile is shared and not copied, so later changes to it show in the configuration.
Option WithProfile(profile::UserProfilePtr p) {
  return [=](qorvConfig* c) -> base::Error {
    c->profile = p ? p : profile::NewUserProfile();
    return nullptr;
  };
}

Option WithAPI(std::string address, tlsclient::ConfigPtr tls) {
  return [=](qorvConfig* c) -> base::Error {
    c->apiAddress = address;
    c->apiTLSConfig = tlsclient::Clone(tls);
    return nullptr;
  };
}

Option WithZARVO(std::string address, tlsclient::ConfigPtr tls) {
  return [=](qorvConfig* c) -> base::Error {
    c->zarvoAddress = address;
    c->zarvoTLSConfig = tlsclient::Clone(tls);
    return nullptr;
  };
}

// The file is read when the option is applied, not when it is created, so a read error comes out
// of NewQORVConfig.
Option WithCredentialFilePath(std::string path) {
  return [=](qorvConfig* c) -> base::Error {
    auto r = auth::ReadCredentialFile(path);
    if (r.err) return r.err;
    c->credentialFile = r.file;
    return nullptr;
  };
}

Option WithTimeSource(std::shared_ptr<const base::TimeSource> clock) {
  return [=](qorvConfig* c) -> base::Error {
    c->clock = clock ? clock : base::TimeSource::Real();
    return nullptr;
  };
}

Option WithBrowserLoginOptions(auth::BrowserLoginOptions opts) {
  return [=](qorvConfig* c) -> base::Error {
    c->browserLogin = opts;
    return nullptr;
  };
}

// Accepts two exact words: disabled gives a null pointer, insecure gives TLS without certificate
// verification. Other text, an empty one included, is an error. To keep normal TLS, leave the
// variable unset.
base::Result<tlsclient::ConfigPtr> TLSSettingFor(const std::string& value) {
  if (value == "disabled") return tlsclient::ConfigPtr();
  if (value == "insecure") {
    auto t = tlsclient::New();
    t->insecure_skip_verify = true;
    return t;
  }
  return base::Errorf("invalid TLS setting value: %q", value);
}

// Reads the variables when the option is applied. An unset variable leaves the field as earlier
// options or the defaults set it.
Option FromEnv() {
  return [](qorvConfig* c) -> base::Error {
    std::string id, secret, v;
    bool has_id = base::LookupEnv("QORV_CLIENT_ID", &id);
    bool has_secret = base::LookupEnv("QORV_CLIENT_SECRET", &secret);
    // One of the two variables alone is ignored and raises no error.
    if (has_id && has_secret) RETURN_IF_ERROR(WithClientCredentials(id, secret)(c));
    if (base::LookupEnv("QORV_AUTH_URL", &v)) {
      // The null argument resets the auth TLS settings, so QORV_AUTH_TLS has to be read after
      // this.
      if (auto err = WithAuth(v, nullptr)(c))
        return base::Errorf("failed to parse environment variable %s: %w", "QORV_AUTH_URL", err);
    }
    if (base::LookupEnv("QORV_OAUTH_CLIENT_ID", &v)) RETURN_IF_ERROR(WithOAuth2ClientID(v)(c));
    if (base::LookupEnv("QORV_PORTAL_URL", &v)) {
      if (auto err = WithPortalURL(v)(c))
        return base::Errorf("failed to parse environment variable %s: %w", "QORV_PORTAL_URL", err);
    }
    if (base::LookupEnv("QORV_API_ADDRESS", &v)) c->apiAddress = v;
    // Read after QORV_API_ADDRESS, so it wins when both are set.
    if (base::LookupEnv("QORV_API_HOST", &v)) {
      if (base::ToLowerASCII(v.substr(0, 8)) == "https://") v = v.substr(8);
      c->apiAddress = v;
    }
    // Pairs a variable with the record member it sets, so one loop body serves both.
    struct TLSVar {
      const char* name;
      tlsclient::ConfigPtr qorvConfig::*field;
    };
    for (const TLSVar& tv : {TLSVar{"QORV_API_TLS", &qorvConfig::apiTLSConfig},
                             TLSVar{"QORV_AUTH_TLS", &qorvConfig::authTLSConfig}}) {
      if (base::LookupEnv(tv.name, &v)) {
        auto t = TLSSettingFor(v);
        if (!t.ok()) return base::Errorf("failed to configure TLS based on environment variable %s: %w", tv.name, t.error());
        c->*tv.field = *t;
      }
    }
    if (base::LookupEnv("QORV_ZARVO_ADDRESS", &v)) c->zarvoAddress = v;
    if (base::LookupEnv("QORV_ZARVO_TLS", &v)) {
      auto t = TLSSettingFor(v);
      if (!t.ok())
        return base::Errorf("failed to configure TLS based on environment variable %s: %w", "QORV_ZARVO_TLS", t.error());
      c->zarvoTLSConfig = *t;
    }
    std::string org, proj;
    bool has_org = base::LookupEnv("QORV_ORGANIZATION_ID", &org);
    bool has_proj = base::LookupEnv("QORV_PROJECT_ID", &proj);
    // Setting just one of the two leaves the profile alone, so the environment cannot create the
    // half-filled profile that validate() refuses.
    if (has_org && has_proj) {
      auto p = profile::NewUserProfile();
      p->OrganizationID = org;
      p->ProjectID = proj;
      RETURN_IF_ERROR(WithProfile(p)(c));
    }
    return nullptr;
  };
}

// Gives an empty text for a null pointer or for another implementation of the interface, since the
// cast yields null in both cases.
std::string TokenSourceKind(const QORVConfigPtr& cfg) {
  auto* impl = dynamic_cast<Impl*>(cfg.get());
  return impl ? impl->record().sourceType : "";
}

}  // namespace qorvsdk::config
