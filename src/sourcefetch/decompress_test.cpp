/*
 * Runs the decompressors on real archives inside scratch directories and compares the unpacked
 * names, contents, modes and error messages with what is expected. Inputs come from shell commands
 * or from Python scripts that craft entries the usual tools would not write, so tar, zip, python3
 * and the compressors must be installed. A decompressor is fetched by format key and then called
 * with the destination, the source, a flag that is true to unpack into a directory and false to
 * produce one file, and the umask. The returned error tests true on failure, so ASSERT_FALSE on a
 * call means it must succeed. Each test has its own scratch directory and depends on no other
 * test.
 */
#include <gtest/gtest.h>

#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

// A small tree with nested directories, an empty file and a binary file.
void MakeTree(const std::string& root) {
  // The modes given below, 0600 and 0755, have no bits in common with the umask 022 used by the
  // callers, so they must come through unpacking unchanged.
  WriteFile(root + "/top.txt", "top\n");
  WriteFile(root + "/empty", "");
  WriteFile(root + "/dir/nested.txt", "nested\n", 0600);
  // The length 4 is needed because the literal starts with a NUL byte; built from the bare
  // pointer, the string would be empty. The long run of z makes the entry span many 512-byte tar
  // blocks.
  WriteFile(root + "/dir/deeper/bin", std::string("\x00\x01\xff\xfe", 4) + std::string(100000, 'z'), 0755);
}

// Runs python3 (Debian's) with a script that makes a hostile archive.
void Py(const std::string& script) {
  // Quoting turns the whole script, with its newlines and single quotes, into one shell argument.
  // Paths spliced into a script are still plain Python text, so they must not contain a quote or a
  // backslash.
  Sh("/usr/bin/python3 -c " + Quote(script));
}

// At most n bytes of the file at offset off.
std::string ReadAt(const std::string& path, int64_t off, size_t n) {
  // The buffer is cut to the count actually read, so a range that crosses the end of the file
  // gives a shorter string, and a file that cannot be opened gives an empty one.
  std::ifstream in(path, std::ios::binary);
  in.seekg(off);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Builds a new table on each call, so limits from one call never leak into another. The returned
// shared pointer keeps the decompressor alive after the temporary table is gone. A limit of 0
// means no limit, and a key missing from the table makes at() throw.
std::shared_ptr<Decompressor> Kind(const std::string& key, int64_t files = 0, int64_t size = 0) {
  return LimitedDecompressors(files, size).at(key);
}

// The short names are aliases: tgz and tar.gz must be the very same object, not two equal ones.
// The file-count limit reaches the tar kinds but stays 0 for gz, which yields a single file and
// has nothing to count.
TEST(DecompressTest, TableKeys) {
  auto t = LimitedDecompressors(3, 7);
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.push_back(k);
  // The vectors are compared in order, so a new key has to be added here at its sorted position.
  EXPECT_EQ(keys, (std::vector<std::string>{"bz2", "gz", "tar", "tar.bz2", "tar.gz", "tar.xz", "tar.zst", "tbz2",
                                             "tgz", "txz", "tzst", "xz", "zip", "zst"}));
  EXPECT_EQ(t["tgz"], t["tar.gz"]);
  auto tgz = std::dynamic_pointer_cast<ArchiveDecompressor>(t["tgz"]);
  EXPECT_EQ(tgz->FilesLimit, 3);
  EXPECT_EQ(tgz->FileSizeLimit, 7);
  EXPECT_EQ(std::dynamic_pointer_cast<ArchiveDecompressor>(t["gz"])->FilesLimit, 0);
}

// Archives made by Debian's own tools unpack to the tree they were made from.
TEST(DecompressTest, ArchivesFromStandardTools) {
  Scratch s;
  MakeTree(s / "tree");
  const std::string tree = Quote(s / "tree");
  // The output is called plain "archive" so that the key alone decides how it is read. The zip
  // command needs the extra mv because zip appends .zip to a name without an extension.
  struct Case {
    std::string key;
    std::string make;  // run in the scratch directory, writes "archive"
  } cases[] = {
      {"tar", "tar -C " + tree + " -cf archive ."},
      {"tar.gz", "tar -C " + tree + " -czf archive ."},
      {"tgz", "tar -C " + tree + " -cf - . | gzip -9 > archive"},
      {"tar.bz2", "tar -C " + tree + " -cjf archive ."},
      {"tar.xz", "tar -C " + tree + " -cJf archive ."},
      {"tar.zst", "tar -C " + tree + " --zstd -cf archive ."},
      {"tar", "tar -C " + tree + " --format=pax -cf archive ."},
      {"tar", "tar -C " + tree + " --format=gnu -cf archive ."},
      {"zip", "cd " + tree + " && zip -qr ../archive.zip . && mv ../archive.zip ../archive"},
  };
  // Taken once, before the loop, since the source tree stays the same while the archives made from
  // it change.
  auto want = Tree(s / "tree");
  for (const auto& c : cases) {
    std::error_code ec;
    // All cases reuse the same two names. A leftover output tree could hide an entry that the next
    // format fails to unpack. The error code overload keeps the first pass, where nothing exists
    // yet, from throwing.
    fs::remove_all(s / "out", ec);
    fs::remove(s / "archive", ec);
    Sh("cd " + Quote(s.path()) + " && " + c.make);
    base::Error err = Kind(c.key)->Decompress(s / "out", s / "archive", true, 022);
    ASSERT_FALSE(err) << c.make << ": " << err.Message();
    EXPECT_EQ(Tree(s / "out"), want) << c.make;
    // The tree comparison covers names and contents only, so modes are checked separately. With
    // umask 022, 0600 stays 0600 and 0755 stays 0755.
    EXPECT_EQ(Perm(s / "out/dir/nested.txt"), 0600) << c.make;
    EXPECT_EQ(Perm(s / "out/dir/deeper/bin"), 0755) << c.make;
  }
}

// Ordinary archives with links pointing anywhere (tar, zip -y) and with
// absolute names (tar -P) unpack: a link becomes a harmless regular file (an
// empty one from tar, one holding the target from zip) and an absolute name
// is written inside the destination.
TEST(DecompressTest, LinksAndAbsoluteNamesFromStandardTools) {
  Scratch s;
  WriteFile(s / "t/data.txt", "data\n");
  fs::create_directories(s / "t/d");
  // One link is absolute, one climbs out of the tree and one stays inside it; all three must be
  // treated alike, whatever they point to.
  fs::create_symlink("/etc/passwd", s / "t/abs-link");
  fs::create_symlink("../../outside", s / "t/d/up");
  fs::create_symlink("data.txt", s / "t/inside");
  WriteFile(s / "abs/file.txt", "absolute\n");
  const std::string t = Quote(s / "t");
  struct Case {
    std::string key, make;
  } cases[] = {
      {"tar", "tar -C " + t + " -cf archive ."},
      {"tar.gz", "tar -C " + t + " -czf archive ."},
      {"zip", "cd " + t + " && zip -qry ../archive.zip . && mv ../archive.zip ../archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    std::error_code ec;
    fs::remove_all(s / "out", ec);
    fs::remove(s / "archive", ec);
    Sh("cd " + Quote(s.path()) + " && " + c.make);
    base::Error err = Kind(c.key)->Decompress(s / "out", s / "archive", true, 022);
    ASSERT_FALSE(err) << err.Message();
    // The two formats keep a link's target in different places. Tar puts it in the header and
    // gives the entry no data, so the resulting file is empty; zip stores the target as the
    // entry's data, so the file holds that text.
    bool zip = c.key == "zip";
    std::map<std::string, std::string> want = {{"data.txt", "data\n"},
                                               {"d/", ""},
                                               {"abs-link", zip ? "/etc/passwd" : ""},
                                               {"d/up", zip ? "../../outside" : ""},
                                               {"inside", zip ? "data.txt" : ""}};
    // A directory appears in the map as a name with a trailing slash and empty contents.
    EXPECT_EQ(Tree(s / "out"), want);
    // Reading a file follows links, so the contents alone would not show that the entry is a
    // regular file. is_symlink looks at the name itself.
    EXPECT_FALSE(fs::is_symlink(s / "out/abs-link"));
  }
  // Without -P, tar would strip the leading slash and the archive would hold a relative name.
  Sh("tar -P -cf " + Quote(s / "abs.tar") + " " + Quote(s / "abs/file.txt") + " 2>/dev/null");
  base::Error err = Kind("tar")->Decompress(s / "out-abs", s / "abs.tar", true, 022);
  ASSERT_FALSE(err) << err.Message();
  // The entry's absolute path is appended to the destination, so /x/abs/file.txt unpacked into
  // /x/out-abs is found at /x/out-abs/x/abs/file.txt.
  EXPECT_EQ(ReadFile(s / "out-abs" + s / "abs/file.txt"), "absolute\n");
}

TEST(DecompressTest, SingleCompressedFiles) {
  Scratch s;
  std::string data;
  for (int i = 0; i < 5000; i++) data += "line " + std::to_string(i) + "\n";
  WriteFile(s / "f", data);
  struct Case {
    std::string key, tool;
  } cases[] = {{"gz", "gzip"}, {"bz2", "bzip2"}, {"xz", "xz"}, {"zst", "zstd -q"}};
  for (const auto& c : cases) {
    Sh("cd " + Quote(s.path()) + " && " + c.tool + " -c f > f." + c.key);
    // Nothing here creates "out", so the decompressor has to make missing parent directories of a
    // single-file destination too.
    base::Error err = Kind(c.key)->Decompress(s / ("out/" + c.key), s / ("f." + c.key), false, 022);
    ASSERT_FALSE(err) << c.key << ": " << err.Message();
    EXPECT_EQ(ReadFile(s / ("out/" + c.key)), data) << c.key;
    // 0622 less the umask.
    EXPECT_EQ(Perm(s / ("out/" + c.key)), 0600) << c.key;
    // Asking for a directory is an error for these kinds. The message names the compression, not
    // the key, so bz2 reports bzip2 and zst reports zstd.
    EXPECT_EQ(Kind(c.key)->Decompress(s / "x", s / ("f." + c.key), true, 0).Message(),
              (c.key == "gz"    ? "gzip"
               : c.key == "bz2" ? "bzip2"
               : c.key == "xz"  ? "xz"
                                : "zstd") +
                  std::string("-compressed files can only unarchive to a single file"));
  }
  // Every member of a multi-member gzip file is read.
  Sh("cd " + Quote(s.path()) + " && (printf one | gzip; printf two | gzip) > multi.gz");
  ASSERT_FALSE(Kind("gz")->Decompress(s / "multi", s / "multi.gz", false, 0));
  EXPECT_EQ(ReadFile(s / "multi"), "onetwo");
  // A byte limit cuts the output without an error.
  ASSERT_FALSE(Kind("gz", 0, 10)->Decompress(s / "cut", s / "f.gz", false, 0));
  EXPECT_EQ(ReadFile(s / "cut"), data.substr(0, 10));
  // Data that is not of the kind's compression is refused.
  EXPECT_EQ(Kind("tar.gz")->Decompress(s / "bad", s / "f.xz", true, 0).Message(),
            "Error opening a gzip reader for " + s / "f.xz" + ": gzip: invalid header");
  // rfind with position 0 returns 0 only if the message starts with this text. The rest of the
  // message is left open.
  EXPECT_EQ(Kind("tar.xz")->Decompress(s / "bad", s / "f.gz", true, 0).Message().rfind("Error opening an xz reader for ", 0),
            0u);
  EXPECT_FALSE(Kind("gz")->Decompress(s / "bad2", s / "f", false, 0).ok());
}

TEST(DecompressTest, TarLimitsModesAndEmptyArchives) {
  Scratch s;
  Py("import tarfile, io\n"
     "def add(t, name, data, mode=0o644):\n"
     "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; t.addfile(i, io.BytesIO(data))\n"
     "with tarfile.open('" + s / "two.tar" + "', 'w') as t:\n"
     "    add(t, 'a', b'123456'); add(t, 'b', b'abcdef')\n"
     "with tarfile.open('" + s / "three.tar" + "', 'w') as t:\n"
     "    add(t, 'a', b'1'); add(t, 'b', b'2'); add(t, 'c', b'3')\n"
     "with tarfile.open('" + s / "dirs.tar" + "', 'w') as t:\n"
     "    d = tarfile.TarInfo('only'); d.type = tarfile.DIRTYPE; t.addfile(d)\n"
     "with tarfile.open('" + s / "ro.tar" + "', 'w') as t:\n"
     "    d = tarfile.TarInfo('ro'); d.type = tarfile.DIRTYPE; d.mode = 0o555; t.addfile(d)\n"
     "    add(t, 'ro/f', b'x', 0o4755)\n"
     "    l = tarfile.TarInfo('ro/link'); l.type = tarfile.SYMTYPE; l.linkname = 'f'; l.mode = 0o640; t.addfile(l)\n");
  // The limit is inclusive: two entries pass under a limit of 2.
  EXPECT_FALSE(Kind("tar", 2)->Decompress(s / "o1", s / "two.tar", true, 0));
  EXPECT_EQ(Kind("tar", 2)->Decompress(s / "o2", s / "three.tar", true, 0).Message(),
            "tar archive contains too many files: 3 > 2");
  // Tar entries are counted as they are read, so the first two files are already on disk when the
  // third one fails the call. Callers can be left with a partial tree after an error.
  EXPECT_EQ(Tree(s / "o2"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // The byte limit applies to the running total. The first entry brings it to 6 and the second
  // would bring it to 12, over 10, so the second is refused whole instead of being cut at 4 bytes.
  EXPECT_EQ(Kind("tar", 0, 10)->Decompress(s / "o3", s / "two.tar", true, 0).Message(),
            "tar archive larger than limit: 10");
  EXPECT_EQ(Tree(s / "o3"), (std::map<std::string, std::string>{{"a", "123456"}}));
  // Directories do not count as content: an archive with nothing else is reported as empty,
  // although the directory has been created by then.
  EXPECT_EQ(Kind("tar")->Decompress(s / "o4", s / "dirs.tar", true, 0).Message(), "empty archive: " + s / "dirs.tar");
  EXPECT_TRUE(fs::is_directory(s / "o4/only"));
  // A read-only directory gets its mode after its files are written; set-id
  // bits are not applied; a link entry becomes an empty file.
  ASSERT_FALSE(Kind("tar")->Decompress(s / "o5", s / "ro.tar", true, 0));
  EXPECT_EQ(Perm(s / "o5/ro"), 0555);
  EXPECT_EQ(Perm(s / "o5/ro/f"), 0755);
  EXPECT_EQ(ReadFile(s / "o5/ro/f"), "x");
  // The empty file that replaces a link takes the mode recorded in the link's own header.
  EXPECT_EQ(Perm(s / "o5/ro/link"), 0640);
  EXPECT_EQ(ReadFile(s / "o5/ro/link"), "");
  // Single-file mode.
  EXPECT_EQ(Kind("tar")->Decompress(s / "one", s / "two.tar", false, 0).Message(),
            "expected a single file, got multiple: " + s / "two.tar");
  // Several files and no file at all give different messages in tar's single-file mode.
  EXPECT_EQ(Kind("tar")->Decompress(s / "one", s / "dirs.tar", false, 0).Message(),
            "expected a single file: " + s / "dirs.tar");
}

TEST(DecompressTest, ZipLimitsAndLinks) {
  Scratch s;
  Py("import zipfile\n"
     "with zipfile.ZipFile('" + s / "three.zip" + "', 'w') as z:\n"
     "    z.writestr('a', 'x'); z.writestr('b', 'y'); z.writestr('c', 'z')\n"
     "with zipfile.ZipFile('" + s / "link.zip" + "', 'w') as z:\n"
     "    i = zipfile.ZipInfo('dir/l'); i.create_system = 3; i.external_attr = (0o120777 << 16); z.writestr(i, 'target')\n");
  // In the script above, create_system 3 marks an entry as made on Unix, whose mode sits in the
  // upper 16 bits of external_attr; 0o120777 is the mode of a symbolic link.
  EXPECT_EQ(Kind("zip", 2)->Decompress(s / "o1", s / "three.zip", true, 0).Message(),
            "zip archive contains too many files: 3 > 2");
  // Refused before anything is written.
  EXPECT_TRUE(!Exists(s / "o1/a"));
  // Zip uses this one message even when there are too many entries, where tar says that it got
  // multiple files.
  EXPECT_EQ(Kind("zip")->Decompress(s / "one", s / "three.zip", false, 0).Message(),
            "expected a single file: " + s / "three.zip");
  // No single entry breaks this limit. Each holds one byte, and only the sum of three exceeds 2.
  EXPECT_EQ(Kind("zip", 0, 2)->Decompress(s / "o2", s / "three.zip", true, 0).Message(),
            "zip archive larger than limit: 2");
  ASSERT_FALSE(Kind("zip")->Decompress(s / "o3", s / "link.zip", true, 0));
  EXPECT_EQ(ReadFile(s / "o3/dir/l"), "target");
  EXPECT_FALSE(fs::is_symlink(s / "o3/dir/l"));
}

TEST(DecompressTest, EmptyInputs) {
  Scratch s;
  Sh("cd " + Quote(s.path()) + " && tar -cf e.tar -T /dev/null && tar -czf e.tgz -T /dev/null && : > zero"
     " && printf '' | gzip > e.gz && /usr/bin/python3 -c \"import zipfile; zipfile.ZipFile('e.zip', 'w').close()\"");
  // These archives are well formed but have no entries, which is a different case from the
  // zero-byte file used further down.
  EXPECT_EQ(Kind("tar")->Decompress(s / "o1", s / "e.tar", true, 0).Message(), "empty archive: " + s / "e.tar");
  EXPECT_EQ(Kind("tgz")->Decompress(s / "o2", s / "e.tgz", true, 0).Message(), "empty archive: " + s / "e.tgz");
  EXPECT_EQ(Kind("zip")->Decompress(s / "o3", s / "e.zip", true, 0).Message(), "empty archive: " + s / "e.zip");
  // A zero-byte file is not accepted as a tar archive. Only the failure is checked here, not its
  // wording.
  EXPECT_TRUE(Kind("tar")->Decompress(s / "o4", s / "zero", true, 0));
  EXPECT_EQ(Kind("tgz")->Decompress(s / "o5", s / "zero", true, 0).Message(),
            "Error opening a gzip reader for " + s / "zero" + ": unexpected EOF");
  // Compressed empty data is a valid result for a single file, unlike an archive without entries.
  // The second call, after the stream operator, runs only if the assertion fails, to fetch the
  // message.
  ASSERT_FALSE(Kind("gz")->Decompress(s / "o6", s / "e.gz", false, 0)) << Kind("gz")->Decompress(s / "o6", s / "e.gz", false, 0).Message();
  EXPECT_EQ(ReadFile(s / "o6"), "");
  // A gzip stream that holds no tar archive is the archive reader's complaint, not the stream's.
  Sh("cd " + Quote(s.path()) + " && printf 'not a tar' | gzip > nottar.gz");
  base::Error err = Kind("tar.gz")->Decompress(s / "o7", s / "nottar.gz", true, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("Error opening a gzip reader"), std::string::npos) << err.Message();
}

// GNU sparse files from Debian's tar, in the GNU and the pax header forms
// (sparse versions 0.0, 0.1 and 1.0), unpack with their holes as holes: the
// file has its full size and content but takes only the disk its data needs.
// A byte limit counts the size an entry expands to, and no entry may expand
// beyond the size its header declares.
TEST(DecompressTest, SparseTarEntries) {
  Scratch s;
  constexpr int64_t kSize = 64 << 20, kMiddle = 32 << 20;
  // Truncating to 32 MiB before appending leaves a hole between "head" at offset 0 and "middle" at
  // 32 MiB; truncating again to 64 MiB leaves a second hole that runs to the end of the file. The
  // small file follows in each archive to show that reading continues correctly after a sparse
  // entry.
  Sh("cd " + Quote(s.path()) + " && mkdir t && printf head > t/sparse && truncate -s 32M t/sparse && printf middle >> t/sparse"
     " && truncate -s " + std::to_string(kSize) + " t/sparse && printf small > t/small"
     " && tar -C t --sparse --format=gnu -cf gnu.tar sparse small"
     " && for v in 0.0 0.1 1.0; do tar -C t --sparse --format=pax --sparse-version=$v -cf pax$v.tar sparse small; done");
  for (const char* name : {"gnu.tar", "pax0.0.tar", "pax0.1.tar", "pax1.0.tar"}) {
    std::string out = s / (std::string("out-") + name);
    base::Error err = Kind("tar")->Decompress(out, s / name, true, 0);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    struct stat st;
    ASSERT_EQ(::stat((out + "/sparse").c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, kSize) << name;
    // st_blocks counts units of 512 bytes. The file may occupy less than 1 MiB, while zeros
    // written out in full would take about 64 MiB.
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20) << name << ": holes were written as data";
    EXPECT_EQ(ReadAt(out + "/sparse", 0, 8), std::string("head\0\0\0\0", 8)) << name;
    // Two zero bytes, the six letters of "middle" and two more zero bytes make the ten requested,
    // so both edges of the data are checked. The explicit length keeps the NUL bytes in the
    // expected string.
    EXPECT_EQ(ReadAt(out + "/sparse", kMiddle - 2, 10), std::string("\0\0middle\0\0", 10)) << name;
    // Four bytes are requested two bytes before the end and only two come back, so the file does
    // not run past its declared size.
    EXPECT_EQ(ReadAt(out + "/sparse", kSize - 2, 4), std::string(2, '\0')) << name;
    EXPECT_EQ(ReadFile(out + "/small"), "small") << name;
  }
  // The limit sees the 64 MiB the entry expands to, not the few bytes the archive holds.
  base::Error err = Kind("tar", 0, 1 << 20)->Decompress(s / "limited", s / "gnu.tar", true, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tar archive larger than limit: 1048576");

  // A header that declares 10 bytes for an entry whose map places data 32 MiB in.
  Py("import sys\n"
     "S = " + Quote(s.path()) + "\n"
     "d = bytearray(open(S + '/gnu.tar', 'rb').read())\n"
     "h = d[:512]\n"
     "h[483:495] = b'%011o\\0' % 10\n"
     "h[148:156] = b' ' * 8\n"
     "h[148:156] = b'%06o\\0 ' % sum(h)\n"
     "d[:512] = h\n"
     "open(S + '/lie.tar', 'wb').write(d)\n");
  // The script overwrites the real-size field of the GNU sparse header with 10 in octal. It then
  // recomputes the header checksum, which is defined with its own eight bytes taken as spaces;
  // with a stale checksum the header would be rejected before the size mattered.
  err = Kind("tar")->Decompress(s / "lie", s / "lie.tar", true, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tar archive entry sparse holds more data than its header declares");
  struct stat st;
  ASSERT_EQ(::stat((s / "lie/sparse").c_str(), &st), 0);
  // The partial file may remain after the error, but it must not have been extended to the offsets
  // named in the map.
  EXPECT_LE(st.st_size, 10);
}

// The permissions of a zip entry follow from the system that made it.
TEST(DecompressTest, ZipModesByMaker) {
  Scratch s;
  Py("import zipfile\n"
     "def add(z, name, system, attrs):\n"
     "    i = zipfile.ZipInfo(name); i.create_system = system; i.external_attr = attrs; z.writestr(i, 'x')\n"
     "with zipfile.ZipFile('" + s / "m.zip" + "', 'w') as z:\n"
     "    add(z, 'unix', 3, (0o100751 << 16))\n"
     "    add(z, 'mac', 19, (0o100604 << 16))\n"
     "    add(z, 'dos', 0, 0x20)\n"
     "    add(z, 'dos-ro', 0, 0x01)\n"
     "    add(z, 'ntfs', 11, 0)\n"
     "    add(z, 'vfat', 14, 0x01)\n"
     "    add(z, 'other', 5, 0xffffffff)\n");
  ASSERT_FALSE(Kind("zip")->Decompress(s / "o", s / "m.zip", true, 0));
  // For unix and mac the mode is read from the upper 16 bits, so 0o100751 gives 0751. For dos,
  // ntfs and vfat only the read-only bit 0x01 matters: 0444 if set, 0666 if not. Another maker
  // gets 0 even with all attribute bits set. The umask is 0, so these values arrive unmasked.
  std::map<std::string, int> want = {{"unix", 0751}, {"mac", 0604},  {"dos", 0666}, {"dos-ro", 0444},
                                     {"ntfs", 0666}, {"vfat", 0444}, {"other", 0}};
  for (const auto& [name, perm] : want) EXPECT_EQ(Perm(s / ("o/" + name)), perm) << name;
}

// Hostile archives: nothing may be written outside the destination.
TEST(DecompressTest, HostileArchivesAreRefused) {
  Scratch s;
  const std::string outside = s / "outside";
  // This directory lies beside the destinations, so "../outside/evil" from any of them would reach
  // it. It exists from the start so that a write could succeed and be noticed, and it must still
  // be empty after each case.
  fs::create_directories(outside);
  Py("import tarfile, zipfile, io, struct\n"
     "def add(t, name, data):\n"
     "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
     "def link(t, name, target):\n"
     "    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)\n"
     "S = '" + s.path() + "'\n"
     "with tarfile.open(S + '/slip.tar', 'w') as t: add(t, 'ok', b'1'); add(t, '../outside/evil', b'x')\n"
     "with tarfile.open(S + '/slip2.tar.gz', 'w:gz') as t: add(t, 'a/../../outside/evil', b'x')\n"
     "with tarfile.open(S + '/abs.tar', 'w') as t: add(t, S + '/outside/evil', b'x')\n"
     "with tarfile.open(S + '/link.tar', 'w') as t: link(t, 'etc', S + '/outside'); add(t, 'etc/evil', b'x')\n"
     "with tarfile.open(S + '/etc.tar', 'w') as t: link(t, 'etc', '/etc'); add(t, 'etc/sourcefetch-test-evil', b'x')\n"
     "with tarfile.open(S + '/rellink.tar', 'w') as t: link(t, 'd/up', '../../outside'); add(t, 'd/up/evil', b'x')\n"
     "with tarfile.open(S + '/through.tar', 'w') as t: add(t, 'pre/evil', b'x')\n"
     "with tarfile.open(S + '/many.tar', 'w') as t:\n"
     "    [add(t, 'f%d' % i, b'x') for i in range(50)]\n"
     "with zipfile.ZipFile(S + '/slip.zip', 'w') as z: z.writestr('../outside/evil', 'x')\n"
     "with zipfile.ZipFile(S + '/abs.zip', 'w') as z: z.writestr(zipfile.ZipInfo(S + '/outside/evil'), 'x')\n"
     "with zipfile.ZipFile(S + '/zlinked.zip', 'w') as z:\n"
     "    i = zipfile.ZipInfo('etc'); i.create_system = 3; i.external_attr = (0o120777 << 16); z.writestr(i, S + '/outside')\n"
     "    z.writestr('etc/evil', 'x')\n"
     "# A zip whose entry holds far more data than its headers declare.\n"
     "with zipfile.ZipFile(S + '/lie.zip', 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('big', b'A' * 100000)\n"
     "b = bytearray(open(S + '/lie.zip', 'rb').read())\n"
     "for sig, off in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
     "    p = b.find(sig); struct.pack_into('<I', b, p + off, 10)\n"
     "open(S + '/lie.zip', 'wb').write(b)\n"
     "# A tar whose entry declares more data than the archive holds.\n"
     "with tarfile.open(S + '/short.tar', 'w') as t: add(t, 'big', b'B' * 100000)\n"
     "open(S + '/short.tar', 'r+b').truncate(5000)\n");
  // A link planted in the destination beforehand is not followed.
  fs::create_directories(s / "planted");
  fs::create_directory_symlink(outside, s / "planted/pre");

  // err is the start of the expected message, and files is the entry limit, 0 for none. In lie.zip
  // both size fields say 10 although the data inflates to 100000 bytes; short.tar declares 100000
  // bytes but is cut off at 5000.
  struct Case {
    std::string archive, key, dst, err;
    int64_t files = 0;
  } cases[] = {
      {"slip.tar", "tar", "d1", "entry contains '..': ../outside/evil"},
      {"slip2.tar.gz", "tar.gz", "d2", "entry contains '..': a/../../outside/evil"},
      // A link becomes a plain file: nothing can be written through it.
      {"link.tar", "tar", "d4", "refusing to unpack etc/evil: etc is not a directory inside the destination"},
      {"etc.tar", "tar", "d12", "refusing to unpack etc/sourcefetch-test-evil: etc is not a directory inside"},
      {"rellink.tar", "tar", "d5", "refusing to unpack d/up/evil: d/up is not a directory inside the destination"},
      {"through.tar", "tar", "planted", "refusing to unpack pre/evil: pre is not a directory inside the destination"},
      {"many.tar", "tar", "d6", "tar archive contains too many files: 11 > 10", 10},
      {"slip.zip", "zip", "d7", "entry contains '..': ../outside/evil"},
      {"zlinked.zip", "zip", "d9", "refusing to unpack etc/evil: etc is not a directory inside the destination"},
      {"lie.zip", "zip", "d10", "ZIP uncompressed data is wrong size"},
      {"short.tar", "tar", "d11", "Truncated tar archive"},
  };
  for (const auto& c : cases) {
    // Each case unpacks into its own directory, apart from the planted one prepared above.
    // many.tar holds 50 entries, yet the message says 11 > 10 because tar stops at the first entry
    // over the limit.
    base::Error err = Kind(c.key, c.files)->Decompress(s / c.dst, s / c.archive, true, 0);
    ASSERT_TRUE(err) << c.archive;
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << c.archive << ": " << err.Message();
    }
    EXPECT_TRUE(fs::is_empty(outside)) << c.archive;
  }
  // The etc.tar link points at the real /etc, which the check on the outside directory does not
  // cover.
  EXPECT_FALSE(Exists("/etc/sourcefetch-test-evil"));
  // Absolute names land inside the destination.
  for (const auto& [archive, key] : {std::pair<std::string, std::string>{"abs.tar", "tar"}, {"abs.zip", "zip"}}) {
    base::Error err = Kind(key)->Decompress(s / ("abs-" + key), s / archive, true, 0);
    ASSERT_FALSE(err) << archive << ": " << err.Message();
    // The whole absolute name is recreated below the destination, including the scratch
    // directory's own path.
    EXPECT_EQ(ReadFile(s / ("abs-" + key) + outside + "/evil"), "x") << archive;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // The lying entry did not grow past what its header declared.
  EXPECT_LE(fs::exists(s / "d10/big") ? fs::file_size(s / "d10/big") : 0u, 10u);
  // In single-file mode the name is not used at all.
  EXPECT_FALSE(Kind("tar.gz")->Decompress(s / "single", s / "slip2.tar.gz", false, 0));
  // The same archive fails in directory mode because of its name; here its data goes to the path
  // the caller chose.
  EXPECT_EQ(ReadFile(s / "single"), "x");
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace sourcefetch
