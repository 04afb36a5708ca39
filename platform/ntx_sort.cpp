// ntx_sort.cpp: index entries put in order. In memory, an in-place MSD
// radix sort of small items holding 8-byte big-endian prefixes of the
// entries, on several cores for a big build; beyond the memory budget,
// sorted runs spilled to a file through the file layer and merged through a
// tree of losers.

#include "platform/ntx_sort.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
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

// What the sort moves about in place of an entry: 8 entry bytes and where
// the entry is. The sort needs no second array, so an entry held costs its
// bytes and one item.
struct SortItem {
  std::uint64_t prefix;  // 8 entry bytes from the current depth, big-endian
  std::uint32_t index;
  std::uint32_t bucket;  // the splitter bucket, while a parallel sort deals them out
};

namespace {

// The 8 entry bytes from `depth` as a number; past the entry's end, zeros.
std::uint64_t load_prefix(const std::uint8_t* entry, std::size_t width, std::size_t depth) {
  if (depth + 8 <= width) return get_u64be(std::span(entry + depth, 8), 0);
  std::uint8_t tail[8] = {};
  if (depth < width) std::memcpy(tail, entry + depth, width - depth);
  return get_u64be(tail, 0);
}

// Ranges this small are sorted by comparison.
constexpr std::size_t kSmallRange = 64;

class RadixSorter {
 public:
  RadixSorter(const std::uint8_t* entries, std::size_t width) : entries_(entries), width_(width) {}

  // Sorts items[0, count) (their index fields set) into entry order.
  void sort(SortItem* items, std::size_t count) {
    if (count < 2) return;
    load(items, count, 0);
    sort_range(items, count, 0, 7);
  }

  // The same for items whose prefixes from depth 0 are loaded already.
  void sort_loaded(SortItem* items, std::size_t count) { sort_range(items, count, 0, 7); }

 private:
  const std::uint8_t* entry(const SortItem& it) const {
    return entries_ + static_cast<std::size_t>(it.index) * width_;
  }

  void load(SortItem* items, std::size_t count, std::size_t depth) const {
    for (std::size_t i = 0; i < count; ++i)
      items[i].prefix = load_prefix(entry(items[i]), width_, depth);
  }

  // items[0, count) share the entry bytes before `depth` and the bytes of
  // their prefix above byte `byte` (7 is the most significant): they are
  // put in order by prefix byte `byte`, then by the bytes that follow.
  void sort_range(SortItem* items, std::size_t count, std::size_t depth, int byte) {
    while (count >= 2) {
      if (count < kSmallRange) {
        sort_small(items, count, depth);
        return;
      }
      std::array<std::uint32_t, 256> sizes{};
      const int shift = 8 * byte;
      for (std::size_t i = 0; i < count; ++i) ++sizes[(items[i].prefix >> shift) & 0xFF];
      if (sizes[(items[0].prefix >> shift) & 0xFF] == count) {
        // One value of this byte in the whole range: the next byte decides.
        if (!next_byte(items, count, depth, byte)) return;
        continue;
      }
      deal_out(items, sizes, shift);
      std::size_t start = 0;
      for (std::size_t b = 0; b < 256; ++b) {
        const std::size_t n = sizes[b];
        if (n > 1) {
          std::size_t d = depth;
          int next = byte;
          if (next_byte(items + start, n, d, next)) sort_range(items + start, n, d, next);
        }
        start += n;
      }
      return;
    }
  }

  // Steps to the byte after `byte`; past the prefix, the next 8 entry bytes
  // are loaded. False when the entries have no more bytes (the range is in
  // order: no two entries are equal).
  bool next_byte(SortItem* items, std::size_t count, std::size_t& depth, int& byte) const {
    if (byte > 0) {
      --byte;
      return true;
    }
    depth += 8;
    if (depth >= width_) return false;
    load(items, count, depth);
    byte = 7;
    return true;
  }

  // Moves every item to its byte value's bucket, in place (each swap puts
  // one item where it belongs).
  static void deal_out(SortItem* items, const std::array<std::uint32_t, 256>& sizes, int shift) {
    std::array<std::size_t, 256> head, tail;
    std::size_t sum = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      head[b] = sum;
      sum += sizes[b];
      tail[b] = sum;
    }
    for (std::size_t b = 0; b < 256; ++b) {
      while (head[b] < tail[b]) {
        SortItem it = items[head[b]];
        std::size_t to = (it.prefix >> shift) & 0xFF;
        while (to != b) {
          std::swap(it, items[head[to]++]);
          to = (it.prefix >> shift) & 0xFF;
        }
        items[head[b]++] = it;
      }
    }
  }

  // A short range: by prefix, then by the entry bytes after it.
  void sort_small(SortItem* items, std::size_t count, std::size_t depth) const {
    const std::size_t rest_at = depth + 8;
    const std::size_t rest = width_ > rest_at ? width_ - rest_at : 0;
    std::sort(items, items + count, [&](const SortItem& a, const SortItem& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return rest > 0 && std::memcmp(entry(a) + rest_at, entry(b) + rest_at, rest) < 0;
    });
  }

  const std::uint8_t* entries_;
  std::size_t width_;
};

// Sorting on several cores. An evenly spaced sample of the entries gives
// splitters that cut them into buckets of about equal size; the items are
// dealt out to their buckets in place, and the buckets are sorted side by
// side. Every entry is distinct (its record number is part of it), so the
// order is the same whatever the number of threads. The workers only touch
// memory (no system call, nothing that fails) and run with every signal but
// the crash signals blocked, so a terminating signal still reaches the main
// thread, which checks for it once the sort is done.

constexpr std::size_t kParallelSortFrom = 1u << 16;  // entries
constexpr unsigned kMaxSortThreads = 8;
constexpr std::size_t kBucketsPerThread = 4;
constexpr std::size_t kSamplesPerBucket = 64;

// Sorts the `count` entries: items[k].index is then the entry in place k.
void sort_entries(const std::uint8_t* entries, std::size_t width, SortItem* items,
                  std::size_t count) {
  RadixSorter sorter(entries, width);
  const unsigned threads = worker_threads(kMaxSortThreads);
  if (threads < 2 || count < kParallelSortFrom) {
    for (std::size_t i = 0; i < count; ++i) items[i].index = static_cast<std::uint32_t>(i);
    sorter.sort(items, count);
    return;
  }
  auto entry = [&](std::size_t i) { return entries + i * width; };
  const std::size_t buckets = threads * kBucketsPerThread;
  std::vector<std::size_t> sample(buckets * kSamplesPerBucket);
  for (std::size_t s = 0; s < sample.size(); ++s) sample[s] = s * (count / sample.size());
  std::sort(sample.begin(), sample.end(), [&](std::size_t a, std::size_t b) {
    return std::memcmp(entry(a), entry(b), width) < 0;
  });
  std::vector<const std::uint8_t*> splitters;
  std::vector<std::uint64_t> splitter_prefixes;  // their first 8 bytes, compared first
  for (std::size_t b = 1; b < buckets; ++b) {
    splitters.push_back(entry(sample[b * kSamplesPerBucket]));
    splitter_prefixes.push_back(load_prefix(splitters.back(), width, 0));
  }

  // Each entry's item, with its prefix and bucket, and the buckets' sizes
  // counted per chunk.
  const std::size_t chunks = threads;
  const std::size_t per_chunk = (count + chunks - 1) / chunks;
  std::vector<std::size_t> counts(chunks * buckets, 0);
  run_tasks(chunks, threads, [&](std::size_t c) {
    std::size_t* mine = &counts[c * buckets];
    for (std::size_t i = c * per_chunk, end = std::min(count, i + per_chunk); i < end; ++i) {
      const std::uint8_t* e = entry(i);
      const std::uint64_t p = load_prefix(e, width, 0);
      std::size_t lo = 0, hi = splitters.size();  // the first splitter above e
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        const std::uint64_t s = splitter_prefixes[mid];
        const bool not_above =
            s != p ? s < p : width <= 8 || std::memcmp(splitters[mid] + 8, e + 8, width - 8) <= 0;
        if (not_above) lo = mid + 1;
        else hi = mid;
      }
      items[i] = SortItem{p, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(lo)};
      ++mine[lo];
    }
  });
  std::vector<std::size_t> bucket_start(buckets + 1), head(buckets);
  std::size_t sum = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = head[b] = sum;
    for (std::size_t c = 0; c < chunks; ++c) sum += counts[c * buckets + b];
  }
  bucket_start[buckets] = sum;
  // Dealt out in place, as one radix step over the bucket numbers.
  for (std::size_t b = 0; b < buckets; ++b) {
    while (head[b] < bucket_start[b + 1]) {
      SortItem it = items[head[b]];
      while (it.bucket != b) std::swap(it, items[head[it.bucket]++]);
      items[head[b]++] = it;
    }
  }
  run_tasks(buckets, threads, [&](std::size_t b) {
    sorter.sort_loaded(items + bucket_start[b], bucket_start[b + 1] - bucket_start[b]);
  });
}

class MemorySource : public EntrySource {
 public:
  MemorySource(const std::uint8_t* entries, std::size_t width, const SortItem* items,
               std::size_t count)
      : entries_(entries), width_(width), items_(items), count_(count) {}
  const std::uint8_t* next() override {
    // The entries are gathered from all over the array: fetch ahead.
    if (at_ + kAhead < count_) {
      const std::uint8_t* later =
          entries_ + static_cast<std::size_t>(items_[at_ + kAhead].index) * width_;
      __builtin_prefetch(later);
      __builtin_prefetch(later + width_ - 1);
    }
    return entries_ + static_cast<std::size_t>(items_[at_++].index) * width_;
  }

 private:
  static constexpr std::size_t kAhead = 16;
  const std::uint8_t* entries_;
  std::size_t width_;
  const SortItem* items_;
  std::size_t count_;
  std::size_t at_ = 0;
};

// Entries already copied out in order, read front to back.
class SequentialSource : public EntrySource {
 public:
  SequentialSource(std::unique_ptr<std::uint8_t[]> entries, std::size_t width)
      : entries_(std::move(entries)), at_(entries_.get()), width_(width) {}
  const std::uint8_t* next() override {
    const std::uint8_t* e = at_;
    at_ += width_;
    return e;
  }

 private:
  std::unique_ptr<std::uint8_t[]> entries_;
  const std::uint8_t* at_;
  std::size_t width_;
};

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

std::size_t EntrySorter::memory_per_entry(std::size_t width) { return width + sizeof(SortItem); }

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

// Sorts `count` entries in place of their order: the items (grown as needed)
// say which entry comes where.
std::unique_ptr<EntrySource> sort_run(const std::uint8_t* entries, std::size_t width,
                                      std::size_t count, std::unique_ptr<SortItem[]>& items,
                                      std::size_t& items_capacity) {
  if (items_capacity < count) {
    items.reset();
    items.reset(new (std::nothrow) SortItem[count]);
    if (!items) fail(FailureKind::out_of_memory);
    items_capacity = count;
  }
  sort_entries(entries, width, items.get(), count);
  check_interrupt();
  return std::make_unique<MemorySource>(entries, width, items.get(), count);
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

// Sorts the entries in memory and returns them in order.
std::unique_ptr<EntrySource> EntrySorter::sort_memory() {
  return sort_run(entries_, width_, count_, items_, items_capacity_);
}

// The sorted entries copied out in order by the worker threads, so the tree
// is written from one front-to-back pass instead of a gather from all over
// memory. Only for a big build whose budget has room for the copy; null
// otherwise, and the caller reads through the sort order.
std::unique_ptr<EntrySource> EntrySorter::gather_sorted() {
  const unsigned threads = worker_threads(kMaxSortThreads);
  if (threads < 2 || count_ < kParallelSortFrom) return nullptr;
  if (count_ * (memory_per_entry(width_) + width_) > memory_budget_) return nullptr;
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[count_ * width_]);
  if (!out) return nullptr;
  const std::size_t chunks = threads * kBucketsPerThread;
  const std::size_t per_chunk = (count_ + chunks - 1) / chunks;
  std::uint8_t* to = out.get();
  const SortItem* order = items_.get();
  const std::size_t count = count_, width = width_;
  const std::uint8_t* entries = entries_;
  run_tasks(chunks, threads, [&](std::size_t c) {
    for (std::size_t k = c * per_chunk, end = std::min(count, k + per_chunk); k < end; ++k)
      std::memcpy(to + k * width, entries + static_cast<std::size_t>(order[k].index) * width,
                  width);
  });
  return std::make_unique<SequentialSource>(std::move(out), width_);
}

// Sorts the entries in memory and appends them to the spill file as a run;
// in the background, the run and its buffers go to a job and the next run
// fills the spare ones.
void EntrySorter::spill() {
  if (!spill_file_) spill_file_ = make_spill_file_();
  const off_t at = runs_end_;
  const std::size_t count = count_;
  runs_.push_back(SpilledRun{at, count});
  runs_end_ = at + static_cast<off_t>(count * width_);
  count_ = 0;
  if (!background_) {
    const std::unique_ptr<EntrySource> sorted =
        sort_run(entries_, width_, count, items_, items_capacity_);
    write_run(spill_file_, *sorted, width_, count, at);
    return;
  }
  finish_spilling();
  std::swap(entries_, spare_entries_);
  std::swap(capacity_, spare_capacity_);
  std::swap(items_, spare_items_);
  std::swap(items_capacity_, spare_items_capacity_);
  spilling_ = std::make_unique<BackgroundJob>([this, count, at] {
    const std::unique_ptr<EntrySource> sorted =
        sort_run(spare_entries_, width_, count, spare_items_, spare_items_capacity_);
    write_run(spill_file_, *sorted, width_, count, at);
  });
}

// Waits for the run being spilled in the background; its failure is thrown.
void EntrySorter::finish_spilling() {
  if (!spilling_) return;
  const std::unique_ptr<BackgroundJob> job = std::move(spilling_);
  job->wait();
}

std::unique_ptr<EntrySource> EntrySorter::sorted() {
  finish_spilling();
  // The spare buffers are not needed again.
  std::free(spare_entries_);
  spare_entries_ = nullptr;
  spare_capacity_ = 0;
  spare_items_.reset();
  spare_items_capacity_ = 0;
  if (runs_.empty()) {
    std::unique_ptr<EntrySource> source = sort_memory();
    if (auto gathered = gather_sorted()) source = std::move(gathered);
    return source;
  }
  std::vector<MemoryRun> memory_run;
  if (count_ > 0) memory_run.push_back(MemoryRun{sort_memory(), count_});
  // The run buffers take what the in-memory run leaves of the budget.
  std::size_t used = count_ * memory_per_entry(width_);
  std::size_t buffers = memory_budget_ > used ? memory_budget_ - used : 0;
  return std::make_unique<MergeSource>(spill_file_, runs_, width_, buffers, std::move(memory_run));
}

}  // namespace zep
