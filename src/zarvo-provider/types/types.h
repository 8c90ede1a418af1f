// The handshake records of the broker session.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "qorv-sdk/clients/cloud-shared/models/models.h"

namespace zarvoprovider::types {

inline constexpr const char* kServiceVersion = "0.0.1";

struct HandshakeRequest {
  std::string Service;
  std::string ServiceVersion = kServiceVersion;
  std::string ServiceID;
  std::string AccessToken;
  // Written as one byte string holding the link's JSON.
  std::shared_ptr<qorvsdk::clients::cloudshared::models::QuillmarnCloudLocationLink> Resource;
  std::map<std::string, int> Capabilities;
  std::map<std::string, std::string> Meta;
  CODEC_FIELDS(HandshakeRequest, CODEC_F(Service), CODEC_F(ServiceVersion), CODEC_F(ServiceID), CODEC_F(AccessToken),
               CODEC_F(Resource), CODEC_F(Capabilities), CODEC_F(Meta))
};

struct HandshakeResponse {
  bool Authenticated = false;
  std::string SessionID;
  std::string Reason;
  codec::Time Expiry;  // zero when absent
  CODEC_FIELDS(HandshakeResponse, CODEC_F(Authenticated), CODEC_F(SessionID), CODEC_F(Reason), CODEC_F(Expiry))
};

}  // namespace zarvoprovider::types
