// The S3 and Cloud Storage getters against a fake store on 127.0.0.1 that
// checks every S3 signature with botocore's signer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "base/fmt.h"
#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

// Runs the Python store as a child process for the life of the object. The port comes back over a
// pipe from the child's standard output, and requests are passed on through a log file holding one
// JSON document per line.
class FakeStore {
 public:
  // The configuration and an empty log are written before the fork, so both exist when the script
  // starts. If startup fails the port stays 0, which each test checks before going on.
  FakeStore(const Scratch& s, const nlohmann::json& config) : log_(s / "store.log") {
    std::string cfg = s / "store.json";
    WriteFile(cfg, config.dump());
    WriteFile(log_, "");
    std::string script = std::string(TRESK_SOURCE_DIR) + "/src/sourcefetch/testdata/objectstore_fake.py";
    int out[2];
    // Leaves pid_ at -1, so the destructor has no process to stop.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child asks to be killed when its parent dies, so an aborted test run leaves no server
    // behind. Its standard output becomes the pipe. _exit after a failed exec keeps the copied
    // test process from running on.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", script.c_str(), cfg.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Reading blocks until the script prints its port line. The parent has closed its own copy of
    // the write end, so a child that dies early causes end of file here, an empty line and port 0,
    // instead of a hang.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~FakeStore() {
    // The guard matters: kill with a pid of -1 would signal each process the user may signal.
    // Waiting afterwards reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return "http://" + Host(); }
  int port() const { return port_; }
  // The logged requests, oldest first.
  std::vector<nlohmann::json> Log() const {
    // Reads the file afresh on each call, so a vector obtained earlier does not grow with later
    // requests.
    std::vector<nlohmann::json> out;
    for (const auto& line : base::Split(ReadFile(log_), "\n"))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void ClearLog() const { WriteFile(log_, ""); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

nlohmann::json StoreConfig() {
  // Under the prefix "foo" just "foo/a" and "foo/sub/b" should be downloaded. "foobar" merely
  // shares the letters, "foo/dir/" is a folder placeholder and "foo/../../x" climbs out.
  // "a.txt.bak" and "ab" do the same job for the mode checks.
  nlohmann::json objects = {{"foo/a", "A"},       {"foo/sub/b", "B"}, {"foobar", "nope"}, {"foo/dir/", ""},
                            {"foo/../../x", "up"}, {"a.txt", "short"}, {"a.txt.bak", "bak"}, {"d/b", "db"},
                            {"ab", "ab"}};
  nlohmann::json many = nlohmann::json::object();
  // Two digits make the text order match the number order; unpadded, "many/10" would sort before
  // "many/2". With a page size of 10, the 25 objects need three pages.
  for (int i = 0; i < 25; i++) many[base::Sprintf("many/%02d", i)] = std::to_string(i);
  return {{"access_key", "AKIDEXAMPLE"},
          {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
          {"token", ""},
          {"page_size", 10},
          {"s3", {{"bkt", objects}, {"pages", many}, {"stuck", many}, {"sp ace", {{"k e+y", "spaced"}}}}},
          {"stuck", {"stuck"}},
          {"s3_versions", {{"bkt", {{"a.txt", {{"v1", "the first version"}}}}}}},
          {"gcs_token", "ya29.token"},
          {"gcs", {{"gb", objects}}},
          {"gcs_generations", {{"gb", {{"a.txt", {{"1700", "generation 1700"}}}}}}}};
}

// The secret's '/' and '+' are percent-encoded because a bare '+' in a query is read as a space.
// There is no leading separator, so callers put '?' or '&' in front.
const std::string kCreds = "aws_access_key_id=AKIDEXAMPLE&aws_access_key_secret=wJalrXUtnFEMI%2FK7MDENG%2BbPxRfiCYEXAMPLEKEY";

// Goes through Client, so source detection, the "s3::" style of prefix and the getter table are
// exercised along with the getter. Tests that call a getter's methods directly bypass all that.
base::Error Fetch(const std::string& src, const std::string& dst, sourcefetch::ClientMode mode,
                  GetterTable getters = DefaultGetters()) {
  Client c;
  c.Src = src;
  c.Dst = dst;
  c.Mode = mode;
  c.Getters = std::move(getters);
  return c.Get();
}

TEST(S3GetterTest, ParseUrl) {
  struct Case {
    // Fields left off the end of a row stay empty, so a row names just the parts its URL should
    // yield.
    std::string url = {}, region = {}, bucket = {}, key = {}, version = {}, error = {};
    bool creds = false;
  };
  std::vector<Case> cases = {
      {"https://s3.amazonaws.com/b/k/x", "us-east-1", "b", "k/x"},
      {"https://s3-eu-west-1.amazonaws.com/b/k?version=7", "eu-west-1", "b", "k", "7"},
      {"https://b.s3-eu-west-1.amazonaws.com/k/x", "eu-west-1", "b", "k/x"},
      {"https://b.s3.eu-west-1.amazonaws.com/k", "eu-west-1", "b", "k"},
      // The detector's form for a regional host: path style.
      {"https://s3.eu-west-1.amazonaws.com/b/k/x", "eu-west-1", "b", "k/x"},
      {"https://b.s3.amazonaws.com/k", "", "", "", "", "URL is not a valid S3 URL"},
      {"https://s3.amazonaws.com/b", "", "", "", "", "URL is not a valid S3 URL"},
      {"http://127.0.0.1:9000/b/k?region=r&aws_access_key_id=id", "r", "b", "k", "", "", true},
      {"http://127.0.0.1:9000/b/k/deeper", "us-east-1", "b", "k/deeper"},
      {"http://127.0.0.1:9000/b", "", "", "", "", "URL is not a valid S3 compliant URL"},
  };
  S3Getter g;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto loc = g.parseUrl(*neturl::Parse(c.url));
    if (!c.error.empty()) {
      // Error rows leave the other expectations blank, hence the early continue below.
      ASSERT_FALSE(loc.ok());
      EXPECT_EQ(loc.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(loc.ok()) << loc.error().Message();
    EXPECT_EQ(loc->region, c.region);
    EXPECT_EQ(loc->bucket, c.bucket);
    EXPECT_EQ(loc->key, c.key);
    EXPECT_EQ(loc->version, c.version);
    EXPECT_EQ(loc->has_creds, c.creds);
  }
  // One key alone still makes static credentials, the others empty.
  auto loc = g.parseUrl(*neturl::Parse("http://h:1/b/k?aws_access_key_id=id"));
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->access_key_id, "id");
  EXPECT_EQ(loc->secret_access_key, "");
}

TEST(S3GetterTest, AgainstSigningFake) {
  Scratch s;
  FakeStore store(s, StoreConfig());
  ASSERT_GT(store.port(), 0);
  std::string base = "s3::" + store.URL();

  // A prefix: only what lies below it, folder markers and climbing names skipped.
  WriteFile(s / "out/stale", "old");
  base::Error err = Fetch(base + "/bkt/foo?" + kCreds, s / "out", ModeDir);
  ASSERT_FALSE(err) << err.Message();
  // An exact comparison also proves that the "stale" file written beforehand was cleared away, and
  // that "foobar", "foo/dir/" and "foo/../../x" produced nothing.
  EXPECT_EQ(Tree(s / "out"), (std::map<std::string, std::string>{{"a", "A"}, {"sub/", ""}, {"sub/b", "B"}}));
  // The store notes under "problem" what it found wrong with a request, so null for each entry
  // means that the listing and the object requests were all signed correctly.
  for (const auto& e : store.Log()) EXPECT_TRUE(e["problem"].is_null()) << e.dump();

  // Three pages, each asked with the last key of the one before.
  store.ClearLog();
  err = Fetch(base + "/pages/many?" + kCreds + "&region=eu-central-1", s / "many", ModeDir);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "many").size(), 25u);
  std::vector<std::string> markers;
  for (const auto& e : store.Log()) {
    EXPECT_EQ(e["region"], "eu-central-1");
    // Listing requests go to the bare bucket path and object requests to longer ones, so this
    // picks out the pages. The first page has no marker and is recorded as "".
    if (e["path"] == "/pages/") markers.push_back(e["query"].value("marker", ""));
  }
  EXPECT_EQ(markers, (std::vector<std::string>{"", "many/09", "many/19"}));

  // One object, a version of it, over a longer file; names that need escaping.
  WriteFile(s / "file", std::string(100, 'x'));
  err = Fetch(base + "/bkt/a.txt?" + kCreds, s / "file", ModeFile);
  ASSERT_FALSE(err) << err.Message();
  // The old file held 100 bytes; anything left over after these five would show that it had been
  // overwritten in place and not truncated.
  EXPECT_EQ(ReadFile(s / "file"), "short");
  err = Fetch(base + "/bkt/a.txt?version=v1&" + kCreds, s / "file", ModeFile);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "file"), "the first version");
  S3Getter g;
  // Parsing turns the path into the bucket "sp ace" and the key "k e+y", since '+' stands for
  // itself in a path. The client has to escape both again, and sign the same form that it sends.
  err = g.GetFile(s / "spaced", *neturl::Parse(store.URL() + "/sp%20ace/k%20e+y?" + kCreds));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "spaced"), "spaced");

  // Modes from one listing.
  struct ModeCase {
    std::string key;
    sourcefetch::ClientMode mode;
  };
  // "a.txt" exists as an object. "d" and "foo" have keys below a slash. "a" has just "a.txt",
  // "a.txt.bak" and "ab" beside it, none of which continues with a slash, so it falls back to a
  // file.
  for (const ModeCase& m : std::vector<ModeCase>{{"a.txt", ModeFile}, {"d", ModeDir}, {"a", ModeFile}, {"foo", ModeDir}}) {
    auto mode = g.ClientMode(*neturl::Parse(store.URL() + "/bkt/" + m.key + "?" + kCreds));
    ASSERT_TRUE(mode.ok()) << mode.error().Message();
    EXPECT_EQ(*mode, m.mode) << m.key;
  }

  // A store whose listing never moves on is not followed forever.
  err = Fetch(base + "/stuck/many?" + kCreds, s / "stuck", ModeDir);
  // The check needs a marker, so the first page passes and the second, which fails to get beyond
  // the first page's last key, ends the download.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("did not advance"), std::string::npos) << err.Message();

  // A wrong secret is refused by the store, as is a missing object.
  err = Fetch(base + "/bkt/a.txt?aws_access_key_id=AKIDEXAMPLE&aws_access_key_secret=wrong", s / "f2", ModeFile);
  ASSERT_TRUE(err);
  // Code names like this come out of the store's XML error document, so the match also covers the
  // parsing of error answers.
  EXPECT_NE(err.Message().find("SignatureDoesNotMatch"), std::string::npos) << err.Message();
  err = Fetch(base + "/bkt/missing?" + kCreds, s / "f3", ModeFile);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("NoSuchKey"), std::string::npos) << err.Message();
}

TEST(S3GetterTest, AmazonHostsUseTheRegionalEndpoint) {
  Scratch s;
  FakeStore store(s, StoreConfig());
  ASSERT_GT(store.port(), 0);
  auto g = std::make_shared<S3Getter>();
  // Endpoint replaces the regional address for Amazon hosts, so requests reach the fake while the
  // region is still taken from the host in the URL.
  g->Endpoint = store.URL();
  GetterTable t{{"s3", g}};
  // The detector's shorthand and the getter agree on region and bucket.
  base::Error err = Fetch("bkt.s3-ap-south-1.amazonaws.com/foo/a?" + kCreds, s / "a", ModeFile, t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "a"), "A");
  err = Fetch("s3::https://s3.ap-south-1.amazonaws.com/bkt/foo/sub/b?" + kCreds, s / "b", ModeFile, t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "b"), "B");
  for (const auto& e : store.Log()) {
    // With the address overridden, the region recorded by the store is the evidence that both URL
    // forms were parsed alike.
    EXPECT_EQ(e["region"], "ap-south-1");
    EXPECT_TRUE(e["problem"].is_null()) << e.dump();
  }
}


TEST(S3GetterTest, NamedProfile) {
  Scratch s;
  FakeStore store(s, StoreConfig());
  ASSERT_GT(store.port(), 0);
  // The two files name the same profile differently: "[build]" here and "[profile build]" in the
  // config file below.
  WriteFile(s / "credentials", "[build]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = "
                                "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n");
  WriteFile(s / "config", "[profile build]\nregion = sa-east-1\n");
  ScopedEnv c("AWS_SHARED_CREDENTIALS_FILE", (s / "credentials").c_str());
  ScopedEnv f("AWS_CONFIG_FILE", (s / "config").c_str());
  S3Getter g;
  // A profile ignores the URL's host, so without this the request would go to the regional Amazon
  // address.
  g.Endpoint = store.URL();
  // The profile decides; the URL's region and keys have no effect.
  base::Error err = g.GetFile(s / "a", *neturl::Parse("https://s3.amazonaws.com/bkt/foo/a?aws_profile=build&region=x&"
                                                      "aws_access_key_id=other"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "a"), "A");
  ASSERT_FALSE(store.Log().empty());
  EXPECT_EQ(store.Log().back()["region"], "sa-east-1");
  err = g.GetFile(s / "b", *neturl::Parse("https://s3.amazonaws.com/bkt/foo/a?aws_profile=nosuch"));
  // An unknown profile is an error; there is no falling back to the URL's or the environment's
  // keys.
  ASSERT_TRUE(err);
}

TEST(S3GetterTest, InstanceMetadataCredentials) {
  Scratch s;
  nlohmann::json cfg = StoreConfig();
  // The store now works with a session token, so the role's Token has to make its way from the
  // metadata answer into the signed request.
  cfg["token"] = "session-token";
  FakeStore store(s, cfg);
  ASSERT_GT(store.port(), 0);
  // HOME points into the scratch directory and the variables below are cleared, because keys found
  // in the environment or in ~/.aws/credentials would be used before the metadata service is
  // asked.
  ScopedEnv home("HOME", s.path().c_str());
  ScopedEnv id("AWS_ACCESS_KEY_ID", nullptr);
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", nullptr);
  ScopedEnv file("AWS_SHARED_CREDENTIALS_FILE", nullptr);
  S3Getter g;
  {
    // Without static keys the metadata service's role credentials sign the
    // request, which goes to the URL's own host.
    ScopedEnv md("AWS_METADATA_URL", store.URL().c_str());
    base::Error err = g.GetFile(s / "a", *neturl::Parse(store.URL() + "/bkt/foo/a?region=eu-north-1"));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(s / "a"), "A");
    auto log = store.Log();
    // One request for the role's name, one for its credentials and one for the object, in that
    // order.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["store"], "metadata");
    EXPECT_EQ(log[2]["region"], "eu-north-1");
    EXPECT_TRUE(log[2]["problem"].is_null()) << log[2].dump();
  }
  // Static keys in the URL win; the metadata service is not asked.
  store.ClearLog();
  // An address where no answer is expected: if the keys in the URL did not win, the download would
  // fail instead of quietly passing.
  ScopedEnv md("AWS_METADATA_URL", "http://127.0.0.1:1");
  base::Error err = g.GetFile(s / "b", *neturl::Parse(store.URL() + "/bkt/foo/a?" + kCreds + "&aws_access_token=session-token"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(store.Log().size(), 1u);
}

TEST(GCSGetterTest, AgainstFake) {
  Scratch s;
  FakeStore store(s, StoreConfig());
  ASSERT_GT(store.port(), 0);
  ScopedEnv token("GOOGLE_OAUTH_ACCESS_TOKEN", "ya29.token");
  auto g = std::make_shared<GCSGetter>();
  // The googleapis.com host in the URLs below satisfies the URL parser, whereas the requests
  // themselves go to this address.
  g->Endpoint = store.URL();
  GetterTable t{{"gcs", g}};
  // The fourth piece of the path, "gb", is the bucket, and what a test appends is the object or
  // prefix.
  std::string base = "gcs::https://www.googleapis.com/storage/v1/gb/";

  base::Error err = Fetch(base + "foo", s / "out", ModeDir, t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "out"), (std::map<std::string, std::string>{{"a", "A"}, {"sub/", ""}, {"sub/b", "B"}}));

  WriteFile(s / "file", std::string(100, 'x'));
  err = Fetch(base + "a.txt", s / "file", ModeFile, t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "file"), "short");
  err = Fetch(base + "a.txt#1700", s / "file", ModeFile, t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "file"), "generation 1700");
  err = Fetch(base + "a.txt#1701", s / "file2", ModeFile, t);
  // The number is well formed but no such generation exists, so the refusal comes from the store,
  // unlike the "abc" case below.
  ASSERT_TRUE(err);
  size_t before = store.Log().size();
  err = Fetch(base + "a.txt#abc", s / "file3", ModeFile, t);
  ASSERT_TRUE(err);
  EXPECT_EQ(store.Log().size(), before);  // refused before any request

  // A name that extends the object's name makes it a directory.
  for (auto [name, mode] : std::vector<std::pair<std::string, sourcefetch::ClientMode>>{
           {"a.txt", ModeDir}, {"a.txt.bak", ModeFile}, {"d", ModeDir}}) {
    auto m = g->ClientMode(*neturl::Parse("https://www.googleapis.com/storage/v1/gb/" + name));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(*m, mode) << name;
  }

  // The path has three pieces where five are required, so parsing fails.
  auto bad = g->GetFile(s / "x", *neturl::Parse("https://www.googleapis.com/storage/v1"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "URL is not a valid GCS URL");

  // Shadows the earlier value until the test ends. The same getter picks it up because the token
  // is read anew for each operation.
  ScopedEnv wrong("GOOGLE_OAUTH_ACCESS_TOKEN", "other");
  err = Fetch(base + "a.txt", s / "file4", ModeFile, t);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("401"), std::string::npos) << err.Message();
}

// The peak resident size of the process so far, in KiB.
long PeakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // On Linux this figure is in KiB. It is a high-water mark that never drops, so differences
  // between calls show only growth beyond the earlier peak.
  return ru.ru_maxrss;
}

// Hostile answers of the stores and services the fetcher reads documents
// from: JSON and XML nested as deep as the body allows, bodies over what the
// answer can be, and error messages of tens of kilobytes. Each is refused or
// quoted in part, without building the document.
TEST(ObjectStoreTest, HostileAnswersAreBounded) {
  Scratch s;
  // 4 MiB of opening brackets. That is within the size allowed for a listing, so the nesting limit
  // must be what stops it.
  const std::string deep_json(4 << 20, '[');
  // Shorter than the 64 KiB allowed for an error body, so the document is read and parsed and the
  // message has to be shortened when quoted.
  const std::string huge(60000, 'E');
  std::string deep_xml;
  // 200000 pairs of "<a>" and "</a>" come to 1.4 million bytes, so again depth and not size is the
  // reason for refusal.
  for (int i = 0; i < 200000; i++) deep_xml += "<a>";
  for (int i = 0; i < 200000; i++) deep_xml += "</a>";
  // The handler refers to the strings above by reference. They are declared first and therefore
  // outlive the server.
  RawServer srv([&](const RawRequest& r) {
    std::string p = r.Path();
    if (p == "/storage/v1/b/deep/o") return Answer(200, deep_json);
    // Well-formed JSON padded with 9 MiB of spaces: only its size can make it fail.
    if (p == "/storage/v1/b/big/o") return Answer(200, "[" + std::string(9 << 20, ' ') + "]");
    if (p == "/storage/v1/b/err/o") return Answer(500, "{\"error\":{\"message\":\"" + huge + "\"}}");
    if (p == "/deep/") return Answer(200, deep_xml);
    if (p == "/err/") return Answer(403, "<Error><Code>AccessDenied</Code><Message>" + huge + "</Message></Error>");
    if (p == "/latest/meta-data/iam/security-credentials/") return Answer(200, "role\n");
    if (p == "/latest/meta-data/iam/security-credentials/role") return Answer(200, std::string(60000, '['));
    if (p == "/2.0/repositories/o/deep") return Answer(200, std::string((1 << 20) - 1, '['));
    return Answer(404, "");
  });
  ScopedEnv token("GOOGLE_OAUTH_ACCESS_TOKEN", nullptr);
  GCSGetter gcs;
  gcs.Endpoint = srv.URL();
  S3Getter s3;
  BitBucketDetector bitbucket(srv.URL());
  auto gcs_get = [&](const std::string& bucket) {
    return gcs.Get(s / "out", *neturl::Parse("https://www.googleapis.com/storage/v1/" + bucket + "/obj"));
  };
  // Keys in the URL make the client use the URL's own host, so this getter needs no Endpoint.
  auto s3_get = [&](const std::string& bucket) {
    return s3.Get(s / "out", *neturl::Parse(srv.URL() + "/" + bucket + "/key?" + kCreds));
  };
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string want;
  } cases[] = {
      {"gcs listing nested", [&] { return gcs_get("deep"); },
       "storage: malformed object listing: JSON nested deeper than 64 levels"},
      {"gcs listing too big", [&] { return gcs_get("big"); }, "reading the answer: input exceeds the size limit"},
      {"gcs error", [&] { return gcs_get("err"); }, "googleapi: Error 500: EEEE"},
      {"s3 listing nested", [&] { return s3_get("deep"); }, "xml: nesting too deep"},
      {"s3 error", [&] { return s3_get("err"); }, "s3: AccessDenied: EEEE"},
      {"instance metadata", [&] {
         // These settings last for this one call. With the key variables cleared and the
         // credentials file pointing nowhere, the chain gets as far as the metadata service.
         ScopedEnv md("AWS_METADATA_URL", srv.URL().c_str());
         ScopedEnv id("AWS_ACCESS_KEY_ID", nullptr), key("AWS_SECRET_ACCESS_KEY", nullptr);
         ScopedEnv file("AWS_SHARED_CREDENTIALS_FILE", (s / "none").c_str());
         return s3.Get(s / "out", *neturl::Parse(srv.URL() + "/bkt/key"));
       },
       "failed to decode EC2 instance role credentials: JSON nested deeper than 16 levels"},
      {"bitbucket", [&] { return bitbucket.Detect(base::Context::Background(), "bitbucket.org/o/deep", "").error(); },
       "error looking up BitBucket URL: the repository API answer: JSON nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    long before = PeakRSSKiB();
    base::Error err = c.run();
    // The peak is shared by all cases, so one that follows a hungrier case may show no growth. The
    // number is printed and recorded, not asserted.
    long grew = PeakRSSKiB() - before;
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message().substr(0, 300);
    // The error cases send messages of 60000 characters, so this bound fails if one is passed on
    // whole.
    EXPECT_LT(err.Message().size(), 4500u) << c.name;
    std::cout << c.name << ": peak resident size grew by " << grew << " KiB\n";
    RecordProperty(c.name, static_cast<int>(grew));
  }
}

}  // namespace
}  // namespace sourcefetch
