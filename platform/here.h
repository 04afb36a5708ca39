// here.h: where a platform call was made from. Every public platform call
// takes a Here defaulted at the call site, so a failure report can name the
// program line that made it.
//
// std::source_location where the standard library provides it; otherwise
// (clang 14 with libstdc++ 12, whose header needs a builtin clang 14 lacks)
// a stand-in of the same shape built on the older location builtins, which
// both compilers evaluate at the call site when used as default arguments.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace zep {
using Here = std::source_location;
}  // namespace zep
#else
#include <cstdint>

namespace zep {
class Here {
 public:
  static constexpr Here current(const char* file = __builtin_FILE(),
                                const char* function = __builtin_FUNCTION(),
                                std::uint_least32_t line = __builtin_LINE()) noexcept {
    Here here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    return here;
  }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
}  // namespace zep
#endif
