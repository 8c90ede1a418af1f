/*
 * Runs the GET caller-identity call and gives its answer a type. Client fills a ClientOperation
 * from the parameters and submits it; the reader stored in that operation turns status 200 into
 * the OK record and any other status into the Default record. Both travel in a std::any as
 * shared_ptr, so the casts in Client must name the same types the reader puts in. Both records
 * read their body through ReadPayload and quote it in their error text.
 */
#include "qorv-sdk/clients/cloud-identity/client/iam_service/iam_service.h"

#include "base/fmt.h"
#include "base/json.h"

namespace qorvsdk::clients::cloudidentity::client::iam_service {

namespace rt = restruntime;

namespace {

// End of input counts as success, so an answer with no body leaves the record at its initial
// values: a 200 with an empty body gives an OK answer whose Principal is null.
template <class Model>
base::Error ReadPayload(const rt::ClientResponse& resp, const rt::Consumer& consumer, Model* m) {
  auto err = rt::Consume(consumer, resp.body, m);
  if (err && !(err == base::ErrEOF)) return err;
  return nullptr;
}

}  // namespace

base::Error IamServiceGetCallerIdentityParams::WriteToRequest(rt::ClientRequest& r, const rt::RegistryPtr&) const {
  return r.SetTimeout(timeout);
}

ParamsPtr NewIamServiceGetCallerIdentityParams() {
  auto p = std::make_shared<IamServiceGetCallerIdentityParams>();
  p->timeout = rt::kDefaultTimeout;
  return p;
}

ParamsPtr NewIamServiceGetCallerIdentityParamsWithContext(base::Context ctx) {
  // timeout stays at its zero initial value, which WriteToRequest then passes on as it is.
  auto p = std::make_shared<IamServiceGetCallerIdentityParams>();
  p->Context = std::move(ctx);
  return p;
}

std::string IamServiceGetCallerIdentityOK::Error() const {
  // The payload is the platform's answer: an error text quotes a few KiB of it.
  return base::Sprintf("[GET /iam/2019-12-10/caller-identity][%d] iamServiceGetCallerIdentityOK  %s", 200,
                       base::QuoteBody(rt::FormatRef(Payload)));
}

base::Error IamServiceGetCallerIdentityOK::readResponse(const rt::ClientResponse& resp, const rt::Consumer& consumer) {
  Payload = std::make_shared<CallerIdentity>();
  return ReadPayload(resp, consumer, Payload.get());
}

std::string IamServiceGetCallerIdentityDefault::Error() const {
  return base::Sprintf("[GET /iam/2019-12-10/caller-identity][%d] IamService_GetCallerIdentity default  %s",
                       _statusCode, base::QuoteBody(rt::FormatRef(Payload)));
}

base::Error IamServiceGetCallerIdentityDefault::readResponse(const rt::ClientResponse& resp,
                                                             const rt::Consumer& consumer) {
  Payload = std::make_shared<Status>();
  return ReadPayload(resp, consumer, Payload.get());
}

std::shared_ptr<IamServiceGetCallerIdentityOK> NewIamServiceGetCallerIdentityOK() {
  return std::make_shared<IamServiceGetCallerIdentityOK>();
}

std::shared_ptr<IamServiceGetCallerIdentityDefault> NewIamServiceGetCallerIdentityDefault(int code) {
  return std::make_shared<IamServiceGetCallerIdentityDefault>(code);
}

base::Result<std::any> IamServiceGetCallerIdentityReader::ReadResponse(const rt::ClientResponse& resp,
                                                                       const rt::Consumer& consumer) const {
  if (resp.code == 200) {
    auto ok = NewIamServiceGetCallerIdentityOK();
    RETURN_IF_ERROR(ok->readResponse(resp, consumer));
    return std::any(ok);
  }
  auto def = NewIamServiceGetCallerIdentityDefault(resp.code);
  RETURN_IF_ERROR(def->readResponse(resp, consumer));
  // Integer division keeps the hundreds: 204 / 100 is 2, so a 2xx other than 200 leaves as a
  // result, while 404 / 100 is 4 and leaves as an error.
  if (resp.code / 100 == 2) return std::any(def);
  return base::Error(def);
}

base::Result<std::shared_ptr<IamServiceGetCallerIdentityOK>> Client::IamServiceGetCallerIdentity(
    ParamsPtr params, rt::ClientAuthInfoWriterPtr auth, std::vector<ClientOption> opts) {
  // Must come before params->Context is read below.
  if (!params) params = NewIamServiceGetCallerIdentityParams();
  rt::ClientOperation op;
  op.ID = "IamService_GetCallerIdentity";
  op.Method = "GET";
  op.PathPattern = "/iam/2019-12-10/caller-identity";
  op.ProducesMediaTypes = {"application/json"};
  op.ConsumesMediaTypes = {"application/json"};
  op.Schemes = {"http"};
  op.Params = params;
  op.Reader = std::make_shared<IamServiceGetCallerIdentityReader>(formats_);
  op.AuthInfo = std::move(auth);
  op.Context = params->Context;
  op.Client = params->HTTPClient;
  // Options run last and may overwrite any field set above; a replaced Reader still has to yield
  // one of the two types cast below.
  for (const auto& o : opts) o(op);
  auto result = transport_->Submit(op);
  if (!result.ok()) return result.error();
  // The pointer form of any_cast gives null for another type instead of throwing, so the two types
  // can be tried in turn.
  if (auto* ok = std::any_cast<std::shared_ptr<IamServiceGetCallerIdentityOK>>(&*result)) return *ok;
  if (auto* def = std::any_cast<std::shared_ptr<IamServiceGetCallerIdentityDefault>>(&*result)) {
    // The Default record goes along as the wrapped error, so base::As can still find it with its
    // payload and status.
    return rt::NewAPIError("unexpected success response: content available as default response in error",
                           base::Error(*def), (*def)->Code());
  }
  return base::New("unexpected result type for IamService_GetCallerIdentity");
}

Client New(rt::ClientTransportPtr transport, rt::RegistryPtr formats) {
  return Client(std::move(transport), std::move(formats));
}

}  // namespace qorvsdk::clients::cloudidentity::client::iam_service
