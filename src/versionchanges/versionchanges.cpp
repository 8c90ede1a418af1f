/*
 * Holds the type_info of base::Error and hands out a reference to it.
 */
#include "versionchanges/versionchanges.h"

namespace versionchanges {
namespace {
const std::type_info& kErrorType = typeid(base::Error);
}  // namespace

const std::type_info& ErrorType() { return kErrorType; }

}  // namespace versionchanges
