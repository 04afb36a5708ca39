// ntx_sort.cpp: index entries put in order. In memory, an MSD radix sort of
// the entries where they lie, on several cores for a big build; beyond the
// memory budget, sorted runs spilled to a file through the file layer and
// merged through a tree of losers.

#include "platform/ntx_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/failure.h"
#include "platform/interrupt.h"
#include "platform/tasks.h"

namespace zep {
namespace {

// Bytes read from or written to the spill file at a time.
constexpr std::size_t kSpillBlock = 1u << 20;

}  // namespace

namespace {

// The 8 entry bytes from `depth` as a number; past the entry's end, zeros.
std::uint64_t load_prefix(const std::uint8_t* entry, std::size_t width, std::size_t depth) {
  if (depth + 8 <= width) return get_u64be(std::span(entry + depth, 8), 0);
  std::uint8_t tail[8] = {};
  if (depth < width) std::memcpy(tail, entry + depth, width - depth);
  return get_u64be(tail, 0);
}

// Ranges this short are sorted by comparison, through a small table of
// their prefixes held beside them.
constexpr std::size_t kShortRange = 128;

// How many of the `n` bytes at `a` and `b` are the same before the first
// that differs, compared 8 at a time.
inline std::size_t same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= n; k += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + k, 8);
      std::memcpy(&y, b + k, 8);
      if (x != y) return k + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// Puts entries in order where they lie, a byte at a time from the first
// (MSD radix sort, American flag style): nothing beside the entries but room
// for a short range, and the sorted entries are read front to back.
class RadixSorter {
 public:
  explicit RadixSorter(std::size_t width) : width_(width), held_(2 * width) {}

  // Sorts the `count` entries at `base`, which share their first `depth` bytes.
  void sort(std::uint8_t* base, std::size_t count, std::size_t depth = 0) {
    while (count >= 2 && depth < width_) {
      if (count < kShortRange) {
        sort_short(base, count, depth);
        return;
      }
      std::array<std::uint32_t, 256> sizes{};
      const std::uint8_t* const end = base + count * width_;
      for (const std::uint8_t* e = base + depth; e < end; e += width_) ++sizes[*e];
      if (sizes[base[depth]] == count) {            // one value here: the bytes after it that
        depth += shared_bytes(base, count, depth);  // all share are passed at once
        continue;
      }
      deal_out(base, sizes, depth);
      for (std::size_t v = 0; v < 256; ++v) {
        if (sizes[v] > 1) sort(base, sizes[v], depth + 1);
        base += sizes[v] * width_;
      }
      return;
    }
  }

  // Sorts as sort() does, with the ranges of the first byte not all of them
  // share sorted side by side on up to `threads` threads: for a table big
  // enough to be worth the threads, too small to be worth buckets.
  void sort_side_by_side(std::uint8_t* base, std::size_t count, unsigned threads) {
    std::size_t depth = 0;
    std::array<std::uint32_t, 256> sizes{};
    while (count >= 2 && depth < width_) {
      sizes.fill(0);
      const std::uint8_t* const end = base + count * width_;
      for (const std::uint8_t* e = base + depth; e < end; e += width_) ++sizes[*e];
      if (sizes[base[depth]] != count) break;
      depth += shared_bytes(base, count, depth);
    }
    if (count < 2 || depth >= width_) return;
    deal_out(base, sizes, depth);
    struct Range {
      std::uint8_t* at;
      std::size_t count;
    };
    std::vector<Range> ranges;
    for (std::size_t v = 0; v < 256; ++v) {
      if (sizes[v] > 1) ranges.push_back(Range{base, sizes[v]});
      base += sizes[v] * width_;
    }
    // The biggest first, so that no thread is left with one at the end.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.count > b.count; });
    run_tasks(ranges.size(), threads, [&](std::size_t r) {
      RadixSorter(width_).sort(ranges[r].at, ranges[r].count, depth + 1);
    });
  }

  // Moves every entry to the bucket of its byte at `depth`, in place: each
  // move puts one entry where it belongs, the one it displaces is carried on.
  void deal_out(std::uint8_t* base, const std::array<std::uint32_t, 256>& sizes,
                std::size_t depth) {
    std::array<std::size_t, 256> head, tail;
    std::size_t sum = 0;
    for (std::size_t v = 0; v < 256; ++v) {
      head[v] = sum;
      sum += sizes[v];
      tail[v] = sum;
    }
    deal(base, std::span<std::size_t>(head), std::span<const std::size_t>(tail),
         [&](const std::uint8_t* e, std::size_t) { return e[depth]; });
  }

  // The same for buckets [head[v], tail[v]) given by `bucket_of(entry,
  // place)`. An entry is asked only at a place no entry has been moved to
  // yet, so a bucket number kept by place stays true.
  template <typename BucketOf>
  void deal(std::uint8_t* base, std::span<std::size_t> head, std::span<const std::size_t> tail,
            const BucketOf& bucket_of) {
    std::uint8_t* carried = held_.data();
    std::uint8_t* spare = carried + width_;
    for (std::size_t v = 0; v < head.size(); ++v) {
      while (head[v] < tail[v]) {
        std::uint8_t* here = base + head[v] * width_;
        std::size_t to = bucket_of(here, head[v]);
        if (to == v) {
          ++head[v];
          continue;
        }
        // The entry here belongs elsewhere: carry it there, pick up the one
        // it displaces, and so on until one belongs here.
        copy_short(carried, here, width_);
        do {
          std::uint8_t* there = base + head[to] * width_;
          const std::size_t next = bucket_of(there, head[to]);
          copy_short(spare, there, width_);
          copy_short(there, carried, width_);
          ++head[to];
          std::swap(carried, spare);
          to = next;
        } while (to != v);
        copy_short(here, carried, width_);
        ++head[v];
      }
    }
  }

 private:
  // How many bytes from `depth` on the `count` entries at `base` all share
  // (at least the one at `depth`, which they are known to).
  std::size_t shared_bytes(const std::uint8_t* base, std::size_t count, std::size_t depth) const {
    const std::uint8_t* first = base + depth;
    std::size_t shared = width_ - depth;
    for (std::size_t i = 1; i < count && shared > 1; ++i)
      shared = same_bytes(first, first + i * width_, shared);
    return std::max<std::size_t>(1, shared);
  }

  // A short range: its entries' next 8 bytes and places are sorted (the
  // bytes after them compared only on a tie), then the entries are copied
  // out in that order and back.
  void sort_short(std::uint8_t* base, std::size_t count, std::size_t depth) {
    struct Short {
      std::uint64_t prefix;
      std::uint32_t place;
    };
    Short order[kShortRange];
    for (std::size_t i = 0; i < count; ++i)
      order[i] =
          Short{load_prefix(base + i * width_, width_, depth), static_cast<std::uint32_t>(i)};
    const std::size_t rest_at = depth + 8;
    const std::size_t rest = width_ > rest_at ? width_ - rest_at : 0;
    std::sort(order, order + count, [&](const Short& a, const Short& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return rest > 0 && std::memcmp(base + a.place * width_ + rest_at,
                                     base + b.place * width_ + rest_at, rest) < 0;
    });
    shorts_.resize(count * width_);
    for (std::size_t k = 0; k < count; ++k)
      copy_short(shorts_.data() + k * width_, base + order[k].place * width_, width_);
    std::memcpy(base, shorts_.data(), count * width_);
  }

  std::size_t width_;
  std::vector<std::uint8_t> held_;    // the carried entry and a spare
  std::vector<std::uint8_t> shorts_;  // a short range in order
};

// Sorted entries read front to back where they lie.
class SequentialSource : public EntrySource {
 public:
  SequentialSource(const std::uint8_t* entries, std::size_t width) : at_(entries), width_(width) {}
  const std::uint8_t* next() override {
    const std::uint8_t* e = at_;
    at_ += width_;
    return e;
  }
  const std::uint8_t* next_run(std::size_t most, std::size_t& count) override {
    const std::uint8_t* e = at_;
    count = most;
    at_ += most * width_;
    return e;
  }

 private:
  const std::uint8_t* at_;
  std::size_t width_;
};

// Sorting on several cores. An evenly spaced sample of the entries gives
// splitters that cut them into buckets of about equal size. Each thread
// deals the entries of its own chunk out to their buckets, in place; then
// the buckets are sorted in key order, each gathered from the chunks into a
// small buffer of its own and sorted there, by threads that keep a few
// buckets ahead of the reader. The reader (the tree being written) thus
// starts once the first bucket is sorted, and the memory beside the
// entries is a few buckets'. Every entry is distinct (its record number is
// part of it), so the order is the same whatever the number of threads.
// The workers only touch memory (no system call, nothing that fails) and
// run with every signal but the crash signals blocked, so a terminating
// signal still reaches the main thread, which checks for it as it reads.

constexpr std::size_t kParallelSortFrom = 1u << 16;  // entries
constexpr std::size_t kSideBySideFrom = 1u << 14;    // entries sorted on several threads
constexpr unsigned kMaxSortThreads = 8;
constexpr std::size_t kBuckets = 128;
static_assert(kBuckets <= 256, "a bucket number is one byte");
constexpr std::size_t kSamplesPerBucket = 32;
static_assert(BucketPlan::kSample == kBuckets * kSamplesPerBucket,
              "a plan's sample fills every bucket");
constexpr std::size_t kBucketsAheadPerThread = 2;

// The bucket of each entry: how many splitters are not above it.
class Splitters {
 public:
  // From entries spread evenly over the `count` at `entries`, copied out
  // and sorted there.
  Splitters(const std::uint8_t* entries, std::size_t width, std::size_t count) : width_(width) {
    constexpr std::size_t kSampled = kBuckets * kSamplesPerBucket;
    std::vector<std::uint8_t> sample(kSampled * width);
    for (std::size_t s = 0; s < kSampled; ++s)
      std::memcpy(&sample[s * width], entries + s * (count / kSampled) * width, width);
    RadixSorter(width).sort(sample.data(), kSampled);
    bytes_.resize((kBuckets - 1) * width);
    for (std::size_t b = 1; b < kBuckets; ++b) {
      std::memcpy(&bytes_[(b - 1) * width], &sample[b * kSamplesPerBucket * width], width);
      prefixes_[b - 1] = load_prefix(&bytes_[(b - 1) * width], width, 0);
    }
  }

  std::uint8_t bucket_of(const std::uint8_t* e) const {
    const std::uint64_t p = load_prefix(e, width_, 0);
    // Splitter k is not above the entry; the last one stands above all.
    auto not_above = [&](std::size_t k) {
      if (k == kBuckets - 1) return false;
      const std::uint64_t s = prefixes_[k];
      if (s != p) return s < p;
      return width_ <= 8 || std::memcmp(&bytes_[k * width_] + 8, e + 8, width_ - 8) <= 0;
    };
    std::size_t base = 0;
    for (std::size_t n = kBuckets; n > 1; n -= n / 2)
      if (not_above(base + n / 2 - 1)) base += n / 2;
    return static_cast<std::uint8_t>(base + (not_above(base) ? 1 : 0));
  }

 private:
  std::size_t width_;
  std::vector<std::uint8_t> bytes_;  // the splitters, in order
  std::array<std::uint64_t, kBuckets> prefixes_{};
};

// Deals the `n` entries at `base` out to the splitters' buckets in place;
// bucket b then begins `starts[b]` entries in.
void deal_to_buckets(const Splitters& splitters, std::uint8_t* base, std::size_t n,
                     std::size_t width, std::size_t* starts) {
  std::vector<std::uint8_t> bucket(n);
  std::array<std::size_t, kBuckets> sizes{};
  for (std::size_t i = 0; i < n; ++i) ++sizes[bucket[i] = splitters.bucket_of(base + i * width)];
  std::array<std::size_t, kBuckets> head, tail;
  std::size_t sum = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    starts[b] = head[b] = sum;
    sum += sizes[b];
    tail[b] = sum;
  }
  RadixSorter(width).deal(base, std::span<std::size_t>(head), std::span<const std::size_t>(tail),
                          [&](const std::uint8_t*, std::size_t place) {
                            return static_cast<std::size_t>(bucket[place]);
                          });
}

// The buckets of dealt-out chunks, sorted a few ahead of the reader and
// read in order.
class BucketSource : public EntrySource {
 public:
  BucketSource(const std::uint8_t* entries, std::size_t width, std::vector<std::size_t> chunk_at,
               std::vector<std::size_t> segment_at, unsigned threads)
      : entries_(entries),
        width_(width),
        chunks_(chunk_at.size() - 1),
        chunk_at_(std::move(chunk_at)),
        segment_at_(std::move(segment_at)),
        ahead_(std::max<std::size_t>(2, threads * kBucketsAheadPerThread)),
        slots_(ahead_) {
    std::size_t largest = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) largest = std::max(largest, bucket_size(b));
    for (Slot& s : slots_) s.entries.resize(largest * width_);
    try {
      for (unsigned t = 1; t < threads; ++t)
        workers_.push_back(start_job_thread([this] { work(); }));
    } catch (const std::exception&) {
      // No more threads to be had: the reader sorts what they do not.
    }
  }

  ~BucketSource() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& w : workers_) w.join();
  }

  const std::uint8_t* next() override {
    std::size_t one;
    return next_run(1, one);
  }
  const std::uint8_t* next_run(std::size_t most, std::size_t& count) override {
    while (left_ == 0) {
      if (reading_ > 0) release(reading_ - 1);  // the bucket just read
      if (reading_ == kBuckets) {
        count = 0;
        return nullptr;
      }
      at_ = wait_for(reading_).entries.data();
      left_ = bucket_size(reading_);
      ++reading_;
    }
    count = std::min(most, left_);
    const std::uint8_t* e = at_;
    at_ += count * width_;
    left_ -= count;
    return e;
  }

 private:
  struct Slot {
    UnzeroedBytes entries;          // filled by sort_bucket before it is read
    std::size_t bucket = kBuckets;  // the bucket it holds, once sorted
  };

  std::size_t bucket_size(std::size_t b) const {
    std::size_t n = 0;
    for (std::size_t c = 0; c < chunks_; ++c) n += segment(c, b + 1) - segment(c, b);
    return n;
  }
  // Where bucket b of chunk c starts (b == kBuckets: where the chunk ends).
  std::size_t segment(std::size_t c, std::size_t b) const {
    return b == kBuckets ? chunk_at_[c + 1] : chunk_at_[c] + segment_at_[c * kBuckets + b];
  }

  // Gathers bucket b from the chunks into its slot and sorts it there.
  void sort_bucket(std::size_t b) {
    Slot& s = slots_[b % ahead_];
    std::uint8_t* out = s.entries.data();
    for (std::size_t c = 0; c < chunks_; ++c) {
      const std::size_t n = segment(c, b + 1) - segment(c, b);
      std::memcpy(out, entries_ + segment(c, b) * width_, n * width_);
      out += n * width_;
    }
    RadixSorter(width_).sort(s.entries.data(), bucket_size(b));
  }

  // A worker: takes the next bucket once its slot is free, sorts it, and
  // marks it sorted.
  void work() {
    for (;;) {
      std::size_t b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || claimable(); });
        if (stopping_ || claimed_ == kBuckets) return;
        b = claimed_++;
      }
      sort_bucket(b);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[b % ahead_].bucket = b;
      }
      changed_.notify_all();
    }
  }
  // The next bucket may be taken: there is one, and its slot is read.
  bool claimable() const { return claimed_ < kBuckets && claimed_ < released_ + ahead_; }

  // Bucket b sorted in its slot: sorted here when no worker has taken it.
  const Slot& wait_for(std::size_t b) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (claimed_ == b) {
      ++claimed_;
      lock.unlock();
      sort_bucket(b);
      lock.lock();
      slots_[b % ahead_].bucket = b;
      return slots_[b % ahead_];
    }
    changed_.wait(lock, [&] { return slots_[b % ahead_].bucket == b; });
    return slots_[b % ahead_];
  }

  // Bucket b is read: its slot may take the bucket `ahead_` after it.
  void release(std::size_t b) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = b + 1;
    }
    changed_.notify_all();
  }

  const std::uint8_t* entries_;
  std::size_t width_;
  std::size_t chunks_;
  std::vector<std::size_t> chunk_at_;    // chunk c is entries [chunk_at_[c], chunk_at_[c+1])
  std::vector<std::size_t> segment_at_;  // bucket b of chunk c: chunk_at_[c] + [c*kBuckets+b]
  std::size_t ahead_;                    // buckets sorted ahead of the reader, at most
  std::vector<Slot> slots_;              // bucket b in slot b % ahead_

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t claimed_ = 0;   // buckets taken to be sorted
  std::size_t released_ = 0;  // buckets read
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  std::size_t reading_ = 0;  // the next bucket to read
  const std::uint8_t* at_ = nullptr;
  std::size_t left_ = 0;
};

// Sorts the `count` entries at `entries` and reads them in order. On one
// core, or for few entries, they are sorted where they lie first.
std::unique_ptr<EntrySource> sort_entries(std::uint8_t* entries, std::size_t width,
                                          std::size_t count, unsigned most_threads) {
  const unsigned threads = worker_threads(std::min(kMaxSortThreads, most_threads));
  if (threads < 2 || count < kParallelSortFrom) {
    if (threads >= 2 && count >= kSideBySideFrom)
      RadixSorter(width).sort_side_by_side(entries, count, threads);
    else RadixSorter(width).sort(entries, count);
    return std::make_unique<SequentialSource>(entries, width);
  }
  const Splitters splitters(entries, width, count);
  const std::size_t chunks = threads;
  std::vector<std::size_t> chunk_at(chunks + 1);
  for (std::size_t c = 0; c <= chunks; ++c) chunk_at[c] = count * c / chunks;
  std::vector<std::size_t> segment_at(chunks * kBuckets);
  run_tasks(chunks, threads, [&](std::size_t c) {
    deal_to_buckets(splitters, entries + chunk_at[c] * width, chunk_at[c + 1] - chunk_at[c], width,
                    &segment_at[c * kBuckets]);
  });
  return std::make_unique<BucketSource>(entries, width, std::move(chunk_at), std::move(segment_at),
                                        threads);
}

// A sorted run held in memory, and the number of entries it gives.
struct MemoryRun {
  std::unique_ptr<EntrySource> source;
  std::uint64_t count;
};

// Merges sorted runs, from the spill file and from memory, through a tree
// of losers over the runs' current entries: each entry taken costs one
// comparison per level, most of them of 8-byte prefixes held as numbers.
class MergeSource : public EntrySource {
 public:
  MergeSource(const File& runs_file, const std::vector<SpilledRun>& runs, std::size_t width,
              std::size_t buffer_bytes, std::vector<MemoryRun> memory_runs)
      : file_(runs_file), width_(width) {
    std::size_t per_run = buffer_bytes / std::max<std::size_t>(1, runs.size());
    per_run =
        std::clamp<std::size_t>(per_run / width * width, width * 16, kSpillBlock / width * width);
    for (const SpilledRun& r : runs) {
      Cursor c;
      c.next_offset = r.offset;
      c.left = r.count;
      c.buffer.resize(per_run);
      cursors_.push_back(std::move(c));
    }
    for (MemoryRun& m : memory_runs) {
      Cursor c;
      c.memory = std::move(m.source);
      c.left = m.count;
      cursors_.push_back(std::move(c));
    }
    for (Cursor& c : cursors_) step(c);
    // Leaves k..2k-1 are the runs; each inner node keeps the loser of the
    // match played there, and the winner goes on up.
    const std::size_t k = cursors_.size();
    losers_.assign(std::max<std::size_t>(k, 1), 0);
    std::vector<std::size_t> winners(2 * k);
    for (std::size_t i = 0; i < k; ++i) winners[k + i] = i;
    for (std::size_t n = k; n-- > 1;) {
      const std::size_t x = winners[2 * n], y = winners[2 * n + 1];
      const bool x_first = comes_first(x, y);
      winners[n] = x_first ? x : y;
      losers_[n] = x_first ? y : x;
    }
    winner_ = k > 1 ? winners[1] : 0;
  }

  const std::uint8_t* next() override {
    if (started_) {
      // The run just taken moves on; its next entry plays its way up.
      const std::size_t k = cursors_.size();
      std::size_t w = winner_;
      step(cursors_[w]);
      for (std::size_t n = (w + k) / 2; n >= 1; n /= 2)
        if (comes_first(losers_[n], w)) std::swap(losers_[n], w);
      winner_ = w;
    }
    started_ = true;
    return cursors_[winner_].current;
  }

 private:
  struct Cursor {
    std::unique_ptr<EntrySource> memory;
    std::vector<std::uint8_t> buffer;
    std::size_t buffered = 0;  // entries in buffer
    std::size_t used = 0;      // entries of buffer consumed
    off_t next_offset = 0;
    std::uint64_t left = 0;                 // entries not yet taken from the source or the file
    const std::uint8_t* current = nullptr;  // null once the run is used up
    std::uint64_t prefix = 0;               // current's first 8 bytes as a number
  };

  // Whether run a's current entry comes before run b's; a used-up run comes
  // last. No two entries are equal (the record numbers differ).
  bool comes_first(std::size_t a, std::size_t b) const {
    const Cursor& x = cursors_[a];
    const Cursor& y = cursors_[b];
    if (y.current == nullptr) return x.current != nullptr;
    if (x.current == nullptr) return false;
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    return width_ > 8 && std::memcmp(x.current + 8, y.current + 8, width_ - 8) < 0;
  }

  // Moves a run to its next entry, or marks it used up.
  void step(Cursor& c) {
    if (!advance(c)) {
      c.current = nullptr;
      return;
    }
    c.prefix = load_prefix(c.current, width_, 0);
  }

  bool advance(Cursor& c) {
    if (c.memory) {
      if (c.left == 0) return false;
      --c.left;
      c.current = c.memory->next();
      return true;
    }
    if (c.used == c.buffered) {
      if (c.left == 0) return false;
      std::size_t n = std::min<std::uint64_t>(c.left, c.buffer.size() / width_);
      std::size_t bytes = n * width_;
      std::size_t got = file_.read_at(static_cast<std::uint64_t>(c.next_offset),
                                      std::span(c.buffer.data(), bytes));
      if (got != bytes) throw file_failure(file_.shown_name(), EIO);
      c.next_offset += static_cast<off_t>(bytes);
      c.left -= n;
      c.buffered = n;
      c.used = 0;
    }
    c.current = c.buffer.data() + c.used * width_;
    ++c.used;
    return true;
  }

  const File& file_;
  std::size_t width_;
  std::vector<Cursor> cursors_;
  std::vector<std::size_t> losers_;
  std::size_t winner_ = 0;
  bool started_ = false;
};

}  // namespace

struct BucketPlan::Impl {
  Impl(const std::uint8_t* sample, std::size_t width, std::size_t count)
      : width(width), splitters(sample, width, count) {}
  std::size_t width;
  Splitters splitters;
};

bool BucketPlan::wanted(std::uint64_t entries) {
  return entries >= kParallelSortFrom && worker_threads(2) >= 2;
}

std::shared_ptr<const BucketPlan> BucketPlan::from_sample(const std::uint8_t* sample,
                                                          std::size_t width, std::size_t count) {
  if (count < kBuckets * kSamplesPerBucket) return nullptr;
  return std::shared_ptr<const BucketPlan>(
      new BucketPlan(std::make_unique<Impl>(sample, width, count)));
}

BucketPlan::BucketPlan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BucketPlan::~BucketPlan() = default;

DealtRun BucketPlan::deal(std::uint8_t* entries, std::size_t count) const {
  DealtRun run;
  run.count = count;
  run.starts.resize(kBuckets);
  deal_to_buckets(impl_->splitters, entries, count, impl_->width, run.starts.data());
  return run;
}

std::size_t EntrySorter::memory_per_entry(std::size_t width) { return width; }

EntrySorter::EntrySorter(std::size_t width, std::size_t memory_budget,
                         SpillFileMaker make_spill_file)
    : width_(width), memory_budget_(memory_budget), make_spill_file_(std::move(make_spill_file)) {
  run_limit_ = std::max<std::size_t>(64, memory_budget / memory_per_entry(width));
  run_limit_ = std::min<std::size_t>(run_limit_, 0xFFFFFFFFu);
}

EntrySorter::~EntrySorter() {
  spilling_.reset();
  std::free(entries_);
  std::free(spare_entries_);
}

void EntrySorter::spill_in_background(std::uint64_t most_entries) {
  if (most_entries <= run_limit_) return;
  most_entries_ = most_entries;
  background_ = true;
  run_limit_ = std::max<std::size_t>(64, run_limit_ / 2);
}

void EntrySorter::make_room() {
  if (capacity_ == run_limit_) spill();
  // A run spilled in the background leaves the spare buffers, maybe none yet.
  if (count_ == capacity_) grow();
}

void EntrySorter::grow() {
  std::size_t want = capacity_ == 0 ? std::min<std::size_t>(4096, run_limit_)
                                    : std::min(capacity_ * 2, run_limit_);
  void* p = std::realloc(entries_, want * width_);
  if (p == nullptr) fail(FailureKind::out_of_memory);
  entries_ = static_cast<std::uint8_t*>(p);
  capacity_ = want;
}

namespace {

// Sorts `count` entries where they lie and reads them in order. When runs
// of them were dealt out to a plan's buckets as they were made (`dealt`),
// only the buckets are gathered and sorted, as they are read.
std::unique_ptr<EntrySource> sort_run(std::uint8_t* entries, std::size_t width, std::size_t count,
                                      unsigned most_threads,
                                      std::optional<DealtRuns> dealt = std::nullopt) {
  std::unique_ptr<EntrySource> sorted;
  const unsigned threads = worker_threads(std::min(kMaxSortThreads, most_threads));
  if (dealt && count >= kParallelSortFrom && threads >= 2) {
    std::vector<std::size_t> chunk_at = std::move(dealt->at);
    chunk_at.push_back(count);
    sorted = std::make_unique<BucketSource>(entries, width, std::move(chunk_at),
                                            std::move(dealt->starts), threads);
  } else {
    sorted = sort_entries(entries, width, count, most_threads);
  }
  check_interrupt();
  return sorted;
}

// Writes `count` sorted entries to the spill file from offset `at`.
void write_run(const File& file, EntrySource& sorted, std::size_t width, std::size_t count,
               off_t at) {
  std::vector<std::uint8_t> out;
  out.reserve(kSpillBlock + width);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = sorted.next();
    out.insert(out.end(), e, e + width);
    if (out.size() >= kSpillBlock || i + 1 == count) {
      file.write_at(static_cast<std::uint64_t>(at), out);
      at += static_cast<off_t>(out.size());
      out.clear();
      check_interrupt();
    }
  }
}

}  // namespace

void EntrySorter::add_dealt(std::size_t n, std::vector<DealtRun> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const DealtRun& a, const DealtRun& b) { return a.first < b.first; });
  // The runs from the first entry on, one after another, up to n (runs
  // past a read cut short are not among the n).
  std::size_t next = 0, covering = 0;
  while (covering < runs.size() && next < n && runs[covering].first == next &&
         runs[covering].starts.size() == kBuckets && runs[covering].count <= n - next)
    next += runs[covering++].count;
  if (!plan_ || !dealt_whole_ || dealt_ != count_ || next != n) {
    dealt_whole_ = false;
    return;
  }
  for (std::size_t r = 0; r < covering; ++r) {
    dealt_runs_.at.push_back(count_ + runs[r].first);
    dealt_runs_.starts.insert(dealt_runs_.starts.end(), runs[r].starts.begin(),
                              runs[r].starts.end());
  }
  dealt_ += n;
}

// Sorts the entries in memory and returns them in order: when every one
// was dealt out to the plan's buckets as it was made, the buckets are
// gathered and sorted as they are read.
std::unique_ptr<EntrySource> EntrySorter::sort_memory() {
  return sort_run(entries_, width_, count_, most_threads_, take_dealt());
}

// The runs dealt out to the plan, when they cover every entry in memory;
// the next entries are dealt out afresh.
std::optional<DealtRuns> EntrySorter::take_dealt() {
  std::optional<DealtRuns> out;
  if (plan_ && dealt_whole_ && dealt_ == count_) out = std::move(dealt_runs_);
  dealt_runs_ = DealtRuns{};
  dealt_ = 0;
  dealt_whole_ = true;
  return out;
}

// Sorts the entries in memory and appends them to the spill file as a run;
// in the background, the run and its buffers go to a job and the next run
// fills the spare ones.
void EntrySorter::spill() {
  // A run already kept back (the entries were more than said) goes first.
  if (held_count_ > 0) write_held();
  if (background_) {
    finish_spilling();
    // All that can still come fits in the next run: this one is held in
    // memory for the merge, not written and read back.
    std::uint64_t spilled = 0;
    for (const SpilledRun& r : runs_) spilled += r.count;
    if (spilled + count_ + run_limit_ >= most_entries_) {
      held_count_ = count_;
      held_dealt_ = take_dealt();
      count_ = 0;
      std::swap(entries_, spare_entries_);
      std::swap(capacity_, spare_capacity_);
      return;
    }
  }
  const std::size_t count = count_;
  const off_t at = add_run(count);
  std::optional<DealtRuns> dealt = take_dealt();
  count_ = 0;
  if (!background_) {
    spill_run(entries_, count, at, std::move(dealt));
    return;
  }
  std::swap(entries_, spare_entries_);
  std::swap(capacity_, spare_capacity_);
  spilling_ =
      std::make_unique<BackgroundJob>([this, count, at, dealt = std::move(dealt)]() mutable {
        spill_run(spare_entries_, count, at, std::move(dealt));
      });
}

// A run of `count` entries added at the end of the spill file: where it
// starts there.
off_t EntrySorter::add_run(std::size_t count) {
  if (!spill_file_) spill_file_ = make_spill_file_();
  const off_t at = runs_end_;
  runs_.push_back(SpilledRun{at, count});
  runs_end_ = at + static_cast<off_t>(count * width_);
  return at;
}

// Sorts the `count` entries at `entries` and writes them to the spill file
// from `at`.
void EntrySorter::spill_run(std::uint8_t* entries, std::size_t count, off_t at,
                            std::optional<DealtRuns> dealt) {
  const std::unique_ptr<EntrySource> sorted =
      sort_run(entries, width_, count, most_threads_, std::move(dealt));
  write_run(spill_file_, *sorted, width_, count, at);
}

// Waits for the run being spilled in the background; its failure is thrown.
void EntrySorter::finish_spilling() {
  if (!spilling_) return;
  const std::unique_ptr<BackgroundJob> job = std::move(spilling_);
  job->wait();
}

// Writes the run held back in the spare buffers to the spill file.
void EntrySorter::write_held() {
  const std::size_t count = held_count_;
  held_count_ = 0;
  std::optional<DealtRuns> dealt = std::move(held_dealt_);
  held_dealt_.reset();
  spill_run(spare_entries_, count, add_run(count), std::move(dealt));
}

std::unique_ptr<EntrySource> EntrySorter::sorted() {
  finish_spilling();
  std::vector<MemoryRun> memory_runs;
  if (held_count_ > 0) {
    memory_runs.push_back(MemoryRun{
        sort_run(spare_entries_, width_, held_count_, most_threads_, std::move(held_dealt_)),
        held_count_});
  } else {
    // The spare buffers are not needed again.
    std::free(spare_entries_);
    spare_entries_ = nullptr;
    spare_capacity_ = 0;
    if (runs_.empty()) return sort_memory();
  }
  if (count_ > 0) memory_runs.push_back(MemoryRun{sort_memory(), count_});
  // The run buffers take what the runs in memory leave of the budget.
  std::size_t used = (count_ + held_count_) * memory_per_entry(width_);
  std::size_t buffers = memory_budget_ > used ? memory_budget_ - used : 0;
  return std::make_unique<MergeSource>(spill_file_, runs_, width_, buffers, std::move(memory_runs));
}

}  // namespace zep
