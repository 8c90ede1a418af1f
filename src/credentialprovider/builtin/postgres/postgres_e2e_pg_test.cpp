// A grpcio client rotates a role through the capability server, which
// dispatches to the "postgres" provider of the provider table, against a real
// PostgreSQL server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "credentialprovider/builtin/postgres/postgres.h"
#include "internal/capabilities/credentialprovider/credentialprovider.h"

namespace credentialprovider::builtin::postgres {
namespace {

namespace cp = ::internal::capabilities::credentialprovider;
namespace caps = ::internal::capabilities;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the command through popen's shell and collects its standard output until end of file, so
// the pipe is drained before pclose waits. The raw wait status lands in *status, or -1 when popen
// fails; callers compare it with 0 only. Standard error is captured only when the command itself
// says 2>&1.
std::string Shell(const std::string& cmd, int* status) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Inside single quotes a POSIX shell treats every character as plain text except the quote itself,
// so a quote closes the string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(EndToEnd, RotationThroughTheCapabilityServer) {
  const char* port = std::getenv("TRESK_PG_PORT");
  const char* admin = std::getenv("TRESK_PG_ADMIN_DSN");
  if (!port || !admin) GTEST_SKIP() << "TRESK_PG_PORT / TRESK_PG_ADMIN_DSN not set";

  // Roles: an integration role with CREATEROLE and two roles in rotation.
  const std::string sfx = std::to_string(getpid());
  // The process id keeps the role names of concurrent runs on one server apart.
  const std::string rotator = "e2e_rotator_" + sfx, a = "e2e_a_" + sfx, b = "e2e_b_" + sfx;
  int status = 0;
  // Each call overwrites the captured status, so a check of it belongs right after the call it is
  // about. With -A -t a one-value query prints just the value and a newline.
  auto psql = [&](const std::string& dsn, const std::string& sql) {
    return Shell("psql -X -A -t -v ON_ERROR_STOP=1 -d " + ShellQuote(dsn) + " -c " + ShellQuote(sql) + " 2>&1",
               &status);
  };
  psql(admin, "CREATE ROLE " + rotator + " LOGIN CREATEROLE PASSWORD 'rot-pw'");
  ASSERT_EQ(status, 0);
  psql(admin, "CREATE ROLE " + a + " LOGIN PASSWORD 'a-old'");
  psql(admin, "CREATE ROLE " + b + " LOGIN PASSWORD 'b-old'");
  // The destructor drops the roles on any return from here on, a failed ASSERT included. It refers
  // to a, b and rotator, which are declared earlier and so outlive it.
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } drop{[&] {
    for (const auto& r : {a, b, rotator}) psql(admin, "DROP ROLE IF EXISTS " + r);
  }};

  // A throw-away PKI and the capability server with the process's provider table.
  char tmpl[] = "/tmp/pge2eXXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  const std::string certs = mkdtemp(tmpl);
  struct RemoveDir {
    std::string d;
    ~RemoveDir() { std::filesystem::remove_all(d); }
  } remove_dir{certs};
  Shell("sh " + std::string(TRESK_SOURCE_DIR) + "/src/internal/capabilities/credentialprovider/testdata/make_certs.sh " +
          certs + " 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  auto cert = tlsconfig::CertificateFromPEM(ReadFile(certs + "/server.bundle"), ReadFile(certs + "/server.key"));
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  tlsconfig::ServerConfig tls;
  tls.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(*cert);

  // The server draws its connections from this in-process listener. The acceptor thread feeds it
  // with connections accepted on a loopback port that the kernel picks, which gives the Python
  // client a real address to dial.
  auto chan = std::make_shared<net::ChanListener>();
  auto listen = caps::ListenerFromFunc([chan](const std::string&) -> base::Result<std::shared_ptr<net::Listener>> {
    return std::shared_ptr<net::Listener>(chan);
  });
  auto srv = cp::NewServer(listen, tls, zeftlog::NewNullLogger());
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  std::thread serving([&] { (void)(*srv)->Start(); });
  auto tcp = *net::ListenTCP("127.0.0.1", 0);
  std::thread acceptor([&] {
    while (true) {
      auto c = tcp->Accept();
      if (!c.ok()) return;
      chan->Push(*c);
    }
  });
  std::string host, tcp_port;
  ASSERT_FALSE(net::SplitHostPort(tcp->GetAddr().address, &host, &tcp_port));

  const std::string conninfo =
      std::string("host=127.0.0.1 port=") + port + " dbname=postgres sslmode=disable user=" + rotator + " password=rot-pw";
  const std::string usernames = "[\"" + a + "\", \"" + b + "\"]";
  std::string out = Shell("/usr/bin/python3 " + std::string(TRESK_SOURCE_DIR) +
                            "/src/credentialprovider/builtin/postgres/testdata/lifecycle_postgres.py " + tcp_port +
                            " " + certs + " " + std::string(TRESK_BINARY_DIR) + "/gen " + ShellQuote(conninfo) + " " +
                            ShellQuote(usernames) + " 2>&1",
                        &status);
  (*srv)->Stop();
  // Stop lets Start return, and closing the TCP listener makes Accept fail, which ends the
  // acceptor's loop. Both joins come before the ASSERT below, because a std::thread destroyed
  // while still joinable terminates the process.
  serving.join();
  tcp->Close();
  acceptor.join();
  ASSERT_EQ(status, 0) << out;

  // The script's standard error is merged into out, so anything it prints beside its one JSON
  // document makes the parse throw.
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["validate"]["code"], "OK") << out;
  ASSERT_EQ(j["stage"]["code"], "OK") << out;
  const auto& values = j["stage"]["resp"]["credentialSet"]["values"];
  // The first stage hands out the first configured name; stage2 below must hand out the next one,
  // b.
  EXPECT_EQ(values["username"], a);
  const std::string password = values["password"];
  EXPECT_EQ(password.size(), 64u);
  EXPECT_EQ(j["commit"]["code"], "OK") << out;
  EXPECT_EQ(j["commit"]["resp"]["credentialSet"], j["stage"]["resp"]["credentialSet"]);
  EXPECT_EQ(j["test"]["code"], "OK") << out;
  EXPECT_EQ(j["test"]["resp"]["active"], true) << out;
  EXPECT_EQ(j["stage2"]["resp"]["credentialSet"]["values"]["username"], b) << out;
  EXPECT_EQ(j["describe"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(j["describe"]["message"], "method Describe not implemented");

  // psql logs in with the new password, not with the old one.
  auto login = [&](const std::string& pw) {
    return psql(std::string("host=127.0.0.1 port=") + port + " dbname=postgres sslmode=disable user=" + a +
                    " password=" + pw,
                "SELECT current_user");
  };
  EXPECT_EQ(login(password), a + "\n");
  // Only the exit status matters here: the lambda stores it in status, which the next line expects
  // to be a failure.
  login("a-old");
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace credentialprovider::builtin::postgres
