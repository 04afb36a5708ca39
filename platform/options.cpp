// options.cpp: reading the programs' command line.
#include "platform/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef ZEP_VERSION
#error "ZEP_VERSION is set by the build"
#endif

namespace zep {

namespace {

// Turns argv into a CommandLine, or into a finished answer: text on standard output or error plus
// an exit status. read_command_line walks the arguments once and returns as soon as help, the
// version or a refused option sets exit_status, so a caller has to look at that before using
// options or words. Refusals go through usage_error and give 2; a failed flush gives 1.
// enter_directory acts on the parsed result afterwards. Names and values are views, so argv and
// the option table must outlive the CommandLine.
void print_help(const ProgramText& text) {
  std::printf("usage: %s %s\n%s", text.name, text.usage, text.help);
  std::printf(
      "  -h, -?, /?, --help   show this help and end\n"
      "      --version        show the version and end\n"
      "See %s(1).\n",
      text.name);
}

void print_version(const ProgramText& text) {
  std::printf(
      "%s (zep) %s\n"
      "Copyright (C) 2026 the zepindex and zepsetup authors.\n"
      "License MIT: <https://opensource.org/license/mit>.\n"
      "This is free software: you are free to change and redistribute it.\n"
      "There is NO WARRANTY, to the extent permitted by law.\n",
      text.name, ZEP_VERSION);
}

bool is_help(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

int refuse(const ProgramText& text, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", text.name, message.c_str());
  return usage_error(text);
}

}  // namespace

std::string_view program_version() { return ZEP_VERSION; }

std::optional<std::string_view> CommandLine::value_of(std::string_view name) const {
  // The first match wins, so for a repeatable option later values are found only by walking
  // options.
  for (const auto& [option, value] : options)
    if (option == name) return value;
  return std::nullopt;
}

int usage_error(const ProgramText& text) {
  std::fprintf(stderr, "usage: %s %s\nTry '%s --help' for more information.\n", text.name,
               text.usage, text.name);
  return 2;
}

bool flush_standard_output(const char* program) {
  // Cleared first because ferror may report an earlier failed write while this fflush succeeds;
  // errno then stays 0 and the line is printed without a reason.
  errno = 0;
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return true;
  const int err = errno;
  std::fprintf(stderr, "%s: write error%s%s\n", program, err ? ": " : "",
               err ? std::strerror(err) : "");
  // Drops the sticky error mark, so a later call doesn't report the same failure again.
  std::clearerr(stdout);
  return false;
}

CommandLine read_command_line(int argc, const char* const* argv, const ProgramText& text,
                              std::span<const OwnOption> own) {
  CommandLine line;
  std::vector<std::string_view> words;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "/?" lacks the leading dash, hence the extra is_help test. After "--" even "--help" is a
    // word.
    if (options_ended || (!arg.starts_with('-') && !is_help(arg))) {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (is_help(arg) || arg == "--version") {
      if (arg == "--version") print_version(text);
      else print_help(text);
      line.exit_status = flush_standard_output(text.name) ? 0 : 1;
      return line;
    }
    // "--name", "--name=value", or a short spelling: "-C", "-CDIR".
    const OwnOption* option = nullptr;
    std::string_view name, value;
    bool has_value = false;
    for (const OwnOption& o : own) {
      if (!arg.starts_with("--") && !o.short_name.empty() && arg.starts_with(o.short_name)) {
        option = &o;
        name = o.short_name;
        if (arg.size() > name.size()) {
          value = arg.substr(name.size());
          has_value = true;
        }
        break;
      }
      // Without "=", find gives npos and the whole argument is compared; names must match in full,
      // so no abbreviations.
      if (arg.starts_with("--") && arg.substr(0, arg.find('=')) == o.name) {
        option = &o;
        name = o.name;
        if (arg.size() > name.size()) {
          // "--scale=office": the name has 7 characters, so the value starts at 8. "--scale="
          // gives an empty value that still counts as given.
          value = arg.substr(name.size() + 1);
          has_value = true;
        }
        break;
      }
    }
    if (!option) {
      line.exit_status = refuse(text, "unknown option '" + std::string(arg) + "'");
      return line;
    }
    if (!option->takes_value && has_value) {
      line.exit_status = refuse(text, "option '" + std::string(name) + "' takes no value");
      return line;
    }
    if (option->takes_value && !has_value) {
      if (i + 1 >= argc) {
        line.exit_status = refuse(text, "option '" + std::string(name) + "' needs a value");
        return line;
      }
      // Takes the next argument whatever it looks like, even "--help" or "--", and steps past it.
      value = argv[++i];
    }
    // Works across spellings because entries are stored under the long name: "-C a --directory=b"
    // is refused.
    if (option->once && line.has(option->name)) {
      line.exit_status = refuse(text, "option '" + std::string(name) + "' given twice");
      return line;
    }
    line.options.emplace_back(option->name, value);
  }
  // Checked only after the loop, so "stray --help" still prints the help and ends with 0.
  if (!text.takes_words && !words.empty()) {
    line.exit_status = refuse(text, "unexpected argument '" + std::string(words.front()) + "'");
    return line;
  }
  line.words = std::move(words);
  return line;
}

std::optional<int> enter_directory(const CommandLine& line, const ProgramText& text) {
  const std::optional<std::string_view> directory = line.value_of(kDirectoryOption.name);
  if (!directory) return std::nullopt;
  const std::string path(*directory);
  if (!path.empty() && ::chdir(path.c_str()) == 0) return std::nullopt;
  // chdir isn't called for an empty path, so errno would be stale; otherwise it is saved before
  // fprintf can change it.
  const int err = path.empty() ? ENOENT : errno;
  std::fprintf(stderr, "%s: cannot use %s: %s\n", text.name, path.c_str(), std::strerror(err));
  return 1;
}

}  // namespace zep
