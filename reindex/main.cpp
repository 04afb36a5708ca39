// main.cpp: zepindex's entry point: its command line, then the program.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/options.h"
#include "reindex/zepindex.h"

namespace {

const zep::ProgramText kText{
    "zepindex", "[-C DIR] [--check | -v] [--help | --version]",
    "Packs the prospect table (its deleted records are gone for good) and\n"
    "rebuilds the nineteen index files of the fourteen tables in the current\n"
    "directory. Run it while the quotation system is not in use.\n"
    "  -C, --directory=DIR  work on the tables in DIR, as if started there\n"
    "      --check          change nothing: report what is missing, damaged,\n"
    "                       stale or held, and the deleted prospects a pack\n"
    "                       would remove; status 1 when anything is wrong\n"
    "  -v, --verbose        a line per table as it is done, and a total\n"};

// main asks for these by their long names, so a spelling changed here must change in the has()
// calls too.
constexpr zep::OwnOption kOptions[] = {
    zep::kDirectoryOption, {"--check", false, {}, false}, {"--verbose", false, "-v", false}};

}  // namespace

int main(int argc, char** argv) {
  const zep::CommandLine line = zep::read_command_line(argc, argv, kText, kOptions);
  if (line.exit_status) return *line.exit_status;
  if (line.has("--check") && line.has("--verbose")) {
    std::fprintf(stderr, "zepindex: --check and --verbose do not go together\n");
    return zep::usage_error(kText);
  }
  // Comes before both the check and the rebuild, because each works on the tables of the current
  // directory.
  if (const auto refused = zep::enter_directory(line, kText)) return *refused;
  // Returns before a session is started, so a check never reaches the pack or the index writing
  // below.
  if (line.has("--check")) return zep::check_catalogue();

  // Declared outside the session's callback so that it outlives a failed run: stopped_line reads
  // from it how far the run came.
  zep::RunLog log;
  // On the terminal the lines wait until the screen is given back.
  const bool held_back = isatty(STDOUT_FILENO);
  std::vector<std::string> lines;
  bool written = true;
  // Without --verbose the function stays empty, and rebuild_catalogue tests for that before it
  // puts a line together.
  if (line.has("--verbose"))
    log.line = [&](const std::string& text) {
      if (held_back) return lines.push_back(text);
      std::printf("%s\n", text.c_str());
      // The flush stands first so that it still runs after an earlier one has failed; the && keeps
      // that failure on record.
      written = zep::flush_standard_output(kText.name) && written;
    };
  int status = zep::run_program(
      "ZEPINDEX", [&](zep::Session& session) { zep::rebuild_catalogue(session, log); });
  // Printed whatever the status, so a run that stopped half way still lists the tables it
  // finished.
  for (const std::string& text : lines) std::printf("%s\n", text.c_str());
  if (!lines.empty()) written = zep::flush_standard_output(kText.name) && written;
  if (status != 0) std::fprintf(stderr, "%s\n", zep::stopped_line(log).c_str());
  // Lost output turns only a successful run into status 1; a failed run keeps its own status.
  if (!written && status == 0) status = 1;
  return status;
}
