// The command line of the three programs: help and version end at once with
// status 0 on standard output, unknown options are refused with status 2 on
// standard error, "--" ends the options, other words are handed back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/options.h"

namespace zep {
namespace {

// The usage line expected below is "usage: ", the name and the second string, with the third
// string on the line after it.
const ProgramText kText{"zeptest", "[--size N] [--quiet] WORD", "Tests the command line.\n"};
// The flag says whether the option takes a value, so a bare "--size" and "--quiet=yes" are both
// refused below.
constexpr OwnOption kOwn[] = {{"--size", true}, {"--quiet", false}};

struct Outcome {
  CommandLine line;
  std::string out, err;
};

// Puts the program name in front as argv[0], so callers list only what a user would type. The
// vector is gone on return, so callers pass string literals, which outlive any view into them.
Outcome read(std::vector<const char*> args) {
  args.insert(args.begin(), "zeptest");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o{read_command_line(static_cast<int>(args.size()), args.data(), kText, kOwn), {}, {}};
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputAndEndWithZero) {
  // "--help" before "--bogus" still gives help: the unknown option after it is not refused.
  const std::vector<std::vector<const char*>> asks = {
      {"--help"}, {"-h"}, {"-?"}, {"/?"}, {"word", "--help", "--bogus"}, {"--quiet", "/?"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args.back());
    const Outcome o = read(args);
    EXPECT_EQ(o.line.exit_status, 0);
    // rfind from position 0 matches only at the start, so more text may follow the usage.
    EXPECT_EQ(o.out.rfind("usage: zeptest [--size N] [--quiet] WORD\nTests the command line.\n", 0),
              0u)
        << o.out;
    EXPECT_NE(o.out.find("--version"), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
  const Outcome v = read({"--version"});
  EXPECT_EQ(v.line.exit_status, 0);
  EXPECT_EQ(v.out, "zeptest (zep) " + std::string(program_version()) + "\n");
  EXPECT_FALSE(program_version().empty());
  EXPECT_EQ(v.err, "");
}

TEST(CommandLine, OtherOptionsAreRefusedWithTheUsageOnStandardError) {
  // "-v" before "--help" is refused, so the first of the two decides. A lone "-" is no word, and
  // "--Size" fails because case counts.
  const std::vector<std::vector<const char*>> refused = {
      {"--bogus"},     {"-x"},     {"-"},
      {"--helpme"},    {"-help"},  {"word", "-v", "--help"},
      {"--quiet=yes"}, {"--size"}, {"--Size", "3"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args.front());
    const Outcome o = read(args);
    EXPECT_EQ(o.line.exit_status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("usage: zeptest [--size N] [--quiet] WORD\n"), std::string::npos) << o.err;
  }
}

TEST(CommandLine, OwnOptionsWordsAndTheEndOfOptions) {
  const Outcome o =
      read({"a", "--size", "3", "--quiet", "--size=-4", "b", "--", "--help", "-x", "/?"});
  EXPECT_FALSE(o.line.exit_status);
  using Option = std::pair<std::string_view, std::string_view>;
  // A value may follow as the next argument or after "=", even with a leading minus, and a
  // repeated option is kept twice, in order.
  EXPECT_EQ(o.line.options,
            (std::vector<Option>{{"--size", "3"}, {"--quiet", ""}, {"--size", "-4"}}));
  // The "--" itself is dropped, and "--help" and "/?" after it are plain words.
  EXPECT_EQ(o.line.words, (std::vector<std::string_view>{"a", "b", "--help", "-x", "/?"}));
  EXPECT_EQ(o.out + o.err, "");

  // Without options of its own a program hands back its words and nothing else.
  const char* argv[] = {"zeptest", "PROSPECT", "/x", "?"};
  // The count of 4 includes the program name. Unlike "/?", "/x" is an ordinary word.
  const CommandLine plain = read_command_line(4, argv, kText);
  EXPECT_FALSE(plain.exit_status);
  EXPECT_EQ(plain.words, (std::vector<std::string_view>{"PROSPECT", "/x", "?"}));
}

}  // namespace
}  // namespace zep
