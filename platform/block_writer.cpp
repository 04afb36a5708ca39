// block_writer.cpp: the writers behind BlockWriter (file.h). One writes
// each block here, at once; one hands blocks to a thread that writes them
// through the page cache while another starts them to disk; one gathers
// them into aligned chunks that two threads write straight to the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/tasks.h"

namespace zep {

namespace {

constexpr std::size_t kBlocksInFlight = 4;
// Direct writes: the alignment of offsets, lengths and memory, and the size
// and number of the chunks the blocks are gathered into.
constexpr std::size_t kDirectAlign = BlockWriter::kDiskPage;
constexpr std::size_t kDirectChunk = 4u << 20;
constexpr std::size_t kDirectChunks = 3;
constexpr unsigned kChunkWriters = 2;  // chunks written at once: the disk is faster with two

// Only a hint: errors show at the sync.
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

struct Block {
  std::uint64_t offset;
  BlockBytes bytes;
  std::size_t from;    // where in bytes the block starts
  std::size_t length;  // bytes written from there
  std::span<const std::uint8_t> written() const { return std::span(bytes).subspan(from, length); }
};

// The next item of a writer thread's queue, waited for under `lock` until
// there is one or `done`; false once done and the queue is empty.
template <typename T>
bool next_of(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
             std::deque<T>& queue, const bool& done, T& out) {
  changed.wait(lock, [&] { return done || !queue.empty(); });
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  return true;
}

// The buffer handed back for the one a block took: its size kept (bytes
// left over, to be filled again without paying for zeros) or emptied with
// at least the room it had.
void hand_back(BlockBytes& bytes, BlockBytes replacement, std::size_t size, std::size_t room,
               bool keep_size) {
  if (keep_size) {
    replacement.resize(size);  // not zeroed: the caller fills what it writes
  } else {
    replacement.clear();
    if (replacement.capacity() < room) replacement.reserve(room);
  }
  bytes = std::move(replacement);
}

}  // namespace

struct BlockWriter::Impl {
  virtual ~Impl() = default;
  virtual void submit(std::uint64_t offset, BlockBytes& bytes, std::size_t from, std::size_t length,
                      bool keep_size) = 0;
  virtual void finish() = 0;
};

namespace {

// Every block written and started to disk here, at once: with
// ZEP_THREADS=1, so the file events keep one order, or without threads.
class WriterHere final : public BlockWriter::Impl {
 public:
  explicit WriterHere(const File& file) : file_(file) {}
  void submit(std::uint64_t offset, BlockBytes& bytes, std::size_t from, std::size_t length,
              bool keep_size) override {
    file_.write_at(offset, std::span(bytes).subspan(from, length));
    start_writeback(file_, offset, length);
    if (!keep_size) bytes.clear();
  }
  void finish() override {}

 private:
  const File& file_;
};

// The caller's side of a writer with threads: blocks wait in a queue, in
// order, for one thread that takes them (take()); at most `room` wait. The
// first failure, on any of the writer's threads, is kept here and thrown by
// the next submit() or by finish(); nothing is written after it.
//
// A subclass starts its own threads and the taking one with start_threads();
// its destructor calls stop_taking() first, then ends its threads.
class QueuedWriter : public BlockWriter::Impl {
 public:
  QueuedWriter(const File& file, std::size_t room) : file_(file), room_(room) {}
  ~QueuedWriter() override { stop_taking(); }

  void submit(std::uint64_t offset, BlockBytes& bytes, std::size_t from, std::size_t length,
              bool keep_size) override {
    BlockBytes replacement;
    const std::size_t size = bytes.size(), room = bytes.capacity();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return failure_ || in_flight_ < room_; });
      if (failure_) rethrow_placed(failure_);
      queue_.push_back(Block{offset, std::move(bytes), from, length});
      ++in_flight_;
      if (!spare_.empty()) {
        replacement = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    changed_.notify_all();
    hand_back(bytes, std::move(replacement), size, room, keep_size);
  }

  void finish() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return in_flight_ == 0 && (failure_ || idle_locked()); });
    }
    try {
      drain();
    } catch (...) {
      keep_failure(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) rethrow_placed(failure_);
  }

 protected:
  // A block, on the taking thread; a failure thrown is kept.
  virtual void take(const Block& b) = 0;
  // Under the lock: the threads after the taking one have nothing left.
  virtual bool idle_locked() const = 0;
  // At finish(), once every block is taken and the threads are idle: the
  // writer's last work, on the caller's thread.
  virtual void drain() = 0;

  // Starts the subclass's own threads (`start_own`), then the taking one;
  // should a thread not start, `end_own` ends those that did and the
  // failure goes on.
  template <typename StartOwn, typename EndOwn>
  void start_threads(const StartOwn& start_own, const EndOwn& end_own) {
    try {
      start_own();
      taker_ = start_job_thread([this] { run(); });
    } catch (...) {
      end_own();
      throw;
    }
  }
  // Takes the blocks still queued, then ends the taking thread.
  void stop_taking() {
    if (!taker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    taker_.join();
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(failure_);
  }
  // The program is ending (interrupt.h): nothing more is written, and the
  // writer has failed, so no one can take the file for complete.
  bool stopped() {
    if (!stop_requested()) return false;
    keep_failure(std::make_exception_ptr(ProgramExit{1}));
    return true;
  }
  void keep_failure(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::move(e);
    }
    changed_.notify_all();
  }

  const File& file_;
  std::mutex mutex_;
  std::condition_variable changed_;  // queue, room, failure or the later threads' state
  std::exception_ptr failure_;

 private:
  void run() {
    for (;;) {
      Block b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!next_of(lock, changed_, queue_, stopping_, b)) return;
      }
      if (!failed() && !stopped()) {
        try {
          take(b);
        } catch (...) {
          keep_failure(std::current_exception());
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(b.bytes));
        --in_flight_;
      }
      changed_.notify_all();
    }
  }

  const std::size_t room_;
  std::deque<Block> queue_;        // blocks to write, in order
  std::vector<BlockBytes> spare_;  // taken blocks' buffers
  std::size_t in_flight_ = 0;      // queued or being taken
  bool stopping_ = false;
  std::thread taker_;
};

// Blocks written through the page cache by the taking thread; each written
// range is then started to disk by a second thread (sync_file_range may
// wait for the disk).
class CachedWriter final : public QueuedWriter {
 public:
  explicit CachedWriter(const File& file) : QueuedWriter(file, kBlocksInFlight) {
    start_threads([this] { writeback_ = start_job_thread([this] { start_ranges(); }); },
                  [this] { end_writeback(); });
  }
  ~CachedWriter() override {
    stop_taking();
    end_writeback();
  }

 private:
  void take(const Block& b) override {
    file_.write_at(b.offset, b.written());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_.emplace_back(b.offset, b.length);
    }
    has_written_.notify_one();
  }
  bool idle_locked() const override { return true; }
  // Every range started too, so the file is no longer used by the threads
  // (the fsync that follows would wait for the same writes).
  void drain() override { end_writeback(); }

  void start_ranges() {
    for (;;) {
      std::pair<std::uint64_t, std::uint64_t> r;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!next_of(lock, has_written_, written_, done_, r)) return;
      }
      start_writeback(file_, r.first, r.second);
    }
  }
  void end_writeback() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    has_written_.notify_all();
    if (writeback_.joinable()) writeback_.join();
  }

  std::deque<std::pair<std::uint64_t, std::uint64_t>> written_;  // not yet started to disk
  bool done_ = false;
  std::condition_variable has_written_;
  std::thread writeback_;
};

// Direct writes (O_DIRECT, set by the maker): the blocks, which come one
// after another, are gathered into aligned chunks by the taking thread and
// written by two chunk writers, past the page cache: a big file written
// once is not worth caching, and filling the cache costs more than the
// copy. The bytes before the first aligned offset and after the last are
// written as usual at finish(). Should the file system refuse a direct
// write, that chunk and everything after it are written as usual.
class DirectWriter final : public QueuedWriter {
 public:
  // Gathered into chunks, blocks need little waiting room of their own.
  explicit DirectWriter(const File& file) : QueuedWriter(file, kBlocksInFlight - 1) {
    start_threads(
        [this] {
          for (std::thread& w : chunk_writers_) w = start_job_thread([this] { write_chunks(); });
        },
        [this] { end_chunk_writers(); });
  }
  ~DirectWriter() override {
    stop_taking();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.clear();  // not written: the file is given up
    }
    end_chunk_writers();
    if (direct_) set_direct(file_, false);
  }

 private:
  // Bytes gathered for a direct write at an aligned offset.
  struct Chunk {
    AlignedBytes bytes;
    std::uint64_t offset = 0;
    std::size_t used = 0;
  };

  // A block's bytes into chunks, those before the first aligned offset into
  // the head; or a block placed for a direct write, from where it lies.
  void take(const Block& b) override {
    if (!started_) {
      started_ = true;
      head_offset_ = next_offset_ = b.offset;
    }
    if (b.offset != next_offset_) fail(FailureKind::internal_error, "blocks out of order");
    if (placed(b)) {
      write_placed(b);
      return;
    }
    std::span<const std::uint8_t> rest = b.written();
    next_offset_ += rest.size();
    const std::uint64_t first_aligned = align_up(head_offset_);
    if (b.offset < first_aligned) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), first_aligned - b.offset));
      head_.insert(head_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
      rest = rest.subspan(n);
    }
    while (!rest.empty()) {
      if (!current_ && !next_chunk(next_offset_ - rest.size())) return;
      const std::size_t n = std::min(rest.size(), kDirectChunk - current_->used);
      std::memcpy(current_->bytes.get() + current_->used, rest.data(), n);
      current_->used += n;
      rest = rest.subspan(n);
      if (current_->used == kDirectChunk) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          full_.push_back(std::move(*current_));
        }
        current_.reset();
        has_full_.notify_one();
      }
    }
  }

  // Whether a block can go to the disk from its own memory: whole pages at
  // an aligned offset, in aligned memory, right after what was gathered
  // (which then ends on a page too).
  bool placed(const Block& b) const {
    const std::span<const std::uint8_t> bytes = b.written();
    return direct_ && b.length > 0 && b.offset % kDirectAlign == 0 &&
           b.length % kDirectAlign == 0 &&
           reinterpret_cast<std::uintptr_t>(bytes.data()) % kDirectAlign == 0 &&
           b.offset >= align_up(head_offset_) && (!current_ || current_->used % kDirectAlign == 0);
  }

  // A placed block written here, on the taking thread, once the chunk
  // gathered before it is on its way: the block's memory is only borrowed
  // until take() returns.
  void write_placed(const Block& b) {
    if (current_) {
      if (current_->used > 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          full_.push_back(std::move(*current_));
        }
        has_full_.notify_one();
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(*current_));
      }
      current_.reset();
    }
    next_offset_ += b.length;
    write_chunk(b.offset, b.written().data(), b.length);
  }

  // A free chunk as current_, starting at `offset`, made or waited for;
  // false after a failure.
  bool next_chunk(std::uint64_t offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty() && chunks_made_ < kDirectChunks) {
      free_.push_back(Chunk{aligned_bytes(kDirectChunk)});
      ++chunks_made_;
    }
    changed_.wait(lock, [this] { return failure_ || !free_.empty(); });
    if (failure_) return false;
    current_ = std::move(free_.front());
    free_.pop_front();
    current_->offset = offset;
    current_->used = 0;
    return true;
  }

  bool idle_locked() const override { return full_.empty() && writing_ == 0; }

  // The partial last chunk (its aligned part straight to the disk), then,
  // as usual, its unaligned tail and the head.
  void drain() override {
    end_chunk_writers();
    const bool last = current_ && !failed();
    const std::size_t aligned = last ? current_->used / kDirectAlign * kDirectAlign : 0;
    if (last) write_chunk(current_->offset, current_->bytes.get(), aligned);
    direct_ = false;
    set_direct(file_, false);
    if (last)
      file_.write_at(current_->offset + aligned,
                     std::span(current_->bytes.get() + aligned, current_->used - aligned));
    current_.reset();
    if (!failed() && !head_.empty()) file_.write_at(head_offset_, head_);
  }

  // A chunk writer's loop: full chunks, until told to end.
  void write_chunks() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!next_of(lock, has_full_, full_, done_, chunk)) return;
        ++writing_;
      }
      std::exception_ptr error;
      if (!failed() && !stopped()) {
        try {
          write_chunk(chunk.offset, chunk.bytes.get(), chunk.used);
        } catch (...) {
          error = std::current_exception();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error && !failure_) failure_ = error;
        chunk.used = 0;
        free_.push_back(std::move(chunk));
        --writing_;
      }
      changed_.notify_all();
    }
  }

  // An aligned chunk written straight to the disk; should the file system
  // refuse (or a short write leave the rest unaligned), it and everything
  // after it are written as usual.
  void write_chunk(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && direct_) {
      const ssize_t w = ::pwrite(file_.fd(), bytes, n, static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EINVAL) throw file_failure(file_.shown_name(), errno);
      if (w > 0) {
        offset += static_cast<std::size_t>(w);
        bytes += w;
        n -= static_cast<std::size_t>(w);
      }
      if (w <= 0 || static_cast<std::size_t>(w) % kDirectAlign != 0) {
        direct_ = false;
        set_direct(file_, false);
        break;
      }
    }
    if (n > 0) file_.write_at(offset, std::span(bytes, n));
  }

  void end_chunk_writers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    has_full_.notify_all();
    for (std::thread& w : chunk_writers_)
      if (w.joinable()) w.join();
  }

  std::atomic<bool> direct_{true};  // O_DIRECT is set; cleared by whichever thread is refused
  // The taking thread's (and, once the chunk writers have ended, drain()'s).
  bool started_ = false;
  std::uint64_t next_offset_ = 0;  // where the next block must start
  std::uint64_t head_offset_ = 0;
  std::vector<std::uint8_t> head_;
  std::optional<Chunk> current_;
  // Under the lock.
  std::deque<Chunk> full_, free_;
  std::size_t chunks_made_ = 0;
  std::size_t writing_ = 0;  // chunks being written
  bool done_ = false;
  std::condition_variable has_full_;
  std::thread chunk_writers_[kChunkWriters];
};

std::unique_ptr<BlockWriter::Impl> make_writer(const File& file, bool direct) {
  if (worker_threads(2) >= 2) {
    try {
      if (direct && set_direct(file, true)) {
        try {
          return std::make_unique<DirectWriter>(file);
        } catch (const std::system_error&) {
          set_direct(file, false);
          throw;
        }
      }
      return std::make_unique<CachedWriter>(file);
    } catch (const std::system_error&) {
      // No threads to be had: write here.
    }
  }
  return std::make_unique<WriterHere>(file);
}

}  // namespace

BlockWriter::BlockWriter(const File& file, bool direct) : impl_(make_writer(file, direct)) {}

BlockWriter::~BlockWriter() = default;

void BlockWriter::write(std::uint64_t offset, BlockBytes& bytes) {
  impl_->submit(offset, bytes, 0, bytes.size(), false);
}

void BlockWriter::write(std::uint64_t offset, BlockBytes& bytes, std::size_t length) {
  impl_->submit(offset, bytes, 0, length, true);
}

void BlockWriter::write(std::uint64_t offset, BlockBytes& bytes, std::size_t from,
                        std::size_t length) {
  impl_->submit(offset, bytes, from, length, true);
}

std::size_t BlockWriter::page_place(const BlockBytes& bytes, std::uint64_t offset) {
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  return static_cast<std::size_t>((offset - at) % kDirectAlign);
}

void BlockWriter::finish() { impl_->finish(); }

}  // namespace zep
