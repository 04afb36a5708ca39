// Walks arbitrary bytes as an index file: open, first..next to the end,
// last..prev to the start, and a seek. Damage must end in a Failure, never
// a crash or an endless walk.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/ntx.h"

namespace {

const std::string& fuzz_path() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "ntx_fuzz.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return dir + "/FUZZ.NTX";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = fuzz_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    zep::NtxReader r(path, "FUZZ.NTX");
    std::size_t steps = 0;
    for (bool ok = r.first(); ok; ok = r.next()) {
      if (r.key().size() != r.header().key_size) std::abort();
      ++steps;
    }
    for (bool ok = r.last(); ok; ok = r.prev()) ++steps;
    std::vector<std::uint8_t> key(r.header().key_size, 'M');
    if (r.seek(key, 1)) {
      r.prev();
      r.next();
      r.next();
    }
    // Every page holds at most 255 keys, each page is entered once per walk.
    if (steps > 2 * 256 * (size / 1024 + 1)) std::abort();
  } catch (const zep::Failure&) {
  }
  return 0;
}
