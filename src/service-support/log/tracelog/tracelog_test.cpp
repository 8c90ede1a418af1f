/*
 * Logs one message through an annotated logger for two span contexts and compares the recorded
 * pair texts, which fixes both the decimal form of the identifiers and their order. The empty
 * context is checked on its own, by pointer equality with the base logger.
 */
#include "service-support/log/tracelog/tracelog.h"

#include <gtest/gtest.h>

#include "service-support/log/zapzeftlog/zapzeftlog.h"

namespace servicesupport::tracelog {
namespace {

TEST(TracelogTest, Annotate) {
  auto rec = std::make_shared<structlog::Recorder>();
  auto base = zapzeftlog::NewLogger(rec);
  EXPECT_EQ(Annotate(base, tracing::SpanContext{}), base);

  struct Case {
    std::string name;
    tracing::SpanContext sc;
    std::vector<std::string> want;
  };
  tracing::SpanContext a;
  // The byte before the last is worth 256; a little-endian reading would give 2 to the 48th
  // instead.
  a.span_id = {0, 0, 0, 0, 0, 0, 1, 0};
  tracing::SpanContext b;
  b.trace_id = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 42};
  b.span_id = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  b.trace_options = 3;
  Case cases[] = {
      {"span id 256", a, {"dd.span_id=256", "dd.trace_id=0", "trace_sampled=false"}},
      {"high bytes of the trace id ignored", b,
       {"dd.span_id=18446744073709551615", "dd.trace_id=42", "trace_sampled=true"}},
  };
  for (const auto& c : cases) {
    rec->Clear();
    Annotate(base, c.sc)->Info("m");
    auto es = rec->Entries();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].PairTexts(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace servicesupport::tracelog
