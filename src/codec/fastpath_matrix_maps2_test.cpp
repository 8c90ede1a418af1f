// Every value kind under unsigned keys (part 1): a two-entry map in
// canonical order is exactly python3-msgpack's bytes, as an ordered map and as
// a hashed one, and decodes back into the same map.
#include "codec/fastpath_matrix.h"

namespace codec {
namespace fastpath_matrix {
namespace {

TEST(CodecFastPathTest, MapsMatchThePeer2) { MapsOfKeyKindsMatchThePeer<std::tuple<KUint, KUint8, KUint16, KUint32>>(); }

}  // namespace
}  // namespace fastpath_matrix
}  // namespace codec
