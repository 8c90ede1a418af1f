// The git and Mercurial getters against local repositories.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;


// git with a fixed identity and no user or system configuration.
std::string Git(const std::string& dir) {
  return "cd " + Quote(dir) +
         " && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t -c user.email=t@example.com "
         "-c protocol.file.allow=always ";
}

// A bare repository at s/repo.git whose default branch is "main": main has
// two commits (README, sub/x), branch "dev" adds dev.txt, tag "v1" marks the
// first commit of main.
struct Repo {
  std::string bare, work, first, second;
};

Repo MakeRepo(const Scratch& s) {
  Repo r{s / "repo.git", s / "work", "", ""};
  Sh("git init -q --bare --initial-branch=main " + Quote(r.bare));
  Sh("git init -q --initial-branch=main " + Quote(r.work));
  WriteFile(r.work + "/README", "one\n");
  Sh(Git(r.work) + "add -A && " + Git(r.work) + "commit -qm one && " + Git(r.work) + "tag v1");
  r.first = std::string(base::TrimSpace(ShOut(Git(r.work) + "rev-parse HEAD")));
  WriteFile(r.work + "/sub/x", "x\n");
  Sh(Git(r.work) + "add -A && " + Git(r.work) + "commit -qm two");
  r.second = std::string(base::TrimSpace(ShOut(Git(r.work) + "rev-parse HEAD")));
  Sh(Git(r.work) + "checkout -qb dev && " + Git(r.work) + "commit -q --allow-empty -m d && " + "echo dev > " +
     Quote(r.work + "/dev.txt") + " && " + Git(r.work) + "add -A && " + Git(r.work) + "commit -qm dev && " +
     Git(r.work) + "checkout -q main");
  Sh(Git(r.work) + "push -q " + Quote(r.bare) + " main dev v1");
  return r;
}

base::Error Fetch(const std::string& src, const std::string& dst, sourcefetch::ClientMode mode = ModeDir) {
  Client c;
  c.Src = src;
  c.Dst = dst;
  c.Mode = mode;
  return c.Get();
}

std::string Head(const std::string& dir) {
  return std::string(base::TrimSpace(ShOut(Git(dir) + "rev-parse HEAD 2>/dev/null")));
}

class GitGetterTest : public ::testing::Test {
 protected:
  // No user configuration of the machine running the tests takes part.
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(GitGetterTest, CloneAtRefs) {
  Scratch s;
  Repo r = MakeRepo(s);
  std::string url = "git::file://" + r.bare;
  struct Case {
    std::string query;
    std::string head;  // commit expected, or "" for the tip of dev
    bool has_dev, has_sub;
  };
  std::string dev_tip = std::string(base::TrimSpace(ShOut(Git(r.work) + "rev-parse dev")));
  std::vector<Case> cases = {
      {"", r.second, false, true},
      {"?ref=dev", dev_tip, true, true},
      {"?ref=v1", r.first, false, false},
      {"?ref=" + r.first.substr(0, 7), r.first, false, false},
      {"?ref=" + r.first, r.first, false, false},
      {"?ref=dev&depth=1", dev_tip, true, true},
      {"?depth=1", r.second, false, true},  // the remote's default branch "main"
      {"?depth=abc", r.second, false, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].query);
    std::string dst = s / ("out" + std::to_string(i));
    base::Error err = Fetch(url + cases[i].query, dst);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Head(dst), cases[i].head);
    EXPECT_EQ(Exists(dst + "/dev.txt"), cases[i].has_dev);
    EXPECT_EQ(Exists(dst + "/sub/x"), cases[i].has_sub);
  }
  // A depth of 1 gives a shallow history.
  EXPECT_EQ(std::string(base::TrimSpace(ShOut(Git(s / "out5") + "rev-list --count HEAD"))), "1");
  EXPECT_EQ(std::string(base::TrimSpace(ShOut(Git(s / "out7") + "rev-list --count HEAD"))), "2");
}

TEST_F(GitGetterTest, DepthWithCommitIdNotes) {
  Scratch s;
  Repo r = MakeRepo(s);
  base::Error err = Fetch("git::file://" + r.bare + "?depth=1&ref=" + r.first.substr(0, 7), s / "out");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("(note that setting 'depth' requires 'ref' to be a branch or tag name)"),
            std::string::npos)
      << err.Message();
  err = Fetch("git::file://" + r.bare + "?depth=1&ref=nosuch", s / "out2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("note that"), std::string::npos);
}

TEST_F(GitGetterTest, RefreshFollowsTheRemoteAndDropsOldMetadata) {
  Scratch s;
  Repo r = MakeRepo(s);
  std::string dst = s / "out";
  for (std::string query : {"", "?ref=dev"}) {
    SCOPED_TRACE(query);
    ASSERT_FALSE(RemoveAll(dst));
    base::Error err = Fetch("git::file://" + r.bare + query, dst);
    ASSERT_FALSE(err) << err.Message();
    std::string branch = query.empty() ? "main" : "dev";
    // The remote moves on; a second fetch into the same directory follows it.
    Sh(Git(r.work) + "checkout -q " + branch);
    WriteFile(r.work + "/new-" + branch, "n");
    Sh(Git(r.work) + "add -A && " + Git(r.work) + "commit -qm new && " + Git(r.work) + "push -q " + Quote(r.bare) +
       " " + branch + " && " + Git(r.work) + "checkout -q main");
    // Leftovers named .git in any case and of any type do not survive a refresh.
    WriteFile(dst + "/.GIT/hooks/post-checkout", "#!/bin/sh\ntouch " + s / "hooked\n", 0755);
    err = Fetch("git::file://" + r.bare + query, dst);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(dst + "/new-" + branch), "n");
    EXPECT_FALSE(Exists(dst + "/.GIT"));
    EXPECT_EQ(Head(dst), std::string(base::TrimSpace(ShOut(Git(r.work) + "rev-parse " + branch))));
  }
  EXPECT_FALSE(Exists(s / "hooked"));

  // A ".git" file pointing at another repository is removed, not followed.
  Sh("git init -q " + Quote(s / "elsewhere"));
  ASSERT_FALSE(RemoveAll(dst + "/.git"));
  WriteFile(dst + "/.git", "gitdir: " + s / "elsewhere/.git\n");
  base::Error err = Fetch("git::file://" + r.bare + "?ref=v1", dst);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Head(dst), r.first);
  EXPECT_TRUE(fs::is_directory(dst + "/.git"));
  EXPECT_EQ(ShOut(Git(s / "elsewhere") + "rev-parse HEAD 2>/dev/null"), "HEAD\n");
}

TEST_F(GitGetterTest, SubdirectoryAndSingleFile) {
  Scratch s;
  Repo r = MakeRepo(s);
  base::Error err = Fetch("git::file://" + r.bare + "//sub?ref=main", s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "out"), (std::map<std::string, std::string>{{"x", "x\n"}}));

  // One file of a repository: the repository is fetched, the file copied.
  err = Fetch("git::file://" + r.bare + "/dev.txt?ref=dev", s / "file", ModeFile);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "file"), "dev\n");
  EXPECT_FALSE(fs::is_symlink(s / "file"));
  err = Fetch("git::file://" + r.bare + "/README", s / "file", ModeFile);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "file"), "one\n");
}

// A subdirectory of a repository brings the files its links name elsewhere
// in the repository; a link out of the repository is refused.
TEST_F(GitGetterTest, SubdirectoryLinksIntoTheRepository) {
  Scratch s;
  WriteFile(s / "secret", "secret");
  Sh("git init -q --bare --initial-branch=main " + Quote(s / "repo.git"));
  std::string w = s / "work";
  Sh("git init -q --initial-branch=main " + Quote(w));
  WriteFile(w + "/LICENSE", "MIT\n");
  WriteFile(w + "/pkg/main.c", "int main;\n");
  Sh("cd " + Quote(w) + " && ln -s ../LICENSE pkg/LICENSE && ln -s main.c pkg/alias.c");
  Sh(Git(w) + "add -A && " + Git(w) + "commit -qm one && " + Git(w) + "push -q " + Quote(s / "repo.git") + " main");
  base::Error err = Fetch("git::file://" + s / "repo.git" + "//pkg", s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "out/main.c"), "int main;\n");
  EXPECT_EQ(ReadFile(s / "out/LICENSE"), "MIT\n");
  EXPECT_FALSE(fs::is_symlink(s / "out/LICENSE"));
  EXPECT_EQ(fs::read_symlink(s / "out/alias.c"), "main.c");

  Sh("cd " + Quote(w) + " && ln -s " + Quote(s / "secret") + " pkg/stolen && ln -s ../../../../secret pkg/climb");
  Sh(Git(w) + "add -A && " + Git(w) + "commit -qm two && " + Git(w) + "push -q " + Quote(s / "repo.git") + " main");
  err = Fetch("git::file://" + s / "repo.git" + "//pkg", s / "out2");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("points outside the fetched tree (../../../../secret)"), std::string::npos)
      << err.Message();
  EXPECT_FALSE(Exists(s / "out2/climb"));
  EXPECT_FALSE(Exists(s / "out2/stolen"));
}

// The clone's metadata holds the credentials of the URL it was cloned from
// (remote.origin.url): a link of the repository into it, directly or
// through another link, is refused whatever else would allow it, and the
// copy leaves nothing behind.
TEST_F(GitGetterTest, SubdirectoryLinksIntoTheCloneMetadataAreRefused) {
  Scratch s;
  std::string w = s / "work";
  Sh("git init -q --initial-branch=main " + Quote(w));
  WriteFile(w + "/gitcfg/README", "readme\n");
  WriteFile(w + "/LICENSE", "MIT\n");
  Sh(Git(w) + "add -A && " + Git(w) + "commit -qm one");
  std::string served = s / "srv/repo.git";
  auto serve = [&] {
    Sh("rm -rf " + Quote(served) + " && git clone -q --bare " + Quote(w) + " " + Quote(served) + " && git -C " +
       Quote(served) + " update-server-info");
  };
  serve();
  RawServer server(StaticFiles(s / "srv"));
  const std::string url = "git::http://alice:TOKEN-7f3a@" + server.URL().substr(7) + "/repo.git//gitcfg";
  // Without a link the subdirectory comes as usual.
  base::Error err = Fetch(url, s / "plain");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "plain"), (std::map<std::string, std::string>{{"README", "readme\n"}}));

  struct Case {
    std::string link, target;
  } cases[] = {
      {"cfg", "../.git/config"},
      {"via", "../meta/config"},        // meta -> .git
      {"dir", "../.git"},
      {"climb", "../.git/../LICENSE"},  // through the metadata and out again
  };
  Sh("cd " + Quote(w) + " && ln -s .git meta");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Sh("cd " + Quote(w + "/gitcfg") + " && ln -s " + Quote(c.target) + " " + c.link);
    Sh(Git(w) + "add -A && " + Git(w) + "commit -qm " + c.link);
    serve();
    std::string dst = s / ("out-" + c.link);
    err = Fetch(url, dst);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("/gitcfg/" + c.link + " points into repository metadata (" + c.target + ")"),
              std::string::npos)
        << err.Message();
    EXPECT_EQ(err.Message().find("TOKEN-7f3a"), std::string::npos) << err.Message();
    EXPECT_TRUE(fs::is_empty(dst)) << dst;
    Sh("rm " + Quote(w + "/gitcfg/" + c.link) + " && " + Git(w) + "commit -qam undo");
  }
}

// The subdirectory the source names may itself be such a link, or lead
// through one: it is resolved by the same rule as the links inside the copy,
// and the clone's configuration (with the credentials of its URL) is never
// copied. The repository is served by a real git over HTTP on 127.0.0.1.
TEST_F(GitGetterTest, SubdirectoriesThatAreLinksIntoTheCloneMetadataAreRefused) {
  Scratch s;
  std::string w = s / "work";
  Sh("git init -q --initial-branch=main " + Quote(w));
  WriteFile(w + "/sub/README", "readme\n");
  Sh("cd " + Quote(w) + " && ln -s .git dirlink && ln -s .git/config filelink && ln -s dirlink hop && "
     "ln -s sub/../.git climb && ln -s sub sublink");
  Sh(Git(w) + "add -A && " + Git(w) + "commit -qm one");
  std::string served = s / "srv/repo.git";
  Sh("git clone -q --bare " + Quote(w) + " " + Quote(served) + " && git -C " + Quote(served) + " update-server-info");
  RawServer server(StaticFiles(s / "srv"));
  const std::string base = "git::http://alice:TOKEN-7f3a@" + server.URL().substr(7) + "/repo.git//";
  // A link to a directory of the work tree is followed as before.
  base::Error err = Fetch(base + "sublink", s / "plain");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "plain"), (std::map<std::string, std::string>{{"README", "readme\n"}}));
  int n = 0;
  for (const char* subdir : {"dirlink", "filelink", "dirlink/config", "hop", "hop/config", "climb", ".git",
                                   ".git/config", "dirlink/hooks", "dirlink/conf*"}) {
    SCOPED_TRACE(subdir);
    std::string dst = s / ("out-" + std::to_string(n++));
    err = Fetch(base + subdir, dst);
    ASSERT_TRUE(err) << (Exists(dst + "/config") || Exists(dst + "/hgrc") ? "the configuration was copied" : "copied");
    EXPECT_NE(err.Message().find("resolves into repository metadata"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("TOKEN-7f3a"), std::string::npos) << err.Message();
    EXPECT_TRUE(!Exists(dst) || fs::is_empty(dst)) << dst;
  }
}

TEST_F(GitGetterTest, SSHKeyFileAndCommand) {
  Scratch s;
  Repo r = MakeRepo(s);
  // A stand-in for ssh that records how it was called and what the key file
  // looked like, then serves the request from the local repository.
  std::string log = s / "ssh.log";
  std::string fake = s / "fake ssh";
  WriteFile(fake,
            "#!/bin/sh\n"
            "key=''\nwhile [ $# -gt 1 ]; do\n"
            "  case \"$1\" in -i) key=\"$2\"; shift 2;; -o) shift 2;; *) shift;; esac\n"
            "done\n"
            "echo \"key=$key\" >> " + Quote(log) + "\n"
            "stat -c 'perm=%a' \"$key\" >> " + Quote(log) + "\n"
            "echo \"content=$(cat \"$key\")\" >> " + Quote(log) + "\n"
            "exec sh -c \"$1\"\n",
            0755);
  fs::create_directories(s / "tmp dir");
  ScopedEnv tmp("TMPDIR", (s / "tmp dir").c_str());
  ScopedEnv ssh("GIT_SSH_COMMAND", Quote(fake).c_str());
  std::string key = base::Base64Encode("-----BEGIN KEY-----\nsecret\n");
  base::Error err = Fetch("git::ssh://git@127.0.0.1" + r.bare + "?ref=dev&sshkey=" + key, s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Exists(s / "out/dev.txt"));
  std::string got = ReadFile(log);
  EXPECT_NE(got.find("key=" + s / "tmp dir/fetchkit"), std::string::npos) << got;
  EXPECT_NE(got.find("perm=600"), std::string::npos) << got;
  EXPECT_NE(got.find("content=-----BEGIN KEY-----"), std::string::npos) << got;
  // The key file is gone once the fetch returns.
  EXPECT_TRUE(fs::is_empty(s / "tmp dir"));

  err = Fetch("git::ssh://git@127.0.0.1" + r.bare + "?sshkey=%21%21", s / "out2");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("illegal base64"), std::string::npos) << err.Message();
}

TEST_F(GitGetterTest, HostileInputIsRefused) {
  Scratch s;
  Repo r = MakeRepo(s);
  std::string marker = s / "pwned";
  struct Case {
    std::string src, want;
  };
  std::vector<Case> cases = {
      {"git::file://" + r.bare + "?ref=-u" + Quote("touch " + marker), "ref \"-u"},
      {"git::file://" + r.bare + "?ref=--upload-pack=touch%20" + marker, "must not begin with \"-\""},
      {"git::ssh://-oProxyCommand=touch%20" + marker + "/x", "host \"-oProxyCommand"},
      {"git::ssh://%2DoProxyCommand=touch%20" + marker + "/x", "host \"-oProxyCommand=touch "},
      {"hg::ssh://%2DoProxyCommand=touch%20" + marker + "/x", "host \"-oProxyCommand=touch "},
      {"git::ext::sh -c touch% " + marker, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    base::Error err = Fetch(c.src, s / "out");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_FALSE(Exists(marker));
    ASSERT_FALSE(RemoveAll(s / "out"));
  }

  // A port that is not a number: most likely an scp-like address written with ssh://.
  {
    GitGetter g;
    neturl::URL u;
    u.scheme = "ssh";
    u.host = "host:port";
    u.path = "/x";
    base::Error err = g.Get(s / "out", u);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "invalid port number \"port\"; if using the \"scp-like\" git address scheme where a colon introduces the "
              "path instead, remove the ssh:// portion and use just the git:: prefix");
  }

  // A submodule served over ext:: is refused by the protocol allow-list.
  std::string sm = s / "with-sub";
  Sh("git init -q --initial-branch=main " + Quote(sm));
  Sh(Git(sm) + "-c protocol.allow=always submodule add -q file://" + r.bare + " m >/dev/null 2>&1");
  Sh(Git(sm) + "config -f .gitmodules submodule.m.url " + Quote("ext::sh -c touch% " + marker) + " && " + Git(sm) +
     "commit -qam sub");
  base::Error err = Fetch("git::file://" + sm, s / "out");
  ASSERT_TRUE(err);
  EXPECT_FALSE(Exists(marker));

  // A hook configured for the user is not run by the fetch.
  WriteFile(s / "hooks/post-checkout", "#!/bin/sh\ntouch " + Quote(marker) + "\n", 0755);
  WriteFile(s / "gitconfig", "[core]\n\thooksPath = " + s / "hooks" + "\n");
  {
    ScopedEnv cfg("GIT_CONFIG_GLOBAL", (s / "gitconfig").c_str());
    ASSERT_FALSE(RemoveAll(s / "out"));
    err = Fetch("git::file://" + r.bare + "?ref=dev", s / "out");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(Exists(marker));
  }
}

// A fetched repository never reaches repositories on this machine: a
// submodule named by a local path or a file URL is refused, also when the
// superproject comes over HTTP, while submodules on the network still come.
TEST_F(GitGetterTest, SubmodulesNeverReachLocalRepositories) {
  Scratch s;
  Repo secret = MakeRepo(s);
  RawServer server(StaticFiles(s / "srv"));
  // A submodule on the network: the same repository served over HTTP.
  Sh("git clone -q --bare " + Quote(secret.bare) + " " + Quote(s / "srv/remote.git") + " && git -C " +
     Quote(s / "srv/remote.git") + " update-server-info");
  struct Case {
    std::string name, submodule_url;
    bool fetched;
  } cases[] = {
      {"path", secret.bare, false},
      {"file", "file://" + secret.bare, false},
      {"http", server.URL() + "/remote.git", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = s / ("super-" + c.name);
    Sh("git init -q --initial-branch=main " + Quote(work));
    WriteFile(work + "/top", "top\n");
    Sh(Git(work) + "add -A && " + Git(work) + "-c protocol.allow=always submodule add -q " + Quote(secret.bare) +
       " m >/dev/null 2>&1");
    Sh(Git(work) + "config -f .gitmodules submodule.m.url " + Quote(c.submodule_url) + " && " + Git(work) +
       "commit -qam super");
    std::string served = s / ("srv/" + c.name + ".git");
    Sh("git clone -q --bare " + Quote(work) + " " + Quote(served) + " && git -C " + Quote(served) +
       " update-server-info");
    std::string dst = s / ("out-" + c.name);
    base::Error err = Fetch("git::" + server.URL() + "/" + c.name + ".git", dst);
    EXPECT_EQ(ReadFile(dst + "/top"), "top\n");
    EXPECT_EQ(Exists(dst + "/m/sub/x"), c.fetched);
    if (c.fetched) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("transport 'file' not allowed"), std::string::npos) << err.Message();
    }
  }
  // An allow-list in the environment does not open the door again.
  ScopedEnv allow("GIT_ALLOW_PROTOCOL", "file:git:http:https:ssh");
  base::Error err = Fetch("git::" + server.URL() + "/path.git", s / "out-env");
  EXPECT_TRUE(err);
  EXPECT_FALSE(Exists(s / "out-env/m/sub/x"));
}

// A page may name a git repository on the network as the source of a
// directory; the repository's subdirectory and ref are taken as for the
// caller's own sources.
TEST_F(GitGetterTest, ServerNamedRepositoryOverHttp) {
  Scratch s;
  Repo r = MakeRepo(s);
  Sh("git clone -q --bare " + Quote(r.bare) + " " + Quote(s / "srv/repo.git") + " && git -C " +
     Quote(s / "srv/repo.git") + " update-server-info");
  auto files = StaticFiles(s / "srv");
  std::string base;
  RawServer server([&](const RawRequest& req) {
    if (req.Path() == "/module/") return Answer(200, "", {"X-Gravelith-Get: git::" + base + "/repo.git//sub?ref=main"});
    if (req.Path() == "/page/") {
      return Answer(200, "<html><head><meta name=\"gravelith-get\" content=\"git::" + base +
                             "/repo.git?ref=dev\"></head></html>");
    }
    return files(req);
  });
  base = server.URL();
  base::Error err = Fetch(server.URL() + "/module/", s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "out"), (std::map<std::string, std::string>{{"x", "x\n"}}));
  err = Fetch(server.URL() + "/page/", s / "out2");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "out2/dev.txt"), "dev\n");
}

TEST_F(GitGetterTest, CredentialsNeverShowInErrors) {
  Scratch s;
  base::Error err = Fetch("git::https://alice:hunter2@127.0.0.1:1/repo.git?ref=main", s / "out");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("alice"), std::string::npos) << err.Message();
}

// The user information is taken out where the text quotes it, once; the
// rest of the text (program paths, the user name "git" of an scp-like
// address) and the error's causes stay.
TEST_F(GitGetterTest, RedactionKeepsTheRestOfTheTextAndTheCauses) {
  struct Case {
    std::string url, secret;
    bool wrapped;  // the clone error comes with a note that wraps it
  } cases[] = {
      {"ssh://git@127.0.0.1:1/o/r.git", "", false},
      {"https://a:b@127.0.0.1:1/o/r.git", ":b@", false},
      {"https://alice:s3cr%40t@127.0.0.1:1/o/r.git", "s3cr", false},
      {"https://alice:hunter2@127.0.0.1:1/o/r.git?depth=1&ref=0123abcd", "hunter2", true},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto u = neturl::Parse(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    GitGetter g;
    base::Error err = g.Get(s / "out", *u);
    ASSERT_TRUE(err) << c.url;
    const std::string msg = err.Message();
    if (!c.secret.empty()) {
      EXPECT_EQ(msg.find(c.secret), std::string::npos) << msg;
    }
    EXPECT_NE(msg.find("/git exited with 128: "), std::string::npos) << msg;
    EXPECT_EQ(msg.find("redred"), std::string::npos) << msg;
    if (c.wrapped) {
      EXPECT_NE(msg.find("(note that setting 'depth'"), std::string::npos) << msg;
      ASSERT_EQ(err.Causes().size(), 1u) << msg;
      EXPECT_EQ(err.Causes()[0].Message().find(c.secret), std::string::npos);
    }
  }
}

TEST_F(GitGetterTest, TimeoutKillsGit) {
  Scratch s;
  Repo r = MakeRepo(s);
  // ssh that never answers.
  WriteFile(s / "slow-ssh", "#!/bin/sh\nexec sleep 30\n", 0755);
  ScopedEnv ssh("GIT_SSH_COMMAND", (s / "slow-ssh").c_str());
  GitGetter g;
  g.Timeout = std::chrono::milliseconds(300);
  auto u = neturl::Parse("ssh://git@127.0.0.1" + r.bare + "?ref=main");
  ASSERT_TRUE(u.ok());
  auto start = std::chrono::steady_clock::now();
  base::Error err = g.Get(s / "out", *u);
  ASSERT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ---- Mercurial ----

std::string Hg(const std::string& dir) {
  return "cd " + Quote(dir) + " && HGRCPATH=/dev/null HGUSER=t hg -q ";
}

TEST(HgGetterTest, CloneUpdateAndFile) {
  Scratch s;
  ScopedEnv rc("HGRCPATH", "/dev/null");
  std::string repo = s / "repo";
  Sh("HGRCPATH=/dev/null hg -q init " + Quote(repo));
  WriteFile(repo + "/a.txt", "one\n");
  Sh(Hg(repo) + "commit -A -m one");
  WriteFile(repo + "/a.txt", "two\n");
  WriteFile(repo + "/b/c.txt", "c\n");
  Sh(Hg(repo) + "commit -A -m two");

  base::Error err = Fetch("hg::file://" + repo, s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "out/a.txt"), "two\n");
  EXPECT_EQ(ReadFile(s / "out/b/c.txt"), "c\n");

  // An existing clone pulls and updates to the revision asked for.
  err = Fetch("hg::file://" + repo + "?rev=0", s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "out/a.txt"), "one\n");
  EXPECT_FALSE(Exists(s / "out/b/c.txt"));
  WriteFile(repo + "/a.txt", "three\n");
  Sh(Hg(repo) + "commit -m three");
  err = Fetch("hg::file://" + repo + "?rev=tip", s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "out/a.txt"), "three\n");

  err = Fetch("hg::file://" + repo + "?rev=-r", s / "out");
  ASSERT_TRUE(err);

  // One file, with the client's umask.
  Client c;
  c.Src = "hg::file://" + repo + "/a.txt";
  c.Dst = s / "single";
  c.Mode = ModeFile;
  c.Umask = 077;
  err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "single"), "three\n");
  EXPECT_EQ(Perm(s / "single"), 0600);
}

// A link of a Mercurial repository into the clone's metadata (.hg/hgrc names
// the source it was cloned from) is refused as git's are.
TEST(HgGetterTest, SubdirectoryLinksIntoTheCloneMetadataAreRefused) {
  Scratch s;
  ScopedEnv rc("HGRCPATH", "/dev/null");
  std::string repo = s / "repo";
  Sh("HGRCPATH=/dev/null hg -q init " + Quote(repo));
  WriteFile(repo + "/sub/a.txt", "a\n");
  Sh("cd " + Quote(repo + "/sub") + " && ln -s ../.hg/hgrc hgrc && ln -s a.txt alias");
  Sh(Hg(repo) + "commit -A -m one");
  base::Error err = Fetch("hg::file://" + repo + "//sub", s / "out");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/sub/hgrc points into repository metadata (../.hg/hgrc)"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(fs::is_empty(s / "out"));
  Sh(Hg(repo) + "rm sub/hgrc && " + Hg(repo) + "commit -m two");
  err = Fetch("hg::file://" + repo + "//sub", s / "out");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "out"), (std::map<std::string, std::string>{{"a.txt", "a\n"}, {"alias", "-> a.txt"}}));
}

// So is a subdirectory that is itself a link into the clone's metadata, of
// a repository served by a real "hg serve" on 127.0.0.1.
TEST(HgGetterTest, SubdirectoriesThatAreLinksIntoTheCloneMetadataAreRefused) {
  Scratch s;
  ScopedEnv rc("HGRCPATH", "/dev/null");
  std::string repo = s / "repo";
  Sh("HGRCPATH=/dev/null hg -q init " + Quote(repo));
  WriteFile(repo + "/sub/a.txt", "a\n");
  Sh("cd " + Quote(repo) + " && ln -s .hg/hgrc hgrclink && ln -s .hg hgdir && ln -s sub sublink");
  Sh(Hg(repo) + "commit -A -m one");
  std::string url(base::TrimSpace(ShOut("cd " + Quote(repo) + " && HGRCPATH=/dev/null hg serve -d --pid-file " +
                                        Quote(s / "pid") + " -a 127.0.0.1 -p 0 --print-url")));
  ASSERT_EQ(url.rfind("http://", 0), 0u) << url;
  struct Stop {
    std::string pid;
    ~Stop() { Sh("kill $(cat " + Quote(pid) + ")"); }
  } stop{s / "pid"};
  const std::string base = "hg::http://alice:TOKEN-7f3a@127.0.0.1" + url.substr(url.rfind(':')) + "//";
  base::Error err = Fetch(base + "sublink", s / "plain");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "plain"), (std::map<std::string, std::string>{{"a.txt", "a\n"}}));
  int n = 0;
  for (const char* subdir : {"hgrclink", "hgdir", "hgdir/hgrc", ".hg", ".hg/hgrc"}) {
    SCOPED_TRACE(subdir);
    std::string dst = s / ("out-" + std::to_string(n++));
    err = Fetch(base + subdir, dst);
    ASSERT_TRUE(err) << (Exists(dst + "/config") || Exists(dst + "/hgrc") ? "the configuration was copied" : "copied");
    EXPECT_NE(err.Message().find("resolves into repository metadata"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("TOKEN-7f3a"), std::string::npos) << err.Message();
    EXPECT_TRUE(!Exists(dst) || fs::is_empty(dst)) << dst;
  }
}

// The same for Mercurial subrepositories: one named by a local path is not
// fetched, one relative to the (network) parent is.
TEST(HgGetterTest, SubrepositoriesNeverReachLocalRepositories) {
  Scratch s;
  ScopedEnv rc("HGRCPATH", "/dev/null");
  std::string secret = s / "secret";
  Sh("HGRCPATH=/dev/null hg -q init " + Quote(secret));
  WriteFile(secret + "/s.txt", "secret\n");
  Sh(Hg(secret) + "commit -A -m s");
  struct Case {
    std::string name, source;
    bool fetched;
  } cases[] = {
      {"path", secret, false},
      {"file", "file://" + secret, false},
      {"relative", "m", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string super = s / ("super-" + c.name);
    Sh("HGRCPATH=/dev/null hg -q init " + Quote(super));
    Sh(Hg(super) + "clone " + Quote(secret) + " m");
    WriteFile(super + "/.hgsub", "m = " + c.source + "\n");
    WriteFile(super + "/top", "top\n");
    Sh(Hg(super) + "add .hgsub top && " + Hg(super) + "commit -m super");
    std::string url(base::TrimSpace(ShOut("cd " + Quote(super) + " && HGRCPATH=/dev/null hg serve -S -d --pid-file " +
                                          Quote(s / ("pid-" + c.name)) + " -a 127.0.0.1 -p 0 --print-url")));
    ASSERT_EQ(url.rfind("http://", 0), 0u) << url;
    url = "http://127.0.0.1" + url.substr(url.rfind(':'));
    std::string dst = s / ("out-" + c.name);
    base::Error err = Fetch("hg::" + url, dst);
    if (c.fetched) {
      // The same repository named by a page.
      RawServer page([&](const RawRequest&) { return Answer(200, "", {"X-Gravelith-Get: hg::" + url}); });
      base::Error named = Fetch(page.URL() + "/", s / "named");
      EXPECT_FALSE(named) << named.Message();
      EXPECT_EQ(ReadFile(s / "named/m/s.txt"), "secret\n");
    }
    Sh("kill $(cat " + Quote(s / ("pid-" + c.name)) + ")");
    EXPECT_EQ(ReadFile(dst + "/top"), "top\n");
    EXPECT_EQ(Exists(dst + "/m/s.txt"), c.fetched);
    if (c.fetched) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("refused-local-subrepository-source"), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
}  // namespace sourcefetch
