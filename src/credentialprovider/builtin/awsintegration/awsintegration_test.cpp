/*
 * Runs the AWS credential provider against an in-process HTTP fake of STS and IAM and checks both
 * the answers and what reached the fake. The fixture points the provider's endpoints at the fake,
 * captures trace-level logs and builds a provider for each test. A call goes from the provider
 * through a real signed HTTP request into the fake's handler, which verifies the signature,
 * changes its key and tag state under one mutex and answers in XML. Tests seed that state first,
 * call a lifecycle step, then read the state back. The last tests exercise the naming and error
 * mapping helpers without any server.
 */
#include "credentialprovider/builtin/awsintegration/awsintegration.h"

#include <gtest/gtest.h>

#include <thread>

#include <functional>

#include <map>
#include <mutex>
#include <set>

#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "helpers/errorfmt/errorfmt.h"
#include "identity-token/sigilet.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace credentialprovider::builtin::awsintegration {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;
using nlohmann::json;

// Parses a form-encoded body into a map by splitting on "&" and then on the first "=". A pair
// without "=" gets an empty value, and a repeated name keeps its last value. Only values are
// percent-decoded, names stay as sent.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> m;
  for (const auto& kv : base::Split(body, "&")) {
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1), dv;
    for (size_t i = 0; i < v.size(); ++i) {
      // An escape needs two characters after the percent sign, so "%3A" at the very end still
      // decodes (0 + 2 < 3), while a cut-off "%3" is copied through as it stands. The extra step
      // of two skips the hex digits.
      if (v[i] == '%' && i + 2 < v.size()) {
        dv.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        dv.push_back(v[i]);
      }
    }
    m[k] = dv;
  }
  return m;
}

// Returns the text after the first a up to the next b. A missing a gives "", while a missing b
// gives the rest of the string, because the length then exceeds what is left and substr clips it.
std::string Between(const std::string& s, const std::string& a, const std::string& b) {
  auto i = s.find(a);
  if (i == std::string::npos) return "";
  i += a.size();
  return s.substr(i, s.find(b, i) - i);
}

// A stand-in for STS and IAM on 127.0.0.1: one IAM user, its keys and tags.
// It checks the signature of every signed request against the secret it knows.
class FakeAWS {
 public:
  // The defaults let a test write {"AKIAOWNED", "s1"} and get an active key that is already usable
  // for signing. Keys made through CreateAccessKey start with propagated false instead.
  struct Key {
    std::string id, secret, status = "Active";
    bool propagated = true;
  };

  // The handler runs for requests coming in over HTTP, so it can run beside the test body. That is
  // why Handle takes mu.
  FakeAWS()
      : server_([this](const httptest::ServerRequest& r, httptest::ServerResponse& w) { Handle(r, w); }) {}

  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }

  // Guards the fields below while requests may be running. A test must release it before it calls
  // the provider again, because Handle needs it to answer.
  std::mutex mu;
  std::vector<Key> keys;                      // the user's access keys, in listing order
  std::map<std::string, std::string> tags;    // the user's tags
  std::map<std::string, std::string> callers; // key id -> secret of identities that may call
  // The decoded form of each request in order of arrival, refused ones included, since Handle
  // records before it judges.
  std::vector<std::map<std::string, std::string>> calls;
  std::vector<std::string> deleted, deactivated;
  // The error strings are switches: empty means the action runs as usual, anything else is sent
  // back as the error code.
  std::string web_identity_error;  // code to answer AssumeRoleWithWebIdentity with
  std::string assume_role_error;
  std::string update_error;        // code to answer UpdateAccessKey with
  // Small enough that three keys need two ListAccessKeys requests, so a client that ignores the
  // marker misses the last key.
  int page_size = 2;
  int next_key = 100;
  // Runs right after a key was created, before the answer goes out.
  std::function<void()> after_create;

 private:
  // Builds the error document in the shape of the AWS query protocol. The code element is what the
  // client's error mapping goes by, the message is only text.
  static std::string ErrorXML(const std::string& code, const std::string& msg) {
    return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + msg +
           "</Message></Error><RequestId>req-1</RequestId></ErrorResponse>";
  }

  // "" when the request is signed by a known identity with the right secret,
  // else the AWS error code to answer.
  std::string CheckSignature(const httptest::ServerRequest& r) {
    // The header reads "... Credential=KEY/date/region/service/aws4_request, SignedHeaders=a;b,
    // Signature=hex". The steps below cut it apart at those marks.
    std::string auth = r.Header("Authorization");
    if (auth.empty()) return "MissingAuthenticationToken";
    std::string key = Between(auth, "Credential=", "/");
    std::string secret;
    // Fixed identities are looked up first, then the user's own keys. That second lookup lets a
    // key made by CreateAccessKey sign requests later, as the Test step does.
    auto c = callers.find(key);
    if (c != callers.end()) {
      secret = c->second;
    } else {
      bool found = false;
      for (const auto& k : keys) {
        // A key that has not propagated is treated as unknown, which gives the same error code as
        // a key that does not exist.
        if (k.id == key && k.propagated) {
          secret = k.secret;
          found = true;
        }
      }
      if (!found) return "InvalidClientTokenId";
    }
    // Signs the received request again with the known secret and compares the results. Method,
    // URL, body and signed headers must be rebuilt exactly as received, since a change in one of
    // them changes the signature.
    awssdk::HttpRequest re;
    re.method = r.method;
    re.url = URL() + r.target;
    re.body = r.body;
    std::string signed_headers = Between(auth, "SignedHeaders=", ",");
    // Only the headers named by the client go in. Headers outside that list are not part of its
    // signature and would make the two differ.
    for (const auto& name : base::Split(signed_headers, ";")) re.headers.emplace_back(name, r.Header(name));
    // The signature depends on the time, so the client's own timestamp is used and not the current
    // clock.
    auto t = base::ParseTime("20060102T150405Z", r.Header("X-Amz-Date"));
    if (!t.ok()) return "IncompleteSignature";
    std::string scope = Between(auth, "Credential=" + key + "/", ",");
    // The scope splits into date, region, service and terminator, so index 1 is the region and
    // index 2 the service.
    auto parts = base::Split(scope, "/");
    auto sig = awssdk::SignV4(re, awssdk::Credentials{key, secret, r.Header("X-Amz-Security-Token")}, parts.at(1),
                              parts.at(2), *t);
    // The 10 is the length of "Signature=", so the comparison covers the hex digits up to the end
    // of the header.
    if (auth.substr(auth.find("Signature=") + 10) != sig.signature) return "SignatureDoesNotMatch";
    return "";
  }

  // Answers one request while holding mu throughout, so requests are handled one at a time and
  // each sees a consistent set of keys and tags. The web identity call is dealt with before the
  // signature check because it carries no signature; the other actions must pass that check first.
  void Handle(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    std::lock_guard<std::mutex> lk(mu);
    auto f = Form(r.body);
    calls.push_back(f);
    const std::string action = f["Action"];
    // Sets status and body but does not leave the handler by itself, so the branches write "return
    // fail(...)" to stop there.
    auto fail = [&](const std::string& code, int status = 400) {
      w.status = status;
      w.body = ErrorXML(code, code + " from the fake");
    };
    if (action == "AssumeRoleWithWebIdentity") {
      // The web identity token is the proof in this call, so a signed request here means the
      // client took the wrong path.
      if (!r.Header("Authorization").empty()) return fail("IncompleteSignature");
      if (!web_identity_error.empty()) return fail(web_identity_error, 403);
      // Registers the temporary identity, so that requests the client then signs with these
      // credentials pass CheckSignature.
      callers["ASIAFEDERATED"] = "federated-secret";
      w.body = "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
               "<AccessKeyId>ASIAFEDERATED</AccessKeyId><SecretAccessKey>federated-secret</SecretAccessKey>"
               "<SessionToken>fed-token</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
               "</AssumeRoleWithWebIdentityResponse>";
      return;
    }
    if (auto code = CheckSignature(r); !code.empty()) return fail(code, 403);
    // Needs no state of its own: getting this far already proves that the key id is known and the
    // secret is right.
    if (action == "GetCallerIdentity") {
      w.body = "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123</Account><Arn>arn:aws:iam::123:user/u"
               "</Arn><UserId>AIDA</UserId></GetCallerIdentityResult></GetCallerIdentityResponse>";
    } else if (action == "AssumeRole") {
      if (!assume_role_error.empty()) return fail(assume_role_error);
      // The session name is echoed into the ARN, which lets a test see the name the provider built
      // by reading the credential set alone.
      w.body = "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIATEMP</AccessKeyId>"
               "<SecretAccessKey>temp-secret</SecretAccessKey><SessionToken>temp-token</SessionToken></Credentials>"
               "<AssumedRoleUser><Arn>arn:aws:sts::123:assumed-role/r/" + f["RoleSessionName"] +
               "</Arn></AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>";
    } else if (action == "GetUser") {
      if (f["UserName"] != "bob") return fail("NoSuchEntity", 404);
      w.body = "<GetUserResponse><GetUserResult><User><UserName>bob</UserName></User></GetUserResult></GetUserResponse>";
    } else if (action == "ListUserTags") {
      w.body = "<ListUserTagsResponse><ListUserTagsResult><Tags>";
      for (const auto& [k, v] : tags) w.body += "<member><Key>" + k + "</Key><Value>" + v + "</Value></member>";
      w.body += "</Tags><IsTruncated>false</IsTruncated></ListUserTagsResult></ListUserTagsResponse>";
    } else if (action == "ListAccessKeys") {
      // The marker is simply the index of the next key. The count test comes first because
      // f["Marker"] on an absent name would yield "", on which stoul throws.
      size_t start = f.count("Marker") ? std::stoul(f["Marker"]) : 0;
      size_t end = std::min(keys.size(), start + static_cast<size_t>(page_size));
      w.body = "<ListAccessKeysResponse><ListAccessKeysResult><AccessKeyMetadata>";
      for (size_t i = start; i < end; ++i) {
        w.body += "<member><UserName>bob</UserName><AccessKeyId>" + keys[i].id + "</AccessKeyId><Status>" +
                  keys[i].status + "</Status></member>";
      }
      // With three keys and a page size of 2, the first page covers indexes 0 and 1 and carries
      // marker 2; the second covers index 2 and reports no more.
      bool more = end < keys.size();
      w.body += "</AccessKeyMetadata><IsTruncated>" + std::string(more ? "true" : "false") + "</IsTruncated>" +
                (more ? "<Marker>" + std::to_string(end) + "</Marker>" : "") +
                "</ListAccessKeysResult></ListAccessKeysResponse>";
    } else if (action == "UpdateAccessKey") {
      if (!update_error.empty()) return fail(update_error, 404);
      bool found = false;
      for (auto& k : keys)
        if (k.id == f["AccessKeyId"]) {
          k.status = f["Status"];
          found = true;
        }
      if (!found) return fail("NoSuchEntity", 404);
      // Records the id whatever status was asked for. A key that was not found never gets here.
      deactivated.push_back(f["AccessKeyId"]);
      w.body = "<UpdateAccessKeyResponse/>";
    } else if (action == "DeleteAccessKey") {
      // erase_if on an absent id changes nothing, so an unchanged size is how a missing key is
      // noticed.
      auto before = keys.size();
      std::erase_if(keys, [&](const Key& k) { return k.id == f["AccessKeyId"]; });
      if (keys.size() == before) return fail("NoSuchEntity", 404);
      deleted.push_back(f["AccessKeyId"]);
      w.body = "<DeleteAccessKeyResponse/>";
    } else if (action == "CreateAccessKey") {
      // Braced initializers are evaluated left to right, so the increment is done before the
      // secret is built: the first key is AKIANEW100 with secret new-secret-101.
      Key k{"AKIANEW" + std::to_string(next_key++), "new-secret-" + std::to_string(next_key), "Active", false};
      // The key is stored before the hook and the answer, so it exists even if the client has
      // stopped waiting. It goes to the end of the list, where a test can reach it with
      // keys.back().
      keys.push_back(k);
      if (after_create) after_create();
      w.body = "<CreateAccessKeyResponse><CreateAccessKeyResult><AccessKey><UserName>bob</UserName><AccessKeyId>" +
               k.id + "</AccessKeyId><Status>Active</Status><SecretAccessKey>" + k.secret +
               "</SecretAccessKey><CreateDate>2024-05-01T10:20:30Z</CreateDate></AccessKey></CreateAccessKeyResult>"
               "</CreateAccessKeyResponse>";
    } else if (action == "TagUser") {
      tags[f["Tags.member.1.Key"]] = f["Tags.member.1.Value"];
      w.body = "<TagUserResponse/>";
    } else if (action == "UntagUser") {
      tags.erase(f["TagKeys.member.1"]);
      w.body = "<UntagUserResponse/>";
    } else {
      fail("InvalidAction");
    }
  }

  // Declared last, so the state its handler touches is built before the server and destroyed after
  // it.
  httptest::Server server_;
};

// Gives each test a fresh fake, log buffer and provider. The endpoints are process-wide state, so
// they are set before the provider is built and put back afterwards.
class AWSProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This identity lives in callers and not among the user's keys, so it neither shows up in
    // ListAccessKeys nor can be deleted by the provider.
    fake_.callers["AKIAADMIN"] = "admin-secret";
    // Both service URLs lead to the same fake, which tells the calls apart by Action alone. The
    // client is also given leave to reach the loopback range on the fake's port.
    SetEndpointsForTesting(Endpoints{fake_.URL(), fake_.URL(),
                                     {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {fake_.Port()})},
                                     nullptr});
    logs_ = std::make_shared<base::StringWriter>();
    // Trace level captures as much as the logger can write, which gives the secret scan in
    // TearDown the widest text to search.
    logger_ = zeftlog::New(zeftlog::LoggerOptions{.Name = "aws-test", .Level = zeftlog::Level::Trace, .Output = logs_});
    ctx_ = zeftlog::WithContext(base::Context(), logger_);
    auto p = NewIntegration();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    provider_ = *p;
  }
  void TearDown() override {
    // Drops the URLs of this test's server, so that later code does not send requests to a server
    // that is gone.
    SetEndpointsForTesting({});
    // Nothing secret may reach a log line, whatever the level.
    std::string out = logs_->str();
    // "new-secret" is a common prefix of the generated secrets, so one search covers
    // new-secret-101 and its successors.
    for (const char* s : {"admin-secret", "new-secret", "federated-secret", "temp-secret", "wrong-secret"}) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << " logged:\n" << out;
    }
  }

  // The conversion result is dereferenced unchecked, so j must be JSON that converts to a Struct.
  static google::protobuf::Struct S(const json& j) { return *builtin::JSONToStruct(j); }
  static json AdminKeys() {
    return {{"access_keys", {{"access_key_id", "AKIAADMIN"}, {"secret_access_key", "admin-secret"}}}};
  }

  FakeAWS fake_;
  std::shared_ptr<base::StringWriter> logs_;
  zeftlog::LoggerPtr logger_;
  base::Context ctx_;
  std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider_;
};

// An unknown key id and a wrong secret get different AWS codes from the fake, and each must come
// back as a violation on its own field. Empty access keys are an internal error without a field.
TEST_F(AWSProviderTest, ValidateIntegrationMapsKeyFailuresToFields) {
  struct Case {
    json keys;
    base::Code code;
    std::string field;
  };
  const Case cases[] = {
      {{{"access_key_id", "AKIAADMIN"}, {"secret_access_key", "admin-secret"}}, base::Code::OK, ""},
      {{{"access_key_id", "AKIAUNKNOWN"}, {"secret_access_key", "x"}}, base::Code::InvalidArgument, "access_key_id"},
      {{{"access_key_id", "AKIAADMIN"}, {"secret_access_key", "wrong-secret"}},
       base::Code::InvalidArgument,
       "secret_access_key"},
      {json::object(), base::Code::Internal, ""},
  };
  for (const auto& c : cases) {
    // The keys come from the table row. The last row uses json::object() because plain empty
    // braces would make a JSON null instead of an empty object.
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = S({{"access_keys", c.keys}});
    auto r = provider_->Validate(ctx_, req);
    EXPECT_EQ(base::CodeOf(r.error()), c.code) << r.error().Message();
    if (!c.field.empty()) {
      auto fv = helpers::errorfmt::FieldViolations(r.error());
      ASSERT_EQ(fv.size(), 1u);
      EXPECT_EQ(fv[0].first, c.field);
    }
  }
  credentials::ValidateRequest req;
  *req.mutable_provider_config() = S(json::object());
  // With neither access keys nor a federated identity there is no way to sign in at all, and the
  // message says so.
  EXPECT_EQ(base::StatusOf(provider_->Validate(ctx_, req).error())->message(), "unknown AWS credentials provider");
}

// The config holds a federated role and access keys at once. The first recorded call shows that
// the federated identity is preferred when an identity token is present.
TEST_F(AWSProviderTest, FederatedSignInIsUnsignedAndMapsRefusals) {
  credentials::ValidateRequest req;
  *req.mutable_provider_config() =
      S({{"federated_workload_identity", {{"role_arn", "arn:aws:iam::123:role/gw"}}}, {"access_keys", AdminKeys()["access_keys"]}});
  req.set_identity_token("id-token");
  ASSERT_TRUE(provider_->Validate(ctx_, req).ok());
  {
    // The lock ends with this block. Held any longer, it would stall the next Validate, because
    // Handle waits for the same mutex.
    std::lock_guard<std::mutex> lk(fake_.mu);
    auto first = fake_.calls.at(0);
    EXPECT_EQ(first["Action"], "AssumeRoleWithWebIdentity");
    EXPECT_EQ(first["WebIdentityToken"], "id-token");
    // The prefix "tresk-secrets." takes 14 of these 50 characters, which leaves 36 for the part
    // that follows.
    EXPECT_EQ(first["RoleSessionName"].size(), 50u);
    EXPECT_EQ(first["RoleSessionName"].rfind("tresk-secrets.", 0), 0u);
  }
  // A refused role points at role_arn and a refused token at audience, so the user learns which
  // setting to correct.
  for (auto [code, field] : {std::pair{"AccessDenied", "role_arn"}, std::pair{"InvalidIdentityToken", "audience"}}) {
    fake_.web_identity_error = code;
    auto r = provider_->Validate(ctx_, req);
    EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
    EXPECT_EQ(helpers::errorfmt::FieldViolations(r.error()).at(0).first, field);
  }
  // A code that says nothing about the configuration must not blame a field, so it gets the
  // general message.
  fake_.web_identity_error = "Throttling";
  auto r = provider_->Validate(ctx_, req);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "failed to validate AWS federated workload identity config");
}

// Commit builds the role session name from the caller in the context. The three calls go from no
// caller, through a caller without a principal, to a complete one, with the same request each
// time.
TEST_F(AWSProviderTest, StsCommitNeedsCallerAndAsksWholeSeconds) {
  credentials::CommitRequest req;
  req.set_credential_type("aws-iam-sts-credentials");
  *req.mutable_provider_config() = S(AdminKeys());
  *req.mutable_credential_config() =
      S({{"assume_role", {{"role_arn", "arn:aws:iam::123:role/app"}, {"ttl", 3600500000000LL}}}});
  auto r = provider_->Commit(ctx_, req);
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "failed to get principal information");

  // A Sigilet that names no principal gives no role session name.
  r = provider_->Commit(identitytoken::NewContext(ctx_, identitytoken::Sigilet()), req);
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "failed to produce role session name");

  identitytoken::Sigilet sig;
  sig.mutable_principal()->set_id("u-1");
  sig.mutable_principal()->set_type(quillmarn::cloud::internal::iam::Principal::TYPE_USER);
  sig.mutable_principal()->mutable_user()->set_email("Ann Lee@example.com");
  auto ctx = identitytoken::NewContext(ctx_, sig);
  r = provider_->Commit(ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& v = r->credential_set().values();
  EXPECT_EQ(v.at("access_key_id"), "ASIATEMP");
  EXPECT_EQ(v.at("session_token"), "temp-token");
  // The space in the email became an underscore, while "@" and "." were kept.
  EXPECT_EQ(v.at("assumed_role_user_arn"), "arn:aws:sts::123:assumed-role/r/tresk-secrets.Ann_Lee@example.com");
  std::lock_guard<std::mutex> lk(fake_.mu);
  // The ttl is in nanoseconds: 3600500000000 is 3600.5 seconds, and the half second is dropped,
  // not rounded up.
  EXPECT_EQ(fake_.calls.back()["DurationSeconds"], "3600");
  fake_.assume_role_error = "ValidationError";
}

// Follows one rotation through Stage, Commit and Test. A key stays only if its tag names this
// operation; an untagged key and one tagged for op-0 both go.
TEST_F(AWSProviderTest, StageRemovesOnlyKeysNotOwnedByTheOperation) {
  fake_.keys = {{"AKIAOWNED", "s1"}, {"AKIAUNTAGGED", "s2"}, {"AKIAOTHEROP", "s3"}};
  fake_.tags = {{"AKIAOWNED", "tresk-secrets::op-1"}, {"AKIAOTHEROP", "tresk-secrets::op-0"}};
  fake_.page_size = 2;  // the keys come over two pages
  credentials::StageRequest req;
  req.set_operation_id("op-1");
  req.set_credential_type("aws-iam-user-access-key");
  *req.mutable_provider_config() = S(AdminKeys());
  *req.mutable_credential_config() = S({{"username", "bob"}});
  auto r = provider_->Stage(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  {
    std::lock_guard<std::mutex> lk(fake_.mu);
    // Both lists have the same order, the listing order, and the second entry comes from the
    // second page. Each key was set inactive as well as deleted.
    EXPECT_EQ(fake_.deactivated, (std::vector<std::string>{"AKIAUNTAGGED", "AKIAOTHEROP"}));
    EXPECT_EQ(fake_.deleted, (std::vector<std::string>{"AKIAUNTAGGED", "AKIAOTHEROP"}));
    // One owned key remains and the new one was added, hence two.
    ASSERT_EQ(fake_.keys.size(), 2u);
    EXPECT_EQ(fake_.keys[0].id, "AKIAOWNED");
  }
  const auto& set = r->credential_set();
  EXPECT_EQ(set.values().at("username"), "bob");
  EXPECT_EQ(set.values().at("access_key_id"), "AKIANEW100");
  // The fake sends 2024-05-01T10:20:30Z; the stored form spells out the offset and zone.
  EXPECT_EQ(set.internal_data().fields().at("create_date").string_value(), "2024-05-01 10:20:30 +0000 UTC");
  // Internal data must not hold the secret, which belongs in the values alone.
  EXPECT_EQ(set.internal_data().fields().count("secret_access_key"), 0u);
  std::string logs = logs_->str();
  size_t warnings = 0;
  // Restarts one character after each hit to count the warnings; there must be one for each key
  // removed.
  for (size_t p = logs.find("Deleting access key without a matching tag"); p != std::string::npos;
       p = logs.find("Deleting access key without a matching tag", p + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u);

  // Commit tags the new key with the operation; Test waits for propagation.
  credentials::CommitRequest commit;
  commit.set_operation_id("op-1");
  commit.set_credential_type("aws-iam-user-access-key");
  *commit.mutable_provider_config() = S(AdminKeys());
  *commit.mutable_credential_set() = set;
  auto c = provider_->Commit(ctx_, commit);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(fake_.tags["AKIANEW100"], "tresk-secrets::op-1");

  credentials::TestRequest test;
  test.set_credential_type("aws-iam-user-access-key");
  *test.mutable_provider_config() = S(AdminKeys());
  *test.mutable_credential_set() = set;
  auto t = provider_->Test(ctx_, test);
  // The fake still rejects the new key as unknown. Right after creation that means "not yet", so
  // the provider reports a state worth retrying rather than a bad key.
  EXPECT_EQ(base::CodeOf(t.error()), base::Code::Unavailable);
  EXPECT_EQ(base::StatusOf(t.error())->message(), "waiting for access key to propagate through aws system");
  {
    std::lock_guard<std::mutex> lk(fake_.mu);
    fake_.keys.back().propagated = true;
  }
  t = provider_->Test(ctx_, test);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_TRUE(t->active());
  (*test.mutable_credential_set()->mutable_values())["secret_access_key"] = "wrong-secret";
  // Once the key is known, a signature mismatch can no longer be put down to propagation, so it is
  // reported against the secret.
  t = provider_->Test(ctx_, test);
  EXPECT_EQ(helpers::errorfmt::FieldViolations(t.error()).at(0).first, "secret_access_key");
}

// Checks that Stage returns promptly on cancellation and leaves a log entry, since the key may
// exist although its answer was never read.
TEST_F(AWSProviderTest, StageCancelledWhileTheKeyIsMadeSaysWhatMayBeLeft) {
  auto [cctx, cancel] = base::WithCancel(ctx_);
  // The platform gives up while AWS makes the key; the answer comes too late.
  fake_.after_create = [cancel = cancel] {
    cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  credentials::StageRequest req;
  req.set_operation_id("op-1");
  req.set_credential_type("aws-iam-user-access-key");
  *req.mutable_provider_config() = S(AdminKeys());
  *req.mutable_credential_config() = S({{"username", "bob"}});
  auto start = base::Clock::now();
  auto r = provider_->Stage(cctx, req);
  // The fake holds its answer back for 200 ms, so finishing in under 150 ms shows that Stage did
  // not wait for it.
  EXPECT_LT(base::Clock::now() - start, std::chrono::milliseconds(150));
  fake_.after_create = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Canceled);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "failed to create access key");
  std::string logs = logs_->str();
  EXPECT_NE(logs.find("cancelled stage may have left an access key behind"), std::string::npos) << logs;
  // The key id was in the unread answer, so the user name is what an operator has to search by.
  EXPECT_NE(logs.find("user=bob"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("new-secret-"), std::string::npos) << logs;
}

// The fake has no keys here, so the key calls answer NoSuchEntity. Revoke must treat that as
// already done and go on to remove the tag, or a retry could never finish.
TEST_F(AWSProviderTest, RevokeOfGoneKeyStillUntags) {
  fake_.tags = {{"AKIAGONE", "tresk-secrets::op-1"}};
  credentials::RevokeRequest req;
  req.set_credential_type("aws-iam-user-access-key");
  *req.mutable_provider_config() = S(AdminKeys());
  *req.mutable_credential_set()->mutable_internal_data() = S({{"username", "bob"}, {"access_key_id", "AKIAGONE"}});
  auto r = provider_->Revoke(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fake_.tags.empty());
  EXPECT_TRUE(fake_.deleted.empty());
  // A key id stored as a number is not a key id.
  *req.mutable_credential_set()->mutable_internal_data() = S({{"username", "bob"}, {"access_key_id", 12}});
  r = provider_->Revoke(ctx_, req);
  // Stored data of the wrong type is reported as damaged, not converted to "12".
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::DataLoss);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "could not find access access key id in credential set");
}

// Covers how a principal becomes a role session name: users by email, services by id, other types
// refused. An empty identifier is an error, because the name would otherwise consist of the prefix
// alone.
TEST(AWSHelpers, RoleSessionNames) {
  using quillmarn::cloud::internal::secrets::Principal;
  auto make = [](const std::string& type, const std::string& id, const std::string& email) {
    Principal p;
    p.set_type(type);
    p.set_id(id);
    p.set_email(email);
    return p;
  };
  struct Case {
    Principal p;
    std::string want;
    std::string err;
  };
  // Longer than fits: the 14-character prefix plus 50 letters makes the 64 characters that a
  // session name may have.
  std::string long_mail(70, 'a');
  const Case cases[] = {
      {make("TYPE_USER", "u", "ann+x@example.com"), "tresk-secrets.ann+x@example.com", ""},
      {make("TYPE_USER", "u", "ann lee\xC3\xA9@x.io"), "tresk-secrets.ann_lee_@x.io", ""},
      {make("TYPE_USER", "u", long_mail), "tresk-secrets." + std::string(50, 'a'), ""},
      {make("TYPE_USER", "u", ""), "", "email must not be empty for user principal type"},
      {make("TYPE_SERVICE", "sp-1", ""), "tresk-secrets.sp-1", ""},
      {make("TYPE_SERVICE", "", ""), "", "id must not be empty for service principal type"},
      {make("TYPE_INTERNAL_OPERATOR", "op", ""), "", "unsupported principal type \"TYPE_INTERNAL_OPERATOR\""},
  };
  for (const auto& c : cases) {
    // The tables pair each principal with either a wanted name or an error text; an empty err
    // marks the rows that must succeed.
    auto r = getDynamicRoleSessionName(&c.p);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(getDynamicRoleSessionName(nullptr).error().Message(), "unexpected nil principal");
  // A cut inside a multi-byte character leaves stray bytes, each replaced.
  std::string text = std::string(63, 'a') + "\xC3\xA9";
  // The input is 65 bytes, 63 letters and a two-byte character, and the result is 64 characters
  // long.
  EXPECT_EQ(RoleSessionName(text), std::string(63, 'a') + "_");
  EXPECT_EQ(OwnershipTagValue("op-1"), "tresk-secrets::op-1");
}

// Each AWS error code must reach the caller as a fitting status code with a telling prefix, and an
// unlisted code such as Throttling falls back to Internal with the given message.
TEST(AWSHelpers, StatusMapping) {
  auto logger = zeftlog::NewNullLogger();
  // Wraps the API error with %w, as a failed SDK operation would, so the mapping has to look
  // through the chain and not just at the outer error.
  auto api = [](const std::string& code) {
    return base::Errorf("operation error IAM: X, %w",
                        base::Error(std::make_shared<awssdk::APIError>(code, "msg", "r", 400)));
  };
  struct Case {
    std::string code;
    base::Code want;
    std::string prefix;
  } cases[] = {
      {"NoSuchEntity", base::Code::NotFound, "aws entity not found: api error NoSuchEntity: msg"},
      {"AccessDenied", base::Code::PermissionDenied, "aws access denied when staging credential: "},
      {"LimitExceeded", base::Code::ResourceExhausted, "aws api key limit exceeded: "},
      {"ValidationError", base::Code::InvalidArgument, "aws validation error: "},
      {"ConcurrentModification", base::Code::Unavailable, "aws concurrent modification: "},
      {"Throttling", base::Code::Internal, "failed"},
  };
  for (const auto& c : cases) {
    auto st = base::StatusOf(toStatusError(logger, api(c.code), "failed"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code(), c.want);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(st->message().rfind(c.prefix, 0), 0u) << st->message();
  }
  // An error that holds no API error at all takes the same fallback.
  EXPECT_EQ(base::StatusOf(toStatusError(logger, base::New("refused"), "failed"))->message(), "failed");
}

}  // namespace
}  // namespace credentialprovider::builtin::awsintegration
