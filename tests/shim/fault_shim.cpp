// fault_shim.cpp: a test-only LD_PRELOAD library that makes file writes fail
// the way a machine does: a process killed outright in the middle of its
// work, a disk that fills up, or (through its journal) a power cut. It is
// built as a loadable module for the fault tests and never linked into the
// programs.
//
// It counts "events" on regular files (descriptors 0-2 are left alone, so a
// report on a redirected standard error is never a victim): each open that
// may create a file, each open of an existing table, memo or index (a
// regular file named *.DBF, *.DBT or *.NTX in any case; other files, such
// as a terminal description, would make the count depend on the terminal),
// each write, pwrite, writev,
// ftruncate, fchmod, fchown, fsync and fdatasync, each fsync or fdatasync of
// a directory, each rename, link and unlink, and each file made by the
// mkstemp family. Environment:
//
//   ZEP_FAULT_LOG=FILE         append "N KIND PATH..." to FILE for each event
//                              N (open, create, write, truncate, attr, fsync,
//                              dirsync, rename, link, unlink; PATH is what
//                              the descriptor names for the ones on a
//                              descriptor), and "N mark TEXT" for each mark
//                              (below), N being the events done by then
//   ZEP_FAULT_COUNT=FILE       at exit, write "EVENTS BYTES NEW THREADS" to
//                              FILE: the events, the bytes written, of those
//                              the bytes that took new space (not
//                              overwrites), and the threads the process
//                              started
//   ZEP_FAULT_JOURNAL=FILE     append to FILE every change the events make,
//                              as it is done, so that a test can rebuild the
//                              files as of any event and the states a power
//                              cut there may leave (tests/tools/
//                              fault_power.py). One line a change, fields
//                              separated by tabs, paths absolute:
//                                N create PATH DEV:INO MODE UID GID
//                                N write DEV:INO OFFSET LENGTH   (then the
//                                  LENGTH bytes written, then a newline)
//                                N truncate DEV:INO LENGTH
//                                N attr DEV:INO MODE UID GID     (after a
//                                  fchmod or fchown: what the file now has)
//                                N fsync DEV:INO
//                                N dirsync PATH
//                                N rename FROM TO
//                                N exchange FROM TO  (renameat2's swap)
//                                N link FROM TO
//                                N unlink PATH
//                                N mark TEXT
//                              N is the event's number; a mark's N is the
//                              events done before it. A change that fails
//                              is not written.
//   ZEP_FAULT_KILL_AT=N        SIGKILL at event N (1-based), before it is
//                              carried out. A write killed there that spans
//                              pages is first carried out up to a page
//                              boundary near its middle (the kernel stops a
//                              write killed midway at a page), so killed
//                              files are as ragged as a real kill leaves
//                              them.
//   ZEP_FAULT_KILL_AFTER_BYTES=B  SIGKILL once B bytes are written: the write
//                              that crosses B is carried out up to the last
//                              page boundary before B, if it has one.
//   ZEP_FAULT_STOP_AT=N        SIGSTOP at event N, before it is carried out,
//                              so a script can act while the program holds
//                              its files, then continue it with SIGCONT
//   ZEP_FAULT_ENOSPC_AFTER=B   the disk holds B more bytes: the write that
//                              crosses B writes what fits (a short write),
//                              later writes fail with ENOSPC. Overwrites
//                              within a file's length are not refused.
//   ZEP_FAULT_FSYNC_ERRNO=E    fsync and fdatasync of files fail with errno
//                              E (what a full disk reports late, on delayed
//                              allocation)
//   ZEP_FAULT_ENOSPC_FAILS=K   after K failed writes the disk has room again
//                              (someone freed space); default: never.
//   ZEP_FAULT_BLOCK_WRITE=TEXT the first write at offset 0 to a file whose
//                              path holds TEXT blocks the thread that makes
//                              it, and only that thread, until the file
//                              ZEP_FAULT_RELEASE names exists; then it is
//                              carried out. On blocking, "N blocked PATH"
//                              goes to the log and "N mark blocked" to the
//                              journal. Unlike ZEP_FAULT_STOP_AT, the rest
//                              of the process goes on (and can be answered).
//
// A test program may mark a point of its run in the log and the journal:
// it looks up zep_fault_mark (dlsym) and calls it with a short text.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long long kPage = 4096;

struct Settings {
  bool loaded = false;
  long long kill_at = -1;      // event number, -1 none
  long long kill_bytes = -1;   // bytes written before the kill, -1 none
  long long stop_at = -1;      // event number, -1 none
  long long fsync_errno = -1;  // errno of every fsync, -1 none
  long long space = -1;        // bytes the disk still holds, -1 unlimited
  long long fails_left = -1;   // ENOSPC failures before the disk has room, -1 forever
  const char* count_file = nullptr;
  const char* log_file = nullptr;
  const char* journal_file = nullptr;
  const char* block_write = nullptr;
  const char* release_file = nullptr;
};

Settings settings;
std::atomic<long long> events{0};
std::atomic<long long> bytes{0};
std::atomic<long long> new_bytes{0};
std::atomic<long long> threads{0};
pthread_mutex_t journal_lock = PTHREAD_MUTEX_INITIALIZER;
int journal_fd = -1;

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
    settings.journal_file = std::getenv("ZEP_FAULT_JOURNAL");
    settings.block_write = std::getenv("ZEP_FAULT_BLOCK_WRITE");
    settings.release_file = std::getenv("ZEP_FAULT_RELEASE");
    settings.loaded = true;
  }
  return settings;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);

// What a descriptor is, for the events: 0 none of ours, 1 a regular file,
// 2 a directory.
int kind_of(int fd) {
  if (fd <= 2) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 0;
}

bool regular(int fd) { return kind_of(fd) == 1; }

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// The whole of `size` bytes to `fd` with the real write.
void write_fully(int fd, const void* data, std::size_t size) {
  static auto real = next<WriteFn>("write");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = real(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void append_line(const char* file, const std::string& line) {
  int fd = next<OpenFn>("open")(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_fully(fd, line.data(), line.size());
  ::close(fd);
}

// An absolute form of `path` as the process sees it, relative to the
// directory `dir` (AT_FDCWD: the working directory). Symbolic links are not
// followed: the name is what changes.
std::string absolute(int dir, const char* path) {
  if (path == nullptr) return "?";
  if (path[0] == '/') return path;
  char base[PATH_MAX];
  if (dir == AT_FDCWD) {
    if (::getcwd(base, sizeof base) == nullptr) return path;
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = ::readlink(link, base, sizeof base - 1);
    if (n < 0) return path;
    base[n] = '\0';
  }
  std::string out = base;
  std::string rest = path;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  if (rest == ".") return out;
  return out + "/" + rest;
}

std::string id_of(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "?";
  return id_of(st);
}

std::string attributes(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%o\t%u\t%u", static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  return text;
}

// One change for the journal: "N\tfields\n", then `data` and a newline.
void journal(long long n, const std::string& fields, const void* data = nullptr,
             std::size_t size = 0) {
  const char* file = get().journal_file;
  if (file == nullptr) return;
  const int saved = errno;
  pthread_mutex_lock(&journal_lock);
  if (journal_fd < 0)
    journal_fd = next<OpenFn>("open")(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (journal_fd >= 0) {
    const std::string line = std::to_string(n) + "\t" + fields + "\n";
    write_fully(journal_fd, line.data(), line.size());
    if (data != nullptr) {
      write_fully(journal_fd, data, size);
      write_fully(journal_fd, "\n", 1);
    }
  }
  pthread_mutex_unlock(&journal_lock);
  errno = saved;
}

void log_event(long long n, const std::string& what) {
  if (get().log_file == nullptr) return;
  const int saved = errno;
  append_line(get().log_file, std::to_string(n) + " " + what + "\n");
  errno = saved;
}

// What a descriptor names, for the log.
std::string fd_path(int fd) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = ::readlink(link, path, sizeof path - 1);
  path[size < 0 ? 0 : size] = '\0';
  return path;
}

// Counts one event and returns its number; kills or stops the process when
// this is the event to do so at, unless `torn` is given (a write, which
// tears itself first). `what` names the event for the log; `fd`, when not
// -1, names its file.
long long event(const std::string& what, int fd = -1, bool* torn = nullptr) {
  const long long n = ++events;
  if (get().log_file != nullptr) log_event(n, fd < 0 ? what : what + " " + fd_path(fd));
  if (n == get().stop_at) ::kill(::getpid(), SIGSTOP);
  if (get().kill_at > 0 && n == get().kill_at) {
    if (torn == nullptr) die();
    *torn = true;
  }
  return n;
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

// True when `size` bytes at `at` overwrite data already in the file, no
// hole among them: an overwrite in place takes no new blocks, so a full
// disk does not refuse it (as on file systems that do not copy on write).
bool in_place(int fd, off_t at, std::size_t size) {
  struct stat st {};
  if (at < 0 || ::fstat(fd, &st) != 0 || at + static_cast<off_t>(size) > st.st_size) return false;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  const off_t hole = ::lseek(fd, at, SEEK_HOLE);
  ::lseek(fd, position, SEEK_SET);
  return hole >= at + static_cast<off_t>(size);
}

// Where a write of `fd` goes: `at`, or for write(2) the file position (the
// end for a file opened to append).
off_t write_offset(int fd, off_t at) {
  if (at >= 0) return at;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND)) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
  }
  return ::lseek(fd, 0, SEEK_CUR);
}

// The bytes of a write of `size` at `at` that a kill lets through when it
// comes once `wanted` of them are written: up to the last page boundary of
// the file within those, none when there is no boundary.
std::size_t cut_at_page(off_t at, std::size_t size, long long wanted) {
  if (wanted <= 0) return 0;
  if (wanted > static_cast<long long>(size)) wanted = static_cast<long long>(size);
  const long long end = (static_cast<long long>(at) + wanted) / kPage * kPage;
  return end > at ? static_cast<std::size_t>(end - at) : 0;
}

std::atomic<bool> blocked_once{false};

// ZEP_FAULT_BLOCK_WRITE: holds the calling thread at the chosen write (event
// `n`, to `offset` of `fd`) until the release file exists.
void block_if_chosen(long long n, int fd, off_t offset) {
  const char* text = get().block_write;
  if (text == nullptr || offset != 0) return;
  const std::string path = fd_path(fd);
  if (path.find(text) == std::string::npos || blocked_once.exchange(true)) return;
  const int saved = errno;
  log_event(n, "blocked " + path);
  journal(n - 1, "mark\tblocked");
  const char* release = get().release_file;
  while (release == nullptr || ::access(release, F_OK) != 0) ::usleep(10000);
  errno = saved;
}

// The body of write and pwrite: `real(count)` writes the first `count` bytes.
template <typename Real>
ssize_t faulty_write(int fd, off_t at, const void* data, std::size_t size, Real real) {
  if (!regular(fd)) return real(size);
  const off_t offset = write_offset(fd, at);
  const std::string id = get().journal_file != nullptr ? id_of(fd) : std::string();
  bool torn = false;
  const long long n = event("write", fd, &torn);
  block_if_chosen(n, fd, offset);
  long long cut = -1;  // the bytes carried out before a kill
  if (torn)
    cut = static_cast<long long>(cut_at_page(offset, size, static_cast<long long>(size / 2)));
  if (const long long limit = get().kill_bytes;
      cut < 0 && limit >= 0 && bytes + static_cast<long long>(size) >= limit)
    cut = static_cast<long long>(cut_at_page(offset, size, limit - bytes));
  if (cut >= 0) {
    if (cut > 0) {
      real(static_cast<std::size_t>(cut));
      journal(n, "write\t" + id + "\t" + std::to_string(offset) + "\t" + std::to_string(cut), data,
              static_cast<std::size_t>(cut));
    }
    die();
  }
  ssize_t done;
  if (in_place(fd, offset, size)) {
    done = real(size);
    if (done > 0) bytes += done;
  } else {
    const long long room = room_for(size);
    if (room < 0) return -1;
    done = real(static_cast<std::size_t>(room));
    used(done);
  }
  if (done > 0)
    journal(n, "write\t" + id + "\t" + std::to_string(offset) + "\t" + std::to_string(done), data,
            static_cast<std::size_t>(done));
  return done;
}

void write_counts() {
  const char* file = get().count_file;
  if (file == nullptr) return;
  int fd = next<OpenFn>("open")(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[96];
  int n = std::snprintf(line, sizeof line, "%lld %lld %lld %lld\n", events.load(), bytes.load(),
                        new_bytes.load(), threads.load());
  if (n > 0) write_fully(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

struct AtExit {
  ~AtExit() { write_counts(); }
} at_exit;

template <typename Real>
int faulty_truncate(int fd, off_t length, Real real) {
  if (!regular(fd)) return real();
  const long long n = event("truncate", fd);
  const int r = real();
  if (r == 0) journal(n, "truncate\t" + id_of(fd) + "\t" + std::to_string(length));
  return r;
}

template <typename Real>
int faulty_sync(int fd, Real real) {
  const int kind = kind_of(fd);
  if (kind == 0) return real();
  const long long n = event(kind == 1 ? "fsync" : "dirsync", fd);
  if (kind == 1 && get().fsync_errno > 0) {
    errno = static_cast<int>(get().fsync_errno);
    return -1;
  }
  const int r = real();
  if (r == 0) {
    if (kind == 1) {
      journal(n, "fsync\t" + id_of(fd));
    } else {
      journal(n, "dirsync\t" + fd_path(fd));
    }
  }
  return r;
}

// fchmod and fchown: the file's mode and owner afterwards.
template <typename Real>
int faulty_attr(int fd, Real real) {
  if (!regular(fd)) return real();
  const long long n = event("attr", fd);
  const int r = real();
  struct stat st {};
  if (r == 0 && ::fstat(fd, &st) == 0) journal(n, "attr\t" + id_of(st) + "\t" + attributes(st));
  return r;
}

// True for a name ending in .DBF, .DBT or .NTX, in any case.
bool table_file(const char* path) {
  const std::size_t n = std::strlen(path);
  if (n < 4 || path[n - 4] != '.') return false;
  char ext[4];
  for (int i = 0; i < 3; ++i) ext[i] = static_cast<char>(path[n - 3 + i] & ~0x20);
  ext[3] = '\0';
  return std::strcmp(ext, "DBF") == 0 || std::strcmp(ext, "DBT") == 0 ||
         std::strcmp(ext, "NTX") == 0;
}

// An open: an event when it may create or truncate a file, or opens an
// existing table, memo or index. `real()` does it.
template <typename Real>
int faulty_open(int dir, const char* path, int flags, Real real) {
  struct stat before {};
  const bool existed = ::fstatat(dir, path, &before, 0) == 0;
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const bool truncates = (flags & O_TRUNC) != 0 && existed && S_ISREG(before.st_mode);
  if (!creates && !truncates && !(existed && S_ISREG(before.st_mode) && table_file(path)))
    return real();
  const std::string name = absolute(dir, path);
  const long long n = event((creates && !existed ? "create " : "open ") + name);
  const int fd = real();
  if (fd < 0 || get().journal_file == nullptr) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  if ((flags & O_TMPFILE) == O_TMPFILE)
    journal(n, "create\t-\t" + id_of(st) + "\t" + attributes(st));
  else if (!existed || before.st_ino != st.st_ino || before.st_dev != st.st_dev)
    journal(n, "create\t" + name + "\t" + id_of(st) + "\t" + attributes(st));
  else if (flags & O_TRUNC) journal(n, "truncate\t" + id_of(st) + "\t0");
  return fd;
}

int open_mode(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

// The mkstemp family opens its file inside the C library, out of reach of
// open above: the creation is counted and journaled here, after the fact
// (a kill there comes before the file is made, as at an open).
template <typename Real>
int made_temporary(char* pattern, Real real) {
  std::string name = absolute(AT_FDCWD, pattern);  // the pattern: the name is not known yet
  const long long n = event("create " + name);
  const int fd = real();
  struct stat st {};
  if (fd >= 0 && get().journal_file != nullptr && ::fstat(fd, &st) == 0)
    journal(n, "create\t" + absolute(AT_FDCWD, pattern) + "\t" + id_of(st) + "\t" + attributes(st));
  return fd;
}

}  // namespace

extern "C" {

// A mark in the log and the journal: a point of the run a test wants to
// find among the events.
__attribute__((visibility("default"))) void zep_fault_mark(const char* text) {
  const long long n = events.load();
  log_event(n, std::string("mark ") + text);
  journal(n, std::string("mark\t") + text);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const int r = real(thread, attr, start, arg);
  if (r == 0) ++threads;
  return r;
}

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return faulty_write(fd, -1, data, size, [&](std::size_t n) { return real(fd, data, n); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return faulty_write(fd, at, data, size, [&](std::size_t n) { return real(fd, data, n, at); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return faulty_write(fd, static_cast<off_t>(at), data, size,
                      [&](std::size_t n) { return real(fd, data, n, at); });
}

// Vectored writes are not torn or shortened, only counted and refused.
ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!regular(fd)) return real(fd, iov, count);
  const off_t offset = write_offset(fd, -1);
  const long long n = event("write", fd);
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
  if (done > 0 && get().journal_file != nullptr) {
    std::string all;
    for (int i = 0; i < count; ++i)
      all.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    all.resize(static_cast<std::size_t>(done));
    journal(n, "write\t" + id_of(fd) + "\t" + std::to_string(offset) + "\t" + std::to_string(done),
            all.data(), all.size());
  }
  return done;
}

int ftruncate(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  return faulty_truncate(fd, length, [&] { return real(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
  static auto real = next<int (*)(int, off64_t)>("ftruncate64");
  return faulty_truncate(fd, static_cast<off_t>(length), [&] { return real(fd, length); });
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  return faulty_sync(fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  return faulty_sync(fd, [&] { return real(fd); });
}

int fchmod(int fd, mode_t mode) {
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  return faulty_attr(fd, [&] { return real(fd, mode); });
}

int fchown(int fd, uid_t owner, gid_t group) {
  static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
  return faulty_attr(fd, [&] { return real(fd, owner, group); });
}

// renameat2: with RENAME_EXCHANGE the two names swap files ("exchange" in
// the journal); otherwise a rename.
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
  const bool exchange = (flags & RENAME_EXCHANGE) != 0;
  const long long n = event((exchange ? "exchange " : "rename ") + a + " " + b);
  const int r = real(from_dir, from, to_dir, to, flags);
  if (r == 0) journal(n, (exchange ? "exchange\t" : "rename\t") + a + "\t" + b);
  return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  const std::string a = absolute(from_dir, from), b = absolute(to_dir, to);
  const long long n = event("rename " + a + " " + b);
  const int r = real(from_dir, from, to_dir, to);
  if (r == 0) journal(n, "rename\t" + a + "\t" + b);
  return r;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  const std::string a = absolute(AT_FDCWD, from), b = absolute(AT_FDCWD, to);
  const long long n = event("rename " + a + " " + b);
  const int r = real(from, to);
  if (r == 0) journal(n, "rename\t" + a + "\t" + b);
  return r;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  const std::string b = absolute(to_dir, to);
  // A file linked from its descriptor (made with O_TMPFILE) is named by its
  // inode.
  std::string a;
  if ((flags & AT_EMPTY_PATH) && *from == '\0') a.append("=").append(id_of(from_dir));
  else a = absolute(from_dir, from);
  const long long n = event("link " + a + " " + b);
  const int r = real(from_dir, from, to_dir, to, flags);
  if (r == 0) journal(n, "link\t" + a + "\t" + b);
  return r;
}

int link(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("link");
  const std::string a = absolute(AT_FDCWD, from), b = absolute(AT_FDCWD, to);
  const long long n = event("link " + a + " " + b);
  const int r = real(from, to);
  if (r == 0) journal(n, "link\t" + a + "\t" + b);
  return r;
}

int unlinkat(int dir, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  const std::string a = absolute(dir, path);
  const long long n = event("unlink " + a);
  const int r = real(dir, path, flags);
  if (r == 0) journal(n, "unlink\t" + a);
  return r;
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  const std::string a = absolute(AT_FDCWD, path);
  const long long n = event("unlink " + a);
  const int r = real(path);
  if (r == 0) journal(n, "unlink\t" + a);
  return r;
}

int mkstemp(char* pattern) {
  static auto real = next<int (*)(char*)>("mkstemp");
  return made_temporary(pattern, [&] { return real(pattern); });
}

int mkostemp(char* pattern, int flags) {
  static auto real = next<int (*)(char*, int)>("mkostemp");
  return made_temporary(pattern, [&] { return real(pattern, flags); });
}

int mkstemps(char* pattern, int suffix) {
  static auto real = next<int (*)(char*, int)>("mkstemps");
  return made_temporary(pattern, [&] { return real(pattern, suffix); });
}

int mkostemps(char* pattern, int suffix, int flags) {
  static auto real = next<int (*)(char*, int, int)>("mkostemps");
  return made_temporary(pattern, [&] { return real(pattern, suffix, flags); });
}

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const int mode = open_mode(flags, args);
  va_end(args);
  return faulty_open(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const int mode = open_mode(flags, args);
  va_end(args);
  return faulty_open(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int openat(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const int mode = open_mode(flags, args);
  va_end(args);
  return faulty_open(dir, path, flags, [&] { return real(dir, path, flags, mode); });
}

int openat64(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, flags);
  const int mode = open_mode(flags, args);
  va_end(args);
  return faulty_open(dir, path, flags, [&] { return real(dir, path, flags, mode); });
}

// A build with _FORTIFY_SOURCE calls these for an open whose flags are not
// known when it is compiled (flags without O_CREAT; no mode).
int __open_2(const char* path, int flags) {
  static auto real = next<int (*)(const char*, int)>("__open_2");
  return faulty_open(AT_FDCWD, path, flags, [&] { return real(path, flags); });
}

int __open64_2(const char* path, int flags) {
  static auto real = next<int (*)(const char*, int)>("__open64_2");
  return faulty_open(AT_FDCWD, path, flags, [&] { return real(path, flags); });
}

int __openat_2(int dir, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("__openat_2");
  return faulty_open(dir, path, flags, [&] { return real(dir, path, flags); });
}

int __openat64_2(int dir, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("__openat64_2");
  return faulty_open(dir, path, flags, [&] { return real(dir, path, flags); });
}

}  // extern "C"
