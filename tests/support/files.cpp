// files.cpp: scratch directories and whole-file reads and writes for tests.
#include "tests/support/files.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zep::test {

namespace fs = std::filesystem;

// Gives tests scratch directories, whole-file writes, source line lookup, and helpers for
// processes and users. Failed mkdtemp, fork, lchown and file writes throw, while source_line and
// become_ordinary_user report through their return value. The two user helpers share the 65534
// constants and have an order: files are given away while still root, since the changed process no
// longer may.
ScratchDir::ScratchDir(std::string_view label) {
  // temp_directory_path() is TMPDIR when it is set.
  std::string pattern = (fs::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  // mkdtemp writes the real name over the X's, so it needs a writable string.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw fs::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late failure such as a full disk shows in the stream state
  // only after this.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int source_line(const fs::path& file, std::string_view text) {
  std::ifstream in(fs::path(ZEP_SOURCE_DIR) / file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  return 0;
}

pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio buffers copied from the parent, which would otherwise run
  // or be flushed twice.
  if (pid == 0) ::_exit(0);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  ::waitpid(pid, nullptr, 0);
  return pid;
}

namespace {
constexpr uid_t kOrdinaryUser = 65534;
constexpr gid_t kOrdinaryGroup = 65534;
}  // namespace

bool become_ordinary_user() {
  if (::geteuid() != 0) return true;
  // Groups go first, because the right to change them is lost with the user id.
  return ::setgroups(0, nullptr) == 0 &&
         ::setresgid(kOrdinaryGroup, kOrdinaryGroup, kOrdinaryGroup) == 0 &&
         ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0;
}

void give_to_ordinary_user(const fs::path& path) {
  if (::geteuid() != 0) return;
  auto give = [](const fs::path& p) {
    // lchown changes a link itself, never the file it points to.
    if (::lchown(p.c_str(), kOrdinaryUser, kOrdinaryGroup) != 0)
      throw std::system_error(errno, std::generic_category(), "lchown " + p.string());
  };
  give(path);
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& e : fs::recursive_directory_iterator(path)) give(e.path());
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

}  // namespace zep::test
