// The HTTP getter against servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/httpstream.h"
#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

// Drives HttpGetter, and the Client above it, through real sockets and compares results, error
// texts and the requests the server saw. Most tests build a Scratch directory, start a RawServer
// whose handler maps a path to a canned Answer, fetch into the directory, then read back files and
// srv.Requests(). The TLS tests swap RawServer for a python3 child process that writes its
// requests to a log file. Environment variables and the umask belong to the whole process, so the
// tests that change them save the old value first and put it back.
base::Result<neturl::URL> U(const std::string& s) { return neturl::Parse(s); }

std::string Content(size_t n) {
  std::string s;
  // The alphabet repeats, so a shorter call gives a prefix of a longer one: Content(10) equals the
  // first ten bytes of Content(100). Data resumed at a wrong offset shows up, unless the error is
  // a multiple of 26.
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(HttpGetterTest, ClientModeByPath) {
  HttpGetter g;
  for (auto [url, mode] : std::vector<std::pair<std::string, sourcefetch::ClientMode>>{
           {"http://h/a/", ModeDir}, {"http://h/a", ModeFile}, {"http://h/a/x.zip", ModeFile}, {"http://h", ModeFile}}) {
    EXPECT_EQ(*g.ClientMode(*U(url)), mode) << url;
  }
}

// A server of one 100-byte file with byte ranges; ignore_range answers 200
// with the whole file even when asked for a range.
std::string RangeFile(const RawRequest& r, const std::string& file, bool ranges, bool ignore_range) {
  // Extra response headers. The range announcement goes out on HEAD as well, where the getter can
  // learn of it before it sends a GET.
  std::vector<std::string> h;
  if (ranges) h.push_back("Accept-Ranges: bytes");
  if (r.method == "HEAD") return Answer(200, file, h, true, true);
  std::string range = r.Header("Range");
  if (!range.empty() && !ignore_range) {
    // Skips the six characters of "bytes="; stoul then stops at the dash, so "bytes=40-" gives 40.
    // For the 100-byte file the reply carries "bytes 40-99/100" and the last 60 bytes.
    size_t from = std::stoul(range.substr(6));
    h.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(file.size() - 1) + "/" +
                std::to_string(file.size()));
    return Answer(206, file.substr(from), h);
  }
  // Reached when no range was asked for or ignore_range is set. The status 200 is what tells the
  // client that the body starts at byte 0.
  return Answer(200, file, h);
}

TEST(HttpGetterTest, GetFileResumesAndNeverMixesOldBytes) {
  Scratch s;
  const std::string file = Content(100);
  // The handler captures these by reference, so one server changes its behaviour from case to
  // case.
  bool ranges = true, ignore_range = false;
  RawServer srv([&](const RawRequest& r) { return RangeFile(r, file, ranges, ignore_range); });
  struct Case {
    std::string name;
    std::string existing;  // "-" for no file
    bool ranges, ignore_range;
    std::string want_range;  // Range header of the GET; "none" for no GET at all
  };
  // The 'z' filler never occurs in Content, so a leftover old byte is visible. The 150-byte file
  // must be cut down to 100, not just overwritten at the front. In the last case the getter asks
  // for byte 40 but gets the whole file; appending that would leave 140 bytes with 40 of 'z' in
  // front.
  std::vector<Case> cases = {
      {"new file", "-", true, false, ""},
      {"partial file resumed", file.substr(0, 40), true, false, "bytes=40-"},
      {"complete file", file, true, false, "none"},
      {"longer file taken as complete", file + Content(50), true, false, "none"},
      {"no ranges: whole file over a longer one", std::string(150, 'z'), false, false, ""},
      {"range ignored by the server", std::string(40, 'z'), true, true, "bytes=40-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ranges = c.ranges;
    ignore_range = c.ignore_range;
    std::string dst = s / "f.bin";
    ::unlink(dst.c_str());
    if (c.existing != "-") WriteFile(dst, c.existing);
    // The server is shared and its request list keeps growing, so only entries from this index on
    // belong to the current case.
    size_t before = srv.Requests().size();
    HttpGetter g;
    base::Error err = g.GetFile(dst, *U(srv.URL() + "/f.bin"));
    ASSERT_FALSE(err) << err.Message();
    auto reqs = srv.Requests();
    // HEAD requests are left out, since the getter may send one first to learn size and range
    // support.
    std::vector<RawRequest> gets;
    for (size_t i = before; i < reqs.size(); i++)
      if (reqs[i].method == "GET") gets.push_back(reqs[i]);
    if (c.want_range == "none") {
      EXPECT_TRUE(gets.empty());
      // The file must be unchanged, even the 150-byte one whose tail the server never had.
      EXPECT_EQ(ReadFile(dst), c.existing);
      continue;
    }
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].Header("Range"), c.want_range);
    EXPECT_EQ(ReadFile(dst), file);
  }

  // Without HEAD there is no resume: the file is fetched whole.
  WriteFile(s / "f.bin", file.substr(0, 40));
  size_t before = srv.Requests().size();
  HttpGetter g;
  g.DoNotCheckHeadFirst = true;
  ASSERT_FALSE(g.GetFile(s / "f.bin", *U(srv.URL() + "/f.bin")));
  auto reqs = srv.Requests();
  // One request in total proves that the HEAD was skipped. With no size or range support known,
  // the 40 bytes on disk are discarded and the GET carries no Range.
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().Header("Range"), "");
  EXPECT_EQ(ReadFile(s / "f.bin"), file);
}

TEST(HttpGetterTest, ByteLimitAndStatus) {
  Scratch s;
  // The two 100-byte paths differ only in Answer's fourth argument, which decides how the same
  // limit ends: an error for "/sized", success for "/unsized".
  RawServer srv([](const RawRequest& r) {
    if (r.Path() == "/sized") return Answer(200, Content(100), {}, true, r.method == "HEAD");
    if (r.Path() == "/unsized") return Answer(200, Content(100), {}, false, r.method == "HEAD");
    return Answer(404, "nope");
  });
  HttpGetter g;
  // Ten of the 100 bytes may be written. Both downloads leave exactly Content(10) on disk, so a
  // caller who gets "short write" still finds the truncated file there.
  g.MaxBytes = 10;
  base::Error err = g.GetFile(s / "a", *U(srv.URL() + "/sized"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "short write");
  EXPECT_EQ(ReadFile(s / "a"), Content(10));
  err = g.GetFile(s / "b", *U(srv.URL() + "/unsized"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "b"), Content(10));
  err = g.GetFile(s / "c", *U(srv.URL() + "/missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad response code: 404");
}

// A gzip'ed tar of one tree, as bytes.
std::string TarGz(const Scratch& s, const std::map<std::string, std::string>& files) {
  // The tree and the archive have fixed names in the Scratch, so a second call with the same
  // Scratch would also pack the first call's files.
  std::string dir = s / "tar-src";
  for (const auto& [n, c] : files) WriteFile(dir + "/" + n, c);
  // With -C and "." the entries are relative to the tree's root, so unpacking gives main.tf and
  // sub/x without a tar-src directory above them.
  Sh("tar czf " + Quote(s / "t.tgz") + " -C " + Quote(dir) + " .");
  return ReadFile(s / "t.tgz");
}

TEST(HttpGetterTest, DirectoryThroughHeaderAndMetaTag) {
  Scratch s;
  std::string tgz = TarGz(s, {{"main.tf", "m"}, {"sub/x", "x"}});
  // Mixes what loose HTML allows: a comment, an unquoted attribute, upper-case names and a tag
  // split over two lines. Taken relative to /mod/meta/, "../../files/mod.tar.gz" becomes
  // /files/mod.tar.gz, and "//sub" selects one directory of the archive, so out2 holds x and not
  // sub/x.
  std::string meta_page =
      "<!DOCTYPE html>\n<html>\n<head>\n  <!-- where the module lives -->\n  <meta charset=utf-8>\n"
      "  <META NAME=\"gravelith-get\"\n        CONTENT=\"../../files/mod.tar.gz//sub\">\n</head>\n<body></body></html>";
  RawServer srv([&](const RawRequest& r) {
    std::string p = r.Path();
    if (p == "/files/mod.tar.gz") return Answer(200, tgz, {}, true, r.method == "HEAD");
    if (p == "/mod/header/") return Answer(200, "", {"X-Gravelith-Get: /files/mod.tar.gz"});
    if (p == "/mod/meta/") return Answer(200, meta_page, {"Content-Type: text/html"});
    return Answer(404, "");
  });
  Client c;
  // The parameters are out of order on purpose: the request seen below has them sorted by key,
  // with gravelith-get=1 added to the caller's own.
  c.Src = srv.URL() + "/mod/header/?b=2&a=1";
  c.Dst = s / "out";
  c.Mode = ModeDir;
  base::Error err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "out"), (std::map<std::string, std::string>{{"main.tf", "m"}, {"sub/", ""}, {"sub/x", "x"}}));
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/mod/header/?a=1&b=2&gravelith-get=1");

  // A relative source with a subdirectory, read from the page head.
  c.Src = srv.URL() + "/mod/meta/";
  c.Dst = s / "out2";
  err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "out2"), (std::map<std::string, std::string>{{"x", "x"}}));

  // Switched off: a 200 answer is all it takes, nothing is written.
  HttpGetter g;
  g.XGravelithGetDisabled = true;
  err = g.Get(s / "out3", *U(srv.URL() + "/mod/header/"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(s / "out3"));
}

TEST(HttpGetterTest, ServersCannotLeaveHttp) {
  Scratch s;
  // A marker: if a redirect could reach the local disk, this file would turn up as out/secret.
  WriteFile(s / "local/secret", "s");
  std::string local = s / "local";
  RawServer srv([&](const RawRequest& r) {
    std::string p = r.Path();
    if (p == "/file") return Answer(200, "", {"X-Gravelith-Get: file://" + local});
    if (p == "/abs") return Answer(200, "", {"X-Gravelith-Get: " + local});
    if (p == "/git") return Answer(200, "", {"X-Gravelith-Get: git::file://" + local});
    if (p == "/gitpath") return Answer(200, "", {"X-Gravelith-Get: git::" + local});
    if (p == "/hg") return Answer(200, "", {"X-Gravelith-Get: hg::file://" + local});
    if (p == "/ext") return Answer(200, "", {"X-Gravelith-Get: git::ext::sh -c touch% " + local + "/pwned"});
    if (p == "/s3") return Answer(200, "", {"X-Gravelith-Get: s3::https://s3.amazonaws.com/b/k"});
    if (p == "/up") return Answer(200, "", {"X-Gravelith-Get: /x.tgz//../x"});
    if (p == "/302file") return Answer(302, "", {"Location: file://" + local + "/secret"});
    if (p == "/302") return Answer(302, "");
    if (p == "/204") return Answer(204, "", {}, false);
    if (p == "/loop") return Answer(200, "", {"X-Gravelith-Get: /loop"});
    // Each step lowers the number by one, the digits starting after the seven characters of
    // "/chain/". /chain/3 leads to 2, 1 and 0, three redirects in all, and /chain/0 falls through
    // to the 404.
    if (p.rfind("/chain/", 0) == 0 && p != "/chain/0") {
      return Answer(200, "", {"X-Gravelith-Get: /chain/" + std::to_string(std::stoi(p.substr(7)) - 1)});
    }
    if (p == "/nometa") return Answer(200, "<html><p>nothing</p></html>");
    return Answer(404, "");
  });
  // want is a part of the message, not all of it. A limit of 0 leaves the getter's default in
  // force: as limit 2 fails on redirect 3, the 33 expected for 0 means that 32 are allowed.
  struct Case {
    std::string path, want;
    int64_t limit = 0;
  };
  std::vector<Case> cases = {
      {"/file", "no getter available for X-Gravelith-Get source protocol: \"file\""},
      // An absolute path is a path on the same server.
      {"/abs", "bad response code: 404"},
      {"/git", "X-Gravelith-Get source \"git::file://" + local + "\" is not a git repository on the network"},
      {"/gitpath", "X-Gravelith-Get source \"git::" + local + "\" is not a git repository on the network"},
      {"/hg", "X-Gravelith-Get source \"hg::file://" + local + "\" is not a hg repository on the network"},
      {"/ext", "is not a git repository on the network"},
      {"/s3", "no getter available for X-Gravelith-Get source protocol: \"s3\""},
      {"/up", "subdirectory component contain path traversal out of the repository"},
      {"/302file", "only http and https are followed"},
      {"/302", "bad response code: 302"},
      {"/204", "no source URL was returned"},
      {"/nometa", "no source URL was returned"},
      {"/loop", "too many X-Gravelith-Get redirects: 3", 2},
      {"/loop", "too many X-Gravelith-Get redirects: 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpGetter g;
    g.XGravelithGetLimit = c.limit;
    base::Error err = g.Get(s / "out", *U(srv.URL() + c.path));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_FALSE(Exists(s / "out/secret"));
    // The /ext source carries a shell command that would create this file if git's ext transport
    // ever ran it.
    EXPECT_FALSE(Exists(local + "/pwned"));
  }
  // A loop is reported once, with the hop count, not once per hop.
  Client c;
  c.Src = srv.URL() + "/loop";
  c.Dst = s / "out";
  c.Mode = ModeDir;
  // Compared as a whole, unlike the cases above, because a prefix repeated on each hop would still
  // pass a substring search.
  EXPECT_EQ(c.Get().Message(), "error downloading '" + srv.URL() + "/loop': too many X-Gravelith-Get redirects: 33");
  // A failure at the end of a chain names the first and the last source.
  c.Src = srv.URL() + "/chain/3";
  EXPECT_EQ(c.Get().Message(), "error downloading '" + srv.URL() + "/chain/3': after 3 X-Gravelith-Get redirects, "
                               "error downloading '" + srv.URL() + "/chain/0': bad response code: 404");
  c.Src = srv.URL() + "/chain/1";
  // One hop must read "redirect", three hops "redirects".
  EXPECT_EQ(c.Get().Message(), "error downloading '" + srv.URL() + "/chain/1': after 1 X-Gravelith-Get redirect, "
                               "error downloading '" + srv.URL() + "/chain/0': bad response code: 404");
}

TEST(HttpGetterTest, DeadlinesAndCancellationEndTheExchange) {
  Scratch s;
  // A HEAD is answered after 4.5 seconds and a GET after 1.5, both far beyond the limits set
  // below, so no answer can arrive in time by luck.
  RawServer srv([](const RawRequest& r) {
    if (r.method == "HEAD") std::this_thread::sleep_for(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Answer(200, "late");
  });
  // A silent HEAD is given up after its own limit; the GET then runs out of
  // the read limit.
  HttpGetter g;
  g.HeadFirstTimeout = std::chrono::milliseconds(100);
  g.ReadTimeout = std::chrono::milliseconds(200);
  // Started once for both fetches. They should need about 0.1 + 0.2 seconds and then 0.1 more, so
  // the 3-second bound at the end leaves ample room but still catches a wait for the HEAD.
  auto start = std::chrono::steady_clock::now();
  base::Error err = g.GetFile(s / "a", *U(srv.URL() + "/a"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  // The owning client's cancellation ends a directory fetch too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Client owner;
  owner.Ctx = ctx;
  // Keeps its default timeouts, so the cancellation 100 ms later is what has to end this fetch.
  HttpGetter d;
  d.SetClient(&owner);
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  err = d.Get(s / "b", *U(srv.URL() + "/b"));
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A download verified against a checksum ends exactly as one without: the
// same permissions under the process's and the client's umask; a mismatch
// names the destination the caller asked for and leaves nothing there.
TEST(HttpGetterTest, ChecksumsOverHttp) {
  Scratch s;
  std::string data = "payload\n";
  // The expected digest comes from the sha256sum tool, independent of the code under test. The
  // shell's printf turns \n into a newline, which makes its input equal to data.
  std::string sum(base::TrimSpace(ShOut("printf 'payload\\n' | sha256sum | cut -d' ' -f1")));
  RawServer srv([&](const RawRequest& r) {
    bool head = r.method == "HEAD";
    if (r.Path() == "/p.txt") return Answer(200, data, {}, true, head);
    // The second entry makes the getter pick the digest by file name and not just take whatever
    // the list holds.
    if (r.Path() == "/SHA256SUMS") return Answer(200, sum + "  p.txt\n" + std::string(64, '0') + "  other\n", {}, true, head);
    if (r.Path() == "/BAD") return Answer(200, std::string(64, '0') + "  p.txt\n", {}, true, head);
    return Answer(404, "");
  });
  // Fixed so that the expected modes do not depend on the environment. Under 022 a download ends
  // as 0644; a client umask of 077 takes the group and other bits off that and leaves 0600.
  mode_t old_umask = ::umask(022);
  struct Case {
    std::string query;
    uint32_t umask;
    int perm;
  } cases[] = {
      {"", 0, 0644},
      {"?checksum=sha256:" + sum, 0, 0644},
      {"?checksum=file:" + srv.URL() + "/SHA256SUMS", 0, 0644},
      {"", 077, 0600},
      {"?checksum=" + sum, 077, 0600},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query + " umask " + std::to_string(k.umask));
    Client c;
    c.Src = srv.URL() + "/p.txt" + k.query;
    // Gives p0.txt to p4.txt, one file per case. The count of 5 at the end of the test relies on
    // these names being distinct.
    c.Dst = s / ("p" + std::to_string(i++) + ".txt");
    c.Umask = k.umask;
    base::Error err = c.Get();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(c.Dst), data);
    EXPECT_EQ(Perm(c.Dst), k.perm);
  }
  ::umask(old_umask);
  // One mismatch comes from a fetched list and one from a digest in the URL; both must fail in the
  // same way.
  for (std::string query : {"?checksum=file:" + srv.URL() + "/BAD", "?checksum=md5:" + std::string(32, '0')}) {
    SCOPED_TRACE(query);
    Client c;
    c.Src = srv.URL() + "/p.txt" + query;
    c.Dst = s / "q.txt";
    base::Error err = c.Get();
    ASSERT_TRUE(err);
    // rfind with position 0 tests for a prefix, so the details that follow the first line are free
    // to differ.
    EXPECT_EQ(err.Message().rfind("Checksums did not match for " + s / "q.txt" + ".\n", 0), 0u) << err.Message();
    // The typed error must be reachable through As, and its file() must be the caller's path, not
    // the name of some intermediate file.
    ASSERT_NE(base::As<ChecksumError>(err), nullptr);
    EXPECT_EQ(base::As<ChecksumError>(err)->file(), s / "q.txt");
    EXPECT_FALSE(Exists(s / "q.txt"));
  }
  // Nothing but the downloads is left beside them.
  EXPECT_EQ(Tree(s.path()).size(), 5u);
}

TEST(HttpGetterTest, ParseMeta) {
  // A non-empty error means that parsing must fail with a message containing it. Both want and
  // error empty means success with nothing found, which is not an error at this level.
  struct Case {
    std::string page, want, error;
  };
  // Tag and attribute names match in either case and a namespace prefix is ignored, but the value
  // gravelith-get must match exactly. The search ends with the head: a tag after </head> or inside
  // <body> does not count, nor does one in a comment. Known entities are decoded (&#x41; becomes
  // A) and unknown ones stay as written. Input that breaks off inside the tag is a syntax error,
  // not an empty result.
  std::vector<Case> cases = {
      {"<html><head><meta NAME=gravelith-get CONTENT=https://host/x></head></html>", "https://host/x", ""},
      {"<html><head><meta name='gravelith-get' content='a&amp;b &unknown; &#x41;'/></head>", "a&b &unknown; A", ""},
      {"<head><meta name=\"Gravelith-Get\" content=\"https://h/x\"></head>", "", ""},
      {"<html><head></head><meta name=gravelith-get content=x></html>", "", ""},
      {"<html><body><meta name=gravelith-get content=x></body></html>", "", ""},
      {"<p>no head, no body</p>", "", ""},
      {"<?xml version=\"1.0\" encoding=\"ASCII\"?><head><meta name=gravelith-get content=y></head>", "y", ""},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?><head></head>", "", "can't decode XML document using charset \"latin1\""},
      {"<head>\n<!-- <meta name=gravelith-get content=commented> -->\n<x:meta x:name=gravelith-get x:content=ns>", "ns", ""},
      {"<head><meta name=gravelith-get content=\"unterminated", "", "XML syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    base::StringReader r(c.page);
    auto got = parseMeta(base::Context::Background(), r);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before parsing starts, so the outcome does not depend on timing. The page itself is
  // well formed, which leaves the context as the only reason to fail.
  cancel();
  base::StringReader r("<head></head>");
  auto got = parseMeta(ctx, r);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("context error while parsing meta tag: "), std::string::npos);
}

// An HTTPS server (python3) with a certificate for 127.0.0.1 and localhost.
class TLSServer {
 public:
  // Returns once the child has printed its port or has ended without doing so. A failure is not
  // thrown but leaves port_ at 0, so a test must check port() before using the server.
  explicit TLSServer(const Scratch& s) : log_(s / "tls.log") {
    cert_ = s / "cert.pem";
    std::string key = s / "key.pem";
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
       "'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout " +
       Quote(key) + " -out " + Quote(cert_) + " 2>/dev/null");
    // Creates the log up front, so that Log() has a file to read even before the first request.
    WriteFile(log_, "");
    std::string script = std::string(TRESK_SOURCE_DIR) + "/src/sourcefetch/testdata/tls_echo_server.py";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child's stdout becomes the pipe. The death signal survives exec and ends the server if
    // the test dies without running the destructor. Should exec fail, _exit leaves without running
    // the exit handlers copied from the test process.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert_.c_str(), key.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line on the pipe is the port. The parent has closed its own write end by now;
    // otherwise a child that died early would never produce end of file and the read would block
    // for good. An empty line gives port 0.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~TLSServer() {
    // The guard matters: pid_ is -1 when the pipe or fork failed, and kill with -1 signals every
    // process the user may signal. Waiting afterwards keeps the child from staying behind as a
    // zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  std::string URL(const std::string& host = "127.0.0.1") const { return "https://" + host + ":" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }
  std::string Log() const { return ReadFile(log_); }
  int port() const { return port_; }

 private:
  std::string log_, cert_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Points NETRC at a freshly written file for the length of a scope. Two of these may follow each
// other but must not overlap out of order, since each restores what it found when it was built.
class ScopedNetrc {
 public:
  ScopedNetrc(const std::string& path, const std::string& text) {
    WriteFile(path, text, 0600);
    // The value is copied because setenv may invalidate the pointer from getenv. had_ tells a
    // variable that was unset from one that was set but empty, so the destructor can restore
    // either state.
    const char* old = ::getenv("NETRC");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("NETRC", path.c_str(), 1);
  }
  ~ScopedNetrc() {
    if (had_) ::setenv("NETRC", old_.c_str(), 1);
    else ::unsetenv("NETRC");
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(HttpGetterTest, NetrcAndTLSRules) {
  Scratch s;
  TLSServer tls(s);
  ASSERT_GT(tls.port(), 0);
  const std::string basic_m = "Basic " + base::Base64Encode("mu:mp");
  const std::string basic_d = "Basic " + base::Base64Encode("du:dp");
  // A new getter and HttpClient for each fetch, so no state carries over between the blocks.
  // Trusting the server's own certificate keeps verification on while the fetch can still succeed.
  auto getter = [&] {
    auto g = std::make_shared<HttpGetter>();
    g->Netrc = true;
    g->Client = std::make_shared<HttpClient>();
    g->Client->tls_ca_file = tls.cert();
    return g;
  };

  {
    // The host's own entry goes over TLS.
    ScopedNetrc n(s / "netrc1", "machine 127.0.0.1:" + std::to_string(tls.port()) + " login mu password mp\n");
    // The log holds method, path and Authorization value on one line, with "-" where the header
    // was absent; the searches below rely on that form.
    ASSERT_FALSE(getter()->GetFile(s / "a", *U(tls.URL() + "/a")));
    EXPECT_NE(tls.Log().find("GET /a " + basic_m), std::string::npos) << tls.Log();
  }
  {
    // The default entry serves the host the caller named, never one a
    // redirect chose.
    ScopedNetrc n(s / "netrc2", "default login du password dp\n");
    std::string to = neturl::QueryEscape(tls.URL("localhost") + "/final");
    base::Error err = getter()->GetFile(s / "b", *U(tls.URL() + "/start?to=" + to));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(s / "b"), "hello");
    EXPECT_NE(tls.Log().find("GET /start " + basic_d), std::string::npos) << tls.Log();
    EXPECT_NE(tls.Log().find("GET /final -"), std::string::npos) << tls.Log();
  }
  {
    // Never over plain http: netrc is not read, credentials in the URL refused.
    ScopedNetrc n(s / "netrc3", "default login du password dp\n");
    RawServer plain([](const RawRequest& r) { return Answer(200, "x", {}, true, r.method == "HEAD"); });
    ASSERT_FALSE(getter()->GetFile(s / "c", *U(plain.URL() + "/c")));
    for (const auto& r : plain.Requests()) EXPECT_EQ(r.Header("Authorization"), "");
    size_t before = plain.Requests().size();
    // Takes the port from the text after the last colon of the server's URL and builds the same
    // address with a user and password in it.
    auto u = U("http://u:p@127.0.0.1:" + plain.URL().substr(plain.URL().rfind(':') + 1) + "/c");
    base::Error err = getter()->GetFile(s / "c", *u);
    ASSERT_TRUE(err);
    // The refusal must not repeat the password, and the unchanged request count shows that it
    // comes before anything is sent.
    EXPECT_EQ(err.Message().find(":p@"), std::string::npos) << err.Message();
    EXPECT_EQ(plain.Requests().size(), before);
  }
  {
    // An insecure client skips certificate checks for the first host only.
    Client owner;
    owner.Insecure = true;
    HttpGetter g;
    g.SetClient(&owner);
    // This getter has no CA file, so only the owner's Insecure lets the self-signed certificate
    // through.
    ASSERT_FALSE(g.GetFile(s / "d", *U(tls.URL() + "/d")));
    std::string to = neturl::QueryEscape(tls.URL("localhost") + "/final");
    base::Error err = g.GetFile(s / "e", *U(tls.URL() + "/start?to=" + to));
    ASSERT_TRUE(err);
    // A getter without an insecure owner checks certificates.
    HttpGetter strict;
    EXPECT_TRUE(strict.GetFile(s / "f", *U(tls.URL() + "/d")));
  }
  {
    // A CA file that is a FIFO fails the fetch at once, naming it (a writer
    // lets a blocked open go after a while, so that the test ends).
    const std::string fifo = s / "ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto g = getter();
    g->Client->tls_ca_file = fifo;
    std::atomic<bool> done{false};
    // Opening a FIFO for reading blocks until a writer appears. This thread waits up to 100 times
    // 50 ms, five seconds, and then keeps offering a writer. O_NONBLOCK makes its own open fail at
    // once when nobody is reading, so it cannot get stuck itself.
    std::thread unblock([&] {
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      while (!done) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto start = std::chrono::steady_clock::now();
    base::Error err = g->GetFile(s / "g", *U(tls.URL() + "/d"));
    auto took = std::chrono::steady_clock::now() - start;
    // Set before the join, since the thread's second loop ends only on this flag, and both come
    // before the ASSERT that may leave the block.
    done = true;
    unblock.join();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("open " + fifo + ": not a regular file"), std::string::npos) << err.Message();
    // Two seconds lies below the helper's five, so an open that blocked and was then released
    // still fails here.
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

// A fetch that names its own CA file trusts that file alone: it needs
// nothing of the system's roots, which may be broken (here SSL_CERT_FILE
// names a FIFO, which fails every fetch that does need them, naming it).
TEST(HttpGetterTest, OwnCAFileStandsAlone) {
  Scratch s;
  // Started before SSL_CERT_FILE is changed below, so the python process inherits the original
  // environment.
  TLSServer tls(s);
  ASSERT_GT(tls.port(), 0);
  const std::string fifo = s / "system.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const char* old = ::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
  // A destructor restores the variable even when an ASSERT returns early. It holds saved by
  // reference, so saved has to be declared first and thus be destroyed last.
  struct Restore {
    const std::optional<std::string>& saved;
    ~Restore() {
      if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
      else ::unsetenv("SSL_CERT_FILE");
    }
  } restore{saved};

  auto own = std::make_shared<HttpGetter>();
  own->Client = std::make_shared<HttpClient>();
  own->Client->tls_ca_file = tls.cert();
  base::Error err = own->GetFile(s / "a", *U(tls.URL() + "/a"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "a"), "hello");

  // Without a CA file of its own this getter needs the system's roots. Its failure proves that the
  // broken setting was in force while the fetch above succeeded.
  HttpGetter system;
  err = system.GetFile(s / "b", *U(tls.URL() + "/a"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("trusted certificates from SSL_CERT_FILE: open " + fifo + ": not a regular file"),
            std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace sourcefetch
