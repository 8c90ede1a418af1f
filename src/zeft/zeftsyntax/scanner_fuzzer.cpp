// libFuzzer target: the scanner must tile any input and never crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zeft/zeftsyntax/scanner.h"
#include "zeft/zeftsyntax/scanner_check.h"

// Each input is scanned in both modes, and the first broken invariant is reported along with the
// mode that broke it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  using namespace zeft::zeftsyntax;
  for (scanMode mode : {scanModeNormal, scanModeTemplate}) {
    const zeft::Pos start{1, 1, 0};
    const Tokens tokens = scanTokens(src, "fuzz.zeft", start, mode);
    const std::string problem = testing::CheckTokens(src, tokens, start);
    if (!problem.empty()) {
      std::fprintf(stderr, "mode %d: %s\n", static_cast<int>(mode), problem.c_str());
      // libFuzzer keeps an input only when the process dies on it; a plain return would count the
      // input as passed.
      std::abort();
    }
  }
  return 0;
}
