// Index builds and scans over a prospect-sized table: a million 300-byte
// records, written once into a temporary directory.
//   build/bench/index_bench [--benchmark_filter=...]
// The peak_rss_mb counter is the process's high-water mark so far.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/table.h"

namespace {

namespace fs = std::filesystem;

constexpr long kRecords = 1'000'000;

// 1 + 8 + 2 + 289 = 300 bytes a record.
const std::vector<zep::FieldSpec> kFields = {{"PROS_NO", 'C', 8, 0},
                                             {"PROS_TYPE", 'C', 2, 0},
                                             {"PROS_DET", 'C', 250, 0},
                                             {"PROS_MORE", 'C', 39, 0}};

// The table is written on the first call and shared by the benchmarks after it. That first call
// must come before a timing loop, or the million-record write would be counted.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/zep-index-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    fs::path d = pattern;
    zep::TableWriter writer(d, "PROSPECT", kFields);
    std::uint32_t seed = 12345;
    std::string det(250, ' ');
    for (long r = 1; r <= kRecords; ++r) {
      for (int i = 0; i < 40; ++i) {
        // Unsigned wrap-around is intended here, and the fixed seed gives the same names in each
        // run. The letter is taken from bit 16 up because the low bits of such a generator repeat
        // quickly.
        seed = seed * 1103515245u + 12345u;
        det[2 + i] = static_cast<char>(
            (i % 5 == 4) ? ' ' : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"[(seed >> 16) % 36]);
      }
      char no[16];
      // 7919 shares no factor with 100,000,000, so the numbers are distinct, but they wrap and
      // leave record order: record 1 gets 00007919, record 12628 gets 00001132. The product passes
      // 32 bits, so long must be 64 bits wide.
      std::snprintf(no, sizeof no, "%08ld", (r * 7919) % 100'000'000);
      writer.add({zep::Value::character(no), zep::Value::character(r % 3 == 0 ? "PC" : "CV"),
                  zep::Value::character(det), zep::Value::character("x")});
    }
    writer.finish();
    std::atexit([] { fs::remove_all(data_dir()); });
    return d;
  }();
  return dir;
}

// Linux reports VmHWM in kB, hence the division by 1024; the result is 0 if the line is not found.
// The mark does not fall between benchmarks, so a later one also shows the peak of an earlier one.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

void BM_IndexOnForty(benchmark::State& state) {
  const fs::path& dir = data_dir();
  zep::Variables vars;
  zep::Table table(vars, dir);
  table.use("PROSPECT");
  // Each pass is a complete build under the same name. The key is 2 + 30 + 8 = 40 characters.
  for (auto _ : state)
    table.index_on("pros_type+upper(substr(pros_det,3,30))+descend(pros_no)", "PROSCOMP");
  state.counters["records"] = static_cast<double>(table.record_count());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_IndexOnForty)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LocateMissingOverAll(benchmark::State& state) {
  const fs::path& dir = data_dir();
  zep::Variables vars;
  zep::Table table(vars, dir);
  table.use("PROSPECT");
  for (auto _ : state) {
    // The types written are only PC and CV, so no match can end the search early.
    table.locate("pros_type=\"ZZ\"");
    benchmark::DoNotOptimize(table.found());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_LocateMissingOverAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WalkByIndex(benchmark::State& state) {
  const fs::path& dir = data_dir();
  zep::Variables vars;
  zep::Table table(vars, dir);
  table.use("PROSPECT");
  // Built ahead of the loop so that the walk is timed without the build.
  table.index_on("pros_no", "PROS_NO");
  for (auto _ : state) {
    long n = 0;
    for (table.go_top(); !table.eof(); table.skip()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkByIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
