// Helpers shared by the fetcher's files.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "neturl/neturl.h"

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

// Query pairs that decode; pairs holding ";" or bad escapes are dropped.
neturl::Values ParseQueryLenient(std::string_view q);

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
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
