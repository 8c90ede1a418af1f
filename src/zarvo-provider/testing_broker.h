// Test harness: runs testdata/fake_broker.py and talks to it in JSON lines,
// and plays the platform configuration the broker link asks for the broker's
// address, TLS settings and access token.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorv-sdk/config/config.h"

namespace zarvoprovider::testing {

inline constexpr const char* kToken = "tok-3f9a-very-secret";

// The platform configuration as the broker link sees it.
class FakePlatform : public qorvsdk::config::QORVConfig {
 public:
  std::string APIAddress() const override { return "api.invalid:443"; }
  qorvsdk::tlsclient::ConfigPtr APITLSConfig() const override { return nullptr; }
  base::Error Logout() override { return {}; }
  neturl::URL PortalURL() const override { return {}; }
  qorvsdk::profile::UserProfilePtr Profile() const override { return nullptr; }
  std::string ZARVOAddress() const override {
    std::lock_guard<std::mutex> l(mu);
    return address;
  }
  qorvsdk::tlsclient::ConfigPtr ZARVOTLSConfig() const override {
    std::lock_guard<std::mutex> l(mu);
    return qorvsdk::tlsclient::Clone(tls);
  }
  void TokenRefused(const base::Context&, const oauth2::Token& t) override {
    std::lock_guard<std::mutex> l(mu);
    refused.push_back(t.access_token);
  }
  // Counts the call before it blocks, so WaitTokenCalls can see a call that is still held.
  // token_err is read after the wait, so a test may set it while the call is held and still decide
  // the outcome.
  base::Result<oauth2::Token> Token(const base::Context&) override {
    std::unique_lock<std::mutex> l(mu);
    token_calls++;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    if (token_err) return token_err;
    oauth2::Token t;
    t.access_token = kToken;
    return t;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  // Returns on the ten second timeout as well as on success, without telling which, so a caller
  // that must know checks token_calls afterwards.
  void WaitTokenCalls(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return token_calls >= n; });
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string address;
  qorvsdk::tlsclient::ConfigPtr tls;
  base::Error token_err;
  std::vector<std::string> refused;  // tokens the broker refused, in order
  bool hold = false;
  int token_calls = 0;
};


// Owns the child process, the pipes to its stdin and stdout and a reader thread. Commands go out
// through Send; ReadLoop collects the replies in events_, and the waiting methods search that list
// under mu_.
class FakeBroker {
 public:
  using json = nlohmann::json;

  // cert/key empty: plain TCP.
  explicit FakeBroker(const std::string& cert = "", const std::string& key = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::string script = std::string(TRESK_SOURCE_DIR) + "/src/zarvo-provider/testdata/fake_broker.py";
    // -u turns off Python's output buffering, which could otherwise hold events back in the child.
    std::vector<std::string> args = {"/usr/bin/python3", "-u", script};
    if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
    // Made before the fork: the child of a process with other threads may
    // not allocate (an allocator lock held by one of them at the fork stays
    // held in the child for good).
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The copies on 0 and 1 are enough. Left open, in[1] would keep the child's own stdin from
      // reporting end of file after the parent closes its end.
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Without closing out[1] here, the parent itself would hold a write end and ReadLoop would not
    // see end of file when the child exits.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_fd_ = out[0];
    // Must run before the wait below, since only ReadLoop adds events. If no listening event
    // comes, port_ stays 0.
    reader_ = std::thread([this] { ReadLoop(); });
    auto l = WaitFor([](const json& e) { return e["event"] == "listening"; }, std::chrono::seconds(10));
    if (l) port_ = (*l)["port"].get<int>();
  }
  ~FakeBroker() {
    Send({{"cmd", "quit"}});
    if (to_) fclose(to_);
    int st;
    bool exited = false;
    // Gives the child about one second (100 polls of 10 ms) to exit by itself before it is killed.
    for (int i = 0; i < 100 && !exited; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) exited = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    // Joined after the child is gone, as its exit closes the write end and lets read return 0.
    // from_fd_ is closed last because the reader uses it until then.
    reader_.join();
    close(from_fd_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends a command that carries an id and waits until the broker confirms it.
  bool Do(json cmd) {
    std::string id = "do-" + std::to_string(++ids_);
    cmd["id"] = id;
    Send(cmd);
    // Other waits keep their place: confirmations are not consumed.
    std::unique_lock<std::mutex> l(mu_);
    // End of output stops the wait at once, and the final check turns it into false, even if the
    // confirmation had arrived.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& e : events_)
        if (e.contains("id") && e["id"] == id) return true;
      return eof_;
    }) && !eof_;
  }

  void Send(const json& cmd) {
    if (!to_) return;
    std::string line = cmd.dump() + "\n";
    fwrite(line.data(), 1, line.size(), to_);
    fflush(to_);
  }

  // The first event (seen so far or arriving within timeout) matching pred,
  // after the events already consumed by earlier waits.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // pred runs with mu_ held, so it must not call Events or another wait.
    std::unique_lock<std::mutex> l(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t i = cursor_; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          // Events skipped on the way are passed too: after A, B, C arrive and a wait finds B,
          // cursor_ is 2 and a later wait cannot match that A.
          cursor_ = i + 1;
          return events_[i];
        }
      }
      // The deadline is fixed, so unrelated events do not extend the wait. One more scan follows,
      // as an event may have been added just as the time ran out.
      if (eof_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        for (size_t i = cursor_; i < events_.size(); ++i)
          if (pred(events_[i])) {
            cursor_ = i + 1;
            return events_[i];
          }
        return std::nullopt;
      }
    }
  }
  std::optional<json> WaitEvent(const std::string& name,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&](const json& e) { return e["event"] == name; }, timeout);
  }
  std::optional<json> WaitId(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&](const json& e) { return e.contains("id") && e["id"] == id; }, timeout);
  }
  std::vector<json> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  void ReadLoop() {
    std::string buf;
    char tmp[4096];
    for (;;) {
      ssize_t n = read(from_fd_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
      size_t pos;
      // A read may end inside a line: a chunk with one full line and half of the next yields one
      // event and leaves the half in buf for the next read.
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        // Exceptions are off, as one escaping this thread would end the test program. A line that
        // is not JSON is skipped instead.
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  size_t cursor_ = 0;
  bool eof_ = false;
  int ids_ = 0;
};

}  // namespace zarvoprovider::testing
