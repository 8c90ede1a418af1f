// One fuzz input through the decoder: typed records and dynamic values, from
// memory and from a stream, under several handle settings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec::fuzz {
void DecodeOne(const uint8_t* data, size_t size);
// One input into dynamic values only (the first byte picks handle options),
// each value encoded again.
void DecodeValueOne(const uint8_t* data, size_t size);
}
