// Test support: a directory whose files cannot be replaced while the object
// lives, as with an immutable directory (chattr +i). Where the file system or
// the test's privileges do not allow that flag, the nearest equivalent: the
// directory made read-only (a user other than root), or else (root without
// the capability) a file-size limit of one byte, under which every write of
// a file fails (SIGXFSZ is ignored meanwhile, as the program does).
//
//     qorvsdk::testing::UnwritableDir frozen(home + "/.config/qorv");
//     ... every write of a file there fails; reads work ...
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace qorvsdk::testing {

class UnwritableDir {
 public:
  enum class How { kImmutable, kReadOnly, kFileSizeLimit };

  explicit UnwritableDir(std::string dir) : dir_(std::move(dir)) {
    if (SetImmutable(true)) {
      how_ = How::kImmutable;
    } else if (::geteuid() != 0) {
      struct stat st;
      if (::stat(dir_.c_str(), &st) == 0) mode_ = st.st_mode & 07777;
      ::chmod(dir_.c_str(), 0555);
      how_ = How::kReadOnly;
    } else {
      old_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &saved_);
      struct rlimit one = saved_;
      one.rlim_cur = 1;
      ::setrlimit(RLIMIT_FSIZE, &one);
      how_ = How::kFileSizeLimit;
    }
  }
  ~UnwritableDir() {
    switch (how_) {
      case How::kImmutable: SetImmutable(false); break;
      case How::kReadOnly: ::chmod(dir_.c_str(), mode_); break;
      case How::kFileSizeLimit:
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_xfsz_);
        break;
    }
  }
  UnwritableDir(const UnwritableDir&) = delete;
  UnwritableDir& operator=(const UnwritableDir&) = delete;

  How how() const { return how_; }

 private:
  bool SetImmutable(bool on) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string dir_;
  How how_ = How::kReadOnly;
  mode_t mode_ = 0755;
  struct rlimit saved_ {};
  void (*old_xfsz_)(int) = SIG_DFL;
};

}  // namespace qorvsdk::testing
