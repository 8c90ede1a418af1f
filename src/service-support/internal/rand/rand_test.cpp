/*
 * Checks the process-wide generator's clock seeding, repeatability and range limits. The tests
 * share its state, so a Seed call in one is seen by those that run after it.
 */
#include "service-support/internal/rand/rand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace servicesupport::rand {
namespace {

// Has to run before anything calls Seed: once the next test has run, LastSeed would return 43.
TEST(RandTest, SeededFromTheClockAtStart) {
  // The start-up seed is nanoseconds since the epoch: well past 2020.
  uint64_t seed = LastSeed();
  EXPECT_GT(seed, uint64_t{1577836800} * 1000000000ull);
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(seed, now);
}

TEST(RandTest, SameSeedSameSequence) {
  Seed(42);
  std::vector<uint64_t> a{Uint64(), Uint64(), Uint64()};
  Seed(42);
  std::vector<uint64_t> b{Uint64(), Uint64(), Uint64()};
  EXPECT_EQ(a, b);
  Seed(43);
  std::vector<uint64_t> c{Uint64(), Uint64(), Uint64()};
  EXPECT_NE(a, c);
}

TEST(RandTest, Int63nStaysInRange) {
  EXPECT_EQ(Int63n(0), 0);
  EXPECT_EQ(Int63n(-5), 0);
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t v = Int63n(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  // With 1000 draws, missing one of ten values is practically impossible for a uniform generator.
  EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
}  // namespace servicesupport::rand
