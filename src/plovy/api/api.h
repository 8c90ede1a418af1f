// Records of the workload-scheduler product's client.
#pragma once

#include <string>
#include <string_view>

namespace plovy::api {

// HTTP basic-authentication credentials.
struct HttpBasicAuth {
  std::string Username;
  std::string Password;

  // Both fields equal byte for byte. Lengths are compared first; the bytes
  // are compared in time that does not depend on where they differ.
  bool Equal(const HttpBasicAuth& other) const;
  bool operator==(const HttpBasicAuth& other) const { return Equal(other); }
};

}  // namespace plovy::api
