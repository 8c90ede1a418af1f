// Data conversion support for workflow payloads.
#pragma once

#include <cstdint>
#include <typeinfo>
#include <vector>

namespace servicesupport::converter {

// The byte-string type: payloads of this type pass through unencoded.
const std::type_info& ByteSliceType();

// True when a value of type t is a byte string.
inline bool IsByteSlice(const std::type_info& t) { return t == ByteSliceType(); }

}  // namespace servicesupport::converter
