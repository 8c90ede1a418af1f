/*
 * Runs the command with its streams, environment, file decoder and start function replaced, so no
 * real file is read and no gateway is started. Fixture records what the start function receives
 * and logs two probe lines from inside it, which lets the tests read the effective log level from
 * the captured error stream. The tests cover the help text, parse errors, the precedence of
 * settings, log levels, a failing configuration file and the uniqueness of the gateway id.
 */
#include "internal/runcmd.h"

#include <gtest/gtest.h>


#include "internal/buildinfo.h"

namespace internal {
namespace {

// Listed by flag name, not in the order in which flags() registers them.
const char* kFlagUsages =
    "      --cloud-api-address string     quillmarn testing/dev only: QORV API address\n"
    "      --cloud-auth-url string        quillmarn testing/dev only: QORV Auth URL\n"
    "      --cloud-cred-file string       path to QORV credentials file\n"
    "      --cloud-resource-name string   gateway-pool resource name, format: "
    "secrets/project/<project-id>/gateway-pool/<gateway-pool-name>\n"
    "      --cloud-zarvo-address string   quillmarn testing/dev only: QORV ZARVO address\n"
    "      --config-file string           path to config file\n"
    "      --log-level string             one of trace, debug, warn, info, error\n";

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool IsUUIDv4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // A dash follows the first 8 digits and then each group of 4, which gives indexes 8, 13, 18
    // and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails in both directions: a dash missing from its place, or one standing where a digit
    // belongs.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
  // variant bits 10 leave only 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The replaced functions capture this, so a Fixture must stay where it was built and outlive the
// run; a copy's command would still use the first object's fields.
struct Fixture {
  std::shared_ptr<rotationCommand> cmd = std::make_shared<rotationCommand>();
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> err = std::make_shared<base::StringWriter>();
  std::map<std::string, std::string> env;
  std::optional<Config> file;  // what the configuration file holds
  base::Error file_err;
  std::string decoded_path;
  bool started = false;
  Config seen;
  zeftlog::LoggerPtr logger;
  // Start fails by default, so Run gives 1 unless a test clears this.
  base::Error start_err = base::New("stopped");

  Fixture() {
    cmd->Stdout = out;
    cmd->Stderr = err;
    cmd->Env = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    cmd->Decode = [this](const std::string& path, Config* cfg) -> base::Error {
      decoded_path = path;
      if (file_err) return file_err;
      // Only the two sections a file can supply are copied; Generated is left as Run filled it.
      if (file) {
        cfg->Gateway = file->Gateway;
        cfg->Cloud = file->Cloud;
      }
      return nullptr;
    };
    cmd->Start = [this](zeftlog::LoggerPtr l, Config c) -> base::Error {
      started = true;
      seen = std::move(c);
      logger = std::move(l);
      // Which of the two probes reaches err shows the level in force once start-up has finished
      // merging.
      logger->Trace("trace probe");
      logger->Info("info probe");
      return start_err;
    };
  }
  int Run(std::vector<std::string> args) { return cmd->Run(args); }
};

TEST(RunCommand, HelpAndSynopsis) {
  rotationCommand cmd;
  EXPECT_EQ(cmd.Synopsis(), "tresk-secrets-gateway is a proxy for QORV to perform credential rotations");
  std::string help = cmd.Help();
  // The 44 characters are the 42 of the usage line and two newlines, so this also shows that the
  // help has no leading blank line.
  EXPECT_EQ(help.substr(0, 44), "Usage: tresk-secrets-gateway run [options]\n\n");
  EXPECT_NE(help.find("  $ tresk-secrets-gateway run --cloud-cred-file ./my-qorv-creds.json \\\n"
                      "     --cloud-resource-name secrets/project/my-project-id/gateway-pool/my-gateway-pool\n"
                      "\nOptions:\n"),
            std::string::npos);
  // Skips the 9 characters of the heading and its newline, then compares to the end, so nothing
  // may follow the flag list.
  EXPECT_EQ(help.substr(help.find("Options:\n") + 9), kFlagUsages);
}

TEST(RunCommand, ParseErrorExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // The second case shows that parsing goes on after the plain argument x, since the flag behind
  // it is still reported.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"x", "--log-level"}, "flag needs an argument: --log-level"},
      {{"--version"}, "unknown flag: --version"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Run(c.args), 2);
    EXPECT_EQ(f.out->str(), c.msg + "\n");
    EXPECT_EQ(f.err->str(), c.msg + "\nUsage of gateway:\n" + kFlagUsages);
    EXPECT_FALSE(f.started);
  }
}

TEST(RunCommand, MergesAndStarts) {
  Fixture f;
  // The resource name is set in all three places and the flag must win. The empty QORV_AUTH_URL
  // must not hide the file's value, and the API address comes from the environment alone.
  f.env = {{"QORV_RESOURCE_NAME", "from-env"}, {"QORV_AUTH_URL", ""}, {"QORV_API_ADDRESS", "api-env"}};
  Config file;
  file.Cloud = ConfigCloud{};
  file.Cloud->ResourceName = "from-file";
  file.Cloud->AuthURL = "auth-file";
  file.Cloud->ZARVOAddress = "";
  file.Gateway = ConfigGateway{};
  file.Gateway->HttpPort = 9090;
  f.file = file;
  f.start_err = nullptr;
  // Mixes both flag spellings with plain arguments, which are accepted and have no effect on the
  // result.
  EXPECT_EQ(f.Run({"plain", "--config-file", "gw.zeft", "--cloud-resource-name=from-flag", "ignored"}), 0);
  ASSERT_TRUE(f.started);
  EXPECT_EQ(f.decoded_path, "gw.zeft");
  const ConfigCloud& c = *f.seen.Cloud;
  EXPECT_EQ(*c.ResourceName, "from-flag");
  EXPECT_EQ(*c.APIAddress, "api-env");
  EXPECT_EQ(*c.AuthURL, "auth-file");
  EXPECT_EQ(*c.ZARVOAddress, "");
  // No source gives a credentials file, yet the merged field is present and empty, so reading it
  // through * is valid.
  EXPECT_EQ(*c.CredFile, "");
  EXPECT_EQ(f.seen.Gateway->HttpPort, 9090);
  // The file's gateway section has no MetaConfig; the defaults applied after decoding must supply
  // it.
  EXPECT_EQ(f.seen.Gateway->MetaConfig->IncludeHostname, false);
  EXPECT_TRUE(IsUUIDv4(f.seen.Generated.GatewayID)) << f.seen.Generated.GatewayID;
  // The logger: named, info by default, with the three build pairs in key order.
  EXPECT_EQ(f.logger->Name(), "tresk-secrets-gateway");
  EXPECT_EQ(f.logger->GetLevel(), zeftlog::Level::Info);
  std::string log = f.err->str();
  EXPECT_EQ(log.find("trace probe"), std::string::npos);
  std::string pairs = " build_date=" + BuildDate() + " gateway_id=" + f.seen.Generated.GatewayID +
                      " git_commit=" + GitCommit() + "\n";
  // The location names this test file because the probe is logged from the fixture's start
  // function.
  EXPECT_NE(log.find(" [INFO]  internal/runcmd_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("tresk-secrets-gateway: info probe:" + pairs), std::string::npos) << log;
}

TEST(RunCommand, LevelsReachTheLogger) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> env, file_level;
    bool want_trace, want_info, want_exit_line;
  };
  // Cases with a file level also pass --config-file, since Decode is called only when a path is
  // given. The level verbose in the first case names no known level and has to let trace lines
  // through.
  const Case cases[] = {
      {"file names no level: trace written", {"--config-file", "c.zeft"}, std::nullopt, "verbose", true, true, true},
      {"flag over file", {"--log-level", "warn", "--config-file", "c.zeft"}, std::nullopt, "trace", false, false, true},
      {"environment debug", {}, "debug", std::nullopt, false, true, true},
      {"off writes nothing at all", {"--log-level", "off", "--config-file", "c.zeft"}, std::nullopt, "trace", false,
       false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.env) f.env["LOG_LEVEL"] = *c.env;
    if (c.file_level) {
      Config file;
      file.Gateway = ConfigGateway{};
      file.Gateway->LogLevel = *c.file_level;
      f.file = file;
    }
    // The exit status stays 1 even when the level is off and the error itself is not written.
    EXPECT_EQ(f.Run(c.args), 1) << c.what;
    std::string log = f.err->str();
    EXPECT_EQ(log.find("trace probe") != std::string::npos, c.want_trace) << c.what << "\n" << log;
    EXPECT_EQ(log.find("info probe") != std::string::npos, c.want_info) << c.what << "\n" << log;
    // The exit line must come from runcmd.cpp, carry the logger's name and end with the error; one
    // missing part makes the whole condition false.
    EXPECT_EQ(log.find("[ERROR] internal/runcmd.cpp:") != std::string::npos &&
                  log.find("tresk-secrets-gateway: exiting with error:") != std::string::npos &&
                  log.find(" error=stopped\n") != std::string::npos,
              c.want_exit_line)
        << c.what << "\n"
        << log;
  }
}

TEST(RunCommand, ConfigFileErrorEndsTheRun) {
  Fixture f;
  // This message contains spaces and is expected in quotes in the log, unlike the single word
  // stopped in the level tests.
  f.file_err = base::New("<nil>: Configuration file not found; The configuration file /x.zeft does not exist.");
  EXPECT_EQ(f.Run({"--config-file", "/x.zeft"}), 1);
  EXPECT_FALSE(f.started);
  std::string log = f.err->str();
  EXPECT_NE(log.find("tresk-secrets-gateway: error reading config file:"), std::string::npos) << log;
  EXPECT_NE(log.find(" file=/x.zeft error=\"<nil>: Configuration file not found; The configuration file /x.zeft "
                     "does not exist.\"\n"),
            std::string::npos)
      << log;
}

// Both runs use the real generator; 122 random bits make an accidental match negligible.
TEST(RunCommand, EveryRunGetsItsOwnGatewayID) {
  Fixture a, b;
  a.Run({});
  b.Run({});
  EXPECT_NE(a.seen.Generated.GatewayID, b.seen.Generated.GatewayID);
}

}  // namespace
}  // namespace internal
