/*
 * Serves OAuth tokens from a JSON cache file and turns to a wrapped source when the file holds
 * nothing usable. GetToken takes a process-wide lock, reads the file, drops expired entries, then
 * tries the cached access token, a refresh and the wrapped source in that order, and stores the
 * result. The lock is held through the token request, so a second caller for the same entry waits
 * and then finds the stored token. Writes replace the file by rename, so a reader sees either the
 * old or the new content whole. Trouble with the cache file is logged and does not fail GetToken.
 */
#include "qorv-sdk/auth/tokencache/tokencache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "qorv-sdk/auth/jsonfield/jsonfield.h"

namespace qorvsdk::auth::tokencache {

namespace {

using OJSON = nlohmann::ordered_json;
using JSON = nlohmann::json;

// One lock for every caching source of the process and for ClearLoginCache.
std::timed_mutex& CacheLock() {
  static std::timed_mutex mu;
  return mu;
}

// Takes the cache lock, giving up when ctx ends first (a caller that is
// stopped does not wait for another caller's token request).
base::Result<std::unique_lock<std::timed_mutex>> LockCache(const base::Context& ctx) {
  std::unique_lock<std::timed_mutex> lock(CacheLock(), std::defer_lock);
  // Waits in slices of 50 ms, because the mutex cannot watch the context. The context is looked at
  // only after a failed try, so a free lock is granted even when ctx has already ended.
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    if (ctx.Done()) return ctx.Err();
  }
  return lock;
}

std::mutex g_log_mu;
std::function<void(const std::string&)> g_log_out;

// Adds the newline only when the text lacks one. The output function runs with g_log_mu held, so
// it must not log through here or call SetLogOutput, which would deadlock.
void LogLine(const base::TimeSource& clock, std::string text) {
  if (text.empty() || text.back() != '\n') text += "\n";
  std::string line = base::FormatLocalTime(clock.Now(), "2006/01/02 15:04:05") + " " + text;
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_log_out) {
    g_log_out(line);
  } else {
    (void)!write(2, line.data(), line.size());
  }
}

// A missing expiry is written as the zero time of year 1, which ParseExpiry turns back into
// "none".
std::string FormatExpiry(const std::optional<base::SystemTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return base::FormatTime(*t, base::kRFC3339Nano);
}

base::Error ParseExpiry(const std::string& s, std::optional<base::SystemTime>* out) {
  // Only the prefix is compared, so the zero time is recognised with any fraction or zone suffix,
  // such as "0001-01-01T00:00:00+00:00".
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) {
    *out = std::nullopt;
    return nullptr;
  }
  auto t = base::ParseTime(base::kRFC3339, s);
  if (!t.ok()) return t.error();
  *out = *t;
  return nullptr;
}

// Empty tokens are left out, but the expiry is always written, so an entry whose access token was
// cleared still has the zero time.
OJSON EntryJSON(const CacheEntry& e) {
  OJSON j = OJSON::object();
  if (!e.AccessToken.empty()) j["access_token"] = e.AccessToken;
  if (!e.RefreshToken.empty()) j["refresh_token"] = e.RefreshToken;
  j["access_token_expiry"] = FormatExpiry(e.AccessTokenExpiry);
  return j;
}

using jsonfield::FindFold;

// Goes on after a bad field and returns the first error, so the good fields survive:
// {"access_token": 3, "refresh_token": "r"} gives an error and an entry that still holds "r". A
// null entry stays empty without an error.
base::Error DecodeEntry(const JSON& j, CacheEntry* e) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return base::New("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type tokencache.cacheEntry");
  base::Error first;
  auto str = [&](const char* key, std::string* out) {
    const JSON* v = FindFold(j, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) {
      if (!first) first = base::Errorf("json: cannot unmarshal %s into Go struct field cacheEntry.%s of type string", std::string(v->type_name()), key);
      return;
    }
    *out = v->get<std::string>();
  };
  str("access_token", &e->AccessToken);
  str("refresh_token", &e->RefreshToken);
  if (const JSON* v = FindFold(j, "access_token_expiry"); v && !v->is_null()) {
    if (!v->is_string()) {
      if (!first) first = base::New("Time.UnmarshalJSON: input is not a JSON string");
    } else if (auto err = ParseExpiry(v->get<std::string>(), &e->AccessTokenExpiry)) {
      if (!first) first = err;
    }
  }
  return first;
}

// Each key gets an entry even when its value failed to decode, and only the first error is
// returned. A missing or null map leaves *out as it was.
base::Error DecodeMap(const JSON* j, std::map<std::string, CacheEntry>* out) {
  if (!j || j->is_null()) return nullptr;
  if (!j->is_object()) return base::New("json: cannot unmarshal " + std::string(j->type_name()) + " into Go value of type map[string]*tokencache.cacheEntry");
  base::Error first;
  for (auto it = j->begin(); it != j->end(); ++it) {
    CacheEntry e;
    auto err = DecodeEntry(it.value(), &e);
    if (err && !first) first = err;
    (*out)[it.key()] = e;
  }
  return first;
}

}  // namespace

// An empty function sends later lines to standard error again.
void SetLogOutput(std::function<void(const std::string&)> out) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log_out = std::move(out);
}

// Drops an entry only when it has no refresh token and its expiry is missing or past; with a
// refresh token it can still be renewed. The login entry is not touched.
void Cache::RemoveExpiredTokens(base::SystemTime now) {
  for (auto* m : {&ServicePrincipals, &Workloads}) {
    for (auto it = m->begin(); it != m->end();) {
      bool expired = !it->second.AccessTokenExpiry || *it->second.AccessTokenExpiry < now;
      // erase returns the next position, so the iterator moves forward only in the other branch.
      if (it->second.RefreshToken.empty() && expired) it = m->erase(it);
      else ++it;
    }
  }
}

std::string Cache::Encode() const {
  OJSON j = OJSON::object();
  if (Login) j["login"] = EntryJSON(*Login);
  if (!ServicePrincipals.empty()) {
    OJSON m = OJSON::object();
    for (const auto& [k, v] : ServicePrincipals) m[k] = EntryJSON(v);
    j["service-principals"] = m;
  }
  if (!Workloads.empty()) {
    OJSON m = OJSON::object();
    for (const auto& [k, v] : Workloads) m[k] = EntryJSON(v);
    j["workloads"] = m;
  }
  // The replace handler substitutes bytes that are not valid UTF-8; the library's default would
  // throw from dump.
  return j.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes a temporary file beside the target, flushes it and renames it over the target. On the
// failure paths the temporary name is removed and the old file stays as it was.
base::Error Cache::Write(const std::string& path) const {
  std::string data = Encode();
  std::string dir = ".";
  // "a/b.json" gives "a", "/b.json" gives "/", and a bare "b.json" keeps ".".
  if (auto s = path.find_last_of('/'); s != std::string::npos) dir = s == 0 ? "/" : path.substr(0, s);
  if (auto err = base::MkdirAll(dir, 0755)) return base::Errorf("failed to create credential cache directory, %w", err);
  // The temporary file must be in the target's directory, because rename cannot move a file across
  // file systems.
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkstemp writes the chosen name back into its argument, so it needs a writable buffer that ends
  // in a null byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // created with mode 0600
  if (fd < 0) return base::Errorf("failed to write cached credentials to file: %w", base::New(std::string("open ") + path + ": " + std::strerror(errno)));
  std::string tmp(name.data());
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from the offset reached, and a call
  // broken off by a signal is repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close and unlink may overwrite it before the message is
      // built.
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return base::Errorf("failed to write cached credentials to file: %w", base::New(std::string("write ") + path + ": " + std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  fchmod(fd, 0600);
  // Flushed before the rename, so that the new name does not come to point at data that never
  // reached the disk.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Errorf("failed to write cached credentials to file: %w", base::New(std::string("write ") + path + ": " + std::strerror(e)));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Errorf("failed to write cached credentials to file: %w", base::New(std::string("rename ") + path + ": " + std::strerror(e)));
  }
  return nullptr;
}

// Fills *out as far as the text allows even when it returns an error, so one damaged entry does
// not cost the others. A top-level null counts as an empty cache.
base::Error DecodeCache(const std::string& text, Cache* out) {
  // The file nests three levels (cache, map, entry); another program may have
  // written it, so it is read with the same bounds as an outside answer.
  auto parsed = base::ParseJSON(text, {kMaxCacheFileBytes, 16, false});
  if (!parsed.ok()) {
    // A limit error is passed on as it is, while every other parse error is replaced by one fixed
    // text.
    return base::Errorf("failed to unmarshal cached credentials: %w",
                        base::Is(parsed.error(), base::ErrJSONLimit)
                            ? parsed.error()
                            : base::New("invalid character in cache file: not valid JSON"));
  }
  const JSON& j = *parsed;
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return base::Errorf("failed to unmarshal cached credentials: %w", base::New("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type tokencache.cache"));
  base::Error first;
  if (const JSON* l = FindFold(j, "login"); l && !l->is_null()) {
    CacheEntry e;
    first = DecodeEntry(*l, &e);
    out->Login = e;
  }
  if (auto err = DecodeMap(FindFold(j, "service-principals"), &out->ServicePrincipals); err && !first) first = err;
  if (auto err = DecodeMap(FindFold(j, "workloads"), &out->Workloads); err && !first) first = err;
  if (first) return base::Errorf("failed to unmarshal cached credentials: %w", first);
  return nullptr;
}

namespace {

// Warns once per directory and process when others may write into the
// directory of the cache file (and so replace the file with one of theirs).
void WarnIfDirectoryWritableByOthers(const std::string& path) {
  std::string dir = ".";
  if (auto s = path.find_last_of('/'); s != std::string::npos) dir = s == 0 ? "/" : path.substr(0, s);
  struct stat st;
  // Mode 0775 has the group write bit and goes on to the warning, while 0755 returns here. A
  // directory that cannot be examined, for instance because it does not exist yet, is passed over.
  if (stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard<std::mutex> l(mu);
    // insert reports false when the directory is already in the set, so one thread alone gets past
    // this point for each directory.
    if (!warned.insert(dir).second) return;
  }
  LogLine(*base::TimeSource::Real(),
          base::Sprintf("warning: credentials cache directory %q is writable by other users", dir));
}

}  // namespace

// Clears *out first, so nothing from an earlier read remains. A missing file is an empty cache and
// no error.
base::Error ReadCache(const std::string& path, Cache* out) {
  *out = Cache{};
  WarnIfDirectoryWritableByOthers(path);
  // Never through a symbolic link, and without blocking on a FIFO or device.
  auto data = base::ReadRegularFile(path, kMaxCacheFileBytes, {.no_follow = true});
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return nullptr;
    return base::Errorf("failed to read credentials cache from %q: %w", path, data.error());
  }
  return DecodeCache(*data, out);
}

// Holds the cache lock from read to write, so a token stored by a source of this process in
// between cannot be lost. Unlike LockCache it waits without a limit. An unreadable cache is
// returned as an error and the file is left alone.
base::Error ClearLoginCache(const std::string& path) {
  std::lock_guard<std::timed_mutex> lock(CacheLock());
  Cache c;
  RETURN_IF_ERROR(ReadCache(path, &c));
  c.Login.reset();
  return c.Write(path);
}

namespace {

CacheEntry EntryOf(const oauth2::Token& t) { return CacheEntry{t.access_token, t.refresh_token, t.expiry}; }

// Access tokens refused in this process, remembered for its life: a refused
// token that is read back from the file (one that could not be rewritten:
// a full disk, an immutable directory) is a miss all the same, so the next
// call gets a new token whatever the file holds. The oldest are forgotten
// past a bound (each refusal costs a request to the platform anyway). Kept
// per entry: cache file, source type and identifier.
class RefusedTokens {
 public:
  static RefusedTokens& Process() {
    static RefusedTokens r;
    return r;
  }
  void Add(const std::string& entry, const std::string& token) {
    if (token.empty()) return;
    // The line break keeps the entry and the token apart within one key.
    std::string key = entry + '\n' + token;
    std::lock_guard<std::mutex> l(mu_);
    // A token refused twice keeps its first place in the order, so set_ and order_ hold the same
    // keys.
    if (!set_.insert(key).second) return;
    order_.push_back(std::move(key));
    // The 1025th distinct refusal pushes out the first one.
    if (order_.size() > kMaxRemembered) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool Has(const std::string& entry, const std::string& token) {
    std::lock_guard<std::mutex> l(mu_);
    return set_.count(entry + '\n' + token) != 0;
  }

 private:
  static constexpr size_t kMaxRemembered = 1024;
  std::mutex mu_;
  std::set<std::string> set_;
  std::deque<std::string> order_;
};

// Wraps one source for one entry of the cache file. The file is read again on each call and no
// token is kept in the object, so sources that share a file see each other's results.
class CachingTokenSource : public oauth2::TokenSource {
 public:
  CachingTokenSource(std::string file, std::string type, std::string id, oauth2::TokenSourcePtr src,
                     std::optional<oauth2::Config> refresher, std::shared_ptr<const base::TimeSource> clock)
      : cacheFile_(std::move(file)),
        sourceType_(std::move(type)),
        sourceIdentifier_(std::move(id)),
        oauthTokenSource_(std::move(src)),
        oauthConfig_(std::move(refresher)),
        clock_(std::move(clock)) {}

  base::Result<oauth2::Token> GetToken(const base::Context& ctx) override {
    // The lock lives until the function returns, and so covers the token request and the write
    // that follows it.
    ASSIGN_OR_RETURN(auto lock, LockCache(ctx));
    Cache c;
    // A read error is only logged; whatever was decoded before it is still used.
    if (auto err = ReadCache(cacheFile_, &c)) LogLine(*clock_, err.Message());
    c.RemoveExpiredTokens(clock_->Now());
    (void)c.Write(cacheFile_);
    if (sourceType_ == kLogin) return loginToken(ctx, c);
    if (sourceType_ == kServicePrincipal) return mapToken(ctx, c, c.ServicePrincipals);
    if (sourceType_ == kWorkload) return mapToken(ctx, c, c.Workloads);
    return base::Errorf("unknown token source type %q", sourceType_);
  }

  // A refused token is remembered and leaves the file (a login keeps its
  // refresh token), so the next call asks for a new one instead of serving
  // it until it expires, whether or not the file can be rewritten.
  void Refused(const base::Context& ctx, const oauth2::Token& t) override {
    // Recorded before the lock is tried, so the refusal holds even if ctx ends while waiting.
    RefusedTokens::Process().Add(entryKey(), t.access_token);
    {
      auto lock = LockCache(ctx);
      if (!lock.ok()) return;
      Cache c;
      if (auto err = ReadCache(cacheFile_, &c)) LogLine(*clock_, err.Message());
      bool changed = false;
      if (sourceType_ == kLogin) {
        // The tokens are compared because another caller may have stored a newer one since, and
        // that one must stay.
        if (c.Login && c.Login->AccessToken == t.access_token) {
          c.Login->AccessToken.clear();
          c.Login->AccessTokenExpiry.reset();
          changed = true;
        }
      } else {
        auto& m = sourceType_ == kWorkload ? c.Workloads : c.ServicePrincipals;
        if (auto it = m.find(sourceIdentifier_); it != m.end() && it->second.AccessToken == t.access_token) {
          m.erase(it);
          changed = true;
        }
      }
      // An unchanged cache is not rewritten.
      if (changed) {
        if (auto err = c.Write(cacheFile_))
          LogLine(*clock_, base::Sprintf("failed to write credentials to cache: %s\n", err));
      }
    }
    // Called after the lock is released: the mutex is not recursive, so a wrapped source that took
    // it again would block itself.
    oauthTokenSource_->Refused(ctx, t);
  }

 private:
  std::string entryKey() const { return cacheFile_ + '\n' + sourceType_ + '\n' + sourceIdentifier_; }

  // Returns the cached token, a refreshed one or a new one, in that order of preference; e is null
  // when the cache has no entry. The caller must hold the cache lock and store the result.
  base::Result<oauth2::Token> getValidToken(const base::Context& ctx, const CacheEntry* e) {
    std::optional<oauth2::Token> t;
    if (e) {
      t = oauth2::Token{e->AccessToken, "", e->RefreshToken, e->AccessTokenExpiry};
      // An entry without an access token (damaged, or refused) is a miss, and
      // so is one whose token was refused in this process.
      if (!t->access_token.empty() && t->expiry && *t->expiry > clock_->Now() + std::chrono::seconds(15) &&
          !RefusedTokens::Process().Has(entryKey(), t->access_token))
        return *t;
    }
    if (t && !t->refresh_token.empty() && oauthConfig_) {
      // The refresh gets at most five seconds of the caller's time, so a provider that does not
      // answer leaves room for the wrapped source.
      auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
      auto nt = oauthConfig_->RefreshSource(*t, nullptr, clock_)->GetToken(limited);
      cancel();
      if (nt.ok()) return nt;
      // A failed refresh is logged and not returned, since the wrapped source may still give a
      // token.
      LogLine(*clock_, base::Sprintf("failed to refresh the token: %s\n", nt.error()));
    }
    return oauthTokenSource_->GetToken(ctx);
  }

  // m must be one of the maps inside c, because the new entry is stored in m and then saved by
  // writing c. The file is written even after a cache hit, and a failed write still returns the
  // token.
  base::Result<oauth2::Token> mapToken(const base::Context& ctx, Cache& c, std::map<std::string, CacheEntry>& m) {
    auto it = m.find(sourceIdentifier_);
    auto t = getValidToken(ctx, it == m.end() ? nullptr : &it->second);
    if (!t.ok()) return base::Errorf("failed to get new token: %w", t.error());
    m[sourceIdentifier_] = EntryOf(*t);
    if (auto err = c.Write(cacheFile_)) LogLine(*clock_, base::Sprintf("failed to write credentials to cache: %s\n", err));
    return t;
  }

  base::Result<oauth2::Token> loginToken(const base::Context& ctx, Cache& c) {
    auto t = getValidToken(ctx, c.Login ? &*c.Login : nullptr);
    if (!t.ok()) return base::Errorf("failed to get new token: %w", t.error());
    // The same access token means a cache hit, so the entry and the file need no update.
    if (c.Login && c.Login->AccessToken == t->access_token) return t;
    c.Login = EntryOf(*t);
    if (auto err = c.Write(cacheFile_)) LogLine(*clock_, base::Sprintf("failed to write credentials to cache: %s\n", err));
    return t;
  }

  std::string cacheFile_;
  std::string sourceType_;
  std::string sourceIdentifier_;
  oauth2::TokenSourcePtr oauthTokenSource_;
  std::optional<oauth2::Config> oauthConfig_;
  std::shared_ptr<const base::TimeSource> clock_;
};

}  // namespace

oauth2::TokenSourcePtr NewCachingTokenSource(std::string cache_file, std::string source_type,
                                             std::string source_identifier, oauth2::TokenSourcePtr source,
                                             std::optional<oauth2::Config> refresher,
                                             std::shared_ptr<const base::TimeSource> clock) {
  // Without a clock given, expiry is judged by real time; the members use clock_ without a null
  // check, so it has to be set here.
  if (!clock) clock = base::TimeSource::Real();
  return std::make_shared<CachingTokenSource>(std::move(cache_file), std::move(source_type),
                                              std::move(source_identifier), std::move(source), std::move(refresher),
                                              std::move(clock));
}

}  // namespace qorvsdk::auth::tokencache
