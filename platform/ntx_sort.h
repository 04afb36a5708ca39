// ntx_sort.h: the entries of an index build put in order. An entry is the
// key bytes followed by the record number stored big-endian, so memcmp over
// the whole entry is the index order: keys by unsigned bytes, equal keys by
// record number. Entries are held in memory up to a budget; beyond it they
// are sorted in runs, spilled to a file and merged at the end. Entries made
// in rounds on several threads can be dealt out to planned buckets as they
// are made (BucketPlan), so that little is left to do at the end.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/tasks.h"

namespace zep {

// A sequence of sorted entries, read one at a time.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // The next entry (valid until the next call).
  virtual const std::uint8_t* next() = 0;
  // The next entries, one after another in memory: at least one and at
  // most `most` (valid until the next call); `count` says how many.
  virtual const std::uint8_t* next_run(std::size_t most, std::size_t& count) {
    (void)most;
    count = 1;
    return next();
  }
};

// One sorted run in the spill file.
struct SpilledRun {
  off_t offset;
  std::uint64_t count;
};

// Makes the file the sorted runs are spilled to, when the first one is.
using SpillFileMaker = std::function<File()>;

// A run of entries dealt out to a plan's buckets where it lies: it starts
// at `first` (a place counted by whoever made it), holds `count` entries,
// and bucket b begins `starts[b]` entries into it.
struct DealtRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::vector<std::size_t> starts;
};

// Runs of a sorted run's entries dealt out to a plan's buckets: run c
// starts at entry at[c], its bucket b starts[c * buckets + b] entries
// further.
struct DealtRuns {
  std::vector<std::size_t> at;
  std::vector<std::size_t> starts;
};

// The buckets a big sort deals its entries out to, fixed beforehand from a
// sample of the keys, so that each run of entries can be dealt out where it
// lies by the thread that made it while the others are still being made;
// the sort at the end then only gathers and sorts each bucket.
class BucketPlan {
 public:
  // Sample entries asked for; with fewer than this there is no plan.
  static constexpr std::size_t kSample = 4096;
  // Whether a sort of that many entries deals them out to buckets at all: a
  // big one, with more than one thread to be had.
  static bool wanted(std::uint64_t entries);
  // From `count` sample entries of `width` bytes at `sample`, in any order;
  // null for too few.
  static std::shared_ptr<const BucketPlan> from_sample(const std::uint8_t* sample,
                                                       std::size_t width, std::size_t count);
  ~BucketPlan();
  BucketPlan(const BucketPlan&) = delete;
  BucketPlan& operator=(const BucketPlan&) = delete;

  // Deals the `count` entries at `entries` out to the buckets, in place.
  DealtRun deal(std::uint8_t* entries, std::size_t count) const;

  struct Impl;

 private:
  explicit BucketPlan(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Collects entries of `width` bytes in any order and gives them back sorted.
// Memory stays within `memory_budget` bytes (memory_per_entry() for each
// entry held).
class EntrySorter {
 public:
  EntrySorter(std::size_t width, std::size_t memory_budget, SpillFileMaker make_spill_file);
  ~EntrySorter();
  EntrySorter(const EntrySorter&) = delete;
  EntrySorter& operator=(const EntrySorter&) = delete;

  // Where the next entry is written; make_room() first may spill a run.
  std::uint8_t* slot() {
    if (count_ == capacity_) make_room();
    return entries_ + count_ * width_;
  }
  // The entry last given by slot() is complete.
  void commit() { ++count_; }
  // The first `n` entries from slot() on are complete.
  void commit(std::size_t n) { count_ += n; }
  // Room for `wanted` entries one after another from slot() on, for up to
  // run_limit() of them: a run that cannot take them all is spilled first.
  std::size_t reserve(std::size_t wanted) {
    wanted = std::min(std::max<std::size_t>(1, wanted), run_limit_);
    if (count_ > 0 && run_limit_ - count_ < wanted) spill();
    while (capacity_ - count_ < wanted) grow();
    return wanted;
  }
  // What an entry of `width` bytes costs while it is held: its bytes (it is
  // sorted where it lies).
  static std::size_t memory_per_entry(std::size_t width);
  // The most entries held in memory at once.
  std::size_t run_limit() const { return run_limit_; }

  // Every entry committed, in order. The source reads this sorter's memory
  // and spill file: it must go before the sorter does (or close_spill()).
  std::unique_ptr<EntrySource> sorted();
  // Closes the spill file, if one was made.
  void close_spill() { spill_file_.reset(); }

  // The most threads a sort may use (each sort of several side by side
  // takes its share of the cores); by default as many as there are.
  void share_threads(unsigned most) { most_threads_ = std::max(1u, most); }

  // Runs of the entries are dealt out to `plan`'s buckets as they are made
  // (add_dealt()); when every entry in memory was, the sort at the end only
  // gathers and sorts the buckets. The plan's width must be this sorter's.
  void plan_buckets(std::shared_ptr<const BucketPlan> plan) { plan_ = std::move(plan); }
  const BucketPlan* bucket_plan() const { return plan_.get(); }
  // The next `n` entries from slot() on, just before their commit(n), were
  // dealt out in `runs` (each run's first counted from slot()). Runs that do
  // not cover the n entries one after another leave the run in memory to
  // the usual sort.
  void add_dealt(std::size_t n, std::vector<DealtRun> runs);

  // From now on a full run is sorted and spilled on a thread of its own while
  // the next one fills: the budget is then shared by two runs of half the
  // size. When `most_entries` fit in one run, nothing needs spilling and the
  // run keeps the whole budget. Before the first entry.
  void spill_in_background(std::uint64_t most_entries = UINT64_MAX);

 private:
  void make_room();
  void grow();
  void spill();
  void finish_spilling();
  std::unique_ptr<EntrySource> sort_memory();
  std::optional<DealtRuns> take_dealt();
  off_t add_run(std::size_t count);
  void spill_run(std::uint8_t* entries, std::size_t count, off_t at,
                 std::optional<DealtRuns> dealt);
  void write_held();

  std::size_t width_;
  std::size_t memory_budget_;
  SpillFileMaker make_spill_file_;

  std::uint8_t* entries_ = nullptr;  // malloc'd; grown geometrically
  std::size_t capacity_ = 0;         // entries
  std::size_t run_limit_ = 0;        // entries held in memory before a spill
  std::size_t count_ = 0;            // entries in memory
  unsigned most_threads_ = UINT32_MAX;

  // The bucket plan, and the runs of the entries in memory dealt out to it.
  // They cover the first dealt_ entries, and all of the run in memory as
  // long as dealt_whole_.
  std::shared_ptr<const BucketPlan> plan_;
  DealtRuns dealt_runs_;
  std::size_t dealt_ = 0;
  bool dealt_whole_ = true;

  File spill_file_;  // unlinked at once; holds the spilled sorted runs
  std::vector<SpilledRun> runs_;
  off_t runs_end_ = 0;

  // Spilling in the background: the buffers of the run being spilled (or of
  // the last one, kept for the next), and the job spilling it, last so it is
  // waited for first.
  bool background_ = false;
  std::uint8_t* spare_entries_ = nullptr;
  std::size_t spare_capacity_ = 0;
  // The entries said to come at most. When all that can still come fits in
  // one run, the last full run is held in the spare buffers (held_count_
  // entries) for the merge instead of being spilled.
  std::uint64_t most_entries_ = UINT64_MAX;
  std::size_t held_count_ = 0;
  std::optional<DealtRuns> held_dealt_;
  std::unique_ptr<BackgroundJob> spilling_;
};

}  // namespace zep
