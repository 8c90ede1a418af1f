// The native-syntax token scanner.
#pragma once

#include <string>
#include <string_view>

#include "zeft/pos.h"
#include "zeft/zeftsyntax/token.h"

namespace zeft::zeftsyntax {

enum scanMode : int {
  scanModeNormal = 0,    // configuration and expression text
  scanModeTemplate = 1,  // a bare template
};

// Turns src into tokens, always ending with exactly one TokenEOF. Never fails:
// rejected characters become TokenInvalid / TokenBadUTF8 tokens, which
// checkInvalidTokens reports. The tokens view into src, which must outlive them.
// A mode other than scanModeNormal and scanModeTemplate aborts ("invalid scanMode").
Tokens scanTokens(std::string_view src, const zeft::FileName& filename, Pos start, scanMode mode);
// As scanTokens, packed; src must be shorter than PackedTokens::kMaxBytes.
PackedTokens scanPackedTokens(std::string_view src, const zeft::FileName& filename, Pos start, scanMode mode);

}  // namespace zeft::zeftsyntax
