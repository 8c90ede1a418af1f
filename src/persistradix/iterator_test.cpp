#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistradix/persistradix.h"

namespace persistradix {
namespace {

using T = Tree<int>;
using Keys = std::vector<std::string>;

T ABB() { return T::New().Insert("a", 1).tree.Insert("ab", 2).tree.Insert("b", 3).tree; }

Keys Drain(Iterator<int>& it) {
  Keys out;
  while (auto l = it.Next()) out.push_back(l->key);
  EXPECT_FALSE(it.Next());  // stays finished
  return out;
}

Keys Drain(ReverseIterator<int>& it) {
  Keys out;
  while (auto l = it.Previous()) out.push_back(l->key);
  EXPECT_FALSE(it.Previous());
  return out;
}

TEST(Iterator, FreshIteratorsYieldEveryKey) {
  T t = ABB();
  auto it = t.Root()->MakeIterator();
  EXPECT_EQ(Drain(it), (Keys{"a", "ab", "b"}));
  auto rit = t.Root()->MakeReverseIterator();
  EXPECT_EQ(Drain(rit), (Keys{"b", "ab", "a"}));
}

TEST(Iterator, Seeks) {
  T t = ABB();
  struct Case {
    const char* kind;
    std::string key;
    Keys want;
  };
  const Case cases[] = {
      {"prefix", "a", {"a", "ab"}},
      {"prefix", "c", {}},
      {"prefix", "", {"a", "ab", "b"}},
      {"lower", "aa", {"ab", "b"}},
      {"lower", "ab", {"ab", "b"}},
      {"lower", "c", {}},
      {"lower", "", {"a", "ab", "b"}},
      {"lower", std::string("a\0", 2), {"ab", "b"}},
      {"reverse", "aa", {"a"}},
      {"reverse", "ab", {"ab", "a"}},
      {"reverse", "c", {"b", "ab", "a"}},
      {"reverse", "", {}},
      {"reverse", "abz", {"ab", "a"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.kind) + " '" + tc.key + "'");
    if (std::string(tc.kind) == "reverse") {
      auto it = t.Root()->MakeReverseIterator();
      it.SeekReverseLowerBound(tc.key);
      EXPECT_EQ(Drain(it), tc.want);
    } else {
      auto it = t.Root()->MakeIterator();
      if (std::string(tc.kind) == "prefix") {
        it.SeekPrefix(tc.key);
      } else {
        it.SeekLowerBound(tc.key);
      }
      EXPECT_EQ(Drain(it), tc.want);
    }
  }
  // The empty key is yielded by a reverse seek of "" when it is stored.
  T withEmpty = t.Insert("", 0).tree;
  auto it = withEmpty.Root()->MakeReverseIterator();
  it.SeekReverseLowerBound("");
  EXPECT_EQ(Drain(it), Keys{""});
}

TEST(Iterator, PrefixSeekReturnsTheSignalToWaitOn) {
  T t = ABB();
  auto it = t.Root()->MakeIterator();
  WatchCh w = it.SeekPrefixWatch("c");
  EXPECT_EQ(w.get(), t.Root()->Watch().get());

  // The prefix ends inside a node's prefix.
  T foo = T::New().Insert("foo", 1).tree;
  auto fi = foo.Root()->MakeIterator();
  WatchCh fw = fi.SeekPrefixWatch("fo");
  EXPECT_EQ(Drain(fi), Keys{"foo"});
  Keys walked;
  foo.Root()->WalkPrefix("fo", [&](const std::string& k, int) { walked.push_back(k); return false; });
  EXPECT_EQ(walked, Keys{"foo"});
  auto txn = foo.Txn();
  txn.TrackMutate(true);
  txn.Insert("fox", 2);
  txn.Commit();
  EXPECT_TRUE(fw->Closed());
}

TEST(Iterator, Walks) {
  T t = ABB();
  auto collect = [&](auto walk) {
    Keys out;
    walk([&](const std::string& k, int) {
      out.push_back(k);
      return false;
    });
    return out;
  };
  auto stopAtA = [&](auto walk) {
    Keys out;
    walk([&](const std::string& k, int) {
      out.push_back(k);
      return k == "a";
    });
    return out;
  };
  auto walk = [&](auto fn) { t.Root()->Walk(fn); };
  auto back = [&](auto fn) { t.Root()->WalkBackwards(fn); };
  auto prefix = [&](auto fn) { t.Root()->WalkPrefix("a", fn); };
  auto path = [&](auto fn) { t.Root()->WalkPath("abc", fn); };
  EXPECT_EQ(collect(walk), (Keys{"a", "ab", "b"}));
  EXPECT_EQ(collect(back), (Keys{"b", "a", "ab"}));
  EXPECT_EQ(collect(prefix), (Keys{"a", "ab"}));
  EXPECT_EQ(collect(path), (Keys{"a", "ab"}));
  EXPECT_EQ(stopAtA(walk), Keys{"a"});
  EXPECT_EQ(stopAtA(back), (Keys{"b", "a"}));
  EXPECT_EQ(stopAtA(prefix), Keys{"a"});
  EXPECT_EQ(stopAtA(path), Keys{"a"});
  Keys none;
  t.Root()->WalkPrefix("zz", [&](const std::string& k, int) { none.push_back(k); return false; });
  EXPECT_TRUE(none.empty());
}

// An iterator keeps what it reads alive after the caller drops the tree.
TEST(Iterator, OutlivesItsTree) {
  auto it = ABB().Root()->MakeIterator();
  EXPECT_EQ(Drain(it), (Keys{"a", "ab", "b"}));
}

}  // namespace
}  // namespace persistradix
