#include "base/redact.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base {

namespace {

std::string Unquoted(std::string q) {
  if (q.size() >= 2) return q.substr(1, q.size() - 2);
  return q;
}

// The secret and the forms that are searched for besides the decoded views
// of a text (below): its JSON-escaped and Go-quoted forms, the value with its
// invalid UTF-8 bytes replaced (as a JSON writer may write it), with its
// blanks as "+" (a form body, whose percent escapes the views decode), and
// the caller's own; the value itself first.
std::vector<std::string> Forms(std::string_view secret, const std::vector<std::string>& also) {
  std::vector<std::string> forms{std::string(secret),
                                 Unquoted(nlohmann::json(std::string(secret))
                                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                                 Unquoted(Quote(secret))};
  std::string replaced;
  for (size_t i = 0; i < secret.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(secret, i, &len);
    AppendRune(replaced, r);
    i += len;
  }
  forms.push_back(std::move(replaced));
  if (secret.find(' ') != std::string_view::npos) {
    std::string plus(secret);
    std::replace(plus.begin(), plus.end(), ' ', '+');
    forms.push_back(std::move(plus));
  }
  forms.insert(forms.end(), also.begin(), also.end());
  std::sort(forms.begin() + 1, forms.end());
  forms.erase(std::unique(forms.begin() + 1, forms.end()), forms.end());
  std::erase_if(forms, [&](const std::string& f) { return f.empty(); });
  return forms;
}

// ---- decoded views of a text ------------------------------------------------
//
// A view is a text with one kind of escape decoded; each of its bytes knows
// the bytes of the original text it came from, so that a secret found in the
// view is replaced where it stands in the original.

struct View {
  std::string text;
  // Where in the original each byte's escape (or the byte itself) starts;
  // empty: the view is the original. The bytes an escape decodes to share
  // its start, and the next escape starts where it ends.
  std::vector<uint32_t> from;
  size_t original_size = 0;

  size_t Begin(size_t i) const { return from.empty() ? i : from[i]; }
  // Where the escape that byte i came from ends in the original.
  size_t End(size_t i) const {
    if (from.empty()) return i + 1;
    for (size_t j = i + 1; j < from.size(); ++j) {
      if (from[j] != from[i]) return from[j];
    }
    return original_size;
  }
};

// The value of n hexadecimal digits at s[i], or -1.
int64_t Hex(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendCodePoint(std::string& out, int64_t cp) {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  AppendRune(out, static_cast<int32_t>(cp));
}

// Each decoder reads one escape at s[i], appends what it stands for and
// returns its length, or returns 0 when s[i] starts none.

// JSON's and Go's backslash escapes.
size_t BackslashEscape(std::string_view s, size_t i, std::string& out) {
  if (s[i] != '\\' || i + 1 >= s.size()) return 0;
  switch (s[i + 1]) {
    case '"': case '\\': case '/': case '\'': out += s[i + 1]; return 2;
    case 'a': out += '\a'; return 2;
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    case 'v': out += '\v'; return 2;
    case 'x': {
      int64_t v = Hex(s, i + 2, 2);
      if (v < 0) return 0;
      out += static_cast<char>(v);
      return 4;
    }
    case 'u': {
      int64_t v = Hex(s, i + 2, 4);
      if (v < 0) return 0;
      if (v >= 0xD800 && v <= 0xDBFF && i + 12 <= s.size() && s.substr(i + 6, 2) == "\\u") {
        int64_t lo = Hex(s, i + 8, 4);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          AppendCodePoint(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
          return 12;
        }
      }
      AppendCodePoint(out, v);
      return 6;
    }
    case 'U': {
      int64_t v = Hex(s, i + 2, 8);
      if (v < 0) return 0;
      AppendCodePoint(out, v);
      return 10;
    }
    default: return 0;
  }
}

// XML and HTML character references.
size_t CharacterReference(std::string_view s, size_t i, std::string& out) {
  if (s[i] != '&') return 0;
  size_t semi = s.substr(0, std::min(s.size(), i + 13)).find(';', i + 1);
  if (semi == std::string_view::npos) return 0;
  std::string_view name = s.substr(i + 1, semi - i - 1);
  static const std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      out += c;
      return semi - i + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  int64_t v = 0;
  if (name[1] == 'x' || name[1] == 'X') {
    if (name.size() < 3 || name.size() > 8) return 0;
    v = Hex(name, 2, name.size() - 2);
  } else {
    if (name.size() > 8) return 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
  }
  if (v < 0) return 0;
  AppendCodePoint(out, v);
  return semi - i + 1;
}

// Percent escapes, in either letter case.
size_t PercentEscape(std::string_view s, size_t i, std::string& out) {
  if (s[i] != '%') return 0;
  int64_t v = Hex(s, i + 1, 2);
  if (v < 0) return 0;
  out += static_cast<char>(v);
  return 3;
}

using Decoder = size_t (*)(std::string_view, size_t, std::string&);

// v with decoder's escapes decoded, or nothing when it holds none.
std::optional<View> Decoded(const View& v, Decoder decoder, char lead) {
  const std::string& t = v.text;
  size_t next = t.find(lead);
  // (Offsets are kept in 32 bits: no text the gateway lets out comes near 4 GiB.)
  if (next == std::string::npos || t.size() >= UINT32_MAX) return std::nullopt;
  View out;
  out.original_size = v.from.empty() ? t.size() : v.original_size;
  out.text.reserve(t.size());
  out.from.reserve(t.size());
  bool changed = false;
  for (size_t i = 0; i < t.size();) {
    if (next == std::string::npos) next = t.size();
    // The run up to the next escape, as it is.
    out.text.append(t, i, next - i);
    const size_t at = out.from.size();
    out.from.resize(at + (next - i));
    if (v.from.empty()) {
      std::iota(out.from.begin() + static_cast<ptrdiff_t>(at), out.from.end(), static_cast<uint32_t>(i));
    } else {
      std::copy(v.from.begin() + static_cast<ptrdiff_t>(i), v.from.begin() + static_cast<ptrdiff_t>(next),
                out.from.begin() + static_cast<ptrdiff_t>(at));
    }
    i = next;
    if (i >= t.size()) break;
    size_t n = decoder(t, i, out.text);
    if (n == 0) {
      out.text.push_back(t[i]);
      n = 1;
    } else {
      changed = true;
    }
    out.from.resize(out.text.size(), static_cast<uint32_t>(v.Begin(i)));
    i += n;
    next = t.find(lead, i);
  }
  if (!changed) return std::nullopt;
  return out;
}

// The [begin, end) of each userinfo of "scheme://userinfo@" in s.
void UserinfoSpans(std::string_view s, std::vector<std::pair<size_t, size_t>>& spans) {
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
    // A scheme is a letter followed by letters, digits, "+", "-" and ".".
    size_t b = at;
    while (b > 0) {
      char c = s[b - 1];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) break;
      --b;
    }
    if (b == at) continue;
    std::string_view rest = s.substr(at + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\ \t\r\n\"'<>`"));
    size_t end = authority.rfind('@');
    if (end == std::string_view::npos || end == 0) continue;
    spans.emplace_back(at + 3, at + 3 + end);
  }
}

// s with each merged span replaced by marker.
std::string Replace(std::string_view s, std::vector<std::pair<size_t, size_t>>& spans, std::string_view marker) {
  if (spans.empty()) return std::string(s);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].first, end = spans[i].second;
    // Overlapping and touching finds become one marker.
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    if (begin < pos) begin = pos;
    out.append(s.substr(pos, begin - pos));
    out.append(marker);
    pos = std::max(pos, end);
  }
  out.append(s.substr(pos));
  return out;
}

// A redacted text cut as QuoteBody (or, for the start of a body,
// QuoteBodyStart) cuts it, but never inside a marker: one that the cut
// would split goes as a whole.
std::string CutAround(std::string_view text, size_t max, std::string_view marker, bool start) {
  if (text.size() > max && !marker.empty()) {
    const size_t from = max >= marker.size() ? max - marker.size() + 1 : 0;
    const size_t at = text.find(marker, from);
    if (at != std::string_view::npos && at < max) max = at;
  }
  return start ? QuoteBodyStart(text, max) : QuoteBody(text, max);
}

// A rewritten error still counts as the one it came from in Is.
bool MatchesOriginal(const Error& original, const Error& target) {
  return target == original || original.get()->Matches(target);
}

class RewrittenError final : public ErrorImpl {
 public:
  RewrittenError(std::string text, std::vector<Error> causes, Error original)
      : text_(std::move(text)), causes_(std::move(causes)), original_(std::move(original)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }
  bool Matches(const Error& target) const override { return MatchesOriginal(original_, target); }

 private:
  std::string text_;
  std::vector<Error> causes_;
  Error original_;
};

class RewrittenStatus final : public StatusError {
 public:
  RewrittenStatus(const StatusError& st, std::string message, Error original)
      : StatusError(st.code(), std::move(message), st.details()), original_(std::move(original)) {}
  bool Matches(const Error& target) const override { return MatchesOriginal(original_, target); }

 private:
  Error original_;
};

class RewrittenHTTPStatus final : public HTTPStatusError {
 public:
  RewrittenHTTPStatus(int status, std::string message, Error original)
      : HTTPStatusError(status, std::move(message)), original_(std::move(original)) {}
  bool Matches(const Error& target) const override { return MatchesOriginal(original_, target); }

 private:
  Error original_;
};

// Trees deeper than this are flattened below it (their text is still rewritten).
constexpr int kMaxRewriteDepth = 64;

Error Rewrite(const Error& err, const std::function<std::string(std::string_view)>& fn, int depth) {
  if (!err) return err;
  std::vector<Error> causes;
  bool causes_changed = false;
  if (depth < kMaxRewriteDepth) {
    for (const Error& c : err.Causes()) {
      causes.push_back(Rewrite(c, fn, depth + 1));
      causes_changed = causes_changed || !(causes.back() == c);
    }
  } else {
    causes_changed = !err.Causes().empty();
  }
  if (auto* st = dynamic_cast<const StatusError*>(err.get())) {
    std::string message = fn(st->message());
    if (message == st->message() && !causes_changed) return err;
    return Error(std::make_shared<RewrittenStatus>(*st, std::move(message), err));
  }
  const std::string text = err.Message();
  std::string out = fn(text);
  if (out == text && !causes_changed) return err;
  if (auto* h = dynamic_cast<const HTTPStatusError*>(err.get())) {
    return Error(std::make_shared<RewrittenHTTPStatus>(h->status(), std::move(out), err));
  }
  return Error(std::make_shared<RewrittenError>(std::move(out), std::move(causes), err));
}

}  // namespace

Redactor::Redactor(const Redactor& o) : marker_(o.marker_) {
  std::lock_guard<std::mutex> g(o.mu_);
  added_ = o.added_;
  needles_ = o.needles_;
}

Redactor& Redactor::operator=(const Redactor& o) {
  if (this == &o) return *this;
  std::scoped_lock g(mu_, o.mu_);
  marker_ = o.marker_;
  added_ = o.added_;
  needles_ = o.needles_;
  return *this;
}

void Redactor::Add(std::string_view secret, const std::vector<std::string>& also) {
  if (secret.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (needles_.contains(std::string(secret))) return;
  }
  auto forms = Forms(secret, also);
  std::lock_guard<std::mutex> g(mu_);
  if (!needles_.insert(std::move(forms.front())).second) return;
  ++added_;
  for (size_t i = 1; i < forms.size(); ++i) needles_.insert(std::move(forms[i]));
}

size_t Redactor::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return added_;
}

std::string Redactor::Redact(std::string_view text) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (needles_.empty()) return HideUserinfo(text, marker_);
  }
  // Every place a secret stands, as [begin, end) of the text.
  std::vector<std::pair<size_t, size_t>> spans;
  UserinfoSpans(text, spans);
  View original{std::string(text), {}, {}};
  std::vector<View> views;
  auto add_view = [&](std::optional<View> v) {
    if (v) views.push_back(std::move(*v));
  };
  add_view(Decoded(original, BackslashEscape, '\\'));
  const size_t after_backslash = views.size();
  add_view(Decoded(original, CharacterReference, '&'));
  const size_t after_references = views.size();
  add_view(Decoded(original, PercentEscape, '%'));
  // Percent escapes inside a quoted or XML-escaped text (a form body an
  // error answer quotes).
  if (after_backslash == 1) add_view(Decoded(views[0], PercentEscape, '%'));
  if (after_references > after_backslash) add_view(Decoded(views[after_backslash], PercentEscape, '%'));

  std::lock_guard<std::mutex> g(mu_);
  auto search = [&](const View& v) {
    const std::string_view t = v.text;
    for (const std::string& n : needles_) {
      for (size_t at = t.find(n); at != std::string_view::npos; at = t.find(n, at + 1)) {
        spans.emplace_back(v.Begin(at), v.End(at + n.size() - 1));
      }
    }
  };
  search(original);
  for (const View& v : views) search(v);
  return Replace(text, spans, marker_);
}

std::string Redactor::Quote(std::string_view body) const { return Quote(body, kMaxQuotedBody); }

std::string Redactor::Quote(std::string_view body, size_t max) const {
  return CutAround(Redact(body), max, marker_, false);
}

std::string Redactor::QuoteStart(std::string_view start) const { return QuoteStart(start, kMaxQuotedBody); }

std::string Redactor::QuoteStart(std::string_view start, size_t max) const {
  std::string redacted = Redact(start);
  // The text stops where reading stopped, which may be inside a secret: its
  // first bytes are then no whole secret in any form, and no search can tell
  // them from ordinary text. What follows the last marker is dropped as far
  // back as the longest form of a secret may reach (a character reference, the
  // longest escape a form holds, stands for one byte at worst), and the mark
  // says that more was cut.
  size_t longest = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& n : needles_) longest = std::max(longest, n.size());
  }
  if (longest > 0) {
    constexpr size_t kLongestFormOfAByte = 13;
    const size_t marker_at = redacted.rfind(marker_);
    const size_t tail = marker_at == std::string::npos ? 0 : marker_at + marker_.size();
    size_t keep = redacted.size() - std::min(redacted.size() - tail, longest * kLongestFormOfAByte);
    while (keep > tail && (static_cast<unsigned char>(redacted[keep]) & 0xC0) == 0x80) --keep;
    redacted.resize(keep);
  }
  return CutAround(redacted, max, marker_, true);
}

Error Redactor::Redact(const Error& err) const {
  return RewriteErrorText(err, [this](std::string_view t) { return Redact(t); });
}

Error RewriteErrorText(const Error& err, const std::function<std::string(std::string_view)>& fn) {
  return Rewrite(err, fn, 0);
}

namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> KeyWords(std::string_view key) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (!Lower(c) && !Upper(c) && !Digit(c)) {
      flush();
      continue;
    }
    if (!cur.empty()) {
      char prev = key[i - 1];
      bool next_lower = i + 1 < key.size() && Lower(key[i + 1]);
      if ((Upper(c) && (Lower(prev) || Digit(prev))) || (Upper(c) && Upper(prev) && next_lower) ||
          (Digit(c) != Digit(prev))) {
        flush();
      }
    }
    cur.push_back(Upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  flush();
  return words;
}

namespace {

bool In(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

}  // namespace

bool KeyNamesSecret(std::string_view key) {
  auto words = KeyWords(key);
  // A trailing number ("password2", "token_1") numbers the secret.
  while (!words.empty() && Digit(words.back()[0])) words.pop_back();
  // A word that only holds what comes before it: "privateKeyData",
  // "secretText", "password_hash".
  while (words.size() >= 2 && In(words.back(), {"data", "value", "text", "string", "material", "bytes", "hash", "pem",
                                                 "b64", "base64", "blob"})) {
    if (words.back() == "string" && words[words.size() - 2] == "connection") return true;
    words.pop_back();
  }
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (In(last, {"password", "passwords", "passwd", "pwd", "passphrase", "secret", "secrets", "credential",
                "credentials", "apikey", "authorization", "cookie", "cookies", "dsn", "connectionstring",
                "assertion"})) {
    return true;
  }
  if (last == "token" || last == "tokens") {
    // A page token is a cursor into a listing.
    return !(words.size() >= 2 && words[words.size() - 2] == "page");
  }
  if (last == "key" || last == "keys") {
    // A key alone is key material; a cache key or a public key is not.
    if (words.size() == 1) return true;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (In(words[i], {"private", "secret", "api"})) return true;
    }
    return In(words[words.size() - 2], {"encryption", "signing", "master", "hmac", "account", "access", "shared",
                                        "session", "client", "auth"});
  }
  return false;
}

std::string HideUserinfo(std::string_view text, std::string_view marker) {
  std::vector<std::pair<size_t, size_t>> spans;
  UserinfoSpans(text, spans);
  return Replace(text, spans, marker);
}

namespace {
const ContextKey<std::shared_ptr<Redactor>> kRedactorKey{"base.redactor"};
}  // namespace

Context WithRedactor(const Context& ctx, std::shared_ptr<Redactor> r) {
  return ctx.WithValue(kRedactorKey, std::move(r));
}

std::shared_ptr<Redactor> RedactorFromContext(const Context& ctx) {
  const auto* r = ctx.Value(kRedactorKey);
  return r == nullptr ? nullptr : *r;
}

std::string CutRedacted(std::string_view redacted, size_t max) {
  return CutAround(redacted, max, kRedactedMarker, false);
}

std::string QuoteRedacted(const Context& ctx, std::string_view body) {
  return QuoteRedacted(ctx, body, kMaxQuotedBody);
}

std::string QuoteRedacted(const Context& ctx, std::string_view body, size_t max) {
  auto r = RedactorFromContext(ctx);
  return r ? r->Quote(body, max) : QuoteBody(body, max);
}

std::string QuoteRedactedStart(const Context& ctx, std::string_view start) {
  auto r = RedactorFromContext(ctx);
  return r ? r->QuoteStart(start) : QuoteBodyStart(start);
}

bool AddSecret(const Context& ctx, std::string_view secret) {
  auto r = RedactorFromContext(ctx);
  if (!r) return false;
  r->Add(secret);
  return true;
}

}  // namespace base
