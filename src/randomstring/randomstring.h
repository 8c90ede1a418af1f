// Rule-driven random strings.
//
// A StringGenerator draws Length characters from the alphabet its rules
// contribute and keeps drawing until a candidate satisfies every rule:
//
//     randomstring::StringGenerator gen;
//     gen.Length = 32;
//     gen.Rules = {randomstring::NewCharsetRule(randomstring::kLowercaseCharset, 1),
//                  randomstring::NewCharsetRule(randomstring::kNumericCharset, 2)};
//     auto text = gen.Generate(ctx, nullptr);  // nullptr: the OS random source
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace randomstring {

// A list of Unicode code points.
using Runes = std::vector<char32_t>;

// The code points of a UTF-8 text; nullopt when the text is not valid UTF-8.
std::optional<Runes> DecodeUTF8(std::string_view text);
// The UTF-8 text of a list of code points.
std::string EncodeUTF8(const Runes& runes);

// JSON form of a rune list: one JSON string holding the characters.
nlohmann::json RunesToJSON(const Runes& runes);
// Reads a JSON string into its code points; the JSON reader's error is returned as it is.
base::Result<Runes> RunesFromJSON(std::string_view json_text);

class Rule {
 public:
  virtual ~Rule() = default;
  // Does the candidate satisfy the rule?
  virtual bool Pass(const Runes& candidate) const = 0;
  // The rule's kind name ("charset").
  virtual std::string Type() const = 0;
  // The characters the rule contributes to the generator's alphabet, if any.
  virtual std::optional<Runes> Chars() const { return std::nullopt; }
  // The least number of characters the rule needs, if it has such a need.
  virtual std::optional<int> MinLength() const { return std::nullopt; }
};
using RulePtr = std::shared_ptr<const Rule>;

// At least MinChars characters of a candidate come from Charset.
class CharsetRule : public Rule {
 public:
  Runes Charset;     // "charset"
  int MinChars = 0;  // "min-chars"

  bool Pass(const Runes& candidate) const override;
  std::string Type() const override { return "charset"; }
  std::optional<Runes> Chars() const override { return Charset; }
  std::optional<int> MinLength() const override { return MinChars; }
};

std::shared_ptr<CharsetRule> NewCharsetRule(std::string_view charset, int min_chars);

// Builds a CharsetRule from a generic map with the keys "charset" (text, or a
// list of code points) and "min-chars" (integer). Other keys are ignored.
base::Result<RulePtr> ParseCharset(const nlohmann::json& m);

// Rule kinds by name ("charset" -> ParseCharset).
using RuleConstructor = base::Result<RulePtr> (*)(const nlohmann::json&);
const std::map<std::string, RuleConstructor>& RuleRegistry();

// Predefined character sets, sorted by code point.
inline constexpr std::string_view kLowercaseCharset = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUppercaseCharset = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kNumericCharset = "0123456789";
inline constexpr std::string_view kFullSymbolCharset = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
inline constexpr std::string_view kShortSymbolCharset = "-";
inline constexpr std::string_view kAlphabeticCharset =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kAlphaNumericCharset =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kAlphaNumericShortSymbolCharset =
    "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kAlphaNumericFullSymbolCharset =
    "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

const Runes& LowercaseRuneset();
const Runes& UppercaseRuneset();
const Runes& NumericRuneset();
const Runes& FullSymbolRuneset();
const Runes& ShortSymbolRuneset();
const Runes& AlphabeticRuneset();
const Runes& AlphaNumericRuneset();
const Runes& AlphaNumericShortSymbolRuneset();
const Runes& AlphaNumericFullSymbolRuneset();

class StringGenerator {
 public:
  int Length = 0;             // "length"
  std::vector<RulePtr> Rules;  // "rule"

  StringGenerator() = default;
  // Copies the settings; the alphabet is computed afresh by the copy.
  StringGenerator(const StringGenerator& other) : Length(other.Length), Rules(other.Rules) {}
  StringGenerator& operator=(const StringGenerator& other);

  // Draws candidates until one passes every rule. Without a deadline on ctx
  // the attempts stop after one second. source nullptr: the OS random source.
  base::Result<std::string> Generate(const base::Context& ctx, base::Reader* source) const;

 private:
  base::Error ValidateConfig() const;
  base::Result<std::string> GenerateOnce(base::Reader* source) const;

  mutable Runes charset_;  // the alphabet, computed on first use
  mutable std::shared_mutex charset_lock_;
};

// Length 20; at least one lower-case letter, one upper-case letter, one digit
// and one hyphen.
const StringGenerator& DefaultStringGenerator();

// Reads {"length": n, "rule": [{"type": "charset", "charset": "...", "min-chars": n}, ...]}.
base::Result<StringGenerator> ParseStringGenerator(const nlohmann::json& j);

// Draws length characters of the alphabet from source by rejection sampling.
base::Result<Runes> RandomRunes(base::Reader* source, const Runes& charset, int length);

}  // namespace randomstring
