// Decoding a native-syntax file made only of literals straight into a record.
//
// Most configuration files are attributes holding quoted strings without
// escapes or interpolations, whole numbers, true/false, lists and maps of
// those, inside nested blocks. Such a file means the same with or without an
// evaluation context, so its records can be filled without building a syntax
// tree or evaluating anything. DecodeNativeLiterals reads that common form
// and fills the record exactly as parsing and decoding the file would; for
// anything else (another construct, a value that would need converting, a
// file that would give any diagnostic) it changes nothing and says so, and
// the caller takes the general way, which gives the diagnostics.
#pragma once

#include <string_view>

#include "zeft/gozeft/gozeft.h"

namespace zeft::zeftsimple {

// Fills the record at place (of the described type) from src and returns
// true, or returns false leaving place untouched when src is not of the
// literal form or would not decode without diagnostics.
bool DecodeNativeLiterals(std::string_view src, const gozeft::TypeDesc& type, void* place);

}  // namespace zeft::zeftsimple
