// A subdirectory fetch of a tar archive holding one sparse file of 1 GiB and
// 2 GiB (made by Debian's tar, a few KiB of data): the time of the whole
// fetch, the bytes it hands to write calls (wchar), the bytes it sends
// towards storage (write_bytes) and the blocks the copied file allocates.
//
//     src/sourcefetch/bench/run_sparse_copy_bench.sh <build dir> [<other build dir> [<rounds>]]
//
// Only the fetcher's public interface is used, so the same source builds
// against another tree's library for a side-by-side run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sourcefetch/sourcefetch.h"
#include "tempdirs/tempdirs.h"

namespace {

std::map<std::string, int64_t> ProcIO() {
  std::ifstream in("/proc/self/io");
  std::map<std::string, int64_t> out;
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) out[key.substr(0, key.size() - 1)] = value;
  return out;
}

// The scratch directory and, per size, the archive sub-<MiB>.tar holding
// sub/big: "head" at 0, "middle" half way, "tail" at the end.
const std::string& Scratch() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sparse-copy-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::string Archive(int64_t mib) {
  std::string tar = Scratch() + "/sub-" + std::to_string(mib) + ".tar";
  struct stat st;
  if (::stat(tar.c_str(), &st) == 0) return tar;
  std::string tree = Scratch() + "/tree-" + std::to_string(mib);
  int64_t size = mib << 20;
  std::ostringstream cmd;
  cmd << "set -e; mkdir -p '" << tree << "/sub'; f='" << tree << "/sub/big'; "
      << "printf head | dd of=\"$f\" conv=notrunc status=none; "
      << "printf middle | dd of=\"$f\" bs=1 seek=" << size / 2 << " conv=notrunc status=none; "
      << "printf tail | dd of=\"$f\" bs=1 seek=" << size - 4 << " conv=notrunc status=none; "
      << "tar -C '" << tree << "' --sparse -cf '" << tar << "' sub; rm -rf '" << tree << "'";
  if (std::system(cmd.str().c_str()) != 0) std::abort();
  return tar;
}

void BM_SparseSubdirectoryFetch(benchmark::State& state) {
  const int64_t mib = state.range(0);
  const std::string tar = Archive(mib);
  const std::string dst = Scratch() + "/dst";
  int64_t wchar = 0, to_storage = 0, allocated = 0;
  ::sync();  // what making the archive left in the page cache is not timed
  for (auto _ : state) {
    auto before = ProcIO();
    sourcefetch::Client c;
    c.Src = "file://" + tar + "//sub";
    c.Dst = dst;
    c.Mode = sourcefetch::ModeDir;
    base::Error err = c.Get();
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    auto after = ProcIO();
    wchar += after["wchar"] - before["wchar"];
    to_storage += after["write_bytes"] - before["write_bytes"];
    struct stat st;
    if (::stat((dst + "/big").c_str(), &st) == 0) allocated += static_cast<int64_t>(st.st_blocks) * 512;
    state.PauseTiming();
    (void)tempdirs::RemoveTree(dst);
    ::sync();
    state.ResumeTiming();
  }
  auto per = [&](int64_t v) { return benchmark::Counter(static_cast<double>(v) / state.iterations()); };
  state.counters["archive_bytes"] = static_cast<double>(std::ifstream(tar, std::ios::ate | std::ios::binary).tellg());
  state.counters["written_bytes"] = per(wchar);
  state.counters["storage_bytes"] = per(to_storage);
  state.counters["allocated_bytes"] = per(allocated);
}

BENCHMARK(BM_SparseSubdirectoryFetch)->Arg(1024)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Cleanup {
  ~Cleanup() { (void)tempdirs::RemoveTree(Scratch()); }
} cleanup;

}  // namespace
