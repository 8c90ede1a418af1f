// Program entry of tresk-secrets-gateway.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/restmem.h"
#include "cli/cli.h"
#include "internal/buildinfo.h"
#include "internal/capabilities/capabilities.h"
#include "internal/runcmd.h"
#include "identity-api/startup.h"
#include "internal/startup/startup.h"
#include "protoschema/registry.h"
#include "secrets-schema/startup.h"
#include "tlsconfig/tlsconfig.h"

int main(int argc, char** argv) {
  // First of all: the threads' caches of freed blocks are kept small, so
  // that what a load frees is the allocator's to give back while callers
  // keep their connections (and their threads). This may start the program
  // again, with the same arguments, in the same process.
  base::LimitThreadCaches(argv);
  // Before any thread starts: the threads that serve calls share a few
  // allocator arenas rather than one each, so what a load leaves free is
  // kept (and given back, once it has passed) in a few places. An operator's
  // own MALLOC_ARENA_MAX stands.
  base::CapAllocatorArenas(4);
  // A refused OpenSSL configuration file is reported by the run command.
  (void)tlsconfig::StartTLSLibrary();
  // A file-size limit (RLIMIT_FSIZE) fails the write that passes it
  // (EFBIG) instead of ending the process: the files the gateway writes (the
  // certificate file, the token cache) are written on a best-effort basis,
  // and a write that fails part way is cleaned up.
  std::signal(SIGXFSZ, SIG_IGN);
  // Before any thread starts: gRPC's mutexes keep no lock-order graph here.
  internal::capabilities::TurnOffMutexDeadlockDetection();
  // gRPC's default way of polling lets one thread of the process wait for
  // all connections at a time, and the capability server's calls, arriving
  // over many broker streams at once, queue behind it. With "poll" the
  // server's polling threads wait side by side: about a third more calls per
  // second with 32 streams, for more processor time per call. An operator's
  // own GRPC_POLL_STRATEGY stands.
  ::setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0);
  // Every linked schema file goes into the process-wide pool before anything
  // else runs; the capability server's reflection answers from it.
  if (auto err = protoschema::RegisterSchemas()) {
    std::string text = "failed to register schemas: " + err.Message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  if (auto err = identityapi::StartUp()) {
    std::string text = err.Message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  // The secrets schema's tables (enum tables, activities, REST routes).
  if (auto tables = secretsschema::Tables(); !tables.ok()) {
    std::string text = "failed to build schema tables: " + tables.error().Message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  // The tables of the support, fetcher, address, version, cron and client
  // packages, and the seeded pseudo-random generator.
  if (auto err = startup::RunStartUpSteps()) {
    std::string text = err.Message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  cli::CLI c;
  c.Args.assign(argv + 1, argv + argc);
  c.Commands["run"] = internal::RotationCommand;
  c.Name = "tresk-secrets-gateway";
  c.Version = internal::Version();
  c.Autocomplete = true;
  c.HelpFunc = cli::BasicHelpFunc("tresk-secrets-gateway");

  auto [status, err] = c.Run();
  if (err) {
    std::string text = "error running cli: " + err.Message();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return status;
}
