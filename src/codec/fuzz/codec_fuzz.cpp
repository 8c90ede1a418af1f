// libFuzzer entry: every input through the decoder.
#include <cstddef>
#include <cstdint>

#include "codec/fuzz/fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codec::fuzz::DecodeOne(data, size);
  return 0;
}
