// Replays the saved fuzz corpus through the decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/fuzz/fuzz_body.h"

// Passes as long as DecodeOne returns for each saved file; the decoded results are not compared
// with anything.
TEST(CodecCorpusTest, ReplaysSavedInputs) {
  std::filesystem::path dir = std::filesystem::path(TRESK_SOURCE_DIR) / "src/codec/fuzz/corpus";
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string data = ss.str();
    codec::fuzz::DecodeOne(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++n;
  }
  // A directory that lost its files would otherwise replay nothing and still pass.
  EXPECT_GT(n, 10u);
}

// The same replay for DecodeValueOne, with a directory of its own since the first byte of an input
// selects different options there.
TEST(CodecCorpusTest, ReplaysSavedDynamicValueInputs) {
  std::filesystem::path dir = std::filesystem::path(TRESK_SOURCE_DIR) / "src/codec/fuzz/value_corpus";
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string data = ss.str();
    codec::fuzz::DecodeValueOne(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++n;
  }
  EXPECT_GT(n, 100u);
}
