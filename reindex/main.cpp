#include <cstdio>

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
  if (const auto refused = zep::enter_directory(line, kText)) return *refused;
  if (line.has("--check")) return zep::check_catalogue();
  return zep::run_program("ZEPINDEX", zep::ZEPINDEX);
}
