#include "zeft/zeftsimple/zeftsimple.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/files.h"
#include "base/fmt.h"
#include "zeft/budget.h"
#include "zeft/json/json.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/eval_budget.h"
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
  FilePtr file;
  Diagnostics diags;
  // Everything the file's expressions build, and every diagnostic, shares
  // one budget of bytes, which grows with the file: writing values out is
  // always allowed, multiplying them only so far.
  zeftsyntax::EvalBudgetScope budget(zeftsyntax::kDefaultEvalBudget + 2 * static_cast<uint64_t>(src.size()));
  if (suffix != ".zeft" && suffix != ".json") {
    return Diagnostics{NewError("Unsupported file format",
                                base::Sprintf("Cannot read from %s: unrecognized file format suffix %q.", filename,
                                              suffix))};
  }
  {
    // The syntax has a budget of its own, and what it took is left out of
    // the values' share.
    SyntaxBudgetScope syntax;
    try {
      // The file does not outlive this call, and src does: no copy of the text.
      std::tie(file, diags) = suffix == ".zeft" ? zeftsyntax::ParseConfigTreeOnly(src, filename, Pos{1, 1, 0})
                                                : json::ParseTreeOnly(src, filename, Pos{1, 1, 0});
    } catch (const SyntaxTooLarge& e) {
      return Diagnostics{NewError(
          "Configuration too large",
          base::Sprintf("The syntax of %s takes more than %d MiB of memory to hold. Long strings take little of "
                        "that; millions of small values, items or interpolations take it all.",
                        filename, e.budget >> 20))};
    }
    capEvalBudget(kMaxDecodeBytes - std::min(syntax.Used(), kMaxDecodeBytes));
  }
  if (diags.HasErrors()) return diags;
  Diagnostics decoded = gozeft::DecodeBody(file->Body, ctx, type, place);
  if (decoded.HasErrors()) return decoded;
  return {};
}

}  // namespace

Diagnostics DecodeInto(const std::string& filename, std::string_view src, const EvalContextPtr& ctx,
                       const gozeft::TypeDesc& type, void* place) {
  // A file that needs more memory than there is fails to decode; it does not
  // end the process.
  try {
    return decodeInto(filename, src, ctx, type, place);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Diagnostics{NewError("Configuration too large",
                              base::Sprintf("Ran out of memory while reading %s.", filename))};
}

}  // namespace zeft::zeftsimple
