/*
 * Sorts the arguments into options and plain words in one pass, or stops early with an exit status
 * after printing help, the version or an error. Refusals print their specific message first, then
 * take their status from usage_error. The result holds views into argv and copies no text, so
 * those strings must outlive it.
 */
#include "platform/options.h"

#include <cstdio>

#ifndef ZEP_VERSION
#error "ZEP_VERSION is set by the build"
#endif

namespace zep {

namespace {

void print_help(const ProgramText& text) {
  std::printf("usage: %s %s\n%s", text.name, text.usage, text.help);
  std::printf(
      "  -h, -?, /?, --help   show this help and end\n"
      "      --version        show the version and end\n"
      "See %s(1).\n",
      text.name);
  std::fflush(stdout);
}

bool is_help(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

}  // namespace

std::string_view program_version() { return ZEP_VERSION; }

int usage_error(const ProgramText& text) {
  std::fprintf(stderr, "usage: %s %s\nTry '%s --help' for more information.\n", text.name,
               text.usage, text.name);
  return 2;
}

CommandLine read_command_line(int argc, const char* const* argv, const ProgramText& text,
                              std::span<const OwnOption> own) {
  CommandLine line;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested first, so after "--" even "--help" or a second "--" is kept as a word.
    if (options_ended) {
      line.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (is_help(arg)) {
      print_help(text);
      line.exit_status = 0;
      return line;
    }
    if (arg == "--version") {
      std::printf("%s (zep) %s\n", text.name, ZEP_VERSION);
      std::fflush(stdout);
      line.exit_status = 0;
      return line;
    }
    if (!arg.starts_with('-')) {
      line.words.push_back(arg);
      continue;
    }
    // Without '=', find gives npos and name is the whole argument, so the size comparisons below
    // tell whether a value was attached. "--scale=office" gives a name of 7 characters out of 14,
    // with the value starting at 8; "--scale=" gives an empty value.
    const std::string_view name = arg.substr(0, arg.find('='));
    const OwnOption* option = nullptr;
    for (const OwnOption& o : own)
      if (o.name == name) option = &o;
    if (!option) {
      std::fprintf(stderr, "%s: unknown option '%.*s'\n", text.name, static_cast<int>(arg.size()),
                   arg.data());
      line.exit_status = usage_error(text);
      return line;
    }
    if (!option->takes_value) {
      if (name.size() != arg.size()) {
        std::fprintf(stderr, "%s: option '%.*s' takes no value\n", text.name,
                     static_cast<int>(name.size()), name.data());
        line.exit_status = usage_error(text);
        return line;
      }
      line.options.emplace_back(name, std::string_view{});
    } else if (name.size() != arg.size()) {
      line.options.emplace_back(name, arg.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, even "--" or "--help", and the
      // increment keeps the loop from reading it again.
      line.options.emplace_back(name, argv[++i]);
    } else {
      std::fprintf(stderr, "%s: option '%.*s' needs a value\n", text.name,
                   static_cast<int>(name.size()), name.data());
      line.exit_status = usage_error(text);
      return line;
    }
  }
  return line;
}

}  // namespace zep
