// Source detection: shorthands and local paths become URL text.
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/fmt.h"
#include "base/json.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/internal.h"
#include "sourcefetch/sourcefetch.h"

namespace sourcefetch {
namespace {

// The object is created on first use and never deleted, so references to it stay valid even while
// other statics are being destroyed at exit.
const ForgeHosts& Hosts() {
  static const ForgeHosts* h = new ForgeHosts();
  return *h;
}

}  // namespace

const RE2& ScpPattern() {
  // Bytes, not UTF-8: a source with invalid UTF-8 still matches byte for byte.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("^(?:([^@]+)@)?([^:]+):/?(.+)$", opts);
  }();
  return *re;
}

namespace {

// Keeps empty pieces: "a//b" gives "a", "", "b". The result has at least one element even for
// empty input, which is why callers may read parts[0] unchecked.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Takes the half-open range [from, to) and stops at the end of v. Empty pieces come back as
// doubled separators, so joining all the pieces of a Split with the same separator restores the
// text.
std::string Join(const std::vector<std::string>& v, size_t from, size_t to, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < to && i < v.size(); i++) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
}

bool HasSuffix(std::string_view s, std::string_view suf) {
  // The size test must come first: without it the subtraction would wrap around and substr would
  // throw.
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Appends to the decoded path; the escaped form follows from it again.
void AppendPath(neturl::URL& u, std::string_view s) {
  u.path += s;
  u.raw_path.clear();
}

// Whether raw is an escaping of path that a URL may carry as it stands.
bool ValidRawPath(const std::string& raw, const std::string& path) {
  for (unsigned char c : raw) {
    bool ok = std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@[]%").find(static_cast<char>(c)) !=
                                     std::string_view::npos;
    // isalnum depends on the locale and may accept high bytes, so those are refused separately.
    if (!ok || c >= 0x80) return false;
  }
  auto un = neturl::PathUnescape(raw);
  return un.ok() && *un == path;
}

// GitHub and GitLab: host/owner/repo[/sub/dir].
base::Result<std::optional<std::string>> DetectForge(const std::string& src, const std::string& host,
                                                     const char* service) {
  // An empty optional means "not mine" and lets Detect ask the next detector, while an error ends
  // the whole detection.
  if (src.rfind(host + "/", 0) != 0) return std::optional<std::string>();
  auto parts = Split(src, '/');
  if (parts.size() < 3) return base::New(base::Sprintf("%s URLs should be %s/username/repo", service, host));
  auto u = neturl::Parse(base::Sprintf("https://%s", Join(parts, 0, 3, "/")));
  if (!u.ok()) return base::Errorf("error parsing %s URL: %w", service, u.error());
  if (!HasSuffix(u->path, ".git")) AppendPath(*u, ".git");
  // The double slash marks where the repository ends, and Detect splits there again.
  // "github.com/owner/repo/sub/dir" has five parts, and the last two become "//sub/dir".
  if (parts.size() > 3) AppendPath(*u, "//" + Join(parts, 3, parts.size(), "/"));
  return std::optional<std::string>("git::" + u->String());
}

}  // namespace

base::Result<std::optional<std::string>> GitHubDetector::Detect(const base::Context&, const std::string& src,
                                                                const std::string&) {
  return DetectForge(src, Hosts().github, "GitHub");
}

base::Result<std::optional<std::string>> GitLabDetector::Detect(const base::Context&, const std::string& src,
                                                                const std::string&) {
  return DetectForge(src, Hosts().gitlab, "GitLab");
}

base::Result<std::optional<std::string>> GitDetector::Detect(const base::Context&, const std::string& src,
                                                             const std::string&) {
  if (src.empty()) return std::optional<std::string>();
  std::string user, host, path;
  if (!RE2::FullMatch(src, ScpPattern(), &user, &host, &path)) return std::optional<std::string>();
  neturl::URL u;
  u.scheme = "ssh";
  u.host = host;
  // The scp form is not parsed as a URL, so the query has to be cut from the path by hand; left in
  // place it would count as part of the file name. Encode sorts the keys: "b=2&a=1" comes out as
  // "a=1&b=2".
  if (auto q = path.find('?'); q != std::string::npos) {
    base::Error err;
    neturl::Values v = neturl::ParseQuery(std::string_view(path).substr(q + 1), &err);
    if (err) return base::Errorf("error parsing GitHub SSH URL: %w", err);
    u.raw_query = v.Encode();
    path = path.substr(0, q);
  }
  u.path = path;
  if (!user.empty()) u.userinfo = neturl::EscapeRFC3986(user);
  if (user != "git") return std::optional<std::string>();
  return std::optional<std::string>("git::" + u.String());
}

base::Result<std::optional<std::string>> BitBucketDetector::Detect(const base::Context& ctx, const std::string& src,
                                                                   const std::string&) {
  if (src.rfind(Hosts().bitbucket + "/", 0) != 0) return std::optional<std::string>();
  auto u = neturl::Parse("https://" + src);
  if (!u.ok()) return base::Errorf("error parsing BitBucket URL: %w", u.error());
  // A base given to the constructor replaces the public API host; the tests use this to point the
  // lookup at a local server.
  std::string api = api_base_.empty() ? Hosts().bitbucket_api : api_base_;
  std::string next = api + "/2.0/repositories" + u->EscapedPath();
  // The lookup gets a time limit of its own so a silent API cannot hold the fetch.
  auto [lctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  static qorvsdk::pooledhttp::Transport* transport = [] {
    auto* t = new qorvsdk::pooledhttp::Transport();
    t->max_response_body = 1 << 20;
    return t;
  }();
  qorvsdk::pooledhttp::Response resp;
  // Redirects are followed by hand. The context is created once before the loop, so the 60 seconds
  // cover all hops together and not each one.
  for (int hop = 0;; hop++) {
    auto r = transport->RoundTrip(lctx, {.method = "GET", .url = next});
    if (!r.ok()) {
      cancel();
      return base::Errorf("error looking up BitBucket URL: %w", r.error());
    }
    resp = std::move(*r);
    std::string loc = resp.Header("Location");
    bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                    resp.status == 308;
    // A redirect status without a Location also leaves the loop, and its body is then read like a
    // final answer.
    if (!redirect || loc.empty()) break;
    // hop starts at 0, so nine redirects are followed and the tenth redirect answer, at hop 9, is
    // the error.
    if (hop >= 9) {
      cancel();
      return base::New("error looking up BitBucket URL: stopped after 10 redirects");
    }
    // A Location is either absolute or starts with a slash. The latter gets the scheme and host of
    // the URL just asked; a form such as "repo" or "../repo" is refused.
    if (loc.rfind("http://", 0) != 0 && loc.rfind("https://", 0) != 0) {
      auto base_u = neturl::Parse(next);
      if (!base_u.ok() || loc.empty() || loc[0] != '/') {
        cancel();
        return base::New(
            base::Sprintf("error looking up BitBucket URL: bad redirect location %q", base::QuoteBody(loc, 1024)));
      }
      loc = base_u->scheme + "://" + base_u->host + loc;
    }
    next = loc;
  }
  // The error returns inside the loop cancel for themselves; this call covers everything that
  // leaves by the break.
  cancel();
  // No other status is tested. A 404 whose body is a JSON object without an scm goes on and ends
  // in the unknown type error below.
  if (resp.status == 403) {
    return base::New("shorthand BitBucket URL can't be used for private repos, please use a full URL");
  }
  // A repository object: its description and links are a few kilobytes.
  auto parsed = base::ParseJSON(resp.body, base::kObjectAnswerLimits);
  if (!parsed.ok()) {
    return base::Wrap("error looking up BitBucket URL: the repository API answer: " + parsed.error().Message(),
                      parsed.error());
  }
  const nlohmann::json& body = *parsed;
  if (!body.is_object()) {
    return base::New("error looking up BitBucket URL: the repository API answer is not a JSON object");
  }
  std::string scm;
  // A value that is not a string leaves scm empty, which also leads to the unknown type error.
  auto pick = [&](const nlohmann::json& v) {
    if (v.is_string()) scm = v.get<std::string>();
  };
  // The exact key wins. Otherwise the first key that equals "scm" when lowercased is used, so
  // {"SCM": "hg"} works too.
  if (body.contains("scm")) {
    pick(body.at("scm"));
  } else {
    for (auto it = body.begin(); it != body.end(); ++it) {
      std::string k = it.key();
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "scm") {
        pick(it.value());
        break;
      }
    }
  }
  if (scm == "git") {
    // The result is built from the source as given, not from where the API redirected: a moved
    // repository keeps its old name in the URL.
    if (!HasSuffix(u->path, ".git")) AppendPath(*u, ".git");
    return std::optional<std::string>("git::" + u->String());
  }
  if (scm == "hg") return std::optional<std::string>("hg::" + u->String());
  return base::New(base::Sprintf("unknown BitBucket SCM type: %s", base::QuoteBody(scm, 256)));
}

base::Result<std::optional<std::string>> S3Detector::Detect(const base::Context&, const std::string& src,
                                                            const std::string&) {
  // The domain may stand anywhere in the source, so "host/x.amazonaws.com/key" passes here and is
  // rejected by the label count of its first part.
  if (src.find("." + Hosts().s3_domain + "/") == std::string::npos) return std::optional<std::string>();
  auto parts = Split(src, '/');
  if (parts.size() < 2) return base::New("URL is not a valid S3 URL");
  auto labels = Split(parts[0], '.');
  std::string rest = Join(parts, 1, parts.size(), "/");
  const std::string& dom = Hosts().s3_domain;
  std::string built;
  if (labels.size() == 3) {
    built = base::Sprintf("https://%s.%s/%s", labels[0], dom, rest);
  } else if (labels.size() == 4) {
    built = base::Sprintf("https://%s.%s/%s/%s", labels[1], dom, labels[0], rest);
  } else if (labels.size() == 5 && labels[1] == "s3") {
    built = base::Sprintf("https://s3.%s.%s/%s/%s", labels[2], dom, labels[0], rest);
  } else {
    return base::New("URL is not a valid S3 URL");
  }
  auto u = neturl::Parse(built);
  if (!u.ok()) return base::Errorf("error parsing S3 URL: %w", u.error());
  return std::optional<std::string>("s3::" + u->String());
}

base::Result<std::optional<std::string>> GCSDetector::Detect(const base::Context&, const std::string& src,
                                                             const std::string&) {
  if (src.find(Hosts().gcs_domain + "/") == std::string::npos) return std::optional<std::string>();
  auto parts = Split(src, '/');
  if (parts.size() < 5) return base::New("URL is not a valid GCS URL");
  std::string built = base::Sprintf("https://%s/storage/%s/%s/%s", Hosts().gcs_api_host, parts[2], parts[3],
                                    Join(parts, 4, parts.size(), "/"));
  auto u = neturl::Parse(built);
  if (!u.ok()) return base::Errorf("error parsing GCS URL: %w", u.error());
  return std::optional<std::string>("gcs::" + u->String());
}

base::Result<std::optional<std::string>> FileDetector::Detect(const base::Context&, const std::string& src,
                                                              const std::string& pwd_in) {
  if (src.empty()) return std::optional<std::string>();
  std::string path = src;
  if (src[0] != '/') {
    if (pwd_in.empty()) return base::New("relative paths require a module with a pwd");
    std::string pwd = pwd_in;
    struct stat st;
    // A pwd that does not exist is used as written. One that is itself a link is resolved first,
    // so that a ".." in src climbs from the real directory and not from the place of the link.
    if (::lstat(pwd.c_str(), &st) != 0) {
      if (errno != ENOENT) return PathErr("lstat", pwd, errno);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      if (::realpath(pwd.c_str(), buf) == nullptr) return PathErr("lstat", pwd, errno);
      pwd = buf;
    }
    path = JoinPath(pwd, src);
  }
  if (!path.empty() && path[0] == '/') path = path.substr(1);
  return std::optional<std::string>(base::Sprintf("file:///%s", path));
}

const DetectorList& DefaultDetectors() {
  // Detectors are asked in this order. FileDetector must stay last: it answers every source that
  // is not empty, with a URL or an error, so nothing placed after it would see one.
  static const DetectorList* l = new DetectorList{
      std::make_shared<GitHubDetector>(), std::make_shared<GitLabDetector>(), std::make_shared<GitDetector>(),
      std::make_shared<BitBucketDetector>(), std::make_shared<S3Detector>(), std::make_shared<GCSDetector>(),
      std::make_shared<FileDetector>()};
  return *l;
}

base::Result<std::string> Detect(const base::Context& ctx, const std::string& src, const std::string& pwd,
                                 const DetectorList& detectors) {
  auto [getter0, rest] = getForcedGetter(src);
  auto [s, sub0] = SourceDirSubdir(rest);
  // Anything that parses with a scheme is returned whole, with its forced getter and subdirectory.
  // This also catches "example.com:owner/repo.git", where the text before the colon reads as a
  // scheme.
  if (auto u = neturl::Parse(s); u.ok() && !u->scheme.empty()) return src;
  for (const auto& d : detectors) {
    if (!d) continue;
    ASSIGN_OR_RETURN(std::optional<std::string> r, d->Detect(ctx, s, pwd));
    if (!r) continue;
    auto [getter1, rest1] = getForcedGetter(*r);
    auto [r2, sub1] = SourceDirSubdir(rest1);
    std::string sub;
    // The detector's subdirectory is the outer one: "github.com/owner/repo/sub/dir//extra" gives
    // sub1 "sub/dir" and sub0 "extra", joined to "sub/dir/extra".
    if (!sub0.empty() && !sub1.empty()) {
      sub = JoinPath(sub1, sub0);
    } else {
      sub = sub1.empty() ? sub0 : sub1;
    }
    if (!sub.empty()) {
      auto u = neturl::Parse(r2);
      if (!u.ok()) return base::Errorf("Error parsing URL: %w", u.error());
      // The subdirectory goes onto the parsed path, not the end of the text, so that it stands
      // before any query.
      u->path += "//" + sub;
      // With both arguments the same, this holds only for a path of plain URL characters without a
      // percent escape. Such a path is kept literally, so the "*" of a glob survives; otherwise
      // String() does the escaping.
      u->raw_path = ValidRawPath(u->path, u->path) ? u->path : "";
      r2 = u->String();
    }
    // A getter forced by the caller beats the detector's choice, but the rest of the detector's
    // URL stays: "hg::bitbucket.org/o/gitrepo" keeps the ".git" added for git.
    std::string getter = getter0.empty() ? getter1 : getter0;
    if (!getter.empty()) return base::Sprintf("%s::%s", getter, r2);
    return r2;
  }
  // With the default list only an empty s gets here, as for "//x", where everything belongs to the
  // subdirectory.
  return base::New(base::Sprintf("invalid source string: %s", base::QuoteBody(RedactSource(src))));
}

}  // namespace sourcefetch
