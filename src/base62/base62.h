// Random text over the 62 ASCII letters and digits.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace base62 {

inline constexpr std::string_view kCharset =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// n characters drawn from the operating system's cryptographic random source.
base::Result<std::string> Random(size_t n);
// n characters drawn from source (unbiased: bytes of 248 and above are skipped).
base::Result<std::string> RandomWithReader(size_t n, base::Reader* source);

}  // namespace base62
