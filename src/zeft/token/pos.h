// The position record of the language's first-version syntax tree.
#pragma once

#include <cstdint>
#include <string>

namespace zeft::token {

struct Pos {
  std::string Filename;
  int64_t Offset = 0;  // byte offset, from 0
  int64_t Line = 0;    // from 1
  int64_t Column = 0;  // from 1

  // True when Line is greater than 0.
  bool IsValid() const { return Line > 0; }
  // "file:line:column", "file" for an invalid position, "-" when that is empty.
  std::string String() const;
  bool Before(const Pos& u) const { return Offset < u.Offset || Line < u.Line; }
  bool After(const Pos& u) const { return Offset > u.Offset || Line > u.Line; }
};

}  // namespace zeft::token
