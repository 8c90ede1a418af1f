// The run command: reads its flags, makes the gateway id and the process
// logger, reads the configuration file, merges the settings and starts the
// gateway.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "internal/config.h"
#include "zeftlog/zeftlog.h"

namespace internal {

class rotationCommand : public cli::Command {
 public:
  std::string Help() override;
  std::string Synopsis() override;
  // Returns the exit status: 0, 1, or 2 when the flags cannot be parsed.
  int Run(const std::vector<std::string>& args) override;

  // The process's surroundings; tests replace them.
  std::shared_ptr<base::Writer> Stdout = std::make_shared<base::FdWriter>(1);
  std::shared_ptr<base::Writer> Stderr = std::make_shared<base::FdWriter>(2);
  EnvLookup Env = ProcessEnv();
  std::function<base::Error(const std::string&, Config*)> Decode = DecodeConfigFile;
  std::function<base::Error(zeftlog::LoggerPtr, Config)> Start;  // empty: runGateway

  // The flag values of the last Run.
  const RunFlags& Flags() const { return flags_; }

 private:
  std::unique_ptr<cli::FlagSet> flags();
  RunFlags flags_;
};

// The "run" command's factory.
base::Result<cli::CommandPtr> RotationCommand();

// A new random (version 4) UUID in its 36-character text form.
std::string NewGatewayID();

}  // namespace internal
