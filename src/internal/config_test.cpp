/*
 * Checks how command-line flags, environment variables and the configuration file combine into one
 * Config. The cloud and log-level tests are driven by tables: each row fills a fresh RunFlags, a
 * map of variables and a Config that plays the part of the file, then the function under test runs
 * and its result is compared with the row. The gateway test applies the defaults once to an empty
 * Config and once to a filled one. Variables reach the code through a lookup function, so rows
 * cannot influence each other through the process environment.
 */
#include "internal/config.h"

#include <gtest/gtest.h>

namespace internal {
namespace {

// The lambda owns a copy of the map, so the lookup outlives the argument. A missing name gives
// nullopt and a name mapped to "" gives an empty string, which lets the tables tell an unset
// variable from an empty one.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each cloud setting with its flag, environment variable and file field.
struct Setting {
  const char* env;
  // Member pointers let one loop body set the flag and read the field of whichever setting is
  // being tested.
  std::string RunFlags::*flag;
  std::optional<std::string> ConfigCloud::*field;
};
const Setting kSettings[] = {
    {"QORV_CRED_FILE", &RunFlags::credFile, &ConfigCloud::CredFile},
    {"QORV_RESOURCE_NAME", &RunFlags::resourceName, &ConfigCloud::ResourceName},
    {"QORV_API_ADDRESS", &RunFlags::apiAddress, &ConfigCloud::APIAddress},
    {"QORV_AUTH_URL", &RunFlags::authURL, &ConfigCloud::AuthURL},
    {"QORV_ZARVO_ADDRESS", &RunFlags::zarvoAddress, &ConfigCloud::ZARVOAddress},
};

TEST(ConfigMerge, FlagOverEnvironmentOverFile) {
  struct Case {
    const char* what;
    std::optional<std::string> flag, env, file;
    // False leaves cfg.Cloud unset, so the merge has to create the block itself; the file value is
    // then not applied.
    bool has_cloud_block;
    std::string want;
  };
  const Case cases[] = {
      {"flag wins", "f", "e", "file", true, "f"},
      {"environment over file", std::nullopt, "e", "file", true, "e"},
      {"empty flag counts as not given", "", "e", "file", true, "e"},
      {"empty environment counts as not set", std::nullopt, "", "file", true, "file"},
      {"file value", std::nullopt, std::nullopt, "file", true, "file"},
      {"empty file value stays empty", "", "", "", true, ""},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, true, ""},
      {"no cloud block", std::nullopt, std::nullopt, std::nullopt, false, ""},
      {"flag without cloud block", "f", std::nullopt, std::nullopt, false, "f"},
  };
  for (const auto& s : kSettings) {
    for (const auto& c : cases) {
      RunFlags flags;
      if (c.flag) flags.*s.flag = *c.flag;
      std::map<std::string, std::string> vars;
      if (c.env) vars[s.env] = *c.env;
      Config cfg;
      if (c.has_cloud_block) {
        // The block must exist before a field is written through it, as dereferencing an empty
        // optional is undefined.
        cfg.Cloud = ConfigCloud{};
        if (c.file) (*cfg.Cloud).*s.field = *c.file;
      }
      MergeCloud(cfg, flags, FakeEnv(vars));
      ASSERT_TRUE(cfg.Cloud);
      // Every setting is present afterwards; the others stay empty.
      for (const auto& other : kSettings) {
        ASSERT_TRUE(((*cfg.Cloud).*other.field).has_value()) << s.env << ": " << c.what;
        // Compares pointers, not text: s and other both refer to elements of kSettings, so the
        // pointers are equal just for the same row.
        if (other.env != s.env) {
          EXPECT_EQ(*((*cfg.Cloud).*other.field), "") << s.env << ": " << c.what;
        }
      }
      EXPECT_EQ(*((*cfg.Cloud).*s.field), c.want) << s.env << ": " << c.what;
    }
  }
}

TEST(ConfigMerge, LogLevelRules) {
  using L = zeftlog::Level;
  struct Case {
    const char* what;
    std::string flag;
    std::optional<std::string> env, file;
    // NoLevel means that neither flag nor environment named a level, which leaves the decision to
    // the file.
    L from_flag;             // level given to the logger at construction
    // nullopt means the file changes nothing; a file text that names no level gives NoLevel
    // instead.
    std::optional<L> file_level;  // level set from the file afterwards
  };
  const Case cases[] = {
      {"flag over environment", "debug", "error", std::nullopt, L::Debug, std::nullopt},
      {"environment, case and blanks ignored", "", "ERROR ", std::nullopt, L::Error, std::nullopt},
      {"flag names no level: file applies", "loud", std::nullopt, "debug", L::NoLevel, L::Debug},
      {"flag names a level: file ignored", "warn", std::nullopt, "debug", L::Warn, std::nullopt},
      {"file names no level: everything through", "", std::nullopt, "verbose", L::NoLevel, L::NoLevel},
      {"empty file level: everything through", "", std::nullopt, "", L::NoLevel, L::NoLevel},
      {"nothing: default", "", std::nullopt, std::nullopt, L::NoLevel, std::nullopt},
      {"flag off: file ignored", "off", std::nullopt, "trace", L::Off, std::nullopt},
      {"environment names no level: file applies", "", "warning", "error", L::NoLevel, L::Error},
  };
  for (const auto& c : cases) {
    RunFlags flags;
    flags.logLevel = c.flag;
    std::map<std::string, std::string> vars;
    if (c.env) vars["LOG_LEVEL"] = *c.env;
    // The result feeds FileLevel below. With the variable "warning" and the file "error", this
    // step gives NoLevel and the next one Error.
    L got = FlagLevel(flags, FakeEnv(vars));
    EXPECT_EQ(got, c.from_flag) << c.what;
    Config cfg;
    if (c.file) {
      cfg.Gateway = ConfigGateway{};
      cfg.Gateway->LogLevel = *c.file;
    }
    EXPECT_EQ(FileLevel(got, cfg), c.file_level) << c.what;
  }
}

TEST(ConfigMerge, GatewayDefaults) {
  Config empty;
  ApplyGatewayDefaults(empty);
  ASSERT_TRUE(empty.Gateway && empty.Gateway->Metadata && empty.Gateway->MetaConfig);
  EXPECT_TRUE(empty.Gateway->Metadata->empty());
  EXPECT_EQ(empty.Gateway->MetaConfig->IncludeHostname, false);
  EXPECT_FALSE(empty.Gateway->HttpPort);

  // Values that are already present must survive the defaults, including an IncludeHostname that
  // differs from the default.
  Config set;
  set.Gateway = ConfigGateway{};
  set.Gateway->Metadata = std::map<std::string, std::string>{{"team", "a"}};
  set.Gateway->MetaConfig = ConfigGatewayMeta{true};
  set.Gateway->HttpPort = 8080;
  ApplyGatewayDefaults(set);
  EXPECT_EQ(set.Gateway->Metadata->at("team"), "a");
  EXPECT_EQ(set.Gateway->MetaConfig->IncludeHostname, true);
  EXPECT_EQ(set.Gateway->HttpPort, 8080);
}

}  // namespace
}  // namespace internal
