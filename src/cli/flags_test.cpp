/*
 * Checks the option parser with a table of argument lists, comparing the error text first and the
 * bound values and leftover arguments only when parsing succeeds. A second test pins the order and
 * alignment of the usage text.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(FlagSet, ParseCases) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string level, file;
    std::vector<std::string> rest;
  };
  // The fourth row shows that an option takes the next word as its value even if that word is
  // itself an option name. After "--" the same words are plain arguments.
  const Case cases[] = {
      {{}, "", "", "", {}},
      {{"--log-level", "debug", "x", "--config-file=a.zeft", "y"}, "", "debug", "a.zeft", {"x", "y"}},
      {{"--log-level="}, "", "", "", {}},
      {{"--log-level", "--config-file"}, "", "--config-file", "", {}},
      {{"--", "--log-level", "debug"}, "", "", "", {"--log-level", "debug"}},
      {{"-", "--log-level", "warn"}, "", "warn", "", {"-"}},
      {{"--nope"}, "unknown flag: --nope", "", "", {}},
      {{"--nope=1"}, "unknown flag: --nope", "", "", {}},
      {{"--log-level"}, "flag needs an argument: --log-level", "", "", {}},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", "", "", {}},
      {{"---a"}, "bad flag syntax: ---a", "", "", {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("gateway");
    // The stale text must be gone after String() binds the target, which proves that the default
    // is written at once.
    std::string level = "stale", file = "stale";
    fs.String("log-level", &level, "", "one of trace, debug, warn, info, error");
    fs.String("config-file", &file, "", "path to config file");
    base::Error err = fs.Parse(c.args);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    if (!err) {
      EXPECT_EQ(level, c.level);
      EXPECT_EQ(file, c.file);
      EXPECT_EQ(fs.Args(), c.rest);
    }
  }
}

TEST(FlagSet, UsagesAreSortedAndAligned) {
  FlagSet fs("gateway");
  std::string a, b, c;
  // Bound out of alphabetical order on purpose, so the expected text shows the sorting. The
  // longest name sets the column for the other two.
  fs.String("zeta", &a, "", "last");
  fs.String("alpha-long-name", &b, "", "first");
  fs.String("mid", &c, "", "middle");
  EXPECT_EQ(fs.FlagUsages(),
            "      --alpha-long-name string   first\n"
            "      --mid string               middle\n"
            "      --zeta string              last\n");
}

}  // namespace
}  // namespace cli
