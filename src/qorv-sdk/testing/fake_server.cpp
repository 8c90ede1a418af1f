#include "qorv-sdk/testing/fake_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qorvsdk::testing {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

FakeServer::FakeServer(bool tls) : tls_(tls) {
  char tmpl[] = "/tmp/fake-server-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  std::string cert = "-", key = "-";
  if (tls) {
    cert = dir_ + "/cert.pem";
    key = dir_ + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                      " -out " + cert +
                      " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return;
    ca_pem_ = ReadAll(cert);
  }
  std::ofstream(dir_ + "/routes.json") << routes_.dump();
  std::ofstream(dir_ + "/log.jsonl").flush();
  int out[2];
  if (pipe(out) != 0) return;
  std::string script = std::string(TRESK_SOURCE_DIR) + "/src/qorv-sdk/testing/fake_server.py";
  std::string log = dir_ + "/log.jsonl", routes = dir_ + "/routes.json";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), log.c_str(), routes.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  pid_ = pid;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  port_ = atoi(line.c_str());
}

FakeServer::~FakeServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::string cmd = "rm -rf " + dir_;
    (void)!system(cmd.c_str());
  }
}

void FakeServer::Route(const std::string& method_path, int status, const std::string& body, double delay_seconds,
                       const nlohmann::json& headers, double drip_seconds) {
  routes_[method_path] = {
      {"status", status}, {"body", body}, {"delay", delay_seconds}, {"headers", headers}, {"drip", drip_seconds}};
  std::string tmp = dir_ + "/routes.json.tmp";
  std::ofstream(tmp) << routes_.dump();
  rename(tmp.c_str(), (dir_ + "/routes.json").c_str());
}

std::vector<nlohmann::json> FakeServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadAll(dir_ + "/log.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

}  // namespace qorvsdk::testing
