// The memory one hostile answer costs the REST clients: each case hands one
// answer body to an operation's answer reader (as the transport does after
// reading it) and reports the peak of the heap above what was live before, the
// body itself not counted. Every allocation of the process is counted
// (testinit/counted_heap.h) at the size the C library gives it.
//
//     qorvsdk_cloudtresksecrets_answer_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/json.h"
#include "qorv-sdk/clients/cloud-identity/client/iam_service/iam_service.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/client/secret_service/secret_service_client.h"
#include "qorv-sdk/restruntime/value.h"
#include "testinit/counted_heap.h"

namespace {

namespace rt = qorvsdk::restruntime;
namespace ss = qorvsdk::clients::cloudtresksecrets::client::secret_service;
namespace iam = qorvsdk::clients::cloudidentity::client::iam_service;

// A JSON array of the item, repeated up to about size bytes.
std::string Repeat(const std::string& item, size_t size, const std::string& open = "[", const std::string& close = "]") {
  std::string out = open;
  out.reserve(size + 64);
  while (out.size() + item.size() + close.size() + 1 <= size) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  return out + close;
}

// Runs read once per iteration and reports the peak of the heap above what
// was live before, against the body's size; read tells whether it was read.
void Measure(benchmark::State& state, size_t body_size, const std::function<bool()>& read) {
  int64_t peak = 0;
  bool ok = false;
  for (auto _ : state) {
    peak = std::max(peak, testinit::heap::PeakDuring([&] { ok = read(); }));
  }
  state.counters["body_MiB"] = static_cast<double>(body_size) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["per_body_byte"] = static_cast<double>(peak) / static_cast<double>(body_size);
  state.counters["read"] = ok ? 1 : 0;
  state.SetLabel(ok ? "read" : "refused");
}

template <class Reader>
void ReadAnswer(benchmark::State& state, int status, const std::string& body) {
  Reader reader(rt::DefaultRegistry());
  rt::ClientResponse resp{status, {{"Content-Type", "application/json"}}, body};
  Measure(state, body.size(), [&] {
    base::Result<std::any> r = reader.ReadResponse(resp, rt::JSONConsumer());
    benchmark::DoNotOptimize(r);
    // A failure status read into its default answer is read too.
    return r.ok() || base::As<rt::AnswerReadError>(r.error()) == nullptr;
  });
}

// A listing answer read by the ListApps reader, and one of 8 MiB whose
// apps are followed by a member "x" that repeats item.
void ReadListing(benchmark::State& state, const std::string& body) {
  ReadAnswer<ss::ListAppsReader>(state, 200, body);
}
void ReadListingOf(benchmark::State& state, const std::string& item) {
  ReadListing(state, Repeat(item, 8 << 20, R"({"apps":[],"x":[)", "]}"));
}

const std::string kApp = R"({"name":"app","description":"an app of the project","secret_count":3})";

void BM_CallerIdentityOf20MiBOfBrackets(benchmark::State& s) {
  ReadAnswer<iam::IamServiceGetCallerIdentityReader>(s, 200, std::string(20 << 20, '['));
}
void BM_CallerIdentityOf1MiBOfBrackets(benchmark::State& s) {
  ReadAnswer<iam::IamServiceGetCallerIdentityReader>(s, 200, std::string((1 << 20) - 8, '['));
}
void BM_CallerIdentityErrorOf10MiB(benchmark::State& s) {
  ReadAnswer<iam::IamServiceGetCallerIdentityReader>(s, 502, "<html>" + std::string(10 << 20, 'x'));
}
void BM_ObjectAnswerOfNumbers(benchmark::State& s) {
  ReadAnswer<ss::GetAppReader>(s, 200, Repeat("0", 1 << 20, R"({"app":{"name":"a"},"x":[)", "]}"));
}
void BM_ObjectAnswerOfNestedNumbers(benchmark::State& s) {
  ReadAnswer<ss::GetAppReader>(s, 200, Repeat("[0]", 1 << 20, R"({"app":{"name":"a"},"x":[)", "]}"));
}
void BM_ErrorAnswerOfOneLongMessage(benchmark::State& s) {
  ReadAnswer<ss::GetAppReader>(s, 500, R"({"code":13,"message":")" + std::string((1 << 20) - 64, 'm') + "\"}");
}
void BM_FreeFormAnswerOfNumbers(benchmark::State& s) {
  ReadAnswer<ss::DeleteAppReader>(s, 200, Repeat("1.10", 1 << 20));
}
void BM_ListingOfNumbers(benchmark::State& s) {
  ReadListingOf(s, "0");
}
void BM_ListingOfEmptyArrays(benchmark::State& s) {
  ReadListingOf(s, "[]");
}
void BM_ListingOfNestedNumbers(benchmark::State& s) {
  ReadListingOf(s, "[0]");
}
void BM_ListingOfEmptyStrings(benchmark::State& s) {
  ReadListingOf(s, "\"\"");
}
void BM_ListingOfMembers(benchmark::State& s) {
  ReadListing(s, Repeat(R"("a":0)", 8 << 20, R"({"apps":[],"x":{)", "}}"));
}
void BM_ListingOfApps(benchmark::State& s) {
  ReadListing(s, Repeat(kApp, 8 << 20, R"({"apps":[)", "]}"));
}

// Listings of numbers kept by their text ("-0" and "1e400" cannot be
// rebuilt from what the parser hands over), beside one of numbers that can.
void BM_ListingOfNegativeZeros(benchmark::State& s) {
  ReadListingOf(s, "-0");
}
void BM_ListingOfHugeExponents(benchmark::State& s) {
  ReadListingOf(s, "1e400");
}
void BM_ListingOfSmallNegatives(benchmark::State& s) {
  ReadListingOf(s, "-1");
}

// A listing of empty objects: every "{}" stands for a whole record. The
// second is twice the size, beyond the listing's byte cap.
void BM_ListingOfEmptyApps(benchmark::State& s) {
  ReadListing(s, Repeat("{}", 8 << 20, R"({"apps":[)", "]}"));
}
void BM_ListingOfEmptyAppsTwice(benchmark::State& s) {
  ReadListing(s, Repeat("{}", 16 << 20, R"({"apps":[)", "]}"));
}

// The shared base's JSON reader on the same shape, as a listing reader calls
// it, and at twice the size with the byte cap doubled too.
void ParseEmptyObjects(benchmark::State& state, size_t size, base::JSONLimits limits) {
  const std::string body = Repeat("{}", size);
  Measure(state, body.size(), [&] {
    auto r = base::ParseJSON(body, limits);
    benchmark::DoNotOptimize(r);
    return r.ok();
  });
}
void BM_ParseJSONOfEmptyObjects(benchmark::State& s) { ParseEmptyObjects(s, 8 << 20, base::kListAnswerLimits); }

// The REST runtime's own reader, at twice a listing's size (byte cap
// raised): the memory limit alone bounds it, whatever its numbers.
void ParseValues(benchmark::State& state, const std::string& item) {
  base::JSONLimits twice = base::kListAnswerLimits;
  twice.max_bytes *= 2;
  const std::string body = Repeat(item, 16 << 20);
  Measure(state, body.size(), [&] {
    auto r = rt::Value::Parse(body, twice);
    benchmark::DoNotOptimize(r);
    return r.ok();
  });
}
void BM_ValueParseOfNegativeZerosTwice(benchmark::State& s) { ParseValues(s, "-0"); }
void BM_ValueParseOfHugeExponentsTwice(benchmark::State& s) { ParseValues(s, "1e400"); }
void BM_ValueParseOfSmallNegativesTwice(benchmark::State& s) { ParseValues(s, "-1"); }
void BM_ParseJSONOfEmptyObjectsTwice(benchmark::State& s) {
  base::JSONLimits twice = base::kListAnswerLimits;
  twice.max_bytes *= 2;
  ParseEmptyObjects(s, 16 << 20, twice);
}

BENCHMARK(BM_CallerIdentityOf20MiBOfBrackets)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CallerIdentityOf1MiBOfBrackets)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CallerIdentityErrorOf10MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ObjectAnswerOfNumbers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ObjectAnswerOfNestedNumbers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ErrorAnswerOfOneLongMessage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FreeFormAnswerOfNumbers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfNumbers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfEmptyArrays)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfNestedNumbers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfEmptyStrings)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfMembers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfApps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfNegativeZeros)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfHugeExponents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfSmallNegatives)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfEmptyApps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingOfEmptyAppsTwice)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseJSONOfEmptyObjects)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseJSONOfEmptyObjectsTwice)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValueParseOfNegativeZerosTwice)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValueParseOfHugeExponentsTwice)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValueParseOfSmallNegativesTwice)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
