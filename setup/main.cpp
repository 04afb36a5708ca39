// main.cpp: zepsetup's entry point: its command line, then the program.
#include "platform/options.h"
#include "setup/zepsetup.h"

namespace {

const zep::ProgramText kText{
    "zepsetup", "[-C DIR] [--help | --version]",
    "Edits the insurer control table ZEPCTRL and the voluntary excess levels\n"
    "of VOLEXCES in the current directory, and rebuilds their first index\n"
    "files on X-Exit.\n"
    "  -C, --directory=DIR  work on the tables in DIR, as if started there\n"};

constexpr zep::OwnOption kOptions[] = {zep::kDirectoryOption};

}  // namespace

int main(int argc, char** argv) {
  const zep::CommandLine line = zep::read_command_line(argc, argv, kText, kOptions);
  // A command line that already settles the outcome ends here, before the directory is changed or
  // a table opened.
  if (line.exit_status) return *line.exit_status;
  if (const auto refused = zep::enter_directory(line, kText)) return *refused;
  // ZEPSETUP needs nothing but the session, so it is passed as it is; what run_program returns
  // becomes the exit status.
  return zep::run_program("ZEPSETUP", zep::ZEPSETUP);
}
