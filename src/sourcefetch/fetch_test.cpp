#include <gtest/gtest.h>

#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

// A getter that records what it is asked and writes a fixed file or tree.
class RecordingGetter : public GetterBase {
 public:
  explicit RecordingGetter(sourcefetch::ClientMode mode = ModeFile) : mode_(mode) {}
  base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL&) override { return mode_; }
  base::Error Get(const std::string& dst, const neturl::URL& u) override {
    urls.push_back(u.String());
    fs::create_directories(dst);
    WriteFile(dst + "/from-get", "tree");
    return nullptr;
  }
  base::Error GetFile(const std::string& dst, const neturl::URL& u) override {
    urls.push_back(u.String());
    dsts.push_back(dst);
    if (!file_source.empty()) {
      fs::create_directories(fs::path(dst).parent_path());
      fs::copy_file(file_source, dst, fs::copy_options::overwrite_existing);
      return nullptr;
    }
    WriteFile(dst, "file");
    return nullptr;
  }
  std::vector<std::string> urls, dsts;
  std::string file_source;

 private:
  sourcefetch::ClientMode mode_;
};

TEST(FetchTest, LocalDirectoryWithSubdirectory) {
  Scratch s;
  WriteFile(s / "repo/modules/app/main.tf", "app");
  WriteFile(s / "repo/modules/app/lib/x", "x");
  WriteFile(s / "repo/other/y", "y");
  WriteFile(s / "dst/stale", "old");
  Client c;
  c.Src = "./repo//modules/app";
  c.Pwd = s.path();
  c.Dst = s / "dst";
  c.Mode = ModeDir;
  base::Error err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  // The destination is emptied first and gets only the subdirectory, as real files.
  EXPECT_EQ(Tree(s / "dst"), (std::map<std::string, std::string>{{"lib/", ""}, {"lib/x", "x"}, {"main.tf", "app"}}));
  EXPECT_FALSE(fs::is_symlink(s / "dst/main.tf"));

  // A subdirectory that cleans to a name inside is fine, one that climbs out is not.
  c.Src = "./repo//modules/../other";
  ASSERT_FALSE(c.Get()) << c.Get().Message();
  EXPECT_EQ(Tree(s / "dst"), (std::map<std::string, std::string>{{"y", "y"}}));
  c.Src = "./repo//modules/../../x";
  EXPECT_EQ(c.Get().Message(), "subdirectory component contain path traversal out of the repository");
  // Glob patterns pick exactly one path.
  c.Src = "./repo//mod*/ap[p]";
  ASSERT_FALSE(c.Get());
  EXPECT_TRUE(Exists(s / "dst/main.tf"));
  c.Src = "./repo//*";
  EXPECT_EQ(c.Get().Message(), "subdir \"*\" matches multiple paths");
  c.Src = "./repo//nothing";
  EXPECT_EQ(c.Get().Message(), "subdir \"nothing\" not found");
}

TEST(FetchTest, DirectoryWithoutSubdirectoryIsLinked) {
  Scratch s;
  WriteFile(s / "repo/a", "a");
  Client c;
  c.Src = s / "repo";
  c.Dst = s / "out/dst";
  c.Dir = true;
  ASSERT_FALSE(c.Get());
  EXPECT_TRUE(fs::is_symlink(s / "out/dst"));
  EXPECT_EQ(ReadFile(s / "out/dst/a"), "a");
  // Fetching again replaces the link; a real directory in the way is refused.
  ASSERT_FALSE(c.Get());
  fs::create_directories(s / "busy");
  c.Dst = s / "busy";
  EXPECT_EQ(c.Get().Message(), "error downloading 'file://" + s / "repo" + "': destination exists and is not a symlink");
}

TEST(FetchTest, LocalTarGzWithChecksum) {
  Scratch s;
  WriteFile(s / "tree/app/main.tf", "main");
  WriteFile(s / "tree/README", "readme");
  Sh("tar -C " + Quote(s / "tree") + " -czf " + Quote(s / "pkg.tar.gz") + " .");
  std::string sha = ShOut("sha256sum " + Quote(s / "pkg.tar.gz")).substr(0, 64);

  Client c;
  c.Src = s / "pkg.tar.gz" + "?checksum=sha256:" + sha;
  c.Dst = s / "out";
  c.Mode = ModeDir;
  base::Error err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(s / "out"), Tree(s / "tree"));

  // With a subdirectory, only that part of the unpacked tree.
  c.Src = s / "pkg.tar.gz" + "//app?checksum=sha256:" + sha;
  c.Dst = s / "out2";
  ASSERT_FALSE(c.Get()) << c.Get().Message();
  EXPECT_EQ(Tree(s / "out2"), (std::map<std::string, std::string>{{"main.tf", "main"}}));

  // A wrong checksum unpacks nothing.
  c.Src = s / "pkg.tar.gz" + "?checksum=sha256:" + std::string(64, '0');
  c.Dst = s / "out3";
  EXPECT_TRUE(base::As<ChecksumError>(c.Get()));
  EXPECT_FALSE(Exists(s / "out3"));

  // archive=false fetches the directory way instead (and the file getter wants a directory).
  c.Src = s / "pkg.tar.gz" + "?archive=false";
  c.Dst = s / "out4";
  EXPECT_EQ(c.Get().Message(), "error downloading 'file://" + s / "pkg.tar.gz" + "': source path must be a directory");

  // An archive key from the query, for a name without a suffix.
  fs::copy_file(s / "pkg.tar.gz", s / "blob");
  c.Src = s / "blob" + "?archive=tgz";
  c.Dst = s / "out5";
  ASSERT_FALSE(c.Get());
  EXPECT_EQ(Tree(s / "out5"), Tree(s / "tree"));

  // A file fetch of an archive unpacks one file.
  Sh("printf hello | gzip > " + Quote(s / "hello.txt.gz"));
  Client f;
  f.Src = s / "hello.txt.gz";
  f.Dst = s / "hello.txt";
  ASSERT_FALSE(f.Get());
  EXPECT_EQ(ReadFile(s / "hello.txt"), "hello");
}

TEST(FetchTest, CopyVersusSymlink) {
  Scratch s;
  WriteFile(s / "src/file.txt", "content", 0640);
  fs::create_symlink(s / "src/file.txt", s / "src/link.txt");

  // The default file getter links the file into place.
  Client linked;
  linked.Src = s / "src/file.txt";
  linked.Dst = s / "linked.txt";
  ASSERT_FALSE(linked.Get());
  EXPECT_TRUE(fs::is_symlink(s / "linked.txt"));
  EXPECT_EQ(fs::read_symlink(s / "linked.txt"), s / "src/file.txt");

  // A copying file getter writes a real file with the source's mode less the umask.
  auto copying = std::make_shared<FileGetter>(true);
  Client copied;
  copied.Src = s / "src/file.txt";
  copied.Dst = s / "copied.txt";
  copied.Umask = 027;
  copied.Getters = GetterTable{{"file", copying}};
  ASSERT_FALSE(copied.Get());
  EXPECT_FALSE(fs::is_symlink(s / "copied.txt"));
  EXPECT_EQ(ReadFile(s / "copied.txt"), "content");
  EXPECT_EQ(Perm(s / "copied.txt"), 0640);

  // Copying a link copies its target's bytes, unless links are disabled.
  copied.Src = s / "src/link.txt";
  copied.Dst = s / "copied-link.txt";
  ASSERT_FALSE(copied.Get());
  EXPECT_EQ(ReadFile(s / "copied-link.txt"), "content");
  copied.DisableSymlinks = true;
  copied.Dst = s / "refused.txt";
  EXPECT_EQ(copied.Get(), ErrSymlinkCopyDisabled);

  // WithGetters brings the same table as an option.
  Client opt;
  opt.Src = s / "src/file.txt";
  opt.Dst = s / "opt.txt";
  opt.Options = {WithGetters(GetterTable{{"file", copying}})};
  ASSERT_FALSE(opt.Get());
  EXPECT_FALSE(fs::is_symlink(s / "opt.txt"));
}

TEST(FetchTest, SubdirectoryCopyKeepsLinksInsideAndRefusesOthers) {
  Scratch s;
  WriteFile(s / "secret", "secret");
  WriteFile(s / "repo/sub/a", "a");
  WriteFile(s / "repo/LICENSE", "license", 0640);
  WriteFile(s / "repo/other/x", "x");
  fs::create_symlink("a", s / "repo/sub/inside");
  Client c;
  c.Src = s / "repo" + "//sub";
  c.Dst = s / "dst";
  c.Mode = ModeDir;
  ASSERT_FALSE(c.Get()) << c.Get().Message();
  EXPECT_EQ(fs::read_symlink(s / "dst/inside"), "a");

  // Links are refused altogether when disabled, by the same error value.
  c.DisableSymlinks = true;
  EXPECT_EQ(c.Get(), ErrSymlinkCopyDisabled);
  c.DisableSymlinks = false;

  // A link to a file elsewhere in the fetched tree brings a copy of that
  // file; one to a directory there cannot be copied as a file.
  fs::create_symlink("../LICENSE", s / "repo/sub/LICENSE");
  ASSERT_FALSE(c.Get()) << c.Get().Message();
  EXPECT_FALSE(fs::is_symlink(s / "dst/LICENSE"));
  EXPECT_EQ(ReadFile(s / "dst/LICENSE"), "license");
  EXPECT_EQ(Perm(s / "dst/LICENSE"), 0640);
  fs::create_symlink("../other", s / "repo/sub/other");
  EXPECT_EQ(c.Get().Message(), "symbolic link " + s / "repo/sub/other" +
                                   " points at ../other outside the copied tree, which is not a regular file");
  fs::remove(s / "repo/sub/other");
  fs::create_symlink("../missing", s / "repo/sub/dangling");
  EXPECT_EQ(c.Get().Message(), "symbolic link " + s / "repo/sub/dangling" + " points at ../missing, which does not exist");
  fs::remove(s / "repo/sub/dangling");

  // Links out of the fetched tree are refused, by name or by climbing.
  struct Case {
    std::string name, target;
  } cases[] = {{"out", s / "secret"}, {"up", "../../secret"}, {"deep/up", "../../../secret"}};
  for (const Case& k : cases) {
    fs::create_directories(fs::path(s / "repo/sub/" + k.name).parent_path());
    fs::create_symlink(k.target, s / "repo/sub/" + k.name);
    EXPECT_EQ(c.Get().Message(),
              "symbolic link " + s / "repo/sub/" + k.name + " points outside the fetched tree (" + k.target + ")");
    EXPECT_FALSE(Exists(s / "dst/" + k.name)) << k.name;
    fs::remove(s / "repo/sub/" + k.name);
  }

  // A subdirectory that is a link out of the tree is refused.
  fs::create_directories(s / "elsewhere");
  WriteFile(s / "elsewhere/f", "f");
  fs::create_directory_symlink(s / "elsewhere", s / "repo/escape");
  c.Src = s / "repo" + "//escape";
  EXPECT_EQ(c.Get().Message(), "subdir \"escape\" resolves outside the fetched tree");
}

TEST(FetchTest, GetterChoiceQueryAndFileNames) {
  Scratch s;
  auto rec = std::make_shared<RecordingGetter>();
  Client c;
  c.Getters = GetterTable{{"https", rec}, {"rec", rec}};
  c.Src = "https://example.com/dir/pkg.bin?b=2&a=1&checksum=&archive=zip2";
  c.Dst = s / "one";
  // "zip2" is not a table key: nothing is unpacked, the key leaves the query.
  ASSERT_FALSE(c.Get()) << c.Get().Message();
  ASSERT_EQ(rec->urls.size(), 1u);
  EXPECT_EQ(rec->urls[0], "https://example.com/dir/pkg.bin?a=1&b=2");

  // A forced getter wins over the scheme.
  c.Src = "rec::http://example.com/x";
  ASSERT_FALSE(c.Get());
  EXPECT_EQ(rec->urls.back(), "http://example.com/x");
  c.Src = "foo::https://example.com/x";
  EXPECT_EQ(c.Get().Message(), "download not supported for scheme 'foo'");
  Client def;
  def.Src = "ftp://example.com/x";
  def.Dst = s / "none";
  EXPECT_EQ(def.Get().Message(), "download not supported for scheme 'ftp'");

  // In ModeAny a file lands under its own or the query's name inside Dst.
  c.Mode = ModeAny;
  c.Src = "https://example.com/dir/pkg.bin?filename=out.bin&z=1";
  c.Dst = s / "any";
  ASSERT_FALSE(c.Get());
  EXPECT_EQ(rec->dsts.back(), s / "any/out.bin");
  EXPECT_EQ(rec->urls.back(), "https://example.com/dir/pkg.bin?z=1");
  c.Src = "https://example.com/dir/pkg.bin";
  ASSERT_FALSE(c.Get());
  EXPECT_EQ(rec->dsts.back(), s / "any/pkg.bin");
  c.Src = "https://example.com/dir/pkg.bin?filename=../x";
  EXPECT_EQ(c.Get().Message(), "filename query parameter contain path traversal");

  // A directory getter answer in ModeAny runs the directory download.
  auto dirs = std::make_shared<RecordingGetter>(ModeDir);
  Client d;
  d.Getters = GetterTable{{"https", dirs}};
  d.Mode = ModeAny;
  d.Src = "https://example.com/tree";
  d.Dst = s / "tree";
  ASSERT_FALSE(d.Get());
  EXPECT_EQ(ReadFile(s / "tree/from-get"), "tree");
}

TEST(FetchTest, ArchiveDownloadsAreNeverSkippedAndUnpackByKey) {
  Scratch s;
  WriteFile(s / "content/f", "f");
  Sh("cd " + Quote(s / "content") + " && zip -q ../a.zip f");
  auto rec = std::make_shared<RecordingGetter>();
  rec->file_source = s / "a.zip";
  Client c;
  c.Getters = GetterTable{{"https", rec}};
  c.Src = "https://example.com/download?archive=zip";
  c.Dst = s / "out";
  c.Mode = ModeDir;
  ASSERT_FALSE(c.Get()) << c.Get().Message();
  EXPECT_EQ(ReadFile(s / "out/f"), "f");
  EXPECT_EQ(rec->urls.back(), "https://example.com/download");
  // The archive went to a temporary directory that is gone again.
  EXPECT_FALSE(Exists(rec->dsts.back()));
  EXPECT_FALSE(Exists(fs::path(rec->dsts.back()).parent_path()));
}

TEST(FetchTest, NamesWithSpacesAndUmask) {
  Scratch s;
  WriteFile(s / "my dir/my file.txt", "spaced");
  Sh("cd " + Quote(s / "my dir") + " && tar -czf ../t.tgz 'my file.txt'");
  auto copying = std::make_shared<FileGetter>(true);
  Client c;
  c.Getters = GetterTable{{"file", copying}};
  c.Src = s / "my dir/my file.txt";
  c.Dst = s / "out/new/f.txt";
  c.Umask = 077;
  ASSERT_FALSE(c.Get()) << c.Get().Message();
  EXPECT_EQ(ReadFile(s / "out/new/f.txt"), "spaced");
  EXPECT_EQ(Perm(s / "out/new"), 0700);
  EXPECT_EQ(Perm(s / "out/new/f.txt"), 0600);
  Client t;
  t.Src = s / "t.tgz";
  t.Dst = s / "unpacked";
  t.Dir = true;
  t.Umask = 027;
  ASSERT_FALSE(t.Get()) << t.Get().Message();
  EXPECT_EQ(ReadFile(s / "unpacked/my file.txt"), "spaced");
  EXPECT_EQ(Perm(s / "unpacked/my file.txt"), 0640);
  EXPECT_EQ(Perm(s / "unpacked"), 0750);
}

TEST(FetchTest, SingleFileWithSubdirectoryIsRefused) {
  Scratch s;
  WriteFile(s / "f.txt", "f");
  Client c;
  c.Src = s / "f.txt" + "//sub";
  c.Dst = s / "out";
  EXPECT_EQ(c.Get().Message(), "subdirectory \"sub\" cannot be taken from a single-file download");
  EXPECT_FALSE(Exists(s / "out"));
}

TEST(FetchTest, CancelledContextStopsTheFetch) {
  Scratch s;
  WriteFile(s / "f.txt", std::string(1 << 20, 'x'));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Client c;
  c.Ctx = ctx;
  c.Src = s / "f.txt";
  c.Dst = s / "out";
  EXPECT_EQ(c.Get(), base::ErrCanceled);
  // The copy itself checks the context before every read.
  base::StringReader r("data");
  base::StringWriter w;
  EXPECT_EQ(Copy(ctx, w, r).error(), base::ErrCanceled);
  EXPECT_EQ(w.str(), "");
}

TEST(FetchTest, RemovalRefusesRootAndHome) {
  for (std::string p : {std::string(""), std::string("/"), std::string("//"), std::string("/."),
                        std::string(std::getenv("HOME") ? std::getenv("HOME") : "/")}) {
    EXPECT_TRUE(RemoveAll(p)) << p;
  }
  Scratch s;
  WriteFile(s / "d/e/f", "f");
  EXPECT_FALSE(RemoveAll(s / "d"));
  EXPECT_FALSE(Exists(s / "d"));
}

// A fetched tree nested deeper than the descriptor limit allows open at once
// (2000 levels, about as deep as a path can name) is copied and cleaned up
// all the same: the copy walks it without a call per level, nothing stays in
// the temporary directory it was unpacked into, and a later fetch replaces
// the copied subdirectory.
TEST(FetchTest, DeepTreesAreCleanedUpWithinTheDescriptorLimit) {
  Scratch s;
  std::string name;
  for (int i = 0; i < 2000; i++) name += "a/";
  name += "f";
  Sh("mkdir " + Quote(s / "tree") + " && cd " + Quote(s / "tree") + " && mkdir -p " + name.substr(0, name.size() - 2) +
     " && printf deep > " + name + " && tar --format=pax --no-recursion -cf ../deep.tar " + name);
  fs::create_directories(s / "tmp");
  ScopedEnv tmpdir("TMPDIR", (s / "tmp").c_str());
  Client c;
  c.Src = "file://" + s / "deep.tar" + "//a";
  c.Dst = s / "dst";
  c.Mode = ModeDir;
  {
    ScopedFdLimit limit(256);
    for (int round = 0; round < 2; round++) {
      base::Error err = c.Get();
      ASSERT_FALSE(err) << round << ": " << err.Message();
      EXPECT_TRUE(fs::is_empty(s / "tmp")) << round;
    }
  }
  EXPECT_EQ(ReadFile(s / "dst/" + name.substr(2)), "deep");
}

TEST(FetchTest, CopyReaderLimit) {
  Scratch s;
  base::StringReader r(std::string(20, 'a'));
  ASSERT_FALSE(copyReader(s / "f", r, 0666, 022, 10));
  EXPECT_EQ(ReadFile(s / "f"), std::string(10, 'a'));
  EXPECT_EQ(Perm(s / "f"), 0644);
}

}  // namespace
}  // namespace sourcefetch
