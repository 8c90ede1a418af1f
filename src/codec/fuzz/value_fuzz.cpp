// libFuzzer entry: every input decoded into dynamic values.
#include <cstddef>
#include <cstdint>

#include "codec/fuzz/fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codec::fuzz::DecodeValueOne(data, size);
  return 0;
}
