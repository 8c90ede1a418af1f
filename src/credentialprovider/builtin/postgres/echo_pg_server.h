// Test support: testdata/echo_pg_server.py run by /usr/bin/python3 on
// 127.0.0.1. It asks for passwords in clear text, lets the user "rotator" in
// with any password, quoting it in a NOTICE and a multi-line WARNING before
// it is ready for queries, and refuses each of its queries with a NOTICE and
// an error quoting the statement and that password; a user "pad<N>" is refused with FATAL 28P01
// whose message holds the password N bytes in; every other login is refused
// with FATAL 28P01 quoting the password sent. It stops when this object goes
// away.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace credentialprovider::builtin::postgres::testing {

class EchoPostgresServer {
 public:
  EchoPostgresServer() {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string script =
          std::string(TRESK_SOURCE_DIR) + "/src/credentialprovider/builtin/postgres/testdata/echo_pg_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "rotator", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~EchoPostgresServer() {
    if (stdin_ >= 0) close(stdin_);  // the server stops when its input closes
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  EchoPostgresServer(const EchoPostgresServer&) = delete;
  EchoPostgresServer& operator=(const EchoPostgresServer&) = delete;

  int Port() const { return port_; }
  // A keyword/value connection string for user with password.
  std::string ConnInfo(const std::string& user, const std::string& password) const {
    return "host=127.0.0.1 sslmode=disable gssencmode=disable connect_timeout=10 user=" + user +
           " password=" + password + " port=" + std::to_string(port_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace credentialprovider::builtin::postgres::testing
