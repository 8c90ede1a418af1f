/*
 * Scans seeded random inputs in both modes and holds each token list against CheckTokens. A third
 * of the inputs are raw bytes. The rest are glued from fragments, so that quotes, templates and
 * heredocs have a fair chance to open and close.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "zeft/zeftsyntax/scanner.h"
#include "zeft/zeftsyntax/scanner_check.h"

namespace zeft::zeftsyntax {
namespace {

// Random inputs, drawn from pieces that steer the scanner through all its
// grammars, and from plain random bytes.
std::string RandomInput(std::mt19937& rng, bool anyBytes) {
  static const char* const kPieces[] = {
      "\"", "${", "%{", "~}", "}", "{", "$", "%", "$${", "\\", "\\u00e9", "\\ud800", "<<EOT\n", "<<-EOT\r\n",
      "EOT", "\n", "\r", "\r\n", " ", "\t", "a", "x-y", "_9", "1.5e+3", "..", "...", "/*", "*/", "//", "#",
      "==", "&", "|", "'", "`", ";", "\xEF\xBB\xBF", "\xC3\xA9", "e\xCC\x81", "\xCD\xBA", "\xE2\x80\x9C", "\xC4",
      "\x80", "\xFF", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "%%{", "!", "=>", "::",
  };
  // Counts pieces, not bytes, when anyBytes is false, so such an input can pass 60 bytes; 0 gives
  // the empty input.
  std::uniform_int_distribution<int> len(0, 60);
  std::string s;
  const int n = len(rng);
  for (int i = 0; i < n; i++) {
    if (anyBytes) {
      s.push_back(static_cast<char>(rng() & 0xFF));
    } else {
      s += kPieces[rng() % std::size(kPieces)];
    }
  }
  return s;
}

TEST(ScannerProperty, TokensTileTheInput) {
  std::mt19937 rng(20240917);
  for (int i = 0; i < 6000; i++) {
    const std::string src = RandomInput(rng, i % 3 == 0);
    // The second start exposes positions counted from zero instead of from start.
    const Pos start = (i % 2) ? Pos{1, 1, 0} : Pos{7, 4, 120};
    for (scanMode mode : {scanModeNormal, scanModeTemplate}) {
      const Tokens tokens = scanTokens(src, "p.zeft", start, mode);
      const std::string problem = testing::CheckTokens(src, tokens, start);
      ASSERT_EQ(problem, "") << "mode " << mode << " input " << base::Quote(src);
    }
  }
}

}  // namespace
}  // namespace zeft::zeftsyntax
