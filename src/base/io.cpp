/*
 * Implements the stream helpers and the string and descriptor streams. ReadFull and ReadAll loop
 * over any Reader until they have enough or meet an error, treating ErrEOF apart from other
 * failures. StringWriter takes its mutex in every method, whereas StringReader advances its
 * position without a lock.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

Error ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  // Short reads are normal, so the loop continues from got; n == 0 succeeds without touching the
  // reader.
  while (got < n) {
    auto res = r.Read(buf + got, n - got);
    if (!res.ok()) {
      if (Is(res.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return res.error();
    }
    got += *res;
  }
  return Error();
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto res = r.Read(buf, sizeof buf);
    if (!res.ok()) {
      if (Is(res.error(), ErrEOF)) return out;
      return res.error();
    }
    // Checked before appending, so out never outgrows limit: with limit 10 and 8 bytes held, 2
    // more pass and 3 fail.
    if (out.size() + *res > limit) return New("input exceeds the size limit");
    out.append(buf, *res);
  }
}

Result<size_t> StringWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  buf_.append(data);
  return data.size();
}

std::string StringWriter::str() const {
  std::lock_guard<std::mutex> lk(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  buf_.clear();
}

Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      // Interrupted before writing anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return New(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return data.size();
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // Comes before the end check, so an empty read at the end gives 0, not ErrEOF.
  if (n == 0) return size_t{0};
  if (pos_ >= data_.size()) return ErrEOF;
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace base
