#include "zeft/zeftsimple/zeftsimple.h"

#include <new>
#include <stdexcept>

#include "base/files.h"
#include "base/fmt.h"
#include "costscope/costscope.h"
#include "zeft/budget.h"
#include "zeft/json/json.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsimple {

namespace {

Diagnostics readFailure(const std::string& path, const std::string& reason) {
  return Diagnostics{NewError("Failed to read configuration", base::Sprintf("Can't read %s: %s.", path, reason))};
}

}  // namespace

std::pair<std::string, Diagnostics> ReadConfigFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, static_cast<size_t>(kMaxFileSize));
  if (data.ok()) return {std::move(*data), {}};
  if (base::Is(data.error(), base::ErrNotExist)) {
    return {"", Diagnostics{NewError("Configuration file not found",
                                     base::Sprintf("The configuration file %s does not exist.", path))}};
  }
  auto pe = base::As<base::PathError>(data.error());
  std::string reason = pe ? pe->reason() : data.error().Message();
  if (reason.rfind("larger than ", 0) == 0) reason = "file is " + reason;
  return {"", readFailure(path, reason)};
}

namespace {

Diagnostics decodeInto(const std::string& filename, std::string_view src, const EvalContextPtr& ctx,
                       const gozeft::TypeDesc& type, void* place) {
  std::string suffix;
  for (size_t i = filename.size(); i > 0; --i) {
    char c = filename[i - 1];
    if (c == '/') break;
    if (c == '.') {
      suffix = filename.substr(i - 1);
      break;
    }
  }
  suffix = value::ToLowerSimple(suffix);
  if (suffix != ".zeft" && suffix != ".json") {
    return Diagnostics{NewError("Unsupported file format",
                                base::Sprintf("Cannot read from %s: unrecognized file format suffix %q.", filename,
                                              suffix))};
  }
  // Iterations of every expression of the file are counted together.
  EvalBudgetScope iterations;
  // The file does not outlive this call, and src does: no copy of the text.
  auto [file, diags] = suffix == ".zeft" ? zeftsyntax::ParseConfigTreeOnly(src, filename, Pos{1, 1, 0})
                                         : json::ParseTreeOnly(src, filename, Pos{1, 1, 0});
  if (diags.HasErrors()) return diags;
  Diagnostics decoded = gozeft::DecodeBody(file->Body, ctx, type, place);
  if (decoded.HasErrors()) return decoded;
  return {};
}

}  // namespace

Diagnostics DecodeInto(const std::string& filename, std::string_view src, const EvalContextPtr& ctx,
                       const gozeft::TypeDesc& type, void* place, const DecodeLimits& limits) {
  // Everything the decode allocates, from the tokens to the stored values,
  // counts against one limit where it is allocated, and the decode has one
  // deadline; a file that would pass either, or needs more memory than
  // there is, fails to decode with one diagnostic and does not end the
  // process. The diagnostic is made once the scope is closed.
  enum class Stop { kMemory, kTime, kOutOfMemory } stop;
  try {
    costscope::Scope cost(limits.memory, limits.time);
    return decodeInto(filename, src, ctx, type, place);
  } catch (const costscope::MemoryLimitExceeded&) {
    stop = Stop::kMemory;
  } catch (const costscope::TimeLimitExceeded&) {
    stop = Stop::kTime;
  } catch (const std::bad_alloc&) {
    stop = Stop::kOutOfMemory;
  } catch (const std::length_error&) {
    stop = Stop::kOutOfMemory;
  }
  switch (stop) {
    case Stop::kMemory:
      return Diagnostics{NewError(
          "Configuration too large",
          base::Sprintf("Reading %s takes more than %d MiB of memory. Long strings take little beside their text; "
                        "millions of small values, items or interpolations, or texts built many times over, take "
                        "it all.",
                        filename, limits.memory >> 20))};
    case Stop::kTime:
      return Diagnostics{NewError(
          "Configuration takes too long",
          base::Sprintf("Evaluating %s takes more than %d seconds. Write its values out, or make its collections, "
                        "texts and numbers smaller.",
                        filename, limits.time.count()))};
    case Stop::kOutOfMemory:
      break;
  }
  return Diagnostics{NewError("Configuration too large",
                              base::Sprintf("Ran out of memory while reading %s.", filename))};
}

}  // namespace zeft::zeftsimple
