// files.h: the scratch directory every test works in, and whole-file reads
// and writes for the bytes a test checks or plants.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zep::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh, empty directory under TMPDIR (/tmp without it), removed with all
// it holds when the object goes. Its name starts with `label`.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view label = "zep-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A test fixture working in its own scratch directory, dir_, named after
// the test suite.
class ScratchTest : public ::testing::Test {
 protected:
  ScratchDir scratch_{std::string("zep-") +
                      ::testing::UnitTest::GetInstance()->current_test_suite()->name()};
  const std::filesystem::path dir_ = scratch_.path();
};

// The whole file, as a string or as Bytes (read_file<Bytes>); a file that is not
// there reads as empty.
template <class Bytes = std::string>
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  return Bytes(bytes.begin(), bytes.end());
}

// Replaces the file's contents with `bytes` (creating it); a write that
// fails throws, so a test never goes on over a file it did not plant.
void write_file(const std::filesystem::path& path, std::string_view bytes);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// What a descriptor (a pipe's read end) gives until its end; it is then closed.
std::string read_to_end(int fd);

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The number (from 1) of the first line of a source file, named from the
// top of the source tree, that holds `text`; 0 when none does. Tests name
// the line a report must give this way, so an edit above it breaks nothing.
int source_line(const std::filesystem::path& file, std::string_view text);

// The number of a process that has ended and been reaped: no process has it
// (until the numbers come round), as a killed run's leftovers are named.
pid_t dead_pid();

// Tests of what an ordinary user may do run in a child process as one: a
// root process becomes user and group 65534 (nobody) with no other groups;
// a process that is not root already is one and stays as it is. False when
// it could not change. For the child only: there is no way back.
bool become_ordinary_user();
// Gives `path` and everything under it to the user become_ordinary_user()
// makes, when we are root (so that user owns the test's files); does
// nothing otherwise.
void give_to_ordinary_user(const std::filesystem::path& path);

}  // namespace zep::test
