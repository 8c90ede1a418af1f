#include "costscope/costscope.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A block the compiler cannot leave out.
void* Keep(void* p) {
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

TEST(CostScope, CountsWhatOperatorNewGivesAndDeleteTakes) {
  EXPECT_FALSE(costscope::Open());
  costscope::Scope scope;
  EXPECT_TRUE(costscope::Open());
  auto* block = static_cast<char*>(Keep(::operator new(1 << 20)));
  EXPECT_GE(scope.Used(), 1 << 20);
  EXPECT_LT(scope.Used(), (1 << 20) + 4096);
  ::operator delete(block);
  EXPECT_EQ(scope.Used(), 0);
  EXPECT_GE(scope.Peak(), 1 << 20);
  EXPECT_EQ(scope.Allocations(), 1u);

  // Every form: arrays, sized and aligned ones, nothrow ones.
  auto* arr = new char[5000];
  Keep(arr);
  delete[] arr;
  struct alignas(256) Wide {
    char bytes[512];
  };
  auto* wide = new Wide;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Keep(wide)) % 256, 0u);
  EXPECT_GE(scope.Used(), 512);
  delete wide;
  auto* wides = new Wide[3];
  delete[] static_cast<Wide*>(Keep(wides));
  void* nt = ::operator new(100, std::nothrow);
  ::operator delete(Keep(nt), std::nothrow);
  EXPECT_EQ(scope.Used(), 0);
  EXPECT_EQ(scope.Allocations(), 5u);
  {
    std::string text(10000, 'x');
    std::vector<int> v(1000);
    EXPECT_GE(scope.Used(), 10000 + 4000);
  }
  EXPECT_EQ(scope.Used(), 0);
}

TEST(CostScope, OnlyTheOpeningThreadCounts) {
  costscope::Scope scope;
  std::thread([] {
    EXPECT_FALSE(costscope::Open());
    std::vector<char> elsewhere(1 << 20);
    Keep(elsewhere.data());
  }).join();
  EXPECT_LT(scope.Used(), 4096);
  EXPECT_LT(scope.Peak(), 1 << 16);
}

TEST(CostScope, AllocationPastTheLimitThrowsBeforeItIsMade) {
  costscope::Scope scope(1 << 20);
  std::vector<char> half(1 << 19);
  EXPECT_THROW(std::vector<char>(1 << 20), costscope::MemoryLimitExceeded);
  EXPECT_TRUE(scope.MemoryPassed());
  EXPECT_LT(scope.Peak(), (1 << 20) + 4096);
  // Once passed, the next allocation and the next check throw too.
  EXPECT_THROW(Keep(::operator new(16)), std::bad_alloc);
  EXPECT_THROW(costscope::Check(), costscope::MemoryLimitExceeded);
  EXPECT_EQ(::operator new(16, std::nothrow), nullptr);
}

TEST(CostScope, NothrowFormsReturnNullPastTheLimit) {
  costscope::Scope scope(4096);
  EXPECT_EQ(::operator new(1 << 20, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](1 << 20, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_TRUE(scope.MemoryPassed());
}

// C code cannot be unwound: GMP and MPFR get their blocks, which are counted,
// and the overrun is seen at the next check.
TEST(CostScope, NumbersAreCountedAndTheirOverrunSeenAtTheNextCheck) {
  {
    costscope::Scope scope;
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 3, 1'000'000);  // about 200 KB of limbs
    EXPECT_GE(scope.Used(), 190'000);
    mpfr_t f;
    mpfr_init2(f, 8'000'000);  // 1 MB of limbs
    EXPECT_GE(scope.Used(), 1'000'000 + 190'000);
    mpfr_clear(f);
    mpz_clear(z);
    EXPECT_LT(scope.Used(), 4096);
  }
  costscope::Scope scope(1 << 16);
  mpz_t z;
  mpz_init(z);
  mpz_ui_pow_ui(z, 3, 1'000'000);
  EXPECT_TRUE(scope.MemoryPassed());
  EXPECT_THROW(costscope::Check(), costscope::MemoryLimitExceeded);
  mpz_clear(z);
}

TEST(CostScope, InnerScopesAreHeldToWhatTheOuterHasLeft) {
  costscope::Scope outer(1 << 20);
  std::vector<char> held(1 << 19);
  {
    costscope::Scope inner;
    EXPECT_LE(inner.Limit(), uint64_t{1} << 19);
    std::vector<char> more(1 << 18);
    EXPECT_THROW(std::vector<char>(1 << 19), costscope::MemoryLimitExceeded);
    held.swap(more);  // the older, larger block is freed in the inner scope
  }
  EXPECT_GE(outer.Used(), 1 << 18);
  EXPECT_LT(outer.Used(), (1 << 18) + 4096);
  EXPECT_GE(outer.Peak(), (1 << 19) + (1 << 18));
  EXPECT_FALSE(outer.MemoryPassed());
}

// The deadline is the thread's processor time: sleeping takes none of it,
// working does, and a check soon after the deadline sees it.
TEST(CostScope, DeadlineIsSeenSoonAfterItPasses) {
  costscope::Check();  // no scope: nothing
  costscope::Scope scope(costscope::kUnlimited, std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(scope.TimePassed());
  for (int i = 0; i < 10 * costscope::kChecksPerClockRead; i++) costscope::Check();
  volatile uint64_t spin = 0;
  while (!scope.TimePassed()) spin = spin + 1;
  bool thrown = false;
  for (int i = 0; i < costscope::kChecksPerClockRead && !thrown; i++) {
    try {
      costscope::Check();
    } catch (const costscope::TimeLimitExceeded&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  {
    costscope::Scope inner;  // held to the outer deadline
    EXPECT_TRUE(inner.TimePassed());
  }
}

// While an exception unwinds the stack, a destructor that allocates past the
// limit is given its block rather than a second exception.
TEST(CostScope, DestructorsMayAllocateWhileUnwinding) {
  struct AllocatesOnTheWayOut {
    ~AllocatesOnTheWayOut() { std::vector<char>(1 << 20).swap(kept); }
    std::vector<char> kept;
  };
  std::vector<char> survivor;
  costscope::Scope scope(1 << 16);
  try {
    AllocatesOnTheWayOut a;
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(scope.MemoryPassed());
}

// A failure injection numbers the allocations and checks made in scopes,
// and fails the chosen ones as the limits would: the allocation and every
// later one in its scope are refused, C code's block is given and marks the
// scope, and the check and the next clock reading throw.
TEST(CostScope, InjectedFailuresActAsTheLimits) {
  auto work = [] {
    std::vector<std::unique_ptr<int>> held;
    for (int i = 0; i < 5; i++) {
      held.push_back(std::make_unique<int>(i));
      costscope::Check();
    }
    mpz_t z;
    mpz_init_set_ui(z, 1);
    mpz_mul_2exp(z, z, 100000);
    mpz_clear(z);
    costscope::Check();
  };
  uint64_t allocations = 0, checks = 0;
  {
    costscope::FailureInjection count;
    work();  // outside any scope: nothing is numbered
    EXPECT_EQ(count.Allocations(), 0u);
    costscope::Scope scope;
    work();
    allocations = count.Allocations();
    checks = count.Checks();
  }
  EXPECT_GE(allocations, 5u + 5u + 1u);  // the ints, the vector's growth, the number
  EXPECT_EQ(checks, 6u);
  for (uint64_t n = 1; n <= allocations; n++) {
    costscope::Scope scope;
    costscope::FailureInjection fail(n);
    EXPECT_THROW(work(), costscope::MemoryLimitExceeded) << n;
    EXPECT_TRUE(scope.MemoryPassed()) << n;
    EXPECT_THROW(Keep(::operator new(16)), costscope::MemoryLimitExceeded) << n;
  }
  for (uint64_t n = 1; n <= checks; n++) {
    costscope::Scope scope;
    costscope::FailureInjection fail(0, n);
    EXPECT_THROW(work(), costscope::TimeLimitExceeded) << n;
    EXPECT_TRUE(scope.TimePassed());
    EXPECT_FALSE(scope.MemoryPassed());
    EXPECT_THROW(costscope::Check(), costscope::TimeLimitExceeded) << n;
  }
  // An inner scope's failure is its own: the outer one goes on.
  costscope::Scope outer;
  {
    costscope::FailureInjection fail(1, 1);
    {
      costscope::Scope inner;
      EXPECT_THROW(Keep(::operator new(16)), costscope::MemoryLimitExceeded);
      EXPECT_THROW(costscope::Check(), costscope::MemoryLimitExceeded);
    }
    EXPECT_NO_THROW(delete static_cast<int*>(Keep(new int(1))));
    {
      costscope::Scope inner;
      EXPECT_THROW(costscope::Check(), costscope::TimeLimitExceeded);
    }
    EXPECT_NO_THROW(costscope::Check());
  }
  EXPECT_FALSE(outer.MemoryPassed());
  EXPECT_FALSE(outer.TimePassed());
}

}  // namespace
