// Decodes arbitrary bytes as a configuration file in either syntax (the
// first byte picks it) into a record that uses every kind of field.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zeft/zeftsimple/zeftsimple.h"

namespace fuzzdecode {

namespace gz = zeft::gozeft;

struct Inner {
  std::string Name;
  std::optional<int64_t> Port;
  std::optional<bool> Flag;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  std::optional<std::string> Text;
  std::optional<int32_t> Small;
  std::optional<uint16_t> Port;
  std::optional<double> Ratio;
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::vector<int64_t>> Numbers;
  std::optional<Inner> One;
  std::vector<Inner> Many;
  zeft::value::Value Any;
  zeft::Attributes Rest;
};

const gz::RecordDesc& ZeftRecord(const Inner*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Inner>(
      "Inner", {gz::Field("Name", &Inner::Name, "name,label"), gz::Field("Port", &Inner::Port, "port"),
                gz::Field("Flag", &Inner::Flag, "flag")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Outer*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Outer>(
      "Outer", {gz::Field("Text", &Outer::Text, "text"), gz::Field("Small", &Outer::Small, "small"),
                gz::Field("Port", &Outer::Port, "port"), gz::Field("Ratio", &Outer::Ratio, "ratio"),
                gz::Field("Meta", &Outer::Meta, "meta"), gz::Field("Numbers", &Outer::Numbers, "numbers"),
                gz::Field("One", &Outer::One, "one,block"), gz::Field("Many", &Outer::Many, "many,block"),
                gz::Field("Any", &Outer::Any, "any,optional"), gz::Field("Rest", &Outer::Rest, ",remain")}));
  return *d;
}

}  // namespace fuzzdecode

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view src(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* name = (data[0] & 1) ? "fuzz.json" : "fuzz.zeft";
  fuzzdecode::Outer out;
  base::Error err = zeft::zeftsimple::Decode(name, src, nullptr, &out);
  if (err) (void)err.Message();
  return 0;
}
