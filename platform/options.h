// options.h: the command line of the three programs, read before anything
// else is done, so that asking for help or mistyping an option never touches
// a file.
//
// Every program knows --help, -h, -? and /? (the last is the DOS habit of
// the quotation system's users), which print its help to standard output,
// and --version; each ends the program with status 0 at once. Any other
// argument beginning with "-" that is not one of the program's own options
// is refused: the usage line on standard error and status 2. "--" ends the
// options; the words that are not options are handed back to the program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zep {

// The version of the build (the CMake project's), e.g. "1.0.0".
std::string_view program_version();

struct ProgramText {
  const char* name;   // "zepindex"
  const char* usage;  // what follows the name in the usage line: "[--help | --version]"
  const char* help;   // the help after the usage line, ending in a newline
};

struct OwnOption {
  std::string_view name;  // "--scale"
  bool takes_value;       // "--scale office" or "--scale=office"
};

struct CommandLine {
  // Set when the program must end at once with this status: 0 after help or
  // the version, 2 after a refused argument (already reported).
  std::optional<int> exit_status;
  // The program's own options, in the order given, with their values.
  std::vector<std::pair<std::string_view, std::string_view>> options;
  // The other words, in order.
  std::vector<std::string_view> words;
};

// Reads argv[1..argc-1] from left to right; the first help, version or
// refused argument decides. Writes only to standard output or error.
CommandLine read_command_line(int argc, const char* const* argv, const ProgramText& text,
                              std::span<const OwnOption> own = {});

// Writes "usage: NAME USAGE" and a pointer to --help on standard error and
// gives 2, for a program's own checks of its words and option values.
int usage_error(const ProgramText& text);

}  // namespace zep
