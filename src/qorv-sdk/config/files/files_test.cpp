/*
 * Checks that both paths follow the HOME of the moment and that the error without it names the
 * cause.
 */
#include "qorv-sdk/config/files/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qorvsdk::config::files {
namespace {

TEST(Files, PathsFollowHome) {
  // Copied at once, since setenv and unsetenv may invalidate the pointer that getenv returned.
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/tmp/somehome", 1);
  EXPECT_EQ(*TokenCacheFile(), "/tmp/somehome/.config/qorv/creds-cache.json");
  EXPECT_EQ(*DefaultCredentialFile(), "/tmp/somehome/.config/qorv/cred_file.json");
  unsetenv("HOME");
  auto r = TokenCacheFile();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to retrieve user's home directory path: $HOME is not defined");
  setenv("HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace qorvsdk::config::files
