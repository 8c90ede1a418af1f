/*
 * Checks that names are looked up by exact spelling, that each shape of path pattern accepts and
 * refuses the right requests, and that the built-in table is empty. The pattern cases share one
 * local table and run each path through both Match and IsSudoPath, which must agree.
 */
#include "tresk/api/api.h"

#include <gtest/gtest.h>

namespace tresk::api {
namespace {

TEST(NameTables, ExactNames) {
  EXPECT_EQ(PluginRuntimeTypeByName().size(), 2u);
  EXPECT_EQ(PluginRuntimeTypeString("unsupported"), PluginRuntimeTypeUnsupported);
  EXPECT_EQ(PluginRuntimeTypeString("container"), PluginRuntimeTypeContainer);
  EXPECT_FALSE(PluginRuntimeTypeString("Container").has_value());
  EXPECT_EQ(RenewBehaviorByName().size(), 3u);
  // Plain numbers pin the values themselves, so renumbering the constants fails here.
  EXPECT_EQ(RenewBehaviorString("IgnoreErrors"), 0u);
  EXPECT_EQ(RenewBehaviorString("RenewDisabled"), 1u);
  EXPECT_EQ(RenewBehaviorString("ErrorOnErrors"), 2u);
  EXPECT_FALSE(RenewBehaviorString("renewdisabled").has_value());
}

TEST(SudoPathTable, PiecesMatchAsWritten) {
  // Templates of the shapes the table holds, with invented paths.
  SudoPathTable t;
  // Add returns an error that tests true on failure, so ASSERT_FALSE means the row was accepted.
  ASSERT_FALSE(t.Add("/sys/stores/purge/{prefix}", "^/sys/stores/purge/.+$"));
  ASSERT_FALSE(t.Add("/sys/keys/{name}/rotate", R"(^/sys/keys/[\w-]+/rotate$)"));
  ASSERT_FALSE(t.Add("/sys/nodes/{id}", "^/sys/nodes/[^/]+$"));
  ASSERT_FALSE(t.Add("/sys/audit-log{/subpath}", "^/sys/audit-log(?:/.+)?$"));
  ASSERT_FALSE(t.Add("/sys/rotate/config", "^/sys/rotate/config/?$"));
  EXPECT_EQ(t.size(), 5u);
  struct {
    std::string path;
    std::string want;  // matching template, or empty
  } cases[] = {
      {"/sys/stores/purge/a", "/sys/stores/purge/{prefix}"},
      {"/sys/stores/purge/a/b/c", "/sys/stores/purge/{prefix}"},
      {"/sys/stores/purge/", ""},
      {"/sys/stores/purge", ""},
      {"/sys/keys/my_key-1/rotate", "/sys/keys/{name}/rotate"},
      {"/sys/keys/my.key/rotate", ""},
      {"/sys/keys/a/b/rotate", ""},
      {"/sys/nodes/n.1", "/sys/nodes/{id}"},
      {"/sys/nodes/n/1", ""},
      {"/sys/audit-log", "/sys/audit-log{/subpath}"},
      {"/sys/audit-log/x/y", "/sys/audit-log{/subpath}"},
      {"/sys/audit-logs", ""},
      {"/sys/rotate/config", "/sys/rotate/config"},
      {"/sys/rotate/config/", "/sys/rotate/config"},
      {"/sys/rotate/config//", ""},
      {"/sys/stores/purge/a\n", ""},
  };
  // The double slash fails because /?$ takes one slash at most. The path ending in a newline fails
  // because . does not match a newline and $ holds only at the very end of the text.
  for (const auto& c : cases) {
    auto m = t.Match(c.path);
    EXPECT_EQ(m.value_or(""), c.want) << c.path;
    EXPECT_EQ(t.IsSudoPath(c.path), !c.want.empty()) << c.path;
  }
  // The group is left open, so Add fails before it stores anything and the size stays at 5.
  auto err = t.Add("/bad/{x}", "^/bad/(");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("does not compile"), std::string::npos);
  EXPECT_EQ(t.size(), 5u);
}

TEST(SudoPathTable, ShippedTableHasNoRows) {
  EXPECT_EQ(SudoPaths().size(), 0u);
  EXPECT_FALSE(SudoPaths().IsSudoPath("/sys/anything"));
}

}  // namespace
}  // namespace tresk::api
