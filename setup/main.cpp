/*
 * Starts the setup editor under run_program, unless reading the command line has already settled
 * the exit status.
 */
#include "platform/options.h"
#include "setup/zepsetup.h"

namespace {

const zep::ProgramText kText{
    "zepsetup", "[--help | --version]",
    "Edits the insurer control table ZEPCTRL and the voluntary excess levels\n"
    "of VOLEXCES in the current directory, and rebuilds their first index\n"
    "files on X-Exit.\n"
    "Words on the command line other than the options are ignored.\n"};

}  // namespace

int main(int argc, char** argv) {
  const zep::CommandLine line = zep::read_command_line(argc, argv, kText);
  // A status of 0 still counts as present, so it returns before the editor starts.
  if (line.exit_status) return *line.exit_status;
  return zep::run_program("ZEPSETUP", zep::ZEPSETUP);
}
