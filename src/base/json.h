// Reading JSON that comes from outside the process (API answers, token
// endpoints, files fetched from elsewhere) with bounded cost.
//
// nlohmann's own parser recurses once per nesting level and builds the whole
// tree whatever its shape, so a few megabytes of "[" cost gigabytes. Every
// reader of an outside answer goes through ParseJSON instead: the text is
// refused when it is larger than the caller's cap, and parsing stops at the
// first container nested deeper than the limit, before any of it is built.
// The tree that is built costs memory proportional to the accepted text.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct JSONLimits {
  // The largest text accepted, in bytes.
  size_t max_bytes = 1 << 20;
  // The deepest nesting of objects and arrays accepted (the outermost
  // container is level 1).
  int max_depth = 64;
  // When true, text after the first value is left unread (as a streaming
  // decoder that takes one value does); otherwise anything but white space
  // after the value is an error.
  bool allow_trailing = false;
  // The most memory the value read may take once built, in bytes; 0 stands
  // for 8 times max_bytes, at least 1 MiB. A few bytes of text can make a
  // value much larger than themselves ("{}" is a map), so the reader charges
  // every value, member and text at what it takes as it is made and stops at
  // the limit.
  size_t max_memory = 0;
};

// The memory limit in force for limits (max_memory, or its default).
inline constexpr size_t MemoryLimit(const JSONLimits& limits) {
  if (limits.max_memory != 0) return limits.max_memory;
  return limits.max_bytes < (size_t{1} << 17) ? size_t{1} << 20 : 8 * limits.max_bytes;
}

// Caps for the usual kinds of outside answers. A token or key answer is a few
// kilobytes; an API object answer rarely more than tens of kilobytes; a
// listing can hold pages of objects.
inline constexpr JSONLimits kTokenAnswerLimits{64 << 10, 16, false, 1 << 20};
inline constexpr JSONLimits kObjectAnswerLimits{1 << 20, 64, false, 16 << 20};
inline constexpr JSONLimits kListAnswerLimits{8 << 20, 64, false, 64 << 20};

// The cause of ParseJSON's two limit errors (base::Is finds it): a text that
// breaks a limit, as opposed to one that is not JSON.
inline const Error ErrJSONLimit = New("JSON limit exceeded");

// Parses text as one JSON value. Errors:
//   "JSON text of %d bytes is over the limit of %d bytes" (ErrJSONLimit)
//   "JSON nested deeper than %d levels" (ErrJSONLimit)
//   "JSON value would take more than %d bytes of memory" (ErrJSONLimit)
//   "invalid JSON: <the parser's description>"
// Text after the value (other than white space) is an error unless
// limits.allow_trailing is set.
Result<nlohmann::json> ParseJSON(std::string_view text, JSONLimits limits = {});
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, JSONLimits limits = {});

// nlohmann's exception text without its "[json.exception...] " prefix and
// without the "; last read: '...'" tail, which quotes the input itself (for
// readers that drive nlohmann's parser through a SAX handler of their own).
std::string ParserMessage(std::string what);

// The largest part of an outside body that is quoted in an error or log line.
inline constexpr size_t kMaxQuotedBody = 4096;

// body as it may appear in an error text or log line: whole when it is at
// most max bytes, otherwise its first max bytes (cut back to a UTF-8
// character boundary) followed by "... (N more bytes cut)".
std::string QuoteBody(std::string_view body, size_t max = kMaxQuotedBody);

// The same for the start of a body whose rest was never read (a reader that
// stops at its cap): the count of what is cut is a lower bound, and the text
// says so: "... (more than N bytes cut)", or "... (more bytes cut)" when all
// that was read is shown.
std::string QuoteBodyStart(std::string_view start, size_t max = kMaxQuotedBody);

}  // namespace base
