// ntx.h: single-key NTX index files. Builds an index in bulk from
// (key, record number) pairs and walks any valid index in key order,
// reading pages from disk on demand. Page layout: the tables at the top
// of ntx.cpp.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/ntx_sort.h"

namespace zep {

// The fields of the 1024-byte header page that a reader needs.
struct NtxHeader {
  std::uint16_t signature = 6;
  std::uint16_t version = 1;
  std::uint32_t root = 0;       // file offset of the root page
  std::uint32_t free_list = 0;  // file offset of the first free page, 0 if none
  std::uint16_t key_size = 0;
  std::uint16_t key_decimals = 0;
  std::uint16_t max_items = 0;  // m
  std::uint16_t half_page = 0;
  std::string key_expression;  // as stored, e.g. "cvcoy"
  bool unique = false;
};

// m = floor(1022 / (key_size + 10)) - 1.
std::uint16_t ntx_max_items(std::size_t key_size);

// Whether the first bytes of a file read as the header page of an index:
// the whole 1024-byte page, signature 6, key length 1..256 with its item
// size, and a NUL-ended key expression of 1..250 characters. The test for
// whether a name that is a link may be written over as an index, and the
// first test a check of an index makes.
bool looks_like_ntx_header(std::span<const std::uint8_t> first_page);

// Refuses, before an index is written at `name`, what it must not be
// written through: a symbolic link, or one of several hard links, that
// leads to no index file (looks_like_ntx_header), or to nothing. An
// "open error" with EEXIST, its cause saying what the name holds. A regular
// file with one link passes whatever it holds; so does a link to nothing
// when `removed_here` (this run removed the index it led to).
void check_index_name(const std::filesystem::path& name, const std::string& shown_name,
                      bool removed_here = false);

// A file an index must never be written through: one of the run's tables
// or other indexes, by identity on disk, and its shown name.
struct KeptApart {
  FileId id;
  std::string shown_name;
};

// The memory an index build sorts its keys in, unless told otherwise.
inline constexpr std::size_t kSortBudget = 256u << 20;

// The memory a build sorts in: kSortBudget, or ZEP_SORT_BUDGET when it is
// set to a whole number of bytes from 4096 up. The setting is for tests:
// a small budget makes a build on small data spill sorted runs, so the
// spills and their threads run where a test can watch them.
std::size_t sort_budget();

// Builds an index in bulk: add every (key, record number) pair in any order,
// then finish() sorts them (memcmp order of the keys, equal keys by record
// number) and writes the header and the B-tree pages bottom-up in one
// sequential pass. Memory stays within `memory_budget` bytes: beyond it the
// pairs are sorted in runs spilled to temporary files beside the target and
// merged. The file is written under a temporary name in the target's
// directory, synced, and renamed over `target` only when complete; a failure
// (or destruction before finish) removes the temporary file and leaves any
// old index untouched. Write failures throw "disk full" (ENOSPC) or
// "open error" Failures naming the target.
//
// Before anything is written the target is checked: a name that is a link
// is followed, and must lead to an index (check_index_name); the file there
// must be a regular file (file.h) and none of `kept_apart`, else
// "open error" and no temporary is made. Other spellings
// of the name in letter case are removed when the index is committed: the
// name as given is the one replaced.
class NtxBuilder {
 public:
  NtxBuilder(std::filesystem::path target, std::string key_expression, std::size_t key_size,
             int key_decimals, std::size_t memory_budget = kSortBudget,
             std::span<const KeptApart> kept_apart = {}, bool removed_here = false);
  ~NtxBuilder();
  NtxBuilder(const NtxBuilder&) = delete;
  NtxBuilder& operator=(const NtxBuilder&) = delete;

  // `key` must be exactly key_size bytes.
  void add(const std::uint8_t* key, std::uint32_t record_number);
  // Where add() may write the next key in place, to save a copy; then call
  // commit(record_number).
  std::uint8_t* next_slot();
  void commit(std::uint32_t record_number);
  // Full sorted runs are spilled on a thread of their own while the next
  // fills (the budget shared by two runs), unless `most_keys` fit in one
  // run. Before the first key.
  void spill_in_background(std::uint64_t most_keys = UINT64_MAX);
  // The most threads its sorts may use: its share of the cores, when other
  // builds sort side by side with it. By default as many as there are.
  void share_threads(unsigned most);
  // Keys put through a Batch are dealt out to the buckets of a plan made
  // from `count` sample keys of key_size bytes at `keys` (one after
  // another), each run on the thread that made it (Batch::deal); no plan
  // for a sample too small. Worth it only for a build that sorts in buckets
  // (BucketPlan::wanted). Before the first key.
  void plan_buckets(const std::uint8_t* keys, std::size_t count);

  // Writes and syncs the index and renames it over the target.
  void finish();
  // Writes and syncs the index but leaves the commit to the caller, who
  // renames it with others (commit_replacements) and removes
  // other_spellings() with it.
  Temporary finish_temporary();
  const std::vector<std::filesystem::path>& other_spellings() const;
  // Owner and mode for an index whose file was removed earlier in the run.
  void keep_attributes_of(const struct stat& removed);

  // What one key held for sorting costs in memory, of keys `key_size`
  // bytes long: the share of a budget it takes.
  static std::size_t memory_per_key(std::size_t key_size);

  class Batch;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keys made by several threads at once, a round at a time, straight into
// the builder's memory. reserve(n) makes room for the round's places
// 0 .. n-1 (up to limit(); a sorted run is spilled first when needed); each
// thread puts the entries of its places; commit(n) adds the first n. A key
// that fails on a thread is that thread's failure: its later puts are
// skipped, and commit() throws the failure of the lowest thread that has
// one (the first in place order, when each thread's places follow the
// ones before). The batch must go before the builder does.
class NtxBuilder::Batch {
 public:
  Batch(NtxBuilder& builder, std::size_t threads);

  std::size_t limit() const;
  void reserve(std::size_t n);
  // On thread `thread`: `make_key(out)` writes the key at `place` (and may
  // throw), then the entry takes `record_number`.
  template <typename MakeKey>
  void put(std::size_t thread, std::size_t place, std::uint32_t record_number,
           const MakeKey& make_key) {
    if (failures_[thread]) return;
    std::uint8_t* entry = slots_ + place * entry_size_;
    try {
      make_key(entry);
    } catch (...) {
      failures_[thread] = std::current_exception();
      return;
    }
    put_u32be(std::span(entry + key_size_, 4), 0, record_number);
  }
  // On thread `thread`, once it has put places place .. place+count-1:
  // deals them out to the builder's bucket plan, if it has one.
  void deal(std::size_t thread, std::size_t place, std::size_t count);
  void commit(std::size_t n);

 private:
  NtxBuilder& builder_;
  std::size_t key_size_;
  std::size_t entry_size_;  // the key, then the record number big-endian
  std::uint8_t* slots_ = nullptr;
  std::vector<std::exception_ptr> failures_;  // one for each thread
  std::vector<std::vector<DealtRun>> dealt_;  // this round's, for each thread
};

// Walks an existing index file in key order. Opening validates the header
// (signature 6 else an "open error"; key size 1..256, m and the page layout
// fitting 1024 bytes, root inside the file, else "index file corrupted").
// Every page is checked when read (offset a multiple of 1024 inside the file,
// n <= m, slot offsets inside the page, no page visited twice on one path,
// equal depth of leaves); a bad page throws "index file corrupted".
// Pages are read on demand through a small cache; the whole file is never
// loaded.
class NtxReader {
 public:
  // `shown_name` is the name used in reports ("ZEPCTRL.NTX").
  NtxReader(const std::filesystem::path& path, std::string shown_name);
  ~NtxReader();
  NtxReader(NtxReader&&) noexcept;
  NtxReader& operator=(NtxReader&&) noexcept;

  const NtxHeader& header() const;

  // Positioning; each returns false (and leaves the reader unpositioned)
  // when there is no such entry.
  bool first();
  bool last();
  bool next();
  bool prev();
  // The first entry whose (key, record number) is >= the given pair.
  bool seek(std::span<const std::uint8_t> key, std::uint32_t record_number);

  bool positioned() const;
  std::uint32_t record_number() const;
  std::span<const std::uint8_t> key() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The raw pieces of an index for a checker that walks the pages itself and
// reports every fault instead of stopping at the first (the layout tables
// of ntx.cpp).
constexpr std::size_t kNtxPageSize = 1024;

// The header fields of a first page that looks_like_ntx_header accepts.
NtxHeader decode_ntx_header(std::span<const std::uint8_t> first_page);
// Whether the page layout of that many keys of that size fits in a page.
bool ntx_layout_fits(std::size_t max_items, std::size_t key_size);

// One B-tree page as stored. slot(j) is the byte offset in the page of the
// item the offset table lists j-th (j = 0..count(), the last holding only
// the right-most child), or 0 when it would not lie inside the page.
class NtxPageView {
 public:
  NtxPageView(std::span<const std::uint8_t> page, std::size_t key_size, std::size_t max_items)
      : page_(page), key_size_(key_size), max_items_(max_items) {}
  std::size_t count() const;
  std::size_t slot(std::size_t j) const;
  std::uint32_t child(std::size_t slot_at) const;
  std::uint32_t record_number(std::size_t slot_at) const;
  std::span<const std::uint8_t> key(std::size_t slot_at) const;

 private:
  std::span<const std::uint8_t> page_;
  std::size_t key_size_;
  std::size_t max_items_;
};

}  // namespace zep
