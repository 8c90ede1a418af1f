// Where the Sigilet reader finds the issuer's verification keys.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "identity-token/jws.h"

namespace identitytoken {

struct PublicKey {
  EVPKey Key;              // a P-256, RSA (2048 bits or more) or Ed25519 key
  bool IsPrimary = false;  // the issuer's current primary key
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key of that id, or an error; a success always carries a key.
  virtual base::Result<PublicKey> Get(const base::Context& ctx, const std::string& kid) = 0;
};

}  // namespace identitytoken
