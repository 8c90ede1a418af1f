// The token cache: every platform access token passes through one JSON file in
// the user's home directory (~/.config/qorv/creds-cache.json), read and rewritten
// on every call under one process-wide lock. The one thing kept in memory: the
// tokens reported refused (Refused), which are never served again by this
// process, whatever the file (one that could not be rewritten) still holds.
//
//     auto src = tokencache::NewCachingTokenSource(path, tokencache::kServicePrincipal, client_id, underlying);
//     auto tok = src->GetToken(ctx);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "oauth2/oauth2.h"

namespace qorvsdk::auth::tokencache {

inline constexpr const char* kLogin = "login";
inline constexpr const char* kServicePrincipal = "service-principal";
inline constexpr const char* kWorkload = "workload";

struct CacheEntry {
  std::string AccessToken;
  std::string RefreshToken;
  std::optional<base::SystemTime> AccessTokenExpiry;  // none: the zero time
};

struct Cache {
  std::optional<CacheEntry> Login;
  std::map<std::string, CacheEntry> ServicePrincipals;
  std::map<std::string, CacheEntry> Workloads;

  // Drops service-principal and workload entries without refresh token whose
  // expiry lies before now.
  void RemoveExpiredTokens(base::SystemTime now);
  // The file's JSON text (four-blank indent, no final newline).
  std::string Encode() const;
  // Writes the file atomically: a 0600 temporary file in the same directory,
  // renamed over the old one. The directory is created with mode 0755.
  base::Error Write(const std::string& path) const;
};

// The largest cache file read; a bigger one is refused as damaged.
inline constexpr size_t kMaxCacheFileBytes = 1u << 20;

// Reads the cache file. A missing file gives an empty cache and no error; other
// failures give what could be read and an error. The file must be a regular
// file of at most kMaxCacheFileBytes, not reached through a symbolic link; a
// directory that others may write to is warned about once.
base::Error ReadCache(const std::string& path, Cache* out);
// Decodes the cache text (keys matched without regard to case).
base::Error DecodeCache(const std::string& text, Cache* out);

// Removes the login entry of the cache file at path.
base::Error ClearLoginCache(const std::string& path);

// Where the cache's plain log lines go (standard error by default).
void SetLogOutput(std::function<void(const std::string&)> out);

// A caching source over `source`. For kLogin, `refresher` holds the browser-login
// client settings used to refresh a stored token.
oauth2::TokenSourcePtr NewCachingTokenSource(std::string cache_file, std::string source_type,
                                             std::string source_identifier, oauth2::TokenSourcePtr source,
                                             std::optional<oauth2::Config> refresher = std::nullopt,
                                             std::shared_ptr<const base::TimeSource> clock = nullptr);

}  // namespace qorvsdk::auth::tokencache
