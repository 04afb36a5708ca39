#include "platform/options.h"
#include "reindex/zepindex.h"

namespace {

const zep::ProgramText kText{
    "zepindex", "[-C DIR] [--help | --version]",
    "Packs the prospect table (its deleted records are gone for good) and\n"
    "rebuilds the nineteen index files of the fourteen tables in the current\n"
    "directory. Run it while the quotation system is not in use.\n"
    "  -C, --directory=DIR  work on the tables in DIR, as if started there\n"};

constexpr zep::OwnOption kOptions[] = {zep::kDirectoryOption};

}  // namespace

int main(int argc, char** argv) {
  const zep::CommandLine line = zep::read_command_line(argc, argv, kText, kOptions);
  if (line.exit_status) return *line.exit_status;
  if (const auto refused = zep::enter_directory(line, kText)) return *refused;
  return zep::run_program("ZEPINDEX", zep::ZEPINDEX);
}
