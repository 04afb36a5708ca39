// options.h: the command line of the three programs, read before anything
// else is done, so that asking for help or mistyping an option never touches
// a file.
//
// Every program knows --help, -h, -? and /? (the last is the DOS habit of
// the quotation system's users), which print its help to standard output,
// and --version; each ends the program at once, with status 0, or with 1
// and "NAME: write error: REASON" on standard error when standard output
// cannot take it. Any other argument beginning with "-" that is not one of
// the program's own options is refused: the usage line on standard error
// and status 2. "--" ends the options; the words that are not options are
// handed back to a program that takes words, and refused by one that does
// not ("NAME: unexpected argument 'WORD'", the usage, status 2), so that a
// mistyped argument never starts a run.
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
  const char* name;          // "zepindex"
  const char* usage;         // what follows the name in the usage line: "[--help | --version]"
  const char* help;          // the help after the usage line, ending in a newline
  bool takes_words = false;  // words that are not options are the program's (zepdemo's DIR)
};

struct OwnOption {
  std::string_view name;  // "--scale"
  bool takes_value;       // "--scale office" or "--scale=office"
  // A one-letter spelling, "-C": "-C DIR" or "-CDIR"; reported under `name`.
  std::string_view short_name = {};
  // Given at most once; a second time is a usage error.
  bool once = false;
};

// The data directory, as both programs take it: -C DIR, -CDIR,
// --directory=DIR or --directory DIR, once.
constexpr OwnOption kDirectoryOption{"--directory", true, "-C", true};

struct CommandLine {
  // Set when the program must end at once with this status: 0 after help or
  // the version, 1 when they could not be written, 2 after a refused
  // argument (already reported).
  std::optional<int> exit_status;
  // The program's own options, in the order given, with their values.
  std::vector<std::pair<std::string_view, std::string_view>> options;
  // The other words, in order (only for a program that takes words).
  std::vector<std::string_view> words;

  // The value of an option given once, if it was given.
  std::optional<std::string_view> value_of(std::string_view name) const;
  bool has(std::string_view name) const { return value_of(name).has_value(); }
};

// Reads argv[1..argc-1] from left to right; the first help, version or
// refused option decides, and a stray word is refused after that. Writes
// only to standard output or error.
CommandLine read_command_line(int argc, const char* const* argv, const ProgramText& text,
                              std::span<const OwnOption> own = {});

// Writes "usage: NAME USAGE" and a pointer to --help on standard error and
// gives 2, for a program's own checks of its words and option values.
int usage_error(const ProgramText& text);

// Flushes standard output; when that, or anything written before, failed:
// "NAME: write error: REASON" on standard error and false.
bool flush_standard_output(const char* program);

// Makes the directory of --directory the current one, as if the program
// had been started there. Nothing (and nothing changed) when it was not
// given; 1 after "NAME: cannot use DIR: REASON" when it cannot be used.
std::optional<int> enter_directory(const CommandLine& line, const ProgramText& text);

}  // namespace zep
