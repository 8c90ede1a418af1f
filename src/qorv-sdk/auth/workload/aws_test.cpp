/*
 * Checks the AWS signer by what it sends and what it returns. A local server plays the instance
 * metadata service and records its requests, while the environment variables decide which of the
 * steps (session token, region, role name, keys) are needed at all. The tests compare the number
 * and headers of those requests with the signed result, and one signature is also compared with
 * botocore where Python is installed. The environment belongs to the whole process, so the
 * variables are cleared around each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/strings.h"
#include "qorv-sdk/auth/workload/workload.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::auth::workload {
namespace {

using qorvsdk::pooledhttp::httptest::Server;

// The variables that the signer reads. One left set on the build machine would replace a metadata
// request and change the counts below.
const char* kAWSVars[] = {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                          "AWS_SESSION_TOKEN"};

class AWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kAWSVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kAWSVars) unsetenv(v);
  }
};

// An instance metadata service that records what it was asked.
Server::Handler Metadata(bool refuse_token = false) {
  // The flag is captured by value because the handler is called long after Metadata has returned.
  return [refuse_token](const auto& r, auto& w) {
    if (r.target == "/latest/api/token") {
      // A wrong method or lifetime is refused as well, so a session token in later requests proves
      // that the PUT was formed correctly.
      if (refuse_token || r.method != "PUT" || r.Header("X-aws-ec2-metadata-token-ttl-seconds") != "300") {
        w.status = 403;
        w.body = "forbidden";
        return;
      }
      w.body = "session-1";
    } else if (r.target == "/latest/meta-data/placement/region") {
      w.body = "eu-west-1";
    } else if (r.target == "/latest/meta-data/iam/security-credentials") {
      w.body = "role-a";
    } else if (r.target == "/latest/meta-data/iam/security-credentials/role-a") {
      // The keys differ in case and "Code" is one that the signer does not use, so this answer
      // also tests the matching of names.
      w.body = R"({"Code":"Success","AccessKeyId":"AKIDMETA","secretaccesskey":"meta-secret","Token":"meta-token"})";
    } else {
      w.status = 404;
    }
  };
}

// Without a clock the signer falls back to real time, so only a test that passes one can compare
// dates.
AWSCredentialSource Source(const Server& md, bool imds_v2, std::shared_ptr<base::FakeTimeSource> clock = nullptr) {
  AWSCredentialSource s;
  s.IMDSv2 = imds_v2;
  s.MetadataEndpoint = md.URL();
  s.Clock = clock;
  return s;
}

TEST_F(AWSTest, EnvironmentOnlyMakesNoMetadataRequest) {
  Server md(Metadata());
  setenv("AWS_REGION", "us-east-1", 1);
  setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, which gives the X-Amz-Date and
  // the credential date expected below.
  auto clock = std::make_shared<base::FakeTimeSource>(base::SystemTime(std::chrono::seconds(1700000000)));
  // IMDSv2 is switched on, yet no token is requested, since region and keys all come from the
  // environment.
  auto r = NewAWSSigner(Source(md, true, clock))->GetCallerIdentityReq(base::Context::Background(), "wip/1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(md.Requests().empty());
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->URL, "https://sts.us-east-1.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_EQ(r->Headers.at("X-Amz-Date"), "20231114T221320Z");
  EXPECT_EQ(r->Headers.at("Host"), "sts.us-east-1.amazonaws.com");
  EXPECT_EQ(r->Headers.at("X-Qorv-Workload-Identity-Provider"), "wip/1");
  EXPECT_EQ(r->Headers.count("X-Amz-Security-Token"), 0u);
  const std::string& authz = r->Headers.at("Authorization");
  // Compares only the start, up to "Signature=". The signed header names must be in lower case and
  // sorted, and the security token is missing from them because none is set.
  EXPECT_EQ(authz.rfind("AWS4-HMAC-SHA256 Credential=AKIDENV/20231114/us-east-1/sts/aws4_request, "
                        "SignedHeaders=host;x-amz-date;x-qorv-workload-identity-provider, Signature=",
                        0),
            0u)
      << authz;

  // The signature matches an independent SigV4 implementation (botocore).
  if (access("/usr/bin/python3", X_OK) == 0) {
    std::string script = ::testing::TempDir() + "/sigv4_check.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(script) << R"(
import datetime, sys
from unittest import mock
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
fixed = datetime.datetime(2023, 11, 14, 22, 13, 20)
req = AWSRequest(method='POST', url='https://sts.us-east-1.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15',
                 headers={'X-Qorv-Workload-Identity-Provider': 'wip/1'})
with mock.patch('botocore.auth.datetime') as dt:
    dt.datetime.utcnow.return_value = fixed
    dt.datetime.now.return_value = fixed.replace(tzinfo=datetime.timezone.utc)
    SigV4Auth(Credentials('AKIDENV', 'env-secret'), 'sts', 'us-east-1').add_auth(req)
print(req.headers['Authorization'])
)";
    FILE* p = popen(("/usr/bin/python3 " + script).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[1024] = {0};
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A script that fails, for instance because botocore is not installed, fails the test here.
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(base::TrimSpace(out)), authz);
  }
}

TEST_F(AWSTest, MetadataWithSessionToken) {
  Server md(Metadata());
  auto r = NewAWSSigner(Source(md, true))->GetCallerIdentityReq(base::Context::Background(), "wip/2");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->URL, "https://sts.eu-west-1.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_EQ(r->Headers.at("X-Amz-Security-Token"), "meta-token");
  EXPECT_NE(r->Headers.at("Authorization").find("Credential=AKIDMETA/"), std::string::npos);
  EXPECT_NE(r->Headers.at("Authorization").find(
                "SignedHeaders=host;x-amz-date;x-amz-security-token;x-qorv-workload-identity-provider,"),
            std::string::npos);
  auto reqs = md.Requests();
  // The four are the session token, the region, the role name and the keys of that role, in this
  // order.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "PUT");
  for (size_t i = 1; i < reqs.size(); i++) EXPECT_EQ(reqs[i].Header("X-aws-ec2-metadata-token"), "session-1");
}

TEST_F(AWSTest, MetadataRulesTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool imds_v2, refuse;
    std::string err;
    size_t requests;
    bool token_header;
  };
  // The request counts follow from the steps left over: 3 for region, role name and keys; 1 when
  // the refused token ends the call; 1 when only the region is missing; 2 when the region is known
  // but the keys are not.
  std::vector<Case> cases = {
      {"v1 no token header", {}, false, false, "", 3, false},
      {"token refused", {}, true, true, "AWS session token endpoint returned status code 403: forbidden", 1, false},
      {"empty AWS_REGION beats default region",
       {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "us-west-2"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       false, false, "", 1, false},
      {"one key alone uses metadata", {{"AWS_REGION", "us-west-2"}, {"AWS_ACCESS_KEY_ID", "A"}}, false, false, "", 2,
       false},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole table, so the variables of the previous case have to be
    // cleared here.
    for (const char* v : kAWSVars) unsetenv(v);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    Server md(Metadata(c.refuse));
    auto r = NewAWSSigner(Source(md, c.imds_v2))->GetCallerIdentityReq(base::Context::Background(), "wip");
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.err) << c.name;
    auto reqs = md.Requests();
    EXPECT_EQ(reqs.size(), c.requests) << c.name;
    for (const auto& q : reqs) {
      // The token request is left out, since it is made before there is a token to send.
      if (q.target != "/latest/api/token") {
        EXPECT_EQ(q.Header("X-aws-ec2-metadata-token").empty(), !c.token_header) << c.name;
      }
    }
  }
}

TEST_F(AWSTest, SlowMetadataFailsTheWaitingStep) {
  Server md([](const auto&, auto& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.body = "late";
  });
  auto src = Source(md, false);
  // The server answers after 300 ms, so a limit of 100 ms runs out in the first step. Without
  // IMDSv2 that is the region, which the error must name.
  src.MetadataTimeout = std::chrono::milliseconds(100);
  auto r = NewAWSSigner(src)->GetCallerIdentityReq(base::Context::Background(), "wip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("failed retrieving AWS region from metadata endpoint: ", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace qorvsdk::auth::workload
