// Fuzz target for what a remote server hands the HTTP getter: the page read
// for the "gravelith-get" meta tag, and (its first line) a redirect location
// resolved against a fixed page URL. Seeds: src/sourcefetch/meta_fuzz_corpus.
#include <cstdint>
#include <string>

#include "base/io.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/httpstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  base::StringReader r(in);
  auto meta = sourcefetch::parseMeta(base::Context::Background(), r);
  (void)meta;
  static const neturl::URL page = *neturl::Parse("https://example.com/a/b/page?x=1");
  std::string first = in.substr(0, in.find('\n'));
  auto resolved = sourcefetch::ResolveReference(page, first);
  if (resolved.ok()) (void)resolved->String();
  return 0;
}
