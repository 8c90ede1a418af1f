// Random bytes for identifiers and secrets.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace uuid {

// The operating system's cryptographic random source (getrandom(2)) as a
// reader. Safe for concurrent use; reads never return short.
base::Reader& RandReader();

// Exactly n bytes read from source, repeating short reads. A null source
// gives "provided reader is nil"; a read failure gives
// "failed to read random bytes: <cause>" (the cause is not kept).
base::Result<std::string> GenerateRandomBytesWithReader(size_t n, base::Reader* source);

}  // namespace uuid
