/*
 * Tests checksum handling at two levels: the functions that turn a digest string or a
 * checksum-file line into a FileChecksum, and whole fetches through Client::Get with a checksum
 * query parameter. Expected digests come from the system's md5sum, sha1sum, sha256sum and
 * sha512sum, run through a shell, so those tools must be installed, as must gzip for the
 * compressed case. Tests that touch files build their own Scratch tree and use paths in it as
 * sources, so no network is needed. Many failures are judged by message text, so rewording an
 * error breaks tests here.
 */
#include <gtest/gtest.h>

#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

const std::string kData = "the quick brown fox\n";

// The tools print the digest, a space and then the file name, so the text before the first space
// is the digest. Output without a space is returned whole.
std::string Digest(const std::string& tool, const std::string& file) {
  std::string out = ShOut(tool + " " + Quote(file));
  return out.substr(0, out.find(' '));
}

// The number of digits alone selects the algorithm: 64 hex digits are 32 bytes and give sha256,
// while 30 digits decode well but fit no algorithm. "abc" and "zz" fail earlier, in the hex
// decoding.
TEST(ChecksumTest, AlgorithmFollowsFromLength) {
  struct Case {
    std::string hex;
    std::string type;
    std::string err;
  } cases[] = {
      {std::string(32, 'a'), "md5", ""},
      {std::string(40, 'b'), "sha1", ""},
      {std::string(64, 'C'), "sha256", ""},
      {std::string(128, 'd'), "sha512", ""},
      {std::string(30, 'a'), "", "Unknown type for checksum " + std::string(30, 'a')},
      {"abc", "", "invalid checksum: encoding/hex: odd length hex string"},
      {"zz", "", "invalid checksum: encoding/hex: invalid byte: \"z\""},
  };
  for (const auto& c : cases) {
    auto r = newChecksumFromValue(c.hex, "f");
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.hex << ": " << r.error().Message();
      EXPECT_EQ(r->Type, c.type);
      // Value holds decoded bytes, two digits to a byte, so 40 digits must give 20 bytes.
      EXPECT_EQ(r->Value.size() * 2, c.hex.size());
    } else {
      ASSERT_FALSE(r.ok()) << c.hex;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ChecksumTest, NamedAlgorithm) {
  auto r = newChecksumFromType("SHA256", std::string(64, '0'), "x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Type, "sha256");
  // "abcd" is valid hex, which leaves the name as the only thing to reject.
  EXPECT_EQ(newChecksumFromType("crc32", "abcd", "x").error().Message(), "unsupported checksum type: crc32");
  // Bad digits are reported before a bad name.
  EXPECT_EQ(newChecksumFromType("crc32", "xyz1", "x").error().Message(),
            "invalid checksum: encoding/hex: invalid byte: \"x\"");
}

// A blank line is no error but yields no checksum. The "*" and "?" markers stay in Filename, and
// ChecksumFromFile allows for them when it compares names. A digest alone leaves Filename empty,
// which ChecksumFromFile accepts for whatever file is being fetched.
TEST(ChecksumTest, ChecksumFileLines) {
  const std::string d = std::string(64, 'a');
  struct Case {
    std::string line;
    bool none;
    std::string filename;
    std::string err;
  } cases[] = {
      {"", true, "", ""},
      {"  \t\r\n", true, "", ""},
      {d + "  pkg.zip", false, "pkg.zip", ""},
      {d + " *pkg.zip", false, "*pkg.zip", ""},
      {d + "\t?pkg.zip\r", false, "?pkg.zip", ""},
      {"SHA256 (pkg.zip) = " + d, false, "pkg.zip", ""},
      {"SHA256 pkg.zip = " + d, false, "", "Unexpected BSD-style-checksum filename format: SHA256 pkg.zip = " + d},
      {d, false, "", ""},
      {d + " my file.zip", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseChecksumLine(c.line);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().Message(), c.err);
      // A failed result has no optional to look into, so error rows end here.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().Message();
    EXPECT_EQ(!r->has_value(), c.none) << c.line;
    if (r->has_value()) {
      EXPECT_EQ((*r)->Filename, c.filename) << c.line;
      EXPECT_EQ((*r)->Type, "sha256");
    }
  }
}

TEST(ChecksumTest, VerifyAgainstStandardTools) {
  Scratch s;
  WriteFile(s / "f", kData);
  for (const char* tool : {"md5sum", "sha1sum", "sha256sum", "sha512sum"}) {
    auto c = newChecksumFromValue(Digest(tool, s / "f"), "f");
    ASSERT_TRUE(c.ok()) << tool;
    // checksum returns an error, so a false value means that the digests match.
    EXPECT_FALSE(c->checksum(s / "f")) << tool;
  }
  auto c = newChecksumFromValue(Digest("sha256sum", s / "f"), "f");
  WriteFile(s / "g", "other");
  base::Error err = c->checksum(s / "g");
  auto mismatch = base::As<ChecksumError>(err);
  ASSERT_TRUE(mismatch);
  std::string msg = err.Message();
  std::string want = "Checksums did not match for " + (s / "g") + ".\nExpected: " + Digest("sha256sum", s / "f") +
                     "\nGot: " + Digest("sha256sum", s / "g") + "\n";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(msg.rfind(want, 0), 0u) << msg;
  EXPECT_EQ(msg.substr(msg.rfind('\n') + 1), "*sha256.digest");
  EXPECT_EQ(c->checksum(s / "missing").Message().rfind("Failed to open file for checksum: ", 0), 0u);
}

// A file fetched with an expected checksum given inline, by name or by length.
TEST(ChecksumFetchTest, InlineChecksums) {
  Scratch s;
  WriteFile(s / "src/pkg.bin", kData);
  struct Case {
    std::string query;
    bool ok;
  };
  std::vector<Case> cases;
  for (const char* tool : {"md5", "sha1", "sha256", "sha512"}) {
    std::string hex = Digest(std::string(tool) + "sum", s / "src/pkg.bin");
    cases.push_back({hex, true});
    cases.push_back({std::string(tool) + ":" + hex, true});
    std::string wrong = hex;
    // A leading 0 becomes 1 and any other digit becomes 0, so the digest is sure to differ while
    // its length, and with it the algorithm, stays the same.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    cases.push_back({wrong, false});
  }
  int i = 0;
  for (const auto& c : cases) {
    Client cl;
    cl.Src = s / "src/pkg.bin" + "?checksum=" + c.query;
    // Each case gets its own directory (out0, out1 and so on). A shared one could already hold a
    // matching file, and Get would then skip the download under test.
    cl.Dst = s / ("out" + std::to_string(i++) + "/pkg.bin");
    base::Error err = cl.Get();
    if (c.ok) {
      EXPECT_FALSE(err) << c.query << ": " << err.Message();
      EXPECT_EQ(ReadFile(cl.Dst), kData);
    } else {
      ASSERT_TRUE(base::As<ChecksumError>(err)) << c.query << ": " << err.Message();
      // Nothing is left at the destination, and no temporary file beside it.
      EXPECT_FALSE(Exists(cl.Dst));
      // The directory exists even after a failure because Get creates it before downloading;
      // is_empty would throw if it were missing.
      EXPECT_TRUE(fs::is_empty(fs::path(cl.Dst).parent_path()));
    }
  }
}

TEST(ChecksumFetchTest, ChecksumFileForms) {
  Scratch s;
  WriteFile(s / "src/pkg.zip", kData);
  std::string sha = Digest("sha256sum", s / "src/pkg.zip");
  // This is well-formed as a sha256 digest but belongs to no file here, so picking the wrong line
  // of a list shows up as a mismatch.
  std::string other(64, 'e');
  struct Case {
    std::string name;
    std::string content;
    std::string err;
  } cases[] = {
      {"two-field", other + "  else.zip\n" + sha + "  pkg.zip\n", ""},
      {"star", "# comment line\n" + sha + " *pkg.zip\n", ""},
      {"question", sha + " ?pkg.zip", ""},
      {"bsd", "SHA256 (other.zip) = " + other + "\nSHA256 (pkg.zip) = " + sha + "\n", ""},
      {"relative", sha + "  ./src/pkg.zip\n", ""},
      {"absolute", sha + "  " + s / "src/pkg.zip" + "\n", ""},
      {"digest only", "\n" + sha + "\n", ""},
      {"standard tool", ShOut("cd " + Quote(s.path()) + " && sha256sum src/pkg.zip"), ""},
      {"wrong digest", other + "  pkg.zip\n", "Checksums did not match"},
      {"no line", other + "  else.zip\n", "invalid checksum: no checksum found in: file:"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string sums = s / ("SUMS" + std::to_string(i));
    WriteFile(sums, c.content);
    Client cl;
    // archive=false turns off the choice of a decompressor by suffix, so the .zip arrives as the
    // plain bytes of kData.
    cl.Src = s / "src/pkg.zip" + "?archive=false&checksum=file:" + "file://" + sums;
    cl.Dst = s / ("out" + std::to_string(i++) + "/pkg.zip");
    base::Error err = cl.Get();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(ReadFile(cl.Dst), kData) << c.name;
    } else {
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.name << ": " << err.Message();
      EXPECT_FALSE(Exists(cl.Dst)) << c.name;
    }
  }
}

// A checksum file named with credentials is quoted without them.
TEST(ChecksumFetchTest, ChecksumFileURLIsQuotedWithoutItsCredentials) {
  Scratch s;
  WriteFile(s / "src/pkg.zip", "data");
  // The only line names another file, so the search ends without a match and the error has to
  // quote the URL.
  WriteFile(s / "SUMS", std::string(64, 'a') + "  else.zip\n");
  Client cl;
  cl.Src = s / "src/pkg.zip" + "?archive=false&checksum=file:file://alice:s3cr3t-token@" + s / "SUMS";
  cl.Dst = s / "out/pkg.zip";
  base::Error err = cl.Get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no checksum found in: file://redacted@" + s / "SUMS"), std::string::npos)
      << err.Message();
  EXPECT_EQ(err.Message().find("s3cr3t-token"), std::string::npos) << err.Message();
}

TEST(ChecksumFetchTest, CompressedChecksumFileAndBadValues) {
  Scratch s;
  WriteFile(s / "pkg.bin", kData);
  // The -k option keeps the plain SHA512SUMS beside the .gz, and the first bad row below needs it.
  Sh("cd " + Quote(s.path()) + " && sha512sum pkg.bin > SHA512SUMS && gzip -k SHA512SUMS");
  Client cl;
  cl.Src = s / "pkg.bin" + "?checksum=file:" + s / "SHA512SUMS.gz";
  cl.Dst = s / "out/pkg.bin";
  base::Error err = cl.Get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(cl.Dst), kData);

  // Only lower-case "file" selects a checksum file. "FILE" is taken for an algorithm name, and
  // since digits are decoded before the name is checked, a path after it fails at its "/". Get
  // puts its own "invalid checksum: " in front of the inner message, hence the doubled prefix.
  struct Bad {
    std::string query;
    std::string err;
  } bad[] = {
      {"FILE:" + s / "SHA512SUMS", "invalid checksum: invalid checksum: encoding/hex: invalid byte: \"/\""},
      {"FILE:abcd", "invalid checksum: unsupported checksum type: FILE"},
      {"crc32:abcd", "invalid checksum: unsupported checksum type: crc32"},
      {"abcd", "invalid checksum: Unknown type for checksum abcd"},
      {"sha1:xyz0", "invalid checksum: invalid checksum: encoding/hex: invalid byte: \"x\""},
      {"file:" + s / "missing", "invalid checksum: Error downloading checksum file: "},
  };
  for (const auto& b : bad) {
    Client c2;
    c2.Src = s / "pkg.bin" + "?checksum=" + b.query;
    c2.Dst = s / "out2/pkg.bin";
    // The second Get runs only when the expectation fails, since the streamed message is not
    // evaluated otherwise.
    EXPECT_EQ(c2.Get().Message().rfind(b.err, 0), 0u) << b.query << ": " << c2.Get().Message();
  }
}

TEST(ChecksumFetchTest, MatchingDestinationSkipsDownload) {
  Scratch s;
  WriteFile(s / "dst/pkg.bin", kData);
  std::string sha = Digest("sha256sum", s / "dst/pkg.bin");
  Client cl;
  // The source does not exist: the download must not run.
  cl.Src = s / "nowhere/pkg.bin" + "?checksum=sha256:" + sha;
  cl.Dst = s / "dst/pkg.bin";
  base::Error err = cl.Get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(cl.Dst), kData);
}

TEST(ChecksumFetchTest, ChecksumRefusedForDirectories) {
  Scratch s;
  WriteFile(s / "src/a", "a");
  Client cl;
  // The checksum is parsed before directory mode is refused, so it has to be well formed for the
  // test to reach that refusal.
  cl.Src = s / "src" + "?checksum=sha256:" + std::string(64, 'a');
  cl.Dst = s / "out";
  cl.Mode = ModeDir;
  EXPECT_EQ(cl.Get().Message(), "checksum cannot be specified for directory download");
  EXPECT_FALSE(Exists(s / "out"));
}

}  // namespace
}  // namespace sourcefetch
