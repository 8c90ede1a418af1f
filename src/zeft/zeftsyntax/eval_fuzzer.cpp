// libFuzzer target: any input, read as an expression, a template or a body,
// evaluates in a context of every kind of value without a memory error.
#include <cstdint>
#include <string_view>

#include "zeft/zeftsyntax/eval_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeft::zeftsyntax::EvaluateFuzzInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
