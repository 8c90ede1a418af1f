/*
 * Tests the radix tree's iterators, walks and watch signals through the keys they yield. Most
 * tests use a small three-key tree and compare drained keys with literal lists; one builds random
 * trees and compares every node's seeks with a sorted set. The signal tests commit a tracked
 * transaction and check that the signal obtained earlier has closed. Seeks come before draining,
 * since they set where iteration starts.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "persistradix/persistradix.h"

namespace persistradix {
namespace {

using T = Tree<int>;
using Keys = std::vector<std::string>;

// Insert leaves its result in .tree, hence the chaining. "ab" extends "a", so the tree has a
// stored key with another stored key below it, as well as the separate branch "b".
T ABB() { return T::New().Insert("a", 1).tree.Insert("ab", 2).tree.Insert("b", 3).tree; }

// Reads until Next() gives a null result, collecting keys in the order yielded. The iterator is
// used up afterwards.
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

// Without any seek, an iterator covers the whole subtree of the node it was made on, in ascending
// or descending order.
TEST(Iterator, FreshIteratorsYieldEveryKey) {
  T t = ABB();
  auto it = t.Root()->MakeIterator();
  EXPECT_EQ(Drain(it), (Keys{"a", "ab", "b"}));
  auto rit = t.Root()->MakeReverseIterator();
  EXPECT_EQ(Drain(rit), (Keys{"b", "ab", "a"}));
}

// "lower" yields keys at or above the given key in ascending order, and "reverse" yields keys at
// or below it in descending order. The given key need not be stored: "aa" lies between "a" and
// "ab".
TEST(Iterator, Seeks) {
  T t = ABB();
  struct Case {
    // "reverse" and "prefix" are tested for by name; any other text falls through to the
    // lower-bound seek.
    const char* kind;
    std::string key;
    Keys want;
  };
  // The length in std::string("a\0", 2) is needed to keep the NUL byte. That key sorts just after
  // "a" and before "ab", so "a" is left out. The reverse seek of "" is empty because "" is not
  // stored in this tree.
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
  // Nothing starts with "c", so the seek gives the root's signal: adding such a key would change
  // the root. Pointers are compared to prove it is the same signal.
  EXPECT_EQ(w.get(), t.Root()->Watch().get());

  // The prefix ends inside a node's prefix.
  T foo = T::New().Insert("foo", 1).tree;
  auto fi = foo.Root()->MakeIterator();
  // "fo" stops partway through "foo", yet the seek must still find that key and return a signal
  // that covers it.
  WatchCh fw = fi.SeekPrefixWatch("fo");
  EXPECT_EQ(Drain(fi), Keys{"foo"});
  Keys walked;
  foo.Root()->WalkPrefix("fo", [&](const std::string& k, int) { walked.push_back(k); return false; });
  EXPECT_EQ(walked, Keys{"foo"});
  auto txn = foo.Txn();
  // Switched on before the insert so that the commit closes the signals of changed nodes. Adding
  // "fox" splits "foo" at "fo", so a waiter on "fo" must be woken.
  txn.TrackMutate(true);
  txn.Insert("fox", 2);
  txn.Commit();
  EXPECT_TRUE(fw->Closed());
}

// Lower-bound seeks on an iterator made below the root take the key relative
// to the path of the start node's parent and yield whole stored keys.
TEST(Iterator, LowerBoundSeeksBelowTheRoot) {
  T t = T::New().Insert("a", 1).tree.Insert("aa", 2).tree.Insert("aaa", 3).tree.Insert("aab", 4).tree;
  // Root -> "a" -> "aa" (prefix "a") -> "aaa", "aab".
  const NodePtr<int>& a = t.Root()->EdgeList().at(0).node;
  const NodePtr<int>& aa = a->EdgeList().at(0).node;
  // Confirms the tree's shape first, because the keys in the table only make sense relative to
  // this node.
  ASSERT_EQ(aa->Prefix(), "a");
  ASSERT_EQ(aa->Leaf()->key, "aa");
  struct Case {
    const char* kind;
    std::string key;  // relative to "a", the path of the parent of "aa"
    Keys want;
  };
  // The real target is "a" plus the key. The lower seek of "aab" therefore looks for "aaab", which
  // sorts after "aaa" and before "aab", and yields only "aab". The reverse seek of "" looks for
  // "a", which is stored but lies outside this node's subtree, so nothing is yielded.
  const Case cases[] = {
      {"lower", "aa", {"aaa", "aab"}},   // "aaa"
      {"lower", "a", {"aa", "aaa", "aab"}},  // "aa" itself
      {"lower", "", {"aa", "aaa", "aab"}},
      {"lower", "ab", {"aab"}},
      {"lower", "aab", {"aab"}},             // "aaab"
      {"lower", "ac", {}},
      {"lower", "b", {}},
      {"reverse", "aa", {"aaa", "aa"}},
      {"reverse", "a", {"aa"}},
      {"reverse", "", {}},
      {"reverse", "aab", {"aaa", "aa"}},
      {"reverse", "ab", {"aab", "aaa", "aa"}},
      {"reverse", "b", {"aab", "aaa", "aa"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.kind) + " '" + tc.key + "'");
    if (std::string(tc.kind) == "reverse") {
      auto it = aa->MakeReverseIterator();
      it.SeekReverseLowerBound(tc.key);
      EXPECT_EQ(Drain(it), tc.want);
    } else {
      auto it = aa->MakeIterator();
      it.SeekLowerBound(tc.key);
      EXPECT_EQ(Drain(it), tc.want);
    }
  }
}

// Seeks from every node of random trees against a sorted model.
TEST(Iterator, LowerBoundSeeksFromEveryNodeMatchAModel) {
  // Fixed seeds give the same trees on every run, so a failure can be repeated from the traced
  // seed.
  for (uint32_t seed = 1; seed <= 7; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives words of 0 to 5 letters from a, b and c. So small a space makes shared prefixes and
    // repeated words common, and allows the empty key.
    auto word = [&] {
      std::string w(rng() % 6, 'a');
      for (char& c : w) c = static_cast<char>('a' + rng() % 3);
      return w;
    };
    T t = T::New();
    // The reference answer: sorted like the tree and, like it, holding a repeated word once.
    std::set<std::string> model;
    for (int i = 0; i < 120; ++i) {
      std::string w = word();
      t = t.Insert(w, i).tree;
      model.insert(w);
    }
    // Every node with the path of its parent.
    std::vector<std::pair<NodePtr<int>, std::string>> nodes;
    // A stack for visiting every node. Each entry carries the path above its node, because seeks
    // below the root take keys relative to that path.
    std::vector<std::pair<NodePtr<int>, std::string>> work{{t.Root(), ""}};
    while (!work.empty()) {
      // Copies the entry, so n and parent stay valid after pop_back and while children are pushed.
      auto [n, parent] = work.back();
      work.pop_back();
      nodes.emplace_back(n, parent);
      for (const auto& e : n->EdgeList()) work.emplace_back(e.node, parent + n->Prefix());
    }
    for (const auto& [n, parent] : nodes) {
      std::string path = parent + n->Prefix();
      for (int i = 0; i < 12; ++i) {
        // The first two keys begin with the node's own prefix, which steers the seek into its
        // subtree; the other ten are unrestricted and may miss it on either side.
        std::string key = i < 2 ? n->Prefix() + word() : word();
        std::string target = parent + key;
        Keys up, down;
        for (const auto& k : model) {
          // Keeps only keys in this node's subtree, since the iterator does not leave it. A key
          // shorter than path compares unequal and is skipped too.
          if (k.compare(0, path.size(), path) != 0) continue;
          if (k >= target) up.push_back(k);
          // Inserting at the front turns the set's ascending order into the descending order of
          // the reverse iterator.
          if (k <= target) down.insert(down.begin(), k);
        }
        auto it = n->MakeIterator();
        it.SeekLowerBound(key);
        ASSERT_EQ(Drain(it), up) << "path '" << path << "', lower bound '" << key << "'";
        auto rit = n->MakeReverseIterator();
        rit.SeekReverseLowerBound(key);
        ASSERT_EQ(Drain(rit), down) << "path '" << path << "', reverse lower bound '" << key << "'";
      }
    }
  }
}

// A prefix seek on an iterator that has no start node left still answers a
// signal to wait on: that of the node the iterator was made on.
TEST(Iterator, PrefixSeekWithoutStartNodeGivesTheStartSignal) {
  T t = ABB();
  auto it = t.Root()->MakeIterator();
  // No key starts with "zz", so the iterator loses its start node. The next seek does not begin
  // again at the root, which is why "a" yields nothing below although it is stored.
  it.SeekPrefix("zz");
  WatchCh w = it.SeekPrefixWatch("a");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w.get(), t.Root()->Watch().get());
  EXPECT_EQ(Drain(it), Keys{});
  auto lower = t.Root()->MakeReverseIterator();
  lower.SeekReverseLowerBound("b");
  WatchCh lw = lower.SeekPrefixWatch("a");
  ASSERT_NE(lw, nullptr);
  // The signal must still be open before the commit; otherwise the later checks would prove
  // nothing.
  EXPECT_FALSE(lw->WaitFor(std::chrono::milliseconds(1)));
  auto txn = t.Txn();
  txn.TrackMutate(true);
  txn.Insert("c", 4);
  txn.Commit();
  EXPECT_TRUE(w->Closed());
  // Comes after the commit, which has to close the signal: this wait has no time limit of its own.
  EXPECT_TRUE(lw->Wait(base::Context::Background()));

  // An iterator made on no node at all gets a signal that never fires.
  Iterator<int> none(nullptr);
  WatchCh nw = none.SeekPrefixWatch("a");
  ASSERT_NE(nw, nullptr);
  EXPECT_FALSE(nw->Closed());
  EXPECT_EQ(none.Next(), nullptr);
}

TEST(Iterator, Walks) {
  T t = ABB();
  // Takes any of the walks below and gives it a callback that records keys. Returning false lets
  // the walk go on.
  auto collect = [&](auto walk) {
    Keys out;
    walk([&](const std::string& k, int) {
      out.push_back(k);
      return false;
    });
    return out;
  };
  // Returns true at "a" to end the walk. The key is recorded first, so "a" itself appears in the
  // result.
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
  // Visits the stored keys that are prefixes of "abc", from shortest to longest; "abc" itself need
  // not be stored.
  auto path = [&](auto fn) { t.Root()->WalkPath("abc", fn); };
  EXPECT_EQ(collect(walk), (Keys{"a", "ab", "b"}));
  // Not the reverse iterator's order, which is b, ab, a. The backward walk reverses the branches
  // but visits a node's own key before the keys below it.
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
  // The temporary tree is destroyed at the end of this statement, so the drain runs when no Tree
  // object is left.
  auto it = ABB().Root()->MakeIterator();
  EXPECT_EQ(Drain(it), (Keys{"a", "ab", "b"}));
}

}  // namespace
}  // namespace persistradix
