// The memory Value::Parse takes, counted by the allocator: every allocation
// of this test program is counted (testinit/counted_heap.h). A value read is held to its memory limit whatever its numbers
// are: those kept by their text ("-0", "1e400") cost what the others cost.
#include <gtest/gtest.h>

#include <string>

#include "base/fmt.h"
#include "qorv-sdk/restruntime/value.h"
#include "testinit/counted_heap.h"


namespace qorvsdk::restruntime {
namespace {

// A JSON array of item, repeated to about size bytes.
std::string Listing(const std::string& item, size_t size) {
  std::string out = "[";
  out.reserve(size + 8);
  while (out.size() + item.size() + 2 <= size) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

// The peak of the heap above what was live before, while text is read.
int64_t PeakOfParse(const std::string& text, const base::JSONLimits& limits, bool* read) {
  return testinit::heap::PeakDuring([&] {
    base::Result<Value> v = Value::Parse(text, limits);
    *read = v.ok();
    if (!v.ok()) {
      EXPECT_EQ(v.error().Message(), base::Sprintf("JSON value would take more than %d bytes of memory",
                                                    base::MemoryLimit(limits)));
      EXPECT_TRUE(base::Is(v.error(), base::ErrJSONLimit));
    }
  });
}

// A listing's limits at a quarter of their size (2 MiB of text, 16 MiB of
// memory), and the same with the byte cap raised, so that the memory limit
// alone decides. (qorvsdk_cloudtresksecrets_answer_bench gives the figures
// at full size.)
TEST(ValueMemory, NumbersKeptByTheirTextAreCharged) {
  const base::JSONLimits listing{2 << 20, 64, false, 16 << 20};
  const base::JSONLimits twice{4 << 20, 64, false, 16 << 20};
  const int64_t limit = 16 << 20;
  struct Case {
    const char* item;
    const base::JSONLimits& limits;
  };
  const Case cases[] = {
      {"-0", listing}, {"1e400", listing}, {"-1", listing},   {"-0", twice},
      {"1e400", twice}, {"-1", twice},     {"[-0]", twice},   {"{\"k\":-0}", twice},
  };
  int64_t peak_of[3] = {};  // -0, 1e400, -1 at the listing's size
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%d MiB of %s", c.limits.max_bytes >> 20, c.item));
    const std::string text = Listing(c.item, c.limits.max_bytes);
    bool read = false;
    const int64_t peak = PeakOfParse(text, c.limits, &read);
    // Within the limit, and the allocator's share of the blocks.
    EXPECT_LE(peak, limit + limit / 16) << peak;
    if (&c.limits == &listing) {
      peak_of[std::string(c.item) == "-0" ? 0 : std::string(c.item) == "1e400" ? 1 : 2] = peak;
    }
  }
  // A number noted by its text costs what another of its size costs.
  EXPECT_LE(peak_of[0], peak_of[2] + (1 << 20));
  EXPECT_LE(peak_of[1], peak_of[2] * 2 + (1 << 20));  // "1e400," takes twice the bytes of "-1,"; fewer numbers

  // What is read keeps the texts.
  bool read = false;
  (void)PeakOfParse(Listing("-0", 1 << 20), base::kListAnswerLimits, &read);  // 350,000 of them
  EXPECT_TRUE(read);
  base::Result<Value> v = Value::Parse(Listing("1e400", 1 << 20), base::kListAnswerLimits);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)[v->size() - 1].text(), "1e400");
}

}  // namespace
}  // namespace qorvsdk::restruntime
