// Runs the built tresk-secrets-gateway program for black-box tests and
// collects its exit status and both output streams.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace programtest {

struct Result {
  int status = -1;
  std::string out, err;
  int64_t peakBytes = 0;  // the program's largest resident set
};

inline std::string Binary() {
  const char* dir = std::getenv("TRESK_BINARY_DIR");
  std::string base = dir ? dir : TRESK_BINARY_DIR;
  return base + "/src/cmd/tresk-secrets-gateway/tresk-secrets-gateway";
}

// Runs the program with exactly the given environment (plus PATH when absent).
inline Result Exec(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  std::string bin = Binary();
  if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv{bin.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(99);
  }
  close(out[1]);
  close(err[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Outputs quiet for 20 s with the program still running: it is stuck,
  // and is ended (its status reads -1) rather than waited for.
  const bool stuck = open_fds > 0;
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (stuck) kill(pid, SIGKILL);
  int ws = 0;
  rusage usage{};
  wait4(pid, &ws, 0, &usage);
  r.status = !stuck && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.peakBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;
  return r;
}

}  // namespace programtest
