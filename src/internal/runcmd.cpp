/*
 * Turns the command line, the environment and an optional file into one Config and a logger, then
 * hands both to the gateway's start function. Run works in a fixed order: the flags come first,
 * the gateway id is made before the logger that carries it, and the logger exists before the file
 * is read so that a bad file can be logged. The flag set writes straight into flags_, which the
 * later level and cloud merges read.
 */
#include "internal/runcmd.h"

#include <sys/random.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "internal/buildinfo.h"
#include "internal/gateway.h"

namespace internal {

namespace {

constexpr const char* kUsage = R"(
Usage: tresk-secrets-gateway run [options]

This command starts a long-running server process that acts as a proxy for the
Quillmarn Cloud Platform (QORV).  The process connects to QORV and listens for
RPC requests, without requiring network ingress / firewall changes.

Most configuration can be provided either via a config file, environment variables,
or on the command line.  The essential configuration consists of a gateway pool
resource name and credentials to authenticate to QORV with.

Example invocation using command-line arguments:

  $ tresk-secrets-gateway run --cloud-cred-file ./my-qorv-creds.json \
     --cloud-resource-name secrets/project/my-project-id/gateway-pool/my-gateway-pool

Options:
)";

}  // namespace

std::string NewGatewayID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    // A short read moves on by what it got, and a failed or interrupted one adds nothing and is
    // tried again.
    if (n > 0) got += static_cast<size_t>(n);
  }
  // Puts the version, 4, in the high half of byte 6: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, the variant: 0x12 becomes 0x92 and 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, which with four dashes makes 36
  // characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Each flag is bound to a field of flags_, so the returned set must not outlive the command.
std::unique_ptr<cli::FlagSet> rotationCommand::flags() {
  auto fs = std::make_unique<cli::FlagSet>("gateway");
  fs->String("log-level", &flags_.logLevel, "", "one of trace, debug, warn, info, error");
  fs->String("config-file", &flags_.configFile, "", "path to config file");
  fs->String("cloud-cred-file", &flags_.credFile, "", "path to QORV credentials file");
  fs->String("cloud-resource-name", &flags_.resourceName, "",
             "gateway-pool resource name, format: secrets/project/<project-id>/gateway-pool/<gateway-pool-name>");
  fs->String("cloud-api-address", &flags_.apiAddress, "", "quillmarn testing/dev only: QORV API address");
  fs->String("cloud-auth-url", &flags_.authURL, "", "quillmarn testing/dev only: QORV Auth URL");
  fs->String("cloud-zarvo-address", &flags_.zarvoAddress, "", "quillmarn testing/dev only: QORV ZARVO address");
  return fs;
}

std::string rotationCommand::Help() {
  // Trimming removes the newline that opens the raw string as well as the one that ends it.
  return std::string(base::TrimSpace(kUsage)) + "\n" + flags()->FlagUsages();
}

std::string rotationCommand::Synopsis() {
  return "tresk-secrets-gateway is a proxy for QORV to perform credential rotations";
}

int rotationCommand::Run(const std::vector<std::string>& args) {
  auto fs = flags();
  // There is no logger yet, so the error goes straight to the streams: with the usage to Stderr,
  // alone to Stdout.
  if (base::Error err = fs->Parse(args)) {
    (void)Stderr->Write(err.Message() + "\nUsage of " + fs->Name() + ":\n" + fs->FlagUsages());
    (void)Stdout->Write(err.Message() + "\n");
    return 2;
  }

  Config cfg;
  cfg.Generated.GatewayID = NewGatewayID();

  zeftlog::Level level = FlagLevel(flags_, Env);
  auto root = zeftlog::New({.Name = "tresk-secrets-gateway",
                            .Level = level,
                            .Output = Stderr,
                            .IncludeLocation = true});
  auto logger = root->With("git_commit", GitCommit(), "build_date", BuildDate(), "gateway_id",
                           cfg.Generated.GatewayID);

  if (!flags_.configFile.empty()) {
    // Decode is given the whole Config and could replace the id the logger already carries, so the
    // generated part is put back afterwards.
    ConfigGenerated generated = cfg.Generated;
    if (base::Error err = Decode(flags_.configFile, &cfg)) {
      logger->Error("error reading config file", "file", flags_.configFile, "error", err);
      return 1;
    }
    cfg.Generated = std::move(generated);  // never taken from the file
  }

  ApplyGatewayDefaults(cfg);
  // The logger was built from flags and environment alone; a level from the file can only be
  // applied now.
  if (auto file_level = FileLevel(level, cfg)) logger->SetLevel(*file_level);
  // Runs after the file is decoded, because flags and environment are laid over the file's values.
  MergeCloud(cfg, flags_, Env);

  std::function<base::Error(zeftlog::LoggerPtr, Config)> start = Start ? Start : runGateway;
  if (base::Error err = start(logger, std::move(cfg))) {
    logger->Error("exiting with error", "error", err);
    return 1;
  }
  return 0;
}

base::Result<cli::CommandPtr> RotationCommand() { return cli::CommandPtr(std::make_shared<rotationCommand>()); }

}  // namespace internal
