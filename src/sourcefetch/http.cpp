// The HTTP getter: single-file downloads with resume, and directories named
// by an "X-Gravelith-Get" header or a "gravelith-get" meta tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <re2/re2.h>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/httpstream.h"
#include "sourcefetch/internal.h"
#include "tempdirs/tempdirs.h"

namespace sourcefetch {
namespace {

// Values a getter hands down a chain of redirected fetches.
const base::ContextKey<bool> ctxRedirectDisabled{"sourcefetch.redirect-disabled"};
// The hop limit set by the first getter that has one travels down the chain. A later getter with
// its own limit above zero replaces it.
const base::ContextKey<int64_t> ctxRedirectLimit{"sourcefetch.redirect-limit"};
// The number of the Get about to run, starting at 1. An absent value therefore means the first
// fetch, which the caller chose.
const base::ContextKey<int64_t> ctxRedirectCount{"sourcefetch.redirect-count"};
// Carries the client to later hops, with certificate checks turned back on by HttpGetter::Get.
const base::ContextKey<std::shared_ptr<HttpClient>> ctxHTTPClient{"sourcefetch.http-client"};
// The byte limit applies to each response body by itself and is not a total over the chain.
const base::ContextKey<int64_t> ctxMaxBytes{"sourcefetch.max-bytes"};

// The most of a page read while looking for the meta tag.
constexpr size_t kMaxMetaPage = 8 << 20;

// One object serves the whole process, so its fields must not be changed. ChooseClient copies it
// before it sets a different option.
std::shared_ptr<HttpClient> DefaultHTTPClient() {
  static const auto c = std::make_shared<HttpClient>();
  return c;
}

std::string Origin(const neturl::URL& u) { return u.scheme + "://" + base::ToLowerASCII(u.host); }

struct Credentials {
  std::string user, password;
};

// The split at the first colon comes before decoding, so an escaped colon stays in its part:
// "a%3Ab:c" gives user "a:b" and password "c". A part with a bad escape is used as written.
std::optional<Credentials> UserinfoCredentials(const neturl::URL& u) {
  if (u.userinfo.empty()) return std::nullopt;
  std::string user = u.userinfo, pass;
  if (auto c = user.find(':'); c != std::string::npos) {
    pass = user.substr(c + 1);
    user = user.substr(0, c);
  }
  auto du = neturl::PathUnescape(user);
  auto dp = neturl::PathUnescape(pass);
  return Credentials{du.ok() ? *du : user, dp.ok() ? *dp : pass};
}

// The URL's text without user information, for requests and messages.
std::string PlainURL(const neturl::URL& u) {
  neturl::URL c = u;
  c.userinfo.clear();
  return c.String();
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends method to u, following redirects within the client's rules: only to
// http or https, at most max_redirects, credentials and the Authorization
// header only to the first origin (or, with netrc, a host's own entry), never
// over plain http, and unchecked TLS only towards the first host.
base::Result<std::unique_ptr<HttpStream>> Send(const base::Context& ctx, const HttpClient& client,
                                               const std::string& method, const neturl::URL& start,
                                               const HttpHeader& header, const HeaderList& extra, bool netrc) {
  neturl::URL u = start;
  const std::string first_origin = Origin(start);
  const std::string first_host = base::ToLowerASCII(start.host);
  std::optional<Credentials> creds = UserinfoCredentials(start);
  // Credentials in the caller's own URL make a plain http request an error, so the caller learns
  // of it. On a redirect they are dropped instead, further down.
  if (creds && u.scheme != "https") {
    return base::New(base::Sprintf("refusing to send the credentials of %s over plain %s", PlainURL(start), u.scheme));
  }
  // Each round sends one request. With max_redirects at 10, up to eleven requests go out, and the
  // eleventh answer fails the call if it is yet another redirect.
  for (int hops = 0;; hops++) {
    HttpRequestSpec req;
    req.method = method;
    req.url = PlainURL(u);
    bool same_origin = Origin(u) == first_origin;
    bool has_auth_header = false;
    for (const auto& [k, vs] : header) {
      bool sensitive = base::EqualFoldASCII(k, "Authorization") || base::EqualFoldASCII(k, "Cookie") ||
                       base::EqualFoldASCII(k, "Proxy-Authorization");
      // These headers were meant for the first origin. Origin includes the scheme, so even the
      // same host loses them when a redirect goes from https to http.
      if (sensitive && !same_origin) continue;
      if (base::EqualFoldASCII(k, "Authorization")) has_auth_header = true;
      for (const auto& v : vs) req.headers.emplace_back(k, v);
    }
    req.headers.insert(req.headers.end(), extra.begin(), extra.end());
    // An Authorization header given by the caller wins over credentials from the URL or netrc;
    // sending both would give the server two answers.
    if (creds && !has_auth_header && u.scheme == "https") req.basic_auth = std::make_pair(creds->user, creds->password);
    // The exception for unchecked certificates is tied to the host name of the start URL, so a
    // redirect to another host is verified as usual.
    req.verify_tls = !(client.insecure_skip_verify && base::ToLowerASCII(u.host) == first_host);
    req.ca_file = client.tls_ca_file;
    ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> resp, HttpStream::Open(ctx, req));
    std::string location = resp->Header("Location");
    // A redirect status without a Location header has nowhere to lead, so it is returned like any
    // final answer and the caller judges its status.
    if (!IsRedirect(resp->status()) || location.empty()) return resp;
    if (hops >= client.max_redirects) {
      return base::New(base::Sprintf("%s %q: stopped after %d redirects", method, PlainURL(start), client.max_redirects));
    }
    // A relative Location is resolved against the current URL, not the first one. Its user
    // information is cleared so that it cannot pass into the new URL.
    neturl::URL here = u;
    here.userinfo.clear();
    auto next = ResolveReference(here, location);
    if (!next.ok()) {
      return base::Wrap(base::Sprintf("bad redirect location %q: %s", base::QuoteBody(location, 1024),
                                      base::QuoteBody(next.error().Message(), 1024)),
                        next.error());
    }
    // Checked after resolving, because a relative Location has no scheme of its own until then.
    if (next->scheme != "http" && next->scheme != "https") {
      return base::New(base::Sprintf("redirect to %q refused: only http and https are followed",
                                     base::QuoteBody(location, 1024)));
    }
    std::optional<Credentials> next_creds;
    if (!next->userinfo.empty()) {
      next_creds = UserinfoCredentials(*next);
    } else if (Origin(*next) == first_origin) {
      next_creds = creds;
    } else if (netrc && next->scheme == "https") {
      // A host chosen by the server gets only its own netrc entry.
      neturl::URL probe = *next;
      RETURN_IF_ERROR(addAuthFromNetrcEntry(probe, false));
      next_creds = UserinfoCredentials(probe);
    }
    // The new URL may carry user information of its own and still be plain http. The request goes
    // ahead, but without credentials.
    if (next_creds && next->scheme != "https") next_creds.reset();
    creds = next_creds;
    // The credentials now live in creds alone; the URL for the next round is kept free of them.
    u = *next;
    u.userinfo.clear();
  }
}

// The HTTP client of a call: the getter's own, the chain's (Get only), a
// private one with unchecked TLS for an insecure owner, or the shared default.
std::shared_ptr<HttpClient> ChooseClient(HttpGetter& g, const sourcefetch::Client* owner, const base::Context* chain) {
  if (g.Client) return g.Client;
  if (chain) {
    if (const auto* c = chain->Value(ctxHTTPClient); c && *c) return *c;
  }
  // The relaxed setting goes into a fresh copy, which is not stored in g. The process-wide default
  // stays strict, and the getter does not keep the setting when it is used with another owner.
  if (owner && owner->Insecure) {
    auto c = std::make_shared<HttpClient>(*DefaultHTTPClient());
    c->insecure_skip_verify = true;
    return c;
  }
  g.Client = DefaultHTTPClient();
  return g.Client;
}

base::Error ApplyNetrc(neturl::URL& u, const base::Context& ctx) {
  // Credentials travel only over TLS; netrc is not read for plain http.
  if (u.scheme != "https") return nullptr;
  // The default entry of netrc matches every host, so it is used just for a host the caller named.
  // A host named by a server needs an entry of its own.
  return addAuthFromNetrcEntry(u, !ChosenByServer(ctx));
}

// The content of a start tag's attributes, entities decoded where known.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    // A reference may be at most 11 characters between "&" and ";". Beyond that the "&" is taken
    // as plain text, as in a URL query where a semicolon happens to come later.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (name == "amp") rep = "&";
    else if (name == "lt") rep = "<";
    else if (name == "gt") rep = ">";
    else if (name == "quot") rep = "\"";
    else if (name == "apos") rep = "'";
    else if (name.size() > 1 && name[0] == '#') {
      uint32_t cp = 0;
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10 : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        // The range test runs before each multiplication, so cp is at most 0x10FFFF there and 16
        // times that plus 15 still fits in 32 bits.
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      // Zero, surrogates and numbers above 0x10FFFF are not valid characters. rep stays empty for
      // them, and the reference is kept as written.
      if (ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        // Writes the number as UTF-8 in one to four bytes. For example, "&#xE9;" has cp 0xE9 and
        // takes the two-byte form C3 A9, while "&#x1F600;" takes four bytes, F0 9F 98 80.
        if (cp < 0x80) {
          rep.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          rep.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          rep.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          rep.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          rep.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          rep.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          rep.push_back(static_cast<char>(0xF0 | (cp >> 18)));
          rep.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
          rep.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          rep.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
      }
    }
    if (rep.empty()) {
      // Unknown or malformed: kept as written.
      out.push_back('&');
      continue;
    }
    out += rep;
    // The loop's own increment then steps past the semicolon. The replacement is not scanned
    // again, so "&amp;lt;" becomes "&lt;" and not "<".
    i = semi;
  }
  return out;
}

// Bytes from 0x80 up are accepted, so a name with UTF-8 characters is not cut in the middle.
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Drops a namespace prefix, so "html:meta" is treated like "meta".
std::string LocalName(std::string_view n) {
  auto c = n.rfind(':');
  return std::string(c == std::string_view::npos ? n : n.substr(c + 1));
}

// Attributes keep their order and may repeat; the lookups in this code take the first match.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Reads the attributes of a start tag from s[i...] up to its ">"; i ends past it.
// false when the input ends first.
bool ReadAttributes(std::string_view s, size_t& i, Tag& tag) {
  for (;;) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i >= s.size()) return false;
    if (s[i] == '>') {
      i++;
      return true;
    }
    // A slash between attributes is skipped, so "<meta ... />" reads the same as "<meta ...>".
    if (s[i] == '/') {
      i++;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '=' && s[i] != '>' &&
           s[i] != '/')
      i++;
    std::string name(s.substr(start, i - start));
    // The name can be empty here just when a stray "=" stands where a name should begin. Skipping
    // it keeps the loop moving.
    if (name.empty()) {
      i++;
      continue;
    }
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    std::string value;
    if (i < s.size() && s[i] == '=') {
      i++;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
      if (i >= s.size()) return false;
      if (s[i] == '"' || s[i] == '\'') {
        char q = s[i++];
        // The value runs to the matching quote, so a ">" inside quotes does not end the tag.
        size_t end = s.find(q, i);
        if (end == std::string_view::npos) return false;
        value = DecodeEntities(s.substr(i, end - i));
        i = end + 1;
      } else {
        size_t vs = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '>') i++;
        value = DecodeEntities(s.substr(vs, i - vs));
      }
    } else {
      value = name;  // an attribute without a value stands for itself
    }
    tag.attrs.emplace_back(std::move(name), std::move(value));
  }
}

// The line number is one plus the newlines before at. parseMeta passes the end of the text, so its
// errors name the last line that was read.
base::Error SyntaxError(std::string_view s, size_t at, const std::string& what) {
  int line = 1;
  for (size_t k = 0; k < at && k < s.size(); k++)
    if (s[k] == '\n') line++;
  return base::New(base::Sprintf("XML syntax error on line %d: %s", line, what));
}

// The document's declared encoding, when it has an XML declaration.
std::string DeclaredEncoding(const Tag& decl) {
  for (const auto& [k, v] : decl.attrs)
    if (k == "encoding") return v;
  return "";
}

// A source named by a server, checked and ready for the follow-on fetch.
struct FollowOn {
  std::string key;  // the getter: "http", "https", "git" or "hg"
  std::string src;  // the source text handed to the follow-on fetch
};

// Both the source and the reason may contain text from the server, so each is quoted with a length
// bound.
base::Error BadSource(const std::string& source, const base::Error& why) {
  return base::Wrap(base::Sprintf("bad X-Gravelith-Get source %q: %s", base::QuoteBody(source, 1024),
                                  base::QuoteBody(why.Message(), 1024)),
                    why);
}

base::Error NoGetter(const std::string& protocol) {
  return base::New(
      base::Sprintf("no getter available for X-Gravelith-Get source protocol: %q", base::QuoteBody(protocol)));
}

// What a server may name: another http or https location (a relative one is
// taken against the page that named it), or a git or Mercurial repository
// over a network transport. Never a local file or repository, and never an
// object store: its getters would act with this machine's own cloud
// credentials on the server's say-so.
base::Result<FollowOn> ServerNamedSource(const base::Context& ctx, const sourcefetch::Client* owner,
                                         const neturl::URL& page, const std::string& src, const std::string& whole) {
  auto [forced, rest] = getForcedGetter(src);
  // An owner with a getter table of its own limits what a server can ask for: a key missing there
  // is refused. Without an owner or a table, the fixed rules of this function decide alone.
  auto allowed_by_owner = [&](const std::string& key) {
    return owner == nullptr || !owner->Getters || owner->Getters->contains(key);
  };
  std::string vcs = forced;
  if (vcs.empty()) {
    auto parsed = neturl::Parse(rest);
    if (parsed.ok() && parsed->scheme == "git") vcs = "git";
  }
  if (vcs == "git" || vcs == "hg") {
    if (!allowed_by_owner(vcs)) return NoGetter(vcs);
    // Shorthands (an scp-like address, a forge path) as the detectors read them.
    const DetectorList& detectors = owner && owner->Detectors ? *owner->Detectors : DefaultDetectors();
    auto detected = Detect(ctx, src, owner ? owner->Pwd : "", detectors);
    if (!detected.ok()) return detected.error();
    // The detected text may again start with a getter prefix, which has to come off before the URL
    // can be parsed.
    auto [forced2, rest2] = getForcedGetter(*detected);
    auto u = neturl::Parse(rest2);
    if (!u.ok()) return BadSource(whole, u.error());
    // The check works by listing what is allowed, after detection has expanded any shorthand. A
    // "file" URL or a bare path has no listed scheme and is refused.
    static const std::vector<std::string> kGit = {"http", "https", "ssh", "git"};
    static const std::vector<std::string> kHg = {"http", "https", "ssh", "static-http"};
    const auto& remote = vcs == "git" ? kGit : kHg;
    if (std::find(remote.begin(), remote.end(), u->scheme) == remote.end()) {
      return base::New(base::Sprintf("X-Gravelith-Get source %q is not a %s repository on the network",
                                     base::QuoteBody(RedactSource(whole)), vcs));
    }
    // The prefix is put back so that the follow-on client picks this getter even for an https URL.
    return FollowOn{vcs, vcs + "::" + u->String()};
  }
  // A prefix such as "s3::" or "file::" ends here, before anything is resolved or fetched.
  if (!forced.empty() && forced != "http" && forced != "https") return NoGetter(forced);
  // The page's credentials must not slip into the source through a relative reference.
  neturl::URL base_url = page;
  base_url.userinfo.clear();
  auto resolved = ResolveReference(base_url, rest);
  if (!resolved.ok()) return BadSource(whole, resolved.error());
  if (resolved->scheme != "http" && resolved->scheme != "https") return NoGetter(resolved->scheme);
  if (!allowed_by_owner(resolved->scheme)) return NoGetter(resolved->scheme);
  return FollowOn{resolved->scheme, resolved->String()};
}

// A git or hg getter for a follow-on fetch, with the settings of the owning
// client's own (its time limit), bound to nothing yet.
std::shared_ptr<Getter> CopyOfGetter(const sourcefetch::Client* owner, const std::string& key) {
  std::shared_ptr<Getter> theirs;
  if (owner && owner->Getters) {
    if (auto it = owner->Getters->find(key); it != owner->Getters->end()) theirs = it->second;
  }
  std::shared_ptr<Getter> out;
  if (key == "git") {
    // The cast gives null when the owner has no getter under this key or has one of another type.
    // A getter with default settings is used then.
    auto* g = dynamic_cast<GitGetter*>(theirs.get());
    out = g ? std::make_shared<GitGetter>(*g) : std::make_shared<GitGetter>();
  } else {
    auto* g = dynamic_cast<HgGetter*>(theirs.get());
    out = g ? std::make_shared<HgGetter>(*g) : std::make_shared<HgGetter>();
  }
  // The copy also took over the pointer to the owner's client. Clearing it lets the follow-on
  // client bind this getter, while the owner's getter keeps its own binding.
  out->SetClient(nullptr);
  return out;
}

// A failure further down a chain of redirects is reported once, with the
// number of hops it took, rather than once per hop; a chain that ran into
// its hop limit says so by itself.
base::Error FollowOnFailure(const base::Error& err, const std::string& next_src) {
  // Starts at 1 for the hop that failed. In a chain A to B to C where C fails, B reports one hop
  // with C's URL; A finds that error, adds its own hop and reports two, still with C's URL and the
  // root cause.
  int64_t hops = 1;
  std::string url = RedactSource(next_src);
  base::Error cause = err;
  // The client's own wrapper has to come off first, since the chain error of a deeper hop may sit
  // inside it.
  if (auto* d = dynamic_cast<const DownloadError*>(cause.get())) {
    url = d->url();
    cause = d->cause();
  }
  if (auto* chain = dynamic_cast<const RedirectChainError*>(cause.get())) {
    hops += chain->hops();
    url = chain->url();
    cause = chain->cause();
  }
  if (dynamic_cast<const RedirectLimitError*>(cause.get()) != nullptr) return cause;
  return base::Error(std::make_shared<RedirectChainError>(hops, url, cause));
}

}  // namespace

// Get stores count + 1 in the context it hands down, so the follow-on fetch sees 2 or more. No
// value, or 1, means the caller picked the address.
bool ChosenByServer(const base::Context& ctx) {
  const int64_t* count = ctx.Value(ctxRedirectCount);
  return count && *count > 1;
}

// First collects the page up to the body tag or the size limit, then scans it tag by tag. It is a
// tolerant scanner, not a full XML parser: tags need not match, and an empty result means that no
// usable tag was found.
base::Result<std::string> parseMeta(const base::Context& ctx, base::Reader& body) {
  std::string page;
  {
    std::vector<char> buf(32 * 1024);
    while (page.size() < kMaxMetaPage) {
      if (ctx.Done()) return base::Errorf("context error while parsing meta tag: %w", ctx.Err());
      auto n = body.Read(buf.data(), std::min(buf.size(), kMaxMetaPage - page.size()));
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        return n.error();
      }
      // "<body" has five characters, so the last four of the old text are searched again with the
      // new chunk. A tag split as "<bo" and "dy" between two reads is still found.
      size_t from = page.size() > 4 ? page.size() - 4 : 0;
      page.append(buf.data(), *n);
      // The search ends at the start of the body; no need to read further.
      if (base::ToLowerASCII(std::string_view(page).substr(from)).find("<body") != std::string::npos) break;
    }
  }
  std::string_view s = page;
  size_t i = 0;
  for (;;) {
    if (ctx.Done()) return base::Errorf("context error while parsing meta tag: %w", ctx.Err());
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) return std::string();
    i = lt;
    std::string_view rest = s.substr(i);
    // Comments and CDATA sections are skipped whole, so a meta tag written inside one is not taken
    // for a real one.
    if (rest.rfind("<!--", 0) == 0) {
      size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return SyntaxError(s, s.size(), "unexpected EOF");
      i = end + 3;
      continue;
    }
    if (rest.rfind("<![CDATA[", 0) == 0) {
      size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) return SyntaxError(s, s.size(), "unexpected EOF in CDATA section");
      i = end + 3;
      continue;
    }
    if (rest.rfind("<!", 0) == 0) {
      size_t end = s.find('>', i + 2);
      if (end == std::string_view::npos) return SyntaxError(s, s.size(), "unexpected EOF");
      i = end + 1;
      continue;
    }
    if (rest.rfind("<?", 0) == 0) {
      size_t end = s.find("?>", i + 2);
      if (end == std::string_view::npos) return SyntaxError(s, s.size(), "unexpected EOF");
      std::string_view inner = s.substr(i + 2, end - i - 2);
      // The character after "xml" must be white space or the end; otherwise "<?xml-stylesheet
      // ...?>" would be read as the declaration.
      if (inner.rfind("xml", 0) == 0 && (inner.size() == 3 || std::isspace(static_cast<unsigned char>(inner[3])))) {
        Tag decl;
        std::string text(inner.substr(3));
        // ReadAttributes expects a closing ">", which the cut-out declaration lacks.
        text += ">";
        size_t k = 0;
        ReadAttributes(text, k, decl);
        std::string enc = DeclaredEncoding(decl);
        // The scanner compares bytes and assumes ASCII-compatible text, so another declared
        // charset is refused rather than misread.
        if (!enc.empty() && !base::EqualFoldASCII(enc, "utf-8") && base::ToLowerASCII(enc) != "ascii") {
          return base::New(base::Sprintf("can't decode XML document using charset %q", base::QuoteBody(enc, 256)));
        }
      }
      i = end + 2;
      continue;
    }
    bool end_tag = rest.size() > 1 && rest[1] == '/';
    size_t k = i + (end_tag ? 2 : 1);
    size_t name_start = k;
    while (k < s.size() && NameChar(s[k])) k++;
    if (k == name_start) {
      // A "<" that opens no tag is text.
      i++;
      continue;
    }
    Tag tag;
    tag.name = LocalName(s.substr(name_start, k - name_start));
    if (end_tag) {
      size_t close = s.find('>', k);
      if (close == std::string_view::npos) return SyntaxError(s, s.size(), "unexpected EOF");
      // The tag is looked for in the head alone. A closing head tag ends the search, as an opening
      // body tag does below.
      if (base::EqualFoldASCII(tag.name, "head")) return std::string();
      i = close + 1;
      continue;
    }
    if (!ReadAttributes(s, k, tag)) return SyntaxError(s, s.size(), "unexpected EOF");
    i = k;
    if (base::EqualFoldASCII(tag.name, "body")) return std::string();
    if (!base::EqualFoldASCII(tag.name, "meta")) continue;
    std::string name;
    for (const auto& [an, av] : tag.attrs) {
      if (base::EqualFoldASCII(LocalName(an), "name")) {
        name = av;
        break;
      }
    }
    // Tag and attribute names match in any letter case, but the value has to be exactly
    // "gravelith-get".
    if (name != "gravelith-get") continue;
    for (const auto& [an, av] : tag.attrs) {
      if (base::EqualFoldASCII(LocalName(an), "content")) {
        // A tag with missing or empty content does not end the search; a later meta tag may still
        // supply the source.
        if (!av.empty()) return av;
        break;
      }
    }
  }
}

// Decides from the URL text alone, without a request. A path ending in a slash is a directory, and
// anything else, an empty path included, is a file.
base::Result<ClientMode> HttpGetter::ClientMode(const neturl::URL& u) {
  if (!u.path.empty() && u.path.back() == '/') return ModeDir;
  return ModeFile;
}

// Asks the server where the directory really lives, then runs a new client on that source. If that
// source is again http, the new client's getter comes back here with a higher count, so a chain of
// pages is followed by recursion, with its state in the context.
base::Error HttpGetter::Get(const std::string& dst, const neturl::URL& in) {
  base::Context ctx = Context();
  // The context values are set just when this getter has a setting of its own, so those inherited
  // from an earlier hop stay in force.
  if (XGravelithGetDisabled) ctx = ctx.WithValue(ctxRedirectDisabled, true);
  if (XGravelithGetLimit > 0) ctx = ctx.WithValue(ctxRedirectLimit, XGravelithGetLimit);
  const int64_t* limit_p = ctx.Value(ctxRedirectLimit);
  // Without a limit a chain is still bounded: a server could otherwise keep
  // the fetch recursing forever.
  int64_t limit = limit_p && *limit_p > 0 ? *limit_p : kDefaultGravelithGetHops;
  const int64_t* count_p = ctx.Value(ctxRedirectCount);
  int64_t count = count_p ? *count_p : 1;
  // The count starts at 1, so a limit of 1 allows the first page and refuses a second one. The
  // test comes before any request is sent.
  if (count > limit) return base::Error(std::make_shared<RedirectLimitError>(count));
  bool chosen_by_redirect = count > 1;
  ctx = ctx.WithValue(ctxRedirectCount, count + 1);
  if (MaxBytes > 0) ctx = ctx.WithValue(ctxMaxBytes, MaxBytes);

  neturl::URL u = in;
  if (Netrc && u.scheme == "https") RETURN_IF_ERROR(addAuthFromNetrcEntry(u, !chosen_by_redirect));
  std::shared_ptr<HttpClient> client = ChooseClient(*this, client_, &ctx);
  // Later hops name their own hosts: unchecked TLS stays with the first one.
  auto chain_client = client;
  if (client->insecure_skip_verify) {
    chain_client = std::make_shared<HttpClient>(*client);
    chain_client->insecure_skip_verify = false;
  }
  // The chain gets the strict client, while the request below still uses the caller's client for
  // the first host.
  ctx = ctx.WithValue(ctxHTTPClient, chain_client);
  const base::Context chain = ctx;

  neturl::URL req_url = u;
  neturl::Values q = ParseQueryLenient(u.raw_query);
  // Tells the server that the answer is wanted for a lookup. The caller's own query keys are kept
  // next to it.
  q.Add("gravelith-get", "1");
  req_url.raw_query = q.Encode();

  // ReadTimeout covers this request and the reading of its page. The follow-on fetch is given
  // chain and not rb.ctx(), so a long download is not cut off by the page's time limit.
  ScopedTimeout rb(chain, ReadTimeout);
  ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> resp, Send(rb.ctx(), *client, "GET", req_url, Header, {}, Netrc));
  std::unique_ptr<base::Reader> body = std::move(resp);
  // Status and headers are still needed after the stream has become a plain Reader. They are read
  // before the limit wraps it, and stream is valid only as long as body owns the object.
  auto* stream = static_cast<HttpStream*>(body.get());
  int status = stream->status();
  std::string header_source = stream->Header("X-Gravelith-Get");
  if (const int64_t* mb = chain.Value(ctxMaxBytes); mb && *mb > 0) {
    body = std::make_unique<OwnedLimitReader>(std::move(body), *mb);
  }
  if (status < 200 || status > 299) return base::New(base::Sprintf("bad response code: %d", status));
  // With redirects disabled a 2xx answer already counts as success, and dst is neither created nor
  // changed.
  if (const bool* off = chain.Value(ctxRedirectDisabled); off && *off) return nullptr;

  std::string source = header_source;
  // The header wins. The page is parsed just when the header is absent or empty.
  if (source.empty()) {
    ASSIGN_OR_RETURN(source, parseMeta(rb.ctx(), *body));
  }
  if (source.empty()) return base::New("no source URL was returned");

  auto [src_part, subdir] = SourceDirSubdir(source);
  if (!subdir.empty() && containsDotDot(CleanPath(subdir))) {
    return base::New("subdirectory component contain path traversal out of the repository");
  }
  ASSIGN_OR_RETURN(FollowOn next, ServerNamedSource(chain, client_, u, src_part, source));

  // The follow-on fetch reaches only what ServerNamedSource allowed, through
  // getters with this one's settings (or the owning client's, for git and hg).
  auto next_http = std::make_shared<HttpGetter>(*this);
  // The copied pointer to this getter's client is cleared, since the getter will belong to the
  // follow-on client.
  next_http->SetClient(nullptr);
  // ChooseClient prefers a getter's own Client over the chain's. Left in place, a client with
  // unchecked TLS would be used again for a host the server named.
  next_http->Client = nullptr;
  GetterTable next_getters = {{"http", next_http}, {"https", next_http}};
  if (next.key == "git" || next.key == "hg") next_getters[next.key] = CopyOfGetter(client_, next.key);
  std::vector<ClientOption> opts;
  if (client_ != nullptr) opts = client_->Options;
  opts.push_back(WithGetters(std::move(next_getters)));
  opts.push_back(WithContext(chain));

  uint32_t umask = client_ ? client_->Umask : 0;
  bool disable_symlinks = client_ ? client_->DisableSymlinks : false;
  if (!subdir.empty()) {
    // The whole source goes to a temporary directory first, because the wanted part can be picked
    // out only after the fetch.
    ASSIGN_OR_RETURN(tempdirs::TempPath td, tempdirs::Dir("", "getter"));
    sourcefetch::Client c;
    c.Src = next.src;
    c.Dst = td.path;
    c.Dir = true;
    c.Options = opts;
    if (base::Error err = c.Get()) return FollowOnFailure(err, next.src);
    ASSIGN_OR_RETURN(std::string found, SubdirGlob(td.path, subdir));
    struct stat st;
    if (::lstat(found.c_str(), &st) != 0) {
      return base::New(base::Sprintf("Error downloading %s: %s", base::QuoteBody(RedactSource(next.src)),
                                     PathErr("lstat", found, errno).Message()));
    }
    // The old destination is removed only after the download succeeded and the pattern matched one
    // path, so a failure before this point leaves it as it was.
    RETURN_IF_ERROR(RemoveAll(dst));
    RETURN_IF_ERROR(MkdirAll(dst, 0755 & ~umask));
    return copyDir(chain, dst, found, disable_symlinks, umask, td.path);
  }
  sourcefetch::Client c;
  c.Src = next.src;
  c.Dst = dst;
  c.Dir = true;
  c.Options = opts;
  if (base::Error err = c.Get()) return FollowOnFailure(err, next.src);
  return nullptr;
}

// Resumes a download when it can: HEAD tells whether ranges work and how long the file is, and GET
// then asks for the missing rest. With 400 of 1000 bytes present it sends "bytes=400-", expects
// "bytes 400-" back and appends 600.
base::Error HttpGetter::GetFile(const std::string& dst, const neturl::URL& in) {
  base::Context ctx = Context();
  if (MaxBytes > 0) ctx = ctx.WithValue(ctxMaxBytes, MaxBytes);
  neturl::URL u = in;
  if (Netrc) RETURN_IF_ERROR(ApplyNetrc(u, ctx));
  uint32_t umask = client_ ? client_->Umask : 0;
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~umask));
  // Opened without O_TRUNC, because the bytes already there are what a resume builds on.
  int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666 & ~umask);
  if (fd < 0) return PathErr("open", dst, errno);
  FdGuard file(fd);
  std::shared_ptr<HttpClient> client = ChooseClient(*this, client_, nullptr);

  int64_t offset = 0;
  if (!DoNotCheckHeadFirst) {
    ScopedTimeout hb(ctx, HeadFirstTimeout);
    auto head = Send(hb.ctx(), *client, "HEAD", u, Header, {}, Netrc);
    // A failed or unsuitable HEAD answer is not an error. The offset stays 0 and the whole file is
    // requested.
    if (head.ok() && (*head)->status() == 200 && (*head)->Header("Accept-Ranges") == "bytes" &&
        (*head)->content_length() >= 0) {
      struct stat st;
      // Moving to the end places the descriptor where the resumed bytes belong. Should either call
      // fail, the download starts from zero.
      if (::fstat(fd, &st) == 0 && ::lseek(fd, 0, SEEK_END) >= 0) {
        offset = st.st_size;
        // A file at least as long as the server's counts as complete, judged by length and not by
        // content. An empty remote file also ends here.
        if (offset >= (*head)->content_length()) return nullptr;
      }
    }
  }

  ScopedTimeout rb(ctx, ReadTimeout);
  HeaderList extra;
  if (offset > 0) extra.emplace_back("Range", base::Sprintf("bytes=%d-", offset));
  ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> resp, Send(rb.ctx(), *client, "GET", u, Header, extra, Netrc));
  int status = resp->status();
  if (status != 200 && status != 206) return base::New(base::Sprintf("bad response code: %d", status));
  int64_t length = resp->content_length();
  if (status == 206) {
    // Only the rest from our offset may be appended.
    std::string range = resp->Header("Content-Range");
    // The compared text includes the dash, so a range starting at 4000 does not pass for offset
    // 400. A 206 answer without a request for a range is refused too.
    if (offset == 0 || range.rfind(base::Sprintf("bytes %d-", offset), 0) != 0) {
      return base::New(
          base::Sprintf("unexpected partial content %q for offset %d", base::QuoteBody(range, 256), offset));
    }
  } else if (offset > 0 || status == 200) {
    // The whole content: written from the start, nothing old left behind.
    offset = 0;
    // The server may ignore the range and send everything with status 200. The position must go
    // back to 0 as well, or the data would land after a gap at the old offset.
    if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0) return PathErr("truncate", dst, errno);
  }
  std::unique_ptr<base::Reader> stream = std::move(resp);
  // The limit counts the bytes of this response, not those already on disk from an earlier try.
  if (const int64_t* mb = ctx.Value(ctxMaxBytes); mb && *mb > 0) {
    stream = std::make_unique<OwnedLimitReader>(std::move(stream), *mb);
  }
  if (client_ != nullptr && client_->ProgressListener) {
    std::string name = BaseName(u.EscapedPath());
    auto tracked = client_->ProgressListener->TrackProgress(name, offset, offset + length, std::move(stream));
    // The stream was handed over to the listener, so without one in return there is nothing left
    // to read from.
    if (!tracked) return base::New("progress listener returned no stream");
    stream = std::move(tracked);
  }
  FdFileWriter w(fd, dst);
  ASSIGN_OR_RETURN(int64_t written, Copy(rb.ctx(), w, *stream));
  // A body that ends early, whether the connection closed or MaxBytes stopped it, is an error when
  // the length is known. The partial file stays on disk for a later resume. A negative length
  // means unknown, and the end of the stream is accepted.
  if (length >= 0 && written < length) return base::New("short write");
  return nullptr;
}

}  // namespace sourcefetch
