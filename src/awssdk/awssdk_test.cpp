/*
 * Tests the signing, the query calls, the paging, the collection of secrets and the XML limits
 * without reaching AWS. The signing test compares SignV4 with a Python script run as a child
 * process, so it needs /usr/bin/python3 and the source tree. The query tests put FakeAWS behind
 * the Config's HTTP function: it records each request, decodes its form and returns a scripted
 * answer, which then passes through the real QueryCall and client code. Tests of secrets also
 * place a Redactor in the context and check what it hides and what it leaves readable.
 */
#include "awssdk/awssdk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/redact.h"
#include "base/strings.h"

namespace awssdk {
namespace {

// Hands the case to the script as JSON on standard input and returns whatever it prints. The input
// goes through a file because popen opens a pipe in one direction only, and here that direction is
// used for reading the output.
std::string RunOracle(const nlohmann::json& in) {
  std::string script = std::string(TRESK_SOURCE_DIR) + "/src/awssdk/testdata/sigv4_oracle.py";
  // One file per process: copies of this program may run at once.
  std::string tmp = testing::TempDir() + "/sigv4_in." + std::to_string(::getpid()) + ".json";
  FILE* f = std::fopen(tmp.c_str(), "w");
  std::string s = in.dump();
  std::fwrite(s.data(), 1, s.size(), f);
  // Closing flushes the buffered text, so it must come before the script starts reading the file.
  std::fclose(f);
  std::string cmd = "/usr/bin/python3 " + script + " < " + tmp;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the child to end, so the input file is removed only after the script is done with
  // it.
  pclose(p);
  std::remove(tmp.c_str());
  return out;
}

// Compares each stage of the signature and not just the last one. The signature is a hash, so a
// mismatch there alone tells nothing, while the canonical request or the string to sign shows
// which step went wrong.
TEST(SigV4, MatchesBotocore) {
  struct Case {
    std::string url, body, token, service, region;
  };
  // The cases cover a regional call without a session token, a global call whose token holds the
  // characters / + and =, and a URL with a port, a path and an empty body. The query of the last
  // one is out of order and repeats a name: signing has to sort it to a=0, a=1, b=2, sp=x%20y.
  const Case cases[] = {
      {"https://sts.eu-west-1.amazonaws.com/", "Action=GetCallerIdentity&Version=2011-06-15", "", "sts", "eu-west-1"},
      {"https://iam.amazonaws.com/", "Action=TagUser&UserName=a%20b&Tags.member.1.Key=AKIA&Version=2010-05-08",
       "FwoGZXIvYXdzEXAMPLE/+=", "iam", "us-east-1"},
      {"http://127.0.0.1:8443/some/path?b=2&a=1&a=0&sp=x%20y", "", "", "sts", "us-west-2"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.url = c.url;
    req.body = c.body;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    // Must be the same instant as the "timestamp" text given to the script below, since the time
    // enters both the string to sign and the signing key.
    base::SystemTime t{std::chrono::seconds(1704164645)};  // 2024-01-02T03:04:05Z
    SigningParts parts = SignV4(req, creds, c.region, c.service, t);
    // Built from the case's own values and not from req, whose headers SignV4 has changed by now.
    // The explicit json::array calls matter: nlohmann::json would turn a plain brace list of name
    // and value pairs into an object.
    nlohmann::json in = {{"method", "POST"},
                         {"url", c.url},
                         {"headers", nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"})})},
                         {"body", c.body},
                         {"access_key", creds.access_key_id},
                         {"secret_key", creds.secret_access_key},
                         {"token", c.token},
                         {"region", c.region},
                         {"service", c.service},
                         {"timestamp", "20240102T030405Z"}};
    // If the script fails and prints nothing, parse throws and the test fails here instead of
    // comparing empty texts.
    auto out = nlohmann::json::parse(RunOracle(in));
    EXPECT_EQ(parts.canonical_request, out["canonical"].get<std::string>()) << c.url;
    EXPECT_EQ(parts.string_to_sign, out["string_to_sign"].get<std::string>()) << c.url;
    EXPECT_EQ(parts.signature, out["signature"].get<std::string>()) << c.url;
  }
}

// An in-process stand-in for AWS that records requests and answers from a script.
struct FakeAWS {
  // Holds the requests as they were sent, after signing, in call order, so seen[1] is the second
  // call.
  std::vector<HttpRequest> seen;
  // Must be set before the first request, because calling an empty std::function throws. It
  // receives the decoded form, so a script can choose its answer by Action or Marker.
  std::function<HttpResponse(const std::map<std::string, std::string>& form)> answer;

  // Splits the body at & and then at the first =, so every piece is expected to contain one. Only
  // values are decoded; names are kept as sent, and a repeated name keeps its last value.
  static std::map<std::string, std::string> Form(const std::string& body) {
    std::map<std::string, std::string> m;
    for (const auto& kv : base::Split(body, "&")) {
      auto eq = kv.find('=');
      std::string k = kv.substr(0, eq), v = kv.substr(eq + 1), dv;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%') {
          // Reads the two hex digits after the percent sign: in "a%20b" the digits 20 give the
          // byte 0x20, a space. The index then moves past both digits, and the loop's own step
          // moves past the sign.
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

  HttpDoer Doer() {
    // Captures this, so the FakeAWS must outlive each client built from it and must not move. It
    // also means that a new answer script takes effect for clients that already exist.
    return [this](const base::Context&, const HttpRequest& r) -> base::Result<HttpResponse> {
      seen.push_back(r);
      return answer(Form(r.body));
    };
  }
};

// Follows the layout QueryCall reads: Code and Message inside Error, RequestId beside it. The
// texts are inserted without escaping, so they must not contain markup.
HttpResponse ErrorAnswer(int status, const std::string& code, const std::string& msg) {
  return {status, {}, "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Type>Sender</Type><Code>" +
                          code + "</Code><Message>" + msg + "</Message></Error><RequestId>r-1</RequestId></ErrorResponse>"};
}

// Goes through three kinds of failure: an error described by AWS, a redirect and a transport
// failure. Only the first two may yield an APIError.
TEST(Query, ErrorResponsesBecomeAPIErrors) {
  FakeAWS fake;
  fake.answer = [](const auto&) { return ErrorAnswer(404, "NoSuchEntity", "The user with name bob cannot be found."); };
  // Filled by position: region, credentials, HTTP function, STS endpoint, IAM endpoint, clock. The
  // null clock selects the real one.
  Config cfg{"", Credentials{"AKID", "secret", ""}, fake.Doer(), "", "", nullptr};
  IAMClient iam(cfg);
  auto r = iam.GetUser(base::Context(), "bob");
  ASSERT_FALSE(r.ok());
  auto api = AsAPIError(r.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Code(), "NoSuchEntity");
  // This is the text of the APIError alone; the operation prefix belongs to the error wrapped
  // around it.
  EXPECT_EQ(api->Message(), "api error NoSuchEntity: The user with name bob cannot be found.");
  // The endpoint has no path of its own, so the final slash is the one QueryCall adds.
  EXPECT_EQ(fake.seen[0].url, "https://iam.amazonaws.com/");
  // A redirect is not followed and is not taken for success.
  fake.answer = [](const auto&) { return HttpResponse{302, {{"Location", "http://169.254.169.254/"}}, ""}; };
  // The empty body does not parse as XML, which leads to the redirect branch of QueryCall. The
  // same client is used again, as only the answer script changed.
  r = iam.GetUser(base::Context(), "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsAPIError(r.error())->HTTPStatus(), 302);
  // Transport failures are not API errors.
  Config broken = cfg;
  // Returns an error in place of a response, so QueryCall stops before it looks at a status.
  broken.http = [](const base::Context&, const HttpRequest&) -> base::Result<HttpResponse> {
    return base::New("connection refused");
  };
  auto r2 = IAMClient(broken).GetUser(base::Context(), "bob");
  EXPECT_FALSE(AsAPIError(r2.error()));
  EXPECT_EQ(r2.error().Message(), "operation error IAM: GetUser, connection refused");
}

// Runs Paginator over ListAccessKeys with two pages. The first request carries no marker, the
// second must carry the one from the first answer.
TEST(Query, MarkerPagingVisitsEveryPage) {
  FakeAWS fake;
  fake.answer = [](const std::map<std::string, std::string>& f) {
    std::string marker = f.count("Marker") ? f.at("Marker") : "";
    std::string body = "<ListAccessKeysResponse><ListAccessKeysResult><AccessKeyMetadata>";
    std::string next;
    if (marker.empty()) {
      body += "<member><UserName>u</UserName><AccessKeyId>K1</AccessKeyId><Status>Active</Status>"
              "<CreateDate>2024-05-01T10:20:30Z</CreateDate></member>";
      // A non-empty next marker also makes the answer say IsTruncated true; without it the page is
      // the last.
      next = "m1";
    } else {
      // Has no CreateDate, unlike K1, so this page also shows that a missing date does not fail
      // the call.
      body += "<member><UserName>u</UserName><AccessKeyId>K2</AccessKeyId><Status>Active</Status></member>";
    }
    body += "</AccessKeyMetadata><IsTruncated>" + std::string(next.empty() ? "false" : "true") +
            "</IsTruncated>" + (next.empty() ? "" : "<Marker>" + next + "</Marker>") +
            "</ListAccessKeysResult></ListAccessKeysResponse>";
    return HttpResponse{200, {}, body};
  };
  IAMClient iam(Config{"", Credentials{"AKID", "secret", ""}, fake.Doer(), "", "", nullptr});
  Paginator<ListAccessKeysOutput> pages(
      [&](const base::Context& ctx, const std::string& m) { return iam.ListAccessKeys(ctx, "u", m); });
  std::vector<std::string> ids;
  // The first page is always allowed. It leaves the marker m1, which allows the second, and that
  // one is not truncated, so the marker is cleared and the loop ends.
  while (pages.HasMorePages()) {
    auto p = pages.NextPage(base::Context());
    // Has to be an ASSERT: a failed fetch leaves the paginator's state as it was, so HasMorePages
    // would stay true and the loop would repeat the same failing request.
    ASSERT_TRUE(p.ok());
    for (auto& k : p->access_keys) ids.push_back(k.access_key_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"K1", "K2"}));
  // Exactly two requests, so no further fetch followed the last page.
  ASSERT_EQ(fake.seen.size(), 2u);
  EXPECT_EQ(FakeAWS::Form(fake.seen[1].body).at("Marker"), "m1");
}

// Both calls use one client that has credentials. The first must go out unsigned, and the second
// must still be signed, which would fail if the first had removed the credentials from the client
// itself.
TEST(Query, WebIdentityIsUnsignedAndAssumeRoleReadsCredentials) {
  FakeAWS fake;
  fake.answer = [](const std::map<std::string, std::string>& f) {
    // The result element is named after the action, so one script serves both role calls.
    std::string res = f.at("Action") + "Result";
    return HttpResponse{200, {},
                        "<R><" + res + "><Credentials><AccessKeyId>ASIA1</AccessKeyId><SecretAccessKey>s3cr3t</SecretAccessKey>"
                        "<SessionToken>tok</SessionToken><Expiration>2024-01-01T00:00:00Z</Expiration></Credentials>"
                        "<AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn><AssumedRoleId>AROA:s</AssumedRoleId>"
                        "</AssumedRoleUser></" + res + "></R>"};
  };
  STSClient sts(Config{"eu-central-1", Credentials{"AKID", "secret", ""}, fake.Doer(), "", "", nullptr});
  auto w = sts.AssumeRoleWithWebIdentity(base::Context(), {"arn:aws:iam::1:role/r", "sess", "jwt"});
  ASSERT_TRUE(w.ok());
  // Compared in lower case, because header names ignore case and any spelling of this one would
  // mean a signed request.
  for (const auto& [k, v] : fake.seen[0].headers) EXPECT_NE(base::ToLowerASCII(k), "authorization");
  EXPECT_EQ(fake.seen[0].url, "https://sts.eu-central-1.amazonaws.com/");
  auto a = sts.AssumeRole(base::Context(), {"arn:aws:iam::1:role/r", "sess", 3600});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->credentials->session_token, "tok");
  EXPECT_EQ(a->assumed_role_arn, "arn:aws:sts::1:assumed-role/r/s");
  auto form = FakeAWS::Form(fake.seen[1].body);
  // The number travels as text in the form.
  EXPECT_EQ(form.at("DurationSeconds"), "3600");
  EXPECT_EQ(form.at("Version"), "2011-06-15");
  bool signed_req = false;
  // Looks for the scope inside the Authorization header, which names the region and service the
  // signing key was made for. It shows that the configured region reaches the signature and not
  // just the URL.
  for (const auto& [k, v] : fake.seen[1].headers)
    if (k == "Authorization") signed_req = v.find("/eu-central-1/sts/aws4_request") != std::string::npos;
  EXPECT_TRUE(signed_req);
}

// The secrets an answer carries (session credentials, a new access key's
// secret) are secrets of the work that asked for them; the ids beside them
// are not.
TEST(Query, SecretsOfAnswersAreSecretsOfTheWork) {
  FakeAWS fake;
  fake.answer = [](const std::map<std::string, std::string>& f) {
    if (f.at("Action") == "CreateAccessKey") {
      return HttpResponse{200, {},
                          "<R><CreateAccessKeyResult><AccessKey><UserName>bob</UserName><AccessKeyId>AKIANEW</AccessKeyId>"
                          "<Status>Active</Status><SecretAccessKey>NEW-secret-1</SecretAccessKey></AccessKey>"
                          "</CreateAccessKeyResult></R>"};
    }
    return HttpResponse{200, {},
                        "<R><AssumeRoleResult><Credentials><AccessKeyId>ASIA1</AccessKeyId>"
                        "<SecretAccessKey>STS-secret-2</SecretAccessKey><SessionToken>STS-session-3</SessionToken>"
                        "</Credentials></AssumeRoleResult></R>"};
  };
  // QueryCall collects secrets only when the context carries a redactor, so both calls below use
  // ctx and not a plain Context.
  auto secrets = std::make_shared<base::Redactor>();
  auto ctx = base::WithRedactor(base::Context(), secrets);
  Config cfg{"eu-central-1", Credentials{"AKID", "secret", ""}, fake.Doer(), "", "", nullptr};
  ASSERT_TRUE(STSClient(cfg).AssumeRole(ctx, {"arn:aws:iam::1:role/r", "sess", 3600}).ok());
  ASSERT_TRUE(IAMClient(cfg).CreateAccessKey(ctx, "bob").ok());
  // One redactor gathers the secrets of both answers. The key ids and the user name came in the
  // same answers and must stay readable.
  EXPECT_EQ(secrets->Redact("NEW-secret-1 STS-secret-2 STS-session-3 AKIANEW ASIA1 bob"),
            "[redacted] [redacted] [redacted] AKIANEW ASIA1 bob");
}

// The answers' secrets are the elements AWS documents as secret, not
// whatever an element's name reads like: the tags the provider keeps on a
// user are keyed by access key ids (<Key>), the customer's own tags beside
// them, and neither they nor the white space between the elements of an
// indented answer become secrets of the work.
TEST(Query, OnlyTheSecretElementsOfAnswersAreSecrets) {
  // Answers with indented XML, so that the elements around the secrets have white space as their
  // text. If that were added as a secret, ordinary messages with line breaks would be garbled.
  FakeAWS fake;
  fake.answer = [](const std::map<std::string, std::string>& f) {
    const std::string& action = f.at("Action");
    if (action == "ListUserTags") {
      return HttpResponse{200, {},
                          "<ListUserTagsResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\">\n"
                          "  <ListUserTagsResult>\n"
                          "    <Tags>\n"
                          "      <member>\n"
                          "        <Key>AKIAOLD0000000000001</Key>\n"
                          "        <Value>op-1</Value>\n"
                          "      </member>\n"
                          "      <member>\n"
                          "        <Key>team</Key>\n"
                          "        <Value>payments</Value>\n"
                          "      </member>\n"
                          "    </Tags>\n"
                          "    <IsTruncated>false</IsTruncated>\n"
                          "  </ListUserTagsResult>\n"
                          "</ListUserTagsResponse>\n"};
    }
    if (action == "CreateAccessKey") {
      return HttpResponse{200, {},
                          "<CreateAccessKeyResponse>\n"
                          "  <CreateAccessKeyResult>\n"
                          "    <AccessKey>\n"
                          "      <UserName>bob</UserName>\n"
                          "      <AccessKeyId>AKIANEW0000000000002</AccessKeyId>\n"
                          "      <Status>Active</Status>\n"
                          "      <SecretAccessKey>NEW-secret-1</SecretAccessKey>\n"
                          "    </AccessKey>\n"
                          "  </CreateAccessKeyResult>\n"
                          "</CreateAccessKeyResponse>\n"};
    }
    // Serves every other action, which in this test is AssumeRole alone.
    return HttpResponse{200, {},
                        "<AssumeRoleResponse>\n"
                        "  <AssumeRoleResult>\n"
                        "    <Credentials>\n"
                        "      <AccessKeyId>ASIA1</AccessKeyId>\n"
                        "      <SecretAccessKey>STS-secret-2</SecretAccessKey>\n"
                        "      <SessionToken>STS-session-3</SessionToken>\n"
                        "      <Expiration>2030-01-01T00:00:00Z</Expiration>\n"
                        "    </Credentials>\n"
                        "    <AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn></AssumedRoleUser>\n"
                        "  </AssumeRoleResult>\n"
                        "</AssumeRoleResponse>\n"};
  };
  auto secrets = std::make_shared<base::Redactor>();
  auto ctx = base::WithRedactor(base::Context(), secrets);
  Config cfg{"eu-central-1", Credentials{"AKID", "secret", ""}, fake.Doer(), "", "", nullptr};
  // Run with the same redactor as the later calls, so a tag key or value wrongly taken for a
  // secret would show up in the count and in the message below.
  auto tags = IAMClient(cfg).ListUserTags(ctx, "bob", "");
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  ASSERT_EQ(tags->tags.size(), 2u);
  EXPECT_EQ(tags->tags[0].key, "AKIAOLD0000000000001");
  ASSERT_TRUE(IAMClient(cfg).CreateAccessKey(ctx, "bob").ok());
  ASSERT_TRUE(STSClient(cfg).AssumeRole(ctx, {"arn:aws:iam::1:role/r", "sess", 3600}).ok());
  // One secret from the new access key and two from the assumed role; the tag listing adds none.
  EXPECT_EQ(secrets->size(), 3u);
  // Puts together ids, tag texts, a status and an ARN from the three answers, with a line break
  // and indent like those in the XML. It has to come back unchanged.
  const std::string message =
      "Cannot update access key AKIAOLD0000000000001 of user bob: the team tag forbids it (op-1, payments)\n"
      "  AKIANEW0000000000002 ASIA1 Active arn:aws:sts::1:assumed-role/r/s";
  EXPECT_EQ(secrets->Redact(message), message);
  // The counterpart of the check above: the three real secrets are still hidden.
  EXPECT_EQ(secrets->Redact("NEW-secret-1 STS-secret-2 STS-session-3"), "[redacted] [redacted] [redacted]");
}

// A secret element with a child element inside is read as the text around
// the child, joined: that text is what the work uses, and it is a secret of
// the work as it is.
TEST(Query, SecretElementsWithChildrenAreSecretsToo) {
  // The child element splits the secret in two. Registering the halves separately, or skipping an
  // element because it has children, would leave the joined text that callers use unprotected.
  FakeAWS fake;
  fake.answer = [](const std::map<std::string, std::string>&) {
    return HttpResponse{200, {},
                        "<CreateAccessKeyResponse><CreateAccessKeyResult><AccessKey>"
                        "<UserName>bob</UserName><AccessKeyId>AKIANEW0000000000002</AccessKeyId>"
                        "<Status>Active</Status><SecretAccessKey>wJalrXUt<b/>nFEMIK7MDENG</SecretAccessKey>"
                        "</AccessKey></CreateAccessKeyResult></CreateAccessKeyResponse>"};
  };
  auto secrets = std::make_shared<base::Redactor>();
  auto ctx = base::WithRedactor(base::Context(), secrets);
  Config cfg{"eu-central-1", Credentials{"AKID", "secret", ""}, fake.Doer(), "", "", nullptr};
  auto created = IAMClient(cfg).CreateAccessKey(ctx, "bob");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_TRUE(created->access_key.has_value());
  EXPECT_EQ(created->access_key->secret_access_key, "wJalrXUtnFEMIK7MDENG");
  EXPECT_EQ(secrets->Redact("key wJalrXUtnFEMIK7MDENG of bob"), "key [redacted] of bob");
  // One entry, so the joined text was added once and the empty child added nothing.
  EXPECT_EQ(secrets->size(), 1u);
}

TEST(Xml, RejectsMalformedAndHostileInput) {
  // The closing tag does not match the innermost open element.
  EXPECT_FALSE(ParseXml("<a><b></a>").ok());
  // Deep nesting stops at the limit, whatever follows.
  std::string deep;
  // None of these elements is ever closed, yet the error must be about nesting: the parser has to
  // stop at its limit and not go on to the end, where a recursive one could exhaust the stack.
  for (int i = 0; i < 300000; ++i) deep += "<x>";
  EXPECT_EQ(ParseXml(deep).error().Message(), "xml: nesting too deep");
  // Entity expansion ("billion laughs") never starts: no document type is accepted.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                     "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><l>&d;&d;&d;</l>";
  // Each level repeats the one before ten times: a is 10 characters, b 100, c 1000 and d 10000, so
  // the body would grow to 30000. Refusing the declaration means that no entity is ever defined.
  EXPECT_EQ(ParseXml(bomb).error().Message(), "xml: a document type declaration is not accepted");
  // 100 bytes against a limit of 64. The text is not valid XML either, so this message shows that
  // the size is checked before the content.
  EXPECT_EQ(ParseXml(std::string(100, ' '), 64).error().Message(), "xml document too large");
}

// Answers are read with a 1 MiB cap, and the texts of an error answer reach
// the error cut to a few KiB.
TEST(Query, HostileAnswersCostBoundedMemoryAndText) {
  // Covers two limits: the length of texts copied into an error, and the size of a body that is
  // parsed at all.
  FakeAWS fake;
  fake.answer = [](const auto&) { return ErrorAnswer(403, std::string(100000, 'C'), std::string(900000, 'm')); };
  IAMClient iam(Config{"", Credentials{"AKID", "secret", ""}, fake.Doer(), "", "", nullptr});
  auto r = iam.GetUser(base::Context(), "bob");
  ASSERT_FALSE(r.ok());
  // 1u << 20 is 1048576 bytes. The error answer above, with its million or so characters, stays
  // below that, so it is still parsed and its texts reach the cutting step.
  EXPECT_EQ(fake.seen[0].max_body, 1u << 20);
  // The code is cut at 256 of 100000 characters, leaving 99744, and the message at 4096 of 900000,
  // leaving 895904. Each is cut on its own, so a long code cannot push the message out.
  EXPECT_EQ(r.error().Message(), "operation error IAM: GetUser, api error " + std::string(256, 'C') +
                                     "... (99744 more bytes cut): " + std::string(4096, 'm') +
                                     "... (895904 more bytes cut)");
  // A doer that does not cap the body still gets no more than the cap parsed.
  fake.answer = [](const auto&) { return HttpResponse{200, {}, "<R>" + std::string(2 << 20, 'x') + "</R>"}; };
  // The body is a little over 2097152 bytes, twice the limit. The status is 200, so the failure
  // comes from ParseXml and is reported as a deserialization error, not as an APIError.
  r = iam.GetUser(base::Context(), "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "operation error IAM: GetUser, deserialization failed: xml document too large");
}

}  // namespace
}  // namespace awssdk
