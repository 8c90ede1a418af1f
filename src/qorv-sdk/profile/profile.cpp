#include "qorv-sdk/profile/profile.h"
