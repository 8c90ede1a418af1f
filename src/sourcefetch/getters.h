// The getters for remote sources: git and Mercurial repositories (through the
// installed git and hg programs), HTTP(S) downloads, and the S3 and Google
// Cloud Storage object stores. DefaultGetters() holds one of each.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "sourcefetch/sourcefetch.h"

namespace sourcefetch {

// RedactURL with the whole user information (user name and password, either
// of which may be a token) replaced by "redacted".
std::string RedactUserinfo(const neturl::URL* u);
// A source text ("getter::url", a URL, a path) as error texts quote it: the
// user information of its URL replaced by "redacted"; a text that is not a
// URL stays as it is.
std::string RedactSource(const std::string& src);

// addAuthFromNetrc, taking the netrc default entry only when use_default is
// set (never for a host that a server chose).
base::Error addAuthFromNetrcEntry(neturl::URL& u, bool use_default);

// Fetches a git repository with the git program. Query keys: "ref" (branch,
// tag or commit), "depth" (shallow clone), "sshkey" (Base64 private key).
//
// git runs with the network transports only (http, https, ssh, git; never
// ext:: or fd::), reaching a local repository only for the caller's own local
// source and never for submodules or a source a server named; without
// terminal prompts, without hooks or file-system monitors; and credentials
// written into the URL never appear in an error.
class GitGetter : public GetterBase {
 public:
  base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL& u) override;
  base::Error Get(const std::string& dst, const neturl::URL& u) override;
  base::Error GetFile(const std::string& dst, const neturl::URL& u) override;

  // Bounds one whole Get when above zero.
  base::Duration Timeout{0};
};

// Fetches a Mercurial repository with the hg program. Query key: "rev".
// Subrepositories come from the network or relative to their parent, never
// from a local path.
class HgGetter : public GetterBase {
 public:
  base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL& u) override;
  base::Error Get(const std::string& dst, const neturl::URL& u) override;
  base::Error GetFile(const std::string& dst, const neturl::URL& u) override;

  base::Duration Timeout{0};
};

// How an HttpGetter reaches servers. Shared by every fetch of a chain.
struct HttpClient {
  bool insecure_skip_verify = false;  // TLS certificates of the first host are not checked
  std::string tls_ca_file;            // PEM roots to trust instead of the system's
  int max_redirects = 10;             // 3xx answers followed, http and https only
};

// HTTP header map: canonical name to values.
using HttpHeader = std::map<std::string, std::vector<std::string>>;

// Downloads over http and https. GetFile resumes a partial file when the
// server takes byte ranges. Get reads the real source of a directory from the
// "X-Gravelith-Get" answer header or a "gravelith-get" meta tag and fetches it
// into the destination: another http or https location, or a git or hg
// repository on the network; never a local path or repository, nor an object
// store, which would be read with this machine's credentials.
class HttpGetter : public GetterBase {
 public:
  base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL& u) override;
  base::Error Get(const std::string& dst, const neturl::URL& u) override;
  base::Error GetFile(const std::string& dst, const neturl::URL& u) override;

  bool Netrc = false;                    // credentials for https hosts from the netrc file
  std::shared_ptr<HttpClient> Client;    // chosen per call when empty
  HttpHeader Header;                     // sent with every request
  bool DoNotCheckHeadFirst = false;      // GetFile neither asks HEAD nor resumes
  base::Duration HeadFirstTimeout{0};    // of the HEAD request; 0: none
  base::Duration ReadTimeout{0};         // of the GET request and its body; 0: none
  int64_t MaxBytes = 0;                  // bytes read of a GET body; 0: no limit
  int64_t XGravelithGetLimit = 0;        // hops of a redirect chain; 0: the built-in bound
  bool XGravelithGetDisabled = false;    // Get ignores the redirect header and tag
};

// The hops a chain of X-Gravelith-Get redirects may take when no limit is set.
inline constexpr int64_t kDefaultGravelithGetHops = 32;

// Reads the "gravelith-get" meta tag from the head of an HTML or XML page.
// Empty when there is none.
base::Result<std::string> parseMeta(const base::Context& ctx, base::Reader& body);

// The S3 location a URL names.
struct S3Location {
  std::string region, bucket, key, version;
  bool has_creds = false;
  std::string access_key_id, secret_access_key, session_token;
};

// Downloads objects from Amazon S3 or an S3-compatible store (scheme "s3").
class S3Getter : public GetterBase {
 public:
  base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL& u) override;
  base::Error Get(const std::string& dst, const neturl::URL& u) override;
  base::Error GetFile(const std::string& dst, const neturl::URL& u) override;

  base::Duration Timeout{0};
  // Where requests go when the URL does not name a store host itself
  // ("https://host[:port]"); the regional AWS endpoint when empty.
  std::string Endpoint;
  // PEM roots to trust instead of the system's.
  std::string TLSCAFile;

  base::Result<S3Location> parseUrl(const neturl::URL& u) const;
};

// Downloads objects from Google Cloud Storage (scheme "gcs").
class GCSGetter : public GetterBase {
 public:
  base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL& u) override;
  base::Error Get(const std::string& dst, const neturl::URL& u) override;
  base::Error GetFile(const std::string& dst, const neturl::URL& u) override;

  base::Duration Timeout{0};
  int64_t FileSizeLimit = 0;  // bytes of one object; 0: no limit
  // The storage API ("https://storage.googleapis.com" when empty).
  std::string Endpoint;
  std::string TLSCAFile;
};

}  // namespace sourcefetch
