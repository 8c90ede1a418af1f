// Decodes arbitrary bytes as a configuration file in either syntax (the
// first byte picks it) into a record that uses every kind of field. Native
// files are also decoded into a record of plain fields both without and with
// a syntax tree: when the quick way takes a file, the two must agree.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zeft/zeftsimple/native_literal.h"
#include "zeft/zeftsimple/zeftsimple.h"
#include "zeft/zeftsyntax/peeker.h"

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

// Only fields that files of literals can fill.
struct Plain {
  std::optional<std::string> Text;
  std::optional<int32_t> Small;
  std::optional<uint16_t> Port;
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::vector<int64_t>> Numbers;
  std::optional<Inner> One;
  std::vector<Inner> Many;
  friend bool operator==(const Plain&, const Plain&) = default;
};
const gz::RecordDesc& ZeftRecord(const Plain*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Plain>(
      "Plain", {gz::Field("Text", &Plain::Text, "text"), gz::Field("Small", &Plain::Small, "small"),
                gz::Field("Port", &Plain::Port, "port"), gz::Field("Meta", &Plain::Meta, "meta"),
                gz::Field("Numbers", &Plain::Numbers, "numbers"), gz::Field("One", &Plain::One, "one,block"),
                gz::Field("Many", &Plain::Many, "many,block")}));
  return *d;
}

void CompareWays(std::string_view src) {
  Plain start;
  start.Many.resize(1);
  start.Many[0].Port = 1;
  Plain quick = start;
  if (!zeft::zeftsimple::DecodeNativeLiterals(src, gz::TypeOf<Plain>(), &quick)) {
    if (!(quick == start)) __builtin_trap();
    return;
  }
  auto [file, diags] = zeft::zeftsyntax::ParseConfig(src, "fuzz.zeft", zeft::Pos{1, 1, 0});
  if (diags.HasErrors() || !file) __builtin_trap();
  Plain general = start;
  if (gz::DecodeBody(file->Body, nullptr, &general).HasErrors()) __builtin_trap();
  if (!(quick == general)) __builtin_trap();
}

}  // namespace fuzzdecode

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view src(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* name = (data[0] & 1) ? "fuzz.json" : "fuzz.zeft";
  fuzzdecode::Outer out;
  base::Error err = zeft::zeftsimple::Decode(name, src, nullptr, &out);
  if (err) (void)err.Message();
  if (!(data[0] & 1)) fuzzdecode::CompareWays(src);
  return 0;
}
