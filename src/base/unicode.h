// UTF-8 and Unicode helpers shared by the formatters and loggers (Go's
// unicode/utf8 habits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The replacement character returned for bytes that are not valid UTF-8.
inline constexpr int32_t kRuneError = 0xFFFD;

// Reports whether r is printable as Go's unicode.IsPrint defines it: letters,
// marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t r);

// Reports whether s holds a control character (category Cc: NUL, the C0
// and C1 controls, DEL) or a format character (Cf: the zero-width space and
// joiners, the byte-order mark, bidirectional marks): characters that show
// nothing where the text is read.
bool HasControlOrFormat(std::string_view s);

// Decodes the rune that starts at s[i] (i < s.size()) and stores its length in
// *len. A byte that does not start a valid sequence decodes as kRuneError with
// length 1, so an encoded U+FFFD (length 3) can be told apart from bad input.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// Reports whether DecodeRune's result (r, len) stands for a byte that starts
// no valid sequence (and not for an encoded U+FFFD).
inline bool IsInvalidRune(int32_t r, size_t len) { return r == kRuneError && len == 1; }

// Reports whether s is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, int32_t r);

// Reports whether a and b are equal under Unicode simple case folding, as
// Go's strings.EqualFold: "ſ" matches "s" and "S", the Kelvin sign "k",
// "ẞ" "ß"; a case change that takes more than one character (ß and "ss")
// does not count, nor does the Turkish dotted capital I match "i". Bytes
// that are not UTF-8 read as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
