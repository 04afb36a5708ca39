// zepdemo: writes the fourteen catalogue tables with sample records into a
// directory and builds their index files, so the programs can be tried at
// once.
//
//   zepdemo [--scale demo|office|max] DIR
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "tools/demo_data.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zepdemo [--scale demo|office|max] DIR\n");
  return 2;
}

zep::Date today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace

int main(int argc, char** argv) {
  zep::DemoScale scale;
  std::string directory;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      const auto chosen = zep::demo_scale(argv[++i]);
      if (!chosen) {
        std::fprintf(stderr, "zepdemo: unknown scale '%s' (demo, office or max)\n", argv[i]);
        return 2;
      }
      scale = *chosen;
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (directory.empty()) {
      directory = arg;
    } else {
      return usage();
    }
  }
  if (directory.empty()) return usage();

  try {
    zep::make_demo_data(directory, scale, today());
  } catch (const zep::Failure& failure) {
    std::string message = failure.text;
    if (!failure.file.empty()) message += " " + failure.file + " (" + std::to_string(failure.os_error) + ")";
    std::fprintf(stderr, "zepdemo: %s\n", message.c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zepdemo: %s\n", error.what());
    return 1;
  }
  return 0;
}
