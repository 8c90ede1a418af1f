// One call from a configuration file to a filled record: read the file, pick
// the syntax by its suffix (".zeft" native, ".json" JSON, any case), parse,
// and decode into the record by its field tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "zeft/gozeft/gozeft.h"
#include "zeft/structure.h"

namespace zeft::zeftsimple {

// Files above this size are refused without being read.
inline constexpr int64_t kMaxFileSize = 32 << 20;

// What decoding one file may hold in memory at once besides its text:
// everything it allocates, its tokens and syntax tree, the values and
// diagnostics its evaluation makes, the work buffers of text normalisation
// and number arithmetic and the record it fills, counted by the allocator
// where it is allocated (costscope). A decode that would pass it ends with
// "Configuration too large".
inline constexpr uint64_t kMaxDecodeBytes = uint64_t{160} << 20;

// How much processor time decoding one file may take (the thread's own, so
// that a busy machine does not refuse a file that a quiet one reads);
// checked where evaluation loops (iterations, template parts, conversions,
// text normalisation, number formatting). A decode that passes it ends with
// "Configuration takes too long".
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A build under a sanitizer does the same work several times slower.
inline constexpr std::chrono::seconds kMaxDecodeTime{60};
#else
inline constexpr std::chrono::seconds kMaxDecodeTime{4};
#endif

// What one decode may take; the program's decodes take the limits above.
// Tests and fuzzers set smaller ones, so that a limit is reached soon.
struct DecodeLimits {
  uint64_t memory = kMaxDecodeBytes;
  std::chrono::seconds time = kMaxDecodeTime;
};

// The whole file, or the one diagnostic telling why it cannot be read
// ("Configuration file not found", "Failed to read configuration").
std::pair<std::string, Diagnostics> ReadConfigFile(const std::string& path);

// Parses src by the suffix of filename and decodes it into place, within
// limits. Returns the diagnostics that make the decode fail (empty on
// success); a decode that fails may have filled part of place.
Diagnostics DecodeInto(const std::string& filename, std::string_view src, const EvalContextPtr& ctx,
                       const gozeft::TypeDesc& type, void* place, const DecodeLimits& limits = {});

// Decodes src, read from a file named filename, into *target. The error
// value is the Diagnostics list (base::As<zeft::DiagnosticsError> gives it
// back). On failure *target is left as it was.
template <class T>
base::Error Decode(const std::string& filename, std::string_view src, const EvalContextPtr& ctx, T* target) {
  T fresh = *target;
  Diagnostics diags = DecodeInto(filename, src, ctx, gozeft::TypeOf<T>(), &fresh);
  if (!diags.empty()) return diags.AsError();
  *target = std::move(fresh);
  return nullptr;
}

// Reads the file at path and decodes it into *target (see Decode).
template <class T>
base::Error DecodeFile(const std::string& path, const EvalContextPtr& ctx, T* target) {
  auto [src, diags] = ReadConfigFile(path);
  if (!diags.empty()) return diags.AsError();
  return Decode(path, src, ctx, target);
}

}  // namespace zeft::zeftsimple
