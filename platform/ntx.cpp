// ntx.cpp: single-key NTX index files, bulk builder and on-disk walker.
// The entries of a build are put in order by ntx_sort.cpp.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/ntx_sort.h"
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

// Bytes of tree pages written at a time.
constexpr std::size_t kOutputBlock = 1u << 20;

std::size_t table_end(std::size_t max_items) { return 2 + 2 * (max_items + 1); }

bool layout_fits(std::size_t max_items, std::size_t item_size) {
  return table_end(max_items) + (max_items + 1) * item_size <= kPageSize;
}

// ---------------------------------------------------------------------------
// Files

std::string shown_name_of(const std::filesystem::path& p) { return p.filename().string(); }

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
      : out_(out),
        writer_(out, true),
        key_size_(key_size),
        entry_size_(key_size + 4),
        item_size_(key_size + 8),
        max_items_(ntx_max_items(key_size)),
        slots_at_(table_end(max_items_)) {
    buffer_.reserve(kOutputBlock + 2 * BlockWriter::kDiskPage);
    lead_ = BlockWriter::page_place(buffer_, written_);
    buffer_.resize(lead_);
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
    if (capacity_.size() <= height)
      capacity_.push_back((capacity_.back() + 1) * (max_items_ + 1) - 1);
    pages_.assign(height + 1, std::vector<std::uint8_t>(kPageSize));
    leftmost_.assign(height + 1, 0);
    std::uint32_t root = emit(count, height);
    flush(true);
    writer_.finish();
    return root;
  }

  // The first page written at each height, from the leaves up to the root:
  // the pages a walk from the first key reads.
  const std::vector<std::uint32_t>& leftmost_path() const { return leftmost_; }

 private:
  std::uint32_t emit(std::uint64_t count, std::size_t height) {
    if (height == 1) {
      // A leaf is complete at once: it is made where it is written out.
      const std::size_t at = buffer_.size();
      buffer_.resize(at + kPageSize);
      const std::span<std::uint8_t> page(buffer_.data() + at, kPageSize);
      std::fill(page.begin(), page.end(), 0);
      std::size_t n = 0;
      while (n < count) {
        std::size_t run;
        const std::uint8_t* e = source_->next_run(count - n, run);
        for (const std::uint8_t* end = e + run * entry_size_; e < end; e += entry_size_)
          put_entry(page, n++, 0, e);
      }
      finish_page(page, n);
      return appended(height);
    }
    const std::span<std::uint8_t> page(pages_[height]);
    std::fill(page.begin(), page.end(), 0);
    std::size_t n = 0;
    std::uint64_t child_cap = capacity_[height - 1];
    // At least two: the height is the least that holds `count`.
    std::uint64_t children = std::max<std::uint64_t>(2, (count + 1 + child_cap) / (child_cap + 1));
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
    finish_page(page, n);
    buffer_.insert(buffer_.end(), page.begin(), page.end());
    return appended(height);
  }

  void finish_page(std::span<std::uint8_t> page, std::size_t n) const {
    put_u16le(page, 0, static_cast<std::uint16_t>(n));
    for (std::size_t j = 0; j <= max_items_; ++j)
      put_u16le(page, 2 + 2 * j, static_cast<std::uint16_t>(slots_at_ + j * item_size_));
  }

  void put_entry(std::span<std::uint8_t> page, std::size_t j, std::uint32_t child,
                 const std::uint8_t* entry) {
    std::size_t at = slots_at_ + j * item_size_;
    put_u32le(page, at + kChildAt, child);
    put_u32le(page, at + kRecordAt, get_u32be(std::span(entry + key_size_, 4), 0));
    copy_short(page.data() + at + kKeyAt, entry, key_size_);
    if ((++entries_written_ & 0xFFF) == 0) check_interrupt();
  }

  void put_child(std::span<std::uint8_t> page, std::size_t j, std::uint32_t child) {
    put_u32le(page, slots_at_ + j * item_size_ + kChildAt, child);
  }

  // The page of `height` just put at the end of the output buffer: its
  // file offset.
  std::uint32_t appended(std::size_t height) {
    ++page_count_;
    // Pages are addressed by 32-bit offsets: a bigger index cannot be
    // written, which is reported as a full disk.
    if (page_count_ >= (0xFFFFFFFFu / kPageSize))
      fail(FailureKind::disk_full, {}, out_.shown_name());
    if (buffer_.size() - lead_ >= kOutputBlock) flush();
    const auto at = static_cast<std::uint32_t>(page_count_ * kPageSize);
    if (leftmost_[height] == 0) leftmost_[height] = at;
    return at;
  }

  // Written behind us, and started to disk at once, so that the fsync at
  // the end of the build finds little left to wait for. The pages wait in
  // the buffer from where their offset falls in a page of the disk (so the
  // writer can write them from where they lie); the disk's whole pages go,
  // the pages after them (all of them at the end) wait for the next.
  void flush(bool last = false) {
    check_interrupt();
    const std::size_t pages = buffer_.size() - lead_;
    const std::size_t now = last ? pages : BlockWriter::whole_pages(written_, pages);
    carried_.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(lead_ + now), buffer_.end());
    if (now > 0) writer_.write(written_, buffer_, lead_, now);
    written_ += now;
    lead_ = BlockWriter::page_place(buffer_, written_);
    buffer_.resize(lead_);
    buffer_.insert(buffer_.end(), carried_.begin(), carried_.end());
  }

  const File& out_;
  BlockWriter writer_;
  std::size_t key_size_;
  std::size_t entry_size_;  // of a sorted entry: the key, then the record number
  std::size_t item_size_;
  std::size_t max_items_;
  std::size_t slots_at_;
  EntrySource* source_ = nullptr;
  std::vector<std::uint64_t> capacity_;
  std::vector<std::vector<std::uint8_t>> pages_;  // one page in progress per level
  std::vector<std::uint32_t> leftmost_;           // by height (0 unused)
  BlockBytes buffer_;
  std::uint64_t page_count_ = 0;
  std::uint64_t entries_written_ = 0;
  std::uint64_t written_ = kPageSize;  // file offset of the next page written
  std::size_t lead_ = 0;               // where in buffer_ that page goes
  std::vector<std::uint8_t> carried_;  // pages waiting for a whole page of the disk
};

}  // namespace

std::size_t sort_budget() {
  static const std::size_t budget = [] {
    const char* text = std::getenv("ZEP_SORT_BUDGET");
    if (text == nullptr || *text < '0' || *text > '9') return kSortBudget;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    return *end == '\0' && n >= 4096 && n <= kSortBudget ? static_cast<std::size_t>(n)
                                                         : kSortBudget;
  }();
  return budget;
}

std::uint16_t ntx_max_items(std::size_t key_size) {
  return static_cast<std::uint16_t>(1022 / (key_size + 10) - 1);
}

// ---------------------------------------------------------------------------
// NtxBuilder

struct NtxBuilder::Impl {
  std::filesystem::path target;
  std::filesystem::path dir;
  std::string shown_name;
  std::string expression;
  std::size_t key_size;
  int key_decimals;

  std::vector<std::filesystem::path>
      variants;  // other spellings of the name, removed at the commit
  Temporary temp;
  bool finished = false;
  std::uint64_t total = 0;  // entries added

  // Entries: the key and the record number big-endian. Declared after the
  // temporary, so its spill file is closed before the temporary goes.
  std::unique_ptr<EntrySorter> sorter;

  // The file the sorter spills runs to: a temporary beside the target,
  // unlinked at once.
  File make_spill_file() {
    Temporary runs(target, shown_name, TemporaryKind::spill);
    File f(runs.file().release(), shown_name);
    runs.discard();
    return f;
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
    std::unique_ptr<EntrySource> source = sorter->sorted();
    TreeWriter writer(temp.file(), key_size);
    std::uint32_t root = writer.write(*source, total);
    // Written past the cache: the pages a walk from the top reads (the
    // first thing done with a new index) are read back meanwhile.
    for (const std::uint32_t at : writer.leftmost_path())
      if (at != 0) temp.file().will_read(at, kPageSize);
    write_header(root);
    source.reset();
    sorter->close_spill();
    // A safe point before the sync: a stopped job's index is not wanted.
    check_interrupt();
    temp.finish();
    check_interrupt();
    finished = true;
  }
};

NtxBuilder::NtxBuilder(std::filesystem::path target, std::string key_expression,
                       std::size_t key_size, int key_decimals, std::size_t memory_budget,
                       std::span<const KeptApart> kept_apart, bool removed_here)
    : impl_(std::make_unique<Impl>()) {
  Impl& b = *impl_;
  b.shown_name = shown_name_of(target);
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
      File old = open_regular(real, b.shown_name, Access::read);
      const FileId id = old.id();
      for (const KeptApart& other : kept_apart)
        if (other.id == id)
          throw open_refused(b.shown_name, EEXIST,
                             "the same file as " + other.shown_name + ", which this run also uses");
      // The index it replaces is not read again: its cached pages are
      // freed meanwhile, not when it goes at the commit.
      forget_cached_pages_in_background(old.release());
    }
  }
  check_index_name(target, b.shown_name, removed_here);
  b.target = real;
  b.dir = b.target.parent_path();
  b.expression = std::move(key_expression);
  b.key_size = key_size;
  b.key_decimals = key_decimals;
  b.sorter = std::make_unique<EntrySorter>(key_size + 4, memory_budget,
                                           [&b] { return b.make_spill_file(); });

  b.temp = Temporary(b.target, b.shown_name, TemporaryKind::index);
}

NtxBuilder::~NtxBuilder() = default;

void NtxBuilder::add(const std::uint8_t* key, std::uint32_t record_number) {
  std::memcpy(next_slot(), key, impl_->key_size);
  commit(record_number);
}

std::uint8_t* NtxBuilder::next_slot() {
  if (impl_->finished) fail(FailureKind::internal_error, "2");
  return impl_->sorter->slot();
}

void NtxBuilder::commit(std::uint32_t record_number) {
  Impl& b = *impl_;
  put_u32be(std::span(b.sorter->slot() + b.key_size, 4), 0, record_number);
  b.sorter->commit();
  if ((++b.total & 0xFFF) == 0) check_interrupt();
}

void NtxBuilder::spill_in_background(std::uint64_t most_keys) {
  impl_->sorter->spill_in_background(most_keys);
}

void NtxBuilder::share_threads(unsigned most) { impl_->sorter->share_threads(most); }

void NtxBuilder::plan_buckets(const std::uint8_t* keys, std::size_t count) {
  const std::size_t entry_size = impl_->key_size + 4;
  std::vector<std::uint8_t> sample(count * entry_size);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&sample[i * entry_size], keys + i * impl_->key_size, impl_->key_size);
    put_u32be(std::span(&sample[i * entry_size + impl_->key_size], 4), 0,
              static_cast<std::uint32_t>(i));
  }
  impl_->sorter->plan_buckets(BucketPlan::from_sample(sample.data(), entry_size, count));
}

std::size_t NtxBuilder::memory_per_key(std::size_t key_size) {
  return EntrySorter::memory_per_entry(key_size + 4);
}

NtxBuilder::Batch::Batch(NtxBuilder& builder, std::size_t threads)
    : builder_(builder),
      key_size_(builder.impl_->key_size),
      entry_size_(key_size_ + 4),
      failures_(std::max<std::size_t>(1, threads)),
      dealt_(failures_.size()) {}

std::size_t NtxBuilder::Batch::limit() const { return builder_.impl_->sorter->run_limit(); }

void NtxBuilder::Batch::reserve(std::size_t n) {
  NtxBuilder::Impl& b = *builder_.impl_;
  if (b.finished) fail(FailureKind::internal_error, "2");
  b.sorter->reserve(n);
  slots_ = b.sorter->slot();
}

void NtxBuilder::Batch::deal(std::size_t thread, std::size_t place, std::size_t count) {
  const BucketPlan* plan = builder_.impl_->sorter->bucket_plan();
  if (plan == nullptr || count == 0 || failures_[thread]) return;
  DealtRun run = plan->deal(slots_ + place * entry_size_, count);
  run.first = place;
  dealt_[thread].push_back(std::move(run));
}

void NtxBuilder::Batch::commit(std::size_t n) {
  for (const std::exception_ptr& f : failures_)
    if (f) rethrow_placed(f);
  NtxBuilder::Impl& b = *builder_.impl_;
  if (b.sorter->bucket_plan() != nullptr) {
    std::vector<DealtRun> runs;
    for (std::vector<DealtRun>& mine : dealt_) {
      for (DealtRun& r : mine) runs.push_back(std::move(r));
      mine.clear();
    }
    b.sorter->add_dealt(n, std::move(runs));
  }
  b.sorter->commit(n);
  b.total += n;
  slots_ = nullptr;
  check_interrupt();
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

const std::vector<std::filesystem::path>& NtxBuilder::other_spellings() const {
  return impl_->variants;
}

void NtxBuilder::keep_attributes_of(const struct stat& removed) {
  impl_->temp.keep_attributes_of(removed);
}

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
  std::string shown_name;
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

  [[noreturn]] void corrupted() const { fail(FailureKind::index_corrupted, {}, shown_name); }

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

void check_index_name(const std::filesystem::path& name, const std::string& shown_name,
                      bool removed_here) {
  const NameHolds holds = what_name_holds(name);
  std::string link;
  switch (holds.kind) {
    case NameHolds::nothing:
    case NameHolds::plain_file:
    case NameHolds::other:  // open_regular refuses it with its own number
      return;
    case NameHolds::dangling_link:
      if (removed_here) return;
      throw open_refused(shown_name, EEXIST,
                         shown_name + " is a link to " + holds.leads_to + ", which does not exist");
    case NameHolds::symbolic_link: link = shown_name + " is a link to " + holds.leads_to; break;
    case NameHolds::hard_link:
      link = holds.leads_to.empty() ? shown_name + " is one of " + std::to_string(holds.links) +
                                          " hard links to a file"
                                    : shown_name + " is a hard link to " + holds.leads_to;
      break;
  }
  // What it leads to must read as an index; a kind that is not a regular
  // file is refused by open_regular with its own number.
  const File file = open_regular(name, shown_name, Access::read);
  std::array<std::uint8_t, kPageSize> page{};
  const std::size_t got = file.read_at(0, std::span(page));
  if (!looks_like_ntx_header(std::span(page).first(got)))
    throw open_refused(shown_name, EEXIST, link + ", which is not an index file");
}

bool looks_like_ntx_header(std::span<const std::uint8_t> b) {
  if (b.size() < kPageSize || get_u16le(b, kSignatureAt) != kSignature) return false;
  std::size_t key_size = get_u16le(b, kKeySizeAt);
  if (key_size < 1 || key_size > kMaxKeySize || get_u16le(b, kItemSizeAt) != key_size + 8)
    return false;
  std::size_t len = 0;
  while (len < kExpressionRoom && b[kExpressionAt + len] != 0) ++len;
  return len >= 1 && len <= kExpressionMax;
}

NtxReader::NtxReader(const std::filesystem::path& path, std::string shown_name)
    : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  r.shown_name = std::move(shown_name);
  r.fd = open_regular(path, r.shown_name, Access::read);
  r.file_size = static_cast<std::uint64_t>(r.fd.status().st_size);

  std::array<std::uint8_t, kPageSize> h{};
  std::size_t got = r.fd.read_at(0, std::span(h));
  std::span<const std::uint8_t> b(h);
  // Anything that does not start with the word 6 is not an index of this
  // version: an open error with no system error number.
  if (got < 2) throw open_refused(r.shown_name, 0, "not an index file: shorter than its signature");
  if (get_u16le(b, kSignatureAt) != kSignature)
    throw open_refused(r.shown_name, 0,
                       "not an index file of this version: the signature is " +
                           std::to_string(get_u16le(b, kSignatureAt)) + ", not 6");
  if (got < kPageSize) fail(FailureKind::index_corrupted, {}, r.shown_name);

  NtxHeader& hd = r.header;
  hd = decode_ntx_header(b);
  const std::size_t item_size = get_u16le(b, kItemSizeAt);
  // An expression that fills its room has no NUL: the text runs on.
  if (hd.key_expression.size() == kExpressionRoom || hd.key_size < 1 || hd.key_size > kMaxKeySize ||
      item_size != hd.key_size + 8u || !ntx_layout_fits(hd.max_items, hd.key_size) ||
      !r.valid_page_offset(hd.root))
    fail(FailureKind::index_corrupted, {}, r.shown_name);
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

NtxHeader decode_ntx_header(std::span<const std::uint8_t> b) {
  NtxHeader hd;
  hd.signature = get_u16le(b, kSignatureAt);
  hd.version = get_u16le(b, kVersionAt);
  hd.root = get_u32le(b, kRootAt);
  hd.free_list = get_u32le(b, kFreeListAt);
  hd.key_size = get_u16le(b, kKeySizeAt);
  hd.key_decimals = get_u16le(b, kKeyDecimalsAt);
  hd.max_items = get_u16le(b, kMaxItemsAt);
  hd.half_page = get_u16le(b, kHalfPageAt);
  std::size_t len = 0;
  while (len < kExpressionRoom && b[kExpressionAt + len] != 0) ++len;
  hd.key_expression.assign(reinterpret_cast<const char*>(b.data() + kExpressionAt), len);
  hd.unique = b[kUniqueAt] != 0;
  return hd;
}

bool ntx_layout_fits(std::size_t max_items, std::size_t key_size) {
  return max_items >= 1 && layout_fits(max_items, key_size + 8);
}

std::size_t NtxPageView::count() const { return get_u16le(page_, 0); }

std::size_t NtxPageView::slot(std::size_t j) const {
  const std::size_t at = get_u16le(page_, 2 + 2 * j);
  if (at < table_end(max_items_) || at + key_size_ + 8 > kPageSize) return 0;
  return at;
}

std::uint32_t NtxPageView::child(std::size_t at) const { return get_u32le(page_, at + kChildAt); }

std::uint32_t NtxPageView::record_number(std::size_t at) const {
  return get_u32le(page_, at + kRecordAt);
}

std::span<const std::uint8_t> NtxPageView::key(std::size_t at) const {
  return page_.subspan(at + kKeyAt, key_size_);
}

}  // namespace zep
