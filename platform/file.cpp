// file.cpp: opening, reading, writing, syncing and replacing files. Every
// descriptor of a table, memo, index or temporary is opened here; the block
// writers (block_writer.cpp) write through those descriptors.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/lock.h"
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

// Temporary names: "." + the target's name + "." + the kind's tag + "-" +
// the process id + "-" + a random number, all digits, so that a log of one
// run reads like another's but for the numbers. The process id is only for
// whoever reads the directory: a live run is told by its lock, never by its
// number. While a temporary is made (before it is locked) its name ends in
// the mark.
constexpr const char* kMakingMark = "~";
constexpr int kNameAttempts = 16;

const char* kind_tag(TemporaryKind kind) {
  switch (kind) {
    case TemporaryKind::pack: return "pack";
    case TemporaryKind::index: return "tmp";
    case TemporaryKind::spill: return "runs";
    case TemporaryKind::created: return "new";
  }
  return "tmp";
}

// Whether what follows ".NAME." is a temporary's tail: a tag, "-", numbers
// joined by "-", and perhaps the mark. Earlier versions' names
// (".NAME.pack-PID", ".NAME.tmp-PID-N") have the same form.
bool temporary_tail(const std::string& tail) {
  for (TemporaryKind kind :
       {TemporaryKind::pack, TemporaryKind::index, TemporaryKind::spill, TemporaryKind::created}) {
    const std::string tag = upper_ascii(std::string(kind_tag(kind)) + "-");
    if (tail.size() <= tag.size() || upper_ascii(tail.substr(0, tag.size())) != tag) continue;
    std::string rest = tail.substr(tag.size());
    if (rest.ends_with(kMakingMark)) rest.pop_back();
    bool digit_before = false;
    for (char c : rest) {
      if (c >= '0' && c <= '9') digit_before = true;
      else if (c == '-' && digit_before) digit_before = false;
      else return false;
    }
    return digit_before;
  }
  return false;
}

// A number no other run is likely to pick: from the kernel's random source,
// or failing that from the time and a count.
std::uint64_t random_number() {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
  static std::atomic<std::uint64_t> count{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  n = static_cast<std::uint64_t>(now.tv_sec) * 1000000007u +
      static_cast<std::uint64_t>(now.tv_nsec);
  return n ^ (++count * 0x9E3779B97F4A7C15u);
}

// rename that never replaces a file; where the file system cannot refuse
// to, a plain rename (the names are random, so nothing is in the way).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return ::rename(from.c_str(), to.c_str());
}

std::mutex watcher_mutex;
FileWatcher watcher;

void notify(FileEvent event, const std::string& first, const std::string& second = {}) {
  std::lock_guard<std::mutex> lock(watcher_mutex);
  if (watcher) watcher(event, first, second);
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
  notify(FileEvent::sync, shown_name_);
}

void File::truncate(std::uint64_t size) const {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    throw file_failure(shown_name_, errno);
  }
}

void File::will_read(std::uint64_t offset, std::uint64_t length) const {
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

struct stat File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw file_failure(shown_name_, errno);
  return st;
}

File File::reopened(const fs::path& path) const {
  if (fd_ < 0) return File();
  File again(
      above_standard_streams(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)),
      shown_name_);
  struct stat its {};
  if (!again || ::fstat(again.fd_, &its) != 0) return File();
  struct stat mine {};
  if (::fstat(fd_, &mine) != 0 || mine.st_dev != its.st_dev || mine.st_ino != its.st_ino)
    return File();
  return again;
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
  if (!ec) return real;
  // A link to nothing: the name it holds, made whole.
  const fs::path text = fs::read_symlink(name, ec);
  if (ec) return name;
  real = fs::weakly_canonical(text.is_absolute() ? text : name.parent_path() / text, ec);
  return ec ? name : real;
}

NameHolds what_name_holds(const fs::path& name) {
  NameHolds out;
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    out.kind = errno == ENOENT ? NameHolds::nothing : NameHolds::other;
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    out.leads_to = fs::read_symlink(name, ec).string();
    out.kind = ::stat(name.c_str(), &st) != 0 && errno == ENOENT ? NameHolds::dangling_link
                                                                 : NameHolds::symbolic_link;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.kind = NameHolds::other;
    return out;
  }
  out.links = st.st_nlink;
  if (st.st_nlink <= 1) {
    out.kind = NameHolds::plain_file;
    return out;
  }
  out.kind = NameHolds::hard_link;
  // Another name of the file in the same directory, for the words.
  const fs::path dir = directory_of(name);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat other {};
      if (e->d_ino != st.st_ino || name.filename() == e->d_name ||
          ::fstatat(dirfd(d), e->d_name, &other, AT_SYMLINK_NOFOLLOW) != 0 ||
          other.st_dev != st.st_dev || other.st_ino != st.st_ino)
        continue;
      out.leads_to = e->d_name;
      break;
    }
    ::closedir(d);
  }
  return out;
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
  notify(FileEvent::directory_sync, d.string());
}

void watch_file_events(FileWatcher w) {
  std::lock_guard<std::mutex> lock(watcher_mutex);
  watcher = std::move(w);
}

void sweep_stale_temporaries(const fs::path& target) {
  const fs::path real = replaced_file(target);
  const fs::path dir = directory_of(real);
  const std::string stem = upper_ascii("." + real.filename().string() + ".");
  std::vector<std::string> ours;
  for (const std::string& found : directory_names(dir))
    if (found.size() > stem.size() && upper_ascii(found.substr(0, stem.size())) == stem &&
        temporary_tail(found.substr(stem.size())))
      ours.push_back(found);
  for (const std::string& name : ours) {
    const fs::path p = dir / name;
    const int fd = above_standard_streams(
        ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd < 0) continue;  // gone meanwhile, or not ours to open
    struct stat st {};
    // Held while we hold it, so that no run can take it up meanwhile: the
    // runs that make temporaries lock them before they use them.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && share_whole_file(fd) == 0) {
      notify(FileEvent::remove, p.string());
      ::unlink(p.c_str());
    }
    ::close(fd);
  }
}

std::vector<std::string> directory_names(const fs::path& directory) {
  std::vector<std::string> names;
  DIR* d = ::opendir(directory.empty() ? "." : directory.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

bool regular_file_status(const fs::path& name, struct stat& status) {
  return ::stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::vector<fs::path> case_variants(const fs::path& name) {
  std::vector<fs::path> found;
  const fs::path dir = name.parent_path();
  const std::string wanted = name.filename().string();
  const std::string key = upper_ascii(wanted);
  for (const std::string& n : directory_names(dir))
    if (n != wanted && upper_ascii(n) == key) found.push_back(dir / n);
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------- temporaries

Temporary::Temporary(const fs::path& target, std::string shown_name, TemporaryKind kind)
    : target_(replaced_file(target)) {
  sweep_stale_temporaries(target_);
  const fs::path dir = directory_of(target_);
  const std::string stem = "." + target_.filename().string() + "." + kind_tag(kind) + "-" +
                           std::to_string(::getpid()) + "-";
  // Made under a name with a mark at the end and locked, then renamed to its
  // own name: a temporary under its own name is never unlocked, so a sweep
  // cannot take a live run's file for a leftover. A sweep may remove it
  // while it still has the mark and is not locked; then this tries again.
  for (int attempt = 0;; ++attempt) {
    const fs::path made = dir / (stem + std::to_string(random_number()));
    const fs::path marked = made.string() + kMakingMark;
    int fd;
    do {
      fd = ::open(marked.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                  0600);
    } while (fd < 0 && errno == EINTR);
    fd = above_standard_streams(fd);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST && attempt < kNameAttempts) continue;
      throw file_failure(shown_name, err);
    }
    File file(fd, shown_name);
    // A file system without locks has no sweep either: the file is kept.
    const int locked = lock_whole_file(fd);
    if (locked != 0 && held_elsewhere(locked)) {
      if (attempt < kNameAttempts) continue;  // a sweep holds it and removes it
      throw file_failure(shown_name, locked);
    }
    if (rename_no_replace(marked, made) != 0) {
      const int err = errno;
      if (err == ENOENT && attempt < kNameAttempts) continue;  // swept before it was locked
      ::unlink(marked.c_str());
      if (err == EEXIST && attempt < kNameAttempts) continue;
      throw file_failure(shown_name, err);
    }
    path_ = made;
    file_ = std::move(file);
    return;
  }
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
  notify(FileEvent::remove, path_.string());
  ::unlink(path_.c_str());
  path_.clear();
  file_.reset();
}

void remove_files(std::span<const fs::path> files) {
  std::set<fs::path> dirs;
  for (const fs::path& f : files) {
    const int old = hold_old(f);
    if (::unlink(f.c_str()) == 0) {
      notify(FileEvent::remove, f.string());
      dirs.insert(directory_of(f));
    } else if (errno != ENOENT) {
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
      notify(FileEvent::rename, t->path_.string(), t->target_.string());
      t->path_.clear();
      // Synced before the next rename: a file system need not keep renames
      // in one directory in their order between syncs, and a later file of
      // the group (an index) must never be new beside an earlier one (its
      // table) that is old.
      sync_directory(directory_of(t->target_));
    }
  } catch (...) {
    for (Temporary* t : group) t->discard();
    throw;
  }
}

}  // namespace zep
