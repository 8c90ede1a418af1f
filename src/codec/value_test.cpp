// The dynamic value's own operations on values of any depth: a decoded or
// built value may nest far deeper than a recursive walk's stack allows.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "codec/codec.h"
#include "testinit/small_stack.h"

namespace codec {
namespace {

constexpr int kDepth = 300000;

// kDepth arrays (or maps keyed by the inner value, or maps holding it) around one leaf.
Value Deep(int kind, Value leaf) {
  Value v = std::move(leaf);
  for (int i = 0; i < kDepth; i++) {
    if (kind == 0) {
      Value::Array a;
      a.push_back(std::move(v));
      v = Value(std::move(a));
    } else {
      Value::Map m;
      if (kind == 1) {
        m.emplace(std::move(v), Value(int64_t{1}));
      } else {
        m.emplace(Value("k"), std::move(v));
      }
      v = Value(std::move(m));
    }
  }
  return v;
}

TEST(CodecValueDepth, CopyCompareAndDestroyTakeAnyDepth) {
  for (int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    Value v = Deep(kind, Value("leaf"));
    Value copy = v;
    EXPECT_EQ(Value::Compare(copy, v), 0);
    Value assigned;
    assigned = copy;
    EXPECT_TRUE(assigned == v);

    Value less = Deep(kind, Value("lead"));
    Value more = Deep(kind, Value("leaf!"));
    EXPECT_EQ(Value::Compare(less, v), -1);
    EXPECT_EQ(Value::Compare(v, less), 1);
    EXPECT_EQ(Value::Compare(v, more), -1);
    EXPECT_TRUE(less < v);

    // A value given its own element (the old value goes after the move).
    if (kind != 1) {
      Value* inner = kind == 0 ? &(*copy.array_value())[0] : &copy.map_value()->begin()->second;
      copy = std::move(*inner);
      EXPECT_EQ(Value::Compare(copy, v), -1);  // one level less: the leaf meets a container
    }
  }  // every value is freed here
}

TEST(CodecValueDepth, OrderIsAsBefore) {
  using A = Value::Array;
  using M = Value::Map;
  struct Case {
    Value a, b;
    int want;
  };
  const Case cases[] = {
      {Value(A{1, 2}), Value(A{1, 2}), 0},
      {Value(A{1, 2}), Value(A{1, 3}), -1},
      {Value(A{1, 2}), Value(A{1, 2, 0}), -1},
      {Value(A{Value(A{5})}), Value(A{Value(A{4}), 9}), 1},
      {Value(M{{1, "a"}}), Value(M{{1, "b"}}), -1},
      {Value(M{{1, "a"}}), Value(M{{0, "z"}, {1, "a"}}), 1},  // keys first
      {Value(M{{1, "a"}}), Value(M{{1, "a"}, {2, "b"}}), -1},
      {Value(A{}), Value(M{}), -1},  // by kind
      {Value(A{Value(std::nan(""))}), Value(A{Value(-1e300)}), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Value::Compare(c.a, c.b), c.want) << c.a.String() << " " << c.b.String();
    EXPECT_EQ(Value::Compare(c.b, c.a), -c.want) << c.a.String() << " " << c.b.String();
    Value copy = c.a;
    EXPECT_EQ(copy.String(), c.a.String());
    EXPECT_EQ(Value::Compare(copy, c.a), 0);
  }
}

TEST(CodecValueDepth, PrintsInConstantStack) {
  for (size_t stack : {size_t{64} << 10, size_t{256} << 10}) {
    SCOPED_TRACE(stack);
    testinit::RunOnStack(stack, [&] {
      const std::string arrays = Deep(0, Value(int64_t{1})).String();
      EXPECT_EQ(arrays.size(), 2 * kDepth + 1u);
      EXPECT_EQ(arrays.substr(kDepth - 2, 5), "[[1]]");
      EXPECT_EQ(Deep(1, Value(int64_t{1})).String().size(), 7 * kDepth + 1u);  // map[...:1]
      EXPECT_EQ(Deep(2, Value(int64_t{1})).String().size(), 9 * kDepth + 1u);  // map["k":...]
    });
  }
  EXPECT_EQ(Value(Value::Map{{Value(int64_t{0}), Value(Value::Map{{Value(int64_t{0}), Value(int64_t{1})}})}}).String(),
            "map[0:map[0:1]]");
  Value mixed(Value::Array{Value("a b"), Value(Value::Map{{Value(int64_t{2}), Value(Value::Array{})}}), Value()});
  EXPECT_EQ(mixed.String(), "[\"a b\" map[2:[]] <nil>]");
}

}  // namespace
}  // namespace codec
