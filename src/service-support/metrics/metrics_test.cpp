/*
 * Pins the bucket bounds, the tag key names and limits, and what recording does to values and
 * tags. The recording tests hold a ScopedTestExporter, which is registered while the test runs and
 * collects what Record sends out. Measures stay in the process-wide registry after a test ends, so
 * the tests use different measure names.
 */
#include "service-support/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>

namespace servicesupport::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MetricsTest, DefaultDistributionBounds) {
  const auto& b = DefaultMillisecondsDistribution();
  std::vector<double> want{0,   0.001, 0.005, 0.01, 0.05, 0.1,   0.5,   1,     1.5,    2,      2.5,    5,
                           10,  25,    50,    100,  200,  400,   600,   800,   1000,   1500,   2500,   5000,
                           10000, 20000, 40000, 100000, 200000, 300000, 400000, 500000, 600000, 700000, 800000};
  EXPECT_EQ(b, want);
  EXPECT_EQ(b.size(), 35u);
}

TEST(MetricsTest, LongDistributionBounds) {
  const auto& b = LongMillisecondsDistribution();
  ASSERT_EQ(b.size(), 61u);
  std::vector<double> head(b.begin(), b.begin() + 8);
  EXPECT_EQ(head, (std::vector<double>{1000, 5000, 10000, 20000, 30000, 45000, 60000, 120000}));
  // 144 hours, or 6 days: 144 * 3600000 = 518400000. The last bound is 168 hours.
  EXPECT_EQ(b[b.size() - 2], 518400000);
  EXPECT_EQ(b.back(), 604800000);
  // Spot checks across the steps: 30 min, 35 min, 2 h, 3 h, 12 h, 14 h, 24 h, 36 h.
  for (double v : {1800000.0, 2100000.0, 7200000.0, 10800000.0, 43200000.0, 50400000.0, 86400000.0, 129600000.0}) {
    EXPECT_NE(std::find(b.begin(), b.end(), v), b.end()) << v;
  }
  // Strictly rising bounds also rule out a duplicate where one step size hands over to the next.
  for (size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1], b[i]) << i;
  EXPECT_EQ(LongMillisecondsAggregation().type, AggregationType::Distribution);
  EXPECT_EQ(LongMillisecondsAggregation().bounds, b);
  EXPECT_EQ(DefaultMillisecondsAggregation().bounds, DefaultMillisecondsDistribution());
}

TEST(MetricsTest, TagKeyNamesInOrder) {
  std::vector<std::string> names;
  for (const auto& k : AllTagKeys()) names.push_back(k.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"method", "quillmarn_product_name", "resource_type", "resource_provider",
                                             "resource_region", "cadence_workflow_name", "cadence_workflow_success",
                                             "cadence_workflow_completion_type"}));
}

TEST(MetricsTest, TagKeyValidation) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"method", true},       {"", false},          {std::string(255, 'a'), true},
               {std::string(256, 'a'), false}, {"caf\xc3\xa9", false}, {"a\tb", false}, {"a b~", true}};
  // Covers both sides of the 255 limit. A space and a tilde are the outermost characters accepted;
  // a tab and the bytes above 0x7e fail.
  for (const auto& c : cases) EXPECT_EQ(TagKey::New(c.name).ok(), c.ok) << c.name;
  // An invalid name gives the empty key here and no error; NewTagContext would refuse that key
  // later.
  EXPECT_TRUE(TagKey::MustNew("").empty());
}

TEST(MetricsTest, RecordLatencyDropsTheFraction) {
  ScopedTestExporter ex;
  auto m = Float64Measure("test/latency_ms", "latency", "ms");
  // One fixed now makes now - elapsed exact, so the expected values do not depend on how fast the
  // test runs.
  auto now = base::Clock::now();
  struct Case {
    base::Duration elapsed;
    double want;
  } cases[] = {{std::chrono::nanoseconds(1999900), 1}, {0ns, 0}, {999999ns, 0}, {1500ms, 1500}, {2h, 7200000}};
  auto ctx = *NewTagContext(base::Context(), {Upsert(KeyMethod, "Verify")});
  for (const auto& c : cases) {
    // Without this the rows of earlier cases would pile up and break the count of one.
    ex->Clear();
    RecordLatencyAt(ctx, m, now - c.elapsed, now);
    auto rows = ex->Rows("test/latency_ms");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, c.want);
    EXPECT_EQ(rows[0].tags, (TagMap{{"method", "Verify"}}));
  }
  // Against the real clock: a start 1.9999 ms ago records at least 1.
  ex->Clear();
  RecordLatency(base::Context(), m, base::Clock::now() - std::chrono::nanoseconds(1999900));
  auto rows = ex->Rows("test/latency_ms");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].value, 1);
}

TEST(MetricsTest, RecordWithInvalidTagValueRecordsNothing) {
  ScopedTestExporter ex;
  auto m = Int64Measure("test/count", "count", "1");
  EXPECT_TRUE(RecordWithTags(base::Context(), {Upsert(KeyMethod, "ok")}, {m->M(1.7)}).ok());
  EXPECT_FALSE(RecordWithTags(base::Context(), {Upsert(KeyMethod, "caf\xc3\xa9")}, {m->M(1)}).ok());
  // 256 characters, one over the limit. Both failing calls return before Record, so the single row
  // below is from the first call.
  EXPECT_FALSE(RecordWithTags(base::Context(), {Upsert(KeyMethod, std::string(256, 'x'))}, {m->M(1)}).ok());
  auto rows = ex->Rows("test/count");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, 1);  // integer measures drop the fraction
  EXPECT_EQ(Int64Measure("test/count", "other", "x"), m);  // one registration per name
  EXPECT_EQ(FindMeasure("test/count"), m);

  // A measure made outside the registry records nothing (and does not throw).
  Measure loose("test/loose", "", "1", MeasureKind::Int64);
  ex->Clear();
  // No shared_ptr owns loose, so M returns a null measure, which Export skips.
  Record(base::Context(), {loose.M(1)});
  // Ends at the null check in RecordLatencyAt.
  RecordLatency(base::Context(), nullptr, base::Clock::now());
  EXPECT_TRUE(ex->Rows().empty());
}

}  // namespace
}  // namespace servicesupport::metrics
