/*
 * Reads regular files under a size cap and creates directory trees, reporting failures as
 * PathError values. ReadRegularFile opens first and inspects the open descriptor, so the file it
 * checks is the file it reads. MkdirAll recurses up to an existing ancestor and creates
 * directories on the way back.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"

namespace base {

const Error ErrNotExist = New("file does not exist");

std::vector<Error> PathError::Causes() const {
  // Makes Is(err, ErrNotExist) hold through the cause list, without an override of Matches.
  if (errno_ == ENOENT) return {ErrNotExist};
  return {};
}

Error PathErr(const std::string& op, const std::string& path, int e) {
  return Error(std::make_shared<PathError>(op, path, std::strerror(e), e));
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, ReadFileOptions opts) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (opts.no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int e = errno;
    // O_NOFOLLOW reports a final symbolic link as ELOOP, whose system text speaks of too many
    // links.
    if (e == ELOOP && opts.no_follow) return Error(std::make_shared<PathError>("open", path, "is a symbolic link"));
    return PathErr("open", path, e);
  }
  auto fail = [&](Error err) -> Result<std::string> {
    ::close(fd);
    return err;
  };
  struct stat st;
  // errno is read while the argument is built, before fail closes the descriptor and may change
  // it.
  if (::fstat(fd, &st) != 0) return fail(PathErr("open", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(PathErr("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error(std::make_shared<PathError>("open", path, "not a regular file")));
  auto too_large = [&] {
    return Error(std::make_shared<PathError>("read", path, Sprintf("larger than %d bytes", max_bytes)));
  };
  if (!opts.cut_at_limit && static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large());
  std::string data;
  data.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes));
  char buf[65536];
  // One byte more than the cap tells a file that grew past it (a cap of
  // SIZE_MAX has no byte past it: the count saturates).
  while (data.size() <= max_bytes) {
    size_t room = max_bytes - data.size();
    // With a cap of 4 the first read asks for 5 bytes, and a fifth byte proves the file too large.
    // The addition cannot overflow, since room is below the buffer size there.
    size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathErr("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > max_bytes) {
    if (!opts.cut_at_limit) return too_large();
    data.resize(max_bytes);
  }
  return data;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathErr("mkdir", dir, ENOTDIR);
  }
  // Without the trimming, "a/b/c/" would have "a/b/c" as its parent instead of "a/b".
  std::string p = dir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(p.substr(0, slash), mode)) return err;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have created the directory since the stat above. The errno of mkdir is
    // saved first because lstat can overwrite it.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathErr("mkdir", p, e);
  }
  return Error();
}

}  // namespace base
