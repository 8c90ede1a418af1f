// Byte streams (Go's io.Reader / io.Writer).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns the count (> 0) or an error; ErrEOF at
  // the end of the stream. A zero count is returned only for n == 0.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails; the count is data.size() on success.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Reads exactly n bytes (ErrUnexpectedEOF when the stream ends part way,
// ErrEOF when it ends before the first byte).
Error ReadFull(Reader& r, char* buf, size_t n);
// Reads until EOF, failing when more than limit bytes arrive.
Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX);

// A writer into a string, safe to use from several threads.
class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// A writer that keeps nothing.
class DiscardWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
};

// A writer over a file descriptor (standard error by default); never closes it.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd = 2) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A reader over a string.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace base
