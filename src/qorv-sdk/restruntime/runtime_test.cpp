/*
 * Sends real HTTP requests from a Runtime to a test server on the loopback address, then checks
 * both the request the server recorded and the outcome of Submit. Op ties the two halves together:
 * Params fills the request before it is sent, and EchoReader turns the answer into a status code
 * and a decoded body. Tests keep their own pointer to Params, so its fields can be set before
 * Submit and compared afterwards. The final test needs no server and checks the text and code of
 * an API error.
 */
#include "qorv-sdk/restruntime/runtime.h"

#include <gtest/gtest.h>

#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::restruntime {
namespace {

using pooledhttp::httptest::Server;

// An empty csr leaves csr_pem out of the query, and an unset body leaves the request without one.
// A body set to an empty object still counts as a body.
struct Params : ClientRequestWriter {
  std::string name, csr;
  std::optional<Value> body;
  base::Error WriteToRequest(ClientRequest& r, const RegistryPtr&) const override {
    RETURN_IF_ERROR(r.SetTimeout(std::chrono::seconds(5)));
    if (!csr.empty()) RETURN_IF_ERROR(r.SetQueryParam("csr_pem", {csr}));
    // Two values under one key, one with a space, show that repeated keys keep their order and how
    // a space is escaped.
    RETURN_IF_ERROR(r.SetQueryParam("types", {"a b", "c"}));
    RETURN_IF_ERROR(r.SetPathParam("name", name));
    if (body) RETURN_IF_ERROR(r.SetBodyParam(*body));
    return nullptr;
  }
};

// A failed Decode is returned as it is, so the error texts expected from Submit below can come
// from the consumer. On success the std::any holds exactly std::pair<int, Value>, the type a
// caller must name in any_cast.
struct EchoReader : ClientResponseReader {
  base::Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& c) const override {
    auto j = c.Decode(resp.body, base::kObjectAnswerLimits);
    if (!j.ok()) return j.error();
    return std::any(std::make_pair(resp.code, *j));
  }
};

ClientOperation Op(std::shared_ptr<Params> p) {
  ClientOperation op;
  op.ID = "Get";
  op.Method = "POST";
  op.PathPattern = "/v1/things/{name}/cert";
  op.ProducesMediaTypes = {"application/json"};
  op.ConsumesMediaTypes = {"application/json"};
  op.Schemes = {"https"};
  op.Params = std::move(p);
  op.Reader = std::make_shared<EchoReader>();
  return op;
}

TEST(Runtime, PathQueryBodyAndHeaders) {
  Server srv([](const auto&, auto& w) {
    w.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    w.body = R"({"ok":true})";
  });
  Runtime rt("127.0.0.1:" + std::to_string(srv.Port()), "/", {"http"});
  auto p = std::make_shared<Params>();
  // Unescaped, the slash would add a segment, and the question mark and hash would end the path
  // early.
  p->name = "a/b?c#d e";
  // The text holds '+', '/', '=', spaces and line breaks, which must all come back unchanged from
  // the query.
  p->csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/x=\r\n-----END CERTIFICATE REQUEST-----\n";
  p->body = Value::Object();
  p->body->Add("k", Value::String("<v>"));
  auto op = Op(p);  // declares https; the runtime's own scheme list wins
  auto r = rt.Submit(op);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto [code, j] = std::any_cast<std::pair<int, Value>>(*r);
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(j.Find("ok")->bool_value());
  auto reqs = srv.Requests();
  // Stops the test here if the count is wrong, since reqs[0] is read below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  std::string target = reqs[0].target;
  EXPECT_EQ(target.substr(0, target.find('?')), "/v1/things/a%2Fb%3Fc%23d%20e/cert");
  auto q = neturl::ParseQuery(target.substr(target.find('?') + 1));
  EXPECT_EQ(q.Get("csr_pem"), p->csr);
  EXPECT_EQ(q.GetAll("types"), (std::vector<std::string>{"a b", "c"}));
  // A form-style query reader takes '+' as a space. Neither the space in "a b" nor the literal '+'
  // in the CSR may therefore appear as a bare '+'.
  EXPECT_EQ(target.find('+'), std::string::npos) << target;
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // As a JSON encoder writes it: no HTML escaping, a line break at the end.
  EXPECT_EQ(reqs[0].body, "{\"k\":\"<v>\"}\n");
}

// A path value is one literal segment whatever it holds: nothing in it can
// add a segment, a custom verb (":rotate"), matrix or list parameters, a
// query or a fragment.
TEST(Runtime, PathValuesAreOneLiteralSegment) {
  struct Case {
    std::string value, segment;
  };
  const Case cases[] = {
      {"x:open", "x%3Aopen"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"a/b?c#d e", "a%2Fb%3Fc%23d%20e"},
      {"=&+@$!*'()[]", "%3D%26%2B%40%24%21%2A%27%28%29%5B%5D"},
      {"%2F", "%252F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"AZaz09-._~", "AZaz09-._~"},
  };
  Server srv([](const auto&, auto& w) { w.body = "{}"; });
  Runtime rt("127.0.0.1:" + std::to_string(srv.Port()), "/", {"http"});
  for (const Case& c : cases) {
    // The escaping is checked alone first, then as part of a whole request. "%2F" must become
    // "%252F": left as it is, it would be read back as a slash.
    EXPECT_EQ(EscapePathSegment(c.value), c.segment) << c.value;
    auto p = std::make_shared<Params>();
    p->name = c.value;
    auto op = Op(p);
    // The colon of the pattern stays literal while one in the value is escaped: "x:open" gives
    // /v1/things/x%3Aopen:verb.
    op.PathPattern = "/v1/things/{name}:verb";
    ASSERT_TRUE(rt.Submit(op).ok()) << c.value;
    // One server records the requests of all cases, so the last one belongs to this case.
    std::string target = srv.Requests().back().target;
    EXPECT_EQ(target.substr(0, target.find('?')), "/v1/things/" + c.segment + ":verb") << c.value;
  }
}

// A write without a body says nothing of a body type; with one it is JSON.
TEST(Runtime, BodyTypeOnlyWithABody) {
  Server srv([](const auto&, auto& w) { w.body = "{}"; });
  Runtime rt("127.0.0.1:" + std::to_string(srv.Port()), "/", {"http"});
  struct Case {
    std::string method;
    bool body;
  };
  // GET and DELETE are run without a body only.
  const Case cases[] = {{"POST", false}, {"PUT", false}, {"PATCH", false}, {"DELETE", false}, {"GET", false},
                        {"POST", true},  {"PUT", true},  {"PATCH", true}};
  for (const Case& c : cases) {
    auto p = std::make_shared<Params>();
    p->name = "n";
    if (c.body) p->body = Value::Object();
    auto op = Op(p);
    op.Method = c.method;
    ASSERT_TRUE(rt.Submit(op).ok()) << c.method;
    const auto req = srv.Requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.Header("Content-Type"), c.body ? "application/json" : "") << c.method << " body=" << c.body;
    EXPECT_EQ(req.body, c.body ? "{}\n" : "") << c.method;
  }
}

// An empty content_type sends no such header, and an empty want_err means that Submit must
// succeed.
TEST(Runtime, ConsumersAndTransportErrors) {
  struct Case {
    std::string content_type, body, want_err;
  };
  // An answer without a type is read as JSON. An empty body and one of white space both give EOF,
  // while "{bad" fails at column 2, where a key should start.
  std::vector<Case> cases = {
      {"", R"({"a":1})", ""},
      {"", "", "EOF"},
      {"text/plain", "hello", ""},
      {"image/png", "x", "no consumer: \"image/png\""},
      {"bad type", "x", "parse content type: mime: no media type"},
      {"application/json", "{bad", "invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - invalid literal"},
      // One value is read; what follows it is left unread.
      {"application/json", "{} and more", ""},
      {"application/json", " \r\n\t", "EOF"},
  };
  for (const auto& c : cases) {
    // The handler refers to c, which lives in the vector and so outlasts this server, made anew
    // for each case.
    Server srv([&](const auto&, auto& w) {
      if (!c.content_type.empty()) w.headers.push_back({"Content-Type", c.content_type});
      w.body = c.body;
    });
    Runtime rt("127.0.0.1:" + std::to_string(srv.Port()), "/", {"http"});
    // Params keeps its defaults, with an empty name; the handler answers whatever the request
    // holds.
    auto op = Op(std::make_shared<Params>());
    auto r = rt.Submit(op);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.want_err) << c.content_type << " " << c.body;
  }
  // No server is started for port 1, so the connection is expected to fail. The error text is left
  // unchecked.
  Runtime rt("127.0.0.1:1", "/", {"http"});
  auto op = Op(std::make_shared<Params>());
  EXPECT_FALSE(rt.Submit(op).ok());
}

TEST(APIError, Text) {
  // The status in the message and in Code() comes from the last argument; the [204] inside the
  // cause is plain text. The cause is quoted unchanged, double space included.
  auto e = NewAPIError("unexpected success response: content available as default response in error",
                       base::New("[GET /x][204] X default  &{}"), 204);
  EXPECT_EQ(e.Message(),
            "unexpected success response: content available as default response in error (status 204): "
            "'[GET /x][204] X default  &{}'");
  EXPECT_EQ(base::As<APIError>(e)->Code(), 204);
}

}  // namespace
}  // namespace qorvsdk::restruntime
