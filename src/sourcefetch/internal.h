// Helpers shared by the fetcher's files.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "neturl/neturl.h"
#include "sourcefetch/sourcefetch.h"

namespace sourcefetch {

// A file-system failure with its errno kept ("open /x: No such file or directory").
class ErrnoError : public base::ErrorImpl {
 public:
  ErrnoError(std::string msg, int err) : msg_(std::move(msg)), err_(err) {}
  std::string Message() const override { return msg_; }
  int err() const { return err_; }

 private:
  std::string msg_;
  int err_;
};

base::Error PathErr(std::string_view op, std::string_view path, int err);
// The errno carried by err, or 0.
int ErrnoOf(const base::Error& err);

std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
// The non-empty pieces of a path between its slashes.
std::vector<std::string> Pieces(const std::string& path);
// The lexical path from base to target, or "" when there is none.
std::string RelPath(const std::string& base, const std::string& target);
// The path with every symbolic link resolved (realpath).
base::Result<std::string> RealPath(const std::string& p);
// Whether the clean absolute path p is root or lies under it.
bool Inside(const std::string& root, const std::string& p);

// Query pairs that decode; pairs holding ";" or bad escapes are dropped.
neturl::Values ParseQueryLenient(std::string_view q);

// The context of one getter call: the caller's, narrowed to d when d is
// above zero; the narrowing is released when the call's scope ends.
class ScopedTimeout {
 public:
  ScopedTimeout(base::Context parent, base::Duration d) : ctx_(std::move(parent)) {
    if (d.count() > 0) std::tie(ctx_, cancel_) = base::WithTimeout(ctx_, d);
  }
  ~ScopedTimeout() {
    if (cancel_) cancel_();
  }
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// ---- Outside programs ----

// The program's path as found on the search path (a name holding "/" is
// taken as it is); "" when it is not there or cannot be run.
std::string LookPath(const std::string& name);

// What one run of an outside program gave.
struct ProgramRun {
  std::string path;         // as resolved; "" when not found
  bool started = false;     // false: spawn_error says why
  int spawn_error = 0;
  bool killed = false;      // ended because ctx ended
  int status = 0;           // as waitpid reports it
  std::string output;       // the first max_output bytes it wrote
};

// Runs cmd to its end: standard input empty, standard output (and standard
// error too when with_stderr, interleaved as written; otherwise it is
// dropped) collected up to max_output bytes. The program runs in a process
// group of its own, which is killed when ctx ends.
ProgramRun RunProgram(const base::Context& ctx, const Command& cmd, bool with_stderr, size_t max_output);

// The standard output of a program whose answer is read (at most
// kMaxReadOutput bytes kept); standard error is dropped. A failure to start,
// a signal or an exit status other than 0 is an error.
inline constexpr size_t kMaxReadOutput = 1 << 20;
base::Result<std::string> RunOutput(const base::Context& ctx, const Command& cmd);

// Creates an empty file named prefix plus a random part in dir (the system's
// temporary directory when empty) with the permission bits mode, less the
// process's umask, as any new file gets them.
base::Result<std::string> createTempFile(const std::string& dir, const std::string& prefix, uint32_t mode);

// The bytes a copy may still allocate (no bound when the limit is 0 or less).
class CopyBudget {
 public:
  explicit CopyBudget(int64_t limit) : limit_(limit) {}
  // Takes n bytes, or fails with "subdirectory copy larger than limit: <limit>".
  base::Error Charge(int64_t n);

 private:
  int64_t limit_;
  int64_t used_ = 0;
};

// Copies the regular file open at in into out (empty, open for writing):
// only the extents that hold data are copied (SEEK_DATA, SEEK_HOLE), so its
// holes stay holes, and out is extended to the file's length. Each extent is
// charged to budget (when given) as the whole blocks it allocates, a file
// never more than its length. Gives the length copied.
base::Result<int64_t> CopyFileData(const base::Context& ctx, int in, int out, const std::string& src,
                                   const std::string& dst, CopyBudget* budget);

// "error downloading '<url>': <cause>": a directory download that failed.
class DownloadError : public base::ErrorImpl {
 public:
  DownloadError(std::string url, base::Error cause) : url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {cause_}; }
  const std::string& url() const { return url_; }
  const base::Error& cause() const { return cause_; }

 private:
  std::string url_;
  base::Error cause_;
};

// A chain of X-Gravelith-Get redirects that ran past its hop limit.
class RedirectLimitError : public base::ErrorImpl {
 public:
  explicit RedirectLimitError(int64_t count) : count_(count) {}
  std::string Message() const override;

 private:
  int64_t count_;
};

// A failure at the end of a chain of X-Gravelith-Get redirects: the last
// source, reached after hops redirects, and what went wrong there.
class RedirectChainError : public base::ErrorImpl {
 public:
  RedirectChainError(int64_t hops, std::string url, base::Error cause)
      : hops_(hops), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {cause_}; }
  int64_t hops() const { return hops_; }
  const std::string& url() const { return url_; }
  const base::Error& cause() const { return cause_; }

 private:
  int64_t hops_;
  std::string url_;
  base::Error cause_;
};

// Whether the fetch at hand was named by a server (a redirect of the HTTP
// getter) rather than by the caller.
bool ChosenByServer(const base::Context& ctx);

// Closes the descriptor it holds (none when negative) when it goes out of scope.
class FdGuard {
 public:
  FdGuard() = default;
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { reset(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard(FdGuard&& o) noexcept : fd_(o.release()) {}
  FdGuard& operator=(FdGuard&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FdReader : public base::Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FdReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

class FdFileWriter : public base::Writer {
 public:
  FdFileWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace sourcefetch
