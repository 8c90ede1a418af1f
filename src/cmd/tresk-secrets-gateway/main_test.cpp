// Runs the built program and checks its outputs and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tresk-secrets-gateway/program_runner.h"

namespace {

using programtest::Binary;
using programtest::Exec;
using programtest::Result;

// This is the top-level help text, expected whole on stderr for --help (status 0) as well as for a
// missing or unknown command (status 127). The comparison is exact, so the closing blank line
// counts too.
const std::string kList =
    "Usage: tresk-secrets-gateway [--version] [--help] <command> [<args>]\n\n"
    "Available commands are:\n"
    "    run    tresk-secrets-gateway is a proxy for QORV to perform credential rotations\n\n";

// The flag table is kept apart because it is expected in two places: inside the help of run, and
// after "Usage of gateway:" when a flag is refused. A changed flag, default text or column width
// has to be matched here once, and both expectations follow.
const std::string kUsages =
    "      --cloud-api-address string     quillmarn testing/dev only: QORV API address\n"
    "      --cloud-auth-url string        quillmarn testing/dev only: QORV Auth URL\n"
    "      --cloud-cred-file string       path to QORV credentials file\n"
    "      --cloud-resource-name string   gateway-pool resource name, format: "
    "secrets/project/<project-id>/gateway-pool/<gateway-pool-name>\n"
    "      --cloud-zarvo-address string   quillmarn testing/dev only: QORV ZARVO address\n"
    "      --config-file string           path to config file\n"
    "      --log-level string             one of trace, debug, warn, info, error\n";

// This string is built from kUsages at start-up, so it has to stay below it: namespace-scope
// strings in one source file are initialized in the order they are defined.
const std::string kRunHelp =
    "Usage: tresk-secrets-gateway run [options]\n"
    "\n"
    "This command starts a long-running server process that acts as a proxy for the\n"
    "Quillmarn Cloud Platform (QORV).  The process connects to QORV and listens for\n"
    "RPC requests, without requiring network ingress / firewall changes.\n"
    "\n"
    "Most configuration can be provided either via a config file, environment variables,\n"
    "or on the command line.  The essential configuration consists of a gateway pool\n"
    "resource name and credentials to authenticate to QORV with.\n"
    "\n"
    "Example invocation using command-line arguments:\n"
    "\n"
    "  $ tresk-secrets-gateway run --cloud-cred-file ./my-qorv-creds.json \\\n"
    "     --cloud-resource-name secrets/project/my-project-id/gateway-pool/my-gateway-pool\n"
    "\n"
    "Options:\n" +
    kUsages + "\n";

// Both streams are compared in full, so a stray log line or a text sent to the other stream fails
// the case.
TEST(Program, FrontEndAnswers) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // An unknown command wins over a --help that follows it: "nope --help" gives the command list
  // and 127, not 0. A help flag before a known command gives that command's help, while another
  // flag there, such as -x, gives status 1 and an explanation ahead of the same help. A flag that
  // run itself refuses gives status 2, with the error on stdout and again on stderr, where the
  // flag table follows it.
  const Case cases[] = {
      {{"--version"}, 0, "", "0.1.5\n"},
      {{}, 127, "", kList},
      {{"nope"}, 127, "", kList},
      {{"nope", "--help"}, 127, "", kList},
      {{"--help"}, 0, "", kList},
      {{"run", "--help"}, 0, "", kRunHelp},
      {{"-h", "run"}, 0, "", kRunHelp},
      {{"-x", "run"}, 1, "",
       "Invalid flags before the subcommand. If these flags are for\n"
       "the subcommand, please put them after the subcommand.\n\n" +
           kRunHelp},
      {{"run", "--nope"}, 2, "unknown flag: --nope\n", "unknown flag: --nope\nUsage of gateway:\n" + kUsages},
      {{"run", "--version"}, 2, "unknown flag: --version\n", "unknown flag: --version\nUsage of gateway:\n" + kUsages},
      {{"-autocomplete-install", "-autocomplete-uninstall"}, 1, "",
       "error running cli: Either the autocomplete install or uninstall flag may be specified, but not both."},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    Result r = Exec(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

// Bash passes the typed line in COMP_LINE to a completer registered with complete -C. With that
// variable set the program answers with the words that fit the last one, here "run" for "r", and
// does not start the run command although it is named in the arguments.
TEST(Program, CompletionRequest) {
  Result r = Exec({"run"}, {{"COMP_LINE", "tresk-secrets-gateway r"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "run\n");
  EXPECT_EQ(r.err, "");
}

// The "--" ends the flags, so the --help after it does not bring up the help text and the command
// goes on until it misses its resource name. The newline count holds the whole failure to a single
// log line.
TEST(Program, RunWithoutPlatformSettingsFails) {
  Result r = Exec({"run", "--", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(" [ERROR] internal/runcmd.cpp:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": tresk-secrets-gateway: exiting with error: build_date="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" error=\"no resource name provided, but it is required\"\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// A GRPC_POLL_STRATEGY with which gRPC would end the process (abort, status
// 134) once the capability server starts is refused before anything else,
// with status 1; a value gRPC can start with goes on (here to the missing
// resource name).
TEST(Program, PollStrategiesThatWouldEndGRPCAreRefused) {
  // The message is logged as a quoted value, so its inner quotes arrive with a backslash before
  // them; each \\\" in these literals stands for the two characters \" in the output.
  const std::string none = "the polling engine \\\"none\\\" makes gRPC end the process at its first wait";
  const std::string unknown =
      "it names no polling engine of gRPC's (\\\"epoll1\\\", \\\"poll\\\" or \\\"all\\\", or a comma-separated list of "
      "them)";
  struct Case {
    std::string value, want;
  };
  // The first name in the list that is recognized decides. "bogus,poll" passes over bogus and
  // settles on poll, and "poll,none" stops at poll, but "none,poll" is refused because none comes
  // first. Names must match exactly, so capitals or a leading space make them unknown, and a
  // variable that is set but empty is refused too.
  const Case cases[] = {
      {"bogus", "invalid GRPC_POLL_STRATEGY \\\"bogus\\\": " + unknown},
      {"", "invalid GRPC_POLL_STRATEGY \\\"\\\": " + unknown},
      {"POLL", "invalid GRPC_POLL_STRATEGY \\\"POLL\\\": " + unknown},
      {" poll", "invalid GRPC_POLL_STRATEGY \\\" poll\\\": " + unknown},
      {"none", "invalid GRPC_POLL_STRATEGY \\\"none\\\": " + none},
      {"none,poll", "invalid GRPC_POLL_STRATEGY \\\"none,poll\\\": " + none},
      {"poll", "no resource name provided, but it is required"},
      {"epoll1", "no resource name provided, but it is required"},
      {"all", "no resource name provided, but it is required"},
      {"bogus,poll", "no resource name provided, but it is required"},
      {"poll,none", "no resource name provided, but it is required"},
  };
  for (const auto& c : cases) {
    // Accepted values also end with status 1, for want of a resource name, so only the error text
    // tells the two outcomes apart.
    Result r = Exec({"run"}, {{"GRPC_POLL_STRATEGY", c.value}});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_NE(r.err.find(" error=\"" + c.want + "\"\n"), std::string::npos) << c.value << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// OpenSSL reads its configuration file with a blocking open, before the
// first log line: a FIFO or a device there is refused instead of waited on
// (or read without end); a missing file is left to OpenSSL, which goes on
// without it, and a regular one is read.
TEST(Program, OpenSSLConfigurationMustBeAFile) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/gw-openssl-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, fifo = dir + "/fifo", conf = dir + "/openssl.cnf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(conf) << "openssl_conf = conf_section\n[conf_section]\n";
  // The link shows that /dev/null is accepted through a symbolic link as well as by its own path.
  ASSERT_EQ(symlink("/dev/null", (dir + "/null-link").c_str()), 0);
  const std::string refused = " error=\"OpenSSL configuration OPENSSL_CONF: open ";
  const std::string later = " error=\"no resource name provided, but it is required\"\n";
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, refused + fifo + ": not a regular file\"\n"},
      {"/dev/zero", refused + "/dev/zero: not a regular file\"\n"},
      {dir, refused + dir + ": not a regular file\"\n"},
      {dir + "/missing.cnf", later},
      {conf, later},
      // The usual way to switch the configuration off.
      {"/dev/null", later},
      {dir + "/null-link", later},
  };
  for (const auto& c : cases) {
    Result r = Exec({"run"}, {{"OPENSSL_CONF", c.path}});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.path << ": " << r.err;
  }
  // rmdir removes only an empty directory, so the three entries made above go first; missing.cnf
  // was never created.
  unlink(fifo.c_str());
  unlink(conf.c_str());
  unlink((dir + "/null-link").c_str());
  rmdir(dir.c_str());
}

TEST(Program, MissingConfigFileFails) {
  Result r = Exec({"run", "--config-file", "/nonexistent/gateway.zeft"}, {{"LOG_LEVEL", "info"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tresk-secrets-gateway: error reading config file:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" file=/nonexistent/gateway.zeft error=\"<nil>: Configuration file not found;"),
            std::string::npos)
      << r.err;
}

// The level is recognized despite the spaces and capitals around it. With logging off, the exit
// status is the one remaining sign of the failure.
TEST(Program, LogLevelOffSilencesTheRun) {
  Result r = Exec({"run"}, {{"LOG_LEVEL", " OFF "}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(Program, CompletionInstall) {
  // HOME points at a fresh directory, so the install edits this .bashrc and not that of the user
  // running the tests. The line already in it shows that the entry is appended and existing
  // content kept.
  char tmpl[] = "/tmp/gw-home-XXXXXX";
  std::string home = mkdtemp(tmpl);
  std::ofstream(home + "/.bashrc") << "# mine\n";
  Result r = Exec({"-autocomplete-install"}, {{"HOME", home}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(home + "/.bashrc");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "# mine\ncomplete -C " + Binary() + " tresk-secrets-gateway\n");
  // The flag works with two dashes as with one. This second install has to come before the
  // uninstall, since it fails precisely because the first one's line is still in the file.
  Result again = Exec({"--autocomplete-install"}, {{"HOME", home}});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error running cli: 1 error occurred:\n\t* already installed in " + home + "/.bashrc\n\n");
  Result un = Exec({"-autocomplete-uninstall"}, {{"HOME", home}});
  EXPECT_EQ(un.status, 0) << un.err;
  std::system(("rm -rf " + home).c_str());
}

}  // namespace
