// An immutable (persistent) radix tree over byte-string keys.
//
// A change never alters a tree that has been handed out: it yields a new Tree
// that shares every untouched node with the old one. Batches of changes go
// through a transaction, which copies a node the first time it writes to it
// and then changes its own copy in place:
//
//     auto t = persistradix::Tree<int>::New();
//     auto txn = t.Txn();
//     txn.TrackMutate(true);
//     txn.Insert("foo", 1);
//     txn.Insert("foobar", 2);
//     persistradix::Tree<int> t2 = txn.Commit();   // t is unchanged
//     if (auto leaf = t2.Root()->LongestPrefix("foobaz")) use(leaf->key, leaf->val);
//
// Every node and every stored key carries a watch signal. A reader takes one
// with GetWatch (or an iterator's prefix seek) and waits on it; a tracked
// commit that replaces or removes the node or key fires it.
//
// A committed tree never changes, so any number of threads may read it at once
// without locks. A transaction is used by one thread at a time. Every walk and
// seek is iterative, so keys nested millions deep cannot exhaust the stack.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lrucache/lrucache.h"
#include "persistradix/watch.h"

namespace persistradix {

template <class V>
class Node;
template <class V>
class Tree;
template <class V>
class Txn;
template <class V>
class Iterator;
template <class V>
class ReverseIterator;

// A stored key and its value. Leaves are never changed: a new value for a key
// is a new leaf.
template <class V>
struct LeafNode {
  LeafNode(std::string k, V v) : key(std::move(k)), val(std::move(v)) {}
  WatchSignal mutate_ch;
  std::string key;
  V val;
};

template <class V>
using NodePtr = std::shared_ptr<Node<V>>;
template <class V>
using LeafPtr = std::shared_ptr<const LeafNode<V>>;

template <class V>
struct Edge {
  uint8_t label;
  NodePtr<V> node;
};

template <class V>
using Edges = std::vector<Edge<V>>;

// Maximum number of nodes a transaction remembers as its own copies, and of
// signals it collects before falling back to a full comparison at Notify.
inline constexpr int64_t kWritableCacheSize = 8192;
inline constexpr size_t kMaxTrackedChannels = 8192;

namespace detail {

// Byte-wise comparison of unsigned bytes; a prefix sorts first.
inline int Compare(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare works on unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

inline size_t LongestPrefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

inline bool HasPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Compares a node's prefix with the start of the search, as the ordered seeks
// need: with as many search bytes as the prefix has, or the whole search.
inline int ComparePrefix(std::string_view prefix, std::string_view search) {
  if (prefix.size() < search.size()) return Compare(prefix, search.substr(0, prefix.size()));
  return Compare(prefix, search);
}

}  // namespace detail

template <class V>
class Node : public std::enable_shared_from_this<Node<V>> {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Children are released with an explicit work list rather than by nested
  // destructors, so that dropping a very deep tree cannot exhaust the stack.
  // Only a node's own destructor takes its children apart: it runs once the
  // last reference is gone, and the reference count's release and acquire
  // order every earlier reader's use of the node before it, whichever thread
  // dropped its copy last. The outermost destructor on a thread owns the list;
  // a node freed while it drains hands its children to that list and returns.
  ~Node() {
    if (edges.empty()) return;
    if (draining_ != nullptr) {
      for (Edge<V>& e : edges) draining_->push_back(std::move(e.node));
      edges.clear();
      return;
    }
    std::vector<NodePtr<V>> work;
    work.reserve(edges.size());
    for (Edge<V>& e : edges) work.push_back(std::move(e.node));
    edges.clear();
    draining_ = &work;
    while (!work.empty()) {
      NodePtr<V> n = std::move(work.back());
      work.pop_back();
      n.reset();  // frees n when this was its last reference; its children join the list
    }
    draining_ = nullptr;
  }

  bool IsLeaf() const { return leaf != nullptr; }
  const std::string& Prefix() const { return prefix; }
  const Edges<V>& EdgeList() const { return edges; }
  const std::shared_ptr<LeafNode<V>>& Leaf() const { return leaf; }

  // The node's own watch signal.
  WatchCh Watch() { return WatchCh(this->shared_from_this(), &mutate_ch); }

  // Lookups take the key relative to this node's path; the keys they return
  // are whole stored keys.
  std::optional<V> Get(std::string_view key) const {
    const Node* n = this;
    while (!key.empty()) {
      const Node* c = n->FindChild(static_cast<uint8_t>(key[0]));
      if (!c || !detail::HasPrefix(key, c->prefix)) return std::nullopt;
      key.remove_prefix(c->prefix.size());
      n = c;
    }
    if (n->leaf) return n->leaf->val;
    return std::nullopt;
  }

  struct WatchResult {
    WatchCh watch;
    std::optional<V> value;
    bool found() const { return value.has_value(); }
  };

  // The value of key with the signal to wait on for a change there: the
  // leaf's when the key is stored, else that of the deepest node reached.
  WatchResult GetWatch(std::string_view key) {
    NodePtr<V> n = this->shared_from_this();
    WatchCh watch = n->Watch();
    while (!key.empty()) {
      int idx = n->FindEdge(static_cast<uint8_t>(key[0]));
      if (idx < 0) break;
      const NodePtr<V>& c = n->edges[idx].node;
      watch = c->Watch();
      if (!detail::HasPrefix(key, c->prefix)) break;
      key.remove_prefix(c->prefix.size());
      n = c;
    }
    if (key.empty() && n->leaf) {
      return {WatchCh(n->leaf, &n->leaf->mutate_ch), n->leaf->val};
    }
    return {std::move(watch), std::nullopt};
  }

  // The stored key that is the longest prefix of key, with its value.
  LeafPtr<V> LongestPrefix(std::string_view key) const {
    const Node* n = this;
    const std::shared_ptr<LeafNode<V>>* last = nullptr;
    for (;;) {
      if (n->leaf) last = &n->leaf;
      if (key.empty()) break;
      const Node* c = n->FindChild(static_cast<uint8_t>(key[0]));
      if (!c || !detail::HasPrefix(key, c->prefix)) break;
      key.remove_prefix(c->prefix.size());
      n = c;
    }
    return last ? LeafPtr<V>(*last) : nullptr;
  }

  LeafPtr<V> Minimum() const {
    const Node* n = this;
    for (;;) {
      if (n->leaf) return n->leaf;
      if (n->edges.empty()) return nullptr;
      n = n->edges.front().node.get();
    }
  }

  LeafPtr<V> Maximum() const {
    const Node* n = this;
    while (!n->edges.empty()) n = n->edges.back().node.get();
    return n->leaf;
  }

  Iterator<V> MakeIterator() { return Iterator<V>(this->shared_from_this()); }
  ReverseIterator<V> MakeReverseIterator() { return ReverseIterator<V>(this->shared_from_this()); }

  // Walks call fn(key, value) for each visited key until it returns true.
  // Keys in increasing order.
  template <class F>
  void Walk(F&& fn) const {
    std::vector<const Node*> stack{this};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (n->leaf && fn(n->leaf->key, n->leaf->val)) return;
      for (auto it = n->edges.rbegin(); it != n->edges.rend(); ++it) stack.push_back(it->node.get());
    }
  }

  // A node's own key, then its children from the last label to the first.
  template <class F>
  void WalkBackwards(F&& fn) const {
    std::vector<const Node*> stack{this};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (n->leaf && fn(n->leaf->key, n->leaf->val)) return;
      for (const Edge<V>& e : n->edges) stack.push_back(e.node.get());
    }
  }

  // The keys that begin with prefix (relative to this node), in order.
  template <class F>
  void WalkPrefix(std::string_view prefix, F&& fn) const {
    const Node* n = this;
    while (!prefix.empty()) {
      const Node* c = n->FindChild(static_cast<uint8_t>(prefix[0]));
      if (!c) return;
      if (detail::HasPrefix(prefix, c->prefix)) {
        prefix.remove_prefix(c->prefix.size());
        n = c;
        continue;
      }
      if (detail::HasPrefix(c->prefix, prefix)) {
        c->Walk(fn);
      }
      return;
    }
    n->Walk(fn);
  }

  // The stored keys that are prefixes of key, shortest first.
  template <class F>
  void WalkPath(std::string_view key, F&& fn) const {
    const Node* n = this;
    for (;;) {
      if (n->leaf && fn(n->leaf->key, n->leaf->val)) return;
      if (key.empty()) return;
      const Node* c = n->FindChild(static_cast<uint8_t>(key[0]));
      if (!c || !detail::HasPrefix(key, c->prefix)) return;
      key.remove_prefix(c->prefix.size());
      n = c;
    }
  }

 private:
  friend class Tree<V>;
  friend class Txn<V>;
  friend class Iterator<V>;
  friend class ReverseIterator<V>;

  // First position whose label is not below b.
  size_t Search(uint8_t b) const {
    auto it = std::lower_bound(edges.begin(), edges.end(), b,
                               [](const Edge<V>& e, uint8_t v) { return e.label < v; });
    return static_cast<size_t>(it - edges.begin());
  }
  int FindEdge(uint8_t b) const {
    size_t i = Search(b);
    return (i < edges.size() && edges[i].label == b) ? static_cast<int>(i) : -1;
  }
  const Node* FindChild(uint8_t b) const {
    int i = FindEdge(b);
    return i < 0 ? nullptr : edges[i].node.get();
  }
  int LowerBoundEdge(uint8_t b) const {
    size_t i = Search(b);
    return i < edges.size() ? static_cast<int>(i) : -1;
  }
  void AddEdge(Edge<V> e) {
    size_t i = Search(e.label);
    edges.insert(edges.begin() + static_cast<std::ptrdiff_t>(i), std::move(e));
  }
  // Callers replace only an edge they have just found.
  void ReplaceEdge(Edge<V> e) {
    int i = FindEdge(e.label);
    if (i >= 0) edges[i].node = std::move(e.node);
  }
  void DelEdge(uint8_t b) {
    int i = FindEdge(b);
    if (i >= 0) edges.erase(edges.begin() + i);
  }

  WatchSignal mutate_ch;
  std::shared_ptr<LeafNode<V>> leaf;
  std::string prefix;
  Edges<V> edges;
  // The work list of the node destructor running on this thread, if any.
  static inline thread_local std::vector<NodePtr<V>>* draining_ = nullptr;
};

// A persistent tree: a root and a key count.
template <class V>
class Tree {
 public:
  static Tree New() { return Tree(std::make_shared<Node<V>>(), 0); }

  int64_t Len() const { return size_; }
  const NodePtr<V>& Root() const { return root_; }
  persistradix::Txn<V> Txn() const { return persistradix::Txn<V>(root_, size_); }

  struct WriteResult;
  WriteResult Insert(std::string key, V value) const;
  WriteResult Delete(std::string_view key) const;
  std::pair<Tree, bool> DeletePrefix(std::string_view prefix) const;
  std::optional<V> Get(std::string_view key) const { return root_->Get(key); }

 private:
  friend class persistradix::Txn<V>;
  Tree(NodePtr<V> root, int64_t size) : root_(std::move(root)), size_(size) {}

  NodePtr<V> root_;
  int64_t size_ = 0;
};

// The result of a write made directly on a Tree: the new tree, and the value
// the key held before (absent when it did not exist).
template <class V>
struct Tree<V>::WriteResult {
  Tree<V> tree;
  std::optional<V> old;
  bool existed() const { return old.has_value(); }
};

template <class V>
class Txn {
 public:
  Txn(NodePtr<V> root, int64_t size) : root_(root), snap_(std::move(root)), size_(size) {}
  Txn(Txn&&) = default;
  Txn& operator=(Txn&&) = default;

  // A new transaction on the same state; this one forgets its own copies, so
  // neither can change nodes the other sees.
  Txn Clone() {
    writable_.reset();
    Txn t(root_, size_);
    t.snap_ = snap_;
    return t;
  }

  void TrackMutate(bool on) { track_mutate_ = on; }

  // Returns the previous value, if the key existed.
  std::optional<V> Insert(std::string key, V value);
  // Returns the removed value, if the key existed.
  std::optional<V> Delete(std::string_view key);
  // Whether any key was removed.
  bool DeletePrefix(std::string_view prefix);

  const NodePtr<V>& Root() const { return root_; }
  int64_t Len() const { return size_; }
  std::optional<V> Get(std::string_view key) const { return root_->Get(key); }
  typename Node<V>::WatchResult GetWatch(std::string_view key) const { return root_->GetWatch(key); }

  Tree<V> Commit() {
    Tree<V> t = CommitOnly();
    if (track_mutate_) Notify();
    return t;
  }
  Tree<V> CommitOnly() {
    writable_.reset();
    return Tree<V>(root_, size_);
  }
  // Fires the signals collected so far (all of them at most once).
  void Notify();

 private:
  using WritableCache = lrucache::LRU<const Node<V>*, NodePtr<V>>;

  static NodePtr<V> NewNode() { return std::make_shared<Node<V>>(); }
  static std::shared_ptr<LeafNode<V>> NewLeaf(std::string key, V value) {
    return std::make_shared<LeafNode<V>>(std::move(key), std::move(value));
  }

  NodePtr<V> WriteNode(const NodePtr<V>& n, bool for_leaf_update);
  void TrackChannel(WatchCh ch);
  void TrackNode(const NodePtr<V>& n) { TrackChannel(n->Watch()); }
  void TrackLeaf(const std::shared_ptr<LeafNode<V>>& l) { TrackChannel(WatchCh(l, &l->mutate_ch)); }
  int64_t TrackChannelsAndCount(const NodePtr<V>& n);
  void MergeChild(Node<V>* n);
  // Rebuilds the path above a replaced child, as a recursive descent would on
  // its way back: each parent is made writable and pointed at its new child,
  // or loses the edge of a child left empty.
  struct Step {
    NodePtr<V> node;
    int index;
    uint8_t label;
  };
  NodePtr<V> Unwind(std::vector<Step>& path, NodePtr<V> child, bool removal);
  void SlowNotify();

  NodePtr<V> root_;
  NodePtr<V> snap_;
  int64_t size_ = 0;
  std::unique_ptr<WritableCache> writable_;
  std::unique_ptr<std::unordered_set<WatchCh>> track_channels_;
  bool track_overflow_ = false;
  bool track_mutate_ = false;
};

// ---- Transaction internals ----

template <class V>
NodePtr<V> Txn<V>::WriteNode(const NodePtr<V>& n, bool for_leaf_update) {
  if (!writable_) writable_ = std::make_unique<WritableCache>(kWritableCacheSize);
  if (writable_->GetPtr(n.get())) {
    if (track_mutate_ && for_leaf_update && n->leaf) TrackLeaf(n->leaf);
    return n;
  }
  if (track_mutate_) {
    TrackNode(n);
    if (for_leaf_update && n->leaf) TrackLeaf(n->leaf);
  }
  NodePtr<V> nc = NewNode();
  nc->leaf = n->leaf;
  nc->prefix = n->prefix;
  nc->edges = n->edges;
  // The cache keeps its nodes alive, so an identity in it can never be
  // reused by an unrelated node.
  writable_->Add(nc.get(), nc);
  return nc;
}

template <class V>
void Txn<V>::TrackChannel(WatchCh ch) {
  if (track_overflow_) return;
  if (track_channels_ && track_channels_->size() >= kMaxTrackedChannels) {
    track_overflow_ = true;
    track_channels_.reset();
    return;
  }
  if (!track_channels_) track_channels_ = std::make_unique<std::unordered_set<WatchCh>>();
  track_channels_->insert(std::move(ch));
}

template <class V>
int64_t Txn<V>::TrackChannelsAndCount(const NodePtr<V>& start) {
  int64_t leaves = 0;
  std::vector<Node<V>*> stack{start.get()};
  while (!stack.empty()) {
    Node<V>* n = stack.back();
    stack.pop_back();
    if (track_mutate_) {
      TrackNode(n->shared_from_this());
      if (n->leaf) TrackLeaf(n->leaf);
    }
    if (n->leaf) ++leaves;
    for (auto it = n->edges.rbegin(); it != n->edges.rend(); ++it) stack.push_back(it->node.get());
  }
  return leaves;
}

template <class V>
void Txn<V>::MergeChild(Node<V>* n) {
  NodePtr<V> child = n->edges[0].node;  // keeps the child alive while copying from it
  if (track_mutate_) TrackNode(child);
  n->prefix = n->prefix + child->prefix;
  n->leaf = child->leaf;
  n->edges = child->edges;
}

template <class V>
NodePtr<V> Txn<V>::Unwind(std::vector<Step>& path, NodePtr<V> child, bool removal) {
  while (!path.empty()) {
    Step step = std::move(path.back());
    path.pop_back();
    const bool is_root = step.node == root_;
    NodePtr<V> w = WriteNode(step.node, false);
    if (removal && !child->leaf && child->edges.empty()) {
      w->DelEdge(step.label);
      if (!is_root && w->edges.size() == 1 && !w->leaf) MergeChild(w.get());
    } else {
      w->edges[step.index].node = std::move(child);
    }
    child = std::move(w);
  }
  return child;
}

template <class V>
std::optional<V> Txn<V>::Insert(std::string key, V value) {
  std::vector<Step> path;
  NodePtr<V> n = root_;
  size_t pos = 0;
  NodePtr<V> w;
  std::optional<V> old;
  for (;;) {
    std::string_view search = std::string_view(key).substr(pos);
    if (search.empty()) {
      std::shared_ptr<LeafNode<V>> prev = n->leaf;
      w = WriteNode(n, true);
      w->leaf = NewLeaf(key, std::move(value));
      if (prev) old = prev->val;
      break;
    }
    const uint8_t label = static_cast<uint8_t>(search[0]);
    int idx = n->FindEdge(label);
    if (idx < 0) {
      NodePtr<V> nn = NewNode();
      nn->prefix = std::string(search);
      nn->leaf = NewLeaf(key, std::move(value));
      w = WriteNode(n, false);
      w->AddEdge(Edge<V>{label, std::move(nn)});
      break;
    }
    NodePtr<V> child = n->edges[idx].node;
    size_t common = detail::LongestPrefix(search, child->prefix);
    if (common == child->prefix.size()) {
      path.push_back(Step{n, idx, label});
      n = std::move(child);
      pos += common;
      continue;
    }
    // Split the child at the end of the common part.
    w = WriteNode(n, false);
    NodePtr<V> split = NewNode();
    split->prefix = std::string(search.substr(0, common));
    w->ReplaceEdge(Edge<V>{label, split});
    NodePtr<V> c2 = WriteNode(child, false);
    split->AddEdge(Edge<V>{static_cast<uint8_t>(c2->prefix[common]), c2});
    c2->prefix.erase(0, common);
    auto leaf = NewLeaf(key, std::move(value));
    if (search.size() == common) {
      split->leaf = std::move(leaf);
    } else {
      NodePtr<V> nn = NewNode();
      nn->leaf = std::move(leaf);
      nn->prefix = std::string(search.substr(common));
      split->AddEdge(Edge<V>{static_cast<uint8_t>(nn->prefix[0]), nn});
    }
    break;
  }
  root_ = Unwind(path, std::move(w), false);
  if (!old) ++size_;
  return old;
}

template <class V>
std::optional<V> Txn<V>::Delete(std::string_view key) {
  std::vector<Step> path;
  NodePtr<V> n = root_;
  while (!key.empty()) {
    const uint8_t label = static_cast<uint8_t>(key[0]);
    int idx = n->FindEdge(label);
    if (idx < 0) return std::nullopt;
    const NodePtr<V>& child = n->edges[idx].node;
    if (!detail::HasPrefix(key, child->prefix)) return std::nullopt;
    key.remove_prefix(child->prefix.size());
    path.push_back(Step{n, idx, label});
    n = child;
  }
  if (!n->leaf) return std::nullopt;
  std::shared_ptr<LeafNode<V>> removed = n->leaf;
  const bool is_root = n == root_;
  NodePtr<V> w = WriteNode(n, true);
  w->leaf.reset();
  if (!is_root && w->edges.size() == 1) MergeChild(w.get());
  root_ = Unwind(path, std::move(w), true);
  --size_;
  return removed->val;
}

template <class V>
bool Txn<V>::DeletePrefix(std::string_view prefix) {
  std::vector<Step> path;
  NodePtr<V> n = root_;
  while (!prefix.empty()) {
    const uint8_t label = static_cast<uint8_t>(prefix[0]);
    int idx = n->FindEdge(label);
    if (idx < 0) return false;
    const NodePtr<V>& child = n->edges[idx].node;
    if (detail::HasPrefix(child->prefix, prefix)) {
      prefix = {};  // the prefix ends inside the child: all of it goes
    } else if (detail::HasPrefix(prefix, child->prefix)) {
      prefix.remove_prefix(child->prefix.size());
    } else {
      return false;
    }
    path.push_back(Step{n, idx, label});
    n = child;
  }
  NodePtr<V> w = WriteNode(n, true);
  // Counted (and tracked) as the subtree stood, even when w is n itself.
  int64_t removed = TrackChannelsAndCount(n);
  w->leaf.reset();
  w->edges.clear();
  root_ = Unwind(path, std::move(w), true);
  size_ -= removed;
  return true;
}

template <class V>
void Txn<V>::Notify() {
  if (!track_mutate_) return;
  if (track_overflow_) {
    SlowNotify();
  } else if (track_channels_) {
    for (const WatchCh& ch : *track_channels_) ch->Close();
  }
  track_channels_.reset();
  track_overflow_ = false;
}

namespace detail {

// Visits every node, parents before children and children in label order, so
// the paths come in strictly increasing order.
template <class V>
class RawIterator {
 public:
  explicit RawIterator(NodePtr<V> start) {
    stack_.push_back(Entry{std::string(), std::move(start), 0, 1, true});
    Next();
  }
  const NodePtr<V>& Front() const { return node_; }
  const std::string& Path() const { return path_; }

  void Next() {
    while (!stack_.empty()) {
      Entry& top = stack_.back();
      if (top.begin >= top.end) {
        stack_.pop_back();
        continue;
      }
      NodePtr<V> child = top.single ? top.owner : top.owner->EdgeList()[top.begin].node;
      ++top.begin;
      std::string path = top.path + child->Prefix();
      if (top.begin >= top.end) stack_.pop_back();
      if (!child->EdgeList().empty()) {
        stack_.push_back(Entry{path, child, 0, child->EdgeList().size(), false});
      }
      node_ = std::move(child);
      path_ = std::move(path);
      return;
    }
    node_.reset();
    path_.clear();
  }

 private:
  struct Entry {
    std::string path;
    NodePtr<V> owner;
    size_t begin, end;
    bool single;
  };
  std::vector<Entry> stack_;
  NodePtr<V> node_;
  std::string path_;
};

}  // namespace detail

template <class V>
void Txn<V>::SlowNotify() {
  detail::RawIterator<V> snap(snap_);
  detail::RawIterator<V> cur(root_);
  while (snap.Front()) {
    const NodePtr<V>& s = snap.Front();
    if (!cur.Front()) {
      s->mutate_ch.Close();
      if (s->leaf) s->leaf->mutate_ch.Close();
      snap.Next();
      continue;
    }
    int cmp = detail::Compare(snap.Path(), cur.Path());
    if (cmp < 0) {
      s->mutate_ch.Close();
      if (s->leaf) s->leaf->mutate_ch.Close();
      snap.Next();
    } else if (cmp > 0) {
      cur.Next();
    } else {
      const NodePtr<V>& r = cur.Front();
      if (s != r) {
        s->mutate_ch.Close();
        if (s->leaf && s->leaf != r->leaf) s->leaf->mutate_ch.Close();
      }
      snap.Next();
      cur.Next();
    }
  }
}

// ---- Tree-level writes: one untracked transaction each ----

template <class V>
typename Tree<V>::WriteResult Tree<V>::Insert(std::string key, V value) const {
  persistradix::Txn<V> t = Txn();
  std::optional<V> old = t.Insert(std::move(key), std::move(value));
  return WriteResult{t.Commit(), std::move(old)};
}

template <class V>
typename Tree<V>::WriteResult Tree<V>::Delete(std::string_view key) const {
  persistradix::Txn<V> t = Txn();
  std::optional<V> old = t.Delete(key);
  return WriteResult{t.Commit(), std::move(old)};
}

template <class V>
std::pair<Tree<V>, bool> Tree<V>::DeletePrefix(std::string_view prefix) const {
  persistradix::Txn<V> t = Txn();
  bool removed = t.DeletePrefix(prefix);
  return {t.Commit(), removed};
}

// ---- Ordered reading ----

namespace detail {

// A run of sibling nodes still to visit: a slice of one node's edge list, or
// a single node. The owner keeps the list alive; positions are checked
// against the list, so an iterator over a transaction's root that keeps
// writing gives stale answers but never reads outside a list.
template <class V>
struct Frame {
  NodePtr<V> owner;
  size_t begin = 0;
  size_t end = 0;
  bool single = false;

  static Frame Single(NodePtr<V> n) { return Frame{std::move(n), 0, 1, true}; }
  static Frame Run(NodePtr<V> owner, size_t b, size_t e) { return Frame{std::move(owner), b, e, false}; }

  size_t Limit() const { return single ? end : std::min(end, owner->EdgeList().size()); }
  bool Empty() const { return begin >= Limit(); }
  const NodePtr<V>& At(size_t i) const { return single ? owner : owner->EdgeList()[i].node; }
  const NodePtr<V>& First() const { return At(begin); }
  const NodePtr<V>& Last() const { return At(Limit() - 1); }
};

}  // namespace detail

template <class V>
class Iterator {
 public:
  explicit Iterator(NodePtr<V> start) : keep_(start), node_(std::move(start)) {}

  // Limits the iterator to keys that begin with prefix; returns the signal of
  // the last node examined, which fires when keys under the prefix change.
  // An iterator without a start node (after a prefix seek that matched
  // nothing, or a lower-bound seek) yields nothing more, and the signal is
  // that of the node it was made on, which fires at any change under it.
  // The signal is never null.
  WatchCh SeekPrefixWatch(std::string_view prefix) {
    stack_.reset();
    NodePtr<V> n = node_;
    if (!n) return keep_ ? keep_->Watch() : std::make_shared<WatchSignal>();
    WatchCh watch = n->Watch();
    for (;;) {
      if (prefix.empty()) {
        node_ = std::move(n);
        return watch;
      }
      int idx = n->FindEdge(static_cast<uint8_t>(prefix[0]));
      if (idx < 0) {
        node_.reset();
        return watch;
      }
      NodePtr<V> c = n->edges[idx].node;
      watch = c->Watch();
      if (detail::HasPrefix(prefix, c->prefix)) {
        prefix.remove_prefix(c->prefix.size());
        n = std::move(c);
        continue;
      }
      if (detail::HasPrefix(c->prefix, prefix)) {
        node_ = std::move(c);
      } else {
        node_.reset();
      }
      return watch;
    }
  }
  void SeekPrefix(std::string_view prefix) { SeekPrefixWatch(prefix); }

  // Positions at the smallest key not below key. On an iterator made below
  // the root, key is taken relative to the path of the start node's parent
  // (the start node's own prefix is compared first), while the keys yielded
  // are whole stored keys.
  void SeekLowerBound(std::string_view key) {
    stack_.emplace();
    NodePtr<V> n = std::move(node_);
    node_.reset();
    std::string_view search = key;
    while (n) {
      int cmp = detail::ComparePrefix(n->prefix, search);
      if (cmp > 0) {
        PushMin(n);
        return;
      }
      if (cmp < 0) return;
      // The prefix matched: n's own key is the one sought exactly when the
      // search ends with n's prefix. (A leaf holds its whole key, which
      // equals the search key only on an iterator made on the root.)
      if (n->leaf && search.size() == n->prefix.size()) {
        stack_->push_back(detail::Frame<V>::Single(n));
        return;
      }
      search.remove_prefix(n->prefix.size());
      if (search.empty()) {
        PushMin(n);
        return;
      }
      int idx = n->LowerBoundEdge(static_cast<uint8_t>(search[0]));
      if (idx < 0) return;
      if (static_cast<size_t>(idx) + 1 < n->edges.size()) {
        stack_->push_back(detail::Frame<V>::Run(n, idx + 1, n->edges.size()));
      }
      n = n->edges[idx].node;
    }
  }

  // The next key in increasing order, or null when none is left.
  LeafPtr<V> Next() {
    if (!stack_) {
      if (!node_) return nullptr;
      stack_.emplace();
      stack_->push_back(detail::Frame<V>::Single(node_));
    }
    auto& stack = *stack_;
    while (!stack.empty()) {
      detail::Frame<V>& top = stack.back();
      if (top.Empty()) {
        stack.pop_back();
        continue;
      }
      NodePtr<V> n = top.First();
      ++top.begin;
      if (top.Empty()) stack.pop_back();
      if (!n->edges.empty()) stack.push_back(detail::Frame<V>::Run(n, 0, n->edges.size()));
      if (n->leaf) return n->leaf;
    }
    return nullptr;
  }

 private:
  friend class ReverseIterator<V>;

  // Descends to the smallest key under n, stacking the larger siblings met on
  // the way, and stacks the node that holds it.
  void PushMin(NodePtr<V> n) {
    for (;;) {
      if (n->leaf) {
        stack_->push_back(detail::Frame<V>::Single(std::move(n)));
        return;
      }
      if (n->edges.size() > 1) stack_->push_back(detail::Frame<V>::Run(n, 1, n->edges.size()));
      if (n->edges.empty()) return;
      n = n->edges.front().node;
    }
  }

  NodePtr<V> keep_;  // the node the iterator was made on keeps what it reads alive
  NodePtr<V> node_;
  std::optional<std::vector<detail::Frame<V>>> stack_;
};

template <class V>
class ReverseIterator {
 public:
  explicit ReverseIterator(NodePtr<V> start) : i_(std::move(start)) {}

  WatchCh SeekPrefixWatch(std::string_view prefix) { return i_.SeekPrefixWatch(prefix); }
  void SeekPrefix(std::string_view prefix) { i_.SeekPrefix(prefix); }

  // Positions at the largest key not above key, which is taken as by
  // SeekLowerBound.
  void SeekReverseLowerBound(std::string_view key) {
    i_.stack_.emplace();
    auto& stack = *i_.stack_;
    NodePtr<V> n = std::move(i_.node_);
    i_.node_.reset();
    if (!expanded_) expanded_.emplace();
    std::string_view search = key;
    while (n) {
      int cmp = detail::ComparePrefix(n->prefix, search);
      if (cmp < 0) {
        stack.push_back(detail::Frame<V>::Single(n));
        return;
      }
      if (cmp > 0) return;
      if (n->leaf) {
        if (search.size() == n->prefix.size()) {  // n's own key is the one sought
          stack.push_back(detail::Frame<V>::Single(n));
          expanded_->insert(n.get());
          return;
        }
        stack.push_back(detail::Frame<V>::Single(n));
        expanded_->insert(n.get());
        if (n->edges.empty()) return;
      }
      search.remove_prefix(n->prefix.size());
      if (search.empty()) return;
      int idx = n->LowerBoundEdge(static_cast<uint8_t>(search[0]));
      size_t before = idx < 0 ? n->edges.size() : static_cast<size_t>(idx);
      if (before > 0) stack.push_back(detail::Frame<V>::Run(n, 0, before));
      if (idx < 0) return;
      n = n->edges[idx].node;
    }
  }

  // The next key in decreasing order, or null when none is left.
  LeafPtr<V> Previous() {
    if (!i_.stack_) {
      if (!i_.node_) return nullptr;
      i_.stack_.emplace();
      i_.stack_->push_back(detail::Frame<V>::Single(i_.node_));
    }
    if (!expanded_) expanded_.emplace();
    auto& stack = *i_.stack_;
    while (!stack.empty()) {
      detail::Frame<V>& top = stack.back();
      if (top.Empty()) {
        stack.pop_back();
        continue;
      }
      NodePtr<V> n = top.Last();
      if (!n->edges.empty() && expanded_->count(n.get()) == 0) {
        expanded_->insert(n.get());
        stack.push_back(detail::Frame<V>::Run(n, 0, n->edges.size()));
        continue;
      }
      top.end = top.Limit() - 1;
      if (top.Empty()) stack.pop_back();
      expanded_->erase(n.get());
      if (n->leaf) return n->leaf;
    }
    return nullptr;
  }

 private:
  Iterator<V> i_;
  std::optional<std::unordered_set<const Node<V>*>> expanded_;
};

}  // namespace persistradix
