/*
 * Checks the text of status details, including their order and which ones are skipped. Real
 * messages are packed with Pack, while the faulty details are written by hand.
 */
#include "service-support/grpc/statusfmt/statusfmt.h"

#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"

namespace servicesupport::statusfmt {
namespace {

// Builds the URL form that DetailStrings takes apart: a prefix, a slash and the full message name.
base::StatusDetail Pack(const google::protobuf::Message& m) {
  return base::StatusDetail{"type.googleapis.com/" + m.GetDescriptor()->full_name(), m.SerializeAsString()};
}

TEST(StatusfmtTest, DetailStrings) {
  google::rpc::ErrorInfo info;
  info.set_reason("QUOTA");
  info.set_domain("example.com");
  google::rpc::BadRequest retry;
  auto* v = retry.add_field_violations();
  v->set_field("name");
  v->set_description("too long");
  // The bytes \x08\x01 are well-formed wire data, so that detail is skipped for its unknown type
  // alone. In \xff\xff both bytes announce a further one, so the field tag never ends and parsing
  // fails.
  struct Case {
    std::string name;
    std::vector<base::StatusDetail> details;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"two messages in order", {Pack(info), Pack(retry)},
       {"reason: \"QUOTA\" domain: \"example.com\"", "field_violations { field: \"name\" description: \"too long\" }"}},
      {"unknown type skipped", {{"type.googleapis.com/no.such.Type", "\x08\x01"}, Pack(retry)},
       {"field_violations { field: \"name\" description: \"too long\" }"}},
      {"bytes that do not parse skipped", {{"type.googleapis.com/google.rpc.ErrorInfo", "\xff\xff"}}, {}},
  };
  for (const auto& c : cases) {
    base::StatusError st(base::Code::NotFound, "m", c.details);
    EXPECT_EQ(DetailStrings(st), c.want) << c.name;
  }
}

}  // namespace
}  // namespace servicesupport::statusfmt
