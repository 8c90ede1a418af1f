/*
 * Checks the registration order against the packages really linked into the test program, then
 * runs the UTF-8 search over a table of messages. Registration happens once per process, so each
 * registration test calls RegisterSchemas() itself and passes whether it runs first or later.
 * Order is judged by turning the registered list into a map from file name to index and comparing
 * indexes.
 */
#include "protoschema/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "protoschema/testing/forms.pb.h"

namespace protoschema {
namespace {

namespace pb = google::protobuf;

// emplace ignores a repeated name, so a list with duplicates gives a map smaller than the list.
// The first test relies on that.
std::map<std::string, size_t> Positions(const std::vector<const pb::FileDescriptor*>& files) {
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < files.size(); ++i) pos.emplace(files[i]->name(), i);
  return pos;
}

TEST(RegisterSchemas, EveryAnnouncedFileIsInThePoolAfterItsImports) {
  // A null error converts to false. The streamed part is evaluated only when the assertion fails,
  // so Message() is not called on a null error.
  ASSERT_FALSE(RegisterSchemas()) << RegisterSchemas().Message();
  auto files = RegisteredFiles();
  auto pos = Positions(files);
  ASSERT_EQ(pos.size(), files.size()) << "a file registered twice";

  std::set<std::string> announced;
  for (const Package& p : Packages()) {
    for (const std::string& f : p.files) {
      announced.insert(f);
      EXPECT_EQ(pos.count(f), 1u) << f << " of " << p.name;
      EXPECT_NE(pb::DescriptorPool::generated_pool()->FindFileByName(f), nullptr) << f;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const pb::FileDescriptor* fd = files[i];
    // Catches a file that was pulled in as an import of its own protobuf package although no
    // package lists it.
    EXPECT_EQ(announced.count(fd->name()), 1u) << fd->name() << " registered without being announced";
    for (int d = 0; d < fd->dependency_count(); ++d) {
      auto it = pos.find(fd->dependency(d)->name());
      ASSERT_NE(it, pos.end()) << fd->name() << " imports unregistered " << fd->dependency(d)->name();
      // A strictly smaller index means the import was registered first.
      EXPECT_LT(it->second, i) << fd->name() << " registered before its import " << fd->dependency(d)->name();
    }
  }
}

TEST(RegisterSchemas, StagesRegisterInOrder) {
  ASSERT_FALSE(RegisterSchemas());
  auto pos = Positions(RegisteredFiles());
  // Well-known before the annotations, annotations before location and
  // paging, those before identity, identity before secrets, and the served
  // protocols last.
  std::vector<std::vector<std::string>> groups = {
      {"google/protobuf/descriptor.proto", "google/protobuf/timestamp.proto"},
      {"google/api/annotations.proto", "google/api/httpbody.proto", "google/rpc/status.proto",
       "protoc-gen-openapiv2/options/annotations.proto", "protoc-gen-swagger/options/annotations.proto"},
      {"quillmarn/cloud/common/pagination.proto", "quillmarn/cloud/internal/location/location.proto"},
      {"quillmarn/cloud/internal/iam/iam.proto", "quillmarn/cloud/internal/iam/user_principals.proto"},
      {"quillmarn/cloud/internal/secrets/principals.proto"},
      {"quillmarn/cloud/extensions/credentials/credentials.proto"},
  };
  std::vector<Stage> stages;
  for (const Package& p : Packages()) stages.push_back(p.stage);
  EXPECT_TRUE(std::is_sorted(stages.begin(), stages.end()));
  // Comparing neighbouring groups is enough: if every file of group 0 precedes every file of group
  // 1, and those precede group 2, then group 0 precedes group 2 as well.
  for (size_t g = 0; g + 1 < groups.size(); ++g) {
    for (const auto& earlier : groups[g]) {
      // Checked before indexing, because operator[] would insert a missing name at position 0 and
      // make the comparison below meaningless.
      ASSERT_EQ(pos.count(earlier), 1u) << earlier;
      for (const auto& later : groups[g + 1]) {
        ASSERT_EQ(pos.count(later), 1u) << later;
        EXPECT_LT(pos[earlier], pos[later]) << earlier << " vs " << later;
      }
    }
  }
}

TEST(RegisterSchemas, SecondCallChangesNothing) {
  ASSERT_FALSE(RegisterSchemas());
  auto first = RegisteredFiles();
  ASSERT_FALSE(RegisterSchemas());
  // Compares descriptor pointers and their order, so an appended duplicate would fail as well as a
  // changed order.
  EXPECT_EQ(RegisteredFiles(), first);
}

TEST(RegisterSchemas, SymbolsOfEveryStageResolve) {
  ASSERT_FALSE(RegisterSchemas());
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const char* sym : {"google.api.HttpRule", "google.api.HttpBody", "google.rpc.Status",
                          "grpc.gateway.protoc_gen_openapiv2.options.SecurityScheme",
                          "quillmarn.cloud.common.PaginationRequest", "quillmarn.cloud.internal.iam.Principal",
                          "quillmarn.cloud.extensions.credentials.CredentialLifecycleService"}) {
    EXPECT_NE(pool->FindFileContainingSymbol(sym), nullptr) << sym;
  }
  const pb::FieldDescriptor* http = pool->FindExtensionByName("google.api.http");
  ASSERT_NE(http, nullptr);
  // The number identifies the option in serialized descriptors, so a different one would leave
  // existing options unread.
  EXPECT_EQ(http->number(), 72295728);
  EXPECT_EQ(http->containing_type()->full_name(), "google.protobuf.MethodOptions");
  const pb::FieldDescriptor* swagger =
      pool->FindExtensionByName("grpc.gateway.protoc_gen_openapiv2.options.openapiv2_swagger");
  ASSERT_NE(swagger, nullptr);
  EXPECT_EQ(swagger->number(), 1042);
  EXPECT_EQ(swagger->containing_type()->full_name(), "google.protobuf.FileOptions");
  // The older import path re-exports that one declaration.
  const pb::FileDescriptor* older = pool->FindFileByName("protoc-gen-swagger/options/annotations.proto");
  ASSERT_NE(older, nullptr);
  ASSERT_EQ(older->public_dependency_count(), 1);
  // Pointer equality shows that both import paths lead to one file object in the pool, not to two
  // equal declarations.
  EXPECT_EQ(older->public_dependency(0), swagger->file());
}

}  // namespace
// Text that is not UTF-8 is found wherever it sits: in the message, a
// nested message, a repeated field or a map's key or value.
TEST(FindInvalidUTF8, FindsTheFieldWhereverItSits) {
  using protoschema::testing::Record;
  // set fills an empty Record, and field is the full name of the descriptor the search should
  // return.
  struct Case {
    const char* what;
    std::function<void(Record&)> set;
    const char* field;  // nullptr: none
  };
  // 0xC3 opens a two-byte sequence and needs a byte from 0x80 to 0xBF next, but '(' is 0x28. The
  // '(' also ends the hex escape, which would otherwise take the 'b' as a further digit. The valid
  // case uses the same lead byte followed by 0xA9.
  const std::string bad = "a\xc3(b";
  // The list case puts an empty item before the bad one, so a search that stopped at the first
  // element would miss it.
  const Case cases[] = {
      {"valid text", [](Record& r) { r.set_id("caf\xc3\xa9"); r.add_group_ids("x"); }, nullptr},
      {"a field", [&](Record& r) { r.set_id(bad); }, "protoschema.testing.Record.id"},
      {"a repeated field", [&](Record& r) { r.add_group_ids("ok"); r.add_group_ids(bad); },
       "protoschema.testing.Record.group_ids"},
      {"a map key", [&](Record& r) { (*r.mutable_labels())[bad] = "v"; }, "protoschema.testing.Record.LabelsEntry.key"},
      {"a map value", [&](Record& r) { (*r.mutable_labels())["k"] = bad; },
       "protoschema.testing.Record.LabelsEntry.value"},
      {"a nested message", [&](Record& r) { r.mutable_group()->mutable_group()->mutable_item()->set_name(bad); },
       "protoschema.testing.Item.name"},
      {"a list of messages", [&](Record& r) { r.add_items(); r.add_items()->set_name(bad); },
       "protoschema.testing.Item.name"},
      {"a Struct", [&](Record& r) { (*r.mutable_extra()->mutable_fields())["k"].set_string_value(bad); },
       "google.protobuf.Value.string_value"},
  };
  for (const Case& c : cases) {
    Record r;
    c.set(r);
    const google::protobuf::FieldDescriptor* f = protoschema::FindInvalidUTF8(r);
    if (!c.field) {
      EXPECT_EQ(f, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.what;
    // The name is that of the field's declaring message, not a path from Record: text three
    // messages down is reported as Item.name.
    EXPECT_EQ(f->full_name(), c.field) << c.what;
  }
}

}  // namespace protoschema
