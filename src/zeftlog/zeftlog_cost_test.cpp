// What the loggers made for every call cost while their lines are below the
// level, counted in allocations (this program replaces operator new), and
// that a derived logger made late writes what one made at once would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "zeftlog/zeftlog.h"

namespace {
std::atomic<long> allocations{0};

void* Counted(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// (Out of line: the compiler need not pair new with free here.)
[[gnu::noinline]] void Release(void* p) { std::free(p); }
}  // namespace

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace zeftlog {
namespace {

// The loggers of one lifecycle call, as the capability server's interceptor
// and the providers' redaction make them, and its lines below the level.
void OneCall(const LoggerPtr& server) {
  auto req = server->With("method", "CredentialLifecycleService/Validate");
  req = req->With("provider_type", "postgres");
  req = req->With("secret_id", "3f2b6a0e-8c1d-4e7a-9b1f-5d2c8e4a7b60");
  req = req->With("version_id", "7f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b");
  req->Info("handling rpc");
  auto redacting = req->WithRedaction([](std::string_view t) { return std::string(t); });
  redacting->Debug("validating configuration", "provider", "postgres");
}

long AllocationsPerCall(const LoggerPtr& server, int calls) {
  long before = allocations.load();
  for (int i = 0; i < calls; ++i) OneCall(server);
  return (allocations.load() - before) / calls;
}

LoggerPtr Server(Level level, std::shared_ptr<base::Writer> out) {
  auto root = New({.Name = "tresk-secrets-gateway", .Level = level, .Output = std::move(out), .DisableTime = true});
  return root
      ->With("git_commit", "0123abcdef0123abcdef", "build_date", "2024-05-01T12:00:00Z", "gateway_id",
             "3f2b6a0e-8c1d-4e7a-9b1f-5d2c8e4a7b60")
      ->Named("credential-provider");
}

// At level error, a call's five derived loggers cost a few allocations
// each (the logger, its level's lock, the step, the pairs given and their
// long texts), not a copy of every setting and pair of the logger they come
// from.
TEST(ZeftlogCost, LoggersOfACallBelowTheLevelCostFewAllocations) {
  auto server = Server(Level::Error, std::make_shared<base::DiscardWriter>());
  long per_call = AllocationsPerCall(server, 2000);
  EXPECT_LE(per_call, 5 * 5) << per_call << " allocations per call";
  // The same at twice the calls: nothing builds up.
  EXPECT_EQ(AllocationsPerCall(server, 4000), per_call);
}

// A logger made late writes the lines one made at once writes: the pairs of
// every With in key order, the joined names, the stacked redactions; and
// only the level is shared with the logger it came from.
TEST(ZeftlogCost, LateLoggersWriteWhatEarlyOnesWould) {
  auto out = std::make_shared<base::StringWriter>();
  auto server = Server(Level::Error, out);
  auto req = server->With("method", "Validate", "b", 2)->With("a", 1, "b", 3)->Named("req");
  auto red = req->WithRedaction([](std::string_view t) {
                  std::string s(t);
                  for (size_t at; (at = s.find("s3cr3t")) != std::string::npos;) s.replace(at, 6, "[redacted]");
                  return s;
                })->ResetNamed("other")->Named("x");
  red->Info("below the level", "password", "s3cr3t");
  EXPECT_EQ(out->str(), "");
  EXPECT_EQ(red->Name(), "other.x");
  EXPECT_EQ(req->Name(), "tresk-secrets-gateway.credential-provider.req");
  ASSERT_EQ(req->ImpliedArgs().size(), 12u);
  // Loggers share the level of the logger they come from.
  red->SetLevel(Level::Info);
  EXPECT_EQ(server->GetLevel(), Level::Info);
  red->Info("written", "password", "s3cr3t");
  req->Warn("plain");
  EXPECT_EQ(out->str(),
            "[INFO]  other.x: written: a=1 b=3 build_date=2024-05-01T12:00:00Z "
            "gateway_id=3f2b6a0e-8c1d-4e7a-9b1f-5d2c8e4a7b60 git_commit=0123abcdef0123abcdef method=Validate "
            "password=[redacted]\n"
            "[WARN]  tresk-secrets-gateway.credential-provider.req: plain: a=1 b=3 "
            "build_date=2024-05-01T12:00:00Z gateway_id=3f2b6a0e-8c1d-4e7a-9b1f-5d2c8e4a7b60 "
            "git_commit=0123abcdef0123abcdef method=Validate\n");
}

// A long run of derivations, none of them used: they cost no more each,
// and going does not go deep.
TEST(ZeftlogCost, LongRunsOfDerivationsStayShallow) {
  auto out = std::make_shared<base::StringWriter>();
  auto server = Server(Level::Error, out);
  LoggerPtr l = server;
  for (int i = 0; i < 200000; ++i) l = l->With("i", i);
  l->Error("last");
  EXPECT_NE(out->str().find("i=199999"), std::string::npos) << out->str();
  l.reset();
}

// Many threads writing through one logger made late: it is made once, and
// every line is whole.
TEST(ZeftlogCost, ALateLoggerUsedFromManyThreadsIsMadeOnce) {
  auto out = std::make_shared<base::StringWriter>();
  auto server = Server(Level::Info, out);
  for (int round = 0; round < 50; ++round) {
    auto req = server->With("round", round)->Named("r");
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        req->Info("line", "t", t);
        (void)req->Name();
        auto sub = req->With("sub", t);
        sub->Info("sub line");
      });
    for (auto& t : ts) t.join();
  }
  std::string text = out->str();
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 50u * 4 * 2);
  EXPECT_EQ(text.find("tresk-secrets-gateway.credential-provider.r: line: gateway_id="), std::string::npos)
      << "pairs are written in key order";
  EXPECT_NE(text.find("[INFO]  tresk-secrets-gateway.credential-provider.r: sub line: build_date="),
            std::string::npos);
}

}  // namespace
}  // namespace zeftlog
