#include "plovy/api/api.h"

namespace plovy::api {

namespace {

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace

bool HttpBasicAuth::Equal(const HttpBasicAuth& other) const {
  if (Username.size() != other.Username.size() || Password.size() != other.Password.size()) return false;
  // Both comparisons always run, so the time does not tell which field differs.
  bool user = SameBytes(Username, other.Username);
  bool pass = SameBytes(Password, other.Password);
  return user & pass;
}

}  // namespace plovy::api
