// file.cpp: opening, reading, writing, syncing and replacing files. Every
// descriptor of a table, memo, index or temporary comes from here.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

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

// ---------------------------------------------------------------- BlockWriter

namespace {

constexpr std::size_t kBlocksInFlight = 4;
// Direct writes: the alignment of offsets, lengths and memory, and the size
// and number of the chunks the blocks are gathered into.
constexpr std::size_t kDirectAlign = 4096;
constexpr std::size_t kDirectChunk = 4u << 20;
constexpr std::size_t kDirectChunks = 3;
constexpr unsigned kDirectWriters = 2;  // chunks written at once: the disk is faster with two

void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) {
  if (length > 0)
    ::sync_file_range(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

std::uint64_t align_up(std::uint64_t n) {
  return (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
}

// Sets or clears O_DIRECT on the file's open description; false when the
// file system has no direct writes.
bool set_direct(const File& file, bool on) {
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(file.fd(), F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// Memory aligned for direct writes.
struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t, AlignedFree>;

AlignedBytes aligned_bytes(std::size_t n) {
  void* p = std::aligned_alloc(kDirectAlign, n);
  if (p == nullptr) throw std::bad_alloc();
  return AlignedBytes(static_cast<std::uint8_t*>(p));
}

}  // namespace

struct BlockWriter::Impl {
  Impl(const File& f, bool want_direct) : file(f), threaded(worker_threads(2) >= 2) {
    gathering = direct = want_direct && threaded && set_direct(file, true);
  }

  struct Block {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    std::size_t length;  // of bytes, the first ones written
  };
  // Bytes gathered for a direct write at an aligned offset.
  struct Chunk {
    AlignedBytes bytes;
    std::uint64_t offset = 0;
    std::size_t used = 0;
  };

  const File& file;
  bool threaded;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Block> queue;                       // blocks to write, in order
  std::vector<std::vector<std::uint8_t>> spare;  // written blocks' buffers
  std::size_t in_flight = 0;                     // queued or being written
  std::exception_ptr failure;  // the first failed write; nothing is written after it
  bool stopping = false;
  std::thread thread;

  // The ranges written and not yet started to disk, for the second thread;
  // with direct writes, the full chunks it writes instead.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> written;
  bool written_done = false;
  std::condition_variable has_written;
  std::thread starter;

  // Direct writes (O_DIRECT): the blocks, which come one after another, are
  // gathered into aligned chunks by the first thread and written by the
  // second, past the page cache: a big file written once is not worth
  // caching, and filling the cache costs more than the copy. The bytes
  // before the first aligned offset and after the last are written as usual
  // at finish().
  bool gathering = false;           // blocks go into chunks (fixed at the start)
  std::atomic<bool> direct{false};  // O_DIRECT is set: the chunk writers', once started
  bool started = false;
  std::uint64_t next_offset = 0;  // where the next block must start
  std::uint64_t head_offset = 0;
  std::vector<std::uint8_t> head;
  std::optional<Chunk> current;
  std::deque<Chunk> full, free_chunks;
  std::size_t chunks_made = 0;
  std::size_t chunks_writing = 0;
  std::thread second_starter;  // the other chunk writer

  void start_ranges() {
    for (;;) {
      std::pair<std::uint64_t, std::uint64_t> r;
      Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(mutex);
        has_written.wait(lock,
                         [this] { return written_done || !written.empty() || !full.empty(); });
        if (!full.empty()) {
          chunk = std::move(full.front());
          full.pop_front();
          ++chunks_writing;
        } else if (written.empty()) {
          return;
        } else {
          r = written.front();
          written.pop_front();
        }
      }
      if (!chunk.bytes) {
        start_writeback(file, r.first, r.second);
        continue;
      }
      bool failed;
      {
        std::lock_guard<std::mutex> lock(mutex);
        failed = static_cast<bool>(failure);
      }
      std::exception_ptr error;
      if (!failed) {
        try {
          write_chunk(chunk.offset, chunk.bytes.get(), chunk.used);
        } catch (...) {
          error = std::current_exception();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (error && !failure) failure = error;
        chunk.used = 0;
        free_chunks.push_back(std::move(chunk));
        --chunks_writing;
      }
      changed.notify_all();
    }
  }

  // An aligned chunk written straight to the disk; should the file system
  // refuse (or a short write leave the rest unaligned), it and everything
  // after it are written as usual.
  void write_chunk(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && direct) {
      const ssize_t w = ::pwrite(file.fd(), bytes, n, static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EINVAL) throw file_failure(file.shown_name(), errno);
      if (w <= 0 || static_cast<std::size_t>(w) % kDirectAlign != 0) {
        if (w > 0) {
          offset += static_cast<std::size_t>(w);
          bytes += w;
          n -= static_cast<std::size_t>(w);
        }
        direct = false;
        set_direct(file, false);
        break;
      }
      offset += static_cast<std::size_t>(w);
      bytes += w;
      n -= static_cast<std::size_t>(w);
    }
    if (n > 0) file.write_at(offset, std::span(bytes, n));
  }

  // The first thread's side of direct writes: a block's bytes into chunks,
  // those before the first aligned offset into the head.
  void gather(const Block& b) {
    if (!started) {
      started = true;
      head_offset = next_offset = b.offset;
    }
    if (b.offset != next_offset) fail(FailureKind::internal_error, "blocks out of order");
    std::span<const std::uint8_t> rest = std::span(b.bytes).first(b.length);
    next_offset += rest.size();
    const std::uint64_t at = b.offset;
    const std::uint64_t first_aligned = align_up(head_offset);
    if (at < first_aligned) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), first_aligned - at));
      head.insert(head.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
      rest = rest.subspan(n);
    }
    while (!rest.empty()) {
      if (!current) {
        std::unique_lock<std::mutex> lock(mutex);
        if (free_chunks.empty() && chunks_made < kDirectChunks) {
          free_chunks.push_back(Chunk{aligned_bytes(kDirectChunk)});
          ++chunks_made;
        }
        changed.wait(lock, [this] { return failure || !free_chunks.empty(); });
        if (failure) return;
        current = std::move(free_chunks.front());
        free_chunks.pop_front();
        current->offset = next_offset - rest.size();
        current->used = 0;
      }
      const std::size_t n = std::min(rest.size(), kDirectChunk - current->used);
      std::memcpy(current->bytes.get() + current->used, rest.data(), n);
      current->used += n;
      rest = rest.subspan(n);
      if (current->used == kDirectChunk) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          full.push_back(std::move(*current));
        }
        current.reset();
        has_written.notify_all();
      }
    }
  }

  void run() {
    for (;;) {
      Block b;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        b = std::move(queue.front());
        queue.pop_front();
      }
      bool failed;
      {
        std::lock_guard<std::mutex> lock(mutex);
        failed = static_cast<bool>(failure);
      }
      if (!failed) {
        try {
          if (gathering) {
            gather(b);
          } else {
            file.write_at(b.offset, std::span(b.bytes).first(b.length));
            {
              std::lock_guard<std::mutex> lock(mutex);
              written.emplace_back(b.offset, b.length);
            }
            has_written.notify_one();
          }
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!failure) failure = std::current_exception();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        spare.push_back(std::move(b.bytes));
        --in_flight;
      }
      changed.notify_all();
    }
  }

  // The end of direct writes, once both threads are idle: the partial last
  // chunk (its aligned part straight to the disk), then, as usual, its
  // unaligned tail and the head.
  void finish_direct() {
    const bool last = current && !failure;
    const std::size_t aligned = last ? current->used / kDirectAlign * kDirectAlign : 0;
    if (last) write_chunk(current->offset, current->bytes.get(), aligned);
    direct = false;
    set_direct(file, false);
    if (last)
      file.write_at(current->offset + aligned,
                    std::span(current->bytes.get() + aligned, current->used - aligned));
    current.reset();
    if (!failure && !head.empty()) file.write_at(head_offset, head);
  }

  void rethrow_locked() const {
    if (failure) std::rethrow_exception(failure);
  }

  // Ends the threads that start ranges or write chunks, once their work is
  // done.
  void join_starters() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      written_done = true;
    }
    has_written.notify_all();
    if (starter.joinable()) starter.join();
    if (second_starter.joinable()) second_starter.join();
  }
};

BlockWriter::BlockWriter(const File& file, bool direct) : impl_(new Impl(file, direct)) {
  if (!impl_->threaded) return;
  SignalsBlocked blocked;
  try {
    impl_->starter = std::thread([this] { impl_->start_ranges(); });
    if (impl_->gathering && kDirectWriters > 1)
      impl_->second_starter = std::thread([this] { impl_->start_ranges(); });
    impl_->thread = std::thread([this] { impl_->run(); });
  } catch (const std::exception&) {
    // No threads to be had: write here.
    impl_->threaded = false;
    if (impl_->direct) set_direct(file, false);
    impl_->direct = impl_->gathering = false;
    impl_->join_starters();
  }
}

BlockWriter::~BlockWriter() {
  Impl& w = *impl_;
  if (w.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.stopping = true;
    }
    w.changed.notify_all();
    w.thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.full.clear();  // not written: the file is given up
  }
  w.join_starters();
  if (w.direct) set_direct(w.file, false);
  delete impl_;
}

void BlockWriter::write(std::uint64_t offset, std::vector<std::uint8_t>& bytes) {
  submit(offset, bytes, bytes.size(), false);
}

void BlockWriter::write(std::uint64_t offset, std::vector<std::uint8_t>& bytes,
                        std::size_t length) {
  submit(offset, bytes, length, true);
}

void BlockWriter::submit(std::uint64_t offset, std::vector<std::uint8_t>& bytes, std::size_t length,
                         bool keep_size) {
  Impl& w = *impl_;
  if (!w.threaded) {
    w.file.write_at(offset, std::span(bytes).first(length));
    start_writeback(w.file, offset, length);
    if (!keep_size) bytes.clear();
    return;
  }
  std::vector<std::uint8_t> replacement;
  const std::size_t size = bytes.size(), room = bytes.capacity();
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    // Gathered into chunks, blocks need little waiting room of their own.
    const std::size_t most = w.gathering ? kBlocksInFlight - 1 : kBlocksInFlight;
    w.changed.wait(lock, [&] { return w.failure || w.in_flight < most; });
    w.rethrow_locked();
    w.queue.push_back(Impl::Block{offset, std::move(bytes), length});
    ++w.in_flight;
    if (!w.spare.empty()) {
      replacement = std::move(w.spare.back());
      w.spare.pop_back();
    }
  }
  w.changed.notify_all();
  if (keep_size) {
    replacement.resize(size);  // zeros only where it was smaller
  } else {
    replacement.clear();
    if (replacement.capacity() < room) replacement.reserve(room);
  }
  bytes = std::move(replacement);
}

void BlockWriter::finish() {
  Impl& w = *impl_;
  if (!w.threaded) return;
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    w.changed.wait(lock, [&] {
      return w.in_flight == 0 && (w.failure || (w.full.empty() && w.chunks_writing == 0));
    });
    w.written_done = true;
  }
  // Every range started too, so the file is no longer used by the threads
  // (the fsync that follows would wait for the same writes).
  w.join_starters();
  if (w.gathering) {
    try {
      w.finish_direct();
    } catch (...) {
      std::lock_guard<std::mutex> lock(w.mutex);
      if (!w.failure) w.failure = std::current_exception();
    }
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  w.rethrow_locked();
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
