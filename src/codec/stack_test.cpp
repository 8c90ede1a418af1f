// The codec's walks on threads of small stacks: decoding and encoding stop
// at the depth the thread's stack holds, with their depth errors, and a
// dynamic value is printed in constant stack, so that no input or value
// overflows the stack of the thread that decodes, encodes or prints it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/stack.h"
#include "codec/codec.h"
#include "codec/testing/pypeer.h"
#include "testinit/small_stack.h"

namespace codec {
namespace {

using testing::Unhex;

struct Node {
  int V = 0;
  std::shared_ptr<Node> Next;
  CODEC_FIELDS(Node, CODEC_F(V), CODEC_F(Next))
};

// A chain that is empty all the way down, its references left out when empty.
struct EmptyNode {
  std::vector<int> Items;
  std::shared_ptr<EmptyNode> Next;
  CODEC_FIELDS(EmptyNode, CODEC_FT(Items, "codec:\",omitempty\""), CODEC_FT(Next, "codec:\",omitempty\""))
};

constexpr size_t kStacks[] = {64 << 10, 256 << 10};

// depth containers of one kind around a leaf, as MessagePack bytes.
std::string Nested(int depth, const std::string& each, const std::string& leaf = Unhex("01")) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += each;
  return s + leaf;
}

// Decoded or refused with the depth error; never a crash.
void ExpectDecodedOrTooDeep(const base::Error& err, const std::string& what) {
  if (err) {
    EXPECT_NE(err.Message().find("maximum decoding depth exceeded"), std::string::npos) << what << ": " << err.Message();
  }
}

TEST(SmallStacks, DecodingStopsAtTheDepthTheStackHolds) {
  MsgpackHandle deep;
  deep.decode.MaxDepth = 32767;
  const std::string record = Unhex("82a15601a44e657874");  // {"V": 1, "Next": ...}
  for (size_t stack : kStacks) {
    SCOPED_TRACE(stack);
    // A decoder made on another thread counts against the stack it decodes on.
    Value made_elsewhere_target;
    std::string made_elsewhere_input = Nested(100000, Unhex("91"));
    Decoder made_elsewhere(std::string_view(made_elsewhere_input), DefaultHandle());
    testinit::RunOnStack(stack, [&] {
      for (MsgpackHandle* h : {&DefaultHandle(), &deep}) {
        for (int depth : {1023, 100000}) {
          Value v;
          ExpectDecodedOrTooDeep(Unmarshal(Nested(depth, Unhex("91")), v, *h), "arrays");
          ExpectDecodedOrTooDeep(Unmarshal(Nested(depth, Unhex("81a16b")), v, *h), "maps");
          ExpectDecodedOrTooDeep(Unmarshal(Nested(depth, Unhex("81") + Unhex("91"), Unhex("0101")), v, *h),
                                 "map keys");
          Node n;
          ExpectDecodedOrTooDeep(Unmarshal(Nested(depth, record, Unhex("c0")), n, *h), "records");
          // Skipped, into a record without the field.
          struct Other {
            int V = 0;
            CODEC_FIELDS(Other, CODEC_F(V))
          } other;
          ExpectDecodedOrTooDeep(Unmarshal(Unhex("81a178") + Nested(depth, Unhex("91")), other, *h), "skipped");
          // From a stream, byte by byte through the buffered reader.
          const std::string in = Nested(depth, Unhex("91"));
          base::StringReader r(in);
          Decoder d(&r, *h);
          Value from_stream;
          ExpectDecodedOrTooDeep(d.Decode(from_stream), "stream");
        }
      }
      ExpectDecodedOrTooDeep(made_elsewhere.Decode(made_elsewhere_target), "decoder made on another thread");
      // What the stack holds easily is decoded (sanitizers' frames are larger).
      const int shallow_depth = base::kSanitizedFrames ? 3 : 8;
      Value shallow;
      EXPECT_TRUE(Unmarshal(Nested(shallow_depth, Unhex("91")), shallow, DefaultHandle()).ok());
      Node n;
      EXPECT_TRUE(Unmarshal(Nested(shallow_depth, record, Unhex("c0")), n, DefaultHandle()).ok());
    });
  }
}

Value NestedValue(int kind, int levels) {
  Value v(int64_t{1});
  for (int i = 0; i < levels; ++i) {
    if (kind == 0) {
      Value::Array a;
      a.push_back(std::move(v));
      v = Value(std::move(a));
    } else if (kind == 1) {
      Value::Map m;
      m.emplace(Value(int64_t{0}), std::move(v));
      v = Value(std::move(m));
    } else {
      Value::Map m;
      m.emplace(std::move(v), Value(int64_t{0}));
      v = Value(std::move(m));
    }
  }
  return v;
}

TEST(SmallStacks, EncodingStopsAtTheDepthTheStackHolds) {
  MsgpackHandle canon;
  canon.encode.Canonical = true;
  // A chain of records, made (and freed: its destructors recurse) on this thread.
  auto chain = std::make_shared<Node>();
  {
    Node* n = chain.get();
    for (int i = 0; i < 3000; ++i) n = (n->Next = std::make_shared<Node>()).get();
  }
  MsgpackHandle recursive_empty;
  recursive_empty.encode.RecursiveEmptyCheck = true;
  EmptyNode empty_chain;
  {
    EmptyNode* n = &empty_chain;
    for (int i = 0; i < 3000; ++i) n = (n->Next = std::make_shared<EmptyNode>()).get();
  }
  for (size_t stack : kStacks) {
    SCOPED_TRACE(stack);
    testinit::RunOnStack(stack, [&] {
      for (int kind : {0, 1, 2}) {
        for (int levels : {1134, 2048, 3000}) {
          const Value v = NestedValue(kind, levels);
          for (MsgpackHandle* h : {&DefaultHandle(), &canon}) {
            std::string out;
            base::Error err = Encoder(&out, *h).Encode(v);
            if (err) {
              EXPECT_EQ(err.Message(), "msgpack encode error: maximum encoding depth exceeded") << kind;
            }
          }
        }
        std::string out;
        EXPECT_TRUE(Encoder(&out, canon).Encode(NestedValue(kind, base::kSanitizedFrames ? 3 : 8)).ok()) << kind;
      }
      std::string out;
      base::Error err = Encoder(&out, DefaultHandle()).Encode(chain);
      if (err) {
        EXPECT_EQ(err.Message(), "msgpack encode error: maximum encoding depth exceeded");
      }
      // The recursive emptiness check of omitempty walks as deep.
      err = Encoder(&out, recursive_empty).Encode(empty_chain);
      if (err) {
        EXPECT_EQ(err.Message(), "msgpack encode error: maximum encoding depth exceeded");
      }
    });
  }
}

TEST(SmallStacks, ValuesPrintInConstantStack) {
  for (size_t stack : kStacks) {
    SCOPED_TRACE(stack);
    testinit::RunOnStack(stack, [&] {
      const Value arrays = NestedValue(0, 300000);
      const std::string s = arrays.String();
      EXPECT_EQ(s.size(), 2 * 300000u + 1);
      EXPECT_EQ(s.substr(299998, 5), "[[1]]");
      EXPECT_EQ(NestedValue(1, 2).String(), "map[0:map[0:1]]");
      EXPECT_EQ(NestedValue(2, 2).String(), "map[map[1:0]:0]");
      const Value maps = NestedValue(2, 300000);
      EXPECT_EQ(maps.String().size(), 300000 * 7u + 1);
    });
  }
  Value mixed(Value::Array{Value("a b"), Value(Value::Map{{Value(int64_t{2}), Value(Value::Array{})}}), Value()});
  EXPECT_EQ(mixed.String(), "[\"a b\" map[2:[]] <nil>]");
}

}  // namespace
}  // namespace codec
