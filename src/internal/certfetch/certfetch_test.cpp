/*
 * Runs the secrets certificate fetcher against a local HTTP server, once with real signing and
 * otherwise with fixed answers. The fake service makes its own CA with the openssl tool, and its
 * transport points a REST runtime at the server's port. A fetch then arrives in the server's
 * handler, which either returns the fixed answer or verifies and signs the request with that CA.
 * What the handler saw is kept under a mutex, since the test reads it from outside the handler.
 */
#include "internal/certfetch/certfetch.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "certutil/certutil.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace internal::certfetch {
namespace {

using qorvsdk::pooledhttp::httptest::Server;
using qorvsdk::pooledhttp::httptest::ServerRequest;
using qorvsdk::pooledhttp::httptest::ServerResponse;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Runs a shell command with its output discarded; 0 means the command succeeded. Arguments are
// joined in unquoted, so paths must hold no spaces.
int RunQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A local stand-in for the secrets service that signs certificate requests
// with a CA made by the openssl tool.
class FakeSecretsAPI {
 public:
  // With a fixed_body every request gets that body and status; without one the handler signs, and
  // the status applies to the signed answer.
  explicit FakeSecretsAPI(int fixed_status = 200, std::optional<std::string> fixed_body = std::nullopt)
      : status(fixed_status), body(std::move(fixed_body)) {
    // Process id and counter keep directories apart: two fakes in process 4711 use
    // certfetch-4711-0 and certfetch-4711-1.
    dir_ = fs::temp_directory_path() / ("certfetch-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    // A failed openssl run only leaves ready_ false. Tests that need signing must check ready()
    // first; those with fixed answers never use the CA.
    ready_ = RunQuiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=fake-secrets-ca"
                 " -days 365 -keyout " + (dir_ / "ca.key").string() + " -out " + (dir_ / "ca.pem").string()) == 0;
    // Issued certificates name their issuer's key, as the service's do.
    WriteFile(dir_ / "ext.cnf",
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nsubjectAltName=DNS:gateway.local\n");
    // The server starts last, because its handler needs the directory, the CA files and ext.cnf.
    server_ = std::make_unique<Server>([this](const ServerRequest& req, ServerResponse& resp) { Handle(req, resp); });
  }
  ~FakeSecretsAPI() {
    // The server goes before the directory, since its handler writes files there.
    server_.reset();
    // With an error_code, remove_all reports a failure there instead of throwing a filesystem
    // error out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  const fs::path& dir() const { return dir_; }
  std::shared_ptr<qorvsdk::restruntime::Runtime> Transport() const {
    auto rt = std::make_shared<qorvsdk::restruntime::Runtime>("127.0.0.1:" + std::to_string(server_->Port()), "/",
                                                              std::vector<std::string>{"http"});
    auto t = std::make_shared<qorvsdk::pooledhttp::Transport>();
    // Proxy settings in the environment must not divert requests meant for 127.0.0.1.
    t->proxy_from_environment = false;
    rt->SetTransport(qorvsdk::restruntime::NewPooledRoundTripper(t));
    return rt;
  }
  std::vector<ServerRequest> Requests() const { return server_->Requests(); }
  std::string LastCSR() {
    std::lock_guard<std::mutex> l(mu_);
    return last_csr_;
  }
  bool LastCSRVerified() {
    std::lock_guard<std::mutex> l(mu_);
    return last_verified_;
  }

  // Fixed answers instead of signing.
  const int status;
  const std::optional<std::string> body;

 private:
  void Handle(const ServerRequest& req, ServerResponse& resp) {
    resp.headers.push_back({"Content-Type", "application/json"});
    resp.status = status;
    // This tests whether a body was given, not whether it has text: the 204 case passes "" and
    // must still skip signing.
    if (body) {
      resp.body = *body;
      return;
    }
    auto q = req.target.find('?');
    // Parsing the query undoes its percent-encoding, so the PEM's line breaks and plus signs come
    // back. A target without a query gives "", which fails verification below and is answered with
    // 400.
    std::string csr = q == std::string::npos ? "" : neturl::ParseQuery(req.target.substr(q + 1)).Get("csr_pem");
    WriteFile(dir_ / "req.pem", csr);
    bool verified = RunQuiet("openssl req -verify -noout -in " + (dir_ / "req.pem").string()) == 0;
    {
      // The lock covers just the two results; the openssl runs stay outside it.
      std::lock_guard<std::mutex> l(mu_);
      last_csr_ = csr;
      last_verified_ = verified;
    }
    if (!verified) {
      resp.status = 400;
      resp.body = R"({"code":3,"message":"bad certificate request"})";
      return;
    }
    if (RunQuiet("openssl x509 -req -days 90 -set_serial 7 -in " + (dir_ / "req.pem").string() + " -CA " +
            (dir_ / "ca.pem").string() + " -CAkey " + (dir_ / "ca.key").string() + " -extfile " +
            (dir_ / "ext.cnf").string() + " -out " + (dir_ / "issued.pem").string()) != 0) {
      resp.status = 500;
      resp.body = R"({"code":13,"message":"signing failed"})";
      return;
    }
    // The issued certificate comes first and its CA second, the order in which the signing test
    // expects to find them in the parsed bundle.
    std::string bundle = ReadFile(dir_ / "issued.pem") + ReadFile(dir_ / "ca.pem");
    resp.body = nlohmann::ordered_json({{"certificate_pem", bundle}}).dump();
  }

  static inline int counter_ = 0;
  fs::path dir_;
  bool ready_ = false;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::string last_csr_;
  bool last_verified_ = false;
};

CertificateRequest Request(const std::string& csr_pem) { return CertificateRequest{"o", "p", "g", csr_pem}; }

// Follows one request all the way: a key and CSR from makeCsr, the fetch, the signature by the
// fake CA, and the parsed answer checked against that same key.
TEST(SecretsCertificateFetcherTest, SignedByTheService) {
  FakeSecretsAPI api;
  ASSERT_TRUE(api.ready()) << "openssl could not make the test CA";
  auto csr = makeCsr();
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  std::string csr_pem = certutil::EncodePEM("CERTIFICATE REQUEST", csr->CSRBytes);

  CertificateFetcher fetch = NewSecretsCertificateFetcher(api.Transport());
  auto pem = fetch(base::Context::Background(), Request(csr_pem));
  ASSERT_TRUE(pem.ok()) << pem.error().Message();

  // The request: the path with the three names, the PEM intact in the query.
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target.substr(0, reqs[0].target.find('?')),
            "/secrets/2023-11-28/organizations/o/projects/p/gateway-pools/g/certificate");
  EXPECT_EQ(api.LastCSR(), csr_pem);
  EXPECT_TRUE(api.LastCSRVerified());

  // The answer: the issued certificate for our key, then the CA.
  auto bundle = certutil::ParsePEMBundle(*pem);
  ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
  ASSERT_TRUE(bundle->Certificate);
  EXPECT_EQ(bundle->CAChain.size(), 1u);
  // The private key never left this process, so a match shows that the certificate was issued for
  // the CSR that was sent.
  EXPECT_EQ(X509_check_private_key(bundle->Certificate.get(), csr->PrivateKey.get()), 1);
  WriteFile(api.dir() / "got.pem", *pem);
  EXPECT_EQ(RunQuiet("openssl verify -CAfile " + (api.dir() / "ca.pem").string() + " " + (api.dir() / "got.pem").string()), 0);
}

TEST(SecretsCertificateFetcherTest, Answers) {
  // Error texts begin with the path template, its placeholders unfilled, not with the path
  // requested.
  const std::string def =
      "[GET /secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/gateway-pools/"
      "{gateway_pool_name}/certificate]";
  struct Case {
    int status;
    std::string body;
    base::Result<std::string> want;
  };
  // The 204 case is an error although its status means success, because only 200 is a declared
  // answer. A 200 with no body, or without certificate_pem, is a success with an empty string;
  // newCertificate is what turns that into an error.
  const Case cases[] = {
      {404, R"({"code":5,"message":"not found","details":[]})",
       base::New(def + "[404] GetGatewayPoolCertificate default  &{Code:5 Details:[] Message:not found}")},
      {204, "",
       base::New("unexpected success response: content available as default response in error (status 204): '" + def +
                 "[204] GetGatewayPoolCertificate default  &{Code:0 Details:[] Message:}'")},
      {200, "", std::string()},
      {200, R"({"other":"x"})", std::string()},
      // The platform's message reaches the error (and every renewal's log line) cut to a few KiB.
      {500, R"({"code":13,"message":")" + std::string(900000, 'm') + R"("})",
       base::New(def + "[500] GetGatewayPoolCertificate default  " +
                 base::QuoteBody("&{Code:13 Details:[] Message:" + std::string(900000, 'm') + "}"))},
  };
  for (const auto& c : cases) {
    FakeSecretsAPI api(c.status, c.body);
    auto got = NewSecretsCertificateFetcher(api.Transport())(base::Context::Background(), Request("csr"));
    // Stops here on a mismatch, so that neither a missing value nor a missing error is read below.
    ASSERT_EQ(got.ok(), c.want.ok()) << c.status;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

// The context is cancelled before the fetch begins, so the call must fail even though the server
// would answer.
TEST(SecretsCertificateFetcherTest, CancelledContext) {
  FakeSecretsAPI api;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = NewSecretsCertificateFetcher(api.Transport())(ctx, Request("csr"));
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace internal::certfetch
