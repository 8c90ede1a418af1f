// Start-up value of the logging test support.
#pragma once

namespace servicesupport::testlog {

// True when the environment variable NOLOGBUFFER was exactly "1" at start:
// test logs are then written at once instead of buffered.
bool NoLogBuffer();
// The rule applied to a value (null: unset).
bool ParseNoLogBuffer(const char* v);

}  // namespace servicesupport::testlog
