#include "service-support/internal/rand/rand.h"

#include <chrono>
#include <mutex>
#include <random>

namespace servicesupport::rand {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 gen;
  uint64_t seed = 0;
};

uint64_t ClockSeed() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Built on first use, so callers in other start-up initialisers find it seeded.
Generator& Global() {
  static Generator* g = [] {
    auto* p = new Generator;
    p->seed = ClockSeed();
    p->gen.seed(p->seed);
    return p;
  }();
  return *g;
}

// Seeds at start even when nothing draws before the entry runs.
const bool kSeeded = (Global(), true);

}  // namespace

uint64_t Uint64() {
  Generator& g = Global();
  std::lock_guard<std::mutex> l(g.mu);
  return g.gen();
}

uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }

int64_t Int63n(int64_t n) {
  if (n <= 0) return 0;
  Generator& g = Global();
  std::lock_guard<std::mutex> l(g.mu);
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  return d(g.gen);
}

void Seed(uint64_t seed) {
  Generator& g = Global();
  std::lock_guard<std::mutex> l(g.mu);
  g.seed = seed;
  g.gen.seed(seed);
}

uint64_t LastSeed() {
  Generator& g = Global();
  std::lock_guard<std::mutex> l(g.mu);
  return g.seed;
}

}  // namespace servicesupport::rand
