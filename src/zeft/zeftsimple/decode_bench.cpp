// Parsing and decoding a configuration of about 1 MB in each syntax, beside
// nlohmann-json parsing the same JSON text.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "zeft/zeftsimple/zeftsimple.h"

namespace benchdecode {

namespace gz = zeft::gozeft;

struct Service {
  std::string Name;
  std::optional<std::string> Address;
  std::optional<int64_t> Port;
  std::optional<bool> Enabled;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::string>> Meta;
};
struct Root {
  std::vector<Service> Services;
};
const gz::RecordDesc& ZeftRecord(const Service*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Service>(
      "Service", {gz::Field("Name", &Service::Name, "name,label"), gz::Field("Address", &Service::Address, "address"),
                  gz::Field("Port", &Service::Port, "port"), gz::Field("Enabled", &Service::Enabled, "enabled"),
                  gz::Field("Tags", &Service::Tags, "tags"), gz::Field("Meta", &Service::Meta, "meta")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Root*) {
  static const auto* d =
      new gz::RecordDesc(gz::Record<Root>("Root", {gz::Field("Services", &Root::Services, "service,block")}));
  return *d;
}

constexpr size_t kTarget = 1 << 20;

const std::string& NativeText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < kTarget; ++i) {
      s += base::Sprintf(
          "service \"svc-%d\" {\n  address = \"10.0.%d.%d\"\n  port    = %d\n  enabled = true\n"
          "  tags    = [\"blue\", \"green\", \"zone-%d\"]\n  meta    = { owner = \"team-%d\", tier = \"gold\" }\n}\n",
          i, i / 256 % 256, i % 256, 1000 + i % 60000, i % 7, i % 13);
    }
    return s;
  }();
  return text;
}

const std::string& JSONText() {
  static const std::string text = [] {
    std::string s = "{\"service\": {";
    for (int i = 0; s.size() < kTarget; ++i) {
      if (i) s += ",";
      s += base::Sprintf(
          "\n  \"svc-%d\": {\"address\": \"10.0.%d.%d\", \"port\": %d, \"enabled\": true, "
          "\"tags\": [\"blue\", \"green\", \"zone-%d\"], \"meta\": {\"owner\": \"team-%d\", \"tier\": \"gold\"}}",
          i, i / 256 % 256, i % 256, 1000 + i % 60000, i % 7, i % 13);
    }
    s += "\n}}\n";
    return s;
  }();
  return text;
}

void BM_DecodeNative(benchmark::State& state) {
  const std::string& src = NativeText();
  for (auto _ : state) {
    Root r;
    base::Error err = zeft::zeftsimple::Decode("bench.zeft", src, nullptr, &r);
    if (err || r.Services.empty()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_DecodeNative)->Unit(benchmark::kMillisecond);

void BM_DecodeJSON(benchmark::State& state) {
  const std::string& src = JSONText();
  for (auto _ : state) {
    Root r;
    base::Error err = zeft::zeftsimple::Decode("bench.json", src, nullptr, &r);
    if (err || r.Services.empty()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_DecodeJSON)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseJSON(benchmark::State& state) {
  const std::string& src = JSONText();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(src);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_NlohmannParseJSON)->Unit(benchmark::kMillisecond);

}  // namespace benchdecode
