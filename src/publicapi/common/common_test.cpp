/*
 * Exercises the generated pagination, sorting and location messages through serialization round
 * trips and descriptor lookups. The first three tests check what survives the wire, and the last
 * checks that the expected files, messages and service are in the generated pool under their exact
 * names.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "quillmarn/cloud/common/pagination.pb.h"
#include "quillmarn/cloud/common/sorting.pb.h"
#include "quillmarn/cloud/location/location.pb.h"

namespace publicapi::common {
namespace {

// Unset fields take no space on the wire, so a request with nothing set is an empty string. The
// second half confirms that set values survive a round trip.
TEST(Pagination, EmptyRequestIsZeroBytes) {
  quillmarn::cloud::common::PaginationRequest r;
  EXPECT_EQ(r.SerializeAsString(), "");
  r.set_page_size(10);
  r.set_next_page_token("n");
  quillmarn::cloud::common::PaginationRequest back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.page_size(), 10u);
  EXPECT_EQ(back.next_page_token(), "n");
}

// Sort keys depend on their position, so b, a, b must come back as three entries, neither sorted
// nor merged.
TEST(Sorting, KeepsOrderAndDuplicates) {
  quillmarn::cloud::common::SortingRequest s;
  for (const char* k : {"b", "a", "b"}) s.add_order_by(k);
  quillmarn::cloud::common::SortingRequest back;
  ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
  ASSERT_EQ(back.order_by_size(), 3);
  EXPECT_EQ(back.order_by(0), "b");
  EXPECT_EQ(back.order_by(1), "a");
  EXPECT_EQ(back.order_by(2), "b");
}

// A tag is the field number shifted left by three, plus the wire type: 9 * 8 + 0 = 72 = 0x48,
// followed by the value 1. The parser accepts the field although PaginationResponse does not
// declare it, and writes the same two bytes back until they are discarded.
TEST(Pagination, UnknownFieldsKeptUntilDiscarded) {
  // field 9, varint 1
  std::string wire = std::string("\x48\x01", 2);
  quillmarn::cloud::common::PaginationResponse r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(r.SerializeAsString(), wire);
  r.DiscardUnknownFields();
  EXPECT_EQ(r.SerializeAsString(), "");
}

TEST(Registration, FilesAndTypes) {
  auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Touch the generated types so their files are linked in.
  quillmarn::cloud::location::Link link;
  quillmarn::cloud::common::SortingRequest sort;
  quillmarn::cloud::common::PaginationRequest page;
  for (const char* f : {"quillmarn/cloud/location/location.proto", "quillmarn/cloud/common/pagination.proto",
                        "quillmarn/cloud/common/sorting.proto"}) {
    EXPECT_NE(pool->FindFileByName(f), nullptr) << f;
  }
  for (const char* n : {"quillmarn.cloud.location.Location", "quillmarn.cloud.location.Region",
                        "quillmarn.cloud.location.Link", "quillmarn.cloud.common.PaginationRequest",
                        "quillmarn.cloud.common.PaginationResponse", "quillmarn.cloud.common.SortingRequest"}) {
    EXPECT_NE(pool->FindMessageTypeByName(n), nullptr) << n;
  }
  auto* l = pool->FindMessageTypeByName("quillmarn.cloud.location.Link");
  ASSERT_NE(l, nullptr);
  // field() takes a zero-based index in declaration order, not a field number, so this is the
  // second field declared.
  EXPECT_EQ(l->field(1)->name(), "id");
  EXPECT_EQ(l->FindFieldByName("organization_id"), nullptr);
  // The default JSON name would be organizationId. Keeping the underscore takes an explicit
  // json_name in the schema, and JSON clients depend on it.
  EXPECT_EQ(pool->FindMessageTypeByName("quillmarn.cloud.location.Location")->FindFieldByName("organization_id")->json_name(),
            "organization_id");
  EXPECT_NE(pool->FindServiceByName("quillmarn.cloud.common.SharedSortingRequest"), nullptr);
}

}  // namespace
}  // namespace publicapi::common
