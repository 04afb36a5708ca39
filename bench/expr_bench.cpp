// Key building speed: an index build calls key() once per record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/dbf.h"
#include "platform/expr.h"

namespace {

struct Fixture {
  zep::Schema schema;
  zep::Variables vars;
  std::vector<std::uint8_t> record;

  Fixture()
      : schema(zep::make_schema({{"MANUFACT", 'C', 10, 0},
                                 {"MODEL", 'C', 20, 0},
                                 {"DESC", 'C', 10, 0},
                                 {"PROS_NO", 'C', 6, 0},
                                 {"PROS_TYPE", 'C', 1, 0},
                                 {"PROS_DET", 'C', 240, 0},
                                 {"AMOUNT", 'N', 8, 2}})) {
    // The end of the last field gives the record size, so the buffer covers every field wherever
    // make_schema puts the first one. Blanks pad whatever the copies below leave unfilled.
    record.assign(schema.back().offset + schema.back().length, ' ');
    // One copy fills three adjacent fields, 10 + 20 + 10 = 40 bytes, each part padded to its
    // field's width; changing a width above means changing this text too.
    std::memcpy(record.data() + schema[0].offset, "FORD      MONDEO 2.0 GLX      ESTATE    ", 40);
    std::memcpy(record.data() + schema[3].offset, "004711P", 7);
    // substr() counts from 1, so its position 228 is byte 227 of the field. The lower-case letters
    // give upper() something to change.
    std::memcpy(record.data() + schema[5].offset + 227, "smith, j.b.x", 12);
    std::memcpy(record.data() + schema[6].offset, " -123.45", 8);
  }
};

void run(benchmark::State& state, const char* text) {
  Fixture f;
  zep::Expression e = zep::Expression::compile(text, f.schema, f.vars);
  std::vector<std::uint8_t> out(e.key_size());
  // Compilation and the buffer's allocation stay ahead of the loop, so only key() is timed; the
  // two calls after it stop the compiler from dropping the writes to out.
  for (auto _ : state) {
    e.key(f.record, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The 40-byte concatenated key of the vehicle description table.
void BM_KeyConcatenated40(benchmark::State& state) { run(state, "manufact+model+desc"); }
void BM_KeyPlainField(benchmark::State& state) { run(state, "model"); }
void BM_KeyNameOfProspect(benchmark::State& state) {
  run(state, "pros_type+upper(substr(pros_det,228,12))+descend(pros_no)");
}
void BM_KeyNumeric(benchmark::State& state) { run(state, "amount"); }

}  // namespace

BENCHMARK(BM_KeyConcatenated40);
BENCHMARK(BM_KeyPlainField);
BENCHMARK(BM_KeyNameOfProspect);
BENCHMARK(BM_KeyNumeric);

BENCHMARK_MAIN();
