// Character classes and text segmentation for the native syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zeft::zeftsyntax {

// Identifier classes of Unicode 9.0.0 (ID_Start, ID_Continue) and White_Space.
bool IsIDStart(char32_t cp);
bool IsIDContinue(char32_t cp);
bool IsWhiteSpace(char32_t cp);

// Length of the UTF-8-shaped character at s[i]: a byte 00-7F; C0-DF, E0-EF or
// F0-F7 followed by 1, 2 or 3 bytes 80-BF (overlong forms, surrogates and values
// past U+10FFFF included). 0 for a malformed byte. Requires i < s.size().
size_t ShapedCharLen(std::string_view s, size_t i);

// True when some byte of s is malformed (ShapedCharLen gives 0 there).
bool HasMalformedByte(std::string_view s);

// Decodes the shaped character of length len at s[i] (no validity checks).
char32_t DecodeShaped(std::string_view s, size_t i, size_t len);

// True when the shaped character of length len at s[i] is valid UTF-8: the
// shortest form of a code point that is no surrogate and at most U+10FFFF.
bool IsValidShaped(std::string_view s, size_t i, size_t len);

// The end of the extended grapheme cluster (UAX #29) that starts at s[i].
// A byte that is not part of valid UTF-8 is a cluster of its own.
size_t NextGraphemeEnd(std::string_view s, size_t i);

// s with leading and trailing White_Space characters removed.
std::string_view TrimWhiteSpace(std::string_view s);
// s with leading (or trailing) White_Space characters removed.
std::string_view TrimLeftWhiteSpace(std::string_view s);
std::string_view TrimRightWhiteSpace(std::string_view s);
// True when the grapheme cluster starting at s[i] begins with a White_Space character.
bool ClusterIsWhiteSpace(std::string_view s, size_t i);

}  // namespace zeft::zeftsyntax
