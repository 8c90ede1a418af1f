/*
 * Defines the link's fixed errors and converts between them and text. PrefixError classifies a
 * failure by its causes and writes a code name at the front of its message. NewTimeErrorAt later
 * reads that name back and swaps in the matching fixed value, so the names in both functions and
 * in the table must stay identical.
 */
#include "zarvo-provider/errors.h"

#include <map>

#include "base/strings.h"

namespace zarvoprovider {

const base::Error ErrProviderNotStarted = base::New("the provider is not started");
const base::Error ErrInvalidCredentials = base::New("could not obtain a token with the supplied credentials");
const base::Error ErrPermissionDenied =
    base::New("principal does not have the permision to register as a provider");
const base::Error ErrProviderNotRunning = base::New("provider is not running");
const base::Error ErrRetryDisabled = base::New("provider is configured to not retry a connection");

namespace {

const std::map<std::string, base::Error>& CodeNames() {
  static const auto* m = new std::map<std::string, base::Error>{
      {"ErrProviderNotStarted", ErrProviderNotStarted},
      {"ErrInvalidCredentials", ErrInvalidCredentials},
      {"ErrPermissionDenied", ErrPermissionDenied},
  };
  return *m;
}

}  // namespace

base::Error PrefixError(const std::string& prefix, const base::Error& err) {
  std::string code;
  // Without err no code is chosen, so the head can only come from prefix.
  if (err) {
    // The refusal is found wherever it sits among the causes: the token
    // cache and the token sources wrap the token endpoint's answer.
    if (auto h = base::As<base::HTTPStatusError>(err); h && h->status() == 401) {
      code = "ErrInvalidCredentials";
    } else if (auto s = base::As<base::StatusError>(err); s && s->code() == base::Code::PermissionDenied) {
      code = "ErrPermissionDenied";
    }
  }
  base::Error head;
  if (!code.empty()) head = base::New(code);
  // With a 401 and prefix "dial", head becomes "ErrInvalidCredentials: dial", and the text of err
  // follows after another colon.
  if (!prefix.empty()) head = head ? base::New(head.Message() + ": " + prefix) : base::New(prefix);
  if (err) {
    if (head) return base::Errorf("%v: %w", head, err);
    return err;
  }
  return head;
}

TimeError NewTimeErrorAt(base::SystemTime t, const base::Error& err) {
  base::Error e = err;
  if (e) {
    auto parts = base::Split(e.Message(), ":");
    // A bare code name without a colon splits into one part and is left as it is.
    if (parts.size() >= 2) {
      auto it = CodeNames().find(parts[0]);
      // The fixed value replaces the whole error, so the prefix and the wrapped cause are dropped
      // here.
      if (it != CodeNames().end()) e = it->second;
    }
  }
  return TimeError{t, e};
}

TimeError NewTimeError(const base::Error& err) {
  return NewTimeErrorAt(base::SystemTime(std::chrono::system_clock::now()), err);
}

}  // namespace zarvoprovider
