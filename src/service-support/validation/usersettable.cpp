/*
 * Builds the rule lists for user-set values out of the generic rules, plus single rules for HTTPS
 * URLs and UUIDs. Each list or rule is made on the first call and shared by reference afterwards.
 * Order matters within a list, since validation stops at the first failure and that message is the
 * one reported.
 */
#include "service-support/validation/usersettable.h"

#include <cstring>

#include "base/unicode.h"

namespace servicesupport::validation {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Searches the string's full size, so a NUL in the middle is seen. In the ID and display-name
// lists the character rule runs earlier, so its message is the one given for a NUL there.
RulePtr NoNul() {
  return StringRule([](const std::string& s) { return s.find('\0') == std::string::npos; },
                    "cannot contain NULL UTF-8 character (U+0000)");
}

// An absolute request URL: a scheme, then an authority or path, with no
// control characters, blanks or broken percent escapes.
bool ParseAbsoluteURL(const std::string& s, std::string* scheme) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; i++) {
    char c = s[i];
    // Digits, "+", "-" and "." are accepted only after the first character: "h2:" passes this
    // check and "2h:" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (c == '%') {
      // The bound is tested before the two digits are read. A text ending in "%4" fails on it,
      // while one ending in "%41" just fits.
      if (i + 2 >= s.size() + 0 || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(s[i + 2])))
        return false;
    }
  }
  scheme->clear();
  for (size_t i = 0; i < colon; i++) scheme->push_back(static_cast<char>(tolower(static_cast<unsigned char>(s[i]))));
  return true;
}

}  // namespace

const Rules& UserSettableIDRules() {
  static const Rules r = {
      Length(3, 36),
      StringRule(
          [](const std::string& s) {
            for (char c : s)
              if (!IsAlnum(c) && c != '-') return false;
            return true;
          },
          "only ASCII letters, numbers, and hyphens are allowed"),
      StringRule([](const std::string& s) { return IsAlnum(s.front()) && IsAlnum(s.back()); },
                 "must start and end with a letter or number"),
      NoNul(),
  };
  return r;
}

const Rules& UserSettableSlugRules() { return UserSettableIDRules(); }

const Rules& UserSettableDisplayNameRules() {
  static const Rules r = {
      Length(3, 36),
      StringRule(
          [](const std::string& s) {
            for (char c : s)
              if (!IsAlnum(c) && c != '-' && c != ' ' && c != '!' && c != '"' && c != '\'') return false;
            return true;
          },
          "only ASCII letters, numbers, hyphens, spaces, quotes, and exclamation points are allowed"),
      StringRule([](const std::string& s) { return s.front() != ' ' && s.back() != ' '; },
                 "must not start or end with a space"),
      NoNul(),
  };
  return r;
}

const Rules& UserSettableFreeTextRules() {
  static const Rules r = {StringRule([](const std::string& s) { return base::ValidUTF8(s); }, "must be valid UTF-8"),
                          NoNul()};
  return r;
}

const RulePtr& HTTPSURLRule() {
  static const RulePtr r = StringRule(
      [](const std::string& s) {
        std::string scheme;
        return ParseAbsoluteURL(s, &scheme) && scheme == "https";
      },
      "must be a valid HTTPS URL");
  return r;
}

const RulePtr& UUIDRule() {
  static const RulePtr r = StringRule(
      [](const std::string& s) {
        unsigned char b[16];
        if (!ParseUUID(s, b)) return false;
        // One non-zero byte is enough to accept; sixteen zero bytes parse correctly but are
        // refused as the nil UUID.
        for (unsigned char x : b)
          if (x != 0) return true;
        return false;
      },
      "must be a valid UUID");
  return r;
}

const std::vector<IPv4Net>& PrivateIPv4Networks() {
  static const std::vector<IPv4Net> nets = {
      {{10, 0, 0, 0}, {255, 0, 0, 0}},
      {{192, 168, 0, 0}, {255, 255, 0, 0}},
      {{172, 16, 0, 0}, {255, 240, 0, 0}},
  };
  return nets;
}

}  // namespace servicesupport::validation
