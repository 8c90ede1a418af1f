// Outside JSON read into a Value: reading never fails badly whatever the
// bytes, and every value read is written as a text that reads back to the
// same value (numbers as written, strings as repaired when read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qorv-sdk/restruntime/value.h"

using qorvsdk::restruntime::FormatValue;
using qorvsdk::restruntime::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool trailing : {false, true}) {
    base::JSONLimits limits{1 << 20, 64, trailing};
    base::Result<Value> v = Value::Parse(text, limits);
    if (!v.ok()) continue;
    (void)FormatValue(*v);
    for (bool escape_html : {false, true}) {
      std::string written = v->Write(escape_html);
      base::Result<Value> again = Value::Parse(written, base::JSONLimits{written.size(), 64, false});
      if (!again.ok() || *again != *v) std::abort();
    }
  }
  return 0;
}
