/*
 * Reads the command line first and starts the reindex under run_program only when that leaves no
 * exit status.
 */
#include "platform/options.h"
#include "reindex/zepindex.h"

namespace {

const zep::ProgramText kText{
    "zepindex", "[--help | --version]",
    "Packs the prospect table (its deleted records are gone for good) and\n"
    "rebuilds the nineteen index files of the fourteen tables in the current\n"
    "directory. Run it while the quotation system is not in use.\n"
    "Words on the command line other than the options are ignored.\n"};

}  // namespace

int main(int argc, char** argv) {
  const zep::CommandLine line = zep::read_command_line(argc, argv, kText);
  // Tests that a status is present, not its value, so 0 also ends here.
  if (line.exit_status) return *line.exit_status;
  return zep::run_program("ZEPINDEX", zep::ZEPINDEX);
}
