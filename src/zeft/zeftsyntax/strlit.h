// Literal template text: decoding escapes and escaped template openers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/zeftsyntax/token.h"

namespace zeft::zeftsyntax {

// The text of a TokenQuotedLit (backslash escapes and "$${" / "%%{") or a
// TokenStringLit (only "$${" / "%%{"), with one diagnostic per bad escape.
// Any other token type aborts: that is a programming error of the caller.
std::pair<std::string, Diagnostics> ParseStringLiteralToken(const Token& tok);

// Splits literal bytes into pieces whose concatenation is the input: escape
// pieces (quoted form only), escaped openers, and plain text.
std::vector<std::string_view> scanStringLit(std::string_view bytes, bool quoted);

}  // namespace zeft::zeftsyntax
