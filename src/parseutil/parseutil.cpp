/*
 * Turns a size text into a byte count. One regular expression separates digits from unit, then two
 * loops build the number, each testing the limit before it multiplies. Rejected text is examined
 * further only to choose the error message.
 */
#include "parseutil/parseutil.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/fmt.h"

namespace parseutil {

// Compiled on the first call and never deleted, so the reference stays valid even during program
// exit.
const re2::RE2& SizePattern() {
  static const re2::RE2* re = [] {
    auto* r = new re2::RE2("^[\t ]*([0-9]+)[\t ]?([kmgtKMGT][iI]?[bB])?[\t ]*$");
    if (!r->ok()) {
      std::fprintf(stderr, "parseutil: size pattern does not compile: %s\n", r->error().c_str());
      std::abort();
    }
    return r;
  }();
  return *re;
}

base::Result<uint64_t> ParseSize(std::string_view text) {
  re2::StringPiece digits, unit;
  // Both captures point into text; unit is empty when none was given.
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), SizePattern(), &digits, &unit)) {
    // Leading blanks are dropped so that " -5KB" is still reported as negative.
    std::string_view t = text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') {
      return base::New(base::Sprintf("invalid size %q: a size cannot be negative", text));
    }
    size_t dot = t.find_first_of(".,");
    // Needs a leading digit: "0,5" gets this message, ".5" the general one.
    if (dot != std::string_view::npos && dot > 0 && t[0] >= '0' && t[0] <= '9') {
      return base::New(base::Sprintf("invalid size %q: a size must be a whole number", text));
    }
    return base::New(base::Sprintf("invalid size %q: want a whole number with an optional unit KB, MB, GB, TB, KiB, MiB, GiB or TiB", text));
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto too_large = [&] { return base::New(base::Sprintf("invalid size %q: more than %d bytes", text, kMax)); };
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Equivalent to n * 10 + d > kMax, without the overflow. With n = 1844674407370955161, a next
    // digit 5 passes and 6 fails.
    if (n > (kMax - d) / 10) return too_large();
    n = n * 10 + d;
  }
  if (unit.empty()) return n;
  // Three letters mean the i is present: "kib" scales by 1024, "kb" by 1000.
  uint64_t base = (unit.size() == 3) ? 1024 : 1000;
  int power = 0;
  switch (unit[0]) {
    case 'k': case 'K': power = 1; break;
    case 'm': case 'M': power = 2; break;
    case 'g': case 'G': power = 3; break;
    default: power = 4; break;  // t, T
  }
  for (int i = 0; i < power; ++i) {
    // For 16777216TiB, n reaches 2^54 after three rounds, one above kMax / 1024, so the fourth is
    // refused.
    if (n > kMax / base) return too_large();
    n *= base;
  }
  return n;
}

}  // namespace parseutil
