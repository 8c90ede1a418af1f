// Fuzz target for the fetcher's parsers and unpackers. The first byte picks
// what the rest is fed to:
//   0: one checksum-file line
//   1: a source text for detection (without the network-bound Bitbucket lookup)
//   2-21: an archive unpacked by one decompressor kind (even: into a
//         directory, odd: to a single file), with entry-count and size limits;
//         anything written outside the destination aborts.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sourcefetch/sourcefetch.h"

namespace {

const sourcefetch::DetectorList& OfflineDetectors() {
  static const auto* list = new sourcefetch::DetectorList{
      std::make_shared<sourcefetch::GitHubDetector>(), std::make_shared<sourcefetch::GitLabDetector>(),
      std::make_shared<sourcefetch::GitDetector>(),    std::make_shared<sourcefetch::S3Detector>(),
      std::make_shared<sourcefetch::GCSDetector>(),    std::make_shared<sourcefetch::FileDetector>()};
  return *list;
}

const char* kKeys[] = {"tar", "tar.gz", "zip", "tar.bz2", "tar.xz", "tar.zst", "gz", "bz2", "xz", "zst"};

void Unpack(uint8_t selector, const std::string& data) {
  static const auto* table = new sourcefetch::DecompressorTable(sourcefetch::LimitedDecompressors(64, 1 << 20));
  char tmpl[] = "/tmp/sourcefetch-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  std::string root = tmpl;
  std::string src = root + "/archive", dst = root + "/out";
  if (FILE* f = std::fopen(src.c_str(), "wb")) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  int kind = (selector - 2) / 2 % 10;
  bool dir = (selector % 2) == 0;
  (void)table->at(kKeys[kind])->Decompress(dst, src, dir, 022);
  // Only the archive and the destination may exist beside each other.
  DIR* d = opendir(root.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "archive" && n != "out") abort();
    }
    closedir(d);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (selector == 0) {
    (void)sourcefetch::parseChecksumLine(rest);
  } else if (selector == 1) {
    (void)sourcefetch::Detect(base::Context::Background(), rest, "/pwd", OfflineDetectors());
    (void)sourcefetch::SourceDirSubdir(rest);
    (void)sourcefetch::getForcedGetter(rest);
    (void)sourcefetch::containsDotDot(rest);
    (void)sourcefetch::CleanPath(rest);
  } else if (selector < 22) {
    Unpack(selector, rest);
  }
  return 0;
}
