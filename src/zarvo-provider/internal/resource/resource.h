// Checks of the platform resource a broker link registers for.
#pragma once

#include "base/error.h"
#include "qorv-sdk/clients/cloud-shared/models/models.h"

namespace zarvoprovider::internal::resource {

// "missing resource location", "missing resource type", "missing resource ID",
// tested in that order; description and uuid are not examined.
base::Error Validate(const qorvsdk::clients::cloudshared::models::QuillmarnCloudLocationLink& link);

}  // namespace zarvoprovider::internal::resource
