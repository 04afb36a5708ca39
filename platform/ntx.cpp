// ntx.cpp: single-key NTX index files, bulk builder and on-disk walker.
//
// Header page, file offset 0, 1024 bytes:
//  offset  size  field
//     0      2   signature, always 6
//     2      2   indexing version; 1 on a fresh build
//     4      4   file offset of the root page
//     8      4   file offset of the first free page, 0 if none
//    12      2   item size = key size + 8
//    14      2   key size
//    16      2   key decimals
//    18      2   maximum keys per page (m)
//    20      2   half page = m / 2
//    22    256   key expression, NUL-terminated (at most 250 characters)
//   278      1   unique flag, always 0 here
//   279    745   unused, zeros
//
// B-tree page, 1024 bytes, at any multiple of 1024 after the header:
//  offset          size               field
//     0              2                n, keys on this page (0..m)
//     2          2*(m+1)              offset table: entry j is the byte offset
//                                     of the slot holding the j-th smallest key
//  2+2*(m+1)   (m+1)*(key size+8)     item slots
//
// Item: u32 child page to the left of the key (0 on a leaf), u32 record
// number, key bytes. Table entry n holds only the child to the right of the
// last key; its record number is written as 0. Interior keys are real
// entries (a B-tree, not a B+-tree); all leaves lie at the same depth.

#include "platform/ntx.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/tasks.h"

namespace zep {
namespace {

constexpr std::size_t kPageSize = 1024;

constexpr std::size_t kSignatureAt = 0;
constexpr std::size_t kVersionAt = 2;
constexpr std::size_t kRootAt = 4;
constexpr std::size_t kFreeListAt = 8;
constexpr std::size_t kItemSizeAt = 12;
constexpr std::size_t kKeySizeAt = 14;
constexpr std::size_t kKeyDecimalsAt = 16;
constexpr std::size_t kMaxItemsAt = 18;
constexpr std::size_t kHalfPageAt = 20;
constexpr std::size_t kExpressionAt = 22;
constexpr std::size_t kExpressionRoom = 256;
constexpr std::size_t kExpressionMax = 250;
constexpr std::size_t kUniqueAt = 278;

constexpr std::uint16_t kSignature = 6;
constexpr std::size_t kMaxKeySize = 256;

// Item layout inside a slot.
constexpr std::size_t kChildAt = 0;
constexpr std::size_t kRecordAt = 4;
constexpr std::size_t kKeyAt = 8;

// No valid index is deeper than this: with at least one key on every page
// but the root, 4 GB of pages give about 23 levels.
constexpr std::size_t kMaxDepth = 64;

constexpr std::size_t kOutputBlock = 1u << 20;

std::size_t table_end(std::size_t max_items) { return 2 + 2 * (max_items + 1); }

bool layout_fits(std::size_t max_items, std::size_t item_size) {
  return table_end(max_items) + (max_items + 1) * item_size <= kPageSize;
}

// ---------------------------------------------------------------------------
// Files

std::string display_of(const std::filesystem::path& p) { return p.filename().string(); }

// Temporary names: ".NAME.NTX.tmp-PID-N". The leading dot and the suffix keep
// them from clashing with any table or index name.
std::string temp_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

std::atomic<unsigned> temp_counter{0};

// ---------------------------------------------------------------------------
// Sorting. An entry is the key bytes followed by the record number stored
// big-endian, so memcmp over the whole entry is the index order: keys by
// unsigned bytes, equal keys by record number.

struct SortItem {
  std::uint64_t prefix;  // 8 entry bytes from the current depth, big-endian
  std::uint32_t index;
  std::uint32_t unused;
};

std::uint64_t load_prefix(const std::uint8_t* entry, std::size_t width, std::size_t depth) {
  std::uint64_t v = 0;
  if (depth + 8 <= width) {
    std::memcpy(&v, entry + depth, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (depth + i < width) v |= entry[depth + i];
  }
  return v;
}

class EntrySorter {
 public:
  EntrySorter(const std::uint8_t* entries, std::size_t width) : entries_(entries), width_(width) {}

  // Sorts items[0, count) (their index fields set) into entry order.
  void sort(SortItem* items, SortItem* scratch, std::size_t count) {
    sort_range(items, scratch, count, 0);
  }

 private:
  const std::uint8_t* entry(const SortItem& it) const {
    return entries_ + static_cast<std::size_t>(it.index) * width_;
  }

  void sort_range(SortItem* items, SortItem* scratch, std::size_t count, std::size_t depth) {
    if (count < 2) return;
    if (count < 48) {
      std::sort(items, items + count, [&](const SortItem& a, const SortItem& b) {
        return std::memcmp(entry(a) + depth, entry(b) + depth, width_ - depth) < 0;
      });
      return;
    }
    for (std::size_t i = 0; i < count; ++i) items[i].prefix = load_prefix(entry(items[i]), width_, depth);
    radix_sort(items, scratch, count);
    std::size_t next_depth = depth + 8;
    if (next_depth >= width_) return;
    // Runs of equal prefixes are ordered by the following bytes.
    std::size_t start = 0;
    for (std::size_t i = 1; i <= count; ++i) {
      if (i == count || items[i].prefix != items[start].prefix) {
        if (i - start > 1) sort_range(items + start, scratch + start, i - start, next_depth);
        start = i;
      }
    }
  }

  // LSD radix sort on the 64-bit prefix, skipping bytes that are the same in
  // every item (common in the high bytes of real keys).
  static void radix_sort(SortItem* items, SortItem* scratch, std::size_t count) {
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t p = items[i].prefix;
      for (int b = 0; b < 8; ++b) ++counts[b][(p >> (8 * b)) & 0xFF];
    }
    SortItem* src = items;
    SortItem* dst = scratch;
    for (int b = 0; b < 8; ++b) {
      auto& c = counts[b];
      std::uint64_t first = (src[0].prefix >> (8 * b)) & 0xFF;
      if (c[first] == count) continue;
      std::uint32_t sum = 0;
      for (auto& v : c) {
        std::uint32_t n = v;
        v = sum;
        sum += n;
      }
      for (std::size_t i = 0; i < count; ++i) dst[c[(src[i].prefix >> (8 * b)) & 0xFF]++] = src[i];
      std::swap(src, dst);
    }
    if (src != items) std::memcpy(items, src, count * sizeof(SortItem));
  }

  const std::uint8_t* entries_;
  std::size_t width_;
};

// Sorting on several cores. An evenly spaced sample of the entries gives
// splitters that cut them into buckets of about equal size, and the buckets
// are sorted side by side. Every entry is distinct (its record number is
// part of it), so the order is the same whatever the number of threads. The
// workers only touch memory (no system call, nothing that fails) and run
// with every signal but the crash signals blocked, so a terminating signal
// still reaches the main thread, which checks for it once the sort is done.

constexpr std::size_t kParallelSortFrom = 1u << 16;  // entries
constexpr unsigned kMaxSortThreads = 8;
constexpr std::size_t kBucketsPerThread = 4;
constexpr std::size_t kSamplesPerBucket = 64;

void sort_entries(const std::uint8_t* entries, std::size_t width, SortItem* items, SortItem* scratch,
                  std::size_t count) {
  EntrySorter sorter(entries, width);
  const unsigned threads = worker_threads(kMaxSortThreads);
  if (threads < 2 || count < kParallelSortFrom) {
    for (std::size_t i = 0; i < count; ++i) items[i].index = static_cast<std::uint32_t>(i);
    sorter.sort(items, scratch, count);
    return;
  }
  auto entry = [&](std::size_t i) { return entries + i * width; };
  const std::size_t buckets = threads * kBucketsPerThread;
  std::vector<std::size_t> sample(buckets * kSamplesPerBucket);
  for (std::size_t s = 0; s < sample.size(); ++s) sample[s] = s * (count / sample.size());
  std::sort(sample.begin(), sample.end(),
            [&](std::size_t a, std::size_t b) { return std::memcmp(entry(a), entry(b), width) < 0; });
  std::vector<const std::uint8_t*> splitters;
  std::vector<std::uint64_t> splitter_prefixes;  // their first 8 bytes, compared first
  for (std::size_t b = 1; b < buckets; ++b) {
    splitters.push_back(entry(sample[b * kSamplesPerBucket]));
    splitter_prefixes.push_back(load_prefix(splitters.back(), width, 0));
  }

  // The bucket of each entry (kept in scratch[i].unused), counted per chunk.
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
      scratch[i].unused = static_cast<std::uint32_t>(lo);
      ++mine[lo];
    }
  });
  // Each bucket in place, each chunk's share of it in chunk order.
  std::vector<std::size_t> bucket_start(buckets + 1), at(chunks * buckets);
  std::size_t sum = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = sum;
    for (std::size_t c = 0; c < chunks; ++c) {
      at[c * buckets + b] = sum;
      sum += counts[c * buckets + b];
    }
  }
  bucket_start[buckets] = sum;
  run_tasks(chunks, threads, [&](std::size_t c) {
    std::size_t* where = &at[c * buckets];
    for (std::size_t i = c * per_chunk, end = std::min(count, i + per_chunk); i < end; ++i)
      items[where[scratch[i].unused]++].index = static_cast<std::uint32_t>(i);
  });
  run_tasks(buckets, threads, [&](std::size_t b) {
    sorter.sort(items + bucket_start[b], scratch + bucket_start[b], bucket_start[b + 1] - bucket_start[b]);
  });
}

// A sequence of sorted entries, read one at a time.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // The next entry (valid until the next call).
  virtual const std::uint8_t* next() = 0;
};

class MemorySource : public EntrySource {
 public:
  MemorySource(const std::uint8_t* entries, std::size_t width, const SortItem* items, std::size_t count)
      : entries_(entries), width_(width), items_(items), count_(count) {}
  const std::uint8_t* next() override {
    // The entries are gathered from all over the array: fetch ahead.
    if (at_ + kAhead < count_) {
      const std::uint8_t* later = entries_ + static_cast<std::size_t>(items_[at_ + kAhead].index) * width_;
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

// One sorted run in the spill file.
struct Run {
  off_t offset;
  std::uint64_t count;
};

// A sorted run held in memory, and the number of entries it gives.
struct MemoryRun {
  std::unique_ptr<EntrySource> source;
  std::uint64_t count;
};

// Merges sorted runs, from the spill file and from memory, through a binary
// heap of the runs' current entries.
class MergeSource : public EntrySource {
 public:
  MergeSource(const File& runs_file, const std::vector<Run>& runs, std::size_t width, std::size_t buffer_bytes,
              std::vector<MemoryRun> memory_runs)
      : file_(runs_file), width_(width) {
    std::size_t per_run = buffer_bytes / std::max<std::size_t>(1, runs.size());
    per_run = std::clamp<std::size_t>(per_run / width * width, width * 16, kOutputBlock / width * width);
    for (const Run& r : runs) {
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
    for (std::size_t i = 0; i < cursors_.size(); ++i)
      if (advance(cursors_[i])) heap_.push_back(i);
    for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
  }

  const std::uint8_t* next() override {
    if (started_) {
      // Replace the run just taken by its next entry, or drop it.
      if (!advance(cursors_[heap_[0]])) {
        heap_[0] = heap_.back();
        heap_.pop_back();
      }
      sift_down(0);
    }
    started_ = true;
    return cursors_[heap_[0]].current;
  }

 private:
  struct Cursor {
    std::unique_ptr<EntrySource> memory;
    std::vector<std::uint8_t> buffer;
    std::size_t buffered = 0;  // entries in buffer
    std::size_t used = 0;      // entries of buffer consumed
    off_t next_offset = 0;
    std::uint64_t left = 0;  // entries not yet taken from the source or the file
    const std::uint8_t* current = nullptr;
  };

  bool less(std::size_t a, std::size_t b) const {
    return std::memcmp(cursors_[heap_[a]].current, cursors_[heap_[b]].current, width_) < 0;
  }

  void sift_down(std::size_t i) {
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t smallest = i, l = 2 * i + 1, r = l + 1;
      if (l < n && less(l, smallest)) smallest = l;
      if (r < n && less(r, smallest)) smallest = r;
      if (smallest == i) return;
      std::swap(heap_[i], heap_[smallest]);
      i = smallest;
    }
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
      std::size_t got = file_.read_at(static_cast<std::uint64_t>(c.next_offset), std::span(c.buffer.data(), bytes));
      if (got != bytes) throw file_failure(file_.name(), EIO);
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
  std::vector<std::size_t> heap_;
  bool started_ = false;
};

// ---------------------------------------------------------------------------
// Writing the tree.
//
// The shape is planned from the entry count: the smallest height that holds
// every entry; in each subtree the fewest children that hold its entries,
// all full but the last two, which share the rest evenly. That keeps every
// page but the root at least half full. Pages are written in post-order
// (each as soon as its last child is done), so the file grows strictly
// sequentially and the root is the last page.

class TreeWriter {
 public:
  TreeWriter(const File& out, std::size_t key_size)
      : out_(out), key_size_(key_size), item_size_(key_size + 8),
        max_items_(ntx_max_items(key_size)), slots_at_(table_end(max_items_)) {
    buffer_.reserve(kOutputBlock);
  }

  // Writes the pages for `count` sorted entries from `source`, starting at
  // file offset 1024, and returns the root's offset.
  std::uint32_t write(EntrySource& source, std::uint64_t count) {
    source_ = &source;
    // capacity[h]: entries a full subtree of height h holds, (m+1)^h - 1.
    capacity_.assign(1, 0);
    while (capacity_.back() < count) {
      std::uint64_t c = (capacity_.back() + 1) * (max_items_ + 1) - 1;
      capacity_.push_back(c);
    }
    std::size_t height = std::max<std::size_t>(1, capacity_.size() - 1);
    if (capacity_.size() <= height) capacity_.push_back((capacity_.back() + 1) * (max_items_ + 1) - 1);
    pages_.assign(height + 1, std::vector<std::uint8_t>(kPageSize));
    std::uint32_t root = emit(count, height);
    flush();
    return root;
  }

 private:
  std::uint32_t emit(std::uint64_t count, std::size_t height) {
    std::vector<std::uint8_t>& page = pages_[height];
    std::fill(page.begin(), page.end(), 0);
    std::size_t n = 0;
    if (height == 1) {
      for (; n < count; ++n) put_entry(page, n, 0, source_->next());
    } else {
      std::uint64_t child_cap = capacity_[height - 1];
      // At least two: the height is the least that holds `count`.
      std::uint64_t children =
          std::max<std::uint64_t>(2, (count + 1 + child_cap) / (child_cap + 1));
      std::uint64_t rest = count - (children - 1) - (children - 2) * child_cap;
      for (std::uint64_t i = 0; i < children; ++i) {
        std::uint64_t size = child_cap;
        if (i == children - 2) size = (rest + 1) / 2;
        if (i == children - 1) size = rest / 2;
        std::uint32_t child = emit(size, height - 1);
        if (i + 1 < children) {
          put_entry(page, n, child, source_->next());
          ++n;
        } else {
          put_child(page, n, child);
        }
      }
    }
    put_u16le(page, 0, static_cast<std::uint16_t>(n));
    for (std::size_t j = 0; j <= max_items_; ++j)
      put_u16le(page, 2 + 2 * j, static_cast<std::uint16_t>(slots_at_ + j * item_size_));
    return append(page);
  }

  void put_entry(std::vector<std::uint8_t>& page, std::size_t j, std::uint32_t child,
                 const std::uint8_t* entry) {
    std::size_t at = slots_at_ + j * item_size_;
    put_u32le(page, at + kChildAt, child);
    const std::uint8_t* rec = entry + key_size_;
    std::uint32_t record = (static_cast<std::uint32_t>(rec[0]) << 24) |
                           (static_cast<std::uint32_t>(rec[1]) << 16) |
                           (static_cast<std::uint32_t>(rec[2]) << 8) | rec[3];
    put_u32le(page, at + kRecordAt, record);
    std::memcpy(page.data() + at + kKeyAt, entry, key_size_);
    if ((++entries_written_ & 0xFFF) == 0) check_interrupt();
  }

  void put_child(std::vector<std::uint8_t>& page, std::size_t j, std::uint32_t child) {
    put_u32le(page, slots_at_ + j * item_size_ + kChildAt, child);
  }

  std::uint32_t append(const std::vector<std::uint8_t>& page) {
    ++page_count_;
    // Pages are addressed by 32-bit offsets: a bigger index cannot be
    // written, which is reported as a full disk.
    if (page_count_ >= (0xFFFFFFFFu / kPageSize)) fail(FailureKind::disk_full, {}, out_.name());
    buffer_.insert(buffer_.end(), page.begin(), page.end());
    if (buffer_.size() >= kOutputBlock) flush();
    return static_cast<std::uint32_t>(page_count_ * kPageSize);
  }

  void flush() {
    check_interrupt();
    out_.write_at(static_cast<std::uint64_t>(written_), buffer_);
    // Start the disk write now, so the fsync at the end of the build finds
    // little left to wait for. Only a hint: errors show at the fsync.
    ::sync_file_range(out_.fd(), written_, static_cast<off_t>(buffer_.size()), SYNC_FILE_RANGE_WRITE);
    written_ += static_cast<off_t>(buffer_.size());
    buffer_.clear();
  }

  const File& out_;
  std::size_t key_size_;
  std::size_t item_size_;
  std::size_t max_items_;
  std::size_t slots_at_;
  EntrySource* source_ = nullptr;
  std::vector<std::uint64_t> capacity_;
  std::vector<std::vector<std::uint8_t>> pages_;  // one page in progress per level
  std::vector<std::uint8_t> buffer_;
  std::uint64_t page_count_ = 0;
  std::uint64_t entries_written_ = 0;
  off_t written_ = kPageSize;  // file offset of the next page written
};

}  // namespace

std::uint16_t ntx_max_items(std::size_t key_size) {
  return static_cast<std::uint16_t>(1022 / (key_size + 10) - 1);
}

// ---------------------------------------------------------------------------
// NtxBuilder

struct NtxBuilder::Impl {
  std::filesystem::path target;
  std::filesystem::path dir;
  std::string display;
  std::string expression;
  std::size_t key_size;
  std::size_t width;  // key + big-endian record number
  int key_decimals;
  std::size_t memory_budget;

  std::vector<std::filesystem::path> variants;  // other spellings of the name, removed at the commit
  Temporary temp;
  bool finished = false;

  std::uint8_t* entries = nullptr;  // malloc'd; grown geometrically
  std::size_t capacity = 0;         // entries
  std::size_t run_limit = 0;        // entries held in memory before a spill
  std::size_t count = 0;            // entries in memory
  std::uint64_t total = 0;          // entries added

  File runs_file;  // unlinked at once; holds the spilled sorted runs
  std::vector<Run> runs;
  off_t runs_end = 0;

  std::unique_ptr<SortItem[]> items;
  std::unique_ptr<SortItem[]> scratch;
  std::size_t items_capacity = 0;

  ~Impl() { std::free(entries); }

  void grow() {
    std::size_t want = capacity == 0 ? std::min<std::size_t>(4096, run_limit)
                                     : std::min(capacity * 2, run_limit);
    void* p = std::realloc(entries, want * width);
    if (p == nullptr) fail(FailureKind::out_of_memory);
    entries = static_cast<std::uint8_t*>(p);
    capacity = want;
  }

  // Sorts the entries in memory and returns them in order.
  std::unique_ptr<EntrySource> sort_memory() {
    if (items_capacity < count) {
      items.reset(new (std::nothrow) SortItem[count]);
      scratch.reset(new (std::nothrow) SortItem[count]);
      if (!items || !scratch) fail(FailureKind::out_of_memory);
      items_capacity = count;
    }
    for (std::size_t i = 0; i < count; ++i) items[i].index = static_cast<std::uint32_t>(i);
    sort_entries(entries, width, items.get(), scratch.get(), count);
    check_interrupt();
    return std::make_unique<MemorySource>(entries, width, items.get(), count);
  }

  // The sorted entries copied out in order by the worker threads, so the
  // tree is written from one front-to-back pass instead of a gather from
  // all over memory. Only for a big build whose budget has room for the
  // copy; null otherwise, and the caller reads through the sort order.
  std::unique_ptr<EntrySource> gather_sorted() {
    const unsigned threads = worker_threads(kMaxSortThreads);
    if (threads < 2 || count < kParallelSortFrom) return nullptr;
    if (count * (2 * width + 2 * sizeof(SortItem)) > memory_budget) return nullptr;
    std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[count * width]);
    if (!out) return nullptr;
    const std::size_t chunks = threads * kBucketsPerThread;
    const std::size_t per_chunk = (count + chunks - 1) / chunks;
    std::uint8_t* to = out.get();
    const SortItem* order = items.get();
    run_tasks(chunks, threads, [&](std::size_t c) {
      for (std::size_t k = c * per_chunk, end = std::min(count, k + per_chunk); k < end; ++k)
        std::memcpy(to + k * width, entries + static_cast<std::size_t>(order[k].index) * width, width);
    });
    return std::make_unique<SequentialSource>(std::move(out), width);
  }

  void spill() {
    std::unique_ptr<EntrySource> sorted = sort_memory();
    if (!runs_file) {
      Temporary runs(target, display,
                     temp_prefix(target) + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++) + ".runs");
      runs_file = File(runs.file().release(), display);
      runs.discard();
    }
    std::vector<std::uint8_t> out;
    out.reserve(kOutputBlock + width);
    off_t at = runs_end;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = sorted->next();
      out.insert(out.end(), e, e + width);
      if (out.size() >= kOutputBlock || i + 1 == count) {
        runs_file.write_at(static_cast<std::uint64_t>(at), out);
        at += static_cast<off_t>(out.size());
        out.clear();
        check_interrupt();
      }
    }
    runs.push_back(Run{runs_end, count});
    runs_end = at;
    count = 0;
  }

  std::uint8_t* slot() {
    if (count == capacity) {
      if (capacity == run_limit) spill();
      else grow();
    }
    return entries + count * width;
  }

  void write_header(std::uint32_t root) {
    std::vector<std::uint8_t> h(kPageSize, 0);
    std::uint16_t m = ntx_max_items(key_size);
    put_u16le(h, kSignatureAt, kSignature);
    put_u16le(h, kVersionAt, 1);
    put_u32le(h, kRootAt, root);
    put_u32le(h, kFreeListAt, 0);
    put_u16le(h, kItemSizeAt, static_cast<std::uint16_t>(key_size + 8));
    put_u16le(h, kKeySizeAt, static_cast<std::uint16_t>(key_size));
    put_u16le(h, kKeyDecimalsAt, static_cast<std::uint16_t>(key_decimals));
    put_u16le(h, kMaxItemsAt, m);
    put_u16le(h, kHalfPageAt, static_cast<std::uint16_t>(m / 2));
    std::memcpy(h.data() + kExpressionAt, expression.data(), expression.size());
    h[kUniqueAt] = 0;
    temp.file().write_at(0, h);
  }

  // Writes the tree and the header and syncs the temporary, with the old
  // index's owner and mode.
  void write_all() {
    if (finished) fail(FailureKind::internal_error, "2");
    std::unique_ptr<EntrySource> source;
    if (runs.empty()) {
      source = sort_memory();
      if (auto gathered = gather_sorted()) source = std::move(gathered);
    } else {
      std::vector<MemoryRun> memory_run;
      if (count > 0) memory_run.push_back(MemoryRun{sort_memory(), count});
      // The run buffers take what the in-memory run leaves of the budget.
      std::size_t used = count * (width + 2 * sizeof(SortItem));
      std::size_t buffers = memory_budget > used ? memory_budget - used : 0;
      source = std::make_unique<MergeSource>(runs_file, runs, width, buffers, std::move(memory_run));
    }
    TreeWriter writer(temp.file(), key_size);
    std::uint32_t root = writer.write(*source, total);
    write_header(root);
    source.reset();
    runs_file.reset();
    temp.finish();
    check_interrupt();
    finished = true;
  }
};

NtxBuilder::NtxBuilder(std::filesystem::path target, std::string key_expression,
                       std::size_t key_size, int key_decimals, std::size_t memory_budget,
                       std::span<const KeptApart> kept_apart)
    : impl_(std::make_unique<Impl>()) {
  Impl& b = *impl_;
  b.display = display_of(target);
  if (key_size == 0) fail(FailureKind::zero_length_key);
  // A longer key or expression does not fit the header and page layout.
  if (key_size > kMaxKeySize || key_expression.size() > kExpressionMax ||
      key_expression.find('\0') != std::string::npos)
    fail(FailureKind::expression_error);
  // The file the index replaces must be a regular file (or absent), and
  // none of the run's other files: nothing is written through it otherwise.
  b.variants = case_variants(target);
  const std::filesystem::path real = replaced_file(target);
  {
    std::error_code ec;
    if (std::filesystem::symlink_status(real, ec).type() != std::filesystem::file_type::not_found) {
      File old = open_regular(real, b.display, Access::read);
      const FileId id = old.id();
      for (const KeptApart& other : kept_apart)
        if (other.id == id)
          throw open_refused(b.display, EEXIST, "the same file as " + other.name + ", which this run also uses");
    }
  }
  b.target = real;
  b.dir = b.target.parent_path();
  b.expression = std::move(key_expression);
  b.key_size = key_size;
  b.width = key_size + 4;
  b.key_decimals = key_decimals;
  b.memory_budget = memory_budget;
  // Each entry in memory costs its bytes plus two sort items.
  b.run_limit = std::max<std::size_t>(64, memory_budget / (b.width + 2 * sizeof(SortItem)));
  b.run_limit = std::min<std::size_t>(b.run_limit, 0xFFFFFFFFu);

  std::string prefix = temp_prefix(b.target);
  sweep_stale_temporaries(b.dir, prefix);
  b.temp = Temporary(b.target, b.display,
                     prefix + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++));
}

NtxBuilder::~NtxBuilder() = default;

void NtxBuilder::add(const std::uint8_t* key, std::uint32_t record_number) {
  std::memcpy(next_slot(), key, impl_->key_size);
  commit(record_number);
}

std::uint8_t* NtxBuilder::next_slot() {
  if (impl_->finished) fail(FailureKind::internal_error, "2");
  return impl_->slot();
}

void NtxBuilder::commit(std::uint32_t record_number) {
  Impl& b = *impl_;
  std::uint8_t* rec = b.entries + b.count * b.width + b.key_size;
  rec[0] = static_cast<std::uint8_t>(record_number >> 24);
  rec[1] = static_cast<std::uint8_t>(record_number >> 16);
  rec[2] = static_cast<std::uint8_t>(record_number >> 8);
  rec[3] = static_cast<std::uint8_t>(record_number);
  ++b.count;
  if ((++b.total & 0xFFF) == 0) check_interrupt();
}

void NtxBuilder::finish() {
  Temporary done = finish_temporary();
  Temporary* group[] = {&done};
  commit_replacements(group, impl_->variants);
}

Temporary NtxBuilder::finish_temporary() {
  impl_->write_all();
  impl_->temp.file().reset();
  return std::move(impl_->temp);
}

const std::vector<std::filesystem::path>& NtxBuilder::other_spellings() const { return impl_->variants; }

void NtxBuilder::keep_attributes_of(const struct stat& removed) { impl_->temp.keep_attributes_of(removed); }

// ---------------------------------------------------------------------------
// NtxReader

namespace {

constexpr std::size_t kCacheSlots = 64;

struct CachedPage {
  std::uint32_t offset = 0;  // 0: empty slot
  std::uint64_t last_use = 0;
  std::uint16_t n = 0;
  bool leaf = true;
  std::array<std::uint16_t, kPageSize / 2> slot{};  // slot offset of table entry j, j <= n
  std::array<std::uint8_t, kPageSize> bytes{};
};

struct Frame {
  std::uint32_t offset;
  std::size_t cache_slot;
  std::size_t pos;  // key index on the top frame, child index below it
};

}  // namespace

struct NtxReader::Impl {
  File fd;
  std::string display;
  std::uint64_t file_size = 0;
  NtxHeader header;
  std::size_t item_size = 0;

  std::vector<CachedPage> cache = std::vector<CachedPage>(kCacheSlots);
  std::uint64_t use_clock = 0;

  std::vector<Frame> stack;
  bool positioned = false;
  std::size_t leaf_depth = 0;  // stack depth of a leaf, once one is seen

  // Page descents since the last first/last/seek or change of direction: in
  // a tree no page is entered twice in one direction, so more descents than
  // pages means pages are shared and the walk could run forever.
  std::uint64_t descents = 0;
  int direction = 0;

  [[noreturn]] void corrupted() const { fail(FailureKind::index_corrupted, {}, display); }

  bool valid_page_offset(std::uint32_t off) const {
    return off >= kPageSize && off % kPageSize == 0 && off + kPageSize <= file_size;
  }

  std::size_t load(std::uint32_t off) {
    for (std::size_t i = 0; i < cache.size(); ++i) {
      if (cache[i].offset == off) {
        cache[i].last_use = ++use_clock;
        return i;
      }
    }
    if (!valid_page_offset(off)) corrupted();
    std::size_t victim = 0;
    for (std::size_t i = 1; i < cache.size(); ++i)
      if (cache[i].last_use < cache[victim].last_use) victim = i;
    CachedPage& p = cache[victim];
    p.offset = 0;
    std::size_t got = fd.read_at(off, std::span(p.bytes));
    if (got != kPageSize) corrupted();
    std::span<const std::uint8_t> b(p.bytes);
    std::size_t n = get_u16le(b, 0);
    if (n > header.max_items) corrupted();
    std::size_t first_slot = table_end(header.max_items);
    std::size_t children = 0;
    for (std::size_t j = 0; j <= n; ++j) {
      std::size_t at = get_u16le(b, 2 + 2 * j);
      if (at < first_slot || at + item_size > kPageSize) corrupted();
      p.slot[j] = static_cast<std::uint16_t>(at);
      std::uint32_t child = get_u32le(b, at + kChildAt);
      if (child != 0) {
        if (child == off || !valid_page_offset(child)) corrupted();
        ++children;
      }
    }
    if (children != 0 && children != n + 1) corrupted();
    p.n = static_cast<std::uint16_t>(n);
    p.leaf = children == 0;
    p.offset = off;
    p.last_use = ++use_clock;
    return victim;
  }

  const CachedPage& page(Frame& f) {
    if (cache[f.cache_slot].offset != f.offset) f.cache_slot = load(f.offset);
    return cache[f.cache_slot];
  }

  std::uint32_t child(const CachedPage& p, std::size_t j) const {
    return get_u32le(std::span<const std::uint8_t>(p.bytes), p.slot[j] + kChildAt);
  }

  // Pushes page `off`, checking the path and the depth of leaves.
  const CachedPage& push(std::uint32_t off, std::size_t pos) {
    if (stack.size() >= kMaxDepth) corrupted();
    for (const Frame& f : stack)
      if (f.offset == off) corrupted();
    if (++descents > file_size / kPageSize + 1) corrupted();
    stack.push_back(Frame{off, load(off), pos});
    const CachedPage& p = cache[stack.back().cache_slot];
    if (p.leaf) {
      if (leaf_depth == 0) leaf_depth = stack.size();
      else if (leaf_depth != stack.size()) corrupted();
    } else if (leaf_depth != 0 && stack.size() >= leaf_depth) {
      corrupted();
    }
    return p;
  }

  void set_direction(int d) {
    if (direction != d) descents = 0;
    direction = d;
  }

  void reset_walk(int d) {
    stack.clear();
    positioned = false;
    descents = 0;
    direction = d;
  }

  bool unposition() {
    stack.clear();
    positioned = false;
    return false;
  }

  // Descends from child `j` of the top frame to its smallest (forward) or
  // largest entry; false when that subtree holds no entry.
  bool descend_edge(std::uint32_t off, bool forward) {
    for (;;) {
      const CachedPage& p = push(off, 0);
      Frame& top = stack.back();
      if (p.leaf) {
        if (p.n == 0) return false;
        top.pos = forward ? 0 : p.n - 1;
        return true;
      }
      top.pos = forward ? 0 : p.n;
      off = child(p, top.pos);
    }
  }

  // After the top frame's subtree or key is done going forward: the next key
  // up the path, or the end.
  bool ascend_forward() {
    stack.pop_back();
    while (!stack.empty()) {
      Frame& f = stack.back();
      const CachedPage& p = page(f);
      if (f.pos < p.n) return positioned = true;  // key f.pos follows child f.pos
      stack.pop_back();
    }
    return unposition();
  }

  bool ascend_backward() {
    stack.pop_back();
    while (!stack.empty()) {
      Frame& f = stack.back();
      page(f);
      if (f.pos > 0) {
        --f.pos;  // key pos-1 precedes child pos
        return positioned = true;
      }
      stack.pop_back();
    }
    return unposition();
  }

  // Forward from a subtree entry: descend, or climb when it is empty.
  bool enter_forward(std::uint32_t off) {
    if (descend_edge(off, true)) return positioned = true;
    return ascend_forward();
  }

  bool enter_backward(std::uint32_t off) {
    if (descend_edge(off, false)) return positioned = true;
    return ascend_backward();
  }

  bool step_forward() {
    Frame& top = stack.back();
    const CachedPage& p = page(top);
    if (!p.leaf) {
      ++top.pos;
      positioned = false;
      return enter_forward(child(p, top.pos));
    }
    if (top.pos + 1 < p.n) {
      ++top.pos;
      return true;
    }
    positioned = false;
    return ascend_forward();
  }

  bool step_backward() {
    Frame& top = stack.back();
    const CachedPage& p = page(top);
    if (!p.leaf) {
      positioned = false;
      return enter_backward(child(p, top.pos));  // child pos lies left of key pos
    }
    if (top.pos > 0) {
      --top.pos;
      return true;
    }
    positioned = false;
    return ascend_backward();
  }

  // -1, 0, 1 as entry j of p compares with the target.
  int compare(const CachedPage& p, std::size_t j, std::span<const std::uint8_t> key,
              std::uint32_t record) const {
    const std::uint8_t* item = p.bytes.data() + p.slot[j];
    int c = std::memcmp(item + kKeyAt, key.data(), key.size());
    if (c != 0) return c < 0 ? -1 : 1;
    if (key.size() < header.key_size) return 1;  // a shorter key is a prefix bound
    std::uint32_t r = get_u32le(std::span<const std::uint8_t>(p.bytes), p.slot[j] + kRecordAt);
    return r < record ? -1 : (r > record ? 1 : 0);
  }

  bool seek(std::span<const std::uint8_t> key, std::uint32_t record) {
    if (key.size() > header.key_size) key = key.first(header.key_size);
    reset_walk(1);
    std::uint32_t off = header.root;
    for (;;) {
      const CachedPage& p = push(off, 0);
      // First entry >= target on this page.
      std::size_t lo = 0, hi = p.n;
      while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (compare(p, mid, key, record) < 0) lo = mid + 1;
        else hi = mid;
      }
      stack.back().pos = lo;
      if (p.leaf) {
        if (lo < p.n) return positioned = true;
        return ascend_forward();
      }
      off = child(p, lo);
    }
  }
};

NtxReader::NtxReader(const std::filesystem::path& path, std::string display_name)
    : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  r.display = std::move(display_name);
  r.fd = open_regular(path, r.display, Access::read);
  r.file_size = static_cast<std::uint64_t>(r.fd.status().st_size);

  std::array<std::uint8_t, kPageSize> h{};
  std::size_t got = r.fd.read_at(0, std::span(h));
  std::span<const std::uint8_t> b(h);
  // Anything that does not start with the word 6 is not an index of this
  // version: an open error with no system error number.
  if (got < 2) throw open_refused(r.display, 0, "not an index file: shorter than its signature");
  if (get_u16le(b, kSignatureAt) != kSignature)
    throw open_refused(r.display, 0,
                       "not an index file of this version: the signature is " +
                           std::to_string(get_u16le(b, kSignatureAt)) + ", not 6");
  if (got < kPageSize) fail(FailureKind::index_corrupted, {}, r.display);

  NtxHeader& hd = r.header;
  hd.signature = get_u16le(b, kSignatureAt);
  hd.version = get_u16le(b, kVersionAt);
  hd.root = get_u32le(b, kRootAt);
  hd.free_list = get_u32le(b, kFreeListAt);
  std::size_t item_size = get_u16le(b, kItemSizeAt);
  hd.key_size = get_u16le(b, kKeySizeAt);
  hd.key_decimals = get_u16le(b, kKeyDecimalsAt);
  hd.max_items = get_u16le(b, kMaxItemsAt);
  hd.half_page = get_u16le(b, kHalfPageAt);
  std::size_t len = 0;
  while (len < kExpressionRoom && h[kExpressionAt + len] != 0) ++len;
  if (len == kExpressionRoom) fail(FailureKind::index_corrupted, {}, r.display);  // no NUL: the text runs on
  hd.key_expression.assign(reinterpret_cast<const char*>(h.data() + kExpressionAt), len);
  hd.unique = h[kUniqueAt] != 0;

  if (hd.key_size < 1 || hd.key_size > kMaxKeySize || item_size != hd.key_size + 8u ||
      hd.max_items < 1 || !layout_fits(hd.max_items, item_size) || !r.valid_page_offset(hd.root))
    fail(FailureKind::index_corrupted, {}, r.display);
  r.item_size = item_size;
}

NtxReader::~NtxReader() = default;
NtxReader::NtxReader(NtxReader&&) noexcept = default;
NtxReader& NtxReader::operator=(NtxReader&&) noexcept = default;

const NtxHeader& NtxReader::header() const { return impl_->header; }

bool NtxReader::first() {
  impl_->reset_walk(1);
  return impl_->enter_forward(impl_->header.root);
}

bool NtxReader::last() {
  impl_->reset_walk(-1);
  return impl_->enter_backward(impl_->header.root);
}

bool NtxReader::next() {
  if (!impl_->positioned) return false;
  impl_->set_direction(1);
  return impl_->step_forward();
}

bool NtxReader::prev() {
  if (!impl_->positioned) return false;
  impl_->set_direction(-1);
  return impl_->step_backward();
}

bool NtxReader::seek(std::span<const std::uint8_t> key, std::uint32_t record_number) {
  return impl_->seek(key, record_number);
}

bool NtxReader::positioned() const { return impl_->positioned; }

std::uint32_t NtxReader::record_number() const {
  if (!impl_->positioned) return 0;
  Impl& r = *impl_;
  const CachedPage& p = r.page(r.stack.back());
  return get_u32le(std::span<const std::uint8_t>(p.bytes), p.slot[r.stack.back().pos] + kRecordAt);
}

std::span<const std::uint8_t> NtxReader::key() const {
  if (!impl_->positioned) return {};
  Impl& r = *impl_;
  const CachedPage& p = r.page(r.stack.back());
  return std::span<const std::uint8_t>(p.bytes.data() + p.slot[r.stack.back().pos] + kKeyAt,
                                       r.header.key_size);
}

}  // namespace zep
