// Bulk index build: 1,000,000 entries with a 40-byte key shaped like the
// prospect name keys (a type letter, a name, a descending number), added in
// record order as a table scan would. Reports the sort-and-write time; the
// walk benchmark reads the result back through the reader.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/ntx.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kKeySize = 40;
constexpr std::size_t kCount = 1000000;

// Each key starts as 40 blanks: the letter goes to byte 0, the name from byte 1 (12 characters at
// most, as in WILLIAMS ABC), the number to bytes 32-39. The seed is fixed so that runs sort the
// same data.
std::vector<std::uint8_t> make_keys() {
  static const char* kNames[] = {"SMITH",  "JONES",  "WILLIAMS", "BROWN",   "TAYLOR",
                                 "DAVIES", "EVANS",  "THOMAS",   "ROBERTS", "JOHNSON",
                                 "WRIGHT", "WALKER", "GREEN",    "HALL"};
  std::mt19937 rng(42);
  std::vector<std::uint8_t> keys(kCount * kKeySize, ' ');
  for (std::size_t i = 0; i < kCount; ++i) {
    char* k = reinterpret_cast<char*>(&keys[i * kKeySize]);
    k[0] = "PQR"[rng() % 3];
    char name[64];
    std::snprintf(name, sizeof name, "%s %c%c%c", kNames[rng() % 14],
                  static_cast<int>('A' + rng() % 26), static_cast<int>('A' + rng() % 26),
                  static_cast<int>('A' + rng() % 26));
    // Copied without the terminating zero, so the blanks up to byte 31 stay.
    std::memcpy(k + 1, name, std::strlen(name));
    char number[16];
    std::snprintf(number, sizeof number, "%08u", static_cast<unsigned>(rng() % 100000000));
    // Subtracting from 256 reverses the byte order: '0' (48) becomes 208 and '9' (57) becomes 199,
    // so higher numbers sort first when bytes compare as unsigned.
    for (int j = 0; j < 8; ++j)
      k[32 + j] = static_cast<char>(256 - static_cast<unsigned char>(number[j]));
  }
  return keys;
}

fs::path bench_dir() {
  // mkdtemp writes the final name into pattern itself, so it needs a writable string. Both
  // benchmarks share this one directory.
  static fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "ntx_bench.XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

void BM_BuildMillion(benchmark::State& state) {
  // Static, so the 40 MB of keys are made once and reused for both budgets.
  static const std::vector<std::uint8_t> keys = make_keys();
  const fs::path target = bench_dir() / "PROSNAME.NTX";
  // The argument is in megabytes: 16 becomes 16,777,216 bytes, less than the keys alone take.
  const std::size_t budget = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    zep::NtxBuilder b(target, "pros_type+upper(substr(pros_det,228,12))+descend(pros_no)", kKeySize,
                      0, budget);
    for (std::size_t i = 0; i < kCount; ++i) {
      // The key must be in the slot before commit() adds it with its record number, which counts
      // from 1; finish() comes after the last commit.
      std::memcpy(b.next_slot(), &keys[i * kKeySize], kKeySize);
      b.commit(static_cast<std::uint32_t>(i + 1));
    }
    b.finish();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}
// 256 MB: all in memory; 16 MB: sorted runs spilled and merged.
BENCHMARK(BM_BuildMillion)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkMillion(benchmark::State& state) {
  const fs::path target = bench_dir() / "PROSNAME.NTX";
  // The file is left by BM_BuildMillion, which is registered first; a filter that leaves it out
  // ends up here.
  if (!fs::exists(target)) {
    state.SkipWithError("run BM_BuildMillion first");
    return;
  }
  for (auto _ : state) {
    // Opened inside the loop, so opening the index is part of the time.
    zep::NtxReader r(target, "PROSNAME.NTX");
    std::size_t n = 0;
    for (bool ok = r.first(); ok; ok = r.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removed only after all benchmarks have run, since the walk reads what the build wrote.
  fs::remove_all(bench_dir());
  return 0;
}
