// zepdemo: writes the fourteen catalogue tables with sample records into a
// directory and builds their index files, so the programs can be tried at
// once. It never overwrites data it was not told to: a directory that
// already holds a table, memo or index file is refused unless --force is
// given, and --force replaces only the files of the catalogue's names.
//
//   zepdemo [--scale demo|office|max] [--force] DIR
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "platform/options.h"
#include "platform/process.h"
#include "tools/demo_data.h"

namespace {

const zep::ProgramText kText{
    "zepdemo", "[--scale demo|office|max] [--force] DIR",
    "Writes the quotation system's fourteen tables with invented sample records\n"
    "into DIR (created if needed) and builds their nineteen index files.\n"
    "  --scale NAME         demo (the default): tens to hundreds of records;\n"
    "                       office: a million prospects, about 560 MB;\n"
    "                       max: as many prospects as a 2 GB table holds,\n"
    "                       about 3.7 GB (zepindex on it needs 3.3 GB more)\n"
    "  --force              write into a directory that already holds tables,\n"
    "                       memo or index files: the files of the demo's names\n"
    "                       are replaced, all others are kept\n",
    true};

constexpr zep::OwnOption kOptions[] = {{"--scale", true}, {"--force", false}};

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: none may become standard input, output or error.
  zep::open_standard_descriptors();
  const zep::CommandLine line = zep::read_command_line(argc, argv, kText, kOptions);
  if (line.exit_status) return *line.exit_status;
  zep::DemoScale scale;
  bool force = false;
  for (const auto& [name, value] : line.options) {
    if (name == "--force") {
      force = true;
    } else if (const auto chosen = zep::demo_scale(value)) {
      scale = *chosen;
    } else {
      std::fprintf(stderr, "zepdemo: unknown scale '%.*s' (demo, office or max)\n",
                   static_cast<int>(value.size()), value.data());
      return zep::usage_error(kText);
    }
  }
  if (line.words.size() != 1 || line.words[0].empty()) return zep::usage_error(kText);
  const std::string directory(line.words[0]);

  if (!force) {
    const auto found = zep::data_files_in(directory);
    if (!found.empty()) {
      std::fprintf(
          stderr,
          "zepdemo: %s already holds table, memo or index files (%s%s); nothing written.\n"
          "Give --force to replace the demo's files there (others are kept).\n",
          directory.c_str(), found.front().c_str(),
          found.size() > 1 ? (" and " + std::to_string(found.size() - 1) + " more").c_str() : "");
      return 2;
    }
  }

  try {
    zep::make_demo_data(directory, scale, zep::local_today());
  } catch (const zep::Failure& failure) {
    std::string message = failure.text;
    if (!failure.file.empty())
      message += " " + failure.file + " (" + std::to_string(failure.os_error) + ")";
    if (!failure.cause.empty()) message += ": " + failure.cause;
    std::fprintf(stderr, "zepdemo: %s\n", message.c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zepdemo: %s\n", error.what());
    return 1;
  }
  return 0;
}
