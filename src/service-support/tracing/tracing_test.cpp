/*
 * Checks the mapping from errors to statuses, the UUID pattern on short and very long texts, and
 * the life of a span from start to export. The first two are tables of inputs and wanted results.
 * The span tests start real spans and read back what an in-scope exporter collected.
 */
#include "service-support/tracing/tracing.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "google/rpc/error_details.pb.h"

namespace servicesupport::tracing {
namespace {

base::StatusDetail Pack(const google::protobuf::Message& m) {
  return base::StatusDetail{"type.googleapis.com/" + m.GetDescriptor()->full_name(), m.SerializeAsString()};
}

// The wanted codes are the numeric RPC codes, such as 5 for NotFound and 13 for Internal. A detail
// that cannot be decoded leaves the bare message without a "Details" header, and a status wrapped
// by another error is still found, losing the wrapper's "calling: " prefix.
TEST(StatusFromErrTest, Table) {
  google::rpc::ErrorInfo d1;
  d1.set_reason("R1");
  google::rpc::ErrorInfo d2;
  d2.set_reason("R2");
  struct Case {
    std::string name;
    base::Error err;
    Status want;
  } cases[] = {
      {"none", nullptr, {0, ""}},
      {"plain error", base::New("boom"), {2, "boom"}},
      {"status without details", base::StatusErr(base::Code::NotFound, "m"), {5, "m"}},
      {"status with one detail", base::StatusErr(base::Code::NotFound, "m", {Pack(d1)}),
       {5, "m\nDetails:\n\n* reason: \"R1\""}},
      {"status with two details", base::StatusErr(base::Code::Internal, "m", {Pack(d1), Pack(d2)}),
       {13, "m\nDetails:\n\n* reason: \"R1\"\n* reason: \"R2\""}},
      {"undecodable detail only", base::StatusErr(base::Code::Aborted, "m", {{"type.googleapis.com/x.Y", "z"}}),
       {10, "m"}},
      {"wrapped status", base::Errorf("calling: %w", base::StatusErr(base::Code::Unavailable, "down")),
       {14, "down"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFromErr(c.err), c.want) << c.name;
}

TEST(UUIDPatternTest, Matches) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A mebibyte of "f" is made of hex digits only, so a UUID could begin at almost every position.
  // With "-ffff-ffff-ffff-" between two such runs, the last 8 and first 12 characters around the
  // middle complete a match, while the whole text is no match.
  const std::string mib(1 << 20, 'f');
  struct Case {
    std::string text;
    bool whole, inside;
  } cases[] = {
      {uuid, true, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true, true},
      {"0f8fad5b-D9CB-469f-A165-70867728950e", true, true},
      {"id " + uuid + " here", false, true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false, false},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", false, false},
      // Texts of any length are searched in time linear in them.
      {mib, false, false},
      {mib + "-ffff-ffff-ffff-" + mib, false, true},
      {mib + uuid, false, true},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters go into the failure text, which keeps a failing long case from
    // printing a mebibyte.
    EXPECT_EQ(re2::RE2::FullMatch(c.text, UUIDPattern()), c.whole) << c.text.substr(0, 60);
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, UUIDPattern()), c.inside) << c.text.substr(0, 60);
  }
}

TEST(SpanTest, ChildrenShareTheTraceAndNewTracesDiffer) {
  ScopedTestExporter ex;
  auto [ctx1, root] = StartSpan(base::Context(), "root");
  EXPECT_EQ(FromContext(ctx1), root);
  EXPECT_TRUE(root->Context().IsSampled());
  auto [ctx2, child] = StartSpan(ctx1, "child");
  EXPECT_EQ(child->Context().trace_id, root->Context().trace_id);
  EXPECT_NE(child->Context().span_id, root->Context().span_id);
  EXPECT_EQ(child->Data().parent_span_id, root->Context().span_id);
  EXPECT_FALSE(child->Data().has_remote_parent);
  auto [ctx3, other] = StartSpan(base::Context(), "other");
  EXPECT_NE(other->Context().trace_id, root->Context().trace_id);

  // A parent that arrives as bare identifiers must hand on its trace id like a local one;
  // has_remote_parent is what tells the two apart.
  SpanContext remote;
  remote.trace_id[15] = 7;
  remote.span_id[7] = 9;
  remote.trace_options = 1;
  auto [ctx4, fromRemote] = StartSpanWithRemoteParent(base::Context(), "remote", remote);
  EXPECT_EQ(fromRemote->Context().trace_id, remote.trace_id);
  EXPECT_TRUE(fromRemote->Data().has_remote_parent);

  child->AddAttributes({StringAttribute("k", "v"), Int64Attribute("n", 3)});
  child->SetStatus({5, "m"});
  child->End();
  // The second End must not export the span again, and a status set after End must not reach the
  // exported copy. Only the child has been ended when the spans are read, so exactly one is
  // expected, with status 5.
  child->End();
  child->SetStatus({1, "late"});
  auto spans = ex->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "child");
  EXPECT_EQ(spans[0].status, (Status{5, "m"}));
  EXPECT_EQ(spans[0].attributes, (std::vector<Attribute>{StringAttribute("k", "v"), Int64Attribute("n", 3)}));
}

TEST(SpanTest, EmptySpanContext) {
  EXPECT_TRUE(SpanContext{}.IsEmpty());
  SpanContext sc;
  // Both ids are left at their defaults, so the options alone must be enough to make a context
  // count as not empty.
  sc.trace_options = 1;
  EXPECT_FALSE(sc.IsEmpty());
}

}  // namespace
}  // namespace servicesupport::tracing
