/*
 * Drives the adapter through its public interface over a structlog::Recorder and checks the
 * entries that come out. Each table case gets a fresh recorder, so a count of one entry proves
 * that the call wrote exactly once. The expectations cover level mapping, padding of lone values,
 * names, level queries and the standard logger and writer.
 */
#include "service-support/log/zapzeftlog/zapzeftlog.h"

#include <gtest/gtest.h>

#include <functional>

namespace servicesupport::zapzeftlog {
namespace {

using structlog::Level;
using Strings = std::vector<std::string>;

TEST(ZapzeftlogTest, LevelsAndPairs) {
  struct Case {
    std::string name;
    std::function<void(zeftlog::LoggerInterface&)> call;
    // The level expected in the record, which differs from the level called in the Trace and Log
    // cases.
    Level level;
    std::string msg;
    Strings pairs;
  } cases[] = {
      {"trace at debug", [](auto& l) { l.Trace("t", "k", 1); }, Level::Debug, "t", {"k=1"}},
      {"debug", [](auto& l) { l.Debug("d"); }, Level::Debug, "d", {}},
      {"info with a lone value", [](auto& l) { l.Info("m", "v"); }, Level::Info, "m", {"EXTRA_ARG=v"}},
      {"info with a pair and a lone value", [](auto& l) { l.Info("m", "a", 1, 2.5); }, Level::Info, "m",
       {"a=1", "EXTRA_ARG=2.5"}},
      {"warn", [](auto& l) { l.Warn("w", "k", "v"); }, Level::Warn, "w", {"k=v"}},
      {"error", [](auto& l) { l.Error("e", "error", base::New("boom")); }, Level::Error, "e", {"error=boom"}},
      {"log at error writes at info", [](auto& l) { l.Log(zeftlog::Level::Error, "x", "k"); }, Level::Info, "x",
       {"EXTRA_ARG=k"}},
      {"log at trace writes at info", [](auto& l) { l.Log(zeftlog::Level::Trace, "x"); }, Level::Info, "x", {}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<structlog::Recorder>();
    auto l = NewLogger(rec);
    c.call(*l);
    auto es = rec->Entries();
    ASSERT_EQ(es.size(), 1u) << c.name;
    EXPECT_EQ(es[0].level, c.level) << c.name;
    EXPECT_EQ(es[0].message, c.msg) << c.name;
    EXPECT_EQ(es[0].PairTexts(), c.pairs) << c.name;
    // Comes from WithCallerSkip(1) in NewLogger.
    EXPECT_EQ(es[0].caller_skip, 1) << c.name;
    // The location travels inside the message, so it names the file of the call and not that of
    // the adapter.
    EXPECT_NE(es[0].caller_file.find("zapzeftlog_test.cpp"), std::string::npos) << c.name;
  }
}

TEST(ZapzeftlogTest, NamesAndWith) {
  auto rec = std::make_shared<structlog::Recorder>();
  auto l = NewLogger(rec);
  EXPECT_EQ(l->Name(), "");
  auto a = l->Named("A");
  EXPECT_EQ(a->Name(), "A");
  auto ab = a->Named("B");
  EXPECT_EQ(ab->Name(), "A.B");
  auto abc = ab->ResetNamed("C");
  EXPECT_EQ(abc->Name(), "A.B.C");
  auto w = abc->With("k", "v", "lone");
  // WithValues starts the new adapter with an empty name, whereas the chain before it had grown to
  // A.B.C.
  EXPECT_EQ(w->Name(), "");
  w->Info("hello", "x", 1);
  auto es = rec->Entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].logger_name, "A.B.C");  // the structured logger keeps its name
  // The lone value was paired up when With was called, so x=1 from the later Info stays a pair of
  // its own.
  EXPECT_EQ(es[0].PairTexts(), (Strings{"k=v", "EXTRA_ARG=lone", "x=1"}));
  EXPECT_TRUE(w->ImpliedArgs().empty());
}

TEST(ZapzeftlogTest, LevelQueries) {
  // The queries below reflect this threshold, because they ask the structured logger.
  auto rec = std::make_shared<structlog::Recorder>(Level::Warn);
  auto l = NewLogger(rec);
  EXPECT_FALSE(l->IsTrace());
  EXPECT_FALSE(l->IsDebug());
  EXPECT_FALSE(l->IsInfo());
  EXPECT_TRUE(l->IsWarn());
  EXPECT_TRUE(l->IsError());
  l->SetLevel(zeftlog::Level::Trace);
  EXPECT_EQ(l->GetLevel(), zeftlog::Level::NoLevel);
  EXPECT_FALSE(l->IsDebug());
  l->Info("dropped");
  l->Warn("kept");
  // Info is below the Warn threshold and stops at the Enabled check in Write, which leaves the
  // Warn entry.
  ASSERT_EQ(rec->Entries().size(), 1u);
}

TEST(ZapzeftlogTest, StandardLoggerLevels) {
  struct Case {
    // No value stands for null options, which StandardLevel handles apart from NoLevel, though
    // both end at Info.
    std::optional<zeftlog::Level> force;
    Level want;
  } cases[] = {{std::nullopt, Level::Info},         {zeftlog::Level::NoLevel, Level::Info},
               {zeftlog::Level::Trace, Level::Debug}, {zeftlog::Level::Debug, Level::Debug},
               {zeftlog::Level::Info, Level::Info},   {zeftlog::Level::Warn, Level::Warn},
               {zeftlog::Level::Error, Level::Error}, {zeftlog::Level::Off, Level::Info}};
  for (const auto& c : cases) {
    auto rec = std::make_shared<structlog::Recorder>();
    auto l = NewLogger(rec);
    zeftlog::StandardLoggerOptions o;
    if (c.force) o.ForceLevel = *c.force;
    o.InferLevels = true;  // not used: "[ERROR]" stays part of the line
    auto std = l->StandardLogger(c.force ? &o : nullptr);
    std->Print("[ERROR] a line");
    auto es = rec->Entries();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].level, c.want);
    EXPECT_EQ(es[0].message, "[ERROR] a line");
  }
  auto rec = std::make_shared<structlog::Recorder>();
  auto w = NewLogger(rec)->StandardWriter(nullptr);
  auto n = w->Write("discarded\n");
  ASSERT_TRUE(n.ok());
  // Nine letters and the newline: the full length is reported though nothing is recorded.
  EXPECT_EQ(*n, 10u);
  EXPECT_TRUE(rec->Entries().empty());
}

}  // namespace
}  // namespace servicesupport::zapzeftlog
