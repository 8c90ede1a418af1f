// Private temporary directories.
//
//     ASSIGN_OR_RETURN(auto tmp, tempdirs::Dir("", "getter"));
//     // tmp.path is ".../getterNNNNNN/temp": it does not exist yet, in a
//     // directory (mode 0700) that nobody else uses.
//     ...
//     RETURN_IF_ERROR(tmp.closer->Close());  // removes the directory and all under it
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tempdirs {

// A directory that Close removes with everything under it. A closer that was
// not closed removes its directory when it is destroyed.
class PathCloser {
 public:
  explicit PathCloser(std::string dir) : dir_(std::move(dir)) {}
  ~PathCloser();
  PathCloser(const PathCloser&) = delete;
  PathCloser& operator=(const PathCloser&) = delete;

  const std::string& Path() const { return dir_; }
  // Removes the directory; later calls do nothing and report no error.
  base::Error Close();

 private:
  std::string dir_;
  bool closed_ = false;
};

struct TempPath {
  std::string path;                     // the entry "temp" inside the new directory, not created
  std::unique_ptr<PathCloser> closer;   // removes the new directory
};

// Removes path and everything under it, as std::filesystem::remove_all does
// (symbolic links are removed, never followed; a missing path is no error),
// but with a fixed number of open descriptors whatever the tree's depth and
// with no path longer than one name handed to the system, so a tree nested
// deeper than the descriptor limit or PATH_MAX allows is removed too.
base::Error RemoveTree(const std::string& path);

// Creates a directory named prefix followed by a unique random part inside
// parent (the system's temporary directory when parent is empty), readable
// only by its owner.
base::Result<TempPath> Dir(std::string_view parent, std::string_view prefix);

}  // namespace tempdirs
