/*
 * Runs the token cache against real files in a new temporary directory for each test. Most tests
 * seed the file with Cache::Write, ask a caching source for a token, then look at the token, the
 * file and the collected log lines. The underlying source is usually a counting fake, so a token
 * named "new-2" came from its second call, while a token under its seeded name came from the file.
 * The fixture hands one fake clock to both the caching source and the fake, which makes expiry
 * exact; the last test forks processes that each use a clock of their own.
 */
#include "qorv-sdk/auth/tokencache/tokencache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "qorv-sdk/pooledhttp/httptest.h"
#include "qorv-sdk/testing/unwritable.h"

namespace qorvsdk::auth::tokencache {
namespace {

using namespace std::chrono_literals;

// An underlying source that hands out numbered tokens valid for an hour.
class CountingSource : public oauth2::TokenSource {
 public:
  // With fail set, GetToken returns an error on each call, which stands for a platform that is
  // down.
  explicit CountingSource(std::shared_ptr<base::FakeTimeSource> clock, bool fail = false)
      : clock_(std::move(clock)), fail_(fail) {}
  base::Result<oauth2::Token> GetToken(const base::Context&) override {
    // Counted before the failure check, so calls also includes attempts that returned an error.
    int n = ++calls;
    if (fail_) return base::New("source down");
    // The expiry is taken from the fake clock, so a token stays good until a test advances that
    // clock, however long the test really runs.
    return oauth2::Token{"new-" + std::to_string(n), "", "", clock_->Now() + 1h};
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<base::FakeTimeSource> clock_;
  bool fail_;
};

class TokenCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tokencache-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Only dir_ exists at this point. The two directories below it are left for the first write to
    // create.
    path_ = dir_ + "/.config/qorv/creds-cache.json";
    clock_ = std::make_shared<base::FakeTimeSource>();
    // The function captures this fixture, so TearDown has to take it back before the fixture is
    // destroyed.
    SetLogOutput([this](const std::string& l) { logs_ += l; });
  }
  void TearDown() override {
    SetLogOutput(nullptr);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Gives an empty string when the file does not exist; the test with many processes relies on
  // that while no child has written yet.
  std::string ReadFile() {
    std::ifstream f(path_);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE on such a call means
  // that it succeeded.
  void WriteCache(const Cache& c) { ASSERT_FALSE(c.Write(path_)); }

  std::string dir_, path_, logs_;
  std::shared_ptr<base::FakeTimeSource> clock_;
};

TEST_F(TokenCacheTest, FirstCallCreatesDirectoryAndFile) {
  auto src = std::make_shared<CountingSource>(clock_);
  auto cache = NewCachingTokenSource(path_, kServicePrincipal, "client-1", src, std::nullopt, clock_);
  auto t = cache->GetToken(base::Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "new-1");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/.config/qorv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask 077 picks the group and other bits: 0600 gives 0 and passes, 0640 would give 040 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u) << "cache file must be private to its owner";
  // Pins the file text byte for byte. There is no "login", "workloads" or "refresh_token" key, so
  // parts without a value are left out instead of being written as empty.
  std::string want = "{\n    \"service-principals\": {\n        \"client-1\": {\n            \"access_token\": \"new-1\",\n"
                     "            \"access_token_expiry\": \"" +
                     base::FormatTime(clock_->Now() + 1h, base::kRFC3339Nano) + "\"\n        }\n    }\n}";
  EXPECT_EQ(ReadFile(), want);
}

TEST_F(TokenCacheTest, ReuseWhileValidRefetchOtherwise) {
  struct Case {
    const char* name;
    base::Duration left;
    bool reused;
  };
  // A stored token is reused only with more than 15 seconds left: 20s is served from the file,
  // while 10s and exactly 15s are fetched anew although neither has expired.
  std::vector<Case> cases = {{"20s left", 20s, true}, {"10s left", 10s, false}, {"exactly 15s", 15s, false}};
  for (const auto& c : cases) {
    for (const char* kind : {kServicePrincipal, kWorkload}) {
      Cache stored;
      CacheEntry e{"cached", "", clock_->Now() + c.left};
      if (std::string(kind) == kWorkload) stored.Workloads["wip"] = e;
      else stored.ServicePrincipals["wip"] = e;
      WriteCache(stored);
      auto src = std::make_shared<CountingSource>(clock_);
      // The source is built anew for each case and holds no earlier token, so a "cached" answer
      // can only come from the file.
      auto t = NewCachingTokenSource(path_, kind, "wip", src, std::nullopt, clock_)->GetToken(base::Context::Background());
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(src->calls.load(), c.reused ? 0 : 1) << c.name << " " << kind;
      EXPECT_EQ(t->access_token, c.reused ? "cached" : "new-1") << c.name;
      Cache after;
      ASSERT_FALSE(ReadCache(path_, &after));
      // File and caller must agree in both outcomes: a reused entry is still stored as "cached",
      // and a fetched token has replaced it under the same key.
      const auto& m = std::string(kind) == kWorkload ? after.Workloads : after.ServicePrincipals;
      ASSERT_EQ(m.count("wip"), 1u);
      EXPECT_EQ(m.at("wip").AccessToken, t->access_token) << c.name;
    }
  }
}

TEST_F(TokenCacheTest, PruningRules) {
  Cache stored;
  // Expired and without refresh token, yet it must survive, because pruning covers service
  // principals and workloads but not the login.
  stored.Login = CacheEntry{"old-login", "", clock_->Now() - 1h};
  stored.Workloads["dead"] = CacheEntry{"x", "", clock_->Now() - 1s};
  // A missing expiry stands for the zero time, which lies before now, so this entry is pruned like
  // an expired one.
  stored.Workloads["zero"] = CacheEntry{"x", "", std::nullopt};
  // Expired for an hour, but the refresh token exempts it from pruning.
  stored.Workloads["refreshable"] = CacheEntry{"x", "r", clock_->Now() - 1h};
  stored.ServicePrincipals["alive"] = CacheEntry{"x", "", clock_->Now() + 1h};
  WriteCache(stored);
  auto src = std::make_shared<CountingSource>(clock_);
  // "sp" is not in the file, so this call misses, fetches a token and rewrites the file; the
  // pruning shows in that rewritten file.
  ASSERT_TRUE(NewCachingTokenSource(path_, kServicePrincipal, "sp", src, std::nullopt, clock_)->GetToken(base::Context::Background()).ok());
  Cache after;
  ASSERT_FALSE(ReadCache(path_, &after));
  ASSERT_TRUE(after.Login);
  EXPECT_EQ(after.Login->AccessToken, "old-login");
  EXPECT_EQ(after.Workloads.count("dead"), 0u);
  EXPECT_EQ(after.Workloads.count("zero"), 0u);
  EXPECT_EQ(after.Workloads.count("refreshable"), 1u);
  EXPECT_EQ(after.ServicePrincipals.count("alive"), 1u);
  EXPECT_EQ(after.ServicePrincipals.count("sp"), 1u);
}

TEST_F(TokenCacheTest, CorruptFileIsLoggedAndReplaced) {
  // Writing an empty cache first creates the directory, which the ofstream on the next line would
  // not do.
  ASSERT_FALSE(Cache{}.Write(path_));
  std::ofstream(path_) << "this is not json";
  auto src = std::make_shared<CountingSource>(clock_);
  auto t = NewCachingTokenSource(path_, kWorkload, "wip", src, std::nullopt, clock_)->GetToken(base::Context::Background());
  ASSERT_TRUE(t.ok());
  // The damage reaches the log only: the caller got its token, and the file is rewritten with the
  // new entry.
  EXPECT_NE(logs_.find("failed to unmarshal cached credentials: "), std::string::npos) << logs_;
  Cache after;
  ASSERT_FALSE(ReadCache(path_, &after));
  EXPECT_EQ(after.Workloads.at("wip").AccessToken, "new-1");
}

// Another program may write the file: deep nesting is refused as any corrupt
// file is, and expiry times beyond what a time can hold end at its range
// (kept or expired) instead of overflowing.
TEST_F(TokenCacheTest, HostileContentIsBounded) {
  ASSERT_FALSE(Cache{}.Write(path_));
  // One million bytes stay under the size limit of 1048576, so it is the nesting check that
  // refuses this text and not the size check.
  std::ofstream(path_) << std::string(1000000, '[');
  auto src = std::make_shared<CountingSource>(clock_);
  ASSERT_TRUE(NewCachingTokenSource(path_, kWorkload, "wip", src, std::nullopt, clock_)->GetToken(base::Context::Background()).ok());
  EXPECT_NE(logs_.find("failed to unmarshal cached credentials: JSON nested deeper than 16 levels"), std::string::npos)
      << logs_;
  EXPECT_EQ(src->calls, 1);

  // Both dates lie outside the range of base::SystemTime. Year 9999 becomes the latest time and
  // its token is still good; year 1000 ends at the other side of the range and counts as expired.
  std::ofstream(path_) << R"({"workloads":{"far":{"access_token":"kept","access_token_expiry":"9999-12-31T23:59:59Z"},
                              "past":{"access_token":"old","access_token_expiry":"1000-01-01T00:00:00Z"}}})";
  auto far = NewCachingTokenSource(path_, kWorkload, "far", src, std::nullopt, clock_)->GetToken(base::Context::Background());
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far->access_token, "kept");
  // The expiry equals the maximum exactly, so working out the time left must not add anything to
  // it.
  EXPECT_EQ(*far->expiry, base::SystemTime::max());
  auto past = NewCachingTokenSource(path_, kWorkload, "past", src, std::nullopt, clock_)->GetToken(base::Context::Background());
  ASSERT_TRUE(past.ok());
  // The count goes on from the "wip" call above: that one took "new-1", "far" took nothing, so
  // "past" gets "new-2".
  EXPECT_EQ(past->access_token, "new-2");
}

// The cache file is read only when it is a regular file of sane size reached
// without a symbolic link; anything else is logged, a fresh token is fetched
// and a regular file replaces it.
TEST_F(TokenCacheTest, OnlyRegularFilesOfSaneSizeAreRead) {
  ASSERT_FALSE(Cache{}.Write(path_));
  const std::string elsewhere = dir_ + "/elsewhere.json";
  {
    Cache other;
    // Valid for another hour, so a reader that followed the link would serve "planted" where the
    // test expects "new-1".
    other.Workloads["wip"] = CacheEntry{"planted", "", clock_->Now() + 1h};
    ASSERT_FALSE(other.Write(elsewhere));
  }
  struct Case {
    std::string name;
    // Deferred as a function because path_ must be removed before each case can put its own kind
    // of file there.
    std::function<void()> make;
    std::string log;
  };
  // Each log text is looked for twice, in the error of ReadCache and in the log of the caching
  // source. Reading /dev/zero would never reach an end, and a plain open of a fifo for reading
  // would block without a writer. The last file holds 2097152 filler characters, twice the limit.
  const std::vector<Case> cases = {
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0); }, "is a symbolic link"},
      {"link to another cache", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), path_.c_str()), 0); },
       "is a symbolic link"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); }, "Is a directory"},
      {"2 MiB file", [&] { std::ofstream(path_) << "{\"login\": \"" << std::string(2 << 20, 'x') << "\"}"; },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    // Given a symbolic link, rm removes the link and not its target, so elsewhere.json lives
    // through all the cases.
    std::string rm = "rm -rf " + path_;
    ASSERT_EQ(system(rm.c_str()), 0);
    c.make();
    Cache direct;
    base::Error err = ReadCache(path_, &direct);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.log), std::string::npos) << err.Message();
    EXPECT_TRUE(direct.Workloads.empty());
    if (c.name == "directory") continue;  // cannot be replaced by a file
    auto src = std::make_shared<CountingSource>(clock_);
    auto t = NewCachingTokenSource(path_, kWorkload, "wip", src, std::nullopt, clock_)->GetToken(base::Context::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->access_token, "new-1");
    EXPECT_NE(logs_.find(c.log), std::string::npos) << logs_;
    struct stat st;
    // lstat does not follow links, so a link left in place would fail the next check even if it
    // pointed to a regular file.
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  // The file the link pointed to is untouched.
  Cache other;
  ASSERT_FALSE(ReadCache(elsewhere, &other));
  EXPECT_EQ(other.Workloads.at("wip").AccessToken, "planted");
}

TEST_F(TokenCacheTest, DirectoryWritableByOthersIsWarnedAboutOnce) {
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // mkdir lets the umask clear bits, so chmod sets the mode exactly. The sticky bit, as on /tmp,
  // does not stop the warning.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string file = shared + "/cache.json";
  auto src = std::make_shared<CountingSource>(clock_);
  auto source = NewCachingTokenSource(file, kWorkload, "wip", src, std::nullopt, clock_);
  ASSERT_TRUE(source->GetToken(base::Context::Background()).ok());
  ASSERT_TRUE(source->GetToken(base::Context::Background()).ok());
  size_t n = 0;
  // Counts the matches; the ++at moves past the start of the last one, or find would return the
  // same position for ever.
  for (size_t at = 0; (at = logs_.find("is writable by other users", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << logs_;
  EXPECT_NE(logs_.find(shared), std::string::npos) << logs_;
  // The usual private directory gives no warning.
  logs_.clear();
  ASSERT_TRUE(NewCachingTokenSource(path_, kWorkload, "wip", src, std::nullopt, clock_)->GetToken(base::Context::Background()).ok());
  EXPECT_EQ(logs_.find("writable by other users"), std::string::npos) << logs_;
}

// An entry without an access token (a damaged file, a token the platform
// refused) is a miss however far its expiry lies, and a refused token leaves
// the file so that the next call fetches a new one.
TEST_F(TokenCacheTest, EmptyOrRefusedTokensAreMisses) {
  for (const char* kind : {kServicePrincipal, kWorkload}) {
    SCOPED_TRACE(kind);
    Cache c;
    auto& m = std::string(kind) == kWorkload ? c.Workloads : c.ServicePrincipals;
    // The expiry lies about 100 years ahead, so only the empty access token can turn this entry
    // into a miss.
    m["id"] = CacheEntry{"", "", clock_->Now() + 24h * 365 * 100};
    WriteCache(c);
    auto src = std::make_shared<CountingSource>(clock_);
    auto cache = NewCachingTokenSource(path_, kind, "id", src, std::nullopt, clock_);
    auto t = cache->GetToken(base::Context::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->access_token, "new-1");
    EXPECT_EQ(cache->GetToken(base::Context::Background())->access_token, "new-1");  // now served from the file
    // The file holds exactly this token, so its entry goes as a whole, since there is no refresh
    // token worth keeping.
    cache->Refused(base::Context::Background(), *t);
    Cache after;
    ASSERT_FALSE(ReadCache(path_, &after));
    EXPECT_EQ((std::string(kind) == kWorkload ? after.Workloads : after.ServicePrincipals).count("id"), 0u);
    EXPECT_EQ(cache->GetToken(base::Context::Background())->access_token, "new-2");
    // Another token than the stored one leaves the entry alone.
    cache->Refused(base::Context::Background(), oauth2::Token{"new-1", "", "", std::nullopt});
    // The stored token is "new-2" while "new-1" was reported, so the entry stays. Had it been
    // dropped, the source would have answered "new-3" and counted a third call.
    EXPECT_EQ(cache->GetToken(base::Context::Background())->access_token, "new-2");
    EXPECT_EQ(src->calls.load(), 2);
  }
  // A refused login token keeps its refresh token for the next refresh.
  Cache c;
  c.Login = CacheEntry{"login-at", "login-rt", clock_->Now() + 1h};
  WriteCache(c);
  auto src = std::make_shared<CountingSource>(clock_);
  // The identifier can be empty, as the cache holds a single login entry and not a map of them.
  auto login = NewCachingTokenSource(path_, kLogin, "", src, std::nullopt, clock_);
  // This token carries no expiry although the stored entry has one, so a refusal must take effect
  // without the expiries being equal.
  login->Refused(base::Context::Background(), oauth2::Token{"login-at", "", "login-rt", std::nullopt});
  Cache after;
  ASSERT_FALSE(ReadCache(path_, &after));
  ASSERT_TRUE(after.Login);
  EXPECT_EQ(after.Login->AccessToken, "");
  EXPECT_EQ(after.Login->RefreshToken, "login-rt");
}

// A refused token is remembered for the life of the process: with a cache
// directory that cannot be written (immutable), the file keeps the refused
// token, and the next call still gets a new one instead of serving it again.
// The new token is then kept by the underlying source (as the platform
// configuration's is), so later calls fetch nothing more.
TEST_F(TokenCacheTest, RefusedTokenIsForgottenWhenTheCacheCannotBeWritten) {
  for (const char* kind : {kServicePrincipal, kWorkload, kLogin}) {
    SCOPED_TRACE(kind);
    std::string k = kind;
    Cache c;
    // Valid for an hour and left in the file, so nothing but the remembered refusal can keep it
    // from being served again.
    CacheEntry stale{std::string("stale-") + kind, "", clock_->Now() + 1h};
    if (k == kLogin) c.Login = stale;
    else (k == kWorkload ? c.Workloads : c.ServicePrincipals)["id"] = stale;
    WriteCache(c);
    const std::string before = ReadFile();
    auto src = std::make_shared<CountingSource>(clock_);
    // ReuseTokenSource hands out its last token while that is valid. Without it, each of the three
    // calls below would fetch again, as the file cannot take the new token.
    auto cache = NewCachingTokenSource(path_, kind, "id", oauth2::ReuseTokenSource(src, clock_), std::nullopt, clock_);
    {
      // The guard lives only for this block: the next kind's WriteCache and the removal in
      // TearDown need a writable directory.
      qorvsdk::testing::UnwritableDir frozen(dir_ + "/.config/qorv");
      auto t = cache->GetToken(base::Context::Background());
      ASSERT_TRUE(t.ok()) << t.error().Message();
      // Reading still works in the frozen directory, so the stored token is served until it is
      // reported as refused.
      EXPECT_EQ(t->access_token, stale.AccessToken);
      cache->Refused(base::Context::Background(), *t);
      for (int i = 0; i < 3; ++i) {
        auto next = cache->GetToken(base::Context::Background());
        ASSERT_TRUE(next.ok()) << next.error().Message();
        EXPECT_EQ(next->access_token, "new-1") << "call " << i;
      }
      EXPECT_EQ(src->calls.load(), 1);
    }
    EXPECT_EQ(ReadFile(), before) << "the cache could be written after all";
    EXPECT_NE(logs_.find("failed to write credentials to cache"), std::string::npos) << logs_;
    logs_.clear();
  }
}

// A caller whose context ends does not wait for another caller's token
// request behind the process-wide lock.
TEST_F(TokenCacheTest, WaitingForTheLockEndsWithTheContext) {
  // Blocks inside the token request until its context ends, which keeps the process-wide lock held
  // for as long as the test wants.
  struct Held : oauth2::TokenSource {
    // Set from within GetToken, so once it is true the first caller is known to own the lock and
    // the second one has to wait.
    std::atomic<bool> entered{false};
    base::Result<oauth2::Token> GetToken(const base::Context& ctx) override {
      entered = true;
      ctx.Wait();
      return ctx.Err();
    }
  };
  auto held = std::make_shared<Held>();
  auto [first_ctx, end_first] = base::WithCancel(base::Context());
  // The context is copied in as c because structured bindings could not be captured directly
  // before C++20.
  std::thread first([&, c = first_ctx] {
    (void)NewCachingTokenSource(path_, kWorkload, "a", held, std::nullopt, clock_)->GetToken(c);
  });
  while (!held->entered) std::this_thread::sleep_for(1ms);
  auto [second_ctx, end_second] = base::WithCancel(base::Context());
  // Cancels the second context after 100 ms, from another thread because this one is by then
  // blocked in GetToken.
  std::thread ender([e = end_second] {
    std::this_thread::sleep_for(100ms);
    e();
  });
  auto src = std::make_shared<CountingSource>(clock_);
  auto t = NewCachingTokenSource(path_, kWorkload, "b", src, std::nullopt, clock_)->GetToken(second_ctx);
  ender.join();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled)) << t.error().Message();
  // Zero calls show that the second caller gave up at the lock and never reached its own source.
  EXPECT_EQ(src->calls.load(), 0);
  // The first caller is released only now, so the lock was held during the whole of the second
  // call.
  end_first();
  first.join();
}

TEST_F(TokenCacheTest, SourceErrorIsWrapped) {
  auto src = std::make_shared<CountingSource>(clock_, true);
  auto t = NewCachingTokenSource(path_, kLogin, "", src, std::nullopt, clock_)->GetToken(base::Context::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "failed to get new token: source down");
  // The file is written even though no token was obtained, and a cache without entries encodes as
  // "{}".
  EXPECT_EQ(ReadFile(), "{}");
}

TEST_F(TokenCacheTest, LoginRefreshAndFallback) {
  std::atomic<bool> refresh_ok{true};
  qorvsdk::pooledhttp::httptest::Server idp([&](const auto& r, auto& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    // Only "rt1" is accepted, and only while refresh_ok is set; any other request gets the
    // standard OAuth error for a refused grant.
    if (!refresh_ok || r.body.find("refresh_token=rt1") == std::string::npos) {
      w.status = 400;
      w.body = R"({"error":"invalid_grant"})";
      return;
    }
    w.body = R"({"access_token":"refreshed","refresh_token":"rt2","expires_in":3600})";
  });
  oauth2::Config cfg{"cid", "", {idp.URL() + "/oauth2/auth", idp.URL() + "/oauth2/token"}, "", {}};
  Cache stored;
  // The access token ran out an hour ago, so the call has to use "rt1" before it turns to the
  // underlying source.
  stored.Login = CacheEntry{"old", "rt1", clock_->Now() - 1h};
  WriteCache(stored);
  auto src = std::make_shared<CountingSource>(clock_);
  auto cache = NewCachingTokenSource(path_, kLogin, "", src, cfg, clock_);
  auto t = cache->GetToken(base::Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "refreshed");
  EXPECT_EQ(src->calls.load(), 0);
  Cache after;
  ASSERT_FALSE(ReadCache(path_, &after));
  // The refresh token from the answer has replaced "rt1" in the file. A server that rotates these
  // tokens may refuse the old one at the next refresh.
  EXPECT_EQ(after.Login->RefreshToken, "rt2");

  // A refresh that fails is logged and the underlying source (a new login) is asked.
  stored.Login = CacheEntry{"old", "rt1", clock_->Now() - 1h};
  // Rewriting the file is enough to reset the state: the same caching source reads it afresh on
  // the next call.
  WriteCache(stored);
  refresh_ok = false;
  t = cache->GetToken(base::Context::Background());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->access_token, "new-1");
  EXPECT_NE(logs_.find("failed to refresh the token: "), std::string::npos) << logs_;
}

TEST_F(TokenCacheTest, ClearLoginCache) {
  // No file exists yet. That is no error, and the call leaves an empty cache behind.
  ASSERT_FALSE(ClearLoginCache(path_));
  EXPECT_EQ(ReadFile(), "{}");
  Cache stored;
  stored.Login = CacheEntry{"a", "b", clock_->Now()};
  stored.ServicePrincipals["x"] = CacheEntry{"y", "", clock_->Now()};
  WriteCache(stored);
  ASSERT_FALSE(ClearLoginCache(path_));
  // The second call finds no login entry and must succeed all the same.
  ASSERT_FALSE(ClearLoginCache(path_));
  Cache after;
  ASSERT_FALSE(ReadCache(path_, &after));
  EXPECT_FALSE(after.Login);
  EXPECT_EQ(after.ServicePrincipals.size(), 1u);
  // Unlike GetToken, which replaces a damaged file, ClearLoginCache returns the error and leaves
  // the bytes as they were.
  std::ofstream(path_) << "{bad";
  auto err = ClearLoginCache(path_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to unmarshal cached credentials: ", 0), 0u);
  EXPECT_EQ(ReadFile(), "{bad");
}

TEST_F(TokenCacheTest, DecodeIsCaseInsensitiveAndIgnoresUnknownKeys) {
  Cache c;
  ASSERT_FALSE(DecodeCache(R"({"LOGIN":{"Access_Token":"a","access_token_expiry":"2024-05-01T10:00:00.5+02:00"},
     "Workloads":{"w":{"access_token":"b","access_token_expiry":"0001-01-01T00:00:00Z"}},"other":1})", &c));
  ASSERT_TRUE(c.Login);
  EXPECT_EQ(c.Login->AccessToken, "a");
  ASSERT_TRUE(c.Login->AccessTokenExpiry);
  // 10:00:00.5 at an offset of +02:00 is 08:00:00.5 in UTC; the half second survives the
  // conversion.
  EXPECT_EQ(base::FormatTime(*c.Login->AccessTokenExpiry, base::kRFC3339Nano), "2024-05-01T08:00:00.5Z");
  // The first instant of year 1 is the zero time and decodes to no expiry. Encode writes it out
  // again as that same date, so the value makes the round trip.
  EXPECT_FALSE(c.Workloads.at("w").AccessTokenExpiry);
  EXPECT_EQ(c.Encode().find("0001-01-01T00:00:00Z") != std::string::npos, true);
}

// Several processes using one cache file at once always leave valid JSON.
TEST_F(TokenCacheTest, ManyProcessesKeepTheFileValid) {
  const int kProcs = 6, kCalls = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetLogOutput([](const std::string&) {});
      // Each child has its own clock. A step of two hours outlasts the one-hour token, so none of
      // the 40 calls can be served from the file.
      auto clock = std::make_shared<base::FakeTimeSource>();
      auto src = std::make_shared<CountingSource>(clock);
      auto cache = NewCachingTokenSource(path_, kServicePrincipal, "sp-" + std::to_string(p), src, std::nullopt,
                                         clock);
      bool ok = true;
      for (int i = 0; i < kCalls; i++) {
        clock->Advance(2h);  // every call needs a new token and rewrites the file
        ok = ok && cache->GetToken(base::Context::Background()).ok();
      }
      // _exit ends the child at once. A normal return would run TearDown there and delete the
      // directory that the other processes still use.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  int checks = 0;
  bool all_valid = true;
  for (;;) {
    int alive = 0;
    // With WNOHANG, waitpid returns 0 only for a child still running; one just reaped gives its
    // pid and one reaped earlier gives -1, so neither counts as alive.
    for (pid_t k : kids) alive += waitpid(k, nullptr, WNOHANG) == 0 ? 1 : 0;
    // Read after the children were counted, so the last pass, with none alive, still checks the
    // final text.
    std::string text = ReadFile();
    if (!text.empty()) {
      checks++;
      // The false argument turns exceptions off; text that does not parse gives a discarded value
      // instead.
      if (nlohmann::json::parse(text, nullptr, false).is_discarded()) all_valid = false;
    }
    if (alive == 0) break;
  }
  EXPECT_TRUE(all_valid);
  EXPECT_GT(checks, 0);
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
  }
  Cache after;
  // Asks only that the final file decodes, not that it holds an entry for each of the six
  // children.
  ASSERT_FALSE(ReadCache(path_, &after));
}

}  // namespace
}  // namespace qorvsdk::auth::tokencache
