// Every value kind under dynamic, text and float keys: a two-entry map in
// canonical order is exactly python3-msgpack's bytes, as an ordered map and as
// a hashed one, and decodes back into the same map.
#include "codec/fastpath_matrix.h"

namespace codec {
namespace fastpath_matrix {
namespace {

TEST(CodecFastPathTest, MapsMatchThePeer1) { MapsOfKeyKindsMatchThePeer<std::tuple<KIntf, KString, KFloat32, KFloat64>>(); }

}  // namespace
}  // namespace fastpath_matrix
}  // namespace codec
