// Test support for programs that run capability servers: gRPC ends before
// the program does. A server keeps gRPC set up for the rest of the process
// (see GRPCServer::New), so its background threads (executors, timers) run
// on into the program's exit, where one that gRPC is just starting holds
// memory the sanitizer build's leak check cannot see (the thread's start
// arguments) and reports as lost. Once every test has run, nothing of gRPC
// is in use: ending it here joins those threads first.
#pragma once

#include <grpc/grpc.h>
#include <gtest/gtest.h>

namespace internal::capabilities::testgrpcend {

class EndGRPC final : public testing::Environment {
 public:
  void TearDown() override {
    if (grpc_is_initialized()) grpc_shutdown_blocking();
  }
};

[[maybe_unused]] inline testing::Environment* const kEndGRPC = testing::AddGlobalTestEnvironment(new EndGRPC);

}  // namespace internal::capabilities::testgrpcend
