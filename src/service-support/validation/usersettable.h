// Rules for values that users set: identifiers, display names, free text, URLs, UUIDs.
#pragma once

#include <string>

#include "service-support/validation/validation.h"

namespace servicesupport::validation {

// Length 3..36, ASCII letters, digits and "-", starting and ending with a letter or digit.
const Rules& UserSettableIDRules();
// The same rules under their older name.
const Rules& UserSettableSlugRules();
// Length 3..36, letters, digits, "-", space, "!", quotes; no leading or trailing space.
const Rules& UserSettableDisplayNameRules();
// Valid UTF-8 without U+0000.
const Rules& UserSettableFreeTextRules();
// An absolute URL whose scheme, in lower case, is "https".
const RulePtr& HTTPSURLRule();
// A UUID text that is not the nil UUID.
const RulePtr& UUIDRule();

// Private IPv4 networks as address and mask.
struct IPv4Net {
  unsigned char ip[4];
  unsigned char mask[4];
};
const std::vector<IPv4Net>& PrivateIPv4Networks();

}  // namespace servicesupport::validation
