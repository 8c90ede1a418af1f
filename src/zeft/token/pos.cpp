/*
 * Formats a position as text, leaving out the file name or the line and column when absent.
 */
#include "zeft/token/pos.h"

#include "base/fmt.h"

namespace zeft::token {

std::string Pos::String() const {
  std::string where = IsValid() ? base::Sprintf("%d:%d", Line, Column) : std::string();
  if (Filename.empty()) return where.empty() ? std::string("-") : where;
  return where.empty() ? Filename : Filename + ":" + where;
}

}  // namespace zeft::token
