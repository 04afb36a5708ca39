// The command line of the three programs: help and version end at once with
// status 0 on standard output, unknown options are refused with status 2 on
// standard error, "--" ends the options, other words are handed back to a
// program that takes them and refused by one that does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/options.h"

namespace zep {
namespace {

// The closing true lets the program take words of its own; no_words further down leaves it out,
// and there the same kind of word is refused.
const ProgramText kText{"zeptest", "[--size N] [--quiet] WORD", "Tests the command line.\n", true};
// The flag says whether an option takes a value: "--size" needs one, so it is refused when it
// comes last, while "--quiet" must stand bare, so "--quiet=yes" is refused.
constexpr OwnOption kOwn[] = {{"--size", true}, {"--quiet", false}, kDirectoryOption};

struct Outcome {
  CommandLine line;
  std::string out, err;
};

Outcome read(std::vector<const char*> args) {
  // The callers list only what follows the program name, so it is put in front here. The vector
  // has no closing null pointer as the argv of main does, so the count passed on is the only
  // bound.
  args.insert(args.begin(), "zeptest");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captures must already run when this initializer calls the parser; out and err start empty
  // and are filled once it has returned.
  Outcome o{read_command_line(static_cast<int>(args.size()), args.data(), kText, kOwn), {}, {}};
  // Fetching the text also ends the capture. GoogleTest allows one capture per stream at a time,
  // so both must be fetched before the next read.
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputAndEndWithZero) {
  // Help wins over a bad option that comes after it, as in "word --help --bogus". The order
  // matters: "word -v --help" in the next test is refused, because "-v" is met first.
  const std::vector<std::vector<const char*>> asks = {
      {"--help"}, {"-h"}, {"-?"}, {"/?"}, {"word", "--help", "--bogus"}, {"--quiet", "/?"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args.back());
    const Outcome o = read(args);
    EXPECT_EQ(o.line.exit_status, 0);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(o.out.rfind("usage: zeptest [--size N] [--quiet] WORD\nTests the command line.\n", 0),
              0u)
        << o.out;
    EXPECT_NE(o.out.find("--version"), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
  const Outcome v = read({"--version"});
  EXPECT_EQ(v.line.exit_status, 0);
  // Takes the first line with its newline. Without a newline, npos + 1 wraps to 0, the piece is
  // empty and the comparison fails.
  EXPECT_EQ(v.out.substr(0, v.out.find('\n') + 1),
            "zeptest (zep) " + std::string(program_version()) + "\n");
  EXPECT_NE(v.out.find("\nCopyright (C) "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("\nLicense MIT"), std::string::npos) << v.out;
  EXPECT_FALSE(program_version().empty());
  EXPECT_EQ(v.err, "");
}

TEST(CommandLine, OtherOptionsAreRefusedWithTheUsageOnStandardError) {
  // Near misses count as unknown: names must match whole and in case. "--size" and "-C" fail for
  // want of a value, and a directory given twice is refused even when the two spellings differ.
  const std::vector<std::vector<const char*>> refused = {{"--bogus"},
                                                         {"-x"},
                                                         {"-"},
                                                         {"--helpme"},
                                                         {"-help"},
                                                         {"word", "-v", "--help"},
                                                         {"--quiet=yes"},
                                                         {"--size"},
                                                         {"--Size", "3"},
                                                         {"-C"},
                                                         {"-C", "a", "--directory=b"},
                                                         {"--directory", "a", "-Cb"},
                                                         {"-Dx"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args.front());
    const Outcome o = read(args);
    EXPECT_EQ(o.line.exit_status, 2);
    EXPECT_EQ(o.out, "");
    // Searched for rather than expected at the start, since a line with the reason can come before
    // the usage.
    EXPECT_NE(o.err.find("usage: zeptest [--size N] [--quiet] WORD\n"), std::string::npos) << o.err;
  }
}

TEST(CommandLine, OwnOptionsWordsAndTheEndOfOptions) {
  const Outcome o =
      read({"a", "--size", "3", "--quiet", "--size=-4", "b", "--", "--help", "-x", "/?"});
  EXPECT_FALSE(o.line.exit_status);
  using Option = std::pair<std::string_view, std::string_view>;
  // A repeated "--size" keeps both entries in the order given, and an option without a value is
  // paired with an empty one. "3" is used up as a value and so is missing from the words below.
  EXPECT_EQ(o.line.options,
            (std::vector<Option>{{"--size", "3"}, {"--quiet", ""}, {"--size", "-4"}}));
  // The "--" itself is dropped, and what follows it is a plain word, even "--help" and "/?".
  EXPECT_EQ(o.line.words, (std::vector<std::string_view>{"a", "b", "--help", "-x", "/?"}));
  EXPECT_EQ(o.out + o.err, "");

  // Without options of its own a program hands back its words and nothing else.
  const char* argv[] = {"zeptest", "PROSPECT", "/x", "?"};
  const CommandLine plain = read_command_line(4, argv, kText);
  EXPECT_FALSE(plain.exit_status);
  // Only the exact "/?" asks for help; "/x" and a lone "?" are ordinary words.
  EXPECT_EQ(plain.words, (std::vector<std::string_view>{"PROSPECT", "/x", "?"}));
}

TEST(CommandLine, TheDirectoryInEachSpelling) {
  const std::vector<std::vector<const char*>> spellings = {
      {"-C", "../quote"}, {"-C../quote"}, {"--directory=../quote"}, {"--directory", "../quote"}};
  for (const auto& args : spellings) {
    SCOPED_TRACE(args.front());
    const Outcome o = read(args);
    EXPECT_FALSE(o.line.exit_status);
    // The value is found under the long name even when the short "-C" was typed, joined or apart.
    EXPECT_EQ(o.line.value_of("--directory"), "../quote");
    EXPECT_TRUE(o.line.words.empty());
  }
}

// A program without words of its own refuses every stray word, after "--"
// too, so that "zepindex help" never starts a run; help still wins.
TEST(CommandLine, StrayWordsAreRefusedByAProgramWithoutWords) {
  const ProgramText no_words{"zepindex", "[-C DIR]", "Packs and rebuilds.\n"};
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* err;
  };
  // Options are judged before stray words: "foo /?" still gives help, and "foo --bogus" complains
  // of the option although "foo" comes first. Of several stray words the first is named: in "-C d
  // foo bar", "d" is the directory, so that is "foo".
  const Case cases[] = {
      {{"help"}, 2, "zepindex: unexpected argument 'help'\nusage: zepindex [-C DIR]\n"},
      {{"../quote"}, 2, "zepindex: unexpected argument '../quote'\n"},
      {{"--", "foo"}, 2, "zepindex: unexpected argument 'foo'\n"},
      {{"--", "--help"}, 2, "zepindex: unexpected argument '--help'\n"},
      {{"-C", "d", "foo", "bar"}, 2, "zepindex: unexpected argument 'foo'\n"},
      {{"foo", "/?"}, 0, ""},
      {{"foo", "--bogus"}, 2, "zepindex: unknown option '--bogus'\n"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    SCOPED_TRACE(args.back());
    args.insert(args.begin(), "zepindex");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const CommandLine line =
        read_command_line(static_cast<int>(args.size()), args.data(), no_words, kOwn);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.exit_status, c.status);
    // Compares only as many characters as the row gives, so a row may stop after the reason and
    // leave out the usage, which the first row spells out.
    EXPECT_EQ(err.substr(0, std::string(c.err).size()), c.err);
    EXPECT_TRUE(line.words.empty());
  }
}

}  // namespace
}  // namespace zep
