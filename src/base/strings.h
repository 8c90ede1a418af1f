// Small text helpers shared by every module (Go's strings package habits).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Trims ASCII and Unicode white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Hex of bytes, lower case.
std::string HexEncode(std::string_view bytes);
// The value of a hexadecimal digit of either case, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Standard and URL-safe base64 (with padding unless raw).
std::string Base64Encode(std::string_view bytes, bool url = false, bool raw = false);
// Decodes standard or URL alphabet, padding optional; false on bad input.
bool Base64Decode(std::string_view text, std::string* out);
// Decodes the standard alphabet only, with its padding (RFC 4648, as PEM
// bodies are written): line ends anywhere are skipped, anything else that is
// not of the alphabet, a missing or misplaced "=" and text after the padding
// are refused.
bool Base64DecodeStd(std::string_view text, std::string* out);
// Reads an environment variable; nullopt-like empty + found flag.
bool LookupEnv(const char* name, std::string* value);
std::string Getenv(const char* name);

}  // namespace base
