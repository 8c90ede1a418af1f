#include "service-support/tracing/tracing.h"

#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"

namespace servicesupport::tracing {
namespace {

base::StatusDetail Pack(const google::protobuf::Message& m) {
  return base::StatusDetail{"type.googleapis.com/" + m.GetDescriptor()->full_name(), m.SerializeAsString()};
}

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
  EXPECT_TRUE(std::regex_search("id 0f8fad5b-d9cb-469f-a165-70867728950e here", UUIDPattern()));
  EXPECT_TRUE(std::regex_search("0F8FAD5B-D9CB-469F-A165-70867728950E", UUIDPattern()));
  EXPECT_FALSE(std::regex_search("0f8fad5b-d9cb-469f-a165-70867728950", UUIDPattern()));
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
  sc.trace_options = 1;
  EXPECT_FALSE(sc.IsEmpty());
}

}  // namespace
}  // namespace servicesupport::tracing
