#include "base/redact.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fmt.h"

namespace base {

namespace {

std::string Unquoted(std::string q) {
  if (q.size() >= 2) return q.substr(1, q.size() - 2);
  return q;
}

// The secret's quoted forms and the caller's own, the value itself first.
std::vector<std::string> Forms(std::string_view secret, const std::vector<std::string>& also) {
  std::vector<std::string> forms{std::string(secret),
                                 Unquoted(nlohmann::json(std::string(secret))
                                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                                 Unquoted(Quote(secret))};
  forms.insert(forms.end(), also.begin(), also.end());
  std::sort(forms.begin() + 1, forms.end());
  forms.erase(std::unique(forms.begin() + 1, forms.end()), forms.end());
  std::erase_if(forms, [&](const std::string& f) { return f.empty(); });
  return forms;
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
  auto forms = Forms(secret, also);
  std::lock_guard<std::mutex> g(mu_);
  if (std::find(needles_.begin(), needles_.end(), forms.front()) != needles_.end()) return;
  ++added_;
  for (auto& f : forms) {
    if (std::find(needles_.begin(), needles_.end(), f) == needles_.end()) needles_.push_back(std::move(f));
  }
}

size_t Redactor::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return added_;
}

std::string Redactor::Redact(std::string_view text) const {
  // Every place a needle stands, as [begin, end).
  std::vector<std::pair<size_t, size_t>> spans;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& n : needles_) {
      for (size_t at = text.find(n); at != std::string_view::npos; at = text.find(n, at + 1)) {
        spans.emplace_back(at, at + n.size());
      }
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].first, end = spans[i].second;
    // Overlapping and touching finds become one marker.
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(pos, begin - pos));
    out.append(marker_);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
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

bool KeyNamesSecret(std::string_view key) {
  auto words = KeyWords(key);
  // A trailing number ("password2", "token_1") numbers the secret.
  while (!words.empty() && Digit(words.back()[0])) words.pop_back();
  if (words.empty()) return false;
  const std::string& last = words.back();
  static const char* const kSecretLast[] = {"password",   "passwords", "passwd", "passphrase", "secret",
                                            "secrets",    "token",     "tokens", "credential", "credentials",
                                            "apikey",     "authorization", "cookie", "cookies"};
  for (const char* w : kSecretLast) {
    if (last != w) continue;
    // A page token is a cursor into a listing.
    if ((last == "token" || last == "tokens") && words.size() >= 2 && words[words.size() - 2] == "page") {
      return false;
    }
    return true;
  }
  if (last == "key" || last == "keys") {
    // A key alone is key material; a cache key or a public key is not.
    if (words.size() == 1) return true;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "private" || words[i] == "secret" || words[i] == "api") return true;
    }
  }
  return false;
}

}  // namespace base
