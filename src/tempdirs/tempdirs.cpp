#include "tempdirs/tempdirs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"

namespace tempdirs {

PathCloser::~PathCloser() { (void)Close(); }

base::Error PathCloser::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  std::error_code ec;
  // Symbolic links inside are removed, never followed.
  std::filesystem::remove_all(dir_, ec);
  if (ec) return base::New(base::Sprintf("unlinkat %s: %s", dir_, ec.message()));
  return nullptr;
}

base::Result<TempPath> Dir(std::string_view parent, std::string_view prefix) {
  std::string dir(parent);
  if (dir.empty()) {
    dir = base::Getenv("TMPDIR");
    if (dir.empty()) dir = "/tmp";
  }
  if (prefix.find('/') != std::string_view::npos) {
    return base::New(base::Sprintf("mkdirtemp %s: pattern contains path separator", prefix));
  }
  std::string pattern = dir;
  if (pattern.back() != '/') pattern += "/";
  pattern += std::string(prefix);
  std::string shown = pattern + "*";
  if (pattern.find('\0') != std::string::npos) {
    return base::New(base::Sprintf("mkdirtemp %s: invalid argument", shown));
  }
  pattern += "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return base::New(base::Sprintf("mkdirtemp %s: %s", shown, std::strerror(errno)));
  }
  std::string created(buf.data());
  TempPath out;
  out.path = created + "/temp";
  out.closer = std::make_unique<PathCloser>(created);
  return out;
}

}  // namespace tempdirs
