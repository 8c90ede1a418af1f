/*
 * Builds the data-plane path pattern once, on first call. Latin-1 makes every byte one character,
 * so bytes that are not valid UTF-8 can match too.
 */
#include "service-support/grpc/context/context.h"

#include <re2/re2.h>

namespace servicesupport::context {

const re2::RE2& DataPlanePathPattern() {
  static const re2::RE2* re = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return new re2::RE2(R"(^(\/(([a-z]+-)*([a-z]+))\/(\d{4}-\d{2}-\d{2}))*\/[^\n\r]data-plane\/)", o);
  }();  // lives as long as the process
  return *re;
}

}  // namespace servicesupport::context
