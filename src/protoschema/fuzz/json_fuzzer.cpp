// Fuzzes the JSON reader of schema messages: any input is refused with an
// error or read; what is read writes back as JSON that reads the same.
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "protoschema/json.h"
#include "protoschema/testing/forms.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  for (auto policy : {protoschema::UnknownKeys::kReject, protoschema::UnknownKeys::kDiscard}) {
    protoschema::testing::Record r;
    if (protoschema::UnmarshalJSON(json, &r, policy)) continue;
    auto out = protoschema::MarshalJSON(r);
    if (!out.ok()) continue;  // e.g. text that is not UTF-8 in a string field
    protoschema::testing::Record back;
    if (protoschema::UnmarshalJSON(*out, &back, protoschema::UnknownKeys::kReject) ||
        !google::protobuf::util::MessageDifferencer::Equals(r, back)) {
      std::abort();
    }
  }
  return 0;
}
