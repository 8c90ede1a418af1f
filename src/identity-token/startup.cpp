/*
 * Each accessor keeps a function-local static that its first call builds and later calls return by
 * reference. C++ runs that initialization once even when threads race. The objects are
 * heap-allocated and not deleted here, so references to them stay valid through process exit.
 * StartUp calls the accessors up front and turns a pattern that fails to compile into an error.
 */
#include "identity-token/startup.h"

#include <re2/re2.h>

#include "base/fmt.h"
#include "identity-token/propagation.h"
#include "identity-token/sigilet.h"

namespace identitytoken {

const base::Error& ErrAuthenticationRequired() {
  static const auto* err = new base::Error(base::StatusErr(base::Code::Unauthenticated, "authentication is required"));
  return *err;
}

const base::Error& ErrAuthenticationInternal() {
  static const auto* err =
      new base::Error(base::StatusErr(base::Code::Internal, "authentication failed due to an internal error"));
  return *err;
}

const base::Error& ErrUnexpectedScheme() {
  static const auto* err = new base::Error(
      base::StatusErr(base::Code::Unauthenticated, "the request was not authenticated with the expected scheme"));
  return *err;
}

const std::map<AuthenticationScheme, std::vector<AuthenticationScheme>>& EquivalentSchemes() {
  // Lookup is by the scheme the request used. QORV_SP_TOKEN has no key of its own, so a caller
  // must handle a missing entry.
  static const auto* table = new std::map<AuthenticationScheme, std::vector<AuthenticationScheme>>{
      {"CLOUD_IDP", {"AUTH0", "QORV_SP_TOKEN"}},
      {"AUTH0", {"CLOUD_IDP"}},
  };
  return *table;
}

const std::map<std::string, std::string>& EmptyLookupTable() {
  static const auto* table = new std::map<std::string, std::string>();
  return *table;
}

const re2::RE2& VersionedPathPattern() {
  static const auto* re = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    // StartUp reports a compile failure through its result, so RE2 need not log it too.
    o.set_log_errors(false);
    return new re2::RE2(R"((^[^/]+/\d{4}-\d{2}-\d{2}/)|(^\d{4}-\d{2}-\d{2}/[^/]+/))", o);
  }();
  return *re;
}

base::Error StartUp() {
  // The result is kept, so a failure is remembered and not retried.
  static const base::Error* result = [] {
    (void)PropagationExemptMethods();
    (void)SigiletAgeMeasure();
    (void)SigiletAgeView();
    (void)ErrNoSigilet();
    (void)ErrAuthenticationRequired();
    (void)ErrAuthenticationInternal();
    (void)ErrUnexpectedScheme();
    (void)EquivalentSchemes();
    (void)EmptyLookupTable();
    const re2::RE2& re = VersionedPathPattern();
    if (!re.ok()) {
      return new base::Error(base::New(base::Sprintf("versioned path pattern does not compile: %s", re.error())));
    }
    return new base::Error();
  }();
  return *result;
}

}  // namespace identitytoken
