#include "randomstring/randomstring.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/unicode.h"
#include "errorlist/errorlist.h"
#include "uuid/uuid.h"

namespace randomstring {
namespace {

Runes Sorted(std::string_view s) {
  Runes r = *DecodeUTF8(s);
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace

std::optional<Runes> DecodeUTF8(std::string_view s) {
  Runes out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = base::DecodeRune(s, i, &len);
    if (r == base::kRuneError && len == 1) return std::nullopt;
    out.push_back(static_cast<char32_t>(r));
    i += len;
  }
  return out;
}

std::string EncodeUTF8(const Runes& runes) {
  std::string out;
  for (char32_t cp : runes) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = base::kRuneError;
    base::AppendRune(out, static_cast<int32_t>(cp));
  }
  return out;
}

nlohmann::json RunesToJSON(const Runes& runes) { return nlohmann::json(EncodeUTF8(runes)); }

base::Result<Runes> RunesFromJSON(std::string_view json_text) {
  auto parsed = base::ParseJSON(json_text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_string()) return base::New("json: cannot unmarshal " + std::string(j.type_name()) + " into runes");
  auto r = DecodeUTF8(j.get<std::string>());
  if (!r) return base::New("invalid UTF8 string");
  return *r;
}

bool CharsetRule::Pass(const Runes& candidate) const {
  if (MinChars <= 0) return true;
  int count = 0;
  for (char32_t c : candidate) {
    if (std::find(Charset.begin(), Charset.end(), c) != Charset.end()) {
      if (++count >= MinChars) return true;
    }
  }
  return false;
}

std::shared_ptr<CharsetRule> NewCharsetRule(std::string_view charset, int min_chars) {
  auto r = std::make_shared<CharsetRule>();
  auto runes = DecodeUTF8(charset);
  if (runes) r->Charset = std::move(*runes);
  r->MinChars = min_chars;
  return r;
}

base::Result<RulePtr> ParseCharset(const nlohmann::json& m) {
  auto fail = [](const std::string& why) {
    return base::Errorf("failed to parse charset restriction: %w", base::New(why));
  };
  if (m.is_null()) return RulePtr(std::make_shared<CharsetRule>());
  if (!m.is_object()) return fail("expected a map, got '" + std::string(m.type_name()) + "'");
  auto rule = std::make_shared<CharsetRule>();
  if (auto it = m.find("charset"); it != m.end() && !it->is_null()) {
    if (it->is_string()) {
      auto runes = DecodeUTF8(it->get_ref<const std::string&>());
      if (!runes) return fail("invalid UTF8 string");
      rule->Charset = std::move(*runes);
    } else if (it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 0x10FFFF) {
          return fail("'charset': list element is not a code point");
        }
        rule->Charset.push_back(static_cast<char32_t>(e.get<int64_t>()));
      }
    } else {
      return fail("'charset' expected a text or a list of code points, got '" + std::string(it->type_name()) + "'");
    }
  }
  if (auto it = m.find("min-chars"); it != m.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      int64_t v = it->get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) return fail("'min-chars' overflows int");
      rule->MinChars = static_cast<int>(v);
    } else if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>() &&
               std::fabs(it->get<double>()) < 2147483648.0) {
      rule->MinChars = static_cast<int>(it->get<double>());
    } else {
      return fail("'min-chars' expected an integer, got '" + std::string(it->type_name()) + "'");
    }
  }
  return RulePtr(rule);
}

const std::map<std::string, RuleConstructor>& RuleRegistry() {
  static const std::map<std::string, RuleConstructor> registry = {{"charset", &ParseCharset}};
  return registry;
}

#define TRESK_RUNESET(fn, text)          \
  const Runes& fn() {                    \
    static const Runes r = Sorted(text); \
    return r;                            \
  }
TRESK_RUNESET(LowercaseRuneset, kLowercaseCharset)
TRESK_RUNESET(UppercaseRuneset, kUppercaseCharset)
TRESK_RUNESET(NumericRuneset, kNumericCharset)
TRESK_RUNESET(FullSymbolRuneset, kFullSymbolCharset)
TRESK_RUNESET(ShortSymbolRuneset, kShortSymbolCharset)
TRESK_RUNESET(AlphabeticRuneset, kAlphabeticCharset)
TRESK_RUNESET(AlphaNumericRuneset, kAlphaNumericCharset)
TRESK_RUNESET(AlphaNumericShortSymbolRuneset, kAlphaNumericShortSymbolCharset)
TRESK_RUNESET(AlphaNumericFullSymbolRuneset, kAlphaNumericFullSymbolCharset)
#undef TRESK_RUNESET

StringGenerator& StringGenerator::operator=(const StringGenerator& other) {
  if (this == &other) return *this;
  Length = other.Length;
  Rules = other.Rules;
  std::unique_lock lock(charset_lock_);
  charset_.clear();
  return *this;
}

const StringGenerator& DefaultStringGenerator() {
  static const StringGenerator gen = [] {
    StringGenerator g;
    g.Length = 20;
    g.Rules = {NewCharsetRule(kLowercaseCharset, 1), NewCharsetRule(kUppercaseCharset, 1),
               NewCharsetRule(kNumericCharset, 1), NewCharsetRule(kShortSymbolCharset, 1)};
    return g;
  }();
  return gen;
}

base::Error StringGenerator::ValidateConfig() const {
  std::vector<base::Error> faults;
  if (Length <= 0) {
    faults.push_back(base::New("length must be > 0"));
  } else {
    int64_t min_len = 0;
    for (const auto& r : Rules) {
      if (!r) continue;
      if (auto m = r->MinLength()) min_len += *m;
    }
    if (Length < min_len) {
      faults.push_back(base::New(base::Sprintf(
          "specified rules require at least %d characters but %d is specified", min_len, Length)));
    }
  }
  {
    std::unique_lock lock(charset_lock_);
    if (charset_.empty()) {
      // The rules' characters in rule order, first occurrence kept, then sorted.
      Runes chars;
      std::set<char32_t> seen;
      for (const auto& r : Rules) {
        if (!r) continue;
        auto c = r->Chars();
        if (!c) continue;
        for (char32_t ch : *c) {
          if (seen.insert(ch).second) chars.push_back(ch);
        }
      }
      std::sort(chars.begin(), chars.end());
      charset_ = std::move(chars);
    }
    if (charset_.empty()) {
      faults.push_back(base::New("no charset specified"));
    } else {
      for (char32_t c : charset_) {
        if (!base::IsPrint(static_cast<int32_t>(c))) {
          faults.push_back(base::New("non-printable character in charset"));
          break;
        }
      }
    }
  }
  if (faults.empty()) return nullptr;
  return errorlist::ToError(errorlist::Append(errorlist::ErrorPtr(), faults));
}

base::Result<Runes> RandomRunes(base::Reader* source, const Runes& charset, int length) {
  if (charset.empty()) return base::New("no charset specified");
  if (charset.size() > 256) {
    return base::New(base::Sprintf("charset is too long: limited to %d characters", 256));
  }
  if (length <= 0) return base::New("unable to generate a zero or negative length runeset");
  if (source == nullptr) source = &uuid::RandReader();
  const unsigned n = static_cast<unsigned>(charset.size());
  const unsigned max_allowed = (256 / n) * n - 1;
  Runes out;
  out.reserve(static_cast<size_t>(length));
  const size_t want = static_cast<size_t>(static_cast<double>(length) * 1.5);
  std::string buf(std::max<size_t>(want, 1), '\0');
  while (out.size() < static_cast<size_t>(length)) {
    auto got = source->Read(buf.data(), buf.size());
    if (!got.ok()) return got.error();
    for (size_t i = 0; i < *got && out.size() < static_cast<size_t>(length); ++i) {
      unsigned b = static_cast<unsigned char>(buf[i]);
      if (b > max_allowed) continue;
      out.push_back(n == 256 ? charset[b] : charset[b % n]);
    }
  }
  return out;
}

base::Result<std::string> StringGenerator::GenerateOnce(base::Reader* source) const {
  Runes charset;
  {
    std::shared_lock lock(charset_lock_);
    charset = charset_;
  }
  auto runes = RandomRunes(source, charset, Length);
  if (!runes.ok()) return base::Errorf("unable to generate random characters: %w", runes.error());
  for (const auto& r : Rules) {
    if (r && !r->Pass(*runes)) return std::string();
  }
  return EncodeUTF8(*runes);
}

base::Result<std::string> StringGenerator::Generate(const base::Context& ctx, base::Reader* source) const {
  base::Context c = ctx;
  base::CancelFunc cancel;
  if (!ctx.Deadline()) {
    auto [child, cf] = base::WithTimeout(ctx, std::chrono::seconds(1));
    c = child;
    cancel = cf;
  }
  struct Canceller {
    base::CancelFunc f;
    ~Canceller() {
      if (f) f();
    }
  } guard{cancel};

  RETURN_IF_ERROR(ValidateConfig());
  while (true) {
    if (c.Done()) return base::New("timed out generating string");
    auto candidate = GenerateOnce(source);
    if (!candidate.ok()) return candidate.error();
    // An empty candidate failed a rule (Length is > 0 once the check passed).
    if (!candidate->empty()) return *candidate;
  }
}

base::Result<StringGenerator> ParseStringGenerator(const nlohmann::json& j) {
  if (!j.is_object()) return base::New("string generator: expected a JSON object");
  StringGenerator gen;
  if (auto it = j.find("length"); it != j.end()) {
    if (!it->is_number_integer()) return base::New("string generator: \"length\" must be an integer");
    int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return base::New("string generator: \"length\" is out of range");
    gen.Length = static_cast<int>(v);
  }
  if (auto it = j.find("rule"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::New("string generator: \"rule\" must be a list");
    for (const auto& r : *it) {
      if (!r.is_object() || !r.contains("type") || !r["type"].is_string()) {
        return base::New("string generator: each rule needs a \"type\"");
      }
      auto kind = r["type"].get<std::string>();
      auto ctor = RuleRegistry().find(kind);
      if (ctor == RuleRegistry().end()) {
        return base::New(base::Sprintf("string generator: unrecognized rule type %q", kind));
      }
      auto rule = ctor->second(r);
      if (!rule.ok()) return rule.error();
      gen.Rules.push_back(*rule);
    }
  }
  return gen;
}

}  // namespace randomstring
