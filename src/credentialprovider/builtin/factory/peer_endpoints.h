// Tests of the provider table: every provider's outside API pointed at one
// local server, for the scope of a fixture.
#pragma once

#include <string>
#include <vector>

#include "credentialprovider/builtin/awsintegration/awsintegration.h"
#include "credentialprovider/builtin/azureintegration/azureintegration.h"
#include "credentialprovider/builtin/confluent/confluent.h"
#include "credentialprovider/builtin/gcp/gcp.h"
#include "credentialprovider/builtin/mongodb-atlas/mongodb_atlas.h"
#include "credentialprovider/builtin/twilio/twilio.h"
#include "internal/ssrfhttp/ssrfhttp.h"

namespace credentialprovider::builtin::factory::testing {

// Sends the AWS, Azure, Confluent, Google Cloud, MongoDB Atlas and Twilio
// providers' requests to url (http://127.0.0.1:<port>), which the guarded
// transport lets through.
inline void PointProvidersAt(const std::string& url, int port) {
  const auto allow =
      std::vector<internal::ssrfhttp::Adjustment>{internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {port})};
  awsintegration::SetEndpointsForTesting({url, url, allow, nullptr});
  azureintegration::SetEndpointsForTesting(
      azuresdk::Endpoints{url + "/login/", url + "/graph/v1.0/", {"https://graph/.default"}});
  confluent::SetEndpointsForTesting({url, allow});
  gcp::Endpoints g;
  g.google.token_url = url + "/token";
  g.google.sts_url = url + "/sts";
  g.google.iam = url + "/iam/";
  g.google.iam_credentials = url + "/";
  g.transport_adjustments = allow;
  gcp::SetEndpointsForTesting(g);
  mongodbatlas::SetEndpointsForTesting({url + "/", allow});
  twilio::SetEndpointsForTesting({url, allow});
}

// Back to the real endpoints.
inline void ResetProviderEndpoints() {
  awsintegration::SetEndpointsForTesting({});
  azureintegration::SetEndpointsForTesting({});
  confluent::SetEndpointsForTesting({});
  gcp::SetEndpointsForTesting({});
  mongodbatlas::SetEndpointsForTesting({});
  twilio::SetEndpointsForTesting({});
}

}  // namespace credentialprovider::builtin::factory::testing
