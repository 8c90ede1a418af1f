/*
 * Checks start-up values and parsers from several support packages: the migrations directory, the
 * debug flag, the log-buffer switch and the port-range pattern. The port checks go through
 * ParseRange first and then use the pattern directly, because ParseRange refuses long lines before
 * matching.
 */
#include "service-support/database/testsql/testsql.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "service-support/internal/freeport/freeport.h"
#include "service-support/log/testlog/testlog.h"
#include "versionchanges/versionchanges.h"

namespace servicesupport {
namespace {

TEST(StartupValuesTest, TestSupport) {
  EXPECT_EQ(testsql::MigrationsDir(), "models/migrations");
  EXPECT_EQ(testsql::GormDebugFlag().name, "gorm-debug");
  EXPECT_FALSE(testsql::GormDebugFlag().value);
  EXPECT_EQ(versionchanges::ErrorType(), typeid(base::Error));
}

TEST(StartupValuesTest, NoLogBufferIsExactlyOne) {
  struct Case {
    const char* v;
    bool want;
  } cases[] = {{nullptr, false}, {"1", true}, {"", false}, {"true", false}, {" 1", false}, {"10", false}};
  for (const auto& c : cases) EXPECT_EQ(testlog::ParseNoLogBuffer(c.v), c.want) << (c.v ? c.v : "unset");
  // Compares with the variable as set for this run, so the test passes whatever the environment
  // holds.
  EXPECT_EQ(testlog::NoLogBuffer(), testlog::ParseNoLogBuffer(std::getenv("NOLOGBUFFER")));
}

// "99999999999 1" matches the pattern but overflows an int, and the line with 300 leading blanks
// exceeds ParseRange's 256-byte limit, so both give nothing.
TEST(StartupValuesTest, FreeportRangePattern) {
  struct Case {
    std::string line;
    std::optional<std::pair<int, int>> want;
  } cases[] = {{"32768\t60999\n", std::pair{32768, 60999}},
               {"  1024   65535  ", std::pair{1024, 65535}},
               {"1024", std::nullopt},
               {"a 1", std::nullopt},
               {"1 2 3", std::nullopt},
               {"1\v2", std::pair{1, 2}},
               {"99999999999 1", std::nullopt},
               {std::string(300, ' ') + "1 2", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(freeport::ParseRange(c.line), c.want) << c.line;
  // The pattern itself takes lines of any length, in constant stack depth.
  const std::string mib(1 << 20, '7');
  std::string a, b;
  EXPECT_TRUE(re2::RE2::FullMatch(mib + " \t" + mib + "\n", freeport::RangePattern(), &a, &b));
  EXPECT_EQ(a, mib);
  EXPECT_EQ(b, mib);
  // Two runs of digits with no blank between them are one number, so the second capture has
  // nothing to match.
  EXPECT_FALSE(re2::RE2::FullMatch(mib + mib, freeport::RangePattern()));
  EXPECT_FALSE(re2::RE2::FullMatch(std::string(1 << 20, ' ') + "1 x", freeport::RangePattern()));
  // The kernel's own range file has this form.
  if (auto r = freeport::LocalPortRange(); r.ok()) {
    // Reached only where the range can be read and parsed; elsewhere the check is passed over.
    EXPECT_LT(r->first, r->second);
  }
}

}  // namespace
}  // namespace servicesupport
