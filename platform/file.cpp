// file.cpp: opening, reading, writing, syncing and replacing files. Every
// descriptor of a table, memo, index or temporary is opened here; the block
// writers (block_writer.cpp) write through those descriptors.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/tasks.h"

namespace zep {
namespace fs = std::filesystem;

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The error number and words for a name that is not a regular file.
void refused_kind(mode_t mode, int& err, const char*& words) {
  if (S_ISDIR(mode)) {
    err = EISDIR;
    words = "a directory, not a regular file";
  } else if (S_ISFIFO(mode)) {
    err = ESPIPE;
    words = "a FIFO, not a regular file";
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    err = ENODEV;
    words = "a device, not a regular file";
  } else if (S_ISSOCK(mode)) {
    err = ENXIO;
    words = "a socket, not a regular file";
  } else {
    err = EINVAL;
    words = "not a regular file";
  }
}

// The mode bits a plain create with 0666 gets: the process's umask read
// without changing it (umask(2) would change it for every thread).
mode_t created_mode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          mask = static_cast<mode_t>(m);
          break;
        }
      }
      std::fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

fs::path directory_of(const fs::path& p) {
  fs::path d = p.parent_path();
  return d.empty() ? fs::path(".") : d;
}

// The old file at `target` held open, so that the rename or removal that
// drops its last name does not free its blocks in our time: the close goes
// to the background. -1 when there is none (or it is not a regular file).
int hold_old(const fs::path& target) {
  int fd =
      above_standard_streams(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void release_old(int fd) {
  if (fd >= 0) close_in_background(fd);
}

}  // namespace

Failure file_failure(const std::string& shown_name, int err) {
  return make_failure(
      err == ENOSPC || err == EDQUOT ? FailureKind::disk_full : FailureKind::open_error, {},
      shown_name, err);
}

Failure open_refused(const std::string& shown_name, int err, std::string cause) {
  return with_cause(make_failure(FailureKind::open_error, {}, shown_name, err), std::move(cause));
}

// ---------------------------------------------------------------- File

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    shown_name_ = std::move(other.shown_name_);
    other.fd_ = -1;
  }
  return *this;
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_failure(shown_name_, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data,
                    const FullDiskHook& on_full) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n == 0 ? ENOSPC : errno;
    if (err == EINTR) continue;
    Failure f = file_failure(shown_name_, err);
    if (f.kind == FailureKind::disk_full && on_full && on_full(f)) continue;
    throw f;
  }
}

void File::sync() const {
  while (::fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    throw file_failure(shown_name_, errno);
  }
}

void File::truncate(std::uint64_t size) const {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    throw file_failure(shown_name_, errno);
  }
}

struct stat File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw file_failure(shown_name_, errno);
  return st;
}

FileId File::id() const {
  const struct stat st = status();
  return FileId{st.st_dev, st.st_ino};
}

// ---------------------------------------------------------------- opening

int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

File open_regular(const fs::path& path, std::string shown_name, Access access) {
  const int flags =
      (access == Access::read ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  fd = above_standard_streams(fd);
  if (fd < 0) {
    // A directory opened for writing is refused by the kernel itself.
    if (errno == EISDIR) throw open_refused(shown_name, EISDIR, "a directory, not a regular file");
    throw file_failure(shown_name, errno);
  }
  File file(fd, std::move(shown_name));
  const struct stat st = file.status();
  if (!S_ISREG(st.st_mode)) {
    int err;
    const char* words;
    refused_kind(st.st_mode, err, words);
    throw open_refused(file.shown_name(), err, words);
  }
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
  return file;
}

fs::path replaced_file(const fs::path& name) {
  std::error_code ec;
  if (!fs::is_symlink(name, ec)) return name;
  fs::path real = fs::canonical(name, ec);
  return ec ? name : real;
}

bool file_id_of(const fs::path& name, FileId& id) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  id = FileId{st.st_dev, st.st_ino};
  return true;
}

void sync_directory(const fs::path& directory) {
  const fs::path d = directory.empty() ? fs::path(".") : directory;
  const int fd = above_standard_streams(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

void sweep_stale_temporaries(const fs::path& directory, const std::string& prefix) {
  const fs::path dir = directory.empty() ? fs::path(".") : directory;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  const std::string wanted = upper_ascii(prefix);
  while (dirent* e = ::readdir(d)) {
    const std::string found = e->d_name;
    if (found.size() <= prefix.size() || upper_ascii(found.substr(0, prefix.size())) != wanted)
      continue;
    const std::string rest = found.substr(prefix.size());
    const std::size_t end = rest.find('-');
    const std::string digits = rest.substr(0, end);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      stale.push_back(found);
  }
  ::closedir(d);
  for (const std::string& s : stale) ::unlink((dir / s).c_str());
}

std::vector<fs::path> case_variants(const fs::path& name) {
  std::vector<fs::path> found;
  const fs::path dir = name.parent_path();
  const std::string wanted = name.filename().string();
  const std::string key = upper_ascii(wanted);
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != wanted && upper_ascii(n) == key) found.push_back(dir / n);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------- temporaries

Temporary::Temporary(const fs::path& target, std::string shown_name,
                     const std::string& temporary_name)
    : target_(replaced_file(target)) {
  path_ = target_.parent_path() / temporary_name;
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  fd = above_standard_streams(fd);
  if (fd < 0) {
    const int err = errno;
    path_.clear();
    throw file_failure(shown_name, err);
  }
  file_ = File(fd, std::move(shown_name));
}

Temporary::~Temporary() { discard(); }

Temporary::Temporary(Temporary&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      finished_(other.finished_),
      removed_(other.removed_),
      has_removed_(other.has_removed_) {
  other.path_.clear();
}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    target_ = std::move(other.target_);
    path_ = std::move(other.path_);
    finished_ = other.finished_;
    removed_ = other.removed_;
    has_removed_ = other.has_removed_;
    other.path_.clear();
  }
  return *this;
}

void Temporary::finish() {
  struct stat old {};
  const bool exists = ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (!exists && has_removed_) old = removed_;
  if (exists || has_removed_) {
    if (::fchown(file_.fd(), old.st_uid, old.st_gid) != 0) {
      // Not permitted for another owner: the group alone may still be.
      [[maybe_unused]] int ignored = ::fchown(file_.fd(), static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(file_.fd(), old.st_mode & 07777) != 0)
      throw file_failure(file_.shown_name(), errno);
  } else if (::fchmod(file_.fd(), created_mode()) != 0) {
    throw file_failure(file_.shown_name(), errno);
  }
  file_.sync();
  finished_ = true;
}

void Temporary::discard() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
  file_.reset();
}

void remove_files(std::span<const fs::path> files) {
  std::set<fs::path> dirs;
  for (const fs::path& f : files) {
    const int old = hold_old(f);
    if (::unlink(f.c_str()) == 0) dirs.insert(directory_of(f));
    else if (errno != ENOENT) {
      const int err = errno;
      release_old(old);
      throw file_failure(f.filename().string(), err);
    }
    release_old(old);
  }
  for (const fs::path& d : dirs) sync_directory(d);
}

void check_replaceable(std::span<const fs::path> names, const std::string& shown_name) {
  if (names.empty()) return;
  const fs::path dir = directory_of(names.front());
  auto refuse = [&](int err) {
    if (err == ENOSPC || err == EDQUOT) throw file_failure(shown_name, err);
    throw open_refused(
        shown_name, err,
        "it could not be removed and made again in " + dir.string() + ": " + std::strerror(err));
  };
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // No nameless files here: the permissions say it, for our effective ids.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) refuse(errno);
  } else {
    refuse(errno);
  }
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0) refuse(errno);
  const uid_t me = ::geteuid();
  if (!(d.st_mode & S_ISVTX) || me == 0 || d.st_uid == me) return;
  for (const fs::path& name : names) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && st.st_uid != me) refuse(EPERM);
  }
}

void commit_replacements(std::span<Temporary* const> group,
                         std::span<const fs::path> remove_first) {
  std::set<fs::path> dirs;
  try {
    for (Temporary* t : group)
      if (!t->finished()) t->finish();
    remove_files(remove_first);
    for (Temporary* t : group) {
      const int old = hold_old(t->target_);
      if (::rename(t->path_.c_str(), t->target_.c_str()) != 0) {
        const int err = errno;
        release_old(old);
        throw file_failure(t->file_.shown_name(), err);
      }
      release_old(old);
      t->path_.clear();
      dirs.insert(directory_of(t->target_));
    }
    for (const fs::path& d : dirs) sync_directory(d);
  } catch (...) {
    for (Temporary* t : group) t->discard();
    for (const fs::path& d : dirs) sync_directory(d);
    throw;
  }
}

}  // namespace zep
