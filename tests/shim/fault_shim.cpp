// fault_shim.cpp: a test-only LD_PRELOAD library that makes file writes fail
// the way a machine does: a process killed outright in the middle of its
// work, or a disk that fills up. It is built as a loadable module for the
// fault tests and never linked into the programs.
//
// It counts "events" on regular files (descriptors 0-2 are left alone, so a
// report on a redirected standard error is never a victim): each write,
// pwrite, writev, ftruncate, fsync and fdatasync, each rename, unlink and
// each open that may create a file. Environment:
//
//   ZEP_FAULT_LOG=FILE         append "N PATH" to FILE for each event N that
//                              opens a file to create it, so a script can
//                              find the event where a job begins
//   ZEP_FAULT_COUNT=FILE       at exit, write "EVENTS BYTES NEW" to FILE: the
//                              events, the bytes written, and of those the
//                              bytes that took new space (not overwrites)
//   ZEP_FAULT_KILL_AT=N        SIGKILL at event N (1-based). A write killed
//                              there first writes the first half of its bytes
//                              (a torn write), so killed files are as ragged
//                              as a real crash leaves them.
//   ZEP_FAULT_KILL_AFTER_BYTES=B  SIGKILL once B bytes are written: the write
//                              that crosses B writes only up to B first.
//   ZEP_FAULT_STOP_AT=N        SIGSTOP at event N, before it is carried out,
//                              so a script can act while the program holds
//                              its files, then continue it with SIGCONT
//   ZEP_FAULT_ENOSPC_AFTER=B   the disk holds B more bytes: the write that
//                              crosses B writes what fits (a short write),
//                              later writes fail with ENOSPC. Overwrites
//                              within a file's length are not refused.
//   ZEP_FAULT_FSYNC_ERRNO=E    fsync and fdatasync fail with errno E (what a
//                              full disk reports late, on delayed allocation)
//   ZEP_FAULT_ENOSPC_FAILS=K   after K failed writes the disk has room again
//                              (someone freed space); default: never.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Settings {
  bool loaded = false;
  long long kill_at = -1;       // event number, -1 none
  long long kill_bytes = -1;    // bytes written before the kill, -1 none
  long long stop_at = -1;       // event number, -1 none
  long long fsync_errno = -1;   // errno of every fsync, -1 none
  long long space = -1;         // bytes the disk still holds, -1 unlimited
  long long fails_left = -1;    // ENOSPC failures before the disk has room, -1 forever
  const char* count_file = nullptr;
  const char* log_file = nullptr;
};

Settings settings;
std::atomic<long long> events{0};
std::atomic<long long> bytes{0};
std::atomic<long long> new_bytes{0};

long long env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return -1;
  return std::strtoll(text, nullptr, 10);
}

Settings& get() {
  if (!settings.loaded) {
    settings.kill_at = env_number("ZEP_FAULT_KILL_AT");
    settings.kill_bytes = env_number("ZEP_FAULT_KILL_AFTER_BYTES");
    settings.stop_at = env_number("ZEP_FAULT_STOP_AT");
    settings.fsync_errno = env_number("ZEP_FAULT_FSYNC_ERRNO");
    settings.space = env_number("ZEP_FAULT_ENOSPC_AFTER");
    settings.fails_left = env_number("ZEP_FAULT_ENOSPC_FAILS");
    settings.count_file = std::getenv("ZEP_FAULT_COUNT");
    settings.log_file = std::getenv("ZEP_FAULT_LOG");
    settings.loaded = true;
  }
  return settings;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool regular(int fd) {
  if (fd <= 2) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

void log_event(long long n, const char* path) {
  using OpenFn = int (*)(const char*, int, ...);
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  int fd = next<OpenFn>("open")(get().log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4200];
  int size = std::snprintf(line, sizeof line, "%lld %s\n", n, path);
  if (size > 0) next<WriteFn>("write")(fd, line, static_cast<std::size_t>(size) < sizeof line ? size : sizeof line - 1);
  ::close(fd);
}

// Counts one event; true when this is the one to be killed at. `path` names
// the file an open creates.
bool kill_now(const char* path = nullptr) {
  const long long n = ++events;
  if (path != nullptr && get().log_file != nullptr) log_event(n, path);
  if (n == get().stop_at) ::kill(::getpid(), SIGSTOP);
  return get().kill_at > 0 && n == get().kill_at;
}

// How many of `size` bytes the disk takes now; -1 with errno ENOSPC for none.
long long room_for(std::size_t size) {
  Settings& s = get();
  if (s.space < 0) return static_cast<long long>(size);
  if (s.space == 0) {
    if (s.fails_left == 0) {  // space was freed: unlimited from now on
      s.space = -1;
      return static_cast<long long>(size);
    }
    if (s.fails_left > 0) --s.fails_left;
    errno = ENOSPC;
    return -1;
  }
  return static_cast<long long>(size) < s.space ? static_cast<long long>(size) : s.space;
}

void used(long long n) {
  if (n <= 0) return;
  bytes += n;
  new_bytes += n;
  if (settings.space > 0) settings.space -= n < settings.space ? n : settings.space;
}

// True when `size` bytes at `at` (-1: the file position) overwrite data
// already in the file, no hole among them: an overwrite in place takes no
// new blocks, so a full disk does not refuse it (as on file systems that do
// not copy on write).
bool in_place(int fd, off_t at, std::size_t size) {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) at = position;
  struct stat st {};
  if (at < 0 || ::fstat(fd, &st) != 0 || at + static_cast<off_t>(size) > st.st_size) return false;
  const off_t hole = ::lseek(fd, at, SEEK_HOLE);
  ::lseek(fd, position, SEEK_SET);
  return hole >= at + static_cast<off_t>(size);
}

// The body of write and pwrite: `real(count)` writes the first `count` bytes.
template <typename Real>
ssize_t faulty_write(int fd, off_t at, std::size_t size, Real real) {
  if (!regular(fd)) return real(size);
  if (kill_now()) {
    if (size > 1) real(size / 2);
    die();
  }
  if (const long long limit = get().kill_bytes; limit >= 0 && bytes + static_cast<long long>(size) >= limit) {
    if (limit > bytes) real(static_cast<std::size_t>(limit - bytes));
    die();
  }
  if (in_place(fd, at, size)) {
    const ssize_t done = real(size);
    if (done > 0) bytes += done;
    return done;
  }
  const long long room = room_for(size);
  if (room < 0) return -1;
  const ssize_t done = real(static_cast<std::size_t>(room));
  used(done);
  return done;
}

void write_counts() {
  const char* file = get().count_file;
  if (file == nullptr) return;
  using OpenFn = int (*)(const char*, int, ...);
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  int fd = next<OpenFn>("open")(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = std::snprintf(line, sizeof line, "%lld %lld %lld\n", events.load(), bytes.load(), new_bytes.load());
  if (n > 0) next<WriteFn>("write")(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

struct AtExit {
  ~AtExit() { write_counts(); }
} at_exit;

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return faulty_write(fd, -1, size, [&](std::size_t n) { return real(fd, data, n); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return faulty_write(fd, at, size, [&](std::size_t n) { return real(fd, data, n, at); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return faulty_write(fd, static_cast<off_t>(at), size, [&](std::size_t n) { return real(fd, data, n, at); });
}

// Vectored writes are not torn or shortened, only counted and refused.
ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!regular(fd)) return real(fd, iov, count);
  if (kill_now()) die();
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) size += iov[i].iov_len;
  const long long room = room_for(size);
  if (room < 0) return -1;
  if (room < static_cast<long long>(size)) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t done = real(fd, iov, count);
  used(done);
  return done;
}

int ftruncate(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  if (regular(fd) && kill_now()) die();
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  static auto real = next<int (*)(int, off64_t)>("ftruncate64");
  if (regular(fd) && kill_now()) die();
  return real(fd, length);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (regular(fd) && kill_now()) die();
  if (regular(fd) && get().fsync_errno > 0) {
    errno = static_cast<int>(get().fsync_errno);
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  if (regular(fd) && kill_now()) die();
  if (regular(fd) && get().fsync_errno > 0) {
    errno = static_cast<int>(get().fsync_errno);
    return -1;
  }
  return real(fd);
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (kill_now()) die();
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (kill_now()) die();
  return real(from_dir, from, to_dir, to);
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  if (kill_now()) die();
  return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (kill_now()) die();
  return real(dir, path, flags);
}

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    if (kill_now(path)) die();
  }
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    if (kill_now(path)) die();
  }
  return real(path, flags, mode);
}

}  // extern "C"
