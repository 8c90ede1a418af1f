/*
 * Recognises machine-client subjects by a regular expression and by lookup in a fixed set, both
 * held in function-local statics that are built on first use and never freed, so they stay
 * readable during process exit.
 */
#include "identity-api/principals/principals.h"

#include <re2/re2.h>

#include "base/fmt.h"

namespace identityapi::principals {

namespace {

re2::RE2::Options ByteOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  // A compile failure reaches callers through ok() and error() instead of the log.
  o.set_log_errors(false);
  return o;
}

}  // namespace

const re2::RE2& ClientSubjectPattern() {
  static const auto* re = new re2::RE2(R"(\A(.+)\@clients\z)", ByteOptions());
  return *re;
}

std::optional<std::string> MatchClientSubject(std::string_view subject) {
  const re2::RE2& re = ClientSubjectPattern();
  if (!re.ok()) return std::nullopt;
  std::string id;
  // PartialMatch is enough because \A and \z anchor the pattern; the greedy group runs to the last
  // "@clients", so "a@b@clients" gives "a@b".
  if (!re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), re, &id)) return std::nullopt;
  return id;
}

const std::set<std::string, std::less<>>& InternalClients() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "Otjfx4mU01pMSbDUobenOnBeYKAzB7yi@clients",
      "u2MfmklC80Ab18CRDVb8D9naxfXLNWwY@clients",
      "uZGEJ089XtH6HLEvgLLAGel5QSzcmIPC@clients",
      "VTcJXzf8OuNt1NhpmnCi19vYI58bdrMv@clients",
  };
  return *s;
}

bool IsInternalClient(std::string_view subject) { return InternalClients().count(subject) != 0; }

base::Error StartUp() {
  static const base::Error* result = [] {
    const re2::RE2& re = ClientSubjectPattern();
    if (!re.ok()) {
      return new base::Error(base::New(base::Sprintf("client subject pattern does not compile: %s", re.error())));
    }
    (void)InternalClients();
    return new base::Error();
  }();
  return *result;
}

}  // namespace identityapi::principals
