// Streaming HTTP exchanges on libcurl's multi interface: the caller pulls the
// body, and libcurl is paused while the caller has not taken what arrived.
#include "sourcefetch/httpstream.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"
#include "tlsconfig/roots.h"

namespace sourcefetch {
namespace {

// Body bytes buffered before libcurl is paused.
constexpr size_t kMaxBuffered = 1 << 20;

// Whether libcurl may find an HTTPS proxy in the environment (it reads
// https_proxy or HTTPS_PROXY for https URLs, http_proxy for http, all_proxy
// or ALL_PROXY for both); no_proxy is not weighed, so this may say yes where
// libcurl goes direct.
bool MayUseHTTPSProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    std::string v;
    if (base::LookupEnv(name, &v) && base::ToLowerASCII(v).rfind("https://", 0) == 0) return true;
  }
  return false;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r += "/";
    r += out[k];
  }
  if (trailing) r += "/";
  if (r.empty() || r[0] != '/') r = "/" + r;
  return r;
}

}  // namespace

base::Result<neturl::URL> ResolveReference(const neturl::URL& base, const std::string& ref) {
  if (ref.empty()) return base;
  // An absolute reference: "scheme:" before any "/", "?" or "#".
  size_t colon = ref.find(':');
  size_t stop = ref.find_first_of("/?#");
  if (colon != std::string::npos && colon > 0 && (stop == std::string::npos || colon < stop)) {
    return neturl::Parse(ref);
  }
  std::string authority = base.scheme + "://" + (base.userinfo.empty() ? "" : base.userinfo + "@") + base.host;
  if (ref.rfind("//", 0) == 0) return neturl::Parse(base.scheme + ":" + ref);
  std::string rest = ref, suffix;
  if (auto q = rest.find_first_of("?#"); q != std::string::npos) {
    suffix = rest.substr(q);
    rest = rest.substr(0, q);
  }
  std::string base_path = base.EscapedPath();
  std::string path;
  if (rest.empty()) {
    path = base_path.empty() ? "/" : base_path;
    if (!suffix.empty() && suffix[0] == '#' && !base.raw_query.empty()) suffix = "?" + base.raw_query + suffix;
  } else if (rest[0] == '/') {
    path = RemoveDotSegments(rest);
  } else {
    auto slash = base_path.rfind('/');
    std::string dir = slash == std::string::npos ? "/" : base_path.substr(0, slash + 1);
    path = RemoveDotSegments(dir + rest);
  }
  return neturl::Parse(authority + path + suffix);
}

struct HttpStream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  base::Context ctx;
  // The roots the handle's TLS contexts share, held while it runs.
  tlsconfig::TrustedRootsPtr server_roots, proxy_roots;

  int status = 0;
  HeaderList headers;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  std::string buf;
  size_t pos = 0;

  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers.clear();
      auto sp = line.find(' ');
      self->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) {
      if (self->status >= 200) self->headers_done = true;
      return size * n;
    }
    auto c = t.find(':');
    if (c != std::string_view::npos) {
      self->headers.emplace_back(std::string(base::TrimSpace(t.substr(0, c))),
                                 std::string(base::TrimSpace(t.substr(c + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (self->buf.size() - self->pos >= kMaxBuffered) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pos > 0 && self->pos == self->buf.size()) {
      self->buf.clear();
      self->pos = 0;
    }
    self->buf.append(data, size * n);
    return size * n;
  }

  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(p)->ctx.Done() ? 1 : 0;
  }

  // Runs the transfer a step; waits up to wait_ms for the socket.
  base::Error Pump(int wait_ms) {
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return base::New(base::Sprintf("http: %s", curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    if (done) return nullptr;
    if (ctx.Done()) return ctx.Err();
    if (!paused || wait_ms == 0) curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (ctx.Done()) return ctx.Err();
    return nullptr;
  }

  base::Error TransferError() const {
    if (ctx.Done()) return ctx.Err();
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return base::New(base::Sprintf("http: %s", detail));
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

base::Result<std::unique_ptr<HttpStream>> HttpStream::Open(const base::Context& ctx, const HttpRequestSpec& req) {
  GlobalInit();
  if (ctx.Done()) return ctx.Err();
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  if (!impl->easy || !impl->multi) return base::New("http: cannot start a transfer");
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, impl.get());
  // The body is handed over as sent; no transparent decoding.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Trusted certificates are read by the hardened reader (the request's CA
  // file, else the system's and SSL_CERT_FILE/SSL_CERT_DIR), once per set,
  // and the connection shares the set's store: libcurl opens no CA path of
  // its own. An HTTPS proxy (libcurl takes it from the environment) is
  // verified with the system's roots.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  if (req.verify_tls) {
    auto roots = tlsconfig::Roots("", req.ca_file);
    if (!roots.ok()) return base::Errorf("http: %w", roots.error());
    impl->server_roots = *roots;
    // A request's own CA file stands alone: the system's roots are read only
    // for a proxy that may be an HTTPS one.
    if (req.ca_file.empty()) {
      impl->proxy_roots = impl->server_roots;
    } else if (MayUseHTTPSProxy()) {
      auto system = tlsconfig::SystemRoots();
      if (!system.ok()) return base::Errorf("http: %w", system.error());
      impl->proxy_roots = *system;
    }
    qorvsdk::pooledhttp::UseRoots(e, impl->server_roots, impl->proxy_roots);
  }
  if (req.basic_auth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basic_auth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basic_auth->second.c_str());
  }
  // No "Expect" and no default "Accept" of libcurl's own.
  impl->header_list = curl_slist_append(impl->header_list, "Expect:");
  impl->header_list = curl_slist_append(impl->header_list, "Accept:");
  for (const auto& [k, v] : req.headers) {
    // Header lines cannot carry line breaks; such a value is dropped.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    impl->header_list = curl_slist_append(impl->header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->header_list);
  curl_multi_add_handle(impl->multi, e);

  while (!impl->headers_done && !impl->done) RETURN_IF_ERROR(impl->Pump(100));
  if (!impl->headers_done && impl->result != CURLE_OK) return impl->TransferError();
  if (!impl->headers_done) return base::New("http: the server sent no answer");
  std::unique_ptr<HttpStream> s(new HttpStream(std::move(impl)));
  s->status_ = s->impl_->status;
  s->headers_ = s->impl_->headers;
  curl_off_t cl = -1;
  if (curl_easy_getinfo(s->impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0 &&
      s->HasHeader("Content-Length")) {
    s->content_length_ = static_cast<int64_t>(cl);
  }
  return s;
}

base::Result<size_t> HttpStream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  Impl& im = *impl_;
  while (im.pos == im.buf.size()) {
    if (im.done) {
      if (im.result != CURLE_OK) return im.TransferError();
      return base::ErrEOF;
    }
    RETURN_IF_ERROR(im.Pump(100));
  }
  size_t k = std::min(n, im.buf.size() - im.pos);
  std::memcpy(buf, im.buf.data() + im.pos, k);
  im.pos += k;
  return k;
}

std::string HttpStream::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (base::EqualFoldASCII(k, name)) return v;
  return "";
}

bool HttpStream::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (base::EqualFoldASCII(k, name)) return true;
  return false;
}

}  // namespace sourcefetch
