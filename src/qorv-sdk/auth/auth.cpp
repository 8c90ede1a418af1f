/*
 * Finds, reads and checks the credential file, and obtains OAuth tokens through a login in the
 * user's browser. GetDefaultCredentialFile chains path lookup, parsing and validation, and treats
 * a file that does not exist as no credentials instead of an error. BrowserLogin opens the
 * provider's page, runs a short-lived HTTP listener on the loopback interface and exchanges the
 * code it receives for a token. Connection threads and the waiting caller share one Callback,
 * guarded by its mutex.
 */
#include "qorv-sdk/auth/auth.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/net.h"
#include "neturl/neturl.h"
#include "qorv-sdk/auth/jsonfield/jsonfield.h"
#include "qorv-sdk/config/files/files.h"

namespace qorvsdk::auth {

namespace {

using JSON = nlohmann::json;

using jsonfield::FindFold;
using jsonfield::ReadString;

// A credential file is a few hundred bytes; a path that names something else
// (a device, a huge file) is not read without end.
constexpr size_t kMaxCredentialFileBytes = 1 << 20;

}  // namespace

base::Error OauthConfig::Validate() const {
  if (ClientID.empty() || ClientSecret.empty()) return base::New("both client_id and client_secret must be set");
  return nullptr;
}

// The scheme decides which block is required, and that block must be valid itself. The last check
// then refuses a file with both blocks, even when the one the scheme selects is fine.
base::Error CredentialFile::Validate() const {
  if (Scheme == kSchemeServicePrincipal) {
    if (!Oauth) return base::Errorf("oauth config must be set when scheme is %q", kSchemeServicePrincipal);
    if (auto err = Oauth->Validate()) return base::Errorf("oauth: %v", err);
  } else if (Scheme == kSchemeWorkload) {
    if (!Workload) return base::Errorf("workload config must be set when scheme is %q", kSchemeWorkload);
    if (auto err = Workload->Validate()) return base::Errorf("workload: %v", err);
  } else {
    return base::Errorf("scheme must be one of: %q, %q", kSchemeServicePrincipal, kSchemeWorkload);
  }
  if (Oauth && Workload) return base::New("only one of oauth or workload may be set");
  return nullptr;
}

// The environment variable wins whenever it is set, even to an empty string.
// GetDefaultCredentialFile takes that empty path to mean that there is no credential file.
base::Result<std::string> GetCredentialFilePath() {
  std::string v;
  if (base::LookupEnv("QORV_CRED_FILE", &v)) return v;
  auto home = config::files::HomeDir();
  if (!home.ok()) return base::Errorf("failed to retrieve user's home directory path: %v", home.error());
  return *home + "/" + config::files::kDirectory + "/" + config::files::kCredentialFileName;
}

// A file that parses but fails validation is returned together with its error. With read and parse
// errors the file pointer is null.
ReadResult ReadCredentialFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxCredentialFileBytes);
  // Wrapped with %w so that GetDefaultCredentialFile can still recognise ErrNotExist in it.
  if (!data.ok()) return {nullptr, base::Errorf("failed to read credential file: %w", data.error())};
  auto fail = [](const base::Error& cause) {
    return ReadResult{nullptr, base::Errorf("failed to unmarshal credential file: %v", cause)};
  };
  auto parsed = base::ParseJSON(*data, {kMaxCredentialFileBytes, 16, false});
  if (!parsed.ok()) {
    // A limit error keeps its own text. Other parse errors are replaced by a fixed message, so the
    // parser's wording does not reach the caller.
    if (base::Is(parsed.error(), base::ErrJSONLimit)) return fail(parsed.error());
    return fail(base::New("invalid character in credential file: not valid JSON"));
  }
  const JSON& j = *parsed;
  auto cf = std::make_shared<CredentialFile>();
  // A document that is just null leaves the fields empty. It is not a parse error, but Validate()
  // then rejects the empty scheme.
  if (!j.is_null()) {
    if (!j.is_object())
      return fail(base::New("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type auth.CredentialFile"));
    if (auto err = ReadString(j, "project_id", &cf->ProjectID)) return fail(err);
    if (auto err = ReadString(j, "scheme", &cf->Scheme)) return fail(err);
    // A null block counts as absent, here and for oauth below, so it does not trip the check
    // against having both.
    if (const JSON* w = FindFold(j, "workload"); w && !w->is_null()) {
      workload::IdentityProviderConfig wc;
      if (auto err = wc.FromJSON(*w)) return fail(err);
      cf->Workload = wc;
    }
    if (const JSON* o = FindFold(j, "oauth"); o && !o->is_null()) {
      if (!o->is_object()) return fail(base::New("json: cannot unmarshal into Go struct field CredentialFile.oauth"));
      OauthConfig oc;
      if (auto err = ReadString(*o, "client_id", &oc.ClientID)) return fail(err);
      if (auto err = ReadString(*o, "client_secret", &oc.ClientSecret)) return fail(err);
      cf->Oauth = oc;
    }
  }
  return {cf, cf->Validate()};
}

ReadResult GetDefaultCredentialFile() {
  auto path = GetCredentialFilePath();
  if (!path.ok()) return {nullptr, base::Errorf("failed to find credential file: %v", path.error())};
  if (path->empty()) return {nullptr, nullptr};
  auto r = ReadCredentialFile(*path);
  // Both conditions matter: a file that was read but is invalid must still be reported, as must
  // one that exists but cannot be read.
  if (r.err && !r.file && base::Is(r.err, base::ErrNotExist)) return {nullptr, nullptr};
  return r;
}

// Browser login.

namespace {

// The reset code goes before a final newline, so the style ends on the same line: "[bold]Hi\n"
// becomes ESC[1m, Hi, ESC[0m, newline.
std::string Markup(const std::string& s) {
  std::string out = s;
  out = base::ReplaceAll(out, "[bold]", "\x1b[1m");
  out = base::ReplaceAll(out, "[yellow]", "\x1b[33m");
  out = base::ReplaceAll(out, "[green]", "\x1b[32m");
  if (!out.empty() && out.back() == '\n') out.insert(out.size() - 1, "\x1b[0m");
  else out += "\x1b[0m";
  return out;
}

// Null means the child process was started. Whether a browser appeared is not known here.
base::Error DefaultOpenBrowser(const std::string& url) {
  pid_t pid = fork();
  if (pid < 0) return base::New("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // The URL is passed as one argument without a shell, so the & characters in its query have no
    // special meaning.
    execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(127);
  }
  return nullptr;
}

// The login's callback state: the code, the state it expects, and the signal.
struct Callback {
  // Guards code and signalled, which connection threads write and the login reads. state is set
  // before the threads start and is only read afterwards.
  std::mutex mu;
  std::condition_variable cv;
  std::string state;
  std::string code;
  bool signalled = false;
  base::Error err;
};

// Runs on a thread of its own for each connection. It reads one request, answers it and closes.
// print is therefore called from that thread, not from the one that called GetToken.
void ServeCallback(const std::shared_ptr<net::Conn>& conn, const std::shared_ptr<Callback>& cb,
                   const std::function<void(const std::string&)>& print) {
  // One deadline for the connection, set once. GetToken joins this thread, so a client that
  // connects and sends nothing must not hold it up for long.
  conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::string req;
  char buf[4096];
  // Reads up to the blank line that ends the headers, or until about 1 MiB has arrived. What was
  // read before an error or end of stream is still parsed.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < (1u << 20)) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    req.append(buf, *n);
  }
  std::string line = req.substr(0, req.find("\r\n"));
  auto parts = base::Split(line, " ");
  std::string status = "200 OK", body;
  // For "GET /oidc/callback?code=c1&state=s1 HTTP/1.1" the target is the middle part, path is
  // /oidc/callback, and the query gives c1 and s1. A malformed line leaves the target empty and
  // gets a 404.
  std::string target = parts.size() >= 2 ? parts[1] : "";
  std::string path = target.substr(0, target.find('?'));
  // Other paths do not signal, so a browser asking for an icon does not end the wait.
  if (path != "/oidc/callback") {
    status = "404 Not Found";
    body = "404 page not found\n";
  } else {
    auto q = target.find('?') == std::string::npos ? neturl::Values() : neturl::ParseQuery(target.substr(target.find('?') + 1));
    std::string code = q.Get("code"), state = q.Get("state");
    bool success = false;
    {
      std::lock_guard<std::mutex> lock(cb->mu);
      // The first callback settles the login. A later one leaves code untouched and gets the
      // unsuccessful page.
      if (!cb->signalled) {
        if (!code.empty() && state == cb->state) {
          cb->code = code;
          success = true;
        }
        cb->signalled = true;
        cb->cv.notify_all();
      }
    }
    if (success) {
      body = "Login is successful. You may close the browser and return to the command line.\n";
      print(Markup("[bold][green]Success!\n"));
    } else {
      body = "Login is not successful. You may close the browser and try again.\n";
    }
  }
  std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)conn->Write(resp);
  conn->Close();
}

class BrowserLogin : public oauth2::TokenSource {
 public:
  BrowserLogin(std::shared_ptr<const oauth2::Config> cfg, BrowserLoginOptions opts)
      : cfg_(std::move(cfg)), opts_(std::move(opts)) {
    if (!opts_.open_browser) opts_.open_browser = DefaultOpenBrowser;
    // Writes straight to standard output without buffering, so the prompt shows before the wait
    // begins.
    if (!opts_.print) opts_.print = [](const std::string& s) { (void)!write(1, s.data(), s.size()); };
  }

  base::Result<oauth2::Token> GetToken(const base::Context& ctx) override {
    opts_.print(Markup(base::Sprintf(
        "[bold][yellow]The default web browser has been opened at %s. Please continue the login in the web browser.\n",
        cfg_->endpoint.auth_url)));
    unsigned char rnd[32];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return base::New("crypto/rand: failed to read random bytes");
    auto cb = std::make_shared<Callback>();
    // ServeCallback compares the returned state with this value, which ties a callback to this
    // login. It has to be unpredictable, hence the random bytes and the refusal to go on without
    // them.
    cb->state = base::Base64Encode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd), true, true);
    neturl::Values extra;
    extra.Add("access_type", "offline");
    extra.Add("audience", opts_.audience);
    std::string url = cfg_->AuthCodeURL(cb->state, extra);

    // The callback listens on the loopback interface only: the redirect goes to
    // this machine, and no other host has any business calling it.
    auto ln = net::ListenTCP("127.0.0.1", opts_.callback_port);
    if (auto err = opts_.open_browser(url)) return base::Errorf("failed to open browser at URL %q: %w", url, err);
    if (!ln.ok()) return base::Errorf("failed to start callback server: %w", ln.error());
    auto listener = *ln;
    // Captures copies of the shared pointers and of print, not this. The accept loop ends when
    // Accept fails, which closing the listener below brings about, and it joins its connection
    // threads before returning.
    std::thread server([listener, cb, print = opts_.print] {
      std::vector<std::thread> conns;
      for (;;) {
        auto c = listener->Accept();
        if (!c.ok()) break;
        conns.emplace_back(ServeCallback, *c, cb, print);
      }
      for (auto& t : conns) t.join();
    });

    bool interrupted = false;
    bool ended = false;
    // Takes the lock before notifying. Otherwise a cancellation landing between the predicate's
    // check and the start of the wait would go unnoticed until the timeout.
    auto wake = [cb] {
      std::lock_guard<std::mutex> lock(cb->mu);
      cb->cv.notify_all();
    };
    std::optional<base::DoneRegistration> watch;
    if (opts_.interrupt) watch.emplace(opts_.interrupt->OnDone(wake));
    auto caller = ctx.OnDone(wake);
    bool got;
    {
      std::unique_lock<std::mutex> lock(cb->mu);
      // Returns the predicate's final value, so got is false only when the time ran out with no
      // callback, interrupt or cancellation.
      got = cb->cv.wait_for(lock, opts_.timeout, [&] {
        interrupted = opts_.interrupt && opts_.interrupt->Done();
        ended = ctx.Done();
        return cb->signalled || interrupted || ended;
      });
    }
    watch.reset();
    caller.Release();
    listener->Close();  // stops accepting; requests in progress finish
    // After the join no connection thread is left, so signalled can be read below without the
    // lock. A callback that completed during shutdown takes precedence over an interrupt or a
    // cancelled context.
    server.join();
    if (interrupted && !cb->signalled) return base::New("interrupted");
    if (ended && !cb->signalled) return ctx.Err();
    if (!got) return base::New("timed out waiting for response from provider");
    std::string code;
    {
      std::lock_guard<std::mutex> lock(cb->mu);
      if (cb->err) return cb->err;
      code = cb->code;
    }
    // The exchange gets a time limit of its own, while cancelling ctx still stops it.
    auto [limited, cancel] = base::WithTimeout(ctx, oauth2::kTokenRequestTimeout);
    auto tok = cfg_->Exchange(limited, code);
    cancel();
    if (!tok.ok()) return base::Errorf("failed to exchange code for token: %w", tok.error());
    return tok;
  }

 private:
  std::shared_ptr<const oauth2::Config> cfg_;
  BrowserLoginOptions opts_;
};

}  // namespace

// Options left unset for opening the browser and printing get their defaults in the constructor.
// Nothing is opened until GetToken is called.
oauth2::TokenSourcePtr NewBrowserLogin(std::shared_ptr<const oauth2::Config> cfg, BrowserLoginOptions opts) {
  return std::make_shared<BrowserLogin>(std::move(cfg), std::move(opts));
}

}  // namespace qorvsdk::auth
