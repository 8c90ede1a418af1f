// The address of a capability listener: network "zarvo", text "zarvo::<name>".
#pragma once

#include <string>

#include "net/net.h"

namespace zarvoprovider::capability {

class Addr {
 public:
  explicit Addr(std::string capability) : capability_(std::move(capability)) {}
  std::string Network() const { return "zarvo"; }
  std::string String() const { return "zarvo::" + capability_; }
  const std::string& Capability() const { return capability_; }
  net::Addr NetAddr() const { return net::Addr{Network(), String()}; }

 private:
  std::string capability_;
};

Addr NewAddr(std::string capability);

}  // namespace zarvoprovider::capability
