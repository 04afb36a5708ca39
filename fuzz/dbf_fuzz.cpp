// Uses arbitrary bytes as a table file: open, walk both ways, read every
// field, locate, replace, index and pack. A damaged file must end in a
// Failure, never a crash, a hang or a read outside the data.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/failure.h"
#include "platform/table.h"

namespace {

const std::filesystem::path& fuzz_dir() {
  static const std::filesystem::path dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "dbf_fuzz.XXXXXX").string();
    if (::mkdtemp(d.data()) == nullptr) std::abort();
    return std::filesystem::path(d);
  }();
  return dir;
}

void read_fields(zep::Table& t) {
  for (const zep::Field& f : t.schema()) t.get(f.name);
  t.deleted();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& dir = fuzz_dir();
  const std::string path = (dir / "FUZZ.DBF").string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  zep::Variables vars;
  zep::Table t(vars, dir);
  try {
    t.use("FUZZ");
    if (!t.is_open()) std::abort();  // nobody else holds it
    const long count = t.record_count();
    long steps = 0;
    for (t.go_top(); !t.eof(); t.skip()) {
      read_fields(t);
      if (++steps > count) std::abort();
    }
    read_fields(t);
    for (t.go_bottom(); !t.bof() && !t.eof(); t.skip(-1)) {
      read_fields(t);
      if (--steps < 0) std::abort();
    }
    t.go_to(count / 2 + 1);
    read_fields(t);
    t.locate("1=2");
    if (t.found() || !t.eof()) std::abort();
    const zep::Schema& fields = t.schema();
    if (!fields.empty()) {
      const zep::Field& first = fields.front();
      t.go_top();
      if (!t.eof()) t.replace(first.name, zep::blank_value(first));
      if (first.type == 'C' || first.type == 'N') {
        t.index_on(zep::upper_name(first.name), "FUZZ");
        long walked = 0;
        for (t.go_top(); !t.eof(); t.skip()) ++walked;
        if (walked != count) std::abort();
      }
    }
    t.pack();
    t.close();
  } catch (const zep::Failure&) {
  }
  return 0;
}
