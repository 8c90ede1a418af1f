// The process-wide pseudo-random generator.
//
// One generator serves every caller that wants cheap, non-cryptographic
// randomness (reconnect and retry jitter, span ids). It is seeded once at
// process start from the clock, so the sequence differs from run to run;
// nothing may depend on a particular sequence. Secrets never come from here.
#pragma once

#include <cstdint>

namespace servicesupport::rand {

// A uniformly distributed 32-bit value. Safe from any number of threads.
uint32_t Uint32();
// A uniformly distributed 64-bit value.
uint64_t Uint64();
// A value in [0, n); 0 when n <= 0.
int64_t Int63n(int64_t n);
// Re-seeds the generator (the start-up step calls it with the clock).
void Seed(uint64_t seed);
// The seed the generator was last seeded with.
uint64_t LastSeed();

}  // namespace servicesupport::rand
