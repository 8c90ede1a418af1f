// Files the program is pointed at (configuration, credential, token cache,
// certificate and workload subject files), read through one hardened reader:
// the open never blocks (a FIFO or device is refused rather than waited on),
// only a regular file is read, its size is capped, and every error names the
// path.
//
//     auto text = base::ReadRegularFile(path, 1 << 20);
//     if (!text.ok() && base::Is(text.error(), base::ErrNotExist)) ...
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// A failed file operation: "<op> <path>: <reason>". A missing file also
// matches ErrNotExist.
class PathError : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, std::string reason, int errno_value = 0)
      : op_(std::move(op)), path_(std::move(path)), reason_(std::move(reason)), errno_(errno_value) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + reason_; }
  std::vector<Error> Causes() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  // The reason alone ("No such file or directory", "not a regular file").
  const std::string& reason() const { return reason_; }
  // The system's error number, or 0 when the reason is not one.
  int errno_value() const { return errno_; }

 private:
  std::string op_, path_, reason_;
  int errno_;
};

// The system's error for op on path (errno value e).
Error PathErr(const std::string& op, const std::string& path, int e);

extern const Error ErrNotExist;  // "file does not exist"

struct ReadFileOptions {
  // Refuse a path whose last component is a symbolic link.
  bool no_follow = false;
  // Read at most max_bytes and ignore the rest, instead of refusing a
  // larger file.
  bool cut_at_limit = false;
};

// The whole content of the regular file at path, at most max_bytes.
// Failures: "open <path>: <reason>" (missing, unreadable, "not a regular
// file", "is a symbolic link"), "read <path>: larger than N bytes",
// "read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, ReadFileOptions opts = {});

// Creates dir and its missing parents with mode (as the umask allows); an
// existing directory is no error, anything else in the way is ("mkdir <p>:
// Not a directory").
Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace base
