// Fuzzes the JSON reader and writer of schema messages: any input is refused
// with an error or read; what is read always writes, and the text written
// reads back as the same message and writes the same text again.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "protoschema/json.h"
#include "protoschema/testing/forms.pb.h"

namespace {

// Wire bytes with map entries in key order (NaN compares equal to itself).
std::string Bytes(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream s(&out);
  google::protobuf::io::CodedOutputStream c(&s);
  c.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&c);
  return out;
}

void Check(std::string_view json, const google::protobuf::Message& prototype, protoschema::UnknownKeys policy) {
  std::unique_ptr<google::protobuf::Message> m(prototype.New());
  if (protoschema::UnmarshalJSON(json, m.get(), policy)) return;
  auto out = protoschema::MarshalJSON(*m);
  if (!out.ok()) std::abort();  // what was read always writes
  std::unique_ptr<google::protobuf::Message> back(prototype.New());
  if (protoschema::UnmarshalJSON(*out, back.get(), protoschema::UnknownKeys::kReject)) std::abort();
  if (Bytes(*m) != Bytes(*back)) std::abort();
  auto again = protoschema::MarshalJSON(*back);
  if (!again.ok() || *again != *out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  for (auto policy : {protoschema::UnknownKeys::kReject, protoschema::UnknownKeys::kDiscard}) {
    Check(json, protoschema::testing::Record::default_instance(), policy);
    Check(json, protoschema::testing::Kinds::default_instance(), policy);
  }
  return 0;
}
