#include "zeft/token/pos.h"

#include "base/fmt.h"

namespace zeft::token {

std::string Pos::String() const {
  std::string s = Filename;
  if (IsValid()) {
    if (!s.empty()) s += ":";
    s += base::Sprintf("%d:%d", Line, Column);
  }
  if (s.empty()) s = "-";
  return s;
}

}  // namespace zeft::token
