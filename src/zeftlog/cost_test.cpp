// What writing one entry costs, counted by the allocator: every allocation
// of this test program is counted (testinit/counted_heap.h), and the bytes
// taken while a line is written are summed. A line is capped, so
// what it costs follows what it holds and not how long its values are.
// Also what the loggers made for every call cost while their lines are below
// the level, and that a derived logger made late writes what one made at
// once would.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "testinit/counted_heap.h"
#include "zeftlog/zeftlog.h"


namespace zeftlog {
namespace {

// The bytes allocated while log writes one line of args (built beforehand).
size_t CostOfLine(Logger& log, const std::vector<Value>& args) {
  std::vector<Value> copy = args;
  return static_cast<size_t>(
      testinit::heap::TakenDuring([&] { log.LogValues(Level::Info, Msg("m"), std::move(copy)); }));
}

LoggerPtr Discarding(bool json) {
  return New({.Output = std::make_shared<base::DiscardWriter>(), .JSONFormat = json, .DisableTime = true});
}

// Many fields: the cost grows with their count, not with its square (the
// fields that no longer fit are only counted).
TEST(ZeftlogCost, ManyFieldsCostInProportion) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "plain");
    auto log = Discarding(json);
    size_t cost[2];
    for (int n : {0, 1}) {
      const int fields = 4000 << n;
      std::vector<Value> args;
      for (int k = 0; k < fields; ++k) {
        args.push_back(MakeValue(base::Sprintf("field%05d", k)));
        args.push_back(MakeValue(std::string(40, 'v')));
      }
      (void)CostOfLine(*log, args);  // the writer's own storage grows once
      cost[n] = CostOfLine(*log, args);
    }
    EXPECT_LT(cost[0], 4000u * 512) << cost[0];
    EXPECT_LT(cost[1], 3 * cost[0] + 4096) << cost[0] << " then " << cost[1];
  }
}

// A long value costs no more than a short one: it is read only as far as
// the line has room, whatever its escapes (& in JSON lines, controls in
// plain ones).
TEST(ZeftlogCost, ALongValueIsReadOnlyAsFarAsTheLineHasRoom) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "plain");
    auto log = Discarding(json);
    for (size_t size : {size_t{1} << 20, size_t{2} << 20}) {
      const std::vector<Value> args = {MakeValue("k"), MakeValue(std::string(size, json ? '&' : '\x01'))};
      (void)CostOfLine(*log, args);
      EXPECT_LT(CostOfLine(*log, args), size_t{64} << 10) << size;
    }
  }
}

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
  return static_cast<long>(testinit::heap::BlocksDuring([&] {
           for (int i = 0; i < calls; ++i) OneCall(server);
         })) /
         calls;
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
