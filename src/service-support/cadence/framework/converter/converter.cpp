/*
 * Keeps the type identity that marks a payload as raw bytes, for exact type comparison.
 */
#include "service-support/cadence/framework/converter/converter.h"

namespace servicesupport::converter {
namespace {
const std::type_info& kByteSlice = typeid(std::vector<uint8_t>);
}  // namespace

const std::type_info& ByteSliceType() { return kByteSlice; }

}  // namespace servicesupport::converter
