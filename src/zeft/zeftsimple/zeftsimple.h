// One call from a configuration file to a filled record: read the file, pick
// the syntax by its suffix (".zeft" native, ".json" JSON, any case), parse,
// and decode into the record by its field tags.
#pragma once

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

// What reading one file may take besides its text: its syntax (at most
// zeft::kMaxSyntaxBytes) and the values and diagnostics its evaluation makes
// (64 MiB plus twice the file's size) together stay within this, so that
// any file under kMaxFileSize is read in a bounded multiple of its size. A
// file whose syntax took most of it is left less for its values.
inline constexpr uint64_t kMaxDecodeBytes = uint64_t{192} << 20;

// The whole file, or the one diagnostic telling why it cannot be read
// ("Configuration file not found", "Failed to read configuration").
std::pair<std::string, Diagnostics> ReadConfigFile(const std::string& path);

// Parses src by the suffix of filename and decodes it into place. Returns the
// diagnostics that make the decode fail (empty on success).
Diagnostics DecodeInto(const std::string& filename, std::string_view src, const EvalContextPtr& ctx,
                       const gozeft::TypeDesc& type, void* place);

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
