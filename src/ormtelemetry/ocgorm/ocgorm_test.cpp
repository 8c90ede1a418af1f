/*
 * Checks the metric definitions against literal tables: names, kinds, units, descriptions, tags
 * and aggregations. Measures are fetched through their accessors, and views are compared by
 * position, so reordering the view list fails the test. The last part compares the ocgormv2 view
 * names with those of ocgorm.
 */
#include "ormtelemetry/ocgorm/ocgorm.h"

#include <gtest/gtest.h>

#include "ormtelemetry/ocgormv2/ocgormv2.h"

namespace ormtelemetry::ocgorm {
namespace {

// Names in the table leave out kPrefix, which the loop adds, so a change of the prefix alone does
// not break these cases.
TEST(OcgormTest, Measures) {
  struct Case {
    metrics::MeasurePtr m;
    std::string name;
    metrics::MeasureKind kind;
    std::string unit;
    // Empty means the loop skips the exact comparison, as it does for the two closed-connection
    // measures, whose texts are searched for a keyword below.
    std::string desc;
  } cases[] = {
      {MeasureCalls(), "client/calls", metrics::MeasureKind::Int64, "1", "Number of queries started"},
      {MeasureLatency(), "client/latency", metrics::MeasureKind::Float64, "ms", "The latency of calls in milliseconds"},
      {MeasureOpenConnections(), "connections/open", metrics::MeasureKind::Int64, "1",
       "Count of open connections in the pool"},
      {MeasureIdleConnections(), "connections/idle", metrics::MeasureKind::Int64, "1",
       "Count of idle connections in the pool"},
      {MeasureActiveConnections(), "connections/active", metrics::MeasureKind::Int64, "1",
       "Count of active connections in the pool"},
      {MeasureWaitCount(), "connections/wait_count", metrics::MeasureKind::Int64, "1",
       "The total number of connections waited for"},
      {MeasureWaitDuration(), "connections/wait_duration", metrics::MeasureKind::Float64, "ms",
       "The total time blocked waiting for a new connection"},
      {MeasureIdleClosed(), "connections/idle_closed", metrics::MeasureKind::Int64, "1", ""},
      {MeasureLifetimeClosed(), "connections/lifetime_closed", metrics::MeasureKind::Int64, "1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m->Name(), kPrefix + c.name);
    EXPECT_EQ(c.m->Kind(), c.kind) << c.name;
    EXPECT_EQ(c.m->Unit(), c.unit) << c.name;
    if (!c.desc.empty()) {
      EXPECT_EQ(c.m->Description(), c.desc) << c.name;
    }
  }
  // The two closed-connection texts differ only in their last words, so looking for "idle" and
  // "lifetime" catches a swap of the two.
  EXPECT_NE(MeasureIdleClosed()->Description().find("idle"), std::string::npos);
  EXPECT_NE(MeasureLifetimeClosed()->Description().find("lifetime"), std::string::npos);
  EXPECT_EQ(KeyQueryStart.Name(), "sql.query_start");
  EXPECT_EQ(KeyOperation.Name(), "sql.operation");
  EXPECT_EQ(KeyTable.Name(), "sql.table");
}

// Expected views in the order AllViews() must keep. For the two closed-connection views the wanted
// description is taken from the measure, which checks that view and measure agree and not what the
// text says.
TEST(OcgormTest, Views) {
  struct V {
    std::string name, desc;
    std::vector<std::string> keys;
    // Taken from the accessor, which returns the same static object on each call, so it can be
    // compared with the measure held by the view.
    metrics::MeasurePtr measure;
    metrics::AggregationType agg;
  } want[] = {
      {"client/latency", "The distribution of latencies of various calls in milliseconds",
       {"sql.operation", "sql.table"}, MeasureLatency(), metrics::AggregationType::Distribution},
      {"client/calls", "The number of various calls of methods", {"sql.operation", "sql.table"}, MeasureCalls(),
       metrics::AggregationType::Count},
      {"db/connections/open", "The number of open connections", {}, MeasureOpenConnections(),
       metrics::AggregationType::LastValue},
      {"db/connections/idle", "The number of idle connections", {}, MeasureIdleConnections(),
       metrics::AggregationType::LastValue},
      {"db/connections/active", "The number of active connections", {}, MeasureActiveConnections(),
       metrics::AggregationType::LastValue},
      {"db/connections/wait_count", "The total number of connections waited for", {}, MeasureWaitCount(),
       metrics::AggregationType::LastValue},
      {"db/connections/wait_duration", "The total time blocked waiting for a new connection", {},
       MeasureWaitDuration(), metrics::AggregationType::LastValue},
      {"db/connections/idle_closed_count", MeasureIdleClosed()->Description(), {}, MeasureIdleClosed(),
       metrics::AggregationType::LastValue},
      {"db/connections/lifetime_closed_count", MeasureLifetimeClosed()->Description(), {}, MeasureLifetimeClosed(),
       metrics::AggregationType::LastValue},
  };
  // Must be an ASSERT: the loop indexes nine entries, and a shorter list would be read out of
  // bounds.
  ASSERT_EQ(AllViews().size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    const auto& v = AllViews()[i];
    EXPECT_EQ(v.name, kPrefix + want[i].name);
    EXPECT_EQ(v.description, want[i].desc) << v.name;
    // Tag keys are reduced to their names so they can be compared with plain strings, order
    // included. A view without tags gives an empty list.
    std::vector<std::string> keys;
    for (const auto& k : v.tag_keys) keys.push_back(k.Name());
    EXPECT_EQ(keys, want[i].keys) << v.name;
    EXPECT_EQ(v.measure, want[i].measure) << v.name;
    EXPECT_EQ(v.aggregation.type, want[i].agg) << v.name;
  }
  // Position 0 is the latency view, the one with a distribution.
  const auto& b = AllViews()[0].aggregation.bounds;
  ASSERT_EQ(b.size(), 31u);
  EXPECT_EQ(b.front(), 0);
  // The first entry of the third row in the source table, after two rows of 11 bounds; a bound
  // added or dropped before it shifts this value.
  EXPECT_EQ(b[22], 2000);
  EXPECT_EQ(b.back(), 500000);

  // The second package lists the same nine views and has its own query-start key.
  ASSERT_EQ(ocgormv2::AllViews().size(), 9u);
  // Only the names are compared here; the other view fields were checked above through ocgorm.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(ocgormv2::AllViews()[i].name, AllViews()[i].name);
  EXPECT_EQ(ocgormv2::KeyQueryStart.Name(), "sql.query_start");
}

}  // namespace
}  // namespace ormtelemetry::ocgorm
