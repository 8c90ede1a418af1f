// Keeping secret values out of texts that leave the process (answers, log
// lines, errors).
//
// A Redactor holds secret values and replaces each place where one of them
// stands, in one pass over the text, by a marker: overlapping or adjacent
// finds become one marker, and a marker is never searched again, so the rest
// of the text stays whole. A value is found as given and in the forms in which
// a quoting layer echoes it: backslash escapes (JSON's, with \uXXXX in either
// letter case and \/, and Go's), XML and HTML character references (&amp;,
// &quot;, &#39;, &#x27; ...), percent escapes in either letter case (a form
// body, a query, a path), and the encoded forms a caller adds with it. The
// userinfo of every "scheme://user:password@" the text holds is hidden too,
// whether or not the URL parses.
//
// A text is redacted before it is cut, never after: a cut can fall inside a
// secret or inside one of its escapes ("%2", "\u00", "&am"), and what stands
// before it is then no form of the secret that a search could find. So
// whatever quotes an outside text (an answer's body or field) quotes it with
// Quote, or with QuoteRedacted on the work's context: redacted whole, then
// cut to a few KiB as base::QuoteBody cuts.
//
//     base::Redactor r;
//     r.Add(password);
//     return r.Redact(err);  // same chain, codes, details and matches; texts redacted
//
// RewriteErrorText is the general form: every text of an error's tree goes
// through a function, and the tree keeps its shape.
//
// The secrets of the work running under a context (a lifecycle step) travel
// in it (WithRedactor); whoever obtains or sends a secret there (a token
// source, an HTTP transport, a password generator) adds it with AddSecret.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

inline constexpr std::string_view kRedactedMarker = "[redacted]";

class Redactor {
 public:
  explicit Redactor(std::string marker = std::string(kRedactedMarker)) : marker_(std::move(marker)) {}
  Redactor(const Redactor& o);
  Redactor& operator=(const Redactor& o);

  // Adds a secret value with the encoded forms in also. Empty values are
  // ignored, and so is a value already held. Safe to call while other
  // threads redact.
  void Add(std::string_view secret, const std::vector<std::string>& also = {});
  // The number of values added (encoded forms not counted).
  size_t size() const;

  std::string Redact(std::string_view text) const;
  // The error with every text of its tree redacted (RewriteErrorText).
  Error Redact(const Error& err) const;
  // The text redacted, then cut to at most max bytes (base::kMaxQuotedBody
  // when not given) as base::QuoteBody cuts ("... (N more bytes cut)", N
  // counting the redacted text); a cut never splits a marker. QuoteStart is
  // the same for the start of a body whose rest was never read
  // (base::QuoteBodyStart).
  std::string Quote(std::string_view body) const;
  std::string Quote(std::string_view body, size_t max) const;
  std::string QuoteStart(std::string_view start) const;
  std::string QuoteStart(std::string_view start, size_t max) const;

 private:
  std::string marker_;
  mutable std::mutex mu_;
  size_t added_ = 0;                          // guarded by mu_
  std::unordered_set<std::string> needles_;   // guarded by mu_: the values and forms searched for
};

// The text with the userinfo of every "scheme://userinfo@host" replaced by
// the marker, found textually (the URL need not parse): what is quoted of a
// URL that may carry a password or a token.
std::string HideUserinfo(std::string_view text, std::string_view marker = kRedactedMarker);

// A context whose work adds the secrets it learns to r.
Context WithRedactor(const Context& ctx, std::shared_ptr<Redactor> r);
// The redactor of the work running under ctx, or null.
std::shared_ptr<Redactor> RedactorFromContext(const Context& ctx);
// A text already redacted, cut to at most max bytes as base::QuoteBody cuts,
// but never inside a marker (kRedactedMarker): one the cut would split goes
// as a whole.
std::string CutRedacted(std::string_view redacted, size_t max);

// An outside text as an error or log line of the work running under ctx
// quotes it: Quote (QuoteStart) of its redactor, or, when ctx carries none,
// base::QuoteBody (base::QuoteBodyStart).
std::string QuoteRedacted(const Context& ctx, std::string_view body);
std::string QuoteRedacted(const Context& ctx, std::string_view body, size_t max);
std::string QuoteRedactedStart(const Context& ctx, std::string_view start);
// Adds a secret obtained or sent under ctx to its redactor. False when ctx
// carries none (nothing will redact the secret then).
bool AddSecret(const Context& ctx, std::string_view secret);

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
// decides: password, passwd, pwd, passphrase, secret(s), token(s) (a page
// token is a cursor, not a secret), credential(s), apikey, authorization,
// cookie, dsn, assertion, a connection string; or key alone, or a key that a
// word before it makes private, secret or an API key, or that the word right
// before it makes an encryption, signing, master, HMAC, account, access,
// shared, session, client or auth key. A last word that only holds what
// comes before it (data, value, text, string, material, bytes, hash, pem,
// b64, base64, blob) is passed over: "privateKeyData", "secretText" and
// "password_hash" name secrets. So "client_secret", "accessToken", "api_key",
// "private_key", "aws_secret_access_key", "access_key", "signing_key",
// "connection_string" and "Authorization" name secrets; "secret_id",
// "secret_name", "key_id", "access_key_id", "public_key", "publicKeyData",
// "cache_key", "token_type", "next_page_token" and "password_policy" do not.
bool KeyNamesSecret(std::string_view key);

}  // namespace base
