/*
 * Sends a request again and again until the policy accepts the outcome, the retries run out or the
 * context ends. Client::Do hands each outcome to CheckRetry, asks Backoff for a wait and sleeps on
 * Clock before the next round. By default these are DefaultRetryPolicy and DefaultBackoff, the
 * latter resting on BackoffAt and ParseRetryAfter. Only the attempt counter carries over between
 * rounds.
 */
#include "retryhttp/retryhttp.h"

#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <ctime>

#include "base/fmt.h"
#include "base/strings.h"

namespace retryhttp {

namespace {

// Searched in error texts, which may quote a peer and be of any length: byte
// by byte, in time linear in the text.
const re2::RE2* BytePattern(const char* pattern) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return new re2::RE2(pattern, o);  // lives as long as the process
}

const std::array<const re2::RE2*, 4>& NoRetryPatterns() {
  // Failures that a repeat would not cure. The first pattern is tied to the end of the text, so a
  // message that goes on after "redirects" is still retried.
  static const std::array<const re2::RE2*, 4> p = {
      BytePattern(R"(stopped after \d+ redirects$)"),
      BytePattern("unsupported protocol scheme"),
      BytePattern("invalid header"),
      BytePattern("certificate is not trusted"),
  };
  return p;
}

bool IsCertificateFailure(const std::string& text) {
  // The text is lowered first, so the phrases below must be written in lower case to match.
  std::string t = base::ToLowerASCII(text);
  return t.find("certificate verify failed") != std::string::npos ||
         t.find("ssl certificate problem") != std::string::npos ||
         t.find("x509: certificate") != std::string::npos;
}

void StderrLine(const std::string& text) {
  std::string line = base::FormatLocalTime(base::TimeSource::Real()->Now(), "2006/01/02 15:04:05") + " " + text;
  if (line.back() != '\n') line += "\n";
  (void)!write(2, line.data(), line.size());
}

}  // namespace

std::pair<bool, base::Error> DefaultRetryPolicy(const base::Context& ctx, const Response* resp, const base::Error& err) {
  // Checked first, so an ended context stops even an outcome that would be retried, and its error
  // replaces that outcome in Do.
  if (auto cerr = ctx.Err()) return {false, cerr};
  if (err) {
    std::string text = err.Message();
    for (const re2::RE2* re : NoRetryPatterns()) {
      // Stops without an error of its own, which makes Do return the original failure.
      if (re2::RE2::PartialMatch(text, *re)) return {false, nullptr};
    }
    if (IsCertificateFailure(text)) return {false, nullptr};
    return {true, nullptr};
  }
  if (!resp) return {true, nullptr};
  if (resp->status == 429) return {true, nullptr};
  if (resp->status == 0 || (resp->status >= 500 && resp->status != 501)) return {true, nullptr};
  return {false, nullptr};
}

std::optional<base::Duration> ParseRetryAfter(const std::string& value, base::SystemTime now) {
  if (value.empty()) return std::nullopt;
  bool digits = true;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (value.size() > 12) return std::nullopt;
    return std::chrono::seconds(std::stoll(value));
  }
  // HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
  struct tm tm = {};
  // The closing space in the format leaves end at the zone name; a date without a zone is refused
  // below.
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S ", &tm);
  if (!end || *end == '\0') return std::nullopt;
  std::string zone = end;
  for (char c : zone)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  time_t t = timegm(&tm);
  base::SystemTime at = base::SystemTime(std::chrono::seconds(t));
  // A date already past means no wait, not a negative one.
  if (at <= now) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(at - now);
}

base::Duration BackoffAt(base::Duration min, base::Duration max, int attempt, const Response* resp,
                         base::SystemTime now) {
  if (resp && (resp->status == 429 || resp->status == 503)) {
    // A usable header wins over the exponential wait and is not capped by max; an unusable one
    // such as "soon" falls through.
    if (auto d = ParseRetryAfter(resp->Header("Retry-After"), now)) return *d;
  }
  // Worked out as a double so that a high attempt number grows past max instead of wrapping. With
  // min 1 s and max 30 s, attempt 2 gives 4 s and attempt 5 gives 32 s, cut to 30 s.
  double mult = std::pow(2.0, attempt) * static_cast<double>(min.count());
  if (mult > static_cast<double>(max.count()) || mult != std::floor(mult)) return max;
  return base::Duration(static_cast<int64_t>(mult));
}

// Reads the real time even when the client has another Clock, so a test with Retry-After dates
// needs its own Backoff.
base::Duration DefaultBackoff(base::Duration min, base::Duration max, int attempt, const Response* resp) {
  return BackoffAt(min, max, attempt, resp, base::TimeSource::Real()->Now());
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  auto http = HTTPClient ? HTTPClient : qorvsdk::pooledhttp::DefaultPooledTransport();
  int attempt = 0;
  for (;; attempt++) {
    auto resp = http->RoundTrip(ctx, req);
    const Response* rp = resp.ok() ? &*resp : nullptr;
    base::Error err = resp.ok() ? base::Error() : resp.error();
    auto [retry, cerr] = CheckRetry(ctx, rp, err);
    if (!retry) {
      if (cerr) return cerr;
      return resp;
    }
    // Tested after the policy, so a success on the last try is still returned. RetryMax = 4 allows
    // five sends; after the fifth the error below replaces the last response.
    if (attempt >= RetryMax) break;
    base::Duration wait = Backoff(RetryWaitMin, RetryWaitMax, attempt, rp);
    if (Logger) {
      std::string what = rp ? base::Sprintf("status %d", rp->status) : err.Message();
      Logger(base::Sprintf("[DEBUG] %s %s: retrying in %v (%d left)", req.method, req.url, wait, RetryMax - attempt));
      (void)what;
    }
    if (!Clock->Sleep(ctx, wait)) return ctx.Err();
  }
  return base::Errorf("%s %s giving up after %d attempt(s)", req.method, req.url, attempt + 1);
}

std::shared_ptr<Client> NewClient() {
  auto c = std::make_shared<Client>();
  c->HTTPClient = qorvsdk::pooledhttp::DefaultPooledTransport();
  c->Logger = StderrLine;
  return c;
}

std::shared_ptr<Client> DefaultClient() {
  // One object for all callers: changing a field here changes it for everyone.
  static std::shared_ptr<Client> c = NewClient();
  return c;
}

}  // namespace retryhttp
