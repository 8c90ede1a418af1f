// Parsing of sizes such as "100", "100KB", "100 KiB" or "5gb".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace parseutil {

// Blanks, digits, at most one blank, an optional unit (k, m, g or t in
// either case, an optional i, and b), blanks: "^[\t ]*([0-9]+)[\t ]?([kmgtKMGT][iI]?[bB])?[\t ]*$".
const re2::RE2& SizePattern();

// The number of bytes a size text names. Units without i are decimal
// (KB = 1000 bytes, MB = 1000^2, ...), units with i are binary (KiB = 1024,
// MiB = 1024^2, ...); a number without a unit counts bytes. Negative and
// fractional sizes, other units and sizes beyond 2^64 - 1 bytes fail.
base::Result<uint64_t> ParseSize(std::string_view text);

}  // namespace parseutil
