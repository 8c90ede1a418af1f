#include "protoschema/json.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "protoschema/testing/forms.pb.h"

namespace protoschema {
namespace {

using testing::Item;
using testing::Record;

Record Full() {
  Record r;
  r.set_id("r-1");
  r.set_kind(Record::KIND_SERVICE);
  r.mutable_group()->set_id("g-1");
  r.add_group_ids("a");
  r.add_group_ids("b");
  r.set_size(-9007199254740993);
  r.set_count(18446744073709551615ull);
  (*r.mutable_labels())["zeta"] = "1";
  (*r.mutable_labels())["Alpha"] = "2";
  (*r.mutable_labels())["alpha"] = "3";
  (*r.mutable_items_by_number())[10].set_name("ten");
  (*r.mutable_items_by_number())[2].set_name("two");
  (*r.mutable_items_by_number())[-1].set_name("minus one");
  r.set_limit(0);
  r.mutable_created_at()->set_seconds(1797544800);
  (*r.mutable_extra()->mutable_fields())["k"].set_string_value("v");
  r.mutable_ttl()->set_seconds(3);
  r.mutable_ttl()->set_nanos(500000000);
  Item* it = r.add_items();
  it->set_name("n");
  it->set_offset(-2);
  it->set_exact_match(true);
  r.set_pagination_token("t");
  return r;
}

const char kFullJSON[] =
    R"({"id":"r-1","kind":"KIND_SERVICE","group":{"id":"g-1"},"groupIds":["a","b"],)"
    R"("size":"-9007199254740993","count":"18446744073709551615",)"
    R"("labels":{"Alpha":"2","alpha":"3","zeta":"1"},)"
    R"("itemsByNumber":{"-1":{"name":"minus one"},"2":{"name":"two"},"10":{"name":"ten"}},)"
    R"("limit":0,"createdAt":"2026-12-17T22:00:00Z","extra":{"k":"v"},"ttl":"3.500s",)"
    R"("items":[{"exactMatch":true,"name":"n","offset":"-2"}],"pagination_token":"t"})";

TEST(MarshalJSON, DeclaredOrderSortedMapKeysInt64AsText) {
  auto j = MarshalJSON(Full());
  ASSERT_TRUE(j.ok()) << j.error().Message();
  EXPECT_EQ(*j, kFullJSON);
}

TEST(MarshalJSON, ZeroValuesAndPresence) {
  Record r;
  EXPECT_EQ(*MarshalJSON(r), "{}");
  r.set_limit(0);  // explicit presence: written even at zero
  EXPECT_EQ(*MarshalJSON(r), R"({"limit":0})");
  r.clear_limit();
  r.set_kind(static_cast<Record::Kind>(9));  // a number the enum does not list
  EXPECT_EQ(*MarshalJSON(r), R"({"kind":9})");
}

TEST(UnmarshalJSON, RoundTripAndBothKeyNames) {
  Record back;
  ASSERT_FALSE(UnmarshalJSON(kFullJSON, &back));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, Full())) << back.DebugString();

  ASSERT_FALSE(UnmarshalJSON(R"({"note":null,"item":{"name":"i"}})", &back)) << "a null member sets nothing";
  EXPECT_EQ(back.item().name(), "i");
  ASSERT_FALSE(UnmarshalJSON(R"({"group_ids":["x"],"created_at":"2026-12-17T22:00:00Z","items":[{"exact_match":true}]})",
                             &back));
  EXPECT_EQ(back.group_ids_size(), 1);
  EXPECT_EQ(back.created_at().seconds(), 1797544800);
  EXPECT_TRUE(back.items(0).exact_match());
  EXPECT_TRUE(back.id().empty()) << "decoding starts from a cleared message";
}

TEST(UnmarshalJSON, Refusals) {
  struct Case {
    const char* json;
    const char* want;  // part of the error text
  } cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field \"id\""},
      {R"({"groupIds":["x"],"group_ids":["y"]})", "duplicate field \"group_ids\""},
      {R"({"items":[{"name":"a"},{"name":"b","name":"c"}]})", "duplicate field \"name\""},
      {R"({"group":{"group":{"id":"a","id":"b"}}})", "duplicate field \"id\""},
      {R"({"labels":{"a":"1","a":"2"}})", "duplicate map key \"a\""},
      {R"({"itemsByNumber":{"1":{"exactMatch":true,"exact_match":false}}})", "duplicate field \"exact_match\""},
      {R"({"item":{},"note":"x"})", "oneof \"details\""},
      {R"({"nope":1})", "nope"},
      {R"({"id":"a"} {"id":"b"})", "invalid JSON"},
      {R"({"id":"a")", "invalid JSON"},
      {R"({"size":"1.5"})", "invalid JSON"},
      {"{\"id\":\"\xff\"}", "invalid JSON"},
  };
  for (const auto& c : cases) {
    Record r;
    base::Error err = UnmarshalJSON(c.json, &r);
    ASSERT_TRUE(err) << c.json;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.json << ": " << err.Message();
  }
}

// Hostile nesting is refused with an error, never a crash or a deep stack.
TEST(UnmarshalJSON, DeepNestingIsRefused) {
  const size_t depth = 200000;
  std::string messages, lists;
  for (size_t i = 0; i < depth; ++i) messages += R"({"group":)";
  messages += "{}";
  messages.append(depth, '}');
  lists = R"({"extra":{"k":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  for (const std::string& json : {messages, lists}) {
    Record r;
    base::Error err = UnmarshalJSON(json, &r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("invalid JSON"), std::string::npos) << err.Message().substr(0, 200);
  }
}

TEST(UnmarshalJSON, UnknownKeysByPolicy) {
  Record r;
  r.set_id("old");
  EXPECT_EQ(UnknownKeysPolicy(Record::descriptor()), UnknownKeys::kReject);
  EXPECT_TRUE(UnmarshalJSON(R"({"nope":{"a":[1,2]}})", &r));
  ASSERT_FALSE(UnmarshalJSON(R"({"nope":{"a":[1,2]},"id":"x"})", &r, UnknownKeys::kDiscard));
  EXPECT_EQ(r.id(), "x");
  ASSERT_FALSE(UnmarshalJSON(R"({"nope":1})", &r, UnknownKeys::kDiscard));
  EXPECT_EQ(r.ByteSizeLong(), 0u) << "only an unknown key: the message stays cleared";
}

TEST(EnumText, NamesAndUnlistedNumbers) {
  EXPECT_EQ(EnumText(Record::KIND_USER), "KIND_USER");
  EXPECT_EQ(EnumText(Record::KIND_UNSET), "KIND_UNSET");
  EXPECT_EQ(EnumText(static_cast<Record::Kind>(9)), "9");
  EXPECT_EQ(EnumText(static_cast<Record::Kind>(-3)), "-3");
  EXPECT_EQ(EnumText(nullptr, 4), "4");
}

// python3-protobuf's json_format writes the same values (in field-number
// order, with its own spacing) and reads our form as the same record.
TEST(MarshalJSON, AgreesWithPythonJsonFormat) {
  Record r = Full();
  std::string bin;
  ASSERT_TRUE(r.SerializeToString(&bin));
  std::string hex;
  for (unsigned char c : bin) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  auto ours = MarshalJSON(r);
  ASSERT_TRUE(ours.ok());
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/protoschema/testdata/forms_peer.py " +
                    TRESK_BINARY_DIR + "/gen " + hex + " '" + *ours + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  auto peer = nlohmann::json::parse(out);
  EXPECT_TRUE(peer["parsed_equal"].get<bool>()) << out;
  EXPECT_EQ(nlohmann::json::parse(peer["python"].get<std::string>()), nlohmann::json::parse(*ours)) << out;
}

}  // namespace
}  // namespace protoschema
