/*
 * Turns a configured subject credential into a platform access token. Configuration comes in
 * through FromJSON, Validate insists on one source, and New copies that source into a closure or,
 * for AWS, into a signer held by the provider. GetToken then runs the closure or signer, posts the
 * result to the exchange endpoint and converts the answer into an oauth2 token. SetAPI must be
 * called before the first GetToken, because the HTTP client takes its TLS settings once. The state
 * shared between providers is the AWS signer factory, which is guarded by a mutex.
 */
#include "qorv-sdk/auth/workload/workload.h"

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "neturl/neturl.h"
#include "qorv-sdk/auth/jsonfield/jsonfield.h"

namespace qorvsdk::auth::workload {

namespace {

using JSON = nlohmann::json;
using OJSON = nlohmann::ordered_json;

// Guards g_aws_factory, which SetAWSSignerFactory writes and New reads.
std::mutex g_aws_mu;
// Empty until set; New then falls back to NewAWSSigner.
AWSSignerFactory g_aws_factory;

using jsonfield::FindFold;
using jsonfield::ReadString;

base::Error ReadFormat(const JSON& obj, CredentialFormat* f) {
  RETURN_IF_ERROR(ReadString(obj, "format_type", &f->FormatType));
  return ReadString(obj, "subject_cred_pointer", &f->SubjectCredPointer);
}

// Leaves empty fields out, so a default format adds no keys to the written block.
void WriteFormat(OJSON& j, const CredentialFormat& f) {
  if (!f.FormatType.empty()) j["format_type"] = f.FormatType;
  if (!f.SubjectCredPointer.empty()) j["subject_cred_pointer"] = f.SubjectCredPointer;
}

// Names a JSON value's type in Go's terms for error texts. The three number kinds share one name,
// so both 5 and 5.5 are reported as "float64"; null falls to the default case.
std::string GoTypeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::string: return "string";
    case JSON::value_t::boolean: return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: return "float64";
    case JSON::value_t::array: return "[]interface {}";
    case JSON::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

std::string TrimSpace(const std::string& s) { return std::string(base::TrimSpace(s)); }

// Checks the form of a JSON Pointer without resolving it. An empty pointer passes here, so callers
// that need one must test for that themselves.
base::Error PointerSyntax(const std::string& p) {
  if (!p.empty() && p[0] != '/') return base::New("JSON pointer must be empty or start with a \"/\"");
  for (size_t i = 0; i < p.size(); i++) {
    // A "~" must be followed by 0 or 1. Testing i + 1 against the size first keeps a trailing "~",
    // as in "/a~", from being read past; "/a~2" fails on the second half of the condition.
    if (p[i] == '~' && (i + 1 >= p.size() || (p[i + 1] != '0' && p[i + 1] != '1')))
      return base::Errorf("invalid JSON pointer escape in %q", p);
  }
  return nullptr;
}

}  // namespace

// Affects providers made by New from now on; an existing provider keeps the signer it was given.
void SetAWSSignerFactory(AWSSignerFactory f) {
  std::lock_guard<std::mutex> lock(g_aws_mu);
  g_aws_factory = std::move(f);
}

base::Error CredentialFormat::Validate() const {
  // An empty type means "value", so both spellings go through the same checks below. The
  // comparison is case-sensitive: "JSON" is refused.
  std::string t = FormatType.empty() ? "value" : FormatType;
  if (t != "value" && t != "json") return base::Errorf("format type must either be %q or %q", "value", "json");
  if (t == "value" && !SubjectCredPointer.empty())
    return base::Errorf("subject credential pointer must not be set with format type %q", "value");
  if (t == "json") {
    if (SubjectCredPointer.empty())
      return base::Errorf("subject credential pointer must be set with format type %q", "json");
    if (auto err = PointerSyntax(SubjectCredPointer)) return base::Errorf("subject credential pointer is invalid: %v", err);
  }
  return nullptr;
}

// Extracts the token from a credential that has already been read. It expects a format that passed
// Validate: a type other than empty or "value" is handled as JSON, and the pointer must then be
// non-empty, since its first character is cut off below.
base::Result<std::string> CredentialFormat::Apply(const std::string& credential) const {
  if (FormatType.empty() || FormatType == "value") return credential;
  // The credential is at most the 1 MiB that is read of a file or an answer.
  auto parsed = base::ParseJSON(credential, {kMaxBodySize, 64, false});
  // A size or depth limit error is passed on as it is. Other parse errors become a fixed text that
  // carries none of the credential.
  if (!parsed.ok()) {
    return base::Errorf("failed to unmarshal json value: %v", base::Is(parsed.error(), base::ErrJSONLimit)
                                                                  ? parsed.error()
                                                                  : base::New("invalid character in JSON input"));
  }
  const JSON& doc = *parsed;
  if (!doc.is_object())
    return base::Errorf("failed to unmarshal json value: %v",
                        base::New("json: cannot unmarshal " + std::string(doc.type_name()) +
                                  " into Go value of type map[string]interface {}"));
  if (auto err = PointerSyntax(SubjectCredPointer)) return base::Errorf("subject credential pointer is invalid: %v", err);
  const JSON* cur = &doc;
  // Walks down one level for each token. For "/access/token" the leading slash is dropped and the
  // split gives "access" and "token", so {"access":{"token":"abc"}} leads to "abc".
  for (const auto& raw : base::Split(SubjectCredPointer.substr(1), "/")) {
    // "~1" has to be replaced before "~0". The token "~01" stands for the key "~1"; in the
    // opposite order it would first become "~1" and then wrongly "/".
    std::string tok = base::ReplaceAll(base::ReplaceAll(raw, "~1", "/"), "~0", "~");
    if (cur->is_object()) {
      auto it = cur->find(tok);
      if (it == cur->end()) return base::Errorf("object has no key %q", tok);
      cur = &*it;
    } else if (cur->is_array()) {
      char* end = nullptr;
      long idx = strtol(tok.c_str(), &end, 10);
      // The empty token needs its own test, because strtol returns 0 for it with end at the
      // terminator, which would look like index 0. A number too large for long is clamped to
      // LONG_MAX and then fails the size check.
      if (tok.empty() || *end != '\0' || idx < 0 || static_cast<size_t>(idx) >= cur->size())
        return base::Errorf("index out of range or not a number: %q", tok);
      cur = &(*cur)[static_cast<size_t>(idx)];
    } else {
      // The pointer has tokens left but the current value is a scalar or null, so there is nothing
      // to descend into.
      return base::Errorf("invalid token reference %q", tok);
    }
  }
  // Values are not converted to text: the number 5 at the pointer is an error that names float64.
  if (!cur->is_string()) return base::Errorf("credential must be a string; got %s", GoTypeName(*cur));
  return cur->get<std::string>();
}

base::Error FileCredentialSource::Validate() const {
  if (Path.empty()) return base::New("path must be set");
  return Format.Validate();
}
base::Error CredentialTokenSource::Validate() const {
  if (Token.empty()) return base::New("token must be set");
  return nullptr;
}
base::Error EnvironmentVariableCredentialSource::Validate() const {
  if (Var.empty()) return base::New("environment variable must be specified");
  return Format.Validate();
}
base::Error URLCredentialSource::Validate() const {
  if (URL.empty()) return base::New("non-empty URL is required");
  if (auto u = neturl::Parse(URL); !u.ok()) return base::Errorf("failed to parse url %q: %v", URL, u.error());
  return Format.Validate();
}

// Each source that is present is validated before the sources are counted. With an empty "file"
// next to a good "env" the error is therefore "path must be set", not the one about several
// sources. An AWS source has no fields to check and is only counted.
base::Error IdentityProviderConfig::Validate() const {
  if (ProviderResourceName.empty()) return base::New("workload identity provider resource name must be set");
  int n = 0;
  if (File) {
    n++;
    RETURN_IF_ERROR(File->Validate());
  }
  if (Token) {
    n++;
    RETURN_IF_ERROR(Token->Validate());
  }
  if (EnvironmentVariable) {
    n++;
    RETURN_IF_ERROR(EnvironmentVariable->Validate());
  }
  if (URL) {
    n++;
    RETURN_IF_ERROR(URL->Validate());
  }
  if (AWS) n++;
  if (n == 0) return base::New("a credential source must be configured");
  if (n > 1) return base::New("only one credential source may be configured");
  return nullptr;
}

// Fills the config from the block without validating it; Validate or New must follow. A null block
// changes nothing, and a null section counts as absent. An empty section such as "file":{} still
// makes the source present, so validation can name the missing field. Each source is stored only
// after its fields were read, but sources stored before an error remain.
base::Error IdentityProviderConfig::FromJSON(const JSON& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return base::New("json: cannot unmarshal " + std::string(j.type_name()) + " into Go struct field CredentialFile.workload of type workload.IdentityProviderConfig");
  RETURN_IF_ERROR(ReadString(j, "provider_resource_name", &ProviderResourceName));
  if (const JSON* v = FindFold(j, "file"); v && !v->is_null()) {
    FileCredentialSource s;
    RETURN_IF_ERROR(ReadString(*v, "path", &s.Path));
    RETURN_IF_ERROR(ReadFormat(*v, &s.Format));
    File = s;
  }
  if (const JSON* v = FindFold(j, "token"); v && !v->is_null()) {
    CredentialTokenSource s;
    RETURN_IF_ERROR(ReadString(*v, "token", &s.Token));
    Token = s;
  }
  if (const JSON* v = FindFold(j, "env"); v && !v->is_null()) {
    EnvironmentVariableCredentialSource s;
    RETURN_IF_ERROR(ReadString(*v, "var", &s.Var));
    RETURN_IF_ERROR(ReadFormat(*v, &s.Format));
    EnvironmentVariable = s;
  }
  if (const JSON* v = FindFold(j, "url"); v && !v->is_null()) {
    URLCredentialSource s;
    RETURN_IF_ERROR(ReadString(*v, "url", &s.URL));
    if (const JSON* h = FindFold(*v, "headers"); h && h->is_object()) {
      for (auto it = h->begin(); it != h->end(); ++it) {
        // One header value that is not a string, null included, fails the whole block.
        if (!it->is_string()) return base::New("json: cannot unmarshal into Go struct field URLCredentialSource.headers of type string");
        s.Headers[it.key()] = it->get<std::string>();
      }
    }
    RETURN_IF_ERROR(ReadFormat(*v, &s.Format));
    URL = s;
  }
  if (const JSON* v = FindFold(j, "aws"); v && !v->is_null()) {
    AWSCredentialSource s;
    if (const JSON* b = FindFold(*v, "imds_v2"); b && b->is_boolean()) s.IMDSv2 = b->get<bool>();
    AWS = s;
  }
  return nullptr;
}

// Writes the block in a fixed key order, since ordered_json keeps insertion order. Empty strings
// are left out, but a source that is present gets its object even when that is empty, so FromJSON
// finds the same source again.
OJSON IdentityProviderConfig::ToJSON() const {
  OJSON j = OJSON::object();
  if (!ProviderResourceName.empty()) j["provider_resource_name"] = ProviderResourceName;
  if (File) {
    OJSON f = OJSON::object();
    if (!File->Path.empty()) f["path"] = File->Path;
    WriteFormat(f, File->Format);
    j["file"] = f;
  }
  if (Token) {
    OJSON t = OJSON::object();
    if (!Token->Token.empty()) t["token"] = Token->Token;
    j["token"] = t;
  }
  if (EnvironmentVariable) {
    OJSON e = OJSON::object();
    if (!EnvironmentVariable->Var.empty()) e["var"] = EnvironmentVariable->Var;
    WriteFormat(e, EnvironmentVariable->Format);
    j["env"] = e;
  }
  if (URL) {
    OJSON u = OJSON::object();
    if (!URL->URL.empty()) u["url"] = URL->URL;
    if (!URL->Headers.empty()) u["headers"] = URL->Headers;
    WriteFormat(u, URL->Format);
    j["url"] = u;
  }
  if (AWS) {
    OJSON a = OJSON::object();
    // Only this setting has a JSON form; the metadata endpoint, timeout, clock and signer exist in
    // memory alone and do not survive a round trip.
    if (AWS->IMDSv2) a["imds_v2"] = true;
    j["aws"] = a;
  }
  return j;
}

base::Result<std::string> ReadFileToken(const FileCredentialSource& s) {
  // The first 1 MiB is the credential; the rest is ignored.
  auto data = base::ReadRegularFile(s.Path, kMaxBodySize, {.cut_at_limit = true});
  if (!data.ok()) {
    // A failed open is reported with the path alone; a later read failure carries its cause.
    auto pe = base::As<base::PathError>(data.error());
    if (pe && pe->op() == "open") return base::Errorf("failed to open credential file %q", s.Path);
    return base::Errorf("failed to read credential file: %v", data.error());
  }
  if (data->empty()) return base::New("credential file is empty");
  // Surrounding white space is removed before the format is applied, so a file holding "tok-1" and
  // a newline gives "tok-1". ReadEnvToken does not trim.
  return s.Format.Apply(TrimSpace(*data));
}

base::Result<std::string> ReadEnvToken(const EnvironmentVariableCredentialSource& s) {
  std::string v;
  // An unset variable and one set to an empty value give different errors.
  if (!base::LookupEnv(s.Var.c_str(), &v)) return base::New("environment variable not found");
  if (v.empty()) return base::New("environment variable value is empty");
  return s.Format.Apply(v);
}

base::Result<std::string> ReadURLToken(const base::Context& call, const URLCredentialSource& s, base::Duration timeout) {
  // The parse result serves only as a check; the request carries the URL string as configured.
  auto u = neturl::Parse(s.URL);
  if (!u.ok()) return base::Errorf("failed creating an HTTP request for workload access_token: %v", u.error());
  pooledhttp::Request req;
  req.method = "GET";
  req.url = s.URL;
  for (const auto& [k, v] : s.Headers) req.headers.push_back({pooledhttp::CanonicalHeaderKey(k), v});
  // The first 1 MiB of the body is the answer; the rest is never read.
  req.max_body = kMaxBodySize;
  req.cut_long_body = true;
  auto transport = pooledhttp::DefaultPooledTransport();
  // Each read uses its own connection, and none is kept idle for a next one.
  transport->disable_keep_alives = true;
  transport->max_idle_conns_per_host = -1;
  // The limit covers the whole round trip, one second unless the caller passes another.
  auto [ctx, cancel] = base::WithTimeout(call, timeout);
  auto resp = transport->RoundTrip(ctx, req);
  cancel();
  if (!resp.ok()) return base::Errorf("invalid response retrieving token: %v", resp.error());
  if (resp->status < 200 || resp->status > 299)
    return base::Errorf("subject token response failed with status code %d: %s", resp->status, resp->QuotedBody(ctx));
  if (resp->body.empty()) return base::New("response body is empty");
  return s.Format.Apply(resp->body);
}

// Makes a provider from a valid config. The platform API is not set here; without a later SetAPI,
// GetToken returns an error.
base::Result<std::shared_ptr<Provider>> New(const IdentityProviderConfig& cfg) {
  RETURN_IF_ERROR(cfg.Validate());
  auto p = std::shared_ptr<Provider>(new Provider());
  p->wipResourceName_ = cfg.ProviderResourceName;
  p->awsProvider_ = cfg.AWS;
  // Validation left exactly one source, so the order of these branches decides nothing. Each
  // closure holds its own copy of the source and does not depend on cfg afterwards. For AWS no
  // branch matches and jwtProvider_ stays empty, which is how GetToken tells the two kinds apart.
  if (cfg.URL) {
    auto s = *cfg.URL;
    p->jwtProvider_ = [s](const base::Context& ctx) { return ReadURLToken(ctx, s); };
  } else if (cfg.File) {
    auto s = *cfg.File;
    p->jwtProvider_ = [s](const base::Context&) { return ReadFileToken(s); };
  } else if (cfg.EnvironmentVariable) {
    auto s = *cfg.EnvironmentVariable;
    p->jwtProvider_ = [s](const base::Context&) { return ReadEnvToken(s); };
  } else if (cfg.Token) {
    auto s = *cfg.Token;
    p->jwtProvider_ = [s](const base::Context&) -> base::Result<std::string> { return s.Token; };
  }
  if (p->awsProvider_ && !p->awsProvider_->Signer) {
    // The factory runs with the lock held, so it must not call SetAWSSignerFactory itself: the
    // mutex is not recursive and would deadlock.
    std::lock_guard<std::mutex> lock(g_aws_mu);
    p->awsProvider_->Signer = g_aws_factory ? g_aws_factory(*p->awsProvider_) : NewAWSSigner(*p->awsProvider_);
  }
  return p;
}

// Nothing is cached here: each call obtains the credential again and makes a new exchange, so a
// rotated file or variable is picked up by the next call.
base::Result<oauth2::Token> Provider::GetToken(const base::Context& ctx) {
  OJSON body = OJSON::object();
  if (jwtProvider_) {
    ASSIGN_OR_RETURN(std::string jwt, jwtProvider_(ctx));
    if (!jwt.empty()) body["jwt_token"] = jwt;
  } else if (awsProvider_) {
    if (!awsProvider_->Signer) return base::New("AWS workload identity is not available in this build");
    ASSIGN_OR_RETURN(CallerIdentityRequest r, awsProvider_->Signer->GetCallerIdentityReq(ctx, wipResourceName_));
    OJSON a = OJSON::object();
    a["headers"] = r.Headers;
    if (!r.Method.empty()) a["method"] = r.Method;
    if (!r.URL.empty()) a["url"] = r.URL;
    body = OJSON::object();
    body["aws_get_caller_id_token"] = a;
  }
  if (!apiInfo_) return base::New("workload identity provider has no platform API information");
  // Concurrent first calls build one client between them. The TLS settings are fixed at this
  // point, while the address is asked for again on each call, so a later SetAPI changes the
  // address but not the TLS settings.
  std::call_once(httpClientOnce_, [this] {
    httpClient_ = pooledhttp::DefaultPooledTransport();
    tlsclient::ApplyTo(tlsclient::Clone(apiInfo_->APITLSConfig()), *httpClient_);
  });
  pooledhttp::Request req;
  req.method = "POST";
  // The resource name is escaped as a path ("/" kept): a "?", "#" or blank
  // in it stays part of the path instead of starting a query or fragment.
  neturl::URL exchange;
  exchange.scheme = "https";
  exchange.host = apiInfo_->APIAddress();
  // The path is given unescaped and String() escapes it: the name "iam/w?audience=other" is sent
  // as /2019-12-10/iam/w%3Faudience=other/exchange-token.
  exchange.path = "/2019-12-10/" + wipResourceName_ + "/exchange-token";
  req.url = exchange.String();
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body.dump();
  // The first 1 MiB of the body is the answer; the rest is never read.
  req.max_body = kMaxBodySize;
  req.cut_long_body = true;
  // The ten seconds cover the exchange alone. Reading the credential happened before and has its
  // own limit, so a URL source can add about one second to a call.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto resp = httpClient_->RoundTrip(limited, req);
  cancel();
  if (!resp.ok()) return base::Errorf("invalid response from exchange token endpoint: %v", resp.error());
  if (resp->status < 200 || resp->status > 299)
    return base::Errorf("exchange token status code %d: %s", resp->status, resp->QuotedBody(ctx));
  // A token answer: two fields, nested one level.
  auto parsed = base::ParseJSON(resp->body, {kMaxBodySize, 16, false});
  // Only the value is moved out, so parsed.ok() can still be asked below.
  const JSON j = parsed.ok() ? std::move(*parsed) : JSON();
  std::string access;
  double expires_in = 0;
  base::Error derr;
  if (!parsed.ok()) {
    derr = base::Is(parsed.error(), base::ErrJSONLimit) ? parsed.error()
                                                         : base::New("invalid character in exchange token response");
  } else if (!j.is_object()) {
    derr = base::New("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type workload.exchangeTokenResponse");
  } else {
    if (auto it = j.find("access_token"); it != j.end() && !it->is_null()) {
      if (it->is_string()) access = it->get<std::string>();
      else derr = base::New("json: cannot unmarshal into Go struct field exchangeTokenResponse.access_token of type string");
    }
    if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
      // Accepts signed and unsigned integers and refuses floats such as 1e300. Reading into a
      // double keeps values beyond the signed 64-bit range large and positive instead of wrapping.
      // If both fields have a wrong type, this error replaces the one for access_token.
      if (it->is_number_integer()) expires_in = it->get<double>();
      else derr = base::New("json: cannot unmarshal into Go struct field exchangeTokenResponse.expires_in of type int");
    }
  }
  if (derr) return base::Errorf("failed to unmarshal response body from exchange token endpoint: %v", derr);
  oauth2::Token t;
  t.access_token = access;
  // Held to at most a day, whatever the answer says; not positive: expired now.
  t.expiry = oauth2::ExpiryIn(clock_->Now(), expires_in);
  return t;
}

}  // namespace qorvsdk::auth::workload
