// zepsetup through the headless back end, on big control tables:
//   Startup: from the start of the program to its first complete frame (the
//            company panel and the menu, waiting for a key), 10,000 insurers.
//   Find:    from the Enter that ends the find box to the next menu (search,
//            bell or move, panel redrawn), 100,000 insurers, in the order of
//            index ZEPCTRL. "miss" names no insurer and "last" the one last
//            in that order, so both walk the whole table.
//   Exit:    from the X at the menu to the end of the program (index ZEPCTRL
//            built again on 10,000 insurers, then VOLEXCES, each synced and
//            renamed in), 10,000 insurers.
//   build/bench/setup_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "platform/headless.h"
#include "platform/program.h"
#include "platform/table.h"
#include "setup/zepsetup.h"
#include "tools/demo_data.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const zep::Date kToday{2026, 12, 22};
constexpr const char* kNameWords[] = {"NORTHERN", "ALBION",  "MERCIA",
                                      "WESSEX",   "PENNINE", "SEVERN"};

std::string company_number(long i) {  // four base-36 digits
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s(4, '0');
  for (int k = 3; k >= 0; --k, i /= 36) s[static_cast<std::size_t>(k)] = kDigits[i % 36];
  return s;
}

std::string company_name(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "%s %06ld MUTUAL", kNameWords[i % 6], i);
  return name;
}

// A control table of `insurers` in a physical order unlike company-number
// order, the first five in that order inactive, with index ZEPCTRL built;
// and the excess table. Made once per size.
std::map<long, fs::path> made;

const fs::path& control_dir(long insurers) {
  auto it = made.find(insurers);
  if (it != made.end()) return it->second;
  char pattern[] = "/tmp/zep-setup-bench-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  const fs::path dir = pattern;
  zep::TableWriter writer(dir, "ZEPCTRL", zep::demo_fields("ZEPCTRL"));
  for (long k = 0; k < insurers; ++k) {
    const long i = (k * 7919) % insurers;  // 7919 is prime: a permutation
    writer.add({zep::Value::character(company_number(i)), zep::Value::character(company_name(i)),
                zep::Value::boolean(i >= 5), zep::Value::date("20270115"),
                zep::Value::boolean(i % 3 == 0), zep::Value::boolean(i % 2 == 0),
                zep::Value::character("A1"), zep::Value::character("01234 567890")});
  }
  writer.finish();
  zep::write_demo_table(dir, "VOLEXCES", zep::DemoScale{}, kToday);
  zep::Variables vars;
  zep::Table table(vars, dir);
  table.use("ZEPCTRL");
  table.index_on("cvcoy", "ZEPCTRL");
  table.close_all();
  return made.emplace(insurers, dir).first->second;
}

char at(const zep::HeadlessBackend& backend, int row, int col) {
  return static_cast<char>(backend.shown()[static_cast<std::size_t>(row * zep::kCols + col)].ch);
}

int run_setup(zep::HeadlessBackend& backend, const fs::path& dir) {
  return zep::run_program("ZEPSETUP", zep::ZEPSETUP, backend, dir, [] { return kToday; });
}

void Startup(benchmark::State& state) {
  const fs::path& dir = control_dir(state.range(0));
  for (auto _ : state) {
    zep::HeadlessBackend backend;
    Clock::time_point first_frame{};
    bool complete = false;
    backend.on_key_wait = [&](const zep::Grid&) {
      if (first_frame != Clock::time_point{}) return;
      first_frame = Clock::now();
      complete = at(backend, 7, 10) == 'C' && at(backend, 14, 57) == 'X';
    };
    const Clock::time_point start = Clock::now();
    run_setup(backend, dir);  // no keys: ends at the first key wait
    if (!complete) {
      state.SkipWithError("the first frame is not the company panel and menu");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(first_frame - start).count());
  }
}
BENCHMARK(Startup)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void Find(benchmark::State& state, bool miss) {
  const long insurers = state.range(0);
  const fs::path& dir = control_dir(insurers);
  // The company number last in index order is the largest one made.
  const std::string wanted = miss ? "NOBODY" : company_name(insurers - 1);
  for (auto _ : state) {
    zep::HeadlessBackend backend;
    backend.type("F");
    backend.type(wanted);
    backend.push(zep::KeyCode::enter);
    const int enter_wait = 2 + static_cast<int>(wanted.size());  // key waits before the Enter
    int waits = 0;
    Clock::time_point enter{}, menu{};
    backend.on_key_wait = [&](const zep::Grid&) {
      ++waits;
      if (waits == enter_wait) enter = Clock::now();
      if (waits == enter_wait + 1) menu = Clock::now();
    };
    run_setup(backend, dir);
    const bool moved = at(backend, 8, 41) == wanted[0];
    if (menu == Clock::time_point{} || backend.bells() != (miss ? 1 : 0) || moved == miss) {
      state.SkipWithError("the find did not end as expected");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(menu - enter).count());
  }
}
BENCHMARK_CAPTURE(Find, miss, true)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Find, last, false)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void Exit(benchmark::State& state) {
  const fs::path& dir = control_dir(state.range(0));
  const fs::path index = dir / "ZEPCTRL.NTX";
  for (auto _ : state) {
    std::error_code ignored;
    const auto before = fs::last_write_time(index, ignored);
    zep::HeadlessBackend backend;
    backend.type("X");
    Clock::time_point menu{};
    backend.on_key_wait = [&](const zep::Grid&) {
      if (menu == Clock::time_point{}) menu = Clock::now();
    };
    const int status = run_setup(backend, dir);
    const Clock::time_point end = Clock::now();
    std::error_code ec;
    const auto after = fs::last_write_time(index, ec);
    if (status != 0 || menu == Clock::time_point{} || backend.keys_left() || ec ||
        after == before) {
      state.SkipWithError("X-Exit did not end the program with ZEPCTRL.NTX built again");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - menu).count());
  }
}
BENCHMARK(Exit)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  for (const auto& [size, dir] : made) fs::remove_all(dir, ignored);
  return 0;
}
