#include "base62/base62.h"

#include "uuid/uuid.h"

namespace base62 {

base::Result<std::string> Random(size_t n) { return RandomWithReader(n, &uuid::RandReader()); }

base::Result<std::string> RandomWithReader(size_t n, base::Reader* source) {
  std::string out;
  if (n == 0) return out;
  out.reserve(n);
  // 248 = 4 * 62: bytes below it map onto the alphabet without bias.
  constexpr unsigned kLimit = 4 * 62;
  while (true) {
    auto bytes = uuid::GenerateRandomBytesWithReader(n + n / 4, source);
    if (!bytes.ok()) return bytes.error();
    for (unsigned char b : *bytes) {
      if (b >= kLimit) continue;
      out.push_back(kCharset[b % 62]);
      if (out.size() == n) return out;
    }
  }
}

}  // namespace base62
