/*
 * Tests the tree in three ways: fixed examples with known node shapes, random writes mirrored in a
 * std::map, and threads that read while another commits. CheckInvariants walks the nodes
 * themselves, while CheckAgainstModel calls it and then compares lookups, seeks and walks with
 * answers worked out from the map. The watch tests take signals from a committed tree first, then
 * write through a transaction with tracking on, and expect the signals to fire at Commit or Notify
 * and not sooner. Random generators have fixed seeds, so a failing sequence can be repeated.
 */
#include "persistradix/persistradix.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace persistradix {
namespace {

using T = Tree<int>;

// Checks the shape rules every tree keeps: sorted distinct labels equal to
// the child's first prefix byte, non-empty prefixes below the root, no
// pointless inner nodes, and leaf keys equal to their node's path.
void CheckInvariants(const NodePtr<int>& root, int64_t size) {
  struct Item {
    const Node<int>* n;
    std::string path;
  };
  // An explicit stack replaces recursion, so the depth of the tree does not limit the check. Each
  // item carries the path spelled by the prefixes from the root down to and including its node.
  std::vector<Item> stack{{root.get(), ""}};
  int64_t leaves = 0;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const Node<int>* n = it.n;
    // The root is exempt from both rules: its prefix is empty, and it may hold no leaf and fewer
    // than two children, as in an empty tree.
    if (n != root.get()) {
      ASSERT_FALSE(n->Prefix().empty()) << it.path;
      ASSERT_TRUE(n->IsLeaf() || n->EdgeList().size() >= 2) << "unmerged node at " << it.path;
    }
    if (n->IsLeaf()) {
      ++leaves;
      // A leaf stores its whole key, not just the part below its parent, so it must equal the
      // joined prefixes.
      ASSERT_EQ(n->Leaf()->key, it.path);
    }
    const auto& edges = n->EdgeList();
    for (size_t i = 0; i < edges.size(); ++i) {
      if (i > 0) {
        // The strict comparison catches duplicate labels as well as wrong order. Labels compare as
        // unsigned bytes, so 0xff sorts last.
        ASSERT_LT(edges[i - 1].label, edges[i].label);
      }
      ASSERT_EQ(edges[i].label, static_cast<uint8_t>(edges[i].node->Prefix()[0]));
      stack.push_back({edges[i].node.get(), it.path + edges[i].node->Prefix()});
    }
  }
  // The stored size is kept apart from the nodes, so counting leaves shows whether a write updated
  // one without the other.
  ASSERT_EQ(leaves, size);
}

std::vector<std::pair<std::string, int>> Collect(const NodePtr<int>& root) {
  std::vector<std::pair<std::string, int>> out;
  auto it = root->MakeIterator();
  while (auto leaf = it.Next()) out.emplace_back(leaf->key, leaf->val);
  return out;
}

std::vector<std::string> Keys(const std::vector<std::pair<std::string, int>>& kv) {
  std::vector<std::string> out;
  for (auto& [k, v] : kv) out.push_back(k);
  return out;
}

TEST(Tree, ShapeAfterInsertsAndDeletes) {
  T t = T::New();
  auto r = t.Insert("abc", 1);
  EXPECT_FALSE(r.existed());
  EXPECT_EQ(r.tree.Len(), 1);
  ASSERT_EQ(r.tree.Root()->EdgeList().size(), 1u);
  EXPECT_EQ(r.tree.Root()->EdgeList()[0].label, 'a');
  EXPECT_EQ(r.tree.Root()->EdgeList()[0].node->Prefix(), "abc");
  EXPECT_EQ(t.Len(), 0);  // the old tree is untouched

  // "test" and "team" share "te", so the second insert splits the node: a leafless "te" gets the
  // children "am" and "st", ordered by first byte.
  T tt = T::New().Insert("test", 1).tree.Insert("team", 2).tree;
  const auto& te = tt.Root()->EdgeList()[0].node;
  EXPECT_EQ(te->Prefix(), "te");
  ASSERT_EQ(te->EdgeList().size(), 2u);
  EXPECT_EQ(te->EdgeList()[0].node->Prefix(), "am");
  EXPECT_EQ(te->EdgeList()[1].node->Prefix(), "st");

  // Here the new key is the shared part itself, so "te" holds a leaf. That is why it may stand
  // with a single child without being merged.
  T t2 = T::New().Insert("test", 1).tree.Insert("te", 2).tree;
  const auto& te2 = t2.Root()->EdgeList()[0].node;
  EXPECT_EQ(te2->Prefix(), "te");
  EXPECT_TRUE(te2->IsLeaf());
  ASSERT_EQ(te2->EdgeList().size(), 1u);
  EXPECT_EQ(te2->EdgeList()[0].node->Prefix(), "st");

  // Deleting "team" merges "te" with its one remaining child.
  auto d = tt.Delete("team");
  EXPECT_EQ(d.old, 2);
  ASSERT_EQ(d.tree.Root()->EdgeList().size(), 1u);
  EXPECT_EQ(d.tree.Root()->EdgeList()[0].node->Prefix(), "test");
  EXPECT_TRUE(d.tree.Root()->EdgeList()[0].node->IsLeaf());
  CheckInvariants(d.tree.Root(), d.tree.Len());

  // The empty key lives on the root, which is never merged.
  T e = T::New().Insert("", 7).tree.Insert("x", 8).tree;
  EXPECT_TRUE(e.Root()->IsLeaf());
  auto de = e.Delete("");
  EXPECT_EQ(de.old, 7);
  EXPECT_FALSE(de.tree.Root()->IsLeaf());
  EXPECT_EQ(de.tree.Root()->EdgeList().size(), 1u);
  EXPECT_EQ(de.tree.Root()->Prefix(), "");

  // Missing keys change nothing.
  auto miss = tt.Delete("tea");
  EXPECT_FALSE(miss.existed());
  // Compares root pointers, not contents: a delete that finds nothing must hand back the very same
  // root.
  EXPECT_EQ(miss.tree.Root(), tt.Root());
  EXPECT_EQ(miss.tree.Len(), 2);
}

TEST(Tree, ReplaceKeepsSizeAndReturnsOld) {
  T t = T::New().Insert("k", 1).tree;
  auto r = t.Insert("k", 2);
  EXPECT_TRUE(r.existed());
  EXPECT_EQ(r.old, 1);
  EXPECT_EQ(r.tree.Len(), 1);
  EXPECT_EQ(r.tree.Get("k"), 2);
  EXPECT_EQ(t.Get("k"), 1);
}

TEST(Tree, DeletePrefix) {
  T base = T::New();
  // Gives the root children "fo" and "g". Below "fo" are "o", which holds the leaf for "foo" and
  // has the child "bar", and "x".
  for (const char* k : {"foo", "foobar", "fox", "g"}) base = base.Insert(k, 1).tree;
  struct Case {
    const char* prefix;
    bool removed;
    int64_t size;
    std::vector<std::string> left;
  };
  // The prefixes end at different places: "fo" exactly on a node, "foob" partway through the "bar"
  // prefix, "fooz" where a byte differs. The empty prefix matches every key.
  const Case cases[] = {
      {"fo", true, 1, {"g"}},
      {"foob", true, 3, {"foo", "fox", "g"}},
      {"foo", true, 2, {"fox", "g"}},
      {"h", false, 4, {"foo", "foobar", "fox", "g"}},
      {"fooz", false, 4, {"foo", "foobar", "fox", "g"}},
      {"", true, 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    auto [t, removed] = base.DeletePrefix(tc.prefix);
    EXPECT_EQ(removed, tc.removed);
    EXPECT_EQ(t.Len(), tc.size);
    EXPECT_EQ(Keys(Collect(t.Root())), tc.left);
    CheckInvariants(t.Root(), t.Len());
    if (!tc.removed) {
      EXPECT_EQ(t.Root(), base.Root());
    }
  }
  // "foob" leaves "foo" with its leaf and unmerged with "x".
  auto [t, removed] = base.DeletePrefix("foob");
  auto foo = t.Root()->EdgeList()[0].node->EdgeList()[0].node;
  EXPECT_EQ(foo->Prefix(), "o");
  EXPECT_TRUE(foo->IsLeaf());
  auto [empty, r2] = base.DeletePrefix("");
  EXPECT_FALSE(empty.Root()->IsLeaf());
  EXPECT_TRUE(empty.Root()->EdgeList().empty());

  // Within one transaction, written nodes are counted before they are cleared.
  auto txn = T::New().Txn();
  txn.Insert("a", 1);
  txn.Insert("ab", 2);
  EXPECT_TRUE(txn.DeletePrefix("a"));
  EXPECT_EQ(txn.Len(), 0);
}

TEST(Tree, Lookups) {
  T t = T::New();
  for (const char* k : {"foo", "foobar"}) t = t.Insert(k, 1).tree;
  // "foobaz" leaves the stored path at its last byte, so the answer falls back to the last leaf
  // passed on the way down, "foo".
  auto lp = t.Root()->LongestPrefix("foobaz");
  ASSERT_TRUE(lp);
  EXPECT_EQ(lp->key, "foo");
  EXPECT_FALSE(t.Root()->LongestPrefix("fo"));
  EXPECT_EQ(t.Root()->LongestPrefix("foobarbaz")->key, "foobar");
  T withEmpty = t.Insert("", 0).tree;
  EXPECT_EQ(withEmpty.Root()->LongestPrefix("zzz")->key, "");

  T empty = T::New();
  EXPECT_FALSE(empty.Root()->Minimum());
  EXPECT_FALSE(empty.Root()->Maximum());
  T ab = T::New().Insert("a", 1).tree.Insert("ab", 2).tree;
  // A key sorts before its own extensions, so Minimum must take a node's leaf before its children,
  // while Maximum must go down to the last child first.
  EXPECT_EQ(ab.Root()->Minimum()->key, "a");
  EXPECT_EQ(ab.Root()->Maximum()->key, "ab");

  // Lookups from an inner node take keys relative to it.
  const auto& foo = t.Root()->EdgeList()[0].node;
  // The argument is relative to the node, but a leaf reached from it still reports its full key,
  // as the next check shows.
  EXPECT_EQ(foo->Get("bar"), 1);
  EXPECT_EQ(foo->Minimum()->key, "foo");
}

// Which tracked writes fire which signals taken beforehand.
TEST(Watch, SignalsFireForChangedPaths) {
  struct Case {
    const char* name;
    std::function<void(Txn<int>&)> write;
    std::vector<std::pair<std::string, bool>> watches;  // key watched, fires
  };
  // The table shows how fine the signals are. A watch on a stored key stays silent when only keys
  // below it change: adding "foobaz" does not fire "foo" or "foobar". A watch on an absent key
  // fires when the place where it would sit changes, so "foobaq" fires on that same insert.
  const std::vector<Case> cases = {
      {"replace value", [](Txn<int>& t) { t.Insert("foo", 2); },
       {{"foo", true}, {"foobar", false}, {"zed", false}, {"fox", false}}},
      {"add below a key", [](Txn<int>& t) { t.Insert("foobaz", 2); },
       {{"foobar", false}, {"foo", false}, {"zed", false}, {"foobaq", true}}},
      {"delete", [](Txn<int>& t) { t.Delete("fox"); },
       {{"fox", true}, {"foo", false}, {"foobar", false}, {"zed", false}}},
      {"delete prefix", [](Txn<int>& t) { t.DeletePrefix("foo"); },
       {{"foo", true}, {"foobar", true}, {"fox", false}, {"zed", false}}},
      {"missing key", [](Txn<int>& t) { t.Delete("nothing"); },
       {{"foo", false}, {"zed", false}}},
      {"add where nothing was", [](Txn<int>& t) { t.Insert("zebra", 1); },
       {{"zeb", true}, {"foo", false}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    T base = T::New();  // fresh signals for every case
    for (const char* k : {"foo", "foobar", "fox", "zed"}) base = base.Insert(k, 1).tree;
    std::vector<WatchCh> chans;
    // The signals must be taken from the base tree before the write, since they belong to the
    // nodes and leaves that the write is about to replace.
    for (auto& [k, fires] : tc.watches) chans.push_back(base.Root()->GetWatch(k).watch);
    auto txn = base.Txn();
    // Tracking has to be on before the write; replaced nodes are collected as the writes happen.
    txn.TrackMutate(true);
    tc.write(txn);
    for (auto& ch : chans) EXPECT_FALSE(ch->Closed()) << "fired before commit";
    txn.Commit();
    for (size_t i = 0; i < chans.size(); ++i) {
      EXPECT_EQ(chans[i]->Closed(), tc.watches[i].second) << tc.watches[i].first;
    }
  }
}

TEST(Watch, UntrackedWritesAndSecondNotifyFireNothing) {
  T base = T::New().Insert("a", 1).tree;
  WatchCh w = base.Root()->GetWatch("a").watch;
  // The one-step methods on Tree do not track, so replacing and removing the watched key leaves
  // its signal unfired.
  T t2 = base.Insert("a", 2).tree.Delete("a").tree.DeletePrefix("").first;
  EXPECT_FALSE(w->Closed());
  EXPECT_EQ(t2.Len(), 0);

  auto txn = base.Txn();
  txn.TrackMutate(true);
  txn.Insert("a", 3);
  txn.Notify();
  EXPECT_TRUE(w->Closed());
  // The first Notify fired the old leaf's signal for good, so a new one is taken from the
  // transaction's current state to observe the second round.
  WatchCh w2 = txn.GetWatch("a").watch;
  txn.Insert("a", 4);  // collected after the first Notify
  txn.Notify();
  EXPECT_TRUE(w2->Closed());
  WatchCh w3 = txn.GetWatch("a").watch;
  txn.Notify();  // nothing collected: nothing fires
  EXPECT_FALSE(w3->Closed());
}

TEST(Watch, WaitersWakeAndTimeOut) {
  T base = T::New().Insert("k", 1).tree;
  WatchCh w = base.Root()->GetWatch("k").watch;
  // Nothing has been written yet, so the wait must run out and report false.
  EXPECT_FALSE(w->WaitFor(std::chrono::milliseconds(5)));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  // The threads may reach Wait before or after the commit. Both orders work, because a fired
  // signal stays fired and a late Wait returns at once.
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { w->Wait(); woke++; });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context is copied into the lambda under a new name because C++17 does not allow capturing
  // a structured binding directly.
  std::thread ctxWaiter([&, c = ctx] { EXPECT_TRUE(w->Wait(c)); woke++; });
  auto txn = base.Txn();
  txn.TrackMutate(true);
  txn.Delete("k");
  txn.Commit();
  for (auto& th : waiters) th.join();
  ctxWaiter.join();
  EXPECT_EQ(woke.load(), 5);

  // A cancelled context ends a wait on a signal that never fires.
  WatchCh never = txn.Root()->Watch();
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  std::thread late([c = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_FALSE(never->Wait(ctx2));
  late.join();
  // Called only after ctxWaiter was joined, so the true result seen there came from the signal and
  // not from a cancelled context.
  cancel();
}

// More replaced nodes and leaves than the tracked set holds: the commit
// compares the old and new trees in full and still fires exactly the
// signals of what changed.
TEST(Watch, OverflowFallsBackToFullComparison) {
  T base = T::New();
  for (int i = 0; i < 6000; ++i) base = base.Insert("k" + std::to_string(i), i).tree;
  base = base.Insert("other", 0).tree;
  std::vector<WatchCh> changed, untouched;
  // Samples every seventh key, starting with k0. That key is later rewritten with the value it
  // already has, since -0 is 0, and must still fire: a replaced leaf counts as a change even when
  // the value is equal.
  for (int i = 0; i < 6000; i += 7) changed.push_back(base.Root()->GetWatch("k" + std::to_string(i)).watch);
  untouched.push_back(base.Root()->GetWatch("other").watch);
  auto txn = base.Txn();
  txn.TrackMutate(true);
  for (int i = 0; i < 6000; ++i) txn.Insert("k" + std::to_string(i), -i);
  txn.Commit();
  for (auto& w : changed) EXPECT_TRUE(w->Closed());
  for (auto& w : untouched) EXPECT_FALSE(w->Closed());
}

struct Snapshot {
  T tree;
  std::map<std::string, int> model;
};

// Five possible bytes and at most six of them make repeated keys and shared prefixes frequent.
// Length 0 yields the empty key, which lives on the root. The zero byte shows that keys are not
// cut at a terminator, and 0xff that bytes are ordered unsigned, as std::string orders them.
std::string RandomKey(std::mt19937& rng) {
  static const char alphabet[] = {'a', 'b', 'c', '\0', '\xff'};
  std::uniform_int_distribution<int> len(0, 6), ch(0, 4);
  std::string k(len(rng), 'a');
  for (char& c : k) c = alphabet[ch(rng)];
  return k;
}

// Draws its query keys from the caller's generator, so changing the number of queries also changes
// the writes that follow in the random test. A failed ASSERT leaves only this function; the caller
// carries on.
void CheckAgainstModel(const T& t, const std::map<std::string, int>& model, std::mt19937& rng) {
  ASSERT_EQ(t.Len(), static_cast<int64_t>(model.size()));
  CheckInvariants(t.Root(), t.Len());
  std::vector<std::pair<std::string, int>> want(model.begin(), model.end());
  ASSERT_EQ(Collect(t.Root()), want);
  std::vector<std::pair<std::string, int>> rev;
  auto ri = t.Root()->MakeReverseIterator();
  while (auto leaf = ri.Previous()) rev.emplace_back(leaf->key, leaf->val);
  std::vector<std::pair<std::string, int>> want_rev(want.rbegin(), want.rend());
  ASSERT_EQ(rev, want_rev);
  std::vector<std::pair<std::string, int>> walked;
  // Returning false from the callback keeps the walk going, here and in the other walks below.
  t.Root()->Walk([&](const std::string& k, int v) { walked.emplace_back(k, v); return false; });
  ASSERT_EQ(walked, want);
  if (model.empty()) {
    ASSERT_FALSE(t.Root()->Minimum());
  } else {
    ASSERT_EQ(t.Root()->Minimum()->key, model.begin()->first);
    ASSERT_EQ(t.Root()->Maximum()->key, model.rbegin()->first);
  }
  for (int q = 0; q < 8; ++q) {
    std::string key = RandomKey(rng);
    auto got = t.Get(key);
    auto it = model.find(key);
    ASSERT_EQ(got.has_value(), it != model.end()) << key;
    if (got) {
      ASSERT_EQ(*got, it->second);
    }
    // Longest stored prefix.
    std::optional<std::string> lp;
    // Runs from the empty prefix up to the whole key, both included, so the last match found is
    // the longest.
    for (size_t n = 0; n <= key.size(); ++n) {
      if (model.count(key.substr(0, n))) lp = key.substr(0, n);
    }
    auto leaf = t.Root()->LongestPrefix(key);
    ASSERT_EQ(leaf != nullptr, lp.has_value()) << key;
    if (leaf) {
      ASSERT_EQ(leaf->key, *lp);
    }
    // Ordered seeks.
    std::vector<std::string> lower, reverse, prefixed, path;
    for (auto i = model.lower_bound(key); i != model.end(); ++i) lower.push_back(i->first);
    // Starts at the first key greater than the query and steps back before reading, giving the
    // keys at or below it in descending order. With a, ab and b stored, the query "ab" gives ab,
    // then a.
    for (auto i = model.upper_bound(key); i != model.begin();) reverse.push_back((--i)->first);
    for (auto& [k, v] : model) {
      // The two tests are mirror images: the first finds stored keys that begin with the query,
      // the second stored keys that the query begins with. An equal key satisfies both.
      if (k.compare(0, key.size(), key) == 0) prefixed.push_back(k);
      if (key.compare(0, k.size(), k) == 0) path.push_back(k);
    }
    std::vector<std::string> got_lower, got_reverse, got_prefixed, got_walk_prefix, got_path;
    auto li = t.Root()->MakeIterator();
    li.SeekLowerBound(key);
    while (auto l = li.Next()) got_lower.push_back(l->key);
    auto rli = t.Root()->MakeReverseIterator();
    rli.SeekReverseLowerBound(key);
    while (auto l = rli.Previous()) got_reverse.push_back(l->key);
    auto pi = t.Root()->MakeIterator();
    pi.SeekPrefix(key);
    while (auto l = pi.Next()) got_prefixed.push_back(l->key);
    t.Root()->WalkPrefix(key, [&](const std::string& k, int) { got_walk_prefix.push_back(k); return false; });
    t.Root()->WalkPath(key, [&](const std::string& k, int) { got_path.push_back(k); return false; });
    ASSERT_EQ(got_lower, lower) << "lower bound of " << key;
    ASSERT_EQ(got_reverse, reverse) << "reverse lower bound of " << key;
    ASSERT_EQ(got_prefixed, prefixed) << "prefix " << key;
    ASSERT_EQ(got_walk_prefix, prefixed) << "walk prefix " << key;
    ASSERT_EQ(got_path, path) << "walk path " << key;
  }
}

// Random writes in committed and abandoned transactions, checked against
// std::map after every transaction; older trees must never change.
TEST(Tree, MatchesModelAndOldRootsNeverChange) {
  std::mt19937 rng(12345);
  T tree = T::New();
  std::map<std::string, int> model;
  std::vector<Snapshot> snapshots;
  int ops = 0;
  for (int round = 0; round < 16000; ++round) {
    auto txn = tree.Txn();
    // Writes go to a copy of the model, so an abandoned transaction is undone by simply letting
    // the copy go.
    auto m = model;
    // Tracking is switched at random because it may affect signals only, never the contents.
    txn.TrackMutate(rng() % 2 == 0);
    int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i, ++ops) {
      std::string key = RandomKey(rng);
      // One write in eight removes a prefix, two delete and five insert, so the tree keeps
      // refilling after large removals.
      switch (rng() % 8) {
        case 0: {
          bool removed = txn.DeletePrefix(key);
          size_t before = m.size();
          // Keys that share a prefix sit next to each other in the map, starting at its lower
          // bound, so the loop can stop at the first that does not match.
          for (auto it = m.lower_bound(key); it != m.end() && it->first.compare(0, key.size(), key) == 0;)
            it = m.erase(it);
          // An empty prefix reports true even when the tree holds nothing to remove; any other
          // prefix reports true only if a key went away.
          ASSERT_EQ(removed, before != m.size() || key.empty());
          break;
        }
        case 1:
        case 2: {
          auto old = txn.Delete(key);
          auto it = m.find(key);
          ASSERT_EQ(old.has_value(), it != m.end());
          if (it != m.end()) {
            ASSERT_EQ(*old, it->second);
            m.erase(it);
          }
          break;
        }
        default: {
          int v = static_cast<int>(rng() % 1000);
          auto old = txn.Insert(key, v);
          auto it = m.find(key);
          ASSERT_EQ(old.has_value(), it != m.end());
          m[key] = v;
        }
      }
      ASSERT_EQ(txn.Len(), static_cast<int64_t>(m.size()));
    }
    if (rng() % 5 == 0) continue;  // abandoned: nothing of it may show
    // Both ways of committing must give the same tree; they are mixed so that each is checked
    // against the model.
    tree = (rng() % 2) ? txn.Commit() : txn.CommitOnly();
    model = std::move(m);
    CheckAgainstModel(tree, model, rng);
    if (round % 97 == 0) snapshots.push_back({tree, model});
  }
  // Every snapshot shares nodes with trees that were changed after it, so a write made in place by
  // mistake would show up here.
  for (const Snapshot& s : snapshots) CheckAgainstModel(s.tree, s.model, rng);
  // Rounds average 15.5 writes, about 248000 in total. The bound shows that the loop was not cut
  // down unnoticed.
  EXPECT_GT(ops, 200000);
}

// A transaction that keeps writing after a commit copies again, so the tree
// it handed out stays as it was; a clone cannot change its source's nodes.
TEST(Txn, CommittedTreesAndClonesAreIsolated) {
  auto txn = T::New().Txn();
  txn.Insert("a", 1);
  txn.Insert("ab", 2);
  T first = txn.Commit();
  txn.Insert("a", 10);
  txn.Delete("ab");
  txn.Insert("abc", 3);
  EXPECT_EQ(Collect(first.Root()), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"ab", 2}}));
  auto clone = txn.Clone();
  clone.Insert("a", 99);
  EXPECT_EQ(txn.Get("a"), 10);
  txn.Insert("zz", 5);
  EXPECT_FALSE(clone.Get("zz"));
  // The clone holds "a" and "abc": "ab" was deleted before cloning, and "zz" went into the source
  // only.
  EXPECT_EQ(clone.Commit().Len(), 2);
}

// Uses pthreads directly because std::thread cannot set a stack size. The function is copied to
// the heap and freed by the new thread, and the join keeps the caller waiting until it has ended.
void RunOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t th;
  auto* arg = new std::function<void()>(fn);
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                arg),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Keys nested thousands of levels deep, and megabyte keys, are handled on a
// small stack: no operation recurses as deep as the tree.
TEST(Tree, DeepAndLongKeysOnASmallStack) {
  RunOnSmallStack([] {
    const int depth = 2500;
    std::string key;
    auto txn = T::New().Txn();
    for (int i = 0; i < depth; ++i) {
      key += 'a';
      txn.Insert(key, i);
      txn.Insert(key + "b", -i);  // a branch at every level
    }
    T t = txn.Commit();
    EXPECT_EQ(t.Len(), 2 * depth);
    EXPECT_EQ(t.Get(key), depth - 1);
    EXPECT_EQ(t.Root()->LongestPrefix(key + "zzz")->key, key);
    // "ab" beats every longer run of a, because the second byte already decides: b is greater than
    // a.
    EXPECT_EQ(t.Root()->Maximum()->key, "ab");
    int n = 0;
    auto it = t.Root()->MakeIterator();
    while (it.Next()) ++n;
    EXPECT_EQ(n, 2 * depth);
    auto ri = t.Root()->MakeReverseIterator();
    ri.SeekReverseLowerBound(key);
    EXPECT_EQ(ri.Previous()->key, key);
    n = 0;
    // The counter never drops below zero, so the callback returns false each time and the walk
    // visits every key.
    t.Root()->WalkBackwards([&](const std::string&, int) { return ++n < 0; });
    EXPECT_EQ(n, 2 * depth);
    n = 0;
    t.Root()->WalkPath(key, [&](const std::string&, int) { return ++n < 0; });
    EXPECT_EQ(n, depth);
    auto watch = t.Root()->GetWatch(key).watch;
    auto del = t.Txn();
    del.TrackMutate(true);
    del.Delete(key);
    // Removes "ab", "aaab" and so on, 1250 keys in all. With the deepest key gone too, 5000 - 1 -
    // 1250 = 3749 remain. "aab" survives, which is why three keys are left once "aaa" is removed.
    for (int i = 0; i < depth; i += 2) del.Delete(std::string(static_cast<size_t>(i) + 1, 'a') + "b");
    T t2 = del.Commit();  // overflows the tracked set: full comparison
    EXPECT_TRUE(watch->Closed());
    EXPECT_EQ(t2.Len(), 2 * depth - 1 - depth / 2);
    auto [t3, removed] = t2.DeletePrefix("aaa");
    EXPECT_TRUE(removed);
    EXPECT_EQ(t3.Len(), 3);  // a, aa, aab
    // Dropping the deep trees happens here, on the small stack too.
  });
  RunOnSmallStack([] {
    std::string big(1 << 20, 'x');
    T t = T::New().Insert(big, 1).tree.Insert(big.substr(0, 1 << 19), 2).tree.Insert(big + "y", 3).tree;
    EXPECT_EQ(t.Get(big), 1);
    EXPECT_EQ(t.Root()->LongestPrefix(big + "yz")->val, 3);
    auto it = t.Root()->MakeIterator();
    // The half-length key is a prefix of big and sorts before it, so the seek must pass over it
    // and stop at big itself.
    it.SeekLowerBound(big);
    EXPECT_EQ(it.Next()->val, 1);
    EXPECT_EQ(t.Delete(big).tree.Len(), 2);
  });
}

// Readers of committed trees run beside a writer that keeps committing.
TEST(Tree, ConcurrentReadersOfCommittedTrees) {
  T t = T::New();
  for (int i = 0; i < 2000; ++i) t = t.Insert("key/" + std::to_string(i), i).tree;
  // Readers use this tree and never the transaction's results, so they must count exactly 2000
  // keys however much is written.
  const T frozen = t;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int n = 0;
        auto it = frozen.Root()->MakeIterator();
        while (it.Next()) ++n;
        if (n != 2000 || frozen.Get("key/17") != 17) bad++;
        auto w = frozen.Root()->GetWatch("key/5").watch;
        w->WaitFor(std::chrono::microseconds(1));
      }
    });
  }
  auto txn = frozen.Txn();
  txn.TrackMutate(true);
  for (int round = 0; round < 200; ++round) {
    txn.Insert("key/" + std::to_string(round % 50), -round);
    // Each prefix covers a short key and ten longer ones: "key/190" removes key/190 and key/1900
    // to key/1909. After ten rounds all of these are gone and the call finds nothing.
    txn.DeletePrefix("key/19" + std::to_string(round % 10));
    txn.Commit();
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Readers take whatever tree is current, seek, iterate, wait on a watch and
// drop their copy while a writer keeps replacing it: whichever thread drops
// the last reference to a node frees it and its children, so the nodes a
// reader walked are released on the writer's thread and the other way round.
// Under ThreadSanitizer this shows any hand-over between the destructor and
// earlier readers that is not ordered by the reference counts.
TEST(Tree, SharedTreesDroppedFromSeveralThreads) {
  std::mutex mu;
  T current = T::New();
  for (int i = 0; i < 300; ++i) current = current.Insert("key/" + std::to_string(i) + "/x", i).tree;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        // The lock covers only the copying of the handle. Everything after that reads the private
        // copy without it.
        T mine = [&] {
          std::lock_guard<std::mutex> l(mu);
          return current;
        }();
        auto it = mine.Root()->MakeIterator();
        WatchCh w = it.SeekPrefixWatch("key/" + std::to_string(r));
        int n = 0;
        while (it.Next()) ++n;
        // Each reader's prefix always has a match, because the writer removes only keys under
        // "/y/" and leaves the "/x" keys in place.
        if (n == 0) bad++;
        auto low = mine.Root()->MakeIterator();
        low.SeekLowerBound("key/2");
        if (!low.Next()) bad++;
        w->WaitFor(std::chrono::microseconds(1));
        // mine, the iterators and the watch are dropped here, possibly last.
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    // Reading and later replacing the tree under two separate locks loses no update, because this
    // thread is the only writer.
    T base = [&] {
      std::lock_guard<std::mutex> l(mu);
      return current;
    }();
    auto txn = base.Txn();
    txn.TrackMutate(true);
    txn.Insert("key/" + std::to_string(round % 40) + "/x", -round);
    txn.Insert("key/" + std::to_string(round % 7) + "/y/" + std::to_string(round), round);
    // Removes the branch written four rounds earlier: round 0 adds key/0/y/0, and round 4 drops
    // key/0/y/ since (4 + 3) % 7 is 0. This keeps nodes being freed while readers may still hold
    // them.
    txn.DeletePrefix("key/" + std::to_string((round + 3) % 7) + "/y/");
    T next = txn.Commit();
    {
      std::lock_guard<std::mutex> l(mu);
      // base still holds the previous tree, so the swap does not free it while the lock is held;
      // that happens when base goes out of scope.
      current = std::move(next);
    }
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace persistradix
