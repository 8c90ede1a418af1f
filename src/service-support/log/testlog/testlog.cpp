/*
 * Reads NOLOGBUFFER once during static initialization, so changing the variable later has no
 * effect; "true" or "01" count as false.
 */
#include "service-support/log/testlog/testlog.h"

#include <cstdlib>
#include <cstring>

namespace servicesupport::testlog {
namespace {
const bool kNoLogBuffer = ParseNoLogBuffer(std::getenv("NOLOGBUFFER"));
}  // namespace

bool ParseNoLogBuffer(const char* v) { return v != nullptr && std::strcmp(v, "1") == 0; }

bool NoLogBuffer() { return kNoLogBuffer; }

}  // namespace servicesupport::testlog
