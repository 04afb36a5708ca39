// fault_tool: small jobs for the fault scripts, each run as its own process
// so a script can kill it or fill its disk (tests/shim/fault_shim.cpp).
//
//   fault_tool prospects DIR N     writes a PROSPECT table of N demo records
//                                  (one in twenty deleted) with its memo file
//   fault_tool pack DIR            packs PROSPECT in DIR, without a terminal
//   fault_tool setup DIR KEYS      runs zepsetup in DIR on a scripted
//                                  keyboard: KEYS typed (a carriage return
//                                  is Enter), then nothing more (a further
//                                  key wait ends the program)
//   fault_tool index DIR KEYS      runs zepindex in DIR the same way
//
// On the scripted keyboard, row 0 of the screen is printed on standard output
// at every key wait, so a script sees the prompts the user would answer, and
// under the fault shim each key wait is marked "key K" in its log and
// journal (K counts from 0: the key about to be read), so a script knows
// which file events came after the program was back at a given key wait.
//
// The exit status is the program's (0 normal end, 1 after a failure report).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/headless.h"
#include "platform/program.h"
#include "reindex/zepindex.h"
#include "setup/zepsetup.h"
#include "tools/demo_data.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fault_tool prospects DIR N | pack DIR | setup|index DIR KEYS\n");
  return 2;
}

int scripted(const char* procedure, void (*program)(zep::Session&), const std::string& dir,
             const char* keys) {
  zep::HeadlessBackend keyboard;
  for (const char* k = keys; *k != '\0'; ++k) {
    if (*k == '\r') keyboard.push(zep::KeyCode::enter);
    else keyboard.type(std::string(1, *k));
  }
  using MarkFn = void (*)(const char*);
  const auto mark = reinterpret_cast<MarkFn>(::dlsym(RTLD_DEFAULT, "zep_fault_mark"));
  keyboard.on_key_wait = [mark, waits = 0](const zep::Grid& grid) mutable {
    if (mark != nullptr) mark(("key " + std::to_string(waits++)).c_str());
    std::string row;
    for (int col = 0; col < zep::kCols; ++col) row += static_cast<char>(grid[col].ch);
    std::printf("%s\n", row.c_str());
    std::fflush(stdout);
  };
  return zep::run_program(procedure, program, keyboard, dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string job = argv[1];
  const std::string dir = argv[2];
  if (job == "prospects" && argc == 4) {
    zep::DemoScale scale;
    scale.prospects = std::atol(argv[3]);
    zep::write_demo_table(dir, "PROSPECT", scale, zep::Date{2026, 12, 22});
    return 0;
  }
  if (job == "pack" && argc == 3) {
    if (::chdir(dir.c_str()) != 0) return 2;
    return zep::run_program("PACKONLY", [](zep::Session& s) {
      s.table.use("PROSPECT");
      s.table.pack();
      s.table.close_all();
    });
  }
  if (job == "setup" && argc == 4) return scripted("ZEPSETUP", zep::ZEPSETUP, dir, argv[3]);
  if (job == "index" && argc == 4) return scripted("ZEPINDEX", zep::ZEPINDEX, dir, argv[3]);
  return usage();
}
