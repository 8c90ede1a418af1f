#include "zeft/zeftsimple/zeftsimple.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/fmt.h"
#include "zeft/json/json.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/eval_budget.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsimple {

namespace {

Diagnostics readFailure(const std::string& path, const std::string& reason) {
  return Diagnostics{NewError("Failed to read configuration", base::Sprintf("Can't read %s: %s.", path, reason))};
}

std::string sysReason(int err) { return std::strerror(err); }

}  // namespace

std::pair<std::string, Diagnostics> ReadConfigFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      return {"", Diagnostics{NewError("Configuration file not found",
                                       base::Sprintf("The configuration file %s does not exist.", path))}};
    }
    return {"", readFailure(path, sysReason(err))};
  }
  if (S_ISDIR(st.st_mode)) return {"", readFailure(path, sysReason(EISDIR))};
  if (!S_ISREG(st.st_mode)) return {"", readFailure(path, "not a regular file")};
  if (st.st_size > kMaxFileSize) {
    return {"", readFailure(path, base::Sprintf("file is larger than %d bytes", kMaxFileSize))};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {"", readFailure(path, sysReason(errno))};
  // The file may have been swapped since the stat: check what was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {"", readFailure(path, "not a regular file")};
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {"", readFailure(path, sysReason(err))};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxFileSize) {
      ::close(fd);
      return {"", readFailure(path, base::Sprintf("file is larger than %d bytes", kMaxFileSize))};
    }
  }
  ::close(fd);
  return {std::move(data), {}};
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
  if (suffix == ".zeft") {
    // The file does not outlive this call, and src does: no copy of the text.
    std::tie(file, diags) = zeftsyntax::ParseConfigTreeOnly(src, filename, Pos{1, 1, 0});
  } else if (suffix == ".json") {
    std::tie(file, diags) = json::ParseWithStartPos(src, filename, Pos{1, 1, 0});
  } else {
    return Diagnostics{NewError("Unsupported file format",
                                base::Sprintf("Cannot read from %s: unrecognized file format suffix %q.", filename,
                                              suffix))};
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
