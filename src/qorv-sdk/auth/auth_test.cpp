/*
 * Exercises credential file reading and the browser login with real files, a loopback port and a
 * local HTTP server that plays the identity provider. The fixture gives each file test its own
 * temporary home directory and clears QORV_CRED_FILE, so the default path can be steered. The
 * login tests drive GetToken through its option callbacks: open_browser acts as the user and,
 * where an answer is wanted, sends the callback request from a second thread while GetToken waits.
 * HOME and QORV_CRED_FILE belong to the whole process, so the file tests must run one after
 * another within it.
 */
#include "qorv-sdk/auth/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "net/net.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::auth {
namespace {

// Gives "" for no error, so success and failure can be compared with the same string check.
std::string Msg(const base::Error& e) { return e ? e.Message() : ""; }

class CredFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/credfile-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    // A value inherited from the developer's shell would otherwise win over the path under HOME.
    unsetenv("QORV_CRED_FILE");
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    unsetenv("QORV_CRED_FILE");
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Every call truncates and reuses the same cred.json, so a returned path holds only the text
  // written last.
  std::string Write(const std::string& text) {
    std::string p = dir_ + "/cred.json";
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }
  std::string dir_, old_home_;
};

TEST_F(CredFileTest, ValidationTexts) {
  struct Case {
    std::string json, want;
    bool record;
  };
  // The second case mixes key case and adds an unknown key, and both are accepted. Cases with
  // record set and an error expect the decoded record beside the validation error; only text that
  // cannot be decoded gives no record.
  std::vector<Case> cases = {
      {R"({"scheme":"service_principal_creds","oauth":{"client_id":"a","client_secret":"b"}})", "", true},
      {R"({"SCHEME":"service_principal_creds","OAuth":{"Client_ID":"a","client_secret":"b"},"extra":1})", "", true},
      {R"({"scheme":"service_principal_creds"})", "oauth config must be set when scheme is \"service_principal_creds\"",
       true},
      {R"({"scheme":"service_principal_creds","oauth":{"client_id":"a"}})",
       "oauth: both client_id and client_secret must be set", true},
      {R"({"scheme":"workload"})", "workload config must be set when scheme is \"workload\"", true},
      {R"({"scheme":"workload","workload":{"provider_resource_name":"r"}})",
       "workload: a credential source must be configured", true},
      {R"({"scheme":"workload","workload":{"provider_resource_name":"r","token":{"token":"t"}},"oauth":{"client_id":"a","client_secret":"b"}})",
       "only one of oauth or workload may be set", true},
      {R"({"project_id":"p"})", "scheme must be one of: \"service_principal_creds\", \"workload\"", true},
      {"not json", "failed to unmarshal credential file: ", false},
  };
  for (const auto& c : cases) {
    auto r = ReadCredentialFile(Write(c.json));
    // Compares only the first want.size() characters, which leaves the parser's own wording after
    // "failed to unmarshal credential file: " open. With an empty want this compares "" with ""
    // and proves nothing, so the next check is what demands success.
    EXPECT_EQ(Msg(r.err).substr(0, c.want.size()), c.want) << c.json;
    EXPECT_EQ(c.want.empty(), !r.err) << c.json << " " << Msg(r.err);
    EXPECT_EQ(r.file != nullptr, c.record) << c.json;
  }
  auto ok = ReadCredentialFile(Write(R"({"scheme":"service_principal_creds","oauth":{"client_id":"a","client_secret":"b"}})"));
  EXPECT_EQ(ok.file->Oauth->ClientID, "a");
  auto missing = ReadCredentialFile(dir_ + "/nope.json");
  EXPECT_EQ(Msg(missing.err), "failed to read credential file: open " + dir_ + "/nope.json: No such file or directory");
}

// A credential file path that names a FIFO, a device or a directory fails at
// once, naming the path, instead of waiting for a writer or reading without end.
TEST_F(CredFileTest, OnlyARegularFileIsRead) {
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test here.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, want;
  };
  // The FIFO and the device are refused at the open step, while the directory gets as far as the
  // read step and reports the system's own text.
  for (const Case& c : {Case{fifo, "failed to read credential file: open " + fifo + ": not a regular file"},
                        Case{"/dev/zero", "failed to read credential file: open /dev/zero: not a regular file"},
                        Case{dir_, "failed to read credential file: read " + dir_ + ": Is a directory"}}) {
    auto r = ReadCredentialFile(c.path);
    EXPECT_FALSE(r.file);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.want);
  }
}

TEST_F(CredFileTest, DefaultPathFollowsHomeAndEnv) {
  EXPECT_EQ(*GetCredentialFilePath(), dir_ + "/.config/qorv/cred_file.json");
  // No file exists below the temporary home yet: the default lookup treats that as "no
  // credentials" and not as a failure, unlike ReadCredentialFile with a missing path.
  auto none = GetDefaultCredentialFile();
  EXPECT_FALSE(none.file);
  EXPECT_FALSE(none.err);
  ASSERT_EQ(system(("mkdir -p " + dir_ + "/.config/qorv").c_str()), 0);
  std::ofstream(dir_ + "/.config/qorv/cred_file.json") << R"({"scheme":"workload","workload":{"provider_resource_name":"r","token":{"token":"t"}}})";
  auto found = GetDefaultCredentialFile();
  ASSERT_TRUE(found.file);
  EXPECT_FALSE(found.err);
  EXPECT_EQ(found.file->Workload->ProviderResourceName, "r");

  // The home directory now holds a good file, so this shows that a variable set to "" does not
  // fall back to it: the path is empty and nothing is found.
  setenv("QORV_CRED_FILE", "", 1);
  EXPECT_EQ(*GetCredentialFilePath(), "");
  auto empty = GetDefaultCredentialFile();
  EXPECT_FALSE(empty.file);
  EXPECT_FALSE(empty.err);
  // "{}" decodes but names no scheme, so both the record and the validation error come back.
  setenv("QORV_CRED_FILE", Write("{}").c_str(), 1);
  auto bad = GetDefaultCredentialFile();
  EXPECT_TRUE(bad.file);
  EXPECT_TRUE(bad.err);
}

qorvsdk::pooledhttp::Request MakeRequest(std::string method, std::string url, qorvsdk::pooledhttp::Headers headers = {}) {
  qorvsdk::pooledhttp::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

int FreePort() {
  auto ln = net::ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln.ok());
  std::string addr = (*ln)->GetAddr().address;
  (*ln)->Close();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

TEST(BrowserLogin, CallbackOnLoopbackThenExchange) {
  qorvsdk::pooledhttp::httptest::Server idp([](const auto& r, auto& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    // The token is given out only when the posted form carries the code from the callback, so a
    // login that succeeds must have passed that code on.
    if (r.body.find("code=the-code") == std::string::npos) {
      w.status = 400;
      w.body = R"({"error":"invalid_grant"})";
      return;
    }
    w.body = R"({"access_token":"login-at","refresh_token":"login-rt","expires_in":600})";
  });
  int port = FreePort();
  auto cfg = std::make_shared<oauth2::Config>();
  cfg->client_id = "cid";
  cfg->endpoint = {idp.URL() + "/oauth2/auth", idp.URL() + "/oauth2/token"};
  cfg->redirect_url = "http://localhost:" + std::to_string(port) + "/oidc/callback";
  cfg->scopes = {"openid", "offline_access"};

  // Both rounds send the same valid code and differ only in the state, so the failure in the
  // second round can come only from the state check.
  for (bool good_state : {true, false}) {
    std::string printed;
    std::vector<std::string> answers;
    std::thread browser;
    BrowserLoginOptions opts;
    opts.callback_port = port;
    opts.audience = "https://api.example.test";
    opts.print = [&](const std::string& s) { printed += s; };
    // Plays the browser: it checks the authorization URL, then starts the callback from another
    // thread and returns at once, since GetToken may not be listening until this function has
    // returned.
    opts.open_browser = [&](const std::string& url) -> base::Error {
      auto u = neturl::Parse(url);
      std::string state = neturl::ParseQuery(u->raw_query).Get("state");
      EXPECT_EQ(state.size(), 43u);
      EXPECT_EQ(neturl::ParseQuery(u->raw_query).Get("access_type"), "offline");
      EXPECT_EQ(neturl::ParseQuery(u->raw_query).Get("audience"), "https://api.example.test");
      // The state is captured by value because the local string is gone once open_browser returns,
      // while the thread goes on using it. The captured references stay valid because the thread
      // is joined within the same round.
      browser = std::thread([&, state, good_state] {
        auto t = qorvsdk::pooledhttp::DefaultPooledTransport();
        std::string base = "http://127.0.0.1:" + std::to_string(port) + "/oidc/callback?code=the-code&state=";
        // Starts out as an error, so r.ok() is false unless a request really got an answer.
        base::Result<qorvsdk::pooledhttp::Response> r = base::New("not sent");
        // 200 tries with 10 ms between them allow about two seconds.
        for (int i = 0; i < 200; i++) {  // until the listener is up
          r = t->RoundTrip(base::Context::Background(), MakeRequest("GET", base + (good_state ? state : "forged")));
          if (r.ok()) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r.ok()) answers.push_back(r->body);
      });
      return nullptr;
    };
    auto tok = NewBrowserLogin(cfg, opts)->GetToken(base::Context::Background());
    // The join must come before answers is read, since the browser thread fills it.
    browser.join();
    ASSERT_EQ(answers.size(), 1u);
    if (good_state) {
      ASSERT_TRUE(tok.ok()) << tok.error().Message();
      EXPECT_EQ(tok->access_token, "login-at");
      EXPECT_EQ(answers[0], "Login is successful. You may close the browser and return to the command line.\n");
      EXPECT_NE(printed.find("Success!"), std::string::npos);
    } else {
      // The forged state gets the failure page in the browser as well as an error for the caller,
      // so neither side is left waiting.
      ASSERT_FALSE(tok.ok());
      EXPECT_EQ(tok.error().Message().rfind("failed to exchange code for token: ", 0), 0u);
      EXPECT_EQ(answers[0], "Login is not successful. You may close the browser and try again.\n");
    }
    EXPECT_NE(printed.find("The default web browser has been opened at " + idp.URL() + "/oauth2/auth."),
              std::string::npos);
  }
}

// Covers three ways a login ends without a callback, reusing one set of options that is changed
// step by step.
TEST(BrowserLogin, TimesOutOrIsInterrupted) {
  auto cfg = std::make_shared<oauth2::Config>();
  BrowserLoginOptions opts;
  opts.callback_port = FreePort();
  opts.timeout = std::chrono::milliseconds(50);
  opts.print = [](const std::string&) {};
  opts.open_browser = [](const std::string&) -> base::Error { return nullptr; };
  EXPECT_EQ(Msg(NewBrowserLogin(cfg, opts)->GetToken(base::Context::Background()).error()), "timed out waiting for response from provider");
  auto [ictx, interrupt] = base::WithCancel(base::Context::Background());
  // The timeout is raised far above the 50 ms after which the interrupt comes, so only the
  // interrupt can end this wait.
  opts.timeout = std::chrono::seconds(30);
  opts.interrupt = ictx;
  // The init-capture makes a copy of the cancel function; C++17 does not allow a structured
  // binding to be captured by its plain name.
  std::thread user([interrupt = interrupt] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interrupt();
  });
  EXPECT_EQ(Msg(NewBrowserLogin(cfg, opts)->GetToken(base::Context::Background()).error()), "interrupted");
  user.join();
  // The interrupt context has already ended here, yet the browser error is the one expected: a
  // failed open is reported before the wait looks at the interrupt.
  opts.open_browser = [](const std::string&) -> base::Error { return base::New("no browser"); };
  EXPECT_EQ(Msg(NewBrowserLogin(cfg, opts)->GetToken(base::Context::Background()).error()).rfind("failed to open browser at URL ", 0), 0u);
}

}  // namespace
}  // namespace qorvsdk::auth
