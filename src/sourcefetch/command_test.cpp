#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/strings.h"
#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

std::string Which(const std::string& name) {
  std::string out = ShOut("command -v " + name);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CommandTest, ExitStatusAndInterleavedOutput) {
  base::Context bg;
  EXPECT_FALSE(getRunCommand(bg, {.program = "true"}));
  base::Error err = getRunCommand(bg, {.program = "sh", .args = {"-c", "echo out; echo err >&2; echo out2; exit 2"}});
  EXPECT_EQ(err.Message(), Which("sh") + " exited with 2: out\nerr\nout2\n");
  EXPECT_EQ(getRunCommand(bg, {.program = "no-such-program-here"}).Message(),
            "error running no-such-program-here: ");

  Scratch s;
  WriteFile(s / "marker", "");
  EXPECT_FALSE(getRunCommand(bg, {.program = "test", .args = {"-f", "marker"}, .dir = s.path()}));
  EXPECT_FALSE(getRunCommand(bg, {.program = "sh", .args = {"-c", "test \"$ONLY\" = yes"}, .env = {{"ONLY=yes"}}}));
  EXPECT_EQ(getRunCommand(bg, {.program = "sh", .args = {"-c", "true"}, .dir = s / "missing"}).Message(),
            "error running " + Which("sh") + ": ");
}

TEST(CommandTest, EndedContextKillsTheProgram) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = getRunCommand(ctx, {.program = "sh", .args = {"-c", "echo started; exec sleep 30"}});
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(err.Message(), Which("sh") + " exited with -1: started\n");
}

// Whether the process is gone (or only waits to be reaped).
bool Gone(const std::string& pid) {
  std::string st = ReadFile("/proc/" + pid + "/stat");
  if (st.empty()) return true;
  auto close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

// Ending the context also ends what the program started, and a program's
// output is quoted in its error only in part: both the getters' runs of git
// and hg and the runs whose output is read go through the one runner.
TEST(CommandTest, CancelEndsHelpersAndOutputIsCut) {
  Scratch s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  std::string script = "sleep 30 & echo $! > " + Quote(s / "helper") + "; wait";
  base::Error err = getRunCommand(ctx, {.program = "sh", .args = {"-c", script}});
  t.join();
  ASSERT_TRUE(err);
  std::string helper(base::TrimSpace(ReadFile(s / "helper")));
  ASSERT_FALSE(helper.empty());
  for (int i = 0; i < 50 && !Gone(helper); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Gone(helper)) << "helper " << helper << " outlived the cancelled fetch";

  // 200 000 bytes of output: the error quotes the first few KiB and says how much was cut.
  err = getRunCommand(base::Context::Background(),
                      {.program = "sh", .args = {"-c", "head -c 200000 /dev/zero | tr '\\0' x; exit 3"}});
  ASSERT_TRUE(err);
  EXPECT_LT(err.Message().size(), 5000u);
  EXPECT_NE(err.Message().find(" exited with 3: xxxx"), std::string::npos);
  EXPECT_NE(err.Message().find("(195904 more bytes cut)"), std::string::npos) << err.Message().substr(4000);
}

class NetrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("NETRC");
    had_ = old != nullptr;
    if (old) old_ = old;
  }
  void TearDown() override {
    if (had_) setenv("NETRC", old_.c_str(), 1);
    else unsetenv("NETRC");
  }
  std::string Auth(const std::string& netrc_path, const std::string& url) {
    setenv("NETRC", netrc_path.c_str(), 1);
    neturl::URL u = *neturl::Parse(url);
    base::Error err = addAuthFromNetrc(u);
    if (err) return "error: " + err.Message();
    return u.String();
  }
  Scratch s_;
  bool had_ = false;
  std::string old_;
};

TEST_F(NetrcTest, Lookup) {
  WriteFile(s_ / "netrc",
            "# credentials\n"
            "machine example.com login alice password s3cret\n"
            "machine example.com:8443\n  login bob\n  password p@ss:w/rd\n"
            "machine nopass.example login carol\n"
            "macdef init\ncd /pub\n\n"
            "default login anon password guest\n");
  WriteFile(s_ / "bad", "machine x login\n");
  WriteFile(s_ / "file", "x");
  struct {
    std::string netrc, url, want;
  } cases[] = {
      {s_ / "netrc", "https://example.com/x", "https://alice:s3cret@example.com/x"},
      {s_ / "netrc", "https://example.com:8443/x", "https://bob:p%40ss%3Aw%2Frd@example.com:8443/x"},
      {s_ / "netrc", "https://nopass.example/x", "https://carol:@nopass.example/x"},
      {s_ / "netrc", "https://other.example/x", "https://anon:guest@other.example/x"},
      {s_ / "netrc", "https://me@example.com/x", "https://me@example.com/x"},
      {s_ / "missing", "https://example.com/x", "https://example.com/x"},
      {s_ / "file/netrc", "https://example.com/x", "https://example.com/x"},
      {s_.path(), "https://example.com/x", "https://example.com/x"},
      {s_ / "bad", "https://example.com/x",
       "error: Error parsing netrc file at \"" + s_ / "bad" + "\": missing value for login"},
  };
  for (const auto& c : cases) EXPECT_EQ(Auth(c.netrc, c.url), c.want) << c.netrc << " " << c.url;
}

}  // namespace
}  // namespace sourcefetch
