// Keeping secret values out of texts that leave the process (answers, log
// lines, errors).
//
// A Redactor holds secret values and replaces each place where one of them
// stands, in one pass over the text, by a marker: overlapping or adjacent
// finds become one marker, and a marker is never searched again, so the rest
// of the text stays whole. Besides the value as given, the forms in which a
// quoting layer may echo it are found too (JSON-escaped and Go-quoted), and
// any encoded forms the caller adds with it (percent-encoded, say).
//
//     base::Redactor r;
//     r.Add(password);
//     return r.Redact(err);  // same chain, codes, details and matches; texts redacted
//
// RewriteErrorText is the general form: every text of an error's tree goes
// through a function, and the tree keeps its shape.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr std::string_view kRedactedMarker = "[redacted]";

class Redactor {
 public:
  explicit Redactor(std::string marker = std::string(kRedactedMarker)) : marker_(std::move(marker)) {}
  Redactor(const Redactor& o);
  Redactor& operator=(const Redactor& o);

  // Adds a secret value with its quoted forms and the encoded forms in also.
  // Empty values are ignored. Safe to call while other threads redact.
  void Add(std::string_view secret, const std::vector<std::string>& also = {});
  // The number of values added (encoded forms not counted).
  size_t size() const;

  std::string Redact(std::string_view text) const;
  // The error with every text of its tree redacted (RewriteErrorText).
  Error Redact(const Error& err) const;

 private:
  std::string marker_;
  mutable std::mutex mu_;
  size_t added_ = 0;
  std::vector<std::string> needles_;  // guarded by mu_
};

// The error with every text of its tree passed through fn, keeping the tree:
// causes stay causes, a status keeps its code and details (its message is
// rewritten), an HTTP status keeps its number, and Is still finds every error
// the original wrapped. Nodes whose whole text fn leaves unchanged are kept
// as they are. No error gives no error.
Error RewriteErrorText(const Error& err, const std::function<std::string(std::string_view)>& fn);

// The words of a key, lower-cased: split at every character that is not a
// letter or a digit ("_", "-", ".", ...), between letters and digits, and at
// case changes, where a run of capitals ends before a capitalised word
// ("accessToken" -> access token, "APIKey" -> api key).
std::vector<std::string> KeyWords(std::string_view key);

// True when a key (of a log pair, a configuration field, a JSON member)
// names a secret value rather than something about one. The last word
// decides: password, passwd, passphrase, secret(s), token(s) (a page token
// is a cursor, not a secret), credential(s), apikey, authorization, cookie;
// or key alone, or when a word before it makes it a private, secret or API key.
// So "client_secret", "accessToken", "api_key", "private_key",
// "aws_secret_access_key" and "Authorization" name secrets; "secret_id",
// "secret_name", "key_id", "public_key", "cache_key", "token_type",
// "next_page_token" and "password_policy" do not.
bool KeyNamesSecret(std::string_view key);

}  // namespace base
