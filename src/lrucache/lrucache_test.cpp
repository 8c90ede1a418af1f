/*
 * Pins down the order in which the cache gives up entries and what its eviction callback hears.
 * The tests fill a small cache, touch some keys, then force entries out by adding, resizing,
 * removing or purging, and compare the recorded evictions with the expected list. Because the
 * callback is the main witness, the order of the recorded pairs matters as much as their content.
 */
#include "lrucache/lrucache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lrucache {
namespace {

using Evicted = std::vector<std::pair<std::string, int>>;

// The callback keeps a pointer to this object, so a Recorder must stay in place for as long as the
// cache may call it. The tests declare it before the cache, which means it is destroyed after it.
struct Recorder {
  Evicted evicted;
  LRU<std::string, int>::EvictCallback Callback() {
    return [this](const std::string& k, const int& v) { evicted.emplace_back(k, v); };
  }
};

TEST(LRU, EvictsLeastRecentAndReportsIt) {
  Recorder rec;
  LRU<std::string, int> c(2, rec.Callback());
  EXPECT_FALSE(c.Add("a", 1));
  EXPECT_FALSE(c.Add("b", 2));
  EXPECT_TRUE(c.Add("c", 3));
  EXPECT_EQ(rec.evicted, (Evicted{{"a", 1}}));
  EXPECT_FALSE(c.Contains("a"));
  EXPECT_EQ(c.Len(), 2);
}

TEST(LRU, ReplacingAValueMakesItRecentWithoutCallback) {
  Recorder rec;
  LRU<std::string, int> c(2, rec.Callback());
  c.Add("a", 1);
  c.Add("b", 2);
  // Replacing "a" moves it to the front, leaving "b" as the oldest; the next new key therefore
  // pushes out "b" although "a" was added first.
  EXPECT_FALSE(c.Add("a", 10));
  EXPECT_TRUE(rec.evicted.empty());
  EXPECT_TRUE(c.Add("c", 3));
  EXPECT_EQ(rec.evicted, (Evicted{{"b", 2}}));
  EXPECT_EQ(c.Peek("a"), 10);
}

// Which reads make an entry recent: Get does, Peek and Contains do not.
TEST(LRU, RecencyOfReads) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*read)(LRU<std::string, int>&);
    std::string evicted;
  };
  const Case cases[] = {
      {"get", [](LRU<std::string, int>& c) { EXPECT_EQ(c.Get("a"), 1); }, "b"},
      {"peek", [](LRU<std::string, int>& c) { EXPECT_EQ(c.Peek("a"), 1); }, "a"},
      {"contains", [](LRU<std::string, int>& c) { EXPECT_TRUE(c.Contains("a")); }, "a"},
      {"get missing", [](LRU<std::string, int>& c) { EXPECT_EQ(c.Get("zz"), std::nullopt); }, "a"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;
    LRU<std::string, int> c(2, rec.Callback());
    c.Add("a", 1);
    c.Add("b", 2);
    tc.read(c);
    // The cache holds two entries, so this third key forces one out and shows which was oldest
    // after the read: "b" if the read refreshed "a", otherwise "a".
    c.Add("c", 3);
    ASSERT_EQ(rec.evicted.size(), 1u);
    EXPECT_EQ(rec.evicted[0].first, tc.evicted);
  }
}

TEST(LRU, KeysFromLeastToMostRecent) {
  LRU<std::string, int> c(8);
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("c", 3);
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  c.Get("a");
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"b", "c", "a"}));
  auto oldest = c.GetOldest();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->key, "b");
  EXPECT_EQ(c.Len(), 3);
}

TEST(LRU, Resize) {
  Recorder rec;
  LRU<std::string, int> c(3, rec.Callback());
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("c", 3);
  // Growing gives 3 - 10 = -7, which is clamped to 0, so nothing leaves.
  EXPECT_EQ(c.Resize(10), 0);
  EXPECT_TRUE(rec.evicted.empty());
  // Shrinking evicts 3 - 1 = 2 entries, oldest first.
  EXPECT_EQ(c.Resize(1), 2);
  EXPECT_EQ(rec.evicted, (Evicted{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(c.Keys(), std::vector<std::string>{"c"});

  // With capacity 0 a new key goes in and is evicted at once: Add returns true, the callback hears
  // of it and the length stays 0.
  EXPECT_EQ(c.Resize(0), 1);
  rec.evicted.clear();
  EXPECT_TRUE(c.Add("x", 7));
  EXPECT_TRUE(c.Add("y", 8));
  EXPECT_EQ(rec.evicted, (Evicted{{"x", 7}, {"y", 8}}));
  EXPECT_EQ(c.Len(), 0);
}

TEST(LRU, RemovalsAndPurge) {
  Recorder rec;
  LRU<std::string, int> c(4, rec.Callback());
  EXPECT_FALSE(c.RemoveOldest());
  EXPECT_FALSE(c.GetOldest());
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("c", 3);
  EXPECT_TRUE(c.Remove("b"));
  EXPECT_FALSE(c.Remove("b"));
  EXPECT_EQ(rec.evicted, (Evicted{{"b", 2}}));
  auto oldest = c.RemoveOldest();
  ASSERT_TRUE(oldest);
  // "b" is already gone, so "a" is the oldest of what remains.
  EXPECT_EQ(oldest->key, "a");
  EXPECT_EQ(oldest->value, 1);
  EXPECT_EQ(rec.evicted.back(), (std::pair<std::string, int>{"a", 1}));

  c.Add("d", 4);
  rec.evicted.clear();
  c.Purge();
  EXPECT_EQ(c.Len(), 0);
  // "c" and "d" were the entries left. Their order is not checked here.
  EXPECT_EQ(rec.evicted.size(), 2u);
  EXPECT_FALSE(c.Contains("c"));
  EXPECT_FALSE(c.Contains("d"));
  // Usable again after a purge.
  c.Add("e", 5);
  EXPECT_EQ(c.Get("e"), 5);
}

// The purge callback runs once the cache is empty, so it may use the cache.
TEST(LRU, PurgeCallbackSeesAnEmptyCache) {
  // The callback needs the cache, which does not exist yet while the callback is being passed to
  // its constructor; the pointer is filled in afterwards, before anything can be evicted.
  LRU<std::string, int>* cache = nullptr;
  std::vector<std::string> seen;
  LRU<std::string, int> c(4, [&](const std::string& k, const int& v) {
    seen.push_back(k + "=" + std::to_string(v) + " len " + std::to_string(cache->Len()) +
                   (cache->Contains(k) ? " present" : " gone"));
    if (k == "a") cache->Add("kept", v);
  });
  cache = &c;
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("c", 3);
  c.Get("a");
  c.Purge();
  // The Get made the order a, c, b. The callback for "a" sees length 0 and then adds "kept", so
  // the two later calls see length 1. That entry survives the purge.
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1 len 0 gone", "c=3 len 1 gone", "b=2 len 1 gone"}));
  EXPECT_EQ(c.Keys(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace lrucache
