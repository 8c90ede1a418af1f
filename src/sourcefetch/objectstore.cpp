// The object-store getters: a small S3 client (path-style requests signed
// with Signature Version 4) and a Google Cloud Storage JSON API client.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "awssdk/sigv4.h"
#include "awssdk/xml.h"
#include "base/clock.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/httpstream.h"
#include "sourcefetch/internal.h"

namespace sourcefetch {
namespace {

// A host containing this name decides two things: how parseUrl reads the labels and path, and
// whether NewS3Client may talk to the URL's own host.
constexpr const char* kS3Domain = "amazonaws.com";
constexpr const char* kGCSDomain = "googleapis.com";
// Answers read whole are bounded by what they can legitimately be: a page
// of an object listing (at most 1000 objects with their metadata), an error
// document, the instance-metadata service's role name and credentials.
constexpr size_t kMaxListing = base::kListAnswerLimits.max_bytes;
// 64 KiB. An error body above this makes the read fail, and the error then carries little more
// than the HTTP status.
constexpr size_t kMaxErrorAnswer = 64 << 10;
constexpr base::JSONLimits kErrorAnswerLimits{kMaxErrorAnswer, 16, false};
constexpr size_t kMaxRoleList = 64 << 10;

// Cuts s into at most n pieces; the last keeps its remaining separators. With n = 3, "/b/k/x"
// gives "", "b" and "k/x", so the leading slash yields an empty first piece and a key keeps its
// own slashes. There is at least one piece, even for an empty s.
std::vector<std::string> SplitN(const std::string& s, char sep, size_t n) {
  std::vector<std::string> out;
  size_t i = 0;
  while (out.size() + 1 < n) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) break;
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  out.push_back(s.substr(i));
  return out;
}

std::string TrimLeading(std::string s, const std::string& prefix) {
  if (s.rfind(prefix, 0) == 0) s = s.substr(prefix.size());
  return s;
}

// The path of an object below the listed prefix, or "" when the object lies
// outside it (a name that merely extends the prefix's last segment, or one
// whose ".." segments climb out).
std::string RelativeObjectPath(const std::string& prefix, const std::string& key) {
  std::string cp = CleanPath(prefix), ck = CleanPath(key);
  std::string rel;
  // Such a prefix has no segment to strip, so the whole cleaned key is taken as relative and the
  // check at the end has to catch names that climb out.
  if (cp == "." || cp == "/") {
    rel = ck;
  } else if (ck.size() > cp.size() && ck.compare(0, cp.size(), cp) == 0 && ck[cp.size()] == '/') {
    rel = ck.substr(cp.size() + 1);
  } else {
    return "";
  }
  rel = CleanPath(rel);
  // Callers join the result to the destination directory, so a name that is absolute or still
  // starts with ".." must not get through. They treat "" as "skip this object", not as an error.
  if (rel == "." || rel == ".." || rel.rfind("../", 0) == 0 || rel[0] == '/') return "";
  return rel;
}

// Pairs are sorted by key, the order in which Signature Version 4 arranges a canonical query, and
// both halves are escaped. The vector is taken by value, so sorting leaves the caller's copy
// alone.
std::string QueryString(std::vector<std::pair<std::string, std::string>> kv) {
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += "&";
    out += awssdk::URIEncode(k) + "=" + awssdk::URIEncode(v);
  }
  return out;
}

// The whole body of an answer of at most max bytes.
base::Result<std::string> ReadSmall(HttpStream& s, size_t max) {
  // A body longer than max is an error, not a shortened string, so callers never parse half a
  // document.
  auto body = base::ReadAll(s, max);
  if (!body.ok()) {
    return base::Wrap(base::Sprintf("reading the answer: %s (at most %d bytes are read)", body.error().Message(), max),
                      body.error());
  }
  return *body;
}

// Without an owning client no permission bits are masked off here.
uint32_t UmaskOf(const Client* c) { return c ? c->Umask : 0; }

// ---- S3 ----

struct S3Client {
  std::string endpoint;  // scheme://host[:port]
  std::string region;
  // When unset, Send leaves the request unsigned, which is how public buckets are read.
  std::optional<awssdk::Credentials> creds;
  std::string ca_file;

  // Sends one GET and hands back the open stream on a 2xx status, its body still unread. Other
  // statuses are turned into an error built from the XML error document. The path and query must
  // already be escaped, since they are pasted into the URL as they are.
  base::Result<std::unique_ptr<HttpStream>> Send(const base::Context& ctx, const std::string& path,
                                                 const std::string& query) const {
    awssdk::HttpRequest req;
    req.method = "GET";
    req.url = endpoint + path + (query.empty() ? "" : "?" + query);
    if (creds) {
      // S3 expects this payload hash on a signed request. It goes in before SignV4 so that the
      // header is present when the signature is computed.
      req.headers.emplace_back("X-Amz-Content-Sha256", awssdk::SHA256Hex(""));
      // The signature carries the current time, and S3 refuses requests whose time is too far from
      // its own clock.
      awssdk::SignV4(req, *creds, region, "s3", base::TimeSource::Real()->Now(), false);
    }
    HttpRequestSpec spec;
    spec.url = req.url;
    spec.ca_file = ca_file;
    // Headers added for signing must reach the wire unchanged, or the store computes a different
    // signature.
    for (auto& h : req.headers) {
      if (base::EqualFoldASCII(h.first, "Host")) continue;  // libcurl writes the same one
      spec.headers.push_back(h);
    }
    ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> resp, HttpStream::Open(ctx, spec));
    if (resp->status() / 100 == 2) return resp;
    std::string body;
    // A body that can't be read stays empty; the defaults for code and message set next then
    // remain. The two are replaced independently, so an answer with just a Code still shows the
    // status as its message.
    if (auto b = base::ReadAll(*resp, kMaxErrorAnswer); b.ok()) body = *b;
    std::string code = "UnknownError", message = base::Sprintf("status %d", resp->status());
    if (auto x = awssdk::ParseXml(body, kMaxErrorAnswer); x.ok()) {
      if (!x->TextAt("Code").empty()) code = x->TextAt("Code");
      if (!x->TextAt("Message").empty()) message = x->TextAt("Message");
    }
    // Both texts come from the server, so they are quoted with a length bound instead of being
    // copied whole into the error.
    return base::New(base::Sprintf("s3: %s: %s (status %d)", base::QuoteBody(code, 256), base::QuoteBody(message),
                                   resp->status()));
  }

  struct Page {
    std::vector<std::string> keys;
    bool truncated = false;
  };

  // Fetches one page of the listing. The store answers with keys that sort after marker; an empty
  // marker is left out and starts at the beginning. No delimiter is sent, so keys at any depth
  // below the prefix come back. Following further pages is the caller's job, as Get does.
  base::Result<Page> List(const base::Context& ctx, const std::string& bucket, const std::string& prefix,
                          const std::string& marker) const {
    if (bucket.empty()) return base::New("s3: the bucket name is empty");
    std::vector<std::pair<std::string, std::string>> q = {{"prefix", prefix}};
    if (!marker.empty()) q.emplace_back("marker", marker);
    ASSIGN_OR_RETURN(auto resp, Send(ctx, "/" + awssdk::URIEncode(bucket) + "/", QueryString(q)));
    ASSIGN_OR_RETURN(std::string body, ReadSmall(*resp, kMaxListing));
    ASSIGN_OR_RETURN(awssdk::XmlNode root, awssdk::ParseXml(body, kMaxListing));
    Page p;
    for (const awssdk::XmlNode* c : root.ChildrenNamed("Contents")) p.keys.push_back(c->TextAt("Key"));
    // A missing IsTruncated element counts as the last page.
    p.truncated = root.TextAt("IsTruncated") == "true";
    return p;
  }

  base::Result<std::unique_ptr<HttpStream>> GetObject(const base::Context& ctx, const std::string& bucket,
                                                      const std::string& key, const std::string& version) const {
    if (bucket.empty()) return base::New("s3: the bucket name is empty");
    // With an empty key the path would be "/bucket/", the address List uses, and the listing would
    // be returned as if it were the object.
    if (key.empty()) return base::New("s3: the object key is empty");
    std::string query;
    if (!version.empty()) query = QueryString({{"versionId", version}});
    return Send(ctx, "/" + awssdk::URIEncode(bucket) + "/" + awssdk::URIEncode(key, true), query);
  }
};

std::string HomeDir() { return base::Getenv("HOME"); }

// The sections of an INI-style AWS file: section name -> key -> value.
std::map<std::string, std::map<std::string, std::string>> ReadIni(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream in(path);
  // A missing or unreadable file gives an empty map, so callers treat it like a file without the
  // section they want.
  if (!in) return out;
  std::string line, section;
  size_t total = 0;
  // Reading stops once about 1 MiB of line text has been taken in; anything after that is ignored
  // without an error.
  while (std::getline(in, line) && total < (1 << 20)) {
    total += line.size();
    std::string t(base::TrimSpace(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = std::string(base::TrimSpace(t.substr(1, t.size() - 2)));
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first '=', so "k = a=b" gives the value "a=b". A repeated key keeps its
    // last value, and pairs ahead of the first header land in the section named "".
    out[section][std::string(base::TrimSpace(t.substr(0, eq)))] = std::string(base::TrimSpace(t.substr(eq + 1)));
  }
  return out;
}

std::string SharedCredentialsFile() {
  std::string f = base::Getenv("AWS_SHARED_CREDENTIALS_FILE");
  return f.empty() ? HomeDir() + "/.aws/credentials" : f;
}

std::string SharedConfigFile() {
  std::string f = base::Getenv("AWS_CONFIG_FILE");
  return f.empty() ? HomeDir() + "/.aws/config" : f;
}

// Looks the profile up under its bare name, "[build]", unlike the config file, which NewS3Client
// searches for "[profile build]".
std::optional<awssdk::Credentials> ProfileCredentials(const std::string& profile) {
  auto ini = ReadIni(SharedCredentialsFile());
  auto it = ini.find(profile);
  if (it == ini.end()) return std::nullopt;
  auto& s = it->second;
  // Indexing adds absent keys as empty strings to this local map, so missing and blank values are
  // handled alike. The session token may be empty; the other two may not.
  if (s["aws_access_key_id"].empty() || s["aws_secret_access_key"].empty()) return std::nullopt;
  return awssdk::Credentials{s["aws_access_key_id"], s["aws_secret_access_key"], s["aws_session_token"]};
}

// The id and the secret each fall back to their alternative variable name on their own. Unless
// both are found there are no credentials at all.
std::optional<awssdk::Credentials> EnvCredentials() {
  std::string id = base::Getenv("AWS_ACCESS_KEY_ID"), secret = base::Getenv("AWS_SECRET_ACCESS_KEY");
  if (id.empty()) id = base::Getenv("AWS_ACCESS_KEY");
  if (secret.empty()) secret = base::Getenv("AWS_SECRET_KEY");
  if (id.empty() || secret.empty()) return std::nullopt;
  return awssdk::Credentials{id, secret, base::Getenv("AWS_SESSION_TOKEN")};
}

// Role credentials from the instance-metadata service at endpoint.
base::Result<awssdk::Credentials> MetadataCredentials(const base::Context& ctx, std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Two requests are made: this path answers with role names, and the same path with a role
  // appended answers with that role's credentials as JSON. Trailing slashes were removed from
  // endpoint first so that the join does not double them.
  std::string base_path = endpoint + "/latest/meta-data/iam/security-credentials/";
  HttpRequestSpec spec;
  spec.url = base_path;
  ASSIGN_OR_RETURN(auto resp, HttpStream::Open(ctx, spec));
  if (resp->status() != 200) return base::New(base::Sprintf("EC2RoleRequestError: status %d", resp->status()));
  ASSIGN_OR_RETURN(std::string roles, ReadSmall(*resp, kMaxRoleList));
  // The first line is the role used; "role\n" becomes "role". Without a newline find returns npos,
  // and substr takes the whole answer.
  std::string role(base::TrimSpace(roles.substr(0, roles.find('\n'))));
  if (role.empty()) return base::New("EC2RoleRequestError: no EC2 instance role found");
  spec.url = base_path + awssdk::URIEncode(role);
  ASSIGN_OR_RETURN(resp, HttpStream::Open(ctx, spec));
  if (resp->status() != 200) return base::New(base::Sprintf("EC2RoleRequestError: status %d", resp->status()));
  ASSIGN_OR_RETURN(std::string doc, ReadSmall(*resp, base::kTokenAnswerLimits.max_bytes));
  auto parsed = base::ParseJSON(doc, base::kTokenAnswerLimits);
  if (!parsed.ok()) {
    return base::Wrap("EC2RoleRequestError: failed to decode EC2 instance role credentials: " + parsed.error().Message(),
                      parsed.error());
  }
  const nlohmann::json& j = *parsed;
  // Each member is checked for presence and type before use: indexing a const nlohmann::json with
  // an absent key is undefined, and get<std::string>() throws on another type.
  if (!j.is_object() || !j.contains("AccessKeyId") || !j["AccessKeyId"].is_string() ||
      !j.contains("SecretAccessKey") || !j["SecretAccessKey"].is_string()) {
    return base::New("EC2RoleRequestError: failed to decode EC2 instance role credentials");
  }
  awssdk::Credentials c{j["AccessKeyId"].get<std::string>(), j["SecretAccessKey"].get<std::string>(), ""};
  // Token is optional here; without one the request is signed with the two keys alone.
  if (j.contains("Token") && j["Token"].is_string()) c.session_token = j["Token"].get<std::string>();
  return c;
}

std::string RegionalEndpoint(const std::string& region) {
  return "https://s3." + (region.empty() ? std::string("us-east-1") : region) + "." + kS3Domain;
}

}  // namespace

// Reads region, bucket, key, version and static keys out of the URL without any network access.
// Amazon hosts are told apart by their number of labels; on other hosts the path holds bucket and
// key, and the region comes from the query.
base::Result<S3Location> S3Getter::parseUrl(const neturl::URL& u) const {
  S3Location loc;
  neturl::Values q = ParseQueryLenient(u.raw_query);
  std::string host = u.Hostname();
  if (host.find(kS3Domain) != std::string::npos) {
    auto labels = base::Split(host, ".");
    std::string path = u.path;
    // "s3-eu-west-1.amazonaws.com" has three labels and "s3.eu-west-1.amazonaws.com" four. The
    // second must be recognised here, ahead of the virtual-host branch, which would take "s3" for
    // the bucket.
    if (labels.size() == 3 || (labels.size() == 4 && labels[0] == "s3")) {
      // Path style: "s3[-region].domain/bucket/key" or "s3.region.domain/bucket/key".
      std::string region = labels.size() == 3 ? labels[0] : labels[1];
      // "s3-eu-west-1" loses "s3-" and becomes "eu-west-1". A plain "s3" loses everything and gets
      // the default region on the next line.
      region = TrimLeading(TrimLeading(region, "s3-"), "s3");
      loc.region = region.empty() ? "us-east-1" : region;
      auto parts = SplitN(path, '/', 3);
      if (parts.size() < 3 || parts[1].empty() || parts[2].empty()) return base::New("URL is not a valid S3 URL");
      loc.bucket = parts[1];
      loc.key = parts[2];
    } else if (labels.size() == 4 || labels.size() == 5) {
      // Virtual-host style: "bucket.s3-region.domain/key" or "bucket.s3.region.domain/key".
      std::string region = labels.size() == 4 ? TrimLeading(TrimLeading(labels[1], "s3-"), "s3") : labels[2];
      // "b.s3.amazonaws.com" ends up here: its second label trims to nothing. Unlike path style,
      // this form has no default region.
      if (region.empty()) return base::New("URL is not a valid S3 URL");
      loc.region = region;
      loc.bucket = labels[0];
      auto parts = SplitN(path, '/', 2);
      if (parts.size() < 2 || parts[1].empty()) return base::New("URL is not a valid S3 URL");
      loc.key = parts[1];
    }
    loc.version = q.Get("version");
  } else {
    auto parts = SplitN(u.path, '/', 3);
    // SplitN returns three pieces at most, so this refuses paths such as "/b" that lack a second
    // slash. "/b/" passes with an empty key, which a listing accepts as a prefix and GetObject
    // refuses.
    if (parts.size() != 3) return base::New("URL is not a valid S3 compliant URL");
    loc.bucket = parts[1];
    loc.key = parts[2];
    loc.version = q.Get("version");
    loc.region = q.Get("region");
    if (loc.region.empty()) loc.region = "us-east-1";
  }
  // One of the three parameters is enough to mark the URL as carrying its own keys; the absent
  // ones stay empty. NewS3Client then looks for credentials nowhere else, unless a profile is
  // named.
  if (q.Has("aws_access_key_id") || q.Has("aws_access_key_secret") || q.Has("aws_access_token")) {
    loc.has_creds = true;
    loc.access_key_id = q.Get("aws_access_key_id");
    loc.secret_access_key = q.Get("aws_access_key_secret");
    loc.session_token = q.Get("aws_access_token");
  }
  return loc;
}

namespace {

// Settles credentials, region and endpoint together, since the endpoint depends on where the
// credentials came from. A named profile comes first, then keys in the URL, then the chain enabled
// by AWS_METADATA_URL, and last the environment and the default profile.
base::Result<S3Client> NewS3Client(const base::Context& ctx, const S3Getter& g, const S3Location& loc,
                                   const neturl::URL& u) {
  S3Client c;
  c.ca_file = g.TLSCAFile;
  std::string default_endpoint = g.Endpoint;
  neturl::Values q = ParseQueryLenient(u.raw_query);
  std::string profile = q.Get("aws_profile");
  bool aws_host = u.Hostname().find(kS3Domain) != std::string::npos;
  if (!profile.empty()) {
    // Everything from the named profile; the URL's region, host and keys are not used.
    c.creds = ProfileCredentials(profile);
    if (!c.creds) return base::New(base::Sprintf("failed to get shared config profile, %s", profile));
    auto cfg = ReadIni(SharedConfigFile());
    // In the config file only the default profile goes without the "profile " prefix: "build" is
    // looked up as "profile build".
    std::string section = profile == "default" ? "default" : "profile " + profile;
    c.region = cfg[section]["region"];
    if (c.region.empty()) c.region = "us-east-1";
    c.endpoint = default_endpoint.empty() ? RegionalEndpoint(c.region) : default_endpoint;
    return c;
  }
  c.region = loc.region;
  if (loc.has_creds) {
    c.creds = awssdk::Credentials{loc.access_key_id, loc.secret_access_key, loc.session_token};
  } else if (std::string md = base::Getenv("AWS_METADATA_URL"); !md.empty()) {
    // Even with a metadata address set, local sources are tried first. The service is contacted
    // only when both come up empty, and its failure then ends the call.
    c.creds = EnvCredentials();
    if (!c.creds) c.creds = ProfileCredentials("default");
    if (!c.creds) {
      auto m = MetadataCredentials(ctx, md);
      if (!m.ok()) return base::Errorf("NoCredentialProviders: no valid providers in chain: %w", m.error());
      c.creds = *m;
    }
  }
  // The URL's own host is used only when the steps above produced credentials.
  if (c.creds && !aws_host) {
    // An S3-compatible store: its own host, path-style, plain HTTP when asked.
    c.endpoint = (u.scheme == "http" ? "http://" : "https://") + u.host;
    return c;
  }
  // If nothing is found here either, creds stays unset and the request goes out unsigned to the
  // configured or regional endpoint.
  if (!c.creds) {
    c.creds = EnvCredentials();
    if (!c.creds) c.creds = ProfileCredentials("default");
  }
  c.endpoint = default_endpoint.empty() ? RegionalEndpoint(c.region) : default_endpoint;
  return c;
}

// Downloads one object to dst. The request is opened before any directory is made, so a refused or
// missing object leaves the disk untouched.
base::Error S3GetObject(const base::Context& ctx, const S3Client& c, const Client* owner, const std::string& dst,
                        const std::string& bucket, const std::string& key, const std::string& version) {
  ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> resp, c.GetObject(ctx, bucket, key, version));
  uint32_t umask = UmaskOf(owner);
  // With a umask of 027 the directories get 0755 & ~027 = 0750.
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~umask));
  // Must be read before the next line moves the stream away and leaves resp null.
  int64_t length = resp->content_length();
  std::unique_ptr<base::Reader> stream = std::move(resp);
  // The listener takes ownership of the stream and returns the one to read from, so it sees the
  // bytes as they are copied. It is given the last segment of the key as the name.
  if (owner != nullptr && owner->ProgressListener) {
    auto tracked = owner->ProgressListener->TrackProgress(BaseName(key), 0, length, std::move(stream));
    if (!tracked) return base::New("progress listener returned no stream");
    stream = std::move(tracked);
  }
  return copyReader(dst, *stream, 0666, umask, 0);
}

// Removes an existing destination before a directory download.
base::Error ClearDestination(const std::string& dst) {
  // lstat looks at a symbolic link itself, so a link whose target is gone is still noticed and
  // removed.
  struct stat st;
  if (::lstat(dst.c_str(), &st) != 0) {
    if (errno == ENOENT) return nullptr;
    return PathErr("lstat", dst, errno);
  }
  return RemoveAll(dst);
}

}  // namespace

// Decides from the first page of a listing with the key as prefix. The store returns keys in
// ascending order, so an object named exactly like the key comes ahead of longer names.
base::Result<ClientMode> S3Getter::ClientMode(const neturl::URL& u) {
  ScopedTimeout b(Context(), Timeout);
  ASSIGN_OR_RETURN(S3Location loc, parseUrl(u));
  ASSIGN_OR_RETURN(S3Client c, NewS3Client(b.ctx(), *this, loc, u));
  ASSIGN_OR_RETURN(S3Client::Page page, c.List(b.ctx(), loc.bucket, loc.key, ""));
  for (const std::string& k : page.keys) {
    if (k == loc.key) return ModeFile;
    // A longer key counts only if a slash follows: for "d", "d/b" means a directory, whereas for
    // "a" the key "ab" says nothing.
    if (k.size() > loc.key.size() && k.compare(0, loc.key.size(), loc.key) == 0 && k[loc.key.size()] == '/') {
      return ModeDir;
    }
  }
  // With no match the answer is still a file, so a missing object is reported by the download that
  // follows.
  return ModeFile;
}

// Downloads the objects below the key, page by page, into dst. The URL is parsed before the old
// destination is removed, so a malformed one costs nothing; a later failure, such as missing
// credentials, finds the old content already gone.
base::Error S3Getter::Get(const std::string& dst, const neturl::URL& u) {
  ScopedTimeout b(Context(), Timeout);
  ASSIGN_OR_RETURN(S3Location loc, parseUrl(u));
  RETURN_IF_ERROR(ClearDestination(dst));
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~UmaskOf(client_)));
  ASSIGN_OR_RETURN(S3Client c, NewS3Client(b.ctx(), *this, loc, u));
  std::string marker;
  for (;;) {
    ASSIGN_OR_RETURN(S3Client::Page page, c.List(b.ctx(), loc.bucket, loc.key, marker));
    // Keys come in ascending order after the marker; a page that does not
    // move past it would be asked for again and again.
    if (!marker.empty() && !page.keys.empty() && page.keys.back() <= marker) {
      return base::New(
          base::Sprintf("s3: the listing of %s did not advance past %q", loc.bucket, base::QuoteBody(marker, 1024)));
    }
    for (const std::string& key : page.keys) {
      // Set before the skips below, because the next page has to start after the last key listed,
      // whether or not it was downloaded.
      marker = key;
      // Keys ending in a slash are folder placeholders; real directories are created as the files
      // in them are written.
      if (!key.empty() && key.back() == '/') continue;
      std::string rel = RelativeObjectPath(loc.key, key);
      if (rel.empty()) continue;
      // The version is left empty, since one taken from the URL can't apply to many objects. An
      // error ends the download and keeps the files already written.
      RETURN_IF_ERROR(S3GetObject(b.ctx(), c, client_, JoinPath(dst, rel), loc.bucket, key, ""));
    }
    // A truncated page without keys would ask for the same page forever.
    if (!page.truncated || page.keys.empty()) return nullptr;
  }
}

base::Error S3Getter::GetFile(const std::string& dst, const neturl::URL& u) {
  ScopedTimeout b(Context(), Timeout);
  ASSIGN_OR_RETURN(S3Location loc, parseUrl(u));
  ASSIGN_OR_RETURN(S3Client c, NewS3Client(b.ctx(), *this, loc, u));
  return S3GetObject(b.ctx(), c, client_, dst, loc.bucket, loc.key, loc.version);
}

// ---- Google Cloud Storage ----

namespace {

struct GCSLocation {
  std::string bucket, object, fragment;
};

// "/storage/v1/gb/foo/a" splits into "", "storage", "v1", "gb" and "foo/a", so the object keeps
// its slashes. The fragment is carried along as the generation for GetFile.
base::Result<GCSLocation> ParseGCSURL(const neturl::URL& u) {
  GCSLocation loc;
  std::string host = u.Hostname();
  // Another host yields an empty location, not an error; List and Open then refuse the empty
  // bucket name.
  if (host.find(kGCSDomain) == std::string::npos) return loc;
  auto labels = base::Split(host, ".");
  auto parts = SplitN(u.path, '/', 5);
  if (labels.size() != 3 || parts.size() != 5) return base::New("URL is not a valid GCS URL");
  loc.bucket = parts[3];
  loc.object = parts[4];
  loc.fragment = u.fragment;
  return loc;
}

// Counterpart of S3Client for the JSON API. Requests are not signed: they carry a bearer token, or
// nothing when token is unset.
struct GCSClient {
  std::string endpoint;
  std::optional<std::string> token;
  std::string ca_file;

  base::Result<std::unique_ptr<HttpStream>> Send(const base::Context& ctx, const std::string& path,
                                                 const std::string& query) const {
    HttpRequestSpec spec;
    spec.url = endpoint + path + (query.empty() ? "" : "?" + query);
    spec.ca_file = ca_file;
    if (token) spec.headers.emplace_back("Authorization", "Bearer " + *token);
    ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> resp, HttpStream::Open(ctx, spec));
    if (resp->status() / 100 == 2) return resp;
    std::string message = base::Sprintf("status %d", resp->status());
    if (auto b = base::ReadAll(*resp, kMaxErrorAnswer); b.ok()) {
      // The status text set above survives when the body is not JSON or lacks a string at
      // error.message.
      if (auto parsed = base::ParseJSON(*b, kErrorAnswerLimits); parsed.ok()) {
        const nlohmann::json& j = *parsed;
        if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
            j["error"]["message"].is_string()) {
          message = base::QuoteBody(j["error"]["message"].get<std::string>());
        }
      }
    }
    if (resp->status() == 404) return base::New(base::Sprintf("storage: object doesn't exist: %s", message));
    return base::New(base::Sprintf("googleapi: Error %d: %s", resp->status(), message));
  }

  // Calls f for each object name under prefix, page after page; f returns
  // false to stop.
  base::Error List(const base::Context& ctx, const std::string& bucket, const std::string& prefix,
                   const std::function<base::Error(const std::string&, bool*)>& f) const {
    if (bucket.empty()) return base::New("storage: bucket name is empty");
    // Empty on the first round, so no pageToken is sent; afterwards it holds the token of the page
    // being requested.
    std::string token_page;
    for (;;) {
      std::vector<std::pair<std::string, std::string>> q = {{"prefix", prefix}};
      if (!token_page.empty()) q.emplace_back("pageToken", token_page);
      ASSIGN_OR_RETURN(auto resp, Send(ctx, "/storage/v1/b/" + awssdk::URIEncode(bucket) + "/o", QueryString(q)));
      ASSIGN_OR_RETURN(std::string body, ReadSmall(*resp, kMaxListing));
      auto parsed = base::ParseJSON(body, base::kListAnswerLimits);
      if (!parsed.ok()) {
        return base::Wrap("storage: malformed object listing: " + parsed.error().Message(), parsed.error());
      }
      const nlohmann::json& j = *parsed;
      if (!j.is_object()) return base::New("storage: malformed object listing");
      if (j.contains("items") && j["items"].is_array()) {
        for (const auto& it : j["items"]) {
          if (!it.is_object() || !it.contains("name") || !it["name"].is_string()) continue;
          bool stop = false;
          RETURN_IF_ERROR(f(it["name"].get<std::string>(), &stop));
          if (stop) return nullptr;
        }
      }
      std::string next = j.contains("nextPageToken") && j["nextPageToken"].is_string()
                             ? j["nextPageToken"].get<std::string>()
                             : "";
      // A token equal to the one just sent would bring the same page again, so it ends the walk
      // just as a missing one does.
      if (next.empty() || next == token_page) return nullptr;
      token_page = next;
    }
  }

  base::Result<std::unique_ptr<HttpStream>> Open(const base::Context& ctx, const std::string& bucket,
                                                 const std::string& object, std::optional<int64_t> generation) const {
    if (bucket.empty()) return base::New("storage: bucket name is empty");
    if (object.empty()) return base::New("storage: object name is empty");
    // alt=media asks for the object's bytes; without it the API answers with a JSON description of
    // the object.
    std::vector<std::pair<std::string, std::string>> q = {{"alt", "media"}};
    if (generation) q.emplace_back("generation", std::to_string(*generation));
    return Send(ctx, "/storage/v1/b/" + awssdk::URIEncode(bucket) + "/o/" + awssdk::URIEncode(object),
                QueryString(q));
  }
};

// Called anew for each getter operation, so a change to the environment's token takes effect on
// the next one. Only an unset variable leaves requests without an Authorization header.
GCSClient NewGCSClient(const GCSGetter& g) {
  GCSClient c;
  c.endpoint = g.Endpoint.empty() ? "https://storage.googleapis.com" : g.Endpoint;
  c.ca_file = g.TLSCAFile;
  if (const char* t = std::getenv("GOOGLE_OAUTH_ACCESS_TOKEN")) c.token = std::string(t);
  return c;
}

base::Error GCSGetObject(const base::Context& ctx, const GCSClient& c, const GCSGetter& g, const Client* owner,
                         const std::string& dst, const std::string& bucket, const std::string& object,
                         const std::string& generation) {
  std::optional<int64_t> gen;
  if (!generation.empty()) {
    int64_t v = 0;
    size_t i = (generation[0] == '-' || generation[0] == '+') ? 1 : 0;
    // Needs a digit after an optional sign, and 18 digits at most: the largest int64_t has 19, so
    // std::stoll below can't overflow. "1700" passes, while "abc" and a lone "-" are refused
    // before a request is made.
    bool ok = i < generation.size() && generation.size() - i <= 18;
    for (size_t k = i; ok && k < generation.size(); k++) ok = generation[k] >= '0' && generation[k] <= '9';
    if (!ok) return base::New(base::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", generation));
    v = std::stoll(generation);
    gen = v;
  }
  ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> resp, c.Open(ctx, bucket, object, gen));
  uint32_t umask = UmaskOf(owner);
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~umask));
  if (g.FileSizeLimit <= 0) return copyReader(dst, *resp, 0666, umask, 0);
  // A limit refuses a larger object rather than keeping a cut-off copy.
  auto too_big = [&] {
    return base::New(base::Sprintf("storage: object %s is larger than the limit of %d bytes", object, g.FileSizeLimit));
  };
  // Refuses by the declared length before anything is written to dst; where that length does not
  // tell, the size check after the copy decides.
  if (resp->content_length() > g.FileSizeLimit) return too_big();
  int64_t length_seen = 0;
  // One byte more than allowed is let through so that excess can be seen: with a limit of 100, a
  // file of 100 bytes is complete and one of 101 proves the object too large.
  RETURN_IF_ERROR(copyReader(dst, *resp, 0666, umask, g.FileSizeLimit + 1));
  struct stat st;
  if (::stat(dst.c_str(), &st) == 0) length_seen = st.st_size;
  if (length_seen > g.FileSizeLimit) {
    ::unlink(dst.c_str());
    return too_big();
  }
  return nullptr;
}

}  // namespace

// Walks the names under the prefix until one settles the question. If the object's own name is all
// that turns up, or nothing does, the answer is a file.
base::Result<ClientMode> GCSGetter::ClientMode(const neturl::URL& u) {
  ScopedTimeout b(Context(), Timeout);
  ASSIGN_OR_RETURN(GCSLocation loc, ParseGCSURL(u));
  GCSClient c = NewGCSClient(*this);
  // The type needs its namespace here because inside this method the bare name refers to the
  // method itself.
  sourcefetch::ClientMode mode = ModeFile;
  RETURN_IF_ERROR(c.List(b.ctx(), loc.bucket, loc.object, [&](const std::string& name, bool* stop) -> base::Error {
    // Stricter than the S3 getter: no slash is needed after the prefix, so "a.txt.bak" next to
    // "a.txt" makes "a.txt" a directory.
    if ((!name.empty() && name.back() == '/') || name != loc.object) {
      mode = ModeDir;
      *stop = true;
    }
    return nullptr;
  }));
  return mode;
}

base::Error GCSGetter::Get(const std::string& dst, const neturl::URL& u) {
  ScopedTimeout b(Context(), Timeout);
  ASSIGN_OR_RETURN(GCSLocation loc, ParseGCSURL(u));
  RETURN_IF_ERROR(ClearDestination(dst));
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~UmaskOf(client_)));
  GCSClient c = NewGCSClient(*this);
  // List drives the paging, and an error from the callback ends it. The stop flag goes unused
  // because each name must be visited.
  return c.List(b.ctx(), loc.bucket, loc.object, [&](const std::string& name, bool*) -> base::Error {
    if (!name.empty() && name.back() == '/') return nullptr;
    std::string rel = RelativeObjectPath(loc.object, name);
    if (rel.empty()) return nullptr;
    // An empty generation fetches the current one; the URL's fragment has no effect on a directory
    // download. FileSizeLimit applies to each object, not to their sum.
    return GCSGetObject(b.ctx(), c, *this, client_, JoinPath(dst, rel), loc.bucket, name, "");
  });
}

base::Error GCSGetter::GetFile(const std::string& dst, const neturl::URL& u) {
  ScopedTimeout b(Context(), Timeout);
  ASSIGN_OR_RETURN(GCSLocation loc, ParseGCSURL(u));
  GCSClient c = NewGCSClient(*this);
  return GCSGetObject(b.ctx(), c, *this, client_, dst, loc.bucket, loc.object, loc.fragment);
}

}  // namespace sourcefetch
