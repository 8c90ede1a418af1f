// Test helpers: scratch directories, files and shell commands.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace sourcefetch::testing {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class Scratch {
 public:
  Scratch() {
    std::string pattern = fs::temp_directory_path().string() + "/sourcefetch-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* d = mkdtemp(buf.data());
    if (d == nullptr) std::abort();
    path_ = fs::canonical(d).string();
  }
  ~Scratch() {
    std::error_code ec;
    // Make read-only directories removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, int mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline int Perm(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// Runs a shell command; the test fails when it does not exit with 0.
inline void Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// The output of a shell command.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Every regular file under dir (relative name -> content); links as "-> target".
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexically: fs::relative would resolve a link and name its target.
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Lowers the soft limit of open descriptors for the scope of a test.
class ScopedFdLimit {
 public:
  // spare: the descriptors left above the highest one open now (what other
  // tests of the program left open, such as idle pooled connections, does
  // not count against the code under test).
  explicit ScopedFdLimit(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlim_t highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max<rlim_t>(highest, std::strtoul(e.path().filename().c_str(), nullptr, 10));
    }
    rlimit lower = old_;
    lower.rlim_cur = std::min<rlim_t>(highest + 1 + spare, old_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~ScopedFdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedFdLimit(const ScopedFdLimit&) = delete;
  ScopedFdLimit& operator=(const ScopedFdLimit&) = delete;

 private:
  rlimit old_{};
};

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = ::getenv(name_.c_str());
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

struct RawRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string Header(const std::string& n) const {
    auto it = headers.find(base::ToLowerASCII(n));
    return it == headers.end() ? "" : it->second;
  }
  std::string Path() const { return target.substr(0, target.find('?')); }
};

// An HTTP server whose handler writes the whole answer, bytes as they go on
// the wire, so that tests control lengths and framing. One request per
// connection.
class RawServer {
 public:
  using Handler = std::function<std::string(const RawRequest&)>;
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buf;
      char tmp[4096];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      RawRequest r;
      auto lines = base::Split(buf.substr(0, buf.find("\r\n\r\n")), "\r\n");
      if (!lines.empty()) {
        auto parts = base::Split(lines[0], " ");
        if (parts.size() >= 2) {
          r.method = parts[0];
          r.target = parts[1];
        }
        for (size_t i = 1; i < lines.size(); i++) {
          auto colon = lines[i].find(':');
          if (colon == std::string::npos) continue;
          r.headers[base::ToLowerASCII(lines[i].substr(0, colon))] =
              std::string(base::TrimSpace(lines[i].substr(colon + 1)));
        }
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(r);
      }
      std::string out = handler_(r);
      size_t done = 0;
      while (done < out.size()) {
        ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, tmp, sizeof tmp, 0) > 0) {
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<RawRequest> requests_;
};

inline std::string Answer(int status, const std::string& body, const std::vector<std::string>& headers = {},
                   bool length = true, bool head = false) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  if (!head) out += body;
  return out;
}

// Serves the files under root as they are (404 for anything else): enough
// for git's and hg's "dumb" HTTP transports.
inline RawServer::Handler StaticFiles(std::string root) {
  return [root = std::move(root)](const RawRequest& r) {
    std::string path = r.Path();
    if (path.find("..") != std::string::npos || !fs::is_regular_file(root + path)) return Answer(404, "");
    return Answer(200, ReadFile(root + path));
  };
}

}  // namespace sourcefetch::testing
