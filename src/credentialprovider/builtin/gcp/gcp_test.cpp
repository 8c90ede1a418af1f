#include "credentialprovider/builtin/gcp/gcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <bit>
#include <cstdio>
#include <ctime>
#include <thread>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "base/io.h"
#include "base/json.h"
#include "credentialprovider/builtin/redact.h"
#include "base/strings.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace credentialprovider::builtin::gcp {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;
using helpers::errorfmt::FieldViolations;
using nlohmann::json;

const std::string kEmail = "rot@proj.iam.gserviceaccount.com";

std::string MakePKCS8() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, n);
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

// Google's token, STS, IAM credentials and IAM endpoints on 127.0.0.1.
class FakeGoogle {
 public:
  struct Key {
    std::string name;
    bool disabled = false;
  };
  FakeGoogle() : server_([this](const httptest::ServerRequest& r, httptest::ServerResponse& w) { Handle(r, w); }) {}
  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }
  std::vector<httptest::ServerRequest> Requests() const { return server_.Requests(); }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.target.rfind(prefix, 0) == 0;
    return n;
  }

  std::mutex mu;
  std::vector<int> impersonate_statuses;  // answered in order, then 200
  int token_status = 200;                 // key-file token endpoint
  int sts_status = 200;
  std::string sts_body;
  int generate_status = 200;  // generateAccessToken of the dynamic Commit
  std::string generate_body;
  std::vector<Key> keys;
  std::string upload_name;  // answer name of an upload; empty: a fresh proper name
  int upload_status = 200;
  std::string upload_message;
  // Runs right after a key was uploaded, before the answer goes out.
  std::function<void()> after_upload;

 private:
  static void Fail(httptest::ServerResponse& w, int status, const std::string& message) {
    w.status = status;
    w.body = json{{"error", {{"code", status}, {"message", message}, {"status", "FAILED"}}}}.dump();
  }

  void Handle(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    std::lock_guard<std::mutex> lk(mu);
    w.headers = {{"Content-Type", "application/json"}};
    const std::string& t = r.target;
    if (t == "/token") {
      auto form = neturl::ParseQuery(r.body);
      if (form.Get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer" || form.Get("assertion").empty()) {
        return Fail(w, 400, "bad grant");
      }
      if (token_status != 200) {
        w.status = token_status;
        w.body = R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})";
        return;
      }
      w.body = R"({"access_token":"base-token","token_type":"Bearer","expires_in":3600})";
      return;
    }
    if (t == "/sts") {
      if (sts_status != 200) {
        w.status = sts_status;
        w.body = sts_body;
        return;
      }
      w.body = R"({"access_token":"federated-token","token_type":"Bearer","expires_in":3600})";
      return;
    }
    if (t.rfind("/v1/projects/-/serviceAccounts/", 0) == 0 && t.find(":generateAccessToken") != std::string::npos) {
      std::string auth = r.Header("Authorization");
      if (auth == "Bearer federated-token") {  // the integration's own impersonation
        int status = 200;
        if (!impersonate_statuses.empty()) {
          status = impersonate_statuses.front();
          impersonate_statuses.erase(impersonate_statuses.begin());
        }
        if (status != 200) return Fail(w, status, "impersonation refused");
        w.body = R"({"accessToken":"integration-token","expireTime":"2099-01-01T00:00:00Z"})";
        return;
      }
      if (auth != "Bearer base-token" && auth != "Bearer integration-token") return Fail(w, 401, "no token");
      if (generate_status != 200) {
        w.status = generate_status;
        w.body = generate_body;
        return;
      }
      w.body = R"({"accessToken":"minted-token","expireTime":"2099-01-01T00:00:00Z"})";
      return;
    }
    if (t.rfind("/iam/v1/", 0) == 0) {
      std::string auth = r.Header("Authorization");
      if (auth != "Bearer base-token" && auth != "Bearer integration-token") return Fail(w, 401, "no token");
      std::string path = t.substr(8);
      if (r.method == "GET" && path == "projects/-/serviceAccounts/" + kEmail + "/keys") {
        json list = json::array();
        for (const auto& k : keys) list.push_back({{"name", k.name}, {"disabled", k.disabled}});
        w.body = json{{"keys", list}}.dump();
        return;
      }
      if (r.method == "POST" && path == "projects/-/serviceAccounts/" + kEmail + "/keys:upload") {
        if (upload_status != 200) return Fail(w, upload_status, upload_message);
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("publicKeyData")) return Fail(w, 400, "no key data");
        std::string name = upload_name.empty()
                               ? "projects/proj/serviceAccounts/" + kEmail + "/keys/k" + std::to_string(keys.size())
                               : upload_name;
        keys.push_back({name});
        if (after_upload) after_upload();
        w.body = json{{"name", name}, {"keyType", "USER_MANAGED"}}.dump();
        return;
      }
      if (path.rfind("projects/-/serviceAccounts/", 0) == 0) return Fail(w, 404, "Not found; Gaia id not found for email " + kEmail);
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->name != path) continue;
        if (r.method == "GET") {
          w.body = json{{"name", it->name}, {"disabled", it->disabled}}.dump();
          return;
        }
        if (r.method == "DELETE") {
          keys.erase(it);
          w.body = "{}";
          return;
        }
      }
      return Fail(w, 404, "Service account key " + path + " does not exist.");
    }
    Fail(w, 404, "no such endpoint");
  }

  httptest::Server server_;
};

google::protobuf::Struct S(const json& j) { return *JSONToStruct(j); }
std::string Msg(const base::Error& e) {
  auto s = base::StatusOf(e);
  return s ? s->message() : e.Message();
}

void SetKeyName(google::protobuf::Struct* s, const std::string& v) { (*s->mutable_fields())["key_name"].set_string_value(v); }

std::string RunCommand(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

class GCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Endpoints ep;
    ep.google.token_url = fake_.URL() + "/token";
    ep.google.sts_url = fake_.URL() + "/sts";
    ep.google.iam = fake_.URL() + "/iam/";
    ep.google.iam_credentials = fake_.URL() + "/";
    ep.transport_adjustments = {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {fake_.Port()})};
    SetEndpointsForTesting(ep);
    logs_ = std::make_shared<base::StringWriter>();
    logger_ = zeftlog::New(zeftlog::LoggerOptions{.Name = "gcp-test", .Level = zeftlog::Level::Trace, .Output = logs_});
    ctx_ = zeftlog::WithContext(base::Context(), logger_);
    clock_ = std::make_shared<base::FakeTimeSource>();
    provider_ = std::make_shared<gcpCredentialProvider>(std::make_shared<gcpRotationClientFactoryImpl>(), clock_);
    key_pem_ = MakePKCS8();
  }
  void TearDown() override {
    SetEndpointsForTesting({});
    std::string out = logs_->str();
    std::vector<std::string> secrets = {"PRIVATE KEY", "minted-token", "base-token", "federated-token",
                                        "integration-token", "the-identity-token"};
    for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << s << " logged:\n" << out;
  }

  json KeyFileConfig() const {
    json kf = {{"type", "service_account"},  {"project_id", "proj"},
               {"private_key_id", "abc"},    {"private_key", key_pem_},
               {"client_email", "integration@proj.iam.gserviceaccount.com"}};
    return {{"service_account_key", {{"credentials", kf.dump()}}}};
  }
  static json FederatedConfig(const std::string& audience = "https://iam.googleapis.com/projects/1/x") {
    return {{"federated_workload_identity", {{"service_account_email", "integration@proj.iam.gserviceaccount.com"},
                                             {"audience", audience}}}};
  }

  template <class Req>
  Req Make(const json& provider, const std::string& type, const std::optional<json>& cred = std::nullopt) {
    Req req;
    req.set_operation_id("op-1");
    *req.mutable_provider_config() = S(provider);
    if (cred) *req.mutable_credential_config() = S(*cred);
    req.set_credential_type(type);
    req.set_identity_token("the-identity-token");
    return req;
  }

  // Waits until the n-th Sleep call is waiting on the fake clock.
  bool WaitForSleep(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (clock_->SleepLog().size() >= n && clock_->Sleepers() >= 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  FakeGoogle fake_;
  std::shared_ptr<base::StringWriter> logs_;
  zeftlog::LoggerPtr logger_;
  base::Context ctx_;
  std::shared_ptr<base::FakeTimeSource> clock_;
  std::shared_ptr<gcpCredentialProvider> provider_;
  std::string key_pem_;
};

TEST_F(GCPTest, FederatedValidateRetries403WithBackOff) {
  fake_.impersonate_statuses = {403, 403, 403, 403, 403};
  auto fut = std::async(std::launch::async, [&] {
    return provider_->Validate(ctx_, Make<credentials::ValidateRequest>(FederatedConfig(), ""));
  });
  for (int d : {1, 2, 4, 8}) {
    ASSERT_TRUE(WaitForSleep(static_cast<size_t>(std::countr_zero(unsigned(d))) + 1));
    clock_->Advance(std::chrono::seconds(d));
  }
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
  auto fv = FieldViolations(r.error());
  ASSERT_EQ(fv.size(), 1u);
  EXPECT_EQ(fv[0].first, "service_account_email");
  EXPECT_EQ(fv[0].second.rfind("unauthorized service account email - Please retry the operation", 0), 0u);
  EXPECT_EQ(clock_->SleepLog(), (std::vector<base::Duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4), std::chrono::seconds(8)}));
  EXPECT_EQ(fake_.Count("/v1/projects/-/serviceAccounts/integration@"), 5);
  EXPECT_NE(logs_->str().find("max retry duration exceeded for GCP provider config validation"), std::string::npos);
  EXPECT_NE(logs_->str().find("retry_after=8s"), std::string::npos) << logs_->str();

  // 403 once, then success after one second.
  fake_.impersonate_statuses = {403};
  auto fut2 = std::async(std::launch::async, [&] {
    return provider_->Validate(ctx_, Make<credentials::ValidateRequest>(FederatedConfig(), ""));
  });
  ASSERT_TRUE(WaitForSleep(5));
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(fut2.get().ok());
}

TEST_F(GCPTest, FederatedValidateCancelledDuringBackOff) {
  fake_.impersonate_statuses = {403, 403};
  auto [cctx, cancel] = base::WithCancel(ctx_);
  auto fut = std::async(std::launch::async, [&, c = cctx] {
    return provider_->Validate(c, Make<credentials::ValidateRequest>(FederatedConfig(), ""));
  });
  ASSERT_TRUE(WaitForSleep(1));
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Canceled);
}

TEST_F(GCPTest, FederatedValidateClassifiesAnswers) {
  struct Case {
    std::string name;
    int sts_status, impersonate_status;
    base::Code code;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"ok", 200, 200, base::Code::OK, ""},
      {"unknown account", 200, 404, base::Code::InvalidArgument, "service_account_email"},
      {"bad audience", 400, 200, base::Code::InvalidArgument, "audience"},
      {"server error", 500, 200, base::Code::Internal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.sts_status = c.sts_status;
    fake_.sts_body = R"({"error":"invalid_request"})";
    fake_.impersonate_statuses = {c.impersonate_status};
    auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(FederatedConfig(), "anything"));
    if (c.code == base::Code::OK) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), c.code) << Msg(r.error());
    if (!c.field.empty()) {
      ASSERT_EQ(FieldViolations(r.error()).size(), 1u);
      EXPECT_EQ(FieldViolations(r.error())[0].first, c.field);
    } else {
      EXPECT_EQ(Msg(r.error()), "failed to validate GCP federated workload identity config");
    }
  }
  EXPECT_TRUE(clock_->SleepLog().empty());
  // The exchange names the audience without "https:"; other spellings stay as they are.
  for (const auto& [given, sent] : std::vector<std::pair<std::string, std::string>>{
           {"https://iam.googleapis.com/projects/1/x", "//iam.googleapis.com/projects/1/x"},
           {"HTTPS://iam.googleapis.com/projects/1/x", "HTTPS://iam.googleapis.com/projects/1/x"}}) {
    fake_.sts_status = 200;
    ASSERT_TRUE(provider_->Validate(ctx_, Make<credentials::ValidateRequest>(FederatedConfig(given), "")).ok());
    auto form = neturl::ParseQuery(fake_.Requests()[fake_.Requests().size() - 2].body);
    EXPECT_EQ(form.Get("audience"), sent);
    EXPECT_EQ(form.Get("subject_token"), "the-identity-token");
  }
}

TEST_F(GCPTest, KeyFileValidate) {
  struct Case {
    int status;
    std::string description;  // empty: success
  };
  for (const Case& c : std::vector<Case>{{200, ""},
                                         {400, "invalid service account key"},
                                         {503, "invalid service account key- Please retry the operation"},
                                         {429, "invalid service account key- Please retry the operation"}}) {
    SCOPED_TRACE(c.status);
    fake_.token_status = c.status;
    auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(KeyFileConfig(), ""));
    if (c.description.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
    EXPECT_EQ(FieldViolations(r.error()), (std::vector<std::pair<std::string, std::string>>{{"credentials", c.description}}));
  }
  // An unreadable key.
  json cfg = KeyFileConfig();
  json kf = json::parse(cfg["service_account_key"]["credentials"].get<std::string>());
  kf["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  cfg["service_account_key"]["credentials"] = kf.dump();
  auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(cfg, ""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FieldViolations(r.error()),
            (std::vector<std::pair<std::string, std::string>>{{"credentials", "invalid service account key"}}));
  // Neither login configured; a federated identity without e-mail uses the key file.
  for (const std::string type : {"", kServiceAccountKeyType}) {
    auto none = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(json::object(), type));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(base::CodeOf(none.error()), base::Code::Internal);
    EXPECT_EQ(Msg(none.error()), "failed to produce GCP token source");
  }
  fake_.token_status = 200;
  json both = KeyFileConfig();
  both["federated_workload_identity"] = {{"audience", "x"}};
  EXPECT_TRUE(provider_->Validate(ctx_, Make<credentials::ValidateRequest>(both, "")).ok());
  EXPECT_EQ(fake_.Count("/sts"), 0);
}

// Whoever writes the key file chooses its token_uri: the answer there is
// hostile input. It costs at most the token answer's cap, and no error or log
// line quotes more than a few KiB of it.
TEST_F(GCPTest, HostileTokenEndpointOfAKeyFile) {
  for (const auto& a : httptest::HostileAnswers()) {
    httptest::Server hostile([&](const httptest::ServerRequest&, httptest::ServerResponse& w) {
      w.status = a.status;
      w.headers = {{"Content-Type", "application/json"}};
      w.body = *a.body;
    });
    Endpoints ep;
    ep.transport_adjustments = {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {hostile.Port()})};
    SetEndpointsForTesting(ep);
    json cfg = KeyFileConfig();
    json kf = json::parse(cfg["service_account_key"]["credentials"].get<std::string>());
    kf["token_uri"] = hostile.URL() + "/token";
    cfg["service_account_key"]["credentials"] = kf.dump();
    size_t logged_before = logs_->str().size();
    auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(cfg, ""));
    ASSERT_FALSE(r.ok()) << a.name;
    ASSERT_EQ(hostile.Requests().size(), 1u) << a.name;
    std::string logged = logs_->str().substr(logged_before);
    if (a.status == 200) {
      EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal) << a.name;
      EXPECT_EQ(Msg(r.error()), "failed to validate GCP service account key config") << a.name;
      // The log says which limit the answer broke.
      EXPECT_NE(logged.find(a.body->size() > (1 << 20) ? "response body larger than 65536 bytes"
                                                         : "JSON nested deeper than 16 levels"),
                std::string::npos)
          << a.name << ": " << base::QuoteBody(logged, 500);
    } else {
      EXPECT_EQ(FieldViolations(r.error()),
                (std::vector<std::pair<std::string, std::string>>{{"credentials", "invalid service account key"}}));
    }
    for (const auto& line : base::Split(logged, "\n")) EXPECT_LT(line.size(), 16u << 10) << a.name;
    EXPECT_LT(logged.size(), 16u << 10) << a.name;
  }
}

TEST_F(GCPTest, KeyTypeValidateCountsKeys) {
  const json cred = {{"service_account_email", kEmail}};
  for (int i = 0; i < 9; ++i) fake_.keys.push_back({"projects/proj/serviceAccounts/" + kEmail + "/keys/x" + std::to_string(i)});
  EXPECT_TRUE(provider_->Validate(ctx_, Make<credentials::ValidateRequest>(KeyFileConfig(), kServiceAccountKeyType, cred)).ok());
  fake_.keys.push_back({"projects/proj/serviceAccounts/" + kEmail + "/keys/x9"});
  auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(KeyFileConfig(), kServiceAccountKeyType, cred));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::ResourceExhausted);
  EXPECT_EQ(Msg(r.error()), "service account key limit reached");
  // No secret configuration: nothing is asked of Google.
  size_t before = fake_.Requests().size();
  EXPECT_TRUE(provider_->Validate(ctx_, Make<credentials::ValidateRequest>(KeyFileConfig(), kServiceAccountKeyType)).ok());
  EXPECT_EQ(fake_.Requests().size(), before);
  // An unknown account.
  auto gone = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(
                                            KeyFileConfig(), kServiceAccountKeyType,
                                            json{{"service_account_email", "gone@proj.iam.gserviceaccount.com"}}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(base::CodeOf(gone.error()), base::Code::NotFound);
  EXPECT_EQ(Msg(gone.error()), "validation error: service account does not exist: Not found; Gaia id not found for email " + kEmail);
  // An e-mail with a slash names no account, as Commit refuses it: nothing
  // is asked of Google, not even a token.
  before = fake_.Requests().size();
  auto slash = provider_->Validate(
      ctx_, Make<credentials::ValidateRequest>(KeyFileConfig(), kServiceAccountKeyType,
                                               json{{"service_account_email", "../x/keys"}}));
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(base::CodeOf(slash.error()), base::Code::InvalidArgument);
  EXPECT_TRUE(Msg(slash.error()).ends_with("_email cannot contain \"/\"")) << Msg(slash.error());
  EXPECT_EQ(fake_.Requests().size(), before);
}

TEST_F(GCPTest, StageMakesKeyAndCertificate) {
  auto r = provider_->Stage(ctx_, Make<credentials::StageRequest>(KeyFileConfig(), kServiceAccountKeyType));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fake_.Requests().empty());
  const auto& internal = r->credential_set().internal_data().fields();
  std::string key = internal.at("rsa_private_key").string_value();
  std::string cert_pem;
  ASSERT_TRUE(base::Base64Decode(internal.at("rsa_public_key_certificate").string_value(), &cert_pem));
  EXPECT_TRUE(r->credential_set().values().empty());
  // The private key: a "PRIVATE KEY" block holding PKCS #1.
  ASSERT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::string body = key.substr(28, key.find("-----END") - 28);
  std::string der;
  ASSERT_TRUE(base::Base64Decode(base::ReplaceAll(body, "\n", ""), &der));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(rsa), 2048);
  EVP_PKEY_free(rsa);
  p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_EQ(p8, nullptr);  // not PKCS #8
  PKCS8_PRIV_KEY_INFO_free(p8);
  // The certificate, as openssl reads it.
  std::string path = testing::TempDir() + "gcp_stage_cert.pem";
  std::ofstream(path) << cert_pem;
  std::string text = RunCommand("openssl x509 -in " + path + " -noout -text -subject -issuer -startdate -enddate -serial -nameopt RFC2253");
  EXPECT_NE(text.find("subject=CN=QORV Tresk Secrets\n"), std::string::npos) << text;
  EXPECT_NE(text.find("issuer=CN=QORV Tresk Secrets\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Version: 3"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  auto field = [&](const std::string& k) {
    auto at = text.find("\n" + k + "=");
    return text.substr(at + k.size() + 2, text.find('\n', at + 1) - at - k.size() - 2);
  };
  auto when = [](const std::string& v) -> long long {
    struct tm tm {};
    if (!strptime(v.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return -1;
    return static_cast<long long>(timegm(&tm));
  };
  long long start = when(field("notBefore")), end = when(field("notAfter"));
  ASSERT_TRUE(start > 0 && end > 0) << text;
  EXPECT_EQ(end - start, 8760LL * 3600);
  EXPECT_LE(std::abs(start - static_cast<long long>(std::time(nullptr))), 60);
  std::string serial = field("serial");
  EXPECT_LE(serial.size(), 16u);
  EXPECT_TRUE(serial.size() < 16 || serial[0] <= '7');
  // A second Stage makes another key, a secret of its step from the moment it exists.
  auto secrets = std::make_shared<base::Redactor>();
  auto r2 = provider_->Stage(WithSecrets(ctx_, secrets),
                             Make<credentials::StageRequest>(KeyFileConfig(), kServiceAccountKeyType));
  const std::string key2 = r2->credential_set().internal_data().fields().at("rsa_private_key").string_value();
  EXPECT_NE(key2, key);
  EXPECT_EQ(secrets->Redact("key " + key2), "key [redacted]");
  // Other kinds.
  auto empty_op = Make<credentials::StageRequest>(KeyFileConfig(), kServiceAccountKeyType);
  empty_op.set_operation_id("");
  EXPECT_EQ(Msg(provider_->Stage(ctx_, empty_op).error()), "operation id cannot be empty");
  auto other = provider_->Stage(ctx_, Make<credentials::StageRequest>(KeyFileConfig(), ""));
  EXPECT_EQ(base::CodeOf(other.error()), base::Code::Unimplemented);
  EXPECT_EQ(Msg(other.error()), "stage is unimplemented");
}

TEST_F(GCPTest, CommitUploadsAndWritesKeyFile) {
  auto staged = provider_->Stage(ctx_, Make<credentials::StageRequest>(KeyFileConfig(), kServiceAccountKeyType));
  ASSERT_TRUE(staged.ok());
  const json cred = {{"service_account_email", kEmail}};
  auto req = Make<credentials::CommitRequest>(KeyFileConfig(), kServiceAccountKeyType, cred);
  *req.mutable_credential_set() = staged->credential_set();
  auto r = provider_->Commit(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string name = "projects/proj/serviceAccounts/" + kEmail + "/keys/k0";
  EXPECT_EQ(r->credential_set().values().at("key_name"), name);
  EXPECT_EQ(r->credential_set().internal_data().fields().at("key_name").string_value(), name);
  EXPECT_EQ(r->credential_set().internal_data().fields().size(), 1u);
  auto kf = nlohmann::ordered_json::parse(r->credential_set().values().at("credentials"));
  std::vector<std::string> keys;
  for (auto it = kf.begin(); it != kf.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "project_id", "client_email", "private_key_id", "private_key"}));
  EXPECT_EQ(kf["project_id"], "proj");
  EXPECT_EQ(kf["client_email"], kEmail);
  EXPECT_EQ(kf["private_key_id"], "k0");
  EXPECT_EQ(kf["private_key"], staged->credential_set().internal_data().fields().at("rsa_private_key").string_value());
  auto upload = json::parse(fake_.Requests().back().body);
  EXPECT_EQ(upload["publicKeyData"],
            staged->credential_set().internal_data().fields().at("rsa_public_key_certificate").string_value());

  // The new key file logs in (through our own key-file reader).
  json newcfg = {{"service_account_key", {{"credentials", r->credential_set().values().at("credentials")}}}};
  EXPECT_TRUE(provider_->Validate(ctx_, Make<credentials::ValidateRequest>(newcfg, "")).ok());

  // Staged data checks.
  struct Case {
    std::function<void(credentials::CommitRequest&)> edit;
    base::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& q) { q.clear_credential_set(); }, base::Code::InvalidArgument, "no credentials provided"},
      {[](auto& q) { q.mutable_credential_set()->clear_internal_data(); }, base::Code::DataLoss,
       "invalid internal data within staged credential"},
      {[](auto& q) { q.mutable_credential_set()->mutable_internal_data()->mutable_fields()->erase("rsa_public_key_certificate"); },
       base::Code::DataLoss, "missing certificate within staged credential's internal data"},
      {[](auto& q) { q.mutable_credential_set()->mutable_internal_data()->mutable_fields()->erase("rsa_private_key"); },
       base::Code::DataLoss, "missing private key within staged credential's internal data"},
  };
  size_t before = fake_.Requests().size();
  for (const auto& c : cases) {
    auto q = req;
    c.edit(q);
    auto res = provider_->Commit(ctx_, q);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(base::CodeOf(res.error()), c.code);
    EXPECT_EQ(Msg(res.error()), c.message);
  }
  EXPECT_EQ(fake_.Requests().size(), before);
}

TEST_F(GCPTest, CommitCancelledWhileTheKeyIsUploadedSaysWhatMayBeLeft) {
  auto staged = provider_->Stage(ctx_, Make<credentials::StageRequest>(KeyFileConfig(), kServiceAccountKeyType));
  ASSERT_TRUE(staged.ok());
  auto req = Make<credentials::CommitRequest>(KeyFileConfig(), kServiceAccountKeyType,
                                              json{{"service_account_email", kEmail}});
  *req.mutable_credential_set() = staged->credential_set();
  auto [cctx, cancel] = base::WithCancel(ctx_);
  // The platform gives up while Google stores the key; the answer comes too late.
  fake_.after_upload = [cancel = cancel] {
    cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto r = provider_->Commit(cctx, req);
  fake_.after_upload = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Canceled);
  EXPECT_EQ(Msg(r.error()), "could not upload service account key");
  std::string logs = logs_->str();
  EXPECT_NE(logs.find("cancelled commit may have left a service account key behind"), std::string::npos) << logs;
  EXPECT_NE(logs.find(kEmail), std::string::npos) << logs;
  EXPECT_EQ(logs.find("PRIVATE KEY"), std::string::npos) << logs;
}

TEST_F(GCPTest, CommitUploadFailures) {
  auto staged = provider_->Stage(ctx_, Make<credentials::StageRequest>(KeyFileConfig(), kServiceAccountKeyType));
  auto req = Make<credentials::CommitRequest>(KeyFileConfig(), kServiceAccountKeyType, json{{"service_account_email", kEmail}});
  *req.mutable_credential_set() = staged->credential_set();
  struct Case {
    int status;
    std::string api_message;
    base::Code code;
    std::string message;
  };
  const std::string C = "could not upload service account key: ";
  const std::vector<Case> cases = {
      {400, "Key creation is not allowed. constraints/iam.disableServiceAccountKeyUpload", base::Code::PermissionDenied,
       C + "constraint violation: Key creation is not allowed. constraints/iam.disableServiceAccountKeyUpload"},
      {400, "Precondition check failed.", base::Code::ResourceExhausted,
       C + "service account key limit reached: Precondition check failed."},
      {400, "odd", base::Code::Internal, C + "odd"},
      {401, "who", base::Code::Unauthenticated, C + "invalid credentials: who"},
      {403, "Permission iam.serviceAccountKeys.create denied", base::Code::PermissionDenied,
       C + "missing roles/iam.serviceAccountKeyAdmin role or corresponding permissions: Permission iam.serviceAccountKeys.create denied"},
      {403, "IAM API has not been used in project 1", base::Code::PermissionDenied,
       C + "the IAM API has not been enabled: IAM API has not been used in project 1"},
      {403, "nope", base::Code::PermissionDenied, C + "permission denied: nope"},
      {404, "Unknown service account", base::Code::NotFound, C + "service account not found: Unknown service account"},
      {404, "elsewhere", base::Code::NotFound, C + "not found: elsewhere"},
      {500, "boom", base::Code::Internal, "could not upload service account key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_message);
    fake_.upload_status = c.status;
    fake_.upload_message = c.api_message;
    auto r = provider_->Commit(ctx_, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), c.code);
    EXPECT_EQ(Msg(r.error()), c.message);
  }
  // An answer name of another shape: the key stays, the commit fails.
  fake_.upload_status = 200;
  fake_.upload_name = "projects/proj/serviceAccounts/" + kEmail;
  auto r = provider_->Commit(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(Msg(r.error()), "could not build credentials");
  EXPECT_EQ(fake_.keys.size(), 1u);
}

TEST_F(GCPTest, TestAndRevokeKeys) {
  const std::string name = "projects/proj/serviceAccounts/" + kEmail + "/keys/live";
  fake_.keys = {{name, false}, {"projects/proj/serviceAccounts/" + kEmail + "/keys/off", true}};
  auto req_for = [&](const std::string& key_name) {
    auto q = Make<credentials::TestRequest>(KeyFileConfig(), kServiceAccountKeyType);
    SetKeyName(q.mutable_credential_set()->mutable_internal_data(), key_name);
    return q;
  };
  struct Case {
    std::string key_name;
    base::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {name, base::Code::OK, ""},
      {"projects/proj/serviceAccounts/" + kEmail + "/keys/off", base::Code::Unavailable, "service account key disabled"},
      {"projects/proj/serviceAccounts/" + kEmail + "/keys/gone", base::Code::Unavailable, "failed to get service account key"},
      {"projects/-/serviceAccounts/" + kEmail, base::Code::DataLoss, "could not find name in credential set"},
      {"projects/proj/serviceAccounts/" + kEmail + "/keys/..", base::Code::DataLoss, "could not find name in credential set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_name);
    auto r = provider_->Test(ctx_, req_for(c.key_name));
    if (c.code == base::Code::OK) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(r->active());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), c.code);
    EXPECT_EQ(Msg(r.error()), c.message);
  }
  auto no_set = Make<credentials::TestRequest>(KeyFileConfig(), kServiceAccountKeyType);
  EXPECT_EQ(Msg(provider_->Test(ctx_, no_set).error()), "no credentials provided");

  auto revoke_for = [&](const std::string& key_name) {
    auto q = Make<credentials::RevokeRequest>(KeyFileConfig(), kServiceAccountKeyType);
    SetKeyName(q.mutable_credential_set()->mutable_internal_data(), key_name);
    return q;
  };
  ASSERT_TRUE(provider_->Revoke(ctx_, revoke_for(name)).ok());
  EXPECT_EQ(fake_.keys.size(), 1u);
  EXPECT_EQ(fake_.Requests().back().method, "DELETE");
  // Gone already: success.
  EXPECT_TRUE(provider_->Revoke(ctx_, revoke_for(name)).ok());
  // A crafted name never reaches Google.
  size_t before = fake_.Requests().size();
  auto crafted = provider_->Revoke(ctx_, revoke_for("projects/-/serviceAccounts/" + kEmail));
  EXPECT_EQ(Msg(crafted.error()), "could not find name in credential set");
  EXPECT_EQ(fake_.Requests().size(), before);
  // Other kinds.
  auto t = provider_->Test(ctx_, Make<credentials::TestRequest>(KeyFileConfig(), ""));
  EXPECT_EQ(Msg(t.error()), "test is unimplemented");
  auto rv = provider_->Revoke(ctx_, Make<credentials::RevokeRequest>(KeyFileConfig(), "x"));
  EXPECT_EQ(Msg(rv.error()), "revoke is unimplemented");
  auto bad = Make<credentials::RevokeRequest>(json{{"service_account_key", 5}}, "x");
  EXPECT_EQ(base::CodeOf(provider_->Revoke(ctx_, bad).error()), base::Code::DataLoss);
}

TEST_F(GCPTest, CommitImpersonatedToken) {
  auto commit = [&](const json& provider, const std::optional<json>& cred) {
    return provider_->Commit(ctx_, Make<credentials::CommitRequest>(provider, "", cred));
  };
  json cred = {{"service_account_impersonation", {{"service_account_email", kEmail}, {"ttl", 3600000000000LL}}}};
  for (const json& provider : {KeyFileConfig(), FederatedConfig()}) {
    auto r = commit(provider, cred);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->credential_set().values().size(), 2u);
    EXPECT_EQ(r->credential_set().values().at("access_token"), "minted-token");
    EXPECT_EQ(r->credential_set().values().at("token_type"), "Bearer");
    auto last = fake_.Requests().back();
    EXPECT_EQ(last.target, "/v1/projects/-/serviceAccounts/" + kEmail + ":generateAccessToken");
    EXPECT_EQ(json::parse(last.body)["lifetime"], "3600s");
  }
  // Thirteen hours: refused before any request.
  size_t before = fake_.Requests().size();
  json long_ttl = {{"service_account_impersonation", {{"service_account_email", kEmail}, {"ttl", 13 * 3600000000000LL}}}};
  auto r = commit(KeyFileConfig(), long_ttl);
  EXPECT_EQ(Msg(r.error()), "failed to create GCP dynamic secret token source");
  EXPECT_EQ(fake_.Requests().size(), before);
  // No impersonation configured.
  r = commit(KeyFileConfig(), json::object());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(Msg(r.error()), "invalid GCP credential configuration");

  struct Case {
    std::function<void()> setup;
    int64_t ttl;
    base::Code code;
    std::string field_or_message;
  };
  const std::vector<Case> cases = {
      {[&] { fake_.generate_status = 400; fake_.generate_body = R"({"error":{"message":")" + kEmail + R"( can not have lifetimes of more than 3600 seconds"}})"; },
       7200000000000LL, base::Code::InvalidArgument, "default_ttl"},
      {[&] { fake_.generate_status = 404; fake_.generate_body = R"({"error":{"message":"Not found; Gaia id not found for email )" + kEmail + R"("}})"; },
       1000000000LL, base::Code::FailedPrecondition, "service_account_email"},
      {[&] { fake_.generate_status = 200; fake_.token_status = 400; }, 1000000000LL, base::Code::FailedPrecondition,
       "service_account_email"},
      {[&] { fake_.generate_status = 500; fake_.generate_body = "{}"; fake_.token_status = 200; }, 1000000000LL,
       base::Code::Internal, "failed to create GCP dynamic secret token source"},
      {[&] { fake_.generate_status = 500; }, 0, base::Code::Internal, "failed to generate GCP dynamic secret credentials"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    cases[i].setup();
    json c = {{"service_account_impersonation", {{"service_account_email", kEmail}, {"ttl", cases[i].ttl}}}};
    auto res = commit(KeyFileConfig(), c);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(base::CodeOf(res.error()), cases[i].code);
    auto fv = FieldViolations(res.error());
    if (cases[i].code == base::Code::Internal) {
      EXPECT_EQ(Msg(res.error()), cases[i].field_or_message);
    } else {
      ASSERT_EQ(fv.size(), 1u);
      EXPECT_EQ(fv[0].first, cases[i].field_or_message);
    }
  }
  // A refused audience at the token exchange.
  fake_.generate_status = 200;
  fake_.sts_status = 400;
  fake_.sts_body =
      R"({"error":"invalid_target","error_description":"The target service indicated by the \"audience\" parameters is invalid. This might either be because the pool or provider is disabled or deleted or because it doesn't exist."})";
  auto aud = commit(FederatedConfig(), cred);
  ASSERT_FALSE(aud.ok());
  EXPECT_EQ(base::CodeOf(aud.error()), base::Code::FailedPrecondition);
  ASSERT_EQ(FieldViolations(aud.error()).size(), 1u);
  EXPECT_EQ(FieldViolations(aud.error())[0].first, "audience");
  auto empty = Make<credentials::CommitRequest>(KeyFileConfig(), "", cred);
  empty.set_operation_id("");
  EXPECT_EQ(Msg(provider_->Commit(ctx_, empty).error()), "operation id cannot be empty");
}

}  // namespace
}  // namespace credentialprovider::builtin::gcp

namespace credentialprovider::builtin::gcp {
namespace {

TEST(GCPProvider, TableEntryAnswersDescribeUnimplemented) {
  auto p = NewGCPCredentialProvider();
  ASSERT_TRUE(p.ok());
  auto r = (*p)->Describe(base::Context(), credentials::DescribeRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unimplemented);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "method Describe not implemented");
}

}  // namespace
}  // namespace credentialprovider::builtin::gcp
