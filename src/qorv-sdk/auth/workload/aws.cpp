// The AWS source of a workload identity: a signed STS GetCallerIdentity request
// that the platform sends on our behalf to learn who we are.
#include <nlohmann/json.hpp>

#include "awssdk/sigv4.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "qorv-sdk/auth/workload/workload.h"

namespace qorvsdk::auth::workload {

namespace {

// The link-local address of the EC2 instance metadata service, used when the source names no
// endpoint.
constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254";
constexpr const char* kProviderHeader = "X-Qorv-Workload-Identity-Provider";

// Every metadata answer: the first 1 MiB of its body, the rest never read.
pooledhttp::Request MakeRequest(std::string method, std::string url, pooledhttp::Headers headers = {}) {
  pooledhttp::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.max_body = kMaxBodySize;
  r.cut_long_body = true;
  return r;
}

// Gathers region and credentials for one request. The getters for these return at once when their
// field is already filled, so values put in beforehand from the environment win. getSessionToken
// has to run before them where IMDSv2 is wanted, because they send the token it stores.
struct Signer {
  std::shared_ptr<pooledhttp::Transport> client;
  std::string endpoint;
  base::Context ctx;  // bounds every metadata request of this signer
  std::string sessionToken;
  std::string region;
  awssdk::Credentials creds;

  // An empty session token adds no header, which makes the request a plain IMDSv1 one.
  pooledhttp::Headers MetadataHeaders() const {
    pooledhttp::Headers h;
    if (!sessionToken.empty()) h.push_back({"X-aws-ec2-metadata-token", sessionToken});
    return h;
  }

  base::Error getSessionToken() {
    auto resp = client->RoundTrip(ctx, MakeRequest("PUT", endpoint + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "300"}}));
    if (!resp.ok()) return base::Errorf("failed retrieving AWS session token from metadata endpoint: %v", resp.error());
    if (resp->status != 200) {
      return base::Errorf("AWS session token endpoint returned status code %d: %s", resp->status, resp->QuotedBody(ctx));
    }
    sessionToken = resp->body;
    return nullptr;
  }

  base::Error getRegion() {
    if (!region.empty()) return nullptr;
    auto resp = client->RoundTrip(
        ctx, MakeRequest("GET", endpoint + "/latest/meta-data/placement/region", MetadataHeaders()));
    if (!resp.ok()) return base::Errorf("failed retrieving AWS region from metadata endpoint: %v", resp.error());
    if (resp->status != 200) {
      return base::Errorf("metadata region endpoint returned status %d: %v", resp->status, resp->QuotedBody(ctx));
    }
    region = resp->body;
    return nullptr;
  }

  // Needs two requests: the first answers with the role name, say "role-a", and the second asks
  // for that name below the same path to get the keys. A preset access key id alone skips both.
  base::Error getCredentials() {
    if (!creds.access_key_id.empty()) return nullptr;
    const std::string path = endpoint + "/latest/meta-data/iam/security-credentials";
    auto role = client->RoundTrip(ctx, MakeRequest("GET", path, MetadataHeaders()));
    if (!role.ok()) return base::Errorf("failed retrieving role name from metadata endpoint: %v", role.error());
    const std::string& name = role->body;
    if (role->status != 200) {
      return base::Errorf("metadata security credential endpoint returned status %d: %v", role->status,
                          role->QuotedBody(ctx));
    }
    auto resp = client->RoundTrip(ctx, MakeRequest("GET", path + "/" + name, MetadataHeaders()));
    if (!resp.ok()) return base::Errorf("failed retrieving security credentials from metadata endpoint: %v", resp.error());
    if (resp->status != 200) {
      return base::Errorf("metadata security credential endpoint returned status %d: %v", resp->status,
                          resp->QuotedBody(ctx));
    }
    auto parsed = base::ParseJSON(resp->body, {kMaxBodySize, 16, false});
    // Only a limit error is passed on as it is. Any other parse error, and an answer that is no
    // object, gives a fixed text that quotes nothing from the response.
    if (!parsed.ok() || !parsed->is_object()) {
      return base::Errorf("failed to unmarshall security credential response: %v",
                          !parsed.ok() && base::Is(parsed.error(), base::ErrJSONLimit)
                              ? parsed.error()
                              : base::New("invalid JSON in credential response"));
    }
    const nlohmann::json& j = *parsed;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_string()) continue;
      // Keys match without regard to case, so "SecretAccessKey" and "secretaccesskey" fill the
      // same field. Values that are not strings are skipped, and a key that is absent leaves its
      // field empty.
      std::string k = base::ToLowerASCII(it.key());
      if (k == "accesskeyid") creds.access_key_id = it->get<std::string>();
      else if (k == "secretaccesskey") creds.secret_access_key = it->get<std::string>();
      else if (k == "token") creds.session_token = it->get<std::string>();
    }
    return nullptr;
  }
};

class EnvOrMetadataSigner : public AWSRequestSigner {
 public:
  explicit EnvOrMetadataSigner(AWSCredentialSource src) : src_(std::move(src)) {}

  // Takes what the environment offers, asks the metadata service for the rest, then signs. The
  // first step that fails ends the call with its error.
  base::Result<CallerIdentityRequest> GetCallerIdentityReq(const base::Context& call, const std::string& wip) override {
    if (!client_) client_ = pooledhttp::DefaultPooledTransport();
    auto clock = src_.Clock ? src_.Clock : base::TimeSource::Real();
    // One timeout spans all the metadata requests together, not each of them, and the caller's own
    // context can end them sooner.
    auto [ctx, cancel] = base::WithTimeout(call, src_.MetadataTimeout);
    Signer s{client_, src_.MetadataEndpoint.empty() ? kDefaultMetadataEndpoint : src_.MetadataEndpoint, ctx, "", "", {}};
    std::string v;
    // A variable that is set but empty still counts as found: an empty AWS_REGION keeps
    // AWS_DEFAULT_REGION from being tried, and the region then comes from metadata.
    if (base::LookupEnv("AWS_REGION", &v)) s.region = v;
    else if (base::LookupEnv("AWS_DEFAULT_REGION", &v)) s.region = v;
    std::string id, secret;
    // Both keys must be present. With one alone neither is used, so an id is never paired with a
    // secret from elsewhere.
    if (base::LookupEnv("AWS_ACCESS_KEY_ID", &id) && base::LookupEnv("AWS_SECRET_ACCESS_KEY", &secret)) {
      s.creds.access_key_id = id;
      s.creds.secret_access_key = secret;
      s.creds.session_token = base::Getenv("AWS_SESSION_TOKEN");
    }
    base::Error err;
    // The session token serves only the metadata requests, so it is not fetched when region and
    // key are both known.
    if (src_.IMDSv2 && (s.region.empty() || s.creds.access_key_id.empty())) err = s.getSessionToken();
    if (!err) err = s.getRegion();
    if (!err) err = s.getCredentials();
    // Called before the error check, so the timeout is released on both paths; the signing below
    // does not use ctx.
    cancel();
    if (err) return err;

    awssdk::HttpRequest req;
    req.method = "POST";
    req.url = "https://sts." + s.region + ".amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15";
    // Must be added before SignV4, so that the signature covers it and the provider cannot be
    // exchanged afterwards.
    req.headers.push_back({kProviderHeader, wip});
    awssdk::SignV4(req, s.creds, s.region, "sts", clock->Now());
    CallerIdentityRequest out;
    out.Method = req.method;
    out.URL = req.url;
    for (const auto& [k, val] : req.headers) {
      std::string ck = pooledhttp::CanonicalHeaderKey(k);
      // Header names are brought to one canonical spelling; if two then coincide, the first value
      // stays.
      if (!out.Headers.count(ck)) out.Headers[ck] = val;
    }
    return out;
  }

 private:
  AWSCredentialSource src_;
  std::shared_ptr<pooledhttp::Transport> client_;
};

}  // namespace

// Reads no environment and sends nothing. That waits for GetCallerIdentityReq, so a variable
// changed in between still counts.
std::shared_ptr<AWSRequestSigner> NewAWSSigner(const AWSCredentialSource& src) {
  return std::make_shared<EnvOrMetadataSigner>(src);
}

}  // namespace qorvsdk::auth::workload
