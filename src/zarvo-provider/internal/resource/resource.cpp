/*
 * Checks a link field by field and returns at the first gap, so a link lacking everything reports
 * only its location.
 */
#include "zarvo-provider/internal/resource/resource.h"

namespace zarvoprovider::internal::resource {

base::Error Validate(const qorvsdk::clients::cloudshared::models::QuillmarnCloudLocationLink& link) {
  if (!link.Location) return base::New("missing resource location");
  if (link.Type.empty()) return base::New("missing resource type");
  if (link.ID.empty()) return base::New("missing resource ID");
  return {};
}

}  // namespace zarvoprovider::internal::resource
