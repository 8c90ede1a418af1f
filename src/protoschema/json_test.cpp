/*
 * Tests the conversion between protobuf messages and JSON text in both directions, along with the
 * enum-name and UTF-8 helpers beside it. Most tests feed a literal to UnmarshalJSON or a
 * hand-built message to MarshalJSON, then compare the result, or look for a fragment of the error
 * text. Round trips tie the two directions together, and some cases also go through the wire
 * format or a Python peer, so that the JSON code is held to an outside measure. UnmarshalJSON
 * returns an error that tests true on failure, so ASSERT_FALSE around a call means that the read
 * succeeded. The last part covers limits: nesting depth, small stacks, and peak heap on large or
 * malformed input.
 */
#include "protoschema/json.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <nlohmann/json.hpp>

#include "protoschema/registry.h"
#include "protoschema/testing/forms.pb.h"
#include "testinit/small_stack.h"
#include "quillmarn/cloud/common/pagination.pb.h"
#include "quillmarn/cloud/internal/iam/iam.pb.h"
#include "quillmarn/cloud/internal/iam/invitations.pb.h"
#include "quillmarn/cloud/internal/location/location.pb.h"
#include "quillmarn/cloud/internal/secrets/gateways.pb.h"
#include "quillmarn/cloud/internal/secrets/principals.pb.h"
#include "quillmarn/cloud/internal/secrets/rotating_secrets.pb.h"

// Peak heap of this test binary, to show that hostile input costs bounded
// memory (sanitizer builds keep their own allocator and skip the figures).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TRESK_COUNT_HEAP 1
#include "testinit/counted_heap.h"
#endif

namespace protoschema {
namespace {

namespace iam = quillmarn::cloud::internal::iam;
namespace secrets = quillmarn::cloud::internal::secrets;
using testing::Item;
using testing::Kinds;
using testing::Record;

// The shared fixture: kFullJSON is its exact JSON form, so the two must change together. The
// round-trip and Python tests use it too. Map entries go in out of order on purpose, to show that
// the writer sorts them.
Record Full() {
  Record r;
  r.set_id("r-1");
  r.set_kind(Record::KIND_SERVICE);
  r.mutable_group()->set_id("g-1");
  r.add_group_ids("a");
  r.add_group_ids("b");
  // This is -(2^53 + 1), which a double cannot hold exactly, and the count below is 2^64 - 1. Both
  // survive only if 64-bit integers travel as text and are not passed through floating point.
  r.set_size(-9007199254740993);
  r.set_count(18446744073709551615ull);
  (*r.mutable_labels())["zeta"] = "1";
  (*r.mutable_labels())["Alpha"] = "2";
  (*r.mutable_labels())["alpha"] = "3";
  (*r.mutable_items_by_number())[10].set_name("ten");
  (*r.mutable_items_by_number())[2].set_name("two");
  (*r.mutable_items_by_number())[-1].set_name("minus one");
  // Zero is set explicitly because this field tracks presence: the expected JSON has "limit":0,
  // while an unset limit would be absent.
  r.set_limit(0);
  r.mutable_created_at()->set_seconds(1797544800);
  (*r.mutable_extra()->mutable_fields())["k"].set_string_value("v");
  // 3 s plus 500,000,000 ns is written as "3.500s": the fraction is padded to three digits, not
  // cut to "3.5s".
  r.mutable_ttl()->set_seconds(3);
  r.mutable_ttl()->set_nanos(500000000);
  Item* it = r.add_items();
  it->set_name("n");
  it->set_offset(-2);
  it->set_exact_match(true);
  r.set_pagination_token("t");
  return r;
}

// Compared byte for byte, so it fixes spacing, member order and key order. Text keys sort by byte,
// which puts "Alpha" before "alpha". Number keys sort by value, giving -1, 2, 10, where a text
// sort would put "10" before "2". Inside items, exactMatch comes first although the fixture sets
// the name first.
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
  // A number without a name is written as a bare JSON number, so the value is not lost.
  r.set_kind(static_cast<Record::Kind>(9));  // a number the enum does not list
  EXPECT_EQ(*MarshalJSON(r), R"({"kind":9})");
}

TEST(UnmarshalJSON, RoundTripAndBothKeyNames) {
  Record back;
  // The ASSERT stops the test on a failed read, since the comparison below would then say nothing
  // about the values.
  ASSERT_FALSE(UnmarshalJSON(kFullJSON, &back));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, Full())) << back.DebugString();

  // The same message is reused on purpose: it still holds the whole fixture, so the later checks
  // also show that old content is cleared. The null note sits beside an item of the same oneof,
  // and does not count as a second member.
  ASSERT_FALSE(UnmarshalJSON(R"({"note":null,"item":{"name":"i"}})", &back)) << "a null member sets nothing";
  EXPECT_EQ(back.item().name(), "i");
  ASSERT_FALSE(UnmarshalJSON(R"({"group_ids":["x"],"created_at":"2026-12-17T22:00:00Z","items":[{"exact_match":true}]})",
                             &back));
  EXPECT_EQ(back.group_ids_size(), 1);
  EXPECT_EQ(back.created_at().seconds(), 1797544800);
  EXPECT_TRUE(back.items(0).exact_match());
  EXPECT_TRUE(back.id().empty()) << "decoding starts from a cleared message";
}

// Inputs that must fail as a whole. Fields are matched after both spellings of a key are resolved,
// so groupIds followed by group_ids is a duplicate, and the error names the field in its
// snake_case form. The rule also holds inside list elements, nested messages and map values.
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
    // A fresh message for each case, so that nothing from one refusal reaches the next.
    Record r;
    base::Error err = UnmarshalJSON(c.json, &r);
    ASSERT_TRUE(err) << c.json;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.json << ": " << err.Message();
  }
}

// Without a third argument the read follows the policy of the message type, which for Record is to
// refuse. Passing kDiscard overrides that for one call, and the whole value under the unknown key
// is passed over, nested or not.
TEST(UnmarshalJSON, UnknownKeysByPolicy) {
  Record r;
  r.set_id("old");
  EXPECT_EQ(UnknownKeysPolicy(Record::descriptor()), UnknownKeys::kReject);
  EXPECT_TRUE(UnmarshalJSON(R"({"nope":{"a":[1,2]}})", &r));
  ASSERT_FALSE(UnmarshalJSON(R"({"nope":{"a":[1,2]},"id":"x"})", &r, UnknownKeys::kDiscard));
  EXPECT_EQ(r.id(), "x");
  ASSERT_FALSE(UnmarshalJSON(R"({"nope":1})", &r, UnknownKeys::kDiscard));
  // The previous read left the id at "x", so an empty message here proves that the clearing
  // happens even when no known key follows.
  EXPECT_EQ(r.ByteSizeLong(), 0u) << "only an unknown key: the message stays cleared";
}

// An unlisted number comes back as its decimal text, negative ones included. With a null
// descriptor there are no names to look up, so the number is used as well.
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
  // The wire bytes may include NUL, which a command-line argument cannot carry, so they are passed
  // as two hex digits each.
  std::string hex;
  // The unsigned type matters: a signed char of 0xff would be widened to a negative int, and
  // "%02x" would then yield more than two digits.
  for (unsigned char c : bin) {
    // Two hex digits and the terminating NUL.
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  auto ours = MarshalJSON(r);
  ASSERT_TRUE(ours.ok());
  // The JSON sits between single quotes for the shell. That works because the fixture contains no
  // apostrophe; adding one to Full() would end the quoting early and break the command.
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/protoschema/testdata/forms_peer.py " +
                    TRESK_BINARY_DIR + "/gen " + hex + " '" + *ours + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose, so the child cannot block on a full pipe while
  // this side waits for it. A non-zero status fails the test and shows what the script printed.
  ASSERT_EQ(pclose(p), 0) << out;
  auto peer = nlohmann::json::parse(out);
  // Checks the other direction: the Python side parsed our JSON and found it equal to the record
  // it was given in wire form.
  EXPECT_TRUE(peer["parsed_equal"].get<bool>()) << out;
  // Both texts are parsed before comparing, so differences in member order and spacing do not
  // count, only values.
  EXPECT_EQ(nlohmann::json::parse(peer["python"].get<std::string>()), nlohmann::json::parse(*ours)) << out;
}

}  // namespace
}  // namespace protoschema

namespace protoschema {
namespace {

// Runs fn and gives the most heap it held at once beyond what was live before.
size_t PeakHeap(const std::function<void()>& fn) {
#ifdef TRESK_COUNT_HEAP
  return static_cast<size_t>(testinit::heap::PeakDuring(fn));
#else
  fn();
  // Without the counting allocator there is no figure, and zero would meet any upper bound. The
  // bound in HostileInputs is therefore compiled only when the heap is counted.
  return 0;
#endif
}

// Repeats the opening text, adds the inner text once and then repeats the closing text. Nested(2,
// "[", "1", "]") gives "[[1]]", and a depth of 0 gives the inner text alone. It loops rather than
// recurses, so depths of 200,000 cost no stack here.
std::string Nested(size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  // The exact final size, so the string is allocated once even for very deep inputs.
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// What the writer refuses: text that is not UTF-8, numbers and values the
// JSON form cannot hold. Each was written before (or written corrupted).
TEST(MarshalJSON, RefusesWhatHasNoJSONForm) {
  // Each case builds its message through a function returning the base type, which lets one loop
  // cover several message types.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* want;
  };
  const Case cases[] = {
      {"invalid UTF-8 in a text field",
       [] {
         auto p = std::make_unique<secrets::Principal>();
         // The bytes 0xff and 0xfe cannot occur anywhere in UTF-8. The expected error gives the
         // full name of the field, so a caller can find the bad text.
         p->set_name("bad\xff\xfe");
         return p;
       },
       "field quillmarn.cloud.internal.secrets.Principal.name contains invalid UTF-8"},
      {"overlong NUL",
       [] {
         auto p = std::make_unique<secrets::Principal>();
         // C0 80 spells U+0000 in two bytes where one is enough. UTF-8 forbids such longer forms,
         // so the check must do more than match lead and continuation bytes.
         p->set_email("\xc0\x80");
         return p;
       },
       "invalid UTF-8"},
      {"a map key cut inside a character",
       [] {
         // C3 opens a two-byte character, but the second key ends right after it. The first key is
         // valid, so the writer has to check each key and not just one.
         auto g = std::make_unique<secrets::Gateway>();
         (*g->mutable_metadata())["k"] = "2";
         (*g->mutable_metadata())["k\xc3"] = "1";
         return g;
       },
       "Gateway.MetadataEntry.key contains invalid UTF-8"},
      {"a surrogate in a list element",
       [] {
         auto p = std::make_unique<secrets::PostgresParams>();
         p->add_usernames("ok");
         // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow.
         // The valid element before it shows that later elements are checked too.
         p->add_usernames("\xed\xa0\x80");
         return p;
       },
       "invalid UTF-8"},
      {"invalid UTF-8 in a Struct key",
       [] {
         auto r = std::make_unique<Record>();
         (*r->mutable_extra()->mutable_fields())["\xff"].set_bool_value(true);
         return r;
       },
       "invalid UTF-8"},
      {"NaN in a Struct",
       [] {
         auto r = std::make_unique<Record>();
         (*r->mutable_extra()->mutable_fields())["n"].set_number_value(std::nan(""));
         return r;
       },
       "google.protobuf.Value cannot hold the number NaN"},
      {"Infinity in a list",
       [] {
         auto k = std::make_unique<Kinds>();
         // JSON numbers have no form for infinity. A double field may use a text such as
         // "Infinity" instead, but in a Value that text would read back as a string, so the writer
         // refuses.
         k->mutable_list()->add_values()->set_number_value(-HUGE_VAL);
         return k;
       },
       "cannot hold the number -Inf"},
      {"a Value without a kind",
       [] {
         auto k = std::make_unique<Kinds>();
         // Adds a Value with nothing set in it. That differs from a Value set to null, which does
         // have a JSON form.
         k->add_values();
         return k;
       },
       "google.protobuf.Value holds no kind"},
      {"a Timestamp after 9999",
       [] {
         auto r = std::make_unique<Record>();
         // This is 10000-01-01T00:00:00Z, one second past the last time that fits a four-digit
         // year.
         r->mutable_created_at()->set_seconds(253402300800);
         return r;
       },
       "google.protobuf.Timestamp out of range"},
      {"a Duration with mixed signs",
       [] {
         auto r = std::make_unique<Record>();
         r->mutable_ttl()->set_seconds(1);
         // Seconds and nanoseconds of a Duration must not have opposite signs, so 1 s with -1 ns
         // is refused instead of being turned into 0.999999999 s.
         r->mutable_ttl()->set_nanos(-1);
         return r;
       },
       "google.protobuf.Duration out of range"},
      {"a FieldMask path with a capital",
       [] {
         auto k = std::make_unique<Kinds>();
         // A mask path foo_bar is written as fooBar. Writing this path unchanged would make it
         // read back as foo_bar, a different path, so it has no form that survives a round trip.
         k->mutable_mask()->add_paths("fooBar");
         return k;
       },
       "has no JSON form"},
      {"an Any of an unknown type",
       [] {
         auto k = std::make_unique<Kinds>();
         // The JSON form of an Any spells out the fields of the packed message, which needs its
         // descriptor. With an unknown type there is nothing to write from.
         k->mutable_any()->set_type_url("type.googleapis.com/no.Such");
         return k;
       },
       "cannot resolve the type URL"},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    auto out = MarshalJSON(*m);
    ASSERT_FALSE(out.ok()) << c.name << ": wrote " << *out;
    EXPECT_NE(out.error().Message().find(c.want), std::string::npos) << c.name << ": " << out.error().Message();
  }
}

// Lists and maps hold only their elements: neither a lone value, nor null,
// nor a nested list. Null for the whole field leaves it empty.
TEST(UnmarshalJSON, ListsAndMapsHoldOnlyElements) {
  struct Case {
    const char* json;
    const char* want;  // empty: read
  };
  const Case lists[] = {
      {R"({"usernames":"bob"})", "field \"usernames\" is an array, not a string"},
      {R"({"usernames":["a",null,"b"]})", "invalid value null for field \"usernames\""},
      {R"({"usernames":[["gh"]]})", "field \"usernames\" takes a string, not an array"},
      {R"({"usernames":{"a":"b"}})", "field \"usernames\" is an array, not an object"},
      {R"({"usernames":1})", "is an array, not a number"},
      {R"({"usernames":null})", ""},
      {R"({"usernames":["a","b"]})", ""},
  };
  for (const auto& c : lists) {
    secrets::PostgresParams p;
    base::Error err = UnmarshalJSON(c.json, &p);
    // An empty fragment marks input that must be read. It has to be handled apart, because
    // find("") matches every error text.
    if (*c.want == 0) {
      EXPECT_FALSE(err) << c.json << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.json << " read as " << p.ShortDebugString();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.json << ": " << err.Message();
  }
  // A map is written as a JSON object, so arrays and lone values are refused. Errors about an
  // entry's content name the field "value", which is the value field of the map entry, not the map
  // itself.
  const Case maps[] = {
      {R"({"metadata":{"a":null}})", "invalid value null for field \"value\""},
      {R"({"metadata":["a"]})", "field \"metadata\" is an object, not an array"},
      {R"({"metadata":"a"})", "is an object, not a string"},
      {R"({"metadata":{"a":1}})", "invalid value a number for field \"value\""},
      {R"({"metadata":{"a":"1","a":"2"}})", "duplicate map key \"a\""},
      {R"({"metadata":null})", ""},
  };
  for (const auto& c : maps) {
    secrets::Gateway g;
    base::Error err = UnmarshalJSON(c.json, &g);
    if (*c.want == 0) {
      EXPECT_FALSE(err) << c.json << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.json << " read as " << g.ShortDebugString();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.json << ": " << err.Message();
  }
  // Number keys: one key per number, however written.
  Record r;
  // "1" and "01" both stand for the number 1, so an object holding both must not be accepted as
  // two entries.
  EXPECT_TRUE(UnmarshalJSON(R"({"itemsByNumber":{"1":{},"01":{}}})", &r));
  // 2147483648 is 2^31, one more than an int32 key can hold. The next input uses the lowest int32,
  // -2^31, and a key with a plus sign, and both are read.
  EXPECT_TRUE(UnmarshalJSON(R"({"itemsByNumber":{"2147483648":{}}})", &r));
  ASSERT_FALSE(UnmarshalJSON(R"({"itemsByNumber":{"-2147483648":{},"+7":{}}})", &r));
  EXPECT_EQ(r.items_by_number().size(), 2u);
}

// The depth is counted as the wire counts it: whatever the JSON reader
// takes, the wire reader of the same message takes too, and what the wire
// refuses the JSON reader refuses; what it reads, it writes back.
TEST(UnmarshalJSON, DepthLimitIsTheWiresLimit) {
  // Record is level 1 and its Struct level 2; each nested object adds an
  // entry, a Value and (when it is an object) a Struct, each nested array a
  // Value and a ListValue; a map of messages adds an entry and the message.
  struct Case {
    std::string json;
    bool reads;
  };
  // With n objects under "extra", the n-th Struct is at level 3n - 1 and its last Value at 3n + 1:
  // 33 objects reach level 100 and are read, 34 reach 103. With m arrays under "a" the innermost
  // Value is at 4 + 2m, so 48 reach 100 and 49 reach 102. For groups, 99 nested ones below the top
  // Record reach level 100; the map cases stop two groups earlier because the entry and its
  // message take two levels.
  const std::string objects = R"({"a":)", lists = "[";
  const Case cases[] = {
      {R"({"extra":)" + Nested(32, objects, "true", "}") + "}", true},
      {R"({"extra":)" + Nested(33, objects, "true", "}") + "}", true},
      {R"({"extra":)" + Nested(34, objects, "true", "}") + "}", false},
      {R"({"extra":)" + Nested(60, objects, "true", "}") + "}", false},
      {R"({"extra":)" + Nested(98, objects, "true", "}") + "}", false},
      {R"({"extra":{"a":)" + Nested(48, lists, "1", "]") + "}}", true},
      {R"({"extra":{"a":)" + Nested(49, lists, "1", "]") + "}}", false},
      {Nested(kMaxJSONDepth - 1, R"({"group":)", "{}", "}"), true},
      {Nested(kMaxJSONDepth, R"({"group":)", "{}", "}"), false},
      {Nested(kMaxJSONDepth - 3, R"({"group":)", R"({"itemsByNumber":{"1":{}}})", "}"), true},
      {Nested(kMaxJSONDepth - 2, R"({"group":)", R"({"itemsByNumber":{"1":{}}})", "}"), false},
  };
  for (const Case& c : cases) {
    Record r;
    base::Error err = UnmarshalJSON(c.json, &r);
    ASSERT_EQ(!err, c.reads) << c.json.substr(0, 80) << ": " << (err ? err.Message() : "read");
    if (!c.reads) {
      EXPECT_NE(err.Message().find("JSON nested deeper than 100 levels"), std::string::npos) << err.Message();
      continue;
    }
    auto back = MarshalJSON(r);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // The accepted inputs are already in the writer's own form, without spaces and with one member
    // per object, so the text must come back byte for byte.
    EXPECT_EQ(*back, c.json);
    std::string wire;
    ASSERT_TRUE(r.SerializeToString(&wire));
    Record again;
    EXPECT_TRUE(again.ParseFromString(wire)) << c.json.substr(0, 80);
  }

  // One level more than the JSON reader takes is what the wire refuses.
  for (int objects : {33, 34}) {
    Record r;
    google::protobuf::Struct* st = r.mutable_extra();
    // Starts at 1 because extra is itself the first Struct; the loop adds the others, and the
    // boolean goes into the innermost.
    for (int i = 1; i < objects; i++) st = (*st->mutable_fields())["a"].mutable_struct_value();
    (*st->mutable_fields())["a"].set_bool_value(true);
    std::string wire;
    ASSERT_TRUE(r.SerializeToString(&wire));
    Record again;
    // 33 objects parse and 34 do not, the same boundary as in the JSON cases above. Serializing
    // succeeds for both; the limit applies on reading.
    EXPECT_EQ(again.ParseFromString(wire), objects == 33) << objects;
  }
}

// The writer takes constant stack: a Struct nested 1,000 deep (as a message
// built in code may be), a Value of lists as deep, and an Any holding nested
// messages are written on threads of 64 KiB and 256 KiB. (The messages are
// made and freed on this thread: the protobuf runtime's own destructor
// recurses once per level.)
TEST(MarshalJSON, DeepMessagesOnSmallStacks) {
  constexpr int kDeep = 1000;
  Record r;
  google::protobuf::Struct* st = r.mutable_extra();
  for (int i = 1; i < kDeep; i++) st = (*st->mutable_fields())["a"].mutable_struct_value();
  (*st->mutable_fields())["a"].set_bool_value(true);
  Kinds k;
  google::protobuf::Value* v = k.mutable_value();
  // Starts at 0, unlike the Struct loop: the outer Value is not a list yet, so 1,000 rounds give
  // exactly 1,000 lists around the number.
  for (int i = 0; i < kDeep; i++) v = v->mutable_list_value()->add_values();
  v->set_number_value(1);
  // An Any holds its message as wire bytes: as deep as the wire reads.
  Record inner;
  st = inner.mutable_extra();
  // 30 objects take the inner Record to level 91 by the count used in the depth test, which leaves
  // it within what the wire reader accepts when the Any is opened.
  for (int i = 1; i < 30; i++) st = (*st->mutable_fields())["a"].mutable_struct_value();
  (*st->mutable_fields())["a"].set_bool_value(true);
  Kinds with_any;
  with_any.mutable_any()->PackFrom(inner);

  // The expected text is built with loops from the same kDeep: 999 openings, the innermost object
  // holding true, and as many closings. Changing the depth therefore needs no other edit.
  const std::string struct_json = [&] {
    std::string s = R"({"extra":)";
    for (int i = 1; i < kDeep; i++) s += R"({"a":)";
    s += R"({"a":true})";
    for (int i = 1; i < kDeep; i++) s += "}";
    return s + "}";
  }();
  const std::string list_json = R"({"value":)" + std::string(kDeep, '[') + "1" + std::string(kDeep, ']') + "}";
  for (size_t stack : {size_t{64} << 10, size_t{256} << 10}) {
    SCOPED_TRACE(stack);
    // Held in this frame, so the small stack carries just the calls under test, and the
    // comparisons and failure messages run on the normal one.
    std::optional<base::Result<std::string>> results[3];
    testinit::RunOnStack(stack, [&] {
      results[0] = MarshalJSON(r);
      results[1] = MarshalJSON(k);
      results[2] = MarshalJSON(with_any);
    });
    const base::Result<std::string>& a = *results[0];
    const base::Result<std::string>& b = *results[1];
    const base::Result<std::string>& c = *results[2];
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(*a, struct_json);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(*b, list_json);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const std::string any = R"({"any":{"@type":"type.googleapis.com/protoschema.testing.Record","extra":)";
    // Compares the beginning alone: "@type" comes first, and the fields of the packed Record
    // follow directly beside it, without a wrapper.
    EXPECT_EQ(c->substr(0, any.size()), any);
    // The check before a call is sent walks them too.
    const google::protobuf::FieldDescriptor* found[3] = {};
    testinit::RunOnStack(stack, [&] {
      found[0] = FindInvalidUTF8(r);
      found[1] = FindInvalidUTF8(k);
      found[2] = FindInvalidUTF8(with_any);
    });
    EXPECT_EQ(found[0], nullptr);
    EXPECT_EQ(found[1], nullptr);
    EXPECT_EQ(found[2], nullptr);
  }
  // A Struct read from JSON is written and checked the same way.
  Record read;
  ASSERT_FALSE(UnmarshalJSON(R"({"extra":{"b":{"c":[1,{"d":"x"}]},"a":"\u00e9"}})", &read));
  EXPECT_EQ(*MarshalJSON(read), R"({"extra":{"a":"é","b":{"c":[1,{"d":"x"}]}}})");
  (*read.mutable_extra()->mutable_fields())["bad"].set_string_value("\xff");
  // The result points to the descriptor of the offending field, and null means that all text is
  // valid. For a bad Struct member that is the string_value of the Value.
  ASSERT_NE(FindInvalidUTF8(read), nullptr);
  EXPECT_EQ(FindInvalidUTF8(read)->full_name(), "google.protobuf.Value.string_value");
  (*read.mutable_extra()->mutable_fields())["bad"].set_string_value("ok");
  (*read.mutable_extra()->mutable_fields())["\xff"].set_bool_value(true);
  // The bad value was replaced by "ok" first, so the key is the one fault left, and it is reported
  // as the key field of the map entry.
  ASSERT_NE(FindInvalidUTF8(read), nullptr);
  EXPECT_EQ(FindInvalidUTF8(read)->full_name(), "google.protobuf.Struct.FieldsEntry.key");
}

// The smaller faults: timestamps with more than nine fraction digits, keys
// of the location and paging records, unknown enum names.
TEST(UnmarshalJSON, TimesKeysAndEnumNames) {
  Record r;
  EXPECT_FALSE(UnmarshalJSON(R"({"createdAt":"2026-12-17T22:00:00.123456789+01:30"})", &r));
  // 22:00 at an offset of +01:30 is 20:30 UTC, so 5,400 seconds are subtracted.
  EXPECT_EQ(r.created_at().seconds(), 1797544800 - 5400);
  EXPECT_EQ(r.created_at().nanos(), 123456789);
  // In order: ten fraction digits, 29 February in a year that is not a leap year, a space in place
  // of the T, a five-digit year, ten fraction digits in a Duration, one second over the Duration
  // maximum of 315,576,000,000, and a Duration without its final "s".
  for (const char* bad : {R"({"createdAt":"2026-12-17T22:00:00.1234567891Z"})", R"({"createdAt":"2026-02-29T00:00:00Z"})",
                          R"({"createdAt":"2026-12-17 22:00:00Z"})", R"({"createdAt":"10000-01-01T00:00:00Z"})",
                          R"({"ttl":"1.1234567891s"})", R"({"ttl":"315576000001s"})", R"({"ttl":"1"})"}) {
    EXPECT_TRUE(UnmarshalJSON(bad, &r)) << bad;
  }

  // Read on their own, the location and paging records skip keys they do
  // not define; inside a secrets record the record's rule refuses them, inside
  // an identity record they are skipped.
  quillmarn::cloud::internal::location::Link link;
  ASSERT_FALSE(UnmarshalJSON(R"({"id":"l","bogus":1,"location":{"project_id":"p","other":[{}]}})", &link));
  EXPECT_EQ(link.location().project_id(), "p");
  quillmarn::cloud::internal::location::Location loc;
  EXPECT_FALSE(UnmarshalJSON(R"({"organization_id":"o","projectId":"p"})", &loc));
  quillmarn::cloud::common::PaginationRequest page;
  // Unlike in Record, pageSize is not a second spelling here: it counts as an unknown key and is
  // skipped. Otherwise the pair would be a duplicate, or the 6 would replace the 5.
  ASSERT_FALSE(UnmarshalJSON(R"({"page_size":5,"pageSize":6})", &page));
  EXPECT_EQ(page.page_size(), 5u);
  secrets::GetRotatingSecretStateRequest state;
  EXPECT_TRUE(UnmarshalJSON(R"({"organizationId":"o","bogus":1})", &state));
  iam::ListOrganizationInvitationsRequest list;
  ASSERT_FALSE(UnmarshalJSON(R"({"pagination":{"page_size":2,"bogus":[1]},"states":["PENDING"]})", &list));
  EXPECT_EQ(list.pagination().page_size(), 2u);

  // Enum names the enum lacks: refused where unknown keys are refused, skipped
  // where they are skipped (the field stays unset, an element is left out).
  secrets::Gateway g;
  base::Error err = UnmarshalJSON(R"({"status":"STATE_CONECTED"})", &g);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unknown value \"STATE_CONECTED\" of enum"), std::string::npos) << err.Message();
  iam::Principal p;
  ASSERT_FALSE(UnmarshalJSON(R"({"id":"p","type":"TYPE_USR"})", &p));
  EXPECT_EQ(p.id(), "p");
  EXPECT_EQ(p.type(), 0);
  // The misspelt name is left out, while "PENDING" and the number 1 are kept, hence two elements.
  ASSERT_FALSE(UnmarshalJSON(R"({"states":["PENDING","PENDNG",1]})", &list));
  EXPECT_EQ(list.states_size(), 2);
  EXPECT_TRUE(UnmarshalJSON(R"({"kind":"1"})", &r)) << "an enum number is a JSON number, not a text";
}

// Every scalar kind and well-known type, both ways.
TEST(MarshalJSON, ScalarKindsAndWellKnownTypes) {
  // Written in the writer's own form, so a read followed by a write must return the same text. It
  // includes -0.0, which is kept although it equals zero, and wrapper and list fields that are set
  // but empty.
  const char json[] =
      R"({"d":-0.0,"f":1e-7,"i32":-5,"u32":4294967295,"s32":-2147483648,"f64":"18446744073709551615",)"
      R"("flag":true,"raw":"/+8=","kinds":["KIND_USER",7],"byFlag":{"false":"n","true":"y"},)"
      R"("kindById":{"2":"KIND_SERVICE","10":"KIND_UNSET"},"mask":"a.bC,d",)"
      R"("any":{"@type":"type.googleapis.com/protoschema.testing.Item","exactMatch":true,"offset":"-1"},)"
      R"("value":{"s":[null,1e+21,"x"]},"list":[],"big":"-9007199254740993","text":"",)"
      R"("empty":{},"values":[{}],"blobs":["","AA=="],"maybe":"NaN"})";
  Kinds k;
  base::Error err = UnmarshalJSON(json, &k);
  ASSERT_FALSE(err) << err.Message();
  // Tested by the sign bit, because -0.0 == 0.0 would hold for either zero.
  EXPECT_TRUE(std::signbit(k.d()));
  EXPECT_EQ(k.mask().paths(1), "d");
  // Mask paths change between the two forms: bC in JSON becomes b_c in the message. The comma
  // separates paths and the dot stays inside one.
  EXPECT_EQ(k.mask().paths(0), "a.b_c");
  EXPECT_EQ(*MarshalJSON(k), json);
  // Null means "not set" for most fields, but a Value can hold null as its content. The field and
  // the list element are therefore present and written back, while the NullValue field disappears.
  ASSERT_FALSE(UnmarshalJSON(R"({"null":null,"value":null,"values":[null]})", &k));
  EXPECT_EQ(*MarshalJSON(k), R"({"value":null,"values":[null]})") << "NullValue is its zero value: left out";
  // Here "@type" follows the value it describes, so the reader must not depend on member order.
  // The writer puts "@type" first and pads the fraction.
  ASSERT_FALSE(UnmarshalJSON(R"({"any":{"value":"1.5s","@type":"type.googleapis.com/google.protobuf.Duration"}})", &k));
  EXPECT_EQ(*MarshalJSON(k), R"({"any":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.500s"}})");

  // Numbers as texts and texts as numbers, where the mapping allows them.
  ASSERT_FALSE(UnmarshalJSON(R"({"i32":"-5","f64":1.8446744073709551615e19,"d":"1e3","f":"Infinity",)"
                             R"("raw":"_-8","u32":4.0e0,"big":1e3})",
                             &k));
  EXPECT_EQ(k.i32(), -5);
  // The digits of 1.8446744073709551615e19 must be read exactly: as a double the number would
  // round to 2^64, which does not fit the field.
  EXPECT_EQ(k.f64(), 18446744073709551615ull);
  EXPECT_EQ(k.d(), 1000);
  EXPECT_TRUE(std::isinf(k.f()));
  // The URL-safe base64 alphabet, with "_" and "-" and no padding, is accepted on reading.
  EXPECT_EQ(k.raw(), "\xff\xef");
  // 4.0e0 is a whole number despite the point and exponent, so an integer field takes it; 1.5
  // below is refused.
  EXPECT_EQ(k.u32(), 4u);
  EXPECT_EQ(k.big().value(), 1000);
  // Among these, 1e39 is over the largest float and 1e400 over the largest double; both are
  // refused rather than read as infinity. One base64 character carries six bits, too few for a
  // byte. An Any needs its "@type", and with a type such as Duration it takes no members besides
  // "value".
  for (const char* bad : {R"({"i32":1.5})", R"({"i32":"1 "})", R"({"i32":2147483648})", R"({"u32":-1})",
                          R"({"f64":"0x10"})", R"({"f":1e39})", R"({"d":1e400})", R"({"flag":"true"})",
                          R"({"raw":"a"})", R"({"mask":"a_b"})", R"({"null":12})", R"({"any":{"offset":1}})", R"({"empty":{"a":1}})",
                          R"({"any":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1s","x":1}})"}) {
    EXPECT_TRUE(UnmarshalJSON(bad, &k)) << bad;
  }
}

// Hostile input gets the answer the rules give, at a cost in memory bounded
// by the size of the input.
TEST(UnmarshalJSON, HostileInputs) {
  const size_t kDeep = 200000, kBig = 5 << 20;
  const std::string big(kBig, 'x');
  std::string bad_tail = big;
  // The stray byte comes last, so the fault shows up only after the whole text has been scanned.
  bad_tail.back() = '\xff';
  std::string any_list = R"({"@type":"type.googleapis.com/google.protobuf.ListValue","value":[)";
  for (int i = 0; i < 500000; ++i) any_list += i ? ",0" : "0";
  any_list += "]}";
  // At each level "@type" comes after the value, so the type becomes known after the contents have
  // been passed. A reader keeping its own copy at every level would hold 60 copies of about 1 MB,
  // which the heap bound would expose.
  const std::string any_in_any = Nested(60, R"({"value":)", any_list, R"(,"@type":"type.googleapis.com/google.protobuf.Any"})");
  struct Case {
    const char* name;
    std::string json;
    UnknownKeys policy;
    const char* want;  // empty: read
    bool kinds = false;  // read into Kinds rather than Record
  };
  // In the first case the substring from '[' still ends in "]}", and that brace closes the outer
  // object, so none is added. The unclosed lists show that depth is refused before the missing
  // ends are noticed. In the last cases 1e999999999999 overflows and 1e-999999999999 is no whole
  // number, but 0e999999 is plain zero and is read.
  const Case cases[] = {
      {"500,000 numbers in a ListValue", R"({"list":)" + any_list.substr(any_list.find('[')), UnknownKeys::kReject, "",
       true},
      {"60 Anys in Anys around 500,000 numbers", R"({"any":)" + any_in_any + "}", UnknownKeys::kReject, "", true},
      {"100 Anys in Anys", R"({"any":)" + Nested(100, R"({"@type":"type.googleapis.com/google.protobuf.Any","value":)", "{}", "}") + "}",
       UnknownKeys::kReject, "JSON nested deeper than 100 levels", true},
      {"200,000 nested messages", Nested(kDeep, R"({"group":)", "{}", "}"), UnknownKeys::kReject,
       "JSON nested deeper than 100 levels"},
      {"200,000 nested lists in a Struct", R"({"extra":{"k":)" + Nested(kDeep, "[", "", "]") + "}}",
       UnknownKeys::kReject, "JSON nested deeper than 100 levels"},
      {"200,000 nested objects under a skipped key", R"({"nope":)" + Nested(kDeep, R"({"a":)", "1", "}") + "}",
       UnknownKeys::kDiscard, "JSON nested deeper than 100 levels"},
      {"200,000 unclosed lists in a Value", R"({"extra":{"k":)" + std::string(kDeep, '['), UnknownKeys::kReject,
       "JSON nested deeper than 100 levels"},
      {"200,000 nested lists for a text field", R"({"id":)" + Nested(kDeep, "[", "", "]") + "}",
       UnknownKeys::kReject, "field \"id\" takes a string, not an array"},
      {"200,000 nested lists at the top", Nested(kDeep, "[", "", "]"), UnknownKeys::kReject,
       "invalid value an array for protoschema.testing.Record"},
      {"a 5 MB text", R"({"id":")" + big + R"("})", UnknownKeys::kReject, ""},
      {"a 5 MB map key", R"({"labels":{")" + big + R"(":"v"}})", UnknownKeys::kReject, ""},
      {"a 5 MB unknown key", R"({")" + big + R"(":1})", UnknownKeys::kReject, "more bytes cut)\" of"},
      {"a 5 MB text ending in a stray byte", R"({"id":")" + bad_tail + R"("})", UnknownKeys::kReject,
       "ill-formed UTF-8 byte"},
      {"a 5 MB number", R"({"size":)" + std::string(kBig, '9') + "}", UnknownKeys::kReject, "number overflow parsing"},
      {"invalid UTF-8 in a key", "{\"\xff\":1}", UnknownKeys::kDiscard, "ill-formed UTF-8 byte"},
      {"invalid UTF-8 in a value", "{\"id\":\"bad\xff\xfe\"}", UnknownKeys::kReject, "ill-formed UTF-8 byte"},
      {"invalid UTF-8 in a map key", "{\"labels\":{\"k\xc3\":\"1\"}}", UnknownKeys::kReject,
       "ill-formed UTF-8 byte"},
      {"an overlong NUL", "{\"id\":\"\xc0\x80\"}", UnknownKeys::kReject, "ill-formed UTF-8 byte"},
      {"a lone surrogate escape", R"({"id":"\ud800"})", UnknownKeys::kReject, "surrogate"},
      {"a NUL escape", R"({"id":"a\u0000b"})", UnknownKeys::kReject, ""},
      {"text after the value", R"({} {})", UnknownKeys::kReject, "expected end of input"},
      {"a lone value for a list", R"({"groupIds":"a"})", UnknownKeys::kReject, "is an array, not a string"},
      {"null in a list", R"({"groupIds":["a",null]})", UnknownKeys::kReject, "invalid value null"},
      {"a list in a list", R"({"groupIds":[["a"]]})", UnknownKeys::kReject, "takes a string, not an array"},
      {"null as a map value", R"({"labels":{"a":null}})", UnknownKeys::kReject, "invalid value null"},
      {"two oneof members", R"({"note":"a","item":{}})", UnknownKeys::kReject, "more than one member of oneof"},
      {"a oneof member and a null one", R"({"note":null,"item":{}})", UnknownKeys::kReject, ""},
      {"ten fraction digits", R"({"createdAt":"2026-12-17T22:00:00.0000000001Z"})", UnknownKeys::kReject,
       "invalid value \"2026-12-17T22:00:00.0000000001Z\" for google.protobuf.Timestamp"},
      {"a misspelt enum name", R"({"kind":"KIND_USR"})", UnknownKeys::kReject, "unknown value \"KIND_USR\""},
      {"a misspelt enum name, skipped", R"({"kind":"KIND_USR"})", UnknownKeys::kDiscard, ""},
      {"a 64-bit number out of range", R"({"count":"18446744073709551616"})", UnknownKeys::kReject,
       "invalid value \"18446744073709551616\""},
      {"a huge exponent", R"({"size":1e999999999999})", UnknownKeys::kReject, "number overflow parsing"},
      {"a tiny exponent", R"({"size":1e-999999999999})", UnknownKeys::kReject, "invalid value 1e-999999999999"},
      {"zero with a huge exponent", R"({"size":0e999999})", UnknownKeys::kReject, ""},
  };
  for (const auto& c : cases) {
    Record record;
    Kinds kinds;
    // Both messages are created and the reference picks one, so the checks below need no knowledge
    // of the type.
    google::protobuf::Message& r = c.kinds ? static_cast<google::protobuf::Message&>(kinds) : record;
    base::Error err;
    // The input text and the empty messages exist already, so the figure covers what the read
    // itself allocates, including the content it stores. The bound below is 48 times the input
    // plus 16 MiB, the fixed part leaving room for inputs of a few bytes.
    size_t peak = PeakHeap([&] { err = UnmarshalJSON(c.json, &r, c.policy); });
    std::printf("%-46s %8zu bytes in, %9zu bytes of heap at most\n", c.name, c.json.size(), peak);
    if (*c.want == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message().substr(0, 300);
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message().substr(0, 300);
      // Matters most for the 5 MB unknown key, which the error must cut rather than repeat in
      // full.
      EXPECT_LT(err.Message().size(), 1024u) << c.name << ": the error quotes a few hundred bytes at most";
      EXPECT_EQ(r.ByteSizeLong(), 0u) << c.name << ": a failed read leaves the message cleared";
    }
#ifdef TRESK_COUNT_HEAP
    // A message costs tens of bytes per value read (a Value holding one
    // digit is some 40), so the bound is a multiple of the input.
    EXPECT_LE(peak, 48 * c.json.size() + (16 << 20)) << c.name;
#endif
  }
}

}  // namespace
}  // namespace protoschema
