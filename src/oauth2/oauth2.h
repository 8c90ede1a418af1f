// OAuth 2.0 client: tokens, token sources, the client-credentials grant, the
// refresh-token grant and the authorization-code exchange.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace oauth2 {

struct Token {
  std::string access_token;
  std::string token_type;  // empty means "Bearer"
  std::string refresh_token;
  std::optional<base::SystemTime> expiry;  // none: the token does not expire

  // "Bearer" for an empty or any-case "bearer" type, else the type as given.
  std::string Type() const;
  // Has an access token and does not expire within 10 s of now.
  bool Valid(base::SystemTime now) const;
};

// The longest lifetime a token is taken to have. A server that claims more
// (a day is already long for an access token) gets this much: the token is
// asked for again after it, rather than kept for ever.
inline constexpr std::chrono::hours kMaxTokenLifetime{24};

// The expiry of a token that the server says lives `seconds` more (an
// "expires_in" of any size, read as a double so that no cast overflows):
// now plus the whole seconds, at most kMaxTokenLifetime; a lifetime that is
// not positive (or NaN) means expired now.
base::SystemTime ExpiryIn(base::SystemTime now, double seconds);

// Reads a lifetime written as text ("3600", "3.6e3"): false when it does not
// start with a number.
bool ParseLifetime(const std::string& text, double* seconds);

// A token request to an identity provider is over in well under a minute
// when the provider is sound (a connection, a TLS handshake, a few hundred
// bytes each way); one that takes longer is given up.
inline constexpr std::chrono::seconds kTokenRequestTimeout{60};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token; any request it needs runs under ctx (its cancellation and
  // deadline end it).
  virtual base::Result<Token> GetToken(const base::Context& ctx) = 0;
  // The server refused t (it answered a request carrying t with 401): a
  // source that keeps tokens forgets t, so that the next GetToken gets a new
  // one. Sources that keep nothing ignore it.
  virtual void Refused(const base::Context& ctx, const Token& t) {
    (void)ctx;
    (void)t;
  }
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

// Where the token requests go.
struct Endpoint {
  std::string auth_url;
  std::string token_url;
};

// Settings of a client of the authorization-code flow.
struct Config {
  std::string client_id;
  std::string client_secret;
  Endpoint endpoint;
  std::string redirect_url;
  std::vector<std::string> scopes;

  // The authorization URL for state with extra parameters.
  std::string AuthCodeURL(const std::string& state, const neturl::Values& extra = {}) const;
  // Exchanges an authorization code for a token.
  base::Result<Token> Exchange(const base::Context& ctx, const std::string& code,
                               std::shared_ptr<qorvsdk::pooledhttp::Transport> transport = nullptr,
                               std::shared_ptr<const base::TimeSource> clock = nullptr) const;
  // A source that refreshes t with its refresh token when needed.
  TokenSourcePtr RefreshSource(const Token& t, std::shared_ptr<qorvsdk::pooledhttp::Transport> transport = nullptr,
                               std::shared_ptr<const base::TimeSource> clock = nullptr) const;
};

// Settings of the client-credentials grant.
struct ClientCredentialsConfig {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::vector<std::string> scopes;
  neturl::Values endpoint_params;  // extra form parameters (e.g. "audience")
  // The longest one token request may take, whatever the caller's deadline.
  std::chrono::milliseconds timeout = kTokenRequestTimeout;
};

// A source that asks the token endpoint for a new token on every call, each
// request bounded by the caller's context and by kTokenRequestTimeout.
TokenSourcePtr NewClientCredentialsSource(ClientCredentialsConfig cfg,
                                          std::shared_ptr<qorvsdk::pooledhttp::Transport> transport,
                                          std::shared_ptr<const base::TimeSource> clock = nullptr);

// Keeps the last token in memory while it is valid.
TokenSourcePtr ReuseTokenSource(TokenSourcePtr src, std::shared_ptr<const base::TimeSource> clock = nullptr);

// A POST of form values to a token endpoint; decodes the token answer. The
// access and refresh tokens are added to the secrets of the work under ctx
// (base::AddSecret).
base::Result<Token> RetrieveToken(const base::Context& ctx, qorvsdk::pooledhttp::Transport& transport,
                                  const std::string& token_url, const std::string& client_id,
                                  const std::string& client_secret, const neturl::Values& form,
                                  const base::TimeSource& clock);

// A process-wide transport for requests that use the default HTTP client.
std::shared_ptr<qorvsdk::pooledhttp::Transport> DefaultTransport();

}  // namespace oauth2
