// Unicode text services for the configuration language: NFC normalisation,
// grapheme-cluster segmentation (UAX #29), simple case mapping, UTF-8 encoding
// and decoding, the White_Space property and Levenshtein edit distance.
//
// Every function accepts arbitrary bytes. Bytes that are not valid UTF-8 pass
// through unchanged and each such byte counts as one character and as one
// grapheme cluster of its own; nothing here crashes or throws on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeft::value {

// The replacement marker DecodeRune gives for a byte that does not start a
// valid UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first character of s. Returns the code point and stores its
// length in bytes in *len. An empty s gives kRuneError with *len 0; an invalid
// or truncated sequence gives kRuneError with *len 1.
char32_t DecodeRune(std::string_view s, size_t* len);

// True when s[0..] starts with a valid UTF-8 sequence (DecodeRune would not
// report an error).
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 form of cp to out. Surrogates and values above U+10FFFF
// are not encodable and append U+FFFD instead; EncodeRune returns false then.
bool EncodeRune(char32_t cp, std::string* out);
std::string EncodeRune(char32_t cp);

// The text in Unicode Normalization Form C. Invalid bytes stay where they are.
std::string NormalizeNFC(std::string_view s);

// The length in bytes of the first grapheme cluster of s (0 for empty s).
size_t NextGraphemeClusterLen(std::string_view s);

// The grapheme clusters of s, in order, as views into s.
std::vector<std::string_view> GraphemeClusters(std::string_view s);

// Number of grapheme clusters in s.
size_t GraphemeClusterCount(std::string_view s);

// Simple (one-to-one) lower-case mapping of a code point.
char32_t SimpleLower(char32_t cp);
// Simple (one-to-one) upper-case mapping of a code point.
char32_t SimpleUpper(char32_t cp);
// The text with the simple lower-case mapping applied to every character.
std::string ToLowerSimple(std::string_view s);

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t cp);

// The code points of s (invalid bytes become kRuneError, one per byte).
std::u32string ToRunes(std::string_view s);

// Levenshtein distance between a and b counted over characters, with cost 1
// for each insertion, deletion and substitution.
size_t Levenshtein(std::string_view a, std::string_view b);

// Levenshtein distance when it is at most limit, otherwise limit + 1; takes
// time proportional to the text lengths times the limit, so it stays cheap
// on long texts.
size_t LevenshteinAtMost(std::string_view a, std::string_view b, size_t limit);

// The first candidate whose Levenshtein distance from given is less than 3,
// or the empty text when none qualifies. Used for "Did you mean" hints.
std::string NameSuggestion(std::string_view given, const std::vector<std::string>& candidates);

// True when a canonical composition may join cp with a character that follows
// it (so no normalisation boundary is certain right after cp).
bool ComposesWithNext(char32_t cp);
// True when cp may join with a character before it under canonical
// composition, or reorders with it (non-zero combining class).
bool ComposesWithPrevious(char32_t cp);

// The byte offset of the last position in s (NFC text) where a normalisation
// boundary is certain, that is, where following text cannot change what comes
// before under NFC. len(s) when the end itself is such a boundary; -1 when s
// has no boundary at all.
int64_t LastNFCBoundary(std::string_view s);

}  // namespace zeft::value
