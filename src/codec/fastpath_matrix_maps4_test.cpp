// Every value kind under signed keys (part 2) and boolean keys: a two-entry map in
// canonical order is exactly python3-msgpack's bytes, as an ordered map and as
// a hashed one, and decodes back into the same map.
#include "codec/fastpath_matrix.h"

namespace codec {
namespace fastpath_matrix {
namespace {

TEST(CodecFastPathTest, MapsMatchThePeer4) { MapsOfKeyKindsMatchThePeer<std::tuple<KInt16, KInt32, KInt64, KBool>>(); }

}  // namespace
}  // namespace fastpath_matrix
}  // namespace codec
