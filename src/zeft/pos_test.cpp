/*
 * Pins down the edge cases of Range geometry and the sharing of one file name between ranges. Most
 * range tests build their inputs with Bytes and walk a table of cases, printing the offsets or the
 * range on failure so that the bad row can be found. The FileName tests go through copy, move and
 * assignment on one thread, then copy and move one shared name from several threads at once.
 */
#include "zeft/pos.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace zeft {
namespace {

Range Bytes(int64_t start, int64_t end, std::string file = "a.zeft") {
  return Range{std::move(file), Pos{1, start + 1, start}, Pos{1, end + 1, end}};
}

TEST(Range, ContainsOffsetAndPos) {
  Range r = Bytes(5, 10);
  struct Case {
    int64_t offset;
    bool want;
  } cases[] = {{4, false}, {5, true}, {9, true}, {10, false}, {-1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.ContainsOffset(c.offset), c.want) << c.offset;
    EXPECT_EQ(r.ContainsPos(Pos{99, 42, c.offset}), c.want) << c.offset;
  }
}

TEST(Range, EmptyRangeContainsAndOverlapsNothing) {
  Range r = Bytes(5, 5);
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(r.ContainsOffset(5));
  // An empty range does not overlap even itself, because Overlaps turns empty ranges away before
  // it compares offsets.
  EXPECT_FALSE(r.Overlaps(r));
  EXPECT_FALSE(r.Overlaps(Bytes(0, 10)));
  EXPECT_FALSE(Bytes(0, 10).Overlaps(r));
}

TEST(Range, Overlaps) {
  struct Case {
    Range a, b;
    bool want;
  } cases[] = {
      {Bytes(0, 5, "a.zeft"), Bytes(0, 5, "b.zeft"), false},
      {Bytes(0, 5), Bytes(5, 10), true},  // touching counts
      {Bytes(5, 10), Bytes(0, 5), true},
      {Bytes(0, 5), Bytes(0, 5), true},
      {Bytes(0, 3), Bytes(7, 9), false},
      {Bytes(0, 10), Bytes(3, 6), true},
      {Bytes(3, 6), Bytes(0, 10), true},
      {Bytes(0, 4), Bytes(2, 8), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.want) << c.a.String() << " " << c.b.String();
  }
}

struct Span {
  int64_t start, end;
};

void ExpectSpans(const std::array<Range, 3>& got, std::array<Span, 3> want) {
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(got[i].Start.Byte, want[i].start) << "part " << i;
    EXPECT_EQ(got[i].End.Byte, want[i].end) << "part " << i;
    // Expects the default file name of Bytes, so ranges built with another name fail here.
    EXPECT_EQ(got[i].Filename, "a.zeft");
  }
}

TEST(Range, OverlapAndPartition) {
  // Overlaps is true for these two, yet the common part has no bytes: it starts and ends at 5,
  // where they meet.
  Range touchOverlap = Bytes(0, 5).Overlap(Bytes(5, 10));
  EXPECT_EQ(touchOverlap.Start.Byte, 5);
  EXPECT_EQ(touchOverlap.End.Byte, 5);
  ExpectSpans(Bytes(0, 5).PartitionAround(Bytes(5, 10)), {{{5, 5}, {5, 5}, {5, 5}}});

  ExpectSpans(Bytes(0, 10).PartitionAround(Bytes(3, 6)), {{{0, 3}, {3, 6}, {6, 10}}});
  // When the other range covers this one whole, before and after are empty and sit at this range's
  // own ends, 3 and 6.
  ExpectSpans(Bytes(3, 6).PartitionAround(Bytes(0, 10)), {{{3, 3}, {3, 6}, {6, 6}}});

  // Without any overlap the result collapses onto the start of the left-hand range, so all three
  // parts of the partition below are 0..0.
  Range apart = Bytes(0, 3).Overlap(Bytes(7, 9));
  EXPECT_EQ(apart, (Range{"a.zeft", Pos{1, 1, 0}, Pos{1, 1, 0}}));
  ExpectSpans(Bytes(0, 3).PartitionAround(Bytes(7, 9)), {{{0, 0}, {0, 0}, {0, 0}}});

  // On equal bytes the other range's positions win; the file name is always ours.
  Range mine{"a.zeft", Pos{1, 1, 2}, Pos{1, 9, 8}};
  Range theirs{"b.zeft", Pos{7, 7, 2}, Pos{7, 13, 8}};
  // The names must match before Overlap is called; with b.zeft it would return an empty range at
  // mine.Start instead.
  theirs.Filename = "a.zeft";
  Range o = mine.Overlap(theirs);
  EXPECT_EQ(o.Start, theirs.Start);
  EXPECT_EQ(o.End, theirs.End);
}

TEST(Range, SliceBytesClamps) {
  const std::string src = "0123456789";
  struct Case {
    Range r;
    std::string slice;
    bool canSlice;
  } cases[] = {
      {Bytes(8, 4), "", false},
      {Bytes(-2, 20), "0123456789", false},
      {Bytes(0, 10), "0123456789", true},
      {Bytes(3, 6), "345", true},
      {Bytes(12, 15), "", false},
      {Bytes(-5, -1), "", false},
      {Bytes(10, 10), "", true},
  };
  // The two methods differ on purpose for bad offsets: -2..20 over ten bytes is clamped to the
  // whole text by SliceBytes but refused by CanSliceBytes. The range 10..10 is accepted by both,
  // since an offset equal to the size is still in bounds.
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.SliceBytes(src), c.slice) << c.r.Start.Byte << ".." << c.r.End.Byte;
    EXPECT_EQ(c.r.CanSliceBytes(src), c.canSlice) << c.r.Start.Byte << ".." << c.r.End.Byte;
  }
  // A view, not a copy.
  EXPECT_EQ(Bytes(3, 6).SliceBytes(src).data(), src.data() + 3);
}

TEST(Range, TextForm) {
  struct Case {
    Range r;
    const char* want;
  } cases[] = {
      {{"a.zeft", {3, 5, 40}, {3, 9, 44}}, "a.zeft:3,5-9"},
      {{"a.zeft", {3, 5, 40}, {4, 2, 60}}, "a.zeft:3,5-4,2"},
      {{"", {1, 1, 0}, {1, 2, 1}}, ":1,1-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.String(), c.want);
}

TEST(Range, PtrAndBetween) {
  Range r = Bytes(1, 2);
  auto p = r.Ptr();
  // Changing r after Ptr shows that p owns a separate copy.
  r.Start.Byte = 0;
  EXPECT_EQ(p->Start.Byte, 1);

  Range first{"a.zeft", {1, 1, 0}, {1, 3, 2}};
  Range last{"b.zeft", {2, 1, 10}, {2, 5, 14}};
  // The file comes from first even though last names b.zeft; the two names are not compared.
  EXPECT_EQ(RangeBetween(first, last), (Range{"a.zeft", {1, 1, 0}, {2, 5, 14}}));
}

// Ranges share one copy of their file name: every way of copying, moving
// and assigning (onto itself too) keeps the text, and the last holder frees
// it (checked under the sanitizers).
TEST(FileName, CopiesMovesAndAssignments) {
  FileName a = "/etc/gateway/conf.d/a.zeft";
  FileName b = a;
  EXPECT_EQ(b, "/etc/gateway/conf.d/a.zeft");
  FileName c = std::move(b);
  EXPECT_EQ(c, a);
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from name is empty
  // Both sides hold the same shared text, so copy assignment leaves the count alone.
  c = c;
  EXPECT_EQ(c, a);
  FileName& alias = c;
  // Move assignment compares addresses first; without that check it would release the text and
  // then take the null left behind.
  c = std::move(alias);
  EXPECT_EQ(c, a);
  FileName d = "other";
  d = a;
  EXPECT_EQ(d.str(), a.str());
  d = FileName("third");
  EXPECT_EQ(d, "third");
  // Drops only a's share; c still holds the text, as the check on c below confirms.
  a = FileName();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c, "/etc/gateway/conf.d/a.zeft");
  // An empty name allocates nothing, so both sides hold a null pointer and compare equal.
  EXPECT_EQ(FileName(""), FileName());
}

TEST(FileName, SharedAcrossThreads) {
  const Range base{FileName("shared.zeft"), Pos{1, 1, 0}, Pos{1, 2, 1}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&base] {
      for (int i = 0; i < 10000; i++) {
        // Each round adds one reference, hands it to moved and drops it at the end of the scope,
        // so the count returns to where it was.
        Range copy = base;
        Range moved = std::move(copy);
        ASSERT_EQ(moved.Filename, "shared.zeft");
      }
    });
  }
  // The threads use base by reference, and destroying a joinable std::thread ends the program, so
  // all are joined first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(base.Filename, "shared.zeft");
}

}  // namespace
}  // namespace zeft
