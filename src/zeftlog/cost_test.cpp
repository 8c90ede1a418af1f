// What writing one entry costs, counted by the allocator: every allocation
// of this test program is counted (testinit/counted_heap.h), and the bytes
// taken while a line is written are summed. A line is capped, so
// what it costs follows what it holds and not how long its values are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "testinit/counted_heap.h"
#include "zeftlog/zeftlog.h"


namespace zeftlog {
namespace {

// The bytes allocated while log writes one line of args (built beforehand).
size_t CostOfLine(Logger& log, const std::vector<Value>& args) {
  std::vector<Value> copy = args;
  return static_cast<size_t>(
      testinit::heap::TakenDuring([&] { log.LogValues(Level::Info, Msg("m"), std::move(copy)); }));
}

LoggerPtr Discarding(bool json) {
  return New({.Output = std::make_shared<base::DiscardWriter>(), .JSONFormat = json, .DisableTime = true});
}

// Many fields: the cost grows with their count, not with its square (the
// fields that no longer fit are only counted).
TEST(ZeftlogCost, ManyFieldsCostInProportion) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "plain");
    auto log = Discarding(json);
    size_t cost[2];
    for (int n : {0, 1}) {
      const int fields = 4000 << n;
      std::vector<Value> args;
      for (int k = 0; k < fields; ++k) {
        args.push_back(MakeValue(base::Sprintf("field%05d", k)));
        args.push_back(MakeValue(std::string(40, 'v')));
      }
      (void)CostOfLine(*log, args);  // the writer's own storage grows once
      cost[n] = CostOfLine(*log, args);
    }
    EXPECT_LT(cost[0], 4000u * 512) << cost[0];
    EXPECT_LT(cost[1], 3 * cost[0] + 4096) << cost[0] << " then " << cost[1];
  }
}

// A long value costs no more than a short one: it is read only as far as
// the line has room, whatever its escapes (& in JSON lines, controls in
// plain ones).
TEST(ZeftlogCost, ALongValueIsReadOnlyAsFarAsTheLineHasRoom) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "plain");
    auto log = Discarding(json);
    for (size_t size : {size_t{1} << 20, size_t{2} << 20}) {
      const std::vector<Value> args = {MakeValue("k"), MakeValue(std::string(size, json ? '&' : '\x01'))};
      (void)CostOfLine(*log, args);
      EXPECT_LT(CostOfLine(*log, args), size_t{64} << 10) << size;
    }
  }
}

}  // namespace
}  // namespace zeftlog
