// A fixed-size cache that evicts the least recently used entry.
//
//     lrucache::LRU<std::string, int> cache(128, [](const std::string& k, const int& v) {
//       // hears of every entry that leaves the cache
//     });
//     cache.Add("a", 1);
//     if (auto v = cache.Get("a")) use(*v);
//
// Get and Add make an entry the most recent; Peek and Contains leave the order
// alone. The eviction callback runs for every entry that leaves the cache
// (eviction by Add or Resize, Remove, RemoveOldest, Purge), after the entry
// has left it; it does not run when Add replaces the value of a present key.
// The cache takes no locks: one thread uses it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lrucache {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LRU {
 public:
  using EvictCallback = std::function<void(const K& key, const V& value)>;

  struct Entry {
    K key;
    V value;
  };

  // A size below 1 is kept as given: every Add of a new key then evicts the
  // entry it has just added.
  explicit LRU(int64_t size, EvictCallback on_evict = nullptr)
      : size_(size), on_evict_(std::move(on_evict)) {}

  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;
  LRU(LRU&&) = default;
  LRU& operator=(LRU&&) = default;

  // Adds or replaces; returns whether an entry was evicted to make room.
  bool Add(K key, V value) {
    if (auto it = items_.find(key); it != items_.end()) {
      evict_list_.splice(evict_list_.begin(), evict_list_, it->second);
      it->second->value = std::move(value);
      return false;
    }
    evict_list_.push_front(Entry{key, std::move(value)});
    items_.emplace(std::move(key), evict_list_.begin());
    if (static_cast<int64_t>(evict_list_.size()) > size_) {
      RemoveBack();
      return true;
    }
    return false;
  }

  // The value of a present key, which becomes the most recent.
  std::optional<V> Get(const K& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    evict_list_.splice(evict_list_.begin(), evict_list_, it->second);
    return it->second->value;
  }

  // Like Get, but a pointer into the cache (valid until the entry leaves it).
  V* GetPtr(const K& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    evict_list_.splice(evict_list_.begin(), evict_list_, it->second);
    return &it->second->value;
  }

  bool Contains(const K& key) const { return items_.find(key) != items_.end(); }

  std::optional<V> Peek(const K& key) const {
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second->value;
  }

  bool Remove(const K& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    RemoveElement(it->second);
    return true;
  }

  // Removes and returns the least recent entry, if any.
  std::optional<Entry> RemoveOldest() {
    if (evict_list_.empty()) return std::nullopt;
    auto last = std::prev(evict_list_.end());
    Entry e{last->key, last->value};
    RemoveElement(last);
    return e;
  }

  std::optional<Entry> GetOldest() const {
    if (evict_list_.empty()) return std::nullopt;
    return evict_list_.back();
  }

  // Every key, from the least recent to the most recent.
  std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(evict_list_.size());
    for (auto it = evict_list_.rbegin(); it != evict_list_.rend(); ++it) keys.push_back(it->key);
    return keys;
  }

  int64_t Len() const { return static_cast<int64_t>(evict_list_.size()); }

  // Changes the capacity; returns how many entries had to go.
  int64_t Resize(int64_t size) {
    int64_t diff = Len() - size;
    if (diff < 0) diff = 0;
    for (int64_t i = 0; i < diff; ++i) RemoveBack();
    size_ = size;
    return diff;
  }

  // Empties the cache, then calls the callback once per entry that was in
  // it, from the most recent to the least recent. The callback therefore
  // sees an empty cache (Len 0, no entry present); entries it adds stay.
  void Purge() {
    std::list<Entry> old;
    old.swap(evict_list_);
    items_.clear();
    if (on_evict_) {
      for (const Entry& e : old) on_evict_(e.key, e.value);
    }
  }

 private:
  using ListIt = typename std::list<Entry>::iterator;

  void RemoveBack() {
    if (!evict_list_.empty()) RemoveElement(std::prev(evict_list_.end()));
  }

  void RemoveElement(ListIt it) {
    Entry e = std::move(*it);
    items_.erase(e.key);
    evict_list_.erase(it);
    if (on_evict_) on_evict_(e.key, e.value);
  }

  int64_t size_;
  std::list<Entry> evict_list_;  // most recent at the front
  std::unordered_map<K, ListIt, Hash, Eq> items_;
  EvictCallback on_evict_;
};

}  // namespace lrucache
