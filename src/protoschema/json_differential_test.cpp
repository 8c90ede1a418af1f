// Random messages of every message type of the identity and secrets schema
// packages, written and read by our JSON forms and by python3-protobuf's
// json_format: both write the same members and values, and each reads the
// other's text as the same message.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protoschema/json.h"
#include "protoschema/registry.h"
#include "protoschema/testing/forms.pb.h"

namespace protoschema {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Gives two lower-case hex digits per byte, so "\xc3" becomes "c3". The loop variable is unsigned
// char because a plain char may be signed, and a byte above 0x7f would then give a negative index
// into d.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Wire bytes with map entries in key order, so equal messages compare equal.
std::string Deterministic(const pb::Message& m) {
  std::string out;
  {
    // The inner scope matters: the coded stream writes into spare space at the end of out and
    // gives back what it did not use only when destroyed. Both streams must therefore be gone
    // before out is returned.
    pb::io::StringOutputStream s(&out);
    pb::io::CodedOutputStream c(&s);
    c.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&c);
  }
  return out;
}

// Draws field values by reflection, so it needs no code per message type. Fill handles a message
// and hands its fields to SetOne and AddOne, which call Fill again for messages. Values that
// MarshalJSON refuses, such as bad UTF-8 or an empty Value, are kept out, since the test takes a
// failure to write as an error.
class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, both included. n must be at least 1, because 0 - 1 wraps to the
  // largest size_t.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <class T>
  T Pick(std::initializer_list<T> l) {
    return l.begin()[Below(l.size())];
  }

  // Every case must be valid UTF-8, because MarshalJSON fails on a string field that is not.
  std::string Text() {
    switch (Below(8)) {
      case 0: return "";
      case 1: return Pick<const char*>({"a", "Zz", "n-1", "r1"});
      // The literal is split before "c" and "d" because a hex escape takes in every hex digit that
      // follows: "\xafc" would be read as one escape.
      case 2: return "\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";  // ünïcödé € 😀
      case 3: return "quote\" back\\slash /slash\n\t\r\b\f";
      // The explicit length keeps what follows the embedded NUL, where a conversion from a plain C
      // string would stop.
      case 4: return std::string("nul\0ctl\x01\x1f\x7f", 11);
      // Holds characters that some JSON writers escape for use in HTML or JavaScript, with U+2028,
      // the line separator, at the end.
      case 5: return "</script>&<>'\xe2\x80\xa8";
      default: {
        std::string s;
        // ' ' plus 0 to 94 covers printable ASCII from space to '~', quotes and backslashes
        // included. Lengths run from 0 to 15.
        for (size_t n = Below(16); n > 0; --n) s.push_back(static_cast<char>(' ' + Below(95)));
        return s;
      }
    }
  }

  std::string Bytes() {
    std::string s;
    // Any byte value may occur, so the result fits only bytes fields. Lengths 0 to 8 cover all
    // three base64 endings: no padding, one '=' and two.
    for (size_t n = Below(9); n > 0; --n) s.push_back(static_cast<char>(Below(256)));
    return s;
  }

  int64_t Int(int bits, bool is_signed) {
    if (!is_signed) return static_cast<int64_t>(Uint(bits));
    int64_t max = bits == 32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
    int64_t min = bits == 32 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
    switch (Below(6)) {
      case 0: return 0;
      case 1: return Pick<int64_t>({1, -1, 42});
      case 2: return Pick<int64_t>({max, min});
      // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, so a reader
      // that passes 64-bit integers through a double changes it.
      case 3: return bits == 64 ? Pick<int64_t>({9007199254740993, -9007199254740993}) : 1 << 24;
      default: return std::uniform_int_distribution<int64_t>(min, max)(rng_);
    }
  }
  uint64_t Uint(int bits) {
    uint64_t max = bits == 32 ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<uint64_t>::max();
    switch (Below(4)) {
      case 0: return Pick<uint64_t>({0, 1});
      case 1: return max;
      default: return std::uniform_int_distribution<uint64_t>(0, max)(rng_);
    }
  }
  double Double(bool finite) {
    // With finite set only cases 0 to 3 can be drawn, which keeps out NaN and the infinities.
    // FillValue needs this, since a Struct number may be neither.
    switch (Below(finite ? 4 : 5)) {
      case 0: return Pick<double>({0.0, -0.0, 1.5, 0.1, -2.0});
      case 1: return Pick<double>({1e21, 1e-7, 1e300, 5e-324, 123456789.125, 1e16});
      case 2: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      // The exponent runs from -200 to 199, which gives very small and very large magnitudes that
      // the even draw of case 2 would hardly ever reach.
      case 3: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), static_cast<int>(Below(400)) - 200);
      default:
        return Pick<double>({std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL});
    }
  }

  // A FieldMask path with a JSON form: lower-case words joined by single
  // underscores, dotted.
  std::string Path() {
    std::string p;
    for (size_t parts = 1 + Below(2); parts > 0; --parts) {
      if (!p.empty()) p.push_back('.');
      for (size_t words = 1 + Below(3); words > 0; --words) {
        // An underscore goes only between two words of the same part. At the first word p is empty
        // or ends in '.', so the result looks like "ab_c.d", never "_ab" or "ab._c".
        if (!p.empty() && p.back() != '.') p.push_back('_');
        for (size_t n = 1 + Below(5); n > 0; --n) p.push_back(static_cast<char>('a' + Below(26)));
      }
    }
    return p;
  }

  // Adds random content to m, which callers pass in freshly made. depth is 0 for the top-level
  // message and grows by one per message field; map entries do not count. The limits on depth are
  // what end the recursion for types that contain themselves.
  void Fill(pb::Message* m, int depth) {
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    switch (d->well_known_type()) {
      case pb::Descriptor::WELLKNOWNTYPE_TIMESTAMP:
        // The bounds are the first second of year 1 and the last of year 9999, the range Timestamp
        // allows. Its nanos count forward even before 1970, so they are never negative.
        r->SetInt64(m, d->field(0), std::uniform_int_distribution<int64_t>(-62135596800, 253402300799)(rng_));
        r->SetInt32(m, d->field(1), Nanos(false));
        return;
      case pb::Descriptor::WELLKNOWNTYPE_DURATION: {
        int64_t s = std::uniform_int_distribution<int64_t>(-315576000000, 315576000000)(rng_);
        if (OneIn(3)) s = Pick<int64_t>({0, 1, -1});
        int32_t n = Nanos(true);
        // Seconds and nanos of a Duration must not differ in sign: s = -1 with n = 500000000
        // becomes n = -500000000, which is -1.5s. With s = 0 either sign of n stands, so "-0.5s"
        // is covered too.
        if (s > 0 && n < 0) n = -n;
        if (s < 0 && n > 0) n = -n;
        r->SetInt64(m, d->field(0), s);
        r->SetInt32(m, d->field(1), n);
        return;
      }
      case pb::Descriptor::WELLKNOWNTYPE_FIELDMASK:
        for (size_t n = Below(4); n > 0; --n) r->AddString(m, d->field(0), Path());
        return;
      case pb::Descriptor::WELLKNOWNTYPE_VALUE:
        // Goes ahead at any depth, because a Value left without a kind cannot be written.
        return FillValue(m, depth);
      case pb::Descriptor::WELLKNOWNTYPE_ANY: {
        // Content without maps, whose wire order no reader fixes. Not Empty:
        // python3 writes an Empty in an Any without the member "value".
        if (depth > 3 || OneIn(4)) return;
        const char* name = Pick<const char*>({"protoschema.testing.Item", "google.protobuf.Timestamp",
                                              "google.protobuf.Duration", "google.protobuf.Int64Value",
                                              "google.protobuf.StringValue", "google.protobuf.FieldMask",
                                              "google.protobuf.Any"});
        const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        std::unique_ptr<pb::Message> inner(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
        Fill(inner.get(), depth + 1);
        r->SetString(m, d->field(0), std::string("type.googleapis.com/") + name);
        // The content is stored as plain bytes, so Deterministic compares it as it stands and
        // cannot put map entries inside it in order.
        r->SetString(m, d->field(1), inner->SerializeAsString());
        return;
      }
      case pb::Descriptor::WELLKNOWNTYPE_STRUCT:
      case pb::Descriptor::WELLKNOWNTYPE_LISTVALUE:
        // These two go on to the field loop without a depth check. Their nesting ends in
        // FillValue, which stops choosing structs and lists once it is deep enough.
        break;
      default:
        // Other messages from level 4 down stay empty but are still present in their parent.
        if (depth > 3) return;
    }
    std::set<const pb::OneofDescriptor*> oneofs;
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // Leaves about a third of the fields unset. It comes before the oneof check so that a
      // skipped member does not use up its oneof.
      if (OneIn(3)) continue;
      if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
        // The first member not skipped claims the oneof; setting a later one would clear it. A
        // proto3 optional field has no real oneof and so does not get here.
        if (!oneofs.insert(o).second) continue;
      }
      if (f->is_map()) {
        for (size_t n = Below(4); n > 0; --n) {
          // An entry is a message with a key and a value field, so SetOne can fill both. Keys are
          // drawn independently and may repeat, the empty text for example; by the protobuf rules
          // the last entry with a key counts.
          pb::Message* e = r->AddMessage(m, f);
          SetOne(e, d->field(i)->message_type()->map_key(), depth);
          SetOne(e, d->field(i)->message_type()->map_value(), depth);
        }
      } else if (f->is_repeated()) {
        for (size_t n = Below(4); n > 0; --n) AddOne(m, f, depth);
      } else {
        SetOne(m, f, depth);
      }
    }
  }

 private:
  // The cases give zero, whole milliseconds, whole microseconds and any nanosecond count, so
  // fractions of 3, 6 and 9 digits all occur: 7 * 1000000 is .007. The size stays below one
  // second.
  int32_t Nanos(bool allow_negative) {
    int32_t n;
    switch (Below(4)) {
      case 0: n = 0; break;
      case 1: n = static_cast<int32_t>(Below(1000)) * 1000000; break;
      case 2: n = static_cast<int32_t>(Below(1000000)) * 1000; break;
      default: n = static_cast<int32_t>(Below(1000000000));
    }
    return allow_negative && OneIn(2) ? -n : n;
  }

  // Sets exactly one kind on every path. Beyond depth 4 only cases 0 to 3, the scalars, can be
  // drawn, which ends the recursion.
  void FillValue(pb::Message* m, int depth) {
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    switch (Below(depth > 4 ? 4 : 6)) {
      case 0: return r->SetEnumValue(m, d->FindFieldByName("null_value"), 0);
      case 1: return r->SetDouble(m, d->FindFieldByName("number_value"), Double(true));
      case 2: return r->SetString(m, d->FindFieldByName("string_value"), Text());
      case 3: return r->SetBool(m, d->FindFieldByName("bool_value"), OneIn(2));
      case 4: {
        pb::Message* s = r->MutableMessage(m, d->FindFieldByName("struct_value"));
        for (size_t n = Below(4); n > 0; --n) {
          pb::Message* e = s->GetReflection()->AddMessage(s, s->GetDescriptor()->field(0));
          e->GetReflection()->SetString(e, e->GetDescriptor()->map_key(), Text());
          FillValue(e->GetReflection()->MutableMessage(e, e->GetDescriptor()->map_value()), depth + 1);
        }
        return;
      }
      default: {
        pb::Message* l = r->MutableMessage(m, d->FindFieldByName("list_value"));
        for (size_t n = Below(4); n > 0; --n) FillValue(l->GetReflection()->AddMessage(l, l->GetDescriptor()->field(0)), depth + 1);
        return;
      }
    }
  }

  int Enum(const FD* f) {
    const pb::EnumDescriptor* e = f->enum_type();
    if (e->full_name() == "google.protobuf.NullValue") return 0;  // its only JSON form is null
    if (OneIn(8)) return Pick<int>({7, -3, 1000});              // open enums keep numbers they do not list
    // Picks by position in the declaration, not by number, since enum numbers may have gaps.
    return e->value(static_cast<int>(Below(e->value_count())))->number();
  }

  // For singular fields and for the key and value of a map entry. It always sets the field, though
  // the value drawn may be its zero.
  void SetOne(pb::Message* m, const FD* f, int depth) {
    const pb::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: return r->SetInt32(m, f, static_cast<int32_t>(Int(32, true)));
      case FD::CPPTYPE_INT64: return r->SetInt64(m, f, Int(64, true));
      case FD::CPPTYPE_UINT32: return r->SetUInt32(m, f, static_cast<uint32_t>(Uint(32)));
      case FD::CPPTYPE_UINT64: return r->SetUInt64(m, f, Uint(64));
      case FD::CPPTYPE_DOUBLE: return r->SetDouble(m, f, Double(false));
      case FD::CPPTYPE_FLOAT: return r->SetFloat(m, f, static_cast<float>(Double(false)));
      case FD::CPPTYPE_BOOL: return r->SetBool(m, f, OneIn(2));
      case FD::CPPTYPE_ENUM: return r->SetEnumValue(m, f, Enum(f));
      // string and bytes fields share one C++ type, so only the declared type tells them apart;
      // Bytes in a string field could be invalid UTF-8.
      case FD::CPPTYPE_STRING: return r->SetString(m, f, f->type() == FD::TYPE_BYTES ? Bytes() : Text());
      // MutableMessage creates the submessage, so the field is present even when Fill leaves it
      // empty.
      case FD::CPPTYPE_MESSAGE: return Fill(r->MutableMessage(m, f), depth + 1);
    }
  }

  // The counterpart of SetOne for one element of a repeated field, as reflection has separate
  // calls for adding. A new scalar kind needs a case in both.
  void AddOne(pb::Message* m, const FD* f, int depth) {
    const pb::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: return r->AddInt32(m, f, static_cast<int32_t>(Int(32, true)));
      case FD::CPPTYPE_INT64: return r->AddInt64(m, f, Int(64, true));
      case FD::CPPTYPE_UINT32: return r->AddUInt32(m, f, static_cast<uint32_t>(Uint(32)));
      case FD::CPPTYPE_UINT64: return r->AddUInt64(m, f, Uint(64));
      case FD::CPPTYPE_DOUBLE: return r->AddDouble(m, f, Double(false));
      case FD::CPPTYPE_FLOAT: return r->AddFloat(m, f, static_cast<float>(Double(false)));
      case FD::CPPTYPE_BOOL: return r->AddBool(m, f, OneIn(2));
      case FD::CPPTYPE_ENUM: return r->AddEnumValue(m, f, Enum(f));
      case FD::CPPTYPE_STRING: return r->AddString(m, f, f->type() == FD::TYPE_BYTES ? Bytes() : Text());
      case FD::CPPTYPE_MESSAGE: return Fill(r->AddMessage(m, f), depth + 1);
    }
  }

  // The only state behind the draws, as each distribution is made anew. One draw more or less
  // anywhere changes every later message, and standard libraries may turn the same seed into
  // different values.
  std::mt19937_64 rng_;
};

// Lists d and then its nested types, at any depth. Map entry types are left out because they are
// made for map fields and get filled through their parent.
void CollectTypes(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectTypes(d->nested_type(i), out);
}

// Adds the imports before the file itself, so a reader that builds the files in order finds each
// dependency already there. seen is shared between calls, so a file imported by many is added
// once.
void CollectFiles(const pb::FileDescriptor* f, std::set<std::string>* seen, pb::FileDescriptorSet* out) {
  if (!seen->insert(f->name()).second) return;
  for (int i = 0; i < f->dependency_count(); ++i) CollectFiles(f->dependency(i), seen, out);
  f->CopyTo(out->add_file());
}

TEST(JSONDifferential, EveryMessageTypeAgreesWithPythonJsonFormat) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_FALSE(RegisterSchemas());
  std::vector<const pb::Descriptor*> types;
  pb::FileDescriptorSet set;
  std::set<std::string> seen, packages;
  for (const pb::FileDescriptor* f : RegisteredFiles()) {
    if (f->package() != "quillmarn.cloud.internal.iam" && f->package() != "quillmarn.cloud.internal.secrets") continue;
    packages.insert(f->package());
    CollectFiles(f, &seen, &set);
    for (int i = 0; i < f->message_type_count(); ++i) CollectTypes(f->message_type(i), &types);
  }
  // Guards against a pass that proves nothing: if the package filter matched no files, the loops
  // below would have only the test messages to compare.
  ASSERT_EQ(packages.size(), 2u);
  ASSERT_GT(types.size(), 500u);
  // And the test messages, for every scalar kind and well-known type.
  CollectFiles(testing::Kinds::descriptor()->file(), &seen, &set);
  CollectTypes(testing::Kinds::descriptor(), &types);
  CollectTypes(testing::Record::descriptor(), &types);
  CollectTypes(testing::Item::descriptor(), &types);

  constexpr int kPerType = 12;
  Random rnd(53);
  // msgs[i], ours[i] and line i of the peer's output belong to the same message, so the three must
  // stay in step.
  std::vector<std::unique_ptr<pb::Message>> msgs;
  std::vector<std::string> ours;
  // One line per message: type name, wire bytes in hex and our JSON, parted by tabs. This holds
  // together because JSON text escapes tabs and newlines inside strings.
  std::string in;
  for (const pb::Descriptor* d : types) {
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
    for (int k = 0; k < kPerType; ++k) {
      std::unique_ptr<pb::Message> m(proto->New());
      if (k > 0) rnd.Fill(m.get(), 0);  // the first of each type stays empty
      auto json = MarshalJSON(*m);
      ASSERT_TRUE(json.ok()) << d->full_name() << ": " << json.error().Message() << "\n" << m->DebugString();
      in += d->full_name() + "\t" + Hex(m->SerializeAsString()) + "\t" + *json + "\n";
      ours.push_back(*json);
      msgs.push_back(std::move(m));
    }
  }

  std::string dir = ::testing::TempDir();
  std::string fds = dir + "/json_differential.fds", input = dir + "/json_differential.in",
              output = dir + "/json_differential.out";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before python3 is started.
  std::ofstream(fds, std::ios::binary) << set.SerializeAsString();
  std::ofstream(input, std::ios::binary) << in;
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/protoschema/testdata/json_peer.py " +
                    fds + " < " + input + " > " + output;
  // Waits for python3 to end, so its output is complete when read. A failure returns from the test
  // here and leaves the three files in place for a look.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream peer(output);
  std::string line;
  size_t i = 0, failures = 0;
  for (; std::getline(peer, line) && i < msgs.size(); ++i) {
    const pb::Message& m = *msgs[i];
    const std::string name = m.GetDescriptor()->full_name();
    auto out = nlohmann::json::parse(line);
    // Comparing bytes, not field values, lets a NaN match itself. The peer's "parsed" must be
    // lower-case hex with map entries in this same order.
    std::string want = Deterministic(m);
    bool ok = true;
    if (out.contains("error")) {
      ADD_FAILURE() << name << ": python3: " << out["error"] << "\nours: " << ours[i];
      ok = false;
    } else {
      // Write: the same members and values (key order aside).
      if (!out["same"].get<bool>()) {
        ADD_FAILURE() << name << " written differently\nours:   " << ours[i] << "\npython: " << out["python"];
        ok = false;
      }
      // Read, both ways: python3 reads ours, we read python3's.
      if (out["parsed"].get<std::string>() != Hex(want)) {
        ADD_FAILURE() << name << ": python3 reads our JSON as another message\nours: " << ours[i];
        ok = false;
      }
      std::unique_ptr<pb::Message> back(m.New());
      base::Error err = UnmarshalJSON(out["python"].get<std::string>(), back.get());
      // The error needs its own check: a failed read clears the message, which for the empty
      // message of each type would still match want. A key skipped under a discard policy gives no
      // error but shows up as different bytes.
      if (err || Deterministic(*back) != want) {
        ADD_FAILURE() << name << ": we read python3's JSON " << (err ? "with " + err.Message() : "as another message")
                      << "\npython: " << out["python"];
        ok = false;
      }
    }
    // Counts messages, not reports, as one message can fail in up to three ways. Ten are enough to
    // show a pattern without flooding the log.
    if (!ok && ++failures >= 10) break;
  }
  // Stopping early leaves i short of the end, so the count is checked only after a full run. There
  // it catches a peer that answered too few lines.
  if (failures < 10) {
    EXPECT_EQ(i, msgs.size()) << "python3 answered " << i << " of " << msgs.size() << " lines";
  }
  std::printf("compared %zu messages of %zu types with python3 json_format\n", i, types.size());
  std::remove(fds.c_str());
  std::remove(input.c_str());
  std::remove(output.c_str());
}

}  // namespace
}  // namespace protoschema
