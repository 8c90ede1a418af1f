/*
 * Pins the exact URL or error text that source detection gives for each kind of shorthand, and the
 * behaviour of the small string helpers around it. Tables of cases go through one runner that
 * calls Detect with a chosen detector list. Most tests work on text alone; the working directory
 * test needs real links on disk, and the Bitbucket test answers lookups from a local HTTP server.
 * That server has to outlive the table run and is stopped only for the last check.
 */
#include <gtest/gtest.h>

#include "qorv-sdk/pooledhttp/httptest.h"
#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

struct DetectCase {
  std::string src;
  std::string pwd;
  std::string want;  // URL text, or the error text when err is set
  bool err = false;
};

// An ASSERT here returns from this helper only: the first case with the wrong kind of outcome ends
// the table, while the calling test carries on. A mere text mismatch is reported and the next case
// still runs.
void RunCases(const std::vector<DetectCase>& cases, const DetectorList& detectors) {
  for (const auto& c : cases) {
    auto r = Detect(base::Context::Background(), c.src, c.pwd, detectors);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.src << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.want) << c.src;
    } else {
      ASSERT_TRUE(r.ok()) << c.src << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.src;
    }
  }
}

// These run against the whole default list, so they also check the order of the detectors. Several
// rows depend on an earlier detector declining, such as the one for the user "me". No row names
// the Bitbucket host, so nothing here goes to the network.
TEST(DetectTest, Shorthands) {
  std::vector<DetectCase> cases = {
      // Sources with a scheme come back byte for byte.
      {"https://example.com/x.tgz?b=2&a=1", "", "https://example.com/x.tgz?b=2&a=1"},
      {"git::https://example.com/r.git//mod/x?ref=main", "", "git::https://example.com/r.git//mod/x?ref=main"},
      {"name:8080/path", "", "name:8080/path"},
      {"file:///abs//sub", "", "file:///abs//sub"},
      // GitHub and GitLab.
      {"github.com/owner/repo", "", "git::https://github.com/owner/repo.git"},
      {"github.com/owner/repo.git", "", "git::https://github.com/owner/repo.git"},
      {"github.com/owner/repo/sub/dir", "", "git::https://github.com/owner/repo.git//sub/dir"},
      {"github.com/owner/repo/sub/dir//extra", "", "git::https://github.com/owner/repo.git//sub/dir/extra"},
      {"github.com/owner/repo//extra", "", "git::https://github.com/owner/repo.git//extra"},
      {"github.com/owner/repo?ref=v1.2", "", "git::https://github.com/owner/repo.git?ref=v1.2"},
      {"git::github.com/owner/repo", "", "git::https://github.com/owner/repo.git"},
      {"github.com/owner", "", "GitHub URLs should be github.com/username/repo", true},
      {"gitlab.com/group/proj", "", "git::https://gitlab.com/group/proj.git"},
      {"gitlab.com/group", "", "GitLab URLs should be gitlab.com/username/repo", true},
      // scp-like SSH addresses for the user "git".
      {"git@github.com:owner/repo.git?ref=dev", "", "git::ssh://git@github.com/owner/repo.git?ref=dev"},
      {"git@example.com:/owner/repo.git?b=2&a=1", "", "git::ssh://git@example.com/owner/repo.git?a=1&b=2"},
      {"git@example.com:repo//sub", "", "git::ssh://git@example.com/repo//sub"},
      {"git@example.com:repo?x=%zz", "", "error parsing GitHub SSH URL: invalid URL escape \"%zz\"", true},
      {"me@example.com:owner/repo.git", "/p", "file:///p/me@example.com:owner/repo.git"},
      {"example.com:owner/repo.git", "/p", "example.com:owner/repo.git"},
      // Object stores.
      {"s3.amazonaws.com/bucket/key", "", "s3::https://s3.amazonaws.com/bucket/key"},
      {"bucket.s3-eu-west-1.amazonaws.com/key/obj", "", "s3::https://s3-eu-west-1.amazonaws.com/bucket/key/obj"},
      {"bucket.s3.eu-west-1.amazonaws.com/key", "", "s3::https://s3.eu-west-1.amazonaws.com/bucket/key"},
      {"bucket.x.eu-west-1.amazonaws.com/key", "", "URL is not a valid S3 URL", true},
      {"host/x.amazonaws.com/key", "", "URL is not a valid S3 URL", true},
      {"www.googleapis.com/storage/v1/bucket/dir/obj", "",
       "gcs::https://www.googleapis.com/storage/v1/bucket/dir/obj"},
      {"www.googleapis.com/storage/v1/bucket", "", "URL is not a valid GCS URL", true},
      // Local paths.
      {"x", "/p", "file:///p/x"},
      {"./mod/../x", "/p", "file:///p/x"},
      {"/a/../b", "", "file:///a/../b"},
      {"/abs//sub", "", "file:///abs//sub"},
      {"./mod//sub/*", "/p", "file:///p/mod//sub/*"},
      {"file::./x", "/p", "file::file:///p/x"},
      {"./x?archive=zip", "/p", "file:///p/x?archive=zip"},
      {"x", "", "relative paths require a module with a pwd", true},
      {"//x", "/p", "invalid source string: //x", true},
  };
  // The "/p" used as pwd need not exist, because the file detector accepts a missing directory and
  // joins to it as written.
  RunCases(cases, DefaultDetectors());
}

TEST(DetectTest, LinkedWorkingDirectoryIsResolved) {
  Scratch s;
  fs::create_directories(s / "real");
  fs::create_directory_symlink(s / "real", s / "link");
  // The first case must come out under "real" although pwd names the link; the second shows that a
  // missing pwd is no error. The expected text is built from the scratch path unresolved, so that
  // path must not contain links itself.
  RunCases({{"mod", s / "link", "file://" + s / "real/mod"}, {"mod", s / "absent", "file://" + s / "absent/mod"}},
           DefaultDetectors());
}

TEST(DetectTest, ForcedGetterAndSubdirSplits) {
  struct {
    std::string in, name, rest;
  } forced[] = {{"git::https://h/r", "git", "https://h/r"},
                {"::x", "", "::x"},
                {"a-b::x", "", "a-b::x"},
                {"s3::", "", "s3::"}};
  // A prefix counts only with a plain name before the "::" and something after it. In the other
  // three rows the name is empty and the input comes back whole.
  for (const auto& f : forced) {
    auto [name, rest] = getForcedGetter(f.in);
    EXPECT_EQ(name, f.name) << f.in;
    EXPECT_EQ(rest, f.rest) << f.in;
  }
  struct {
    std::string in, src, sub;
  } subs[] = {{"https://h/r.git//mod/x?ref=dev", "https://h/r.git?ref=dev", "mod/x"},
              {"file:///abs//sub", "file:///abs", "sub"},
              {"file:///abs", "file:///abs", ""},
              {"/abs//sub", "/abs", "sub"},
              {"a?b//c", "a?b//c", ""}};
  // The "//" after a scheme does not start a subdirectory, and neither does one inside a query, as
  // in "a?b//c". When a subdirectory is cut out, the query moves back to the source:
  // "r.git//mod/x?ref=dev" splits into "r.git?ref=dev" and "mod/x".
  for (const auto& c : subs) {
    auto [src, sub] = SourceDirSubdir(c.in);
    EXPECT_EQ(src, c.src) << c.in;
    EXPECT_EQ(sub, c.sub) << c.in;
  }
  // Only a whole component of two dots counts, with either slash or backslash as separator; "a..b"
  // and "..." are ordinary names.
  for (auto [p, want] : std::vector<std::pair<std::string, bool>>{
           {"..", true}, {"a/..", true}, {"a\\..\\b", true}, {"a..b", false}, {"...", false}, {".a", false}}) {
    EXPECT_EQ(containsDotDot(p), want) << p;
  }
}

TEST(DetectTest, RedactURL) {
  auto redact = [](const std::string& s) {
    // The result is dereferenced unchecked, so the inputs below must all parse.
    neturl::URL u = *neturl::Parse(s);
    return RedactURL(&u);
  };
  EXPECT_EQ(redact("https://u:secret@h/p"), "https://u:redacted@h/p");
  EXPECT_EQ(redact("https://u@h/p"), "https://u@h/p");
  // An empty sshkey has nothing to hide, and the query keeps its order. Once a value is replaced,
  // as in the next check, the query is encoded anew with sorted keys.
  EXPECT_EQ(redact("git::ssh://h/p?z=1&sshkey="), "git::ssh://h/p?z=1&sshkey=");
  EXPECT_EQ(redact("ssh://h/p?z=1&sshkey=AAAA&aws_access_token=t"),
            "ssh://h/p?aws_access_token=redacted&sshkey=redacted&z=1");
  EXPECT_EQ(RedactURL(nullptr), "");
}

// The Bitbucket shorthand asks the forge's repository API which system a repository uses.
TEST(DetectTest, BitbucketAsksTheRepositoryAPI) {
  qorvsdk::pooledhttp::httptest::Server api([](const auto& req, auto& resp) {
    if (req.target == "/2.0/repositories/o/gitrepo") {
      resp.body = R"({"scm": "git", "name": "gitrepo"})";
    } else if (req.target == "/2.0/repositories/o/hgrepo") {
      // The upper-case key makes the detector take its case-insensitive search instead of the
      // direct lookup.
      resp.body = R"({"SCM": "hg"})";
    } else if (req.target == "/2.0/repositories/o/private") {
      resp.status = 403;
    } else if (req.target == "/2.0/repositories/o/html") {
      resp.body = "<html>";
    } else if (req.target == "/2.0/repositories/o/moved") {
      resp.status = 301;
      // A Location without a host, so the detector must complete it from the URL it has just
      // asked.
      resp.headers = {{"Location", "/2.0/repositories/o/gitrepo"}};
    } else {
      resp.status = 404;
      // An object without an scm key: the lookup itself succeeds, and the error text in the table
      // ends with an empty type.
      resp.body = R"({"type": "error"})";
    }
  });
  // The list holds this one detector, so no file detector can pick up a source that it declines.
  DetectorList list{std::make_shared<BitBucketDetector>(api.URL())};
  RunCases(
      {
          {"bitbucket.org/o/gitrepo", "", "git::https://bitbucket.org/o/gitrepo.git"},
          {"bitbucket.org/o/moved", "", "git::https://bitbucket.org/o/moved.git"},
          {"bitbucket.org/o/hgrepo", "", "hg::https://bitbucket.org/o/hgrepo"},
          {"hg::bitbucket.org/o/gitrepo", "", "hg::https://bitbucket.org/o/gitrepo.git"},
          {"bitbucket.org/o/private", "",
           "shorthand BitBucket URL can't be used for private repos, please use a full URL", true},
          {"bitbucket.org/o/none", "", "unknown BitBucket SCM type: ", true},
      },
      list);
  // Kept out of the table because the end of the message comes from the JSON parser; only the
  // prefix is compared.
  auto html = Detect(base::Context::Background(), "bitbucket.org/o/html", "", list);
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().Message().rfind("error looking up BitBucket URL: ", 0), 0u);
  api.Stop();
  // A lookup that cannot reach the API is an error, and a cancelled fetch does not wait.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The server is stopped and the context cancelled, so the request fails for either reason.
  // Calling the detector directly shows its own error, and the check is limited to the prefix.
  auto gone = list[0]->Detect(ctx, "bitbucket.org/o/gitrepo", "");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message().rfind("error looking up BitBucket URL: ", 0), 0u);
}

}  // namespace
}  // namespace sourcefetch
