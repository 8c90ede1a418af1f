// The writing side of the logger: one entry composed into the line buffer,
// every line of it held to kMaxLineBytes as it is written.
//
// Each piece of a line (a pair, the plain header, a JSON member) is written
// straight into the buffer, and cut back to the room the line has left: a
// text that does not fit is cut after a whole character or escape and ends
// with "... (N more bytes cut)" (N: the bytes of the text left out) before
// its closing quote or bracket; when the pairs after it would take more than
// half the room it had, they give way instead and one mark counts them:
// "... N more pairs, M bytes cut" (M: the bytes of their keys and values).
// What a piece takes is always what writing it took (measured by writing
// it), never an estimate; the pieces that are not pairs never give way.
// Nothing passes over the line afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zeftlog/zeftlog.h"

namespace zeftlog::detail {

// What one entry holds, as the writer needs it.
struct Entry {
  Level level = Level::Info;
  // The time stamp's text, when it is not already in the buffer; empty when time is off.
  std::string_view time;
  // The caller's source file (full path) and line; no file when location is off or unknown.
  std::string_view file;
  unsigned line = 0;
  std::string_view name;
  std::string_view message;
  const std::vector<Value>* implied = nullptr;
  const std::vector<Value>* args = nullptr;
  // Bytes the output adds to the first line (the line colour's codes).
  size_t first_line_extra = 0;
};

// The SGR colour number of a level; empty for levels without a colour.
std::string_view LevelColor(Level l);
// Appends text to b in the level's colour (as it is, for a level without one).
void AppendColored(std::string& b, Level l, std::string_view text);

// Reused storage of the writer (one per output, used under the line lock).
struct Scratch;
struct ScratchDeleter {
  void operator()(Scratch* s) const;
};
using ScratchPtr = std::unique_ptr<Scratch, ScratchDeleter>;
ScratchPtr NewScratch();

// The plain entry, appended to b, which is empty or holds the start of the
// first line (the default time stamp and its blank). Colours as the logger's
// channels say.
void ComposePlain(std::string& b, const Entry& e, bool header_color, bool field_color, Scratch& s);

// The JSON entry, appended to b. Returns false when a value cannot be
// represented (the entry is then not written).
bool ComposeJSON(std::string& b, const Entry& e, bool escape_html, Scratch& s);

}  // namespace zeftlog::detail
