// The organization and project a platform client works in.
#pragma once

#include <memory>
#include <string>

namespace qorvsdk::profile {

struct UserProfile {
  std::string OrganizationID;
  std::string ProjectID;
};
using UserProfilePtr = std::shared_ptr<UserProfile>;

inline UserProfilePtr NewUserProfile() { return std::make_shared<UserProfile>(); }

}  // namespace qorvsdk::profile
