// Checks the registered descriptors of the secrets schema files against the
// expected shape in testdata/schema_table.txt: every file's imports, every
// message and enum with its nesting and declaration order, and every field's
// number, type, label, JSON name and oneof.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "protoschema/registry.h"
#include "secrets-schema/testing/link_all.h"

namespace {

namespace pb = google::protobuf;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Must stay an array and not become a pointer: the declaration-order check uses sizeof on it,
// which is 33, the 32 characters plus the terminating zero, to skip the package and the dot after
// it in a full name.
constexpr char kPackage[] = "quillmarn.cloud.internal.secrets";

// One field line of the table: name, number and type are required words, the modifier and the
// json= word are optional. An empty json means that the derived camel-case name is expected, and
// map fields keep mod empty.
struct FieldRow {
  std::string name;
  int number = 0;
  std::string type;
  std::string mod;  // "", "repeated", "optional" or "oneof=<name>"
  std::string json;
};

struct MessageRow {
  std::string name;  // dotted below the package
  // Reserved numbers first, one decimal string per number, then reserved names; CheckMessage
  // builds its list in that order and compares the two as whole vectors.
  std::vector<std::string> reserved;
  std::vector<FieldRow> fields;
};

struct EnumRow {
  std::string name;
  std::vector<std::pair<std::string, int>> values;
};

struct RpcRow {
  std::vector<std::string> words;  // method, request, response, then the HTTP bindings
};

struct FileRow {
  std::string name;
  std::vector<std::string> imports;
  std::string service;
  std::vector<RpcRow> rpcs;
  std::vector<std::string> order;  // "m:<name>" / "e:<name>" in table order
  std::vector<MessageRow> messages;
  std::vector<EnumRow> enums;
};

// Reads the table one line at a time, split at white space, so no value can hold a space. Lines
// belong to the last file line above them, and field and reserved lines to the last message line,
// so the parent must come first for back() to be valid. A table that cannot be opened gives an
// empty result, not an error; the caller's count check catches it.
std::vector<FileRow> LoadTable() {
  std::ifstream in(std::string(TRESK_SOURCE_DIR) + "/src/secrets-schema/testdata/schema_table.txt");
  std::vector<FileRow> files;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ws(line);
    std::vector<std::string> w;
    for (std::string s; ws >> s;) w.push_back(s);
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "file") {
      files.push_back(FileRow{w[1], {}, {}, {}, {}, {}, {}});
    } else if (w[0] == "service") {
      files.back().service = w[1];
    } else if (w[0] == "rpc") {
      // Without the keyword, the method is word 0, the request 1, the response 2, and the HTTP
      // bindings start at 3, which are the positions CheckService reads.
      files.back().rpcs.push_back(RpcRow{std::vector<std::string>(w.begin() + 1, w.end())});
    } else if (w[0] == "import") {
      files.back().imports.push_back(w[1]);
    } else if (w[0] == "enum") {
      EnumRow e{w[1], {}};
      for (size_t i = 2; i < w.size(); ++i) {
        auto eq = w[i].find('=');
        e.values.emplace_back(w[i].substr(0, eq), std::stoi(w[i].substr(eq + 1)));
      }
      // Enums and messages go into separate vectors, so this shared list is what keeps their order
      // relative to each other.
      files.back().order.push_back("e:" + e.name);
      files.back().enums.push_back(e);
    } else if (w[0] == "message") {
      files.back().order.push_back("m:" + w[1]);
      files.back().messages.push_back(MessageRow{w[1], {}, {}});
    } else if (w[0] == "reserved") {
      files.back().messages.back().reserved.assign(w.begin() + 1, w.end());
    } else {
      // A first word that is none of the keywords above is a field name. For example "app_name 2
      // string json=appName" gives name app_name, number 2, type string and json appName, with mod
      // left empty.
      FieldRow f{w[0], std::stoi(w[1]), w[2], "", ""};
      for (size_t i = 3; i < w.size(); ++i) {
        if (w[i].rfind("json=", 0) == 0) {
          f.json = w[i].substr(5);
        } else {
          f.mod = w[i];
        }
      }
      files.back().messages.back().fields.push_back(f);
    }
  }
  return files;
}

// The JSON name protoc derives from a field name.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
    } else {
      // An underscore is dropped and raises the next character if that is a lower-case letter:
      // secret_name becomes secretName. Another character after it, such as a digit, is kept as it
      // is and still clears the flag, so a_1b becomes a1b.
      out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      up = false;
    }
  }
  return out;
}

// Turns a short type name of the table into a full one. The aliases cover types from other
// packages and win over the default, which puts the name below kPackage: Gateway.Status becomes
// quillmarn.cloud.internal.secrets.Gateway.Status. A new foreign type used in the table needs an
// entry here.
std::string FullTypeName(const std::string& t) {
  static const std::map<std::string, std::string> kAlias = {
      {"Timestamp", "google.protobuf.Timestamp"},
      {"Duration", "google.protobuf.Duration"},
      {"Struct", "google.protobuf.Struct"},
      {"Location", "quillmarn.cloud.internal.location.Location"},
      {"PaginationRequest", "quillmarn.cloud.common.PaginationRequest"},
      {"PaginationResponse", "quillmarn.cloud.common.PaginationResponse"},
      {"Link", "quillmarn.cloud.internal.location.Link"},
      {"Empty", "google.protobuf.Empty"},
      {"HttpBody", "google.api.HttpBody"},
  };
  auto it = kAlias.find(t);
  if (it != kAlias.end()) return it->second;
  return std::string(kPackage) + "." + t;
}

// Describes a field's type as the table writes it, with full names.
std::string TypeOf(const FieldDescriptor* f) {
  // The kind is part of the text so that a message and an enum cannot compare equal; scalars give
  // the plain proto name, such as string. ExpectedType must produce the same forms.
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return "message:" + f->message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return "enum:" + f->enum_type()->full_name();
    default:
      return f->type_name();
  }
}

// The table does not tell messages from enums, so the pool decides: a name it knows as an enum
// gets the enum prefix, and whatever is left is taken for a message. A misspelt type name
// therefore shows up as a mismatch against TypeOf and not as a lookup error.
std::string ExpectedType(const std::string& t, const DescriptorPool* pool) {
  static const std::vector<std::string> kScalars = {"string", "bool",    "int32",  "int64",  "uint32",
                                                    "uint64", "double",  "float",  "bytes",  "sint32",
                                                    "sint64", "fixed32", "fixed64"};
  for (const auto& s : kScalars) {
    if (t == s) return s;
  }
  std::string full = FullTypeName(t);
  if (pool->FindEnumTypeByName(full)) return "enum:" + full;
  return "message:" + full;
}

// Compares one field with its table row. The ASSERT macros leave only this function, so a failure
// here does not stop the checks of the fields that follow.
void CheckField(const FieldRow& want, const FieldDescriptor* f, const DescriptorPool* pool) {
  SCOPED_TRACE(f->full_name());
  EXPECT_EQ(f->name(), want.name);
  EXPECT_EQ(f->number(), want.number);
  EXPECT_EQ(f->json_name(), want.json.empty() ? LowerCamel(want.name) : want.json);
  if (want.type.rfind("map<", 0) == 0) {
    ASSERT_TRUE(f->is_map());
    // For map<string,int32> the comma is at index 10 and the length is 17: the key is the 6
    // characters from index 4, the value the 5 (17 - 10 - 2) from index 11, leaving out the
    // closing bracket.
    auto comma = want.type.find(',');
    std::string k = want.type.substr(4, comma - 4);
    std::string v = want.type.substr(comma + 1, want.type.size() - comma - 2);
    const Descriptor* entry = f->message_type();
    EXPECT_EQ(entry->containing_type(), f->containing_type());
    EXPECT_EQ(TypeOf(entry->map_key()), ExpectedType(k, pool));
    EXPECT_EQ(TypeOf(entry->map_value()), ExpectedType(v, pool));
    EXPECT_EQ(want.mod, "");
    // Returning here is needed because is_repeated() is true for a map field, which would fail the
    // label check below, where mod is empty.
    return;
  }
  EXPECT_FALSE(f->is_map());
  EXPECT_EQ(TypeOf(f), ExpectedType(want.type, pool));
  EXPECT_EQ(f->is_repeated(), want.mod == "repeated");
  // This is null for the synthetic oneof that proto3 makes for an optional field, so a row marked
  // optional passes the null check below and is tested through containing_oneof() instead.
  const auto* real = f->real_containing_oneof();
  if (want.mod.rfind("oneof=", 0) == 0) {
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->name(), want.mod.substr(6));
  } else {
    EXPECT_EQ(real, nullptr);
  }
  if (want.mod == "optional") {
    EXPECT_TRUE(f->has_optional_keyword());
    ASSERT_NE(f->containing_oneof(), nullptr);
    EXPECT_EQ(f->containing_oneof()->name(), "_" + want.name);
  } else {
    EXPECT_FALSE(f->has_optional_keyword());
  }
}

void CheckMessage(const MessageRow& want, const Descriptor* d, const DescriptorPool* pool) {
  SCOPED_TRACE(d->full_name());
  // The count must match before the loop, which uses the same index for the row and the
  // descriptor; the table therefore lists fields in declaration order.
  ASSERT_EQ(d->field_count(), static_cast<int>(want.fields.size()));
  for (int i = 0; i < d->field_count(); ++i) CheckField(want.fields[static_cast<size_t>(i)], d->field(i), pool);
  std::vector<std::string> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    const auto* r = d->reserved_range(i);
    // The end of a message's reserved range is exclusive: reserved 4 to 6 is stored as start 4,
    // end 7 and gives "4", "5", "6".
    for (int n = r->start; n < r->end; ++n) reserved.push_back(std::to_string(n));
  }
  for (int i = 0; i < d->reserved_name_count(); ++i) reserved.push_back(d->reserved_name(i));
  EXPECT_EQ(reserved, want.reserved);
  // Real oneofs come first, then the synthetic ones of the optional fields.
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    if (i < d->real_oneof_decl_count()) {
      EXPECT_FALSE(d->oneof_decl(i)->is_synthetic());
    } else {
      EXPECT_TRUE(d->oneof_decl(i)->is_synthetic());
    }
  }
  EXPECT_EQ(d->extension_count(), 0);
  EXPECT_FALSE(d->options().map_entry());
}

void CheckEnum(const EnumRow& want, const EnumDescriptor* e) {
  SCOPED_TRACE(e->full_name());
  // Checked first because the loop indexes want.values by the descriptor's count. Comparing by
  // position also catches values that were reordered without a change of name or number.
  ASSERT_EQ(e->value_count(), static_cast<int>(want.values.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->name(), want.values[static_cast<size_t>(i)].first);
    EXPECT_EQ(e->value(i)->number(), want.values[static_cast<size_t>(i)].second);
  }
}

// Lists a scope's declarations as the table does: enums and messages with
// their dotted names, map entries left out (they follow from the map fields).
void Declarations(const Descriptor* d, const std::string& prefix, std::vector<std::string>* nested) {
  // Adds only the direct children of d, enums ahead of messages; the caller walks the deeper
  // levels. The prefix already ends in a dot, so "SyncConfig.Gitlab." and Scope give
  // e:SyncConfig.Gitlab.Scope.
  for (int i = 0; i < d->enum_type_count(); ++i) nested->push_back("e:" + prefix + d->enum_type(i)->name());
  for (int i = 0; i < d->nested_type_count(); ++i) {
    const Descriptor* n = d->nested_type(i);
    if (n->options().map_entry()) continue;
    nested->push_back("m:" + prefix + n->name());
  }
}

// One binding of an HTTP rule as the table writes it: "<VERB> <path> [body=*]".
std::vector<std::string> Binding(const google::api::HttpRule& r) {
  std::vector<std::string> out;
  switch (r.pattern_case()) {
    case google::api::HttpRule::kGet:
      out = {"GET", r.get()};
      break;
    case google::api::HttpRule::kPost:
      out = {"POST", r.post()};
      break;
    case google::api::HttpRule::kPut:
      out = {"PUT", r.put()};
      break;
    case google::api::HttpRule::kDelete:
      out = {"DELETE", r.delete_()};
      break;
    case google::api::HttpRule::kPatch:
      out = {"PATCH", r.patch()};
      break;
    default:
      // Reached for a custom verb or a rule with no pattern. The empty path cannot equal a word of
      // the table, since those are split at white space and are never empty, so such a rule fails
      // the comparison.
      out = {"?", ""};
  }
  if (!r.body().empty()) out.push_back("body=" + r.body());
  return out;
}

// A file row without a service line requires a file with no service; otherwise exactly one service
// is expected, and its methods are compared by position with the rpc rows.
void CheckService(const FileRow& want, const FileDescriptor* fd) {
  if (want.service.empty()) {
    EXPECT_EQ(fd->service_count(), 0);
    return;
  }
  ASSERT_EQ(fd->service_count(), 1);
  const auto* svc = fd->service(0);
  EXPECT_EQ(svc->full_name(), std::string(kPackage) + "." + want.service);
  EXPECT_FALSE(svc->options().ByteSizeLong());
  ASSERT_EQ(svc->method_count(), static_cast<int>(want.rpcs.size()));
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    const auto& w = want.rpcs[static_cast<size_t>(i)].words;
    SCOPED_TRACE(m->full_name());
    EXPECT_EQ(m->name(), w[0]);
    EXPECT_EQ(m->input_type()->full_name(), FullTypeName(w[1]));
    EXPECT_EQ(m->output_type()->full_name(), FullTypeName(w[2]));
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    // Every method has an options record; those without a rule hold nothing.
    pb::MethodDescriptorProto proto;
    m->CopyTo(&proto);
    // options() returns a default record when none was written, so the copy is needed to tell an
    // empty options record from a missing one.
    EXPECT_TRUE(proto.has_options());
    std::vector<std::string> got;
    if (m->options().HasExtension(google::api::http)) {
      const auto& rule = m->options().GetExtension(google::api::http);
      auto b = Binding(rule);
      got.insert(got.end(), b.begin(), b.end());
      for (const auto& extra : rule.additional_bindings()) {
        b = Binding(extra);
        // The plus sign separates an additional binding from the main one: a GET rule with one
        // extra GET binding gives the words GET, path, +GET, path.
        b[0] = "+" + b[0];
        got.insert(got.end(), b.begin(), b.end());
      }
    } else {
      EXPECT_EQ(m->options().ByteSizeLong(), 0u);
    }
    // A row needs at least three words for this range; with exactly three it is empty, which is
    // what a method without a rule must give.
    EXPECT_EQ(got, std::vector<std::string>(w.begin() + 3, w.end()));
  }
}

TEST(SchemaTable, RegisteredDescriptorsMatchTheTable) {
  secretsschema::testing::LinkAll();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  auto files = LoadTable();
  // LoadTable reports no failure, so this count is also what stops the test from passing on a
  // missing or empty table.
  ASSERT_EQ(files.size(), 16u);
  for (const auto& want : files) {
    SCOPED_TRACE(want.name);
    const FileDescriptor* fd = pool->FindFileByName("quillmarn/cloud/internal/secrets/" + want.name + ".proto");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), kPackage);
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    CheckService(want, fd);
    EXPECT_EQ(fd->extension_count(), 0);
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);

    // Declaration order: the file's top-level enums and messages, then the
    // nested declarations of each message, depth first, as the table lists them.
    std::vector<std::string> got;
    for (int i = 0; i < fd->enum_type_count(); ++i) got.push_back("e:" + fd->enum_type(i)->name());
    for (int i = 0; i < fd->message_type_count(); ++i) got.push_back("m:" + fd->message_type(i)->name());
    std::vector<const Descriptor*> walk;
    for (int i = 0; i < fd->message_type_count(); ++i) walk.push_back(fd->message_type(i));
    // The list grows while it is read, so the loop uses an index: push_back may move the elements
    // and break an iterator. Messages of one level are visited before the level below, because
    // children are added at the end.
    for (size_t i = 0; i < walk.size(); ++i) {
      const Descriptor* d = walk[i];
      // For quillmarn.cloud.internal.secrets.SyncConfig the cut at 33 leaves SyncConfig, and the
      // prefix becomes "SyncConfig.".
      std::string prefix = d->full_name().substr(sizeof(kPackage)) + ".";
      Declarations(d, prefix, &got);
      for (int j = 0; j < d->nested_type_count(); ++j) {
        if (!d->nested_type(j)->options().map_entry()) walk.push_back(d->nested_type(j));
      }
    }
    std::vector<std::string> expect_top, expect_nested;
    for (const auto& o : want.order) {
      (o.find('.') == std::string::npos ? expect_top : expect_nested).push_back(o);
    }
    // Top-level enums are declared ahead of the messages in every file here.
    std::vector<std::string> expect;
    // A file descriptor holds enums and messages in separate lists, so the order between the two
    // kinds is lost in got. The two loops bring the table's top-level names into the same form,
    // enums first, without changing the order within a kind.
    for (const auto& o : expect_top) {
      if (o[0] == 'e') expect.push_back(o);
    }
    for (const auto& o : expect_top) {
      if (o[0] == 'm') expect.push_back(o);
    }
    expect.insert(expect.end(), expect_nested.begin(), expect_nested.end());
    EXPECT_EQ(got, expect);

    for (const auto& m : want.messages) {
      const Descriptor* d = pool->FindMessageTypeByName(std::string(kPackage) + "." + m.name);
      ASSERT_NE(d, nullptr) << m.name;
      EXPECT_EQ(d->file(), fd);
      CheckMessage(m, d, pool);
    }
    for (const auto& e : want.enums) {
      const EnumDescriptor* d = pool->FindEnumTypeByName(std::string(kPackage) + "." + e.name);
      ASSERT_NE(d, nullptr) << e.name;
      EXPECT_EQ(d->file(), fd);
      CheckEnum(e, d);
    }
  }
}

// The per-file counts of enums and messages, map entries included, in the
// flattened order the generated info tables use.
TEST(SchemaTable, EnumAndMessageCountsPerFile) {
  secretsschema::testing::LinkAll();
  struct Count {
    const char* file;
    int enums;
    int messages;
  };
  const Count kCounts[] = {
      {"apps", 0, 1},          {"appsecrets", 0, 15},       {"billing", 1, 0},  {"dynamic_secrets", 0, 14},
      {"gateways", 1, 3},      {"installations", 1, 6},     {"integrations", 3, 34}, {"principals", 0, 1},
      {"providers", 0, 3},     {"quotas", 0, 1},            {"rotating_secrets", 0, 62}, {"rotation", 1, 3},
      {"secrets", 3, 123},     {"swagger_description", 0, 0}, {"syncs", 1, 11}, {"usages", 0, 1},
  };
  for (const auto& c : kCounts) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(
        std::string("quillmarn/cloud/internal/secrets/") + c.file + ".proto");
    ASSERT_NE(fd, nullptr);
    int enums = fd->enum_type_count();
    int messages = 0;
    std::vector<const Descriptor*> walk;
    for (int i = 0; i < fd->message_type_count(); ++i) walk.push_back(fd->message_type(i));
    for (size_t i = 0; i < walk.size(); ++i) {
      ++messages;
      enums += walk[i]->enum_type_count();
      // Map entries stay in the walk, unlike in the test above, because the expected counts
      // include them.
      for (int j = 0; j < walk[i]->nested_type_count(); ++j) walk.push_back(walk[i]->nested_type(j));
    }
    EXPECT_EQ(enums, c.enums);
    EXPECT_EQ(messages, c.messages);
  }
}

// The info-table order of the syncs file and the index paths of its nested types.
TEST(SchemaTable, SyncsIndexPaths) {
  secretsschema::testing::LinkAll();
  const auto* pool = DescriptorPool::generated_pool();
  const Descriptor* gitlab = pool->FindMessageTypeByName("quillmarn.cloud.internal.secrets.SyncConfig.Gitlab");
  ASSERT_NE(gitlab, nullptr);
  // index() is the position within the direct parent, so SyncConfig is the second message of its
  // file, Gitlab the first message inside it and Scope the first enum inside Gitlab.
  EXPECT_EQ(gitlab->containing_type()->index(), 1);
  EXPECT_EQ(gitlab->index(), 0);
  const EnumDescriptor* scope = pool->FindEnumTypeByName("quillmarn.cloud.internal.secrets.SyncConfig.Gitlab.Scope");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->index(), 0);
  EXPECT_EQ(pool->FindMessageTypeByName("quillmarn.cloud.internal.secrets.DeleteSyncResponse")->index(), 9);
}

// At start the files register in the order of their names, each after the
// files of this package that it imports.
TEST(SchemaTable, RegistrationOrder) {
  ASSERT_FALSE(protoschema::RegisterSchemas());
  std::vector<std::string> order;
  const std::string prefix = "quillmarn/cloud/internal/secrets/";
  for (const auto* f : protoschema::RegisteredFiles()) {
    if (f->name().rfind(prefix, 0) == 0) order.push_back(f->name().substr(prefix.size()));
  }
  // By name alone rotating_secrets would come before rotation, and secrets before syncs and
  // usages; the dependency rule puts the imported files first.
  const std::vector<std::string> want = {
      "principals.proto", "apps.proto",      "appsecrets.proto",       "billing.proto",
      "dynamic_secrets.proto", "gateways.proto", "installations.proto", "integrations.proto",
      "providers.proto",  "quotas.proto",    "rotation.proto",         "rotating_secrets.proto",
      "usages.proto",     "syncs.proto",     "secrets.proto",          "swagger_description.proto",
  };
  EXPECT_EQ(order, want);
}

TEST(SchemaTable, OpenApiDocumentOptions) {
  const auto* fd =
      DescriptorPool::generated_pool()->FindFileByName("quillmarn/cloud/internal/secrets/swagger_description.proto");
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->message_type_count() + fd->enum_type_count() + fd->service_count(), 0);
  namespace oa = grpc::gateway::protoc_gen_openapiv2::options;
  ASSERT_TRUE(fd->options().HasExtension(oa::openapiv2_swagger));
  const oa::Swagger& doc = fd->options().GetExtension(oa::openapiv2_swagger);
  EXPECT_EQ(doc.info().title(), "Internal - Quillmarn Cloud Platform Tresk Secrets");
  EXPECT_EQ(doc.info().description(), "Internal API for managing Secrets on Cloud Services.");
  EXPECT_EQ(doc.info().version(), "2023-06-13");
  EXPECT_FALSE(doc.host().empty());
  ASSERT_EQ(doc.security_definitions().security().size(), 1u);
  // The key bearer links this definition to the security requirement checked at the end, which
  // must use the same name to select it.
  const auto& bearer = doc.security_definitions().security().at("bearer");
  EXPECT_EQ(bearer.type(), oa::SecurityScheme::TYPE_API_KEY);
  EXPECT_EQ(bearer.in(), oa::SecurityScheme::IN_HEADER);
  EXPECT_EQ(bearer.name(), "Authorization");
  EXPECT_EQ(bearer.description(), "Authentication token, prefixed by Bearer: Bearer <token>");
  ASSERT_EQ(doc.security_size(), 1);
  ASSERT_EQ(doc.security(0).security_requirement().size(), 1u);
  EXPECT_EQ(doc.security(0).security_requirement().at("bearer").scope_size(), 0);
}

}  // namespace

namespace {

// The schema compiler's own output for the secrets files (a descriptor set
// written by protoc from the same sources), by file name.
std::map<std::string, pb::FileDescriptorProto> CompilerOutput(const std::vector<std::string>& files) {
  const std::string src = std::string(TRESK_SOURCE_DIR) + "/src/";
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/schema_set_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/set.pb";
  // Needs protoc at this path and the well-known types below /usr/include. The file names added
  // next are relative to the -I roots, which makes the names in the set equal to those in the
  // pool.
  std::string cmd = "/usr/bin/protoc -I" + src + "secrets-schema/proto -I" + src + "location/proto -I" + src +
                    "publicapi/common/proto -I" + src + "googleapis -I/usr/include --descriptor_set_out=" + out;
  for (const std::string& f : files) cmd += " " + f;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  pb::FileDescriptorSet set;
  EXPECT_TRUE(set.ParseFromString(bytes.str()));
  std::filesystem::remove_all(dir);
  std::map<std::string, pb::FileDescriptorProto> by_name;
  for (const pb::FileDescriptorProto& f : set.file()) by_name[f.name()] = f;
  return by_name;
}

// Counts the fields that carry a JSON name, at each nesting depth. Map entries are nested types in
// a descriptor proto, so their key and value fields count as well.
int JSONNames(const pb::DescriptorProto& m) {
  int n = 0;
  for (const auto& f : m.field()) n += f.has_json_name() ? 1 : 0;
  for (const auto& nested : m.nested_type()) n += JSONNames(nested);
  return n;
}

}  // namespace

// What the program registers and serves (by gRPC reflection) is each file as
// the compiler wrote it, JSON names of every field included.
TEST(SchemaTable, FilesAreAsTheCompilerWroteThem) {
  ASSERT_FALSE(protoschema::RegisterSchemas());
  std::vector<std::string> files;
  for (const FileDescriptor* fd : protoschema::RegisteredFiles()) {
    if (fd->package() == kPackage) files.push_back(fd->name());
  }
  ASSERT_EQ(files.size(), 16u);
  std::map<std::string, pb::FileDescriptorProto> compiled = CompilerOutput(files);
  int json_names = 0;
  for (const std::string& name : files) {
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(fd, nullptr) << name;
    // operator[] below would add an empty proto for a missing name, so presence is checked first.
    ASSERT_EQ(compiled.count(name), 1u) << name;
    pb::FileDescriptorProto served = protoschema::FileProto(fd);
    EXPECT_EQ(served.SerializeAsString(), compiled[name].SerializeAsString()) << name;
    for (const auto& m : served.message_type()) json_names += JSONNames(m);
    // The pool's own copy lacks them.
    pb::FileDescriptorProto pool_copy;
    fd->CopyTo(&pool_copy);
    for (const auto& m : pool_copy.message_type()) EXPECT_EQ(JSONNames(m), 0) << m.name();
  }
  // The sum over the 16 files, map entry fields included; adding a field to one of them changes
  // it.
  EXPECT_EQ(json_names, 896);
}
