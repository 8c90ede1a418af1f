// Decoding a gateway-sized configuration in each syntax, side by side with
// nlohmann-json parsing the same JSON text and filling the same records, at
// sizes from 10 KB to 10 MB (bytes per second should not fall as files grow).
// The native file is plain literals; "NativeTree" is the same file with one
// interpolation (both are read through their syntax tree).
// The "peak_x" counter is the most heap held at once during one decode, as a
// multiple of the file's size, as the allocator counts it (costscope); "heredoc" decodes one 200,000-line heredoc,
// of plain lines (/0) or with an interpolation on each line (/1).
// "allocs_kb" counts heap allocations per KB of source in one decode.
// "InTurns" alternates the tree decode and the nlohmann peer round by round
// and reports the median ratio of their times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "costscope/costscope.h"
#include "zeft/json/json.h"
#include "zeft/zeftsimple/zeftsimple.h"
#include "zeft/zeftsyntax/peeker.h"

namespace benchdecode {

namespace gz = zeft::gozeft;

// Where an operator keeps the file: a realistic path, as every range names it.
const std::string kNativePath = "/etc/tresk-secrets-gateway/conf.d/pool-eu-1.zeft";
const std::string kJSONPath = "/etc/tresk-secrets-gateway/conf.d/pool-eu-1.json";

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

std::string NativeText(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) {
    s += base::Sprintf(
        "service \"svc-%d\" {\n  address = \"10.0.%d.%d\"\n  port    = %d\n  enabled = true\n"
        "  tags    = [\"blue\", \"green\", \"zone-%d\"]\n  meta    = { owner = \"team-%d\", tier = \"gold\" }\n}\n",
        i, i / 256 % 256, i % 256, 1000 + i % 60000, i % 7, i % 13);
  }
  return s;
}

std::string JSONText(size_t size) {
  std::string s = "{\"service\": {";
  for (int i = 0; s.size() < size; ++i) {
    if (i) s += ",";
    s += base::Sprintf(
        "\n  \"svc-%d\": {\"address\": \"10.0.%d.%d\", \"port\": %d, \"enabled\": true, "
        "\"tags\": [\"blue\", \"green\", \"zone-%d\"], \"meta\": {\"owner\": \"team-%d\", \"tier\": \"gold\"}}",
        i, i / 256 % 256, i % 256, 1000 + i % 60000, i % 7, i % 13);
  }
  s += "\n}}\n";
  return s;
}

// The peer: nlohmann-json parses the JSON text and the same records are
// filled from it, with the checks a decoder makes.
bool FillFromNlohmann(const std::string& src, Root* out) {
  auto j = nlohmann::json::parse(src, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto services = j.find("service");
  if (services == j.end() || !services->is_object()) return false;
  for (const auto& [name, body] : services->items()) {
    if (!body.is_object()) return false;
    Service s;
    s.Name = name;
    for (const auto& [key, v] : body.items()) {
      if (key == "address" && v.is_string()) {
        s.Address = v.get<std::string>();
      } else if (key == "port" && v.is_number_integer()) {
        s.Port = v.get<int64_t>();
      } else if (key == "enabled" && v.is_boolean()) {
        s.Enabled = v.get<bool>();
      } else if (key == "tags" && v.is_array()) {
        std::vector<std::string> tags;
        for (const auto& t : v) {
          if (!t.is_string()) return false;
          tags.push_back(t.get<std::string>());
        }
        s.Tags = std::move(tags);
      } else if (key == "meta" && v.is_object()) {
        std::map<std::string, std::string> meta;
        for (const auto& [mk, mv] : v.items()) {
          if (!mv.is_string()) return false;
          meta[mk] = mv.get<std::string>();
        }
        s.Meta = std::move(meta);
      } else {
        return false;
      }
    }
    out->Services.push_back(std::move(s));
  }
  return true;
}

template <class Decode>
void Run(benchmark::State& state, const std::string& src, Decode decode) {
  int64_t peak = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    Root r;
    {
      // Counts what the decode holds, as its own scope does.
      costscope::Scope counted;
      bool ok = decode(src, &r);
      peak = std::max(peak, counted.Peak());
      allocations += counted.Allocations();
      if (!ok || r.Services.empty()) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(src.size());
  // Heap allocations per KB of source, in one decode.
  state.counters["allocs_kb"] = static_cast<double>(allocations) / static_cast<double>(state.iterations()) /
                                (static_cast<double>(src.size()) / 1024);
}

void BM_DecodeNative(benchmark::State& state) {
  const std::string src = NativeText(static_cast<size_t>(state.range(0)));
  Run(state, src, [](const std::string& s, Root* r) { return !zeft::zeftsimple::Decode(kNativePath, s, nullptr, r); });
}

// The same file with one interpolation at its start, so that it is read
// through its syntax tree: what files beyond plain literals cost.
void BM_DecodeNativeTree(benchmark::State& state) {
  std::string src = NativeText(static_cast<size_t>(state.range(0)));
  src.replace(src.find("10.0."), 5, "${\"10\"}.0.");
  Run(state, src, [](const std::string& s, Root* r) { return !zeft::zeftsimple::Decode(kNativePath, s, nullptr, r); });
}

void BM_DecodeJSON(benchmark::State& state) {
  const std::string src = JSONText(static_cast<size_t>(state.range(0)));
  Run(state, src, [](const std::string& s, Root* r) { return !zeft::zeftsimple::Decode(kJSONPath, s, nullptr, r); });
}

// The syntax tree alone: what parsing costs before any record is filled.
void BM_ParseJSONOnly(benchmark::State& state) {
  const std::string src = JSONText(static_cast<size_t>(state.range(0)));
  Run(state, src, [](const std::string& s, Root* r) {
    auto [file, diags] = zeft::json::Parse(s, kJSONPath);
    r->Services.emplace_back();
    return file && !diags.HasErrors();
  });
}

void BM_ParseNativeOnly(benchmark::State& state) {
  const std::string src = NativeText(static_cast<size_t>(state.range(0)));
  Run(state, src, [](const std::string& s, Root* r) {
    auto [file, diags] = zeft::zeftsyntax::ParseConfig(s, kNativePath, zeft::Pos{1, 1, 0});
    r->Services.emplace_back();
    return file && !diags.HasErrors();
  });
}

void BM_NlohmannParseAndFill(benchmark::State& state) {
  const std::string src = JSONText(static_cast<size_t>(state.range(0)));
  Run(state, src, [](const std::string& s, Root* r) { return FillFromNlohmann(s, r); });
}

// The tree row and the peer in turns: each round times one decode of the
// native file through its syntax tree and one nlohmann-json parse + fill of
// the same records, back to back, so that a change in the machine's speed
// during the run touches both alike. "tree_over_nlohmann" is the median of
// the rounds' ratios; "lowest" and "highest" show their spread.
void BM_NativeTreeOverNlohmannInTurns(benchmark::State& state) {
  std::string native = NativeText(static_cast<size_t>(state.range(0)));
  native.replace(native.find("10.0."), 5, "${\"10\"}.0.");
  const std::string json = JSONText(static_cast<size_t>(state.range(0)));
  auto timed = [](auto&& decode) {
    Root r;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = decode(&r);
    benchmark::DoNotOptimize(r);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return ok && !r.Services.empty() ? took.count() : -1.0;
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    const double tree =
        timed([&](Root* r) { return !zeft::zeftsimple::Decode(kNativePath, native, nullptr, r); });
    const double peer = timed([&](Root* r) { return FillFromNlohmann(json, r); });
    if (tree < 0 || peer <= 0) {
      state.SkipWithError("decode failed");
      return;
    }
    ratios.push_back(tree / peer);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["tree_over_nlohmann"] = ratios[ratios.size() / 2];
  state.counters["lowest"] = ratios.front();
  state.counters["highest"] = ratios.back();
}

// 1 MB first (the figure to compare), then 10 KB to 10 MB.
#define SIZES Arg(1 << 20)->Arg(10 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_DecodeNative)->SIZES;
BENCHMARK(BM_DecodeNativeTree)->SIZES;
BENCHMARK(BM_DecodeJSON)->SIZES;
BENCHMARK(BM_NlohmannParseAndFill)->SIZES;
BENCHMARK(BM_NativeTreeOverNlohmannInTurns)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_ParseJSONOnly)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNativeOnly)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

struct Text {
  std::optional<std::string> Body;
};
const gz::RecordDesc& ZeftRecord(const Text*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Text>("Text", {gz::Field("Body", &Text::Body, "body")}));
  return *d;
}

void BM_DecodeHeredoc(benchmark::State& state) {
  std::string src = "body = <<-EOT\n";
  // Plain lines, or each with an interpolation.
  const char* line = state.range(1) ? "    line %d of the text ${\"x\"}\n" : "    line %d of the text\n";
  for (int64_t i = 0; i < state.range(0); i++) src += base::Sprintf(line, i);
  src += "  EOT\n";
  for (auto _ : state) {
    Text t;
    base::Error err = zeft::zeftsimple::Decode(kNativePath, src, nullptr, &t);
    if (err || !t.Body) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_DecodeHeredoc)->Args({200000, 0})->Args({200000, 1})->Unit(benchmark::kMillisecond);

}  // namespace benchdecode
