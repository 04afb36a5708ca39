// table_pack.cpp: the pack. The packed table is written whole beside the
// old one and the work area goes on with it; it is renamed in, with the
// indexes built on it meanwhile, as one unit when the table closes, or given
// up with them.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "platform/dbf.h"
#include "platform/expr.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/keyed_rounds.h"
#include "platform/lock.h"
#include "platform/table.h"
#include "platform/table_impl.h"
#include "platform/tasks.h"

namespace zep {
namespace fs = std::filesystem;
using namespace table_detail;

// Renames a pending pack and the indexes built on it in as one unit: the
// table and the new indexes complete and synced, the old indexes removed
// (and the directory synced), then the table renamed, then the indexes.
void Table::Impl::commit_pending() {
  Pending unit = std::move(*pending);
  pending.reset();
  std::vector<Temporary*> group{&unit.table};
  for (Temporary& t : unit.indexes) group.push_back(&t);
  commit_replacements(group, unit.removed);
  // The old table is no longer named by anyone; freeing it takes a while.
  close_in_background(unit.old_file.release());
  path = unit.table.target();
}

// Gives up a pending pack: the old table, with its old indexes, is the
// open one again, as it was before the pack.
void Table::Impl::abandon_pending() {
  if (!pending) return;
  detach_index();
  Pending unit = std::move(*pending);
  pending.reset();
  file = std::move(unit.old_file);
  header_bytes = std::move(unit.old_header_bytes);
  header = std::move(unit.old_header);
  changed = unit.old_changed;
  dirty = false;
  cache_first = cache_count = 0;
  set_end(true);
  // The unit's temporaries are removed as it goes out of scope.
}

void Table::Impl::pack() {
  try {
    check_interrupt();
  } catch (...) {
    abandon_pending();
    throw;
  }
  need_table();
  flush();
  // The indexes attached now describe the old records: they go when the
  // packed table is renamed in, unless rebuilt before it closes.
  std::vector<fs::path> stale;
  if (index) stale.push_back(replaced_file(resolve_name(directory, index_shown_name)));
  detach_index();
  try {
    with_retry(retry, [&] { pack_once(); });
  } catch (...) {
    abandon_pending();
    throw;
  }
  pending->removed.insert(pending->removed.end(), stale.begin(), stale.end());
  expected.clear();
  go_top();
}

namespace {

// The old records are read, kept and keyed a round at a time, each round cut
// into runs for the threads.
constexpr std::size_t kPackRoundBytes = 8u << 20;

// The keys of the prepared indexes, made from the records a pack keeps, a
// round at a time, each thread with its own copy of every key. An index
// whose key fails, or whose room cannot be made, keeps the failure for its
// index_on and gets no more keys.
class PreparedKeys {
 public:
  // `name_failure` gives a key's failure its table and record.
  using NameFailure = std::function<Failure(const Failure&, std::uint64_t record_number)>;
  PreparedKeys(NameFailure name_failure, std::vector<std::unique_ptr<PreparedIndex>>& prepared,
               std::size_t tasks)
      : name_failure_(std::move(name_failure)), prepared_(prepared) {
    batches_.resize(prepared_.size());
    for (std::size_t j = 0; j < prepared_.size(); ++j)
      if (prepared_[j]->builder) batches_[j].emplace(*prepared_[j]->builder, tasks);
  }

  // The most records of a round: what the smallest sorted run holds.
  std::size_t round_limit() const {
    std::size_t most = std::numeric_limits<std::size_t>::max();
    for (std::size_t j = 0; j < prepared_.size(); ++j)
      if (batches_[j]) most = std::min(most, batches_[j]->limit());
    return most;
  }

  void begin(std::size_t n) {
    for (std::size_t j = 0; j < prepared_.size(); ++j)
      if (batches_[j] && n > 0) settle(j, [&] { batches_[j]->reserve(n); });
  }

  void put(std::size_t task, std::span<const std::uint8_t> rec, std::uint32_t number,
           std::size_t place) {
    for (std::size_t j = 0; j < prepared_.size(); ++j) {
      if (!batches_[j]) continue;
      Expression& key = prepared_[j]->keys[task];
      batches_[j]->put(task, place, number, [&](std::uint8_t* out) {
        try {
          key.key(rec, out);
        } catch (const Failure& f) {
          throw name_failure_(f, number);
        }
      });
    }
  }

  // On run `task`'s thread: its records took places first .. first+count-1.
  void run_done(std::size_t task, std::size_t first, std::size_t count) {
    for (std::size_t j = 0; j < prepared_.size(); ++j)
      if (batches_[j]) batches_[j]->deal(task, first, count);
  }

  void end(std::size_t n) {
    for (std::size_t j = 0; j < prepared_.size(); ++j)
      if (batches_[j] && n > 0) settle(j, [&] { batches_[j]->commit(n); });
  }

  // Every key is made: each index is written and synced on a job of its
  // own, its builder's memory freed in the background (not by index_on).
  void write_trees() {
    batches_.clear();
    // The indexes sort side by side: each takes a share of the cores by
    // what its entries weigh, so that together they do not ask for more.
    const unsigned cores = worker_threads(std::numeric_limits<unsigned>::max());
    std::size_t weights = 0;
    for (const std::unique_ptr<PreparedIndex>& p : prepared_)
      if (p->builder) weights += NtxBuilder::memory_per_key(p->keys[0].key_size());
    for (std::unique_ptr<PreparedIndex>& p : prepared_) {
      if (!p->builder) continue;
      const double share =
          static_cast<double>(cores) * NtxBuilder::memory_per_key(p->keys[0].key_size()) / weights;
      p->builder->share_threads(static_cast<unsigned>(std::max(1.0, share + 0.5)));
      PreparedIndex* q = p.get();
      q->writing = std::make_unique<BackgroundJob>([q] {
        q->built.emplace(q->builder->finish_temporary());
        q->other_spellings = q->builder->other_spellings();
        // Its memory is given back meanwhile: index_on need not wait.
        destroy_in_background(std::move(q->builder));
      });
    }
  }

 private:
  // Runs a step of index j's batch; its failure stays with the index.
  template <typename Step>
  void settle(std::size_t j, const Step& step) {
    try {
      step();
    } catch (const Failure&) {
      PreparedIndex& p = *prepared_[j];
      p.failure = std::current_exception();
      batches_[j].reset();
      p.builder.reset();
    }
  }

  NameFailure name_failure_;
  std::vector<std::unique_ptr<PreparedIndex>>& prepared_;
  std::vector<std::optional<NtxBuilder::Batch>> batches_;  // empty for a failed index
};

// The records a pack keeps, a round at a time: copied into one block for
// the writer and keyed for the prepared indexes. Each block is placed for a
// direct write (BlockWriter::page_place) and ends on a page: the part page
// at its end is carried to the front of the next. The last round's block
// ends with the end-of-file mark.
class KeptRecords final : public RoundSink {
 public:
  KeptRecords(PreparedKeys& keys, BlockWriter& writer, std::size_t record_length,
              std::size_t round_records, std::uint64_t first_offset)
      : keys_(keys),
        writer_(writer),
        length_(record_length),
        kept_(round_records * record_length + 1 + 3 * BlockWriter::kDiskPage),
        start_(first_offset) {}

  void begin(std::size_t n) override {
    keys_.begin(n);
    // The block starts where the carried part page does.
    from_ = BlockWriter::page_place(kept_, start_);
    if (!carried_.empty()) std::memcpy(kept_.data() + from_, carried_.data(), carried_.size());
    records_at_ = from_ + carried_.size();
  }
  void record(std::size_t task, std::span<const std::uint8_t> rec, std::uint32_t number,
              std::size_t place) override {
    std::memcpy(kept_.data() + records_at_ + place * length_, rec.data(), length_);
    keys_.put(task, rec, number, place);
  }
  void run_done(std::size_t task, std::size_t first, std::size_t count) override {
    keys_.run_done(task, first, count);
  }
  void end(std::size_t n, bool last) override {
    keys_.end(n);
    live_ += static_cast<std::uint32_t>(n);
    std::size_t bytes = carried_.size() + n * length_;
    if (last) {
      kept_[from_ + bytes++] = kDbfEndOfFile;
      end_written_ = true;
    }
    // Whole pages go now (all of it at the end), the part page after them
    // with the next round.
    const std::size_t now = last ? bytes : BlockWriter::whole_pages(start_, bytes);
    carried_.assign(kept_.begin() + static_cast<std::ptrdiff_t>(from_ + now),
                    kept_.begin() + static_cast<std::ptrdiff_t>(from_ + bytes));
    // Written behind us, and started to disk at once, so that the sync at
    // the end has little left to wait for. The block comes back the same
    // size, to be filled again.
    if (now > 0) writer_.write(start_, kept_, from_, now);
    start_ += now;
  }

  // The end-of-file mark of a table with no round.
  void end_table() {
    if (end_written_) return;
    kept_.assign(1, kDbfEndOfFile);
    writer_.write(start_, kept_);
  }
  std::uint32_t live() const { return live_; }

 private:
  PreparedKeys& keys_;
  BlockWriter& writer_;
  std::size_t length_;
  BlockBytes kept_;                    // filled by the round's threads, not zeroed first
  std::vector<std::uint8_t> carried_;  // the part page after the last block written
  std::uint64_t start_;                // the file offset of the block being filled
  std::size_t from_ = 0;               // where in kept_ it starts
  std::size_t records_at_ = 0;         // where in kept_ its records start
  std::uint32_t live_ = 0;
  bool end_written_ = false;
};

}  // namespace

// The indexes expected on the packed table, each with a builder and a copy
// of its key for each of `threads`; the sort budget is shared out by what
// their keys cost. A key that does not compile, or that index_on refuses (a
// memo field, no width), is left to index_on; a builder that cannot be made
// keeps its failure for it.
std::vector<std::unique_ptr<PreparedIndex>> Table::Impl::prepare_indexes(unsigned threads) {
  std::vector<std::unique_ptr<PreparedIndex>> out;
  std::size_t weights = 0;
  for (const auto& [key_text, name] : expected) {
    std::vector<Expression> keys;
    try {
      for (unsigned t = 0; t < threads; ++t)
        keys.push_back(Expression::compile(key_text, header.fields, vars));
    } catch (const Failure&) {
      continue;
    }
    if (!keys[0].memo_field().empty() || keys[0].key_size() == 0) continue;
    auto p = std::make_unique<PreparedIndex>();
    p->key_text = key_text;
    p->target = resolve_name(directory, with_extension(name, ".NTX"));
    p->keys = std::move(keys);
    weights += NtxBuilder::memory_per_key(p->keys[0].key_size());
    out.push_back(std::move(p));
  }
  // Each sort's buckets are planned from a sample of the records kept, so
  // that the rounds deal their keys out as they make them.
  std::vector<std::uint8_t> sample;
  if (threads >= 2 && !out.empty() && BucketPlan::wanted(header.record_count))
    sample = sample_records(file, header, BucketPlan::kSample, /*live_only=*/true);
  for (std::unique_ptr<PreparedIndex>& p : out) {
    const std::size_t budget =
        sort_budget() / weights * NtxBuilder::memory_per_key(p->keys[0].key_size());
    try {
      p->builder = new_builder(p->target, p->key_text, p->keys[0], budget);
      // The pack goes on while a full run is spilled; a table whose keys
      // all fit spills none.
      p->builder->spill_in_background(header.record_count);
    } catch (const Failure&) {
      p->failure = std::current_exception();
    }
  }
  if (!sample.empty())
    run_tasks(out.size(), threads, [&](std::size_t i) {
      if (out[i]->builder) plan_buckets(*out[i]->builder, out[i]->keys[0], sample);
    });
  return out;
}

// Writes the records not marked deleted to a temporary beside the table,
// complete, with the table's owner and mode, and synced; the work area
// goes on with it. Its rename waits for the table's close (commit_pending).
// The keys of the expected indexes are made from the records as they are
// kept, and once the last is made each index is written in the background.
// A full disk is not asked about here: pack() asks once and starts over.
void Table::Impl::pack_once() {
  if (pending) {
    // Packed again before the close: the records come from the earlier
    // temporary, still open; the indexes built on it no longer fit.
    pending->prepared.clear();
    pending->table.discard();
    pending->indexes.clear();
  }
  Temporary out(path, shown_name, TemporaryKind::pack);
  if (const int err = lock_whole_file(out.file().fd()); err != 0)
    throw file_failure(shown_name, err);

  const unsigned tasks = keyed_tasks(header);
  std::vector<std::unique_ptr<PreparedIndex>> prepared = prepare_indexes(tasks);
  std::vector<std::uint8_t> new_header = header_bytes;
  std::uint32_t live;
  {
    PreparedKeys keys([this](const Failure& f, std::uint64_t n) { return key_failure(f, n); },
                      prepared, tasks);
    KeyedRounds rounds(file, header, RoundRecords::not_deleted, tasks, kPackRoundBytes,
                       keys.round_limit());
    BlockWriter writer(out.file(), true);
    KeptRecords kept(keys, writer, header.record_length, rounds.round_records(),
                     header.header_length);
    if (rounds.run(kept) != header.record_count)
      throw with_cause(file_failure(shown_name, EIO), "the file was cut short while open");
    // The indexes are written meanwhile, side by side, while the table's
    // last blocks go to the disk.
    keys.write_trees();
    // Every record of the old table is read: its cached pages are freed
    // meanwhile, not all at once when it goes at the commit. Through a new
    // open of it, not a copy of this descriptor, whose lock would then last
    // until the hint's close, after an abandoned pack gave the table back.
    forget_cached_pages_in_background(file.reopened(path).release());
    kept.end_table();
    writer.finish();
    live = kept.live();
  }
  const Date d = today();
  stamp_dbf_header(new_header, live, d.year, d.month, d.day);
  out.file().write_at(0, new_header);
  // Owner and mode before the sync: a crash must not bring the table back
  // with the temporary's mode.
  out.finish();
  take_packed(std::move(out), std::move(new_header), live, std::move(prepared));
}

// The packed temporary becomes the open table, the old one kept aside (and
// locked) for the commit or to go back to.
void Table::Impl::take_packed(Temporary out, std::vector<std::uint8_t> new_header,
                              std::uint32_t live,
                              std::vector<std::unique_ptr<PreparedIndex>> prepared) {
  File packed(out.file().release(), shown_name);
  if (pending) {
    pending->table = std::move(out);
  } else {
    pending = Pending{};
    pending->table = std::move(out);
    pending->old_file = std::move(file);
    pending->old_header_bytes = header_bytes;
    pending->old_header = header;
    pending->old_changed = changed;
  }
  file = std::move(packed);
  header_bytes = std::move(new_header);
  header.record_count = live;
  cache_first = cache_count = 0;
  changed = false;
  pending->prepared = std::move(prepared);
}

void Table::pack(Here here) {
  trace(here);
  impl_->pack();  // its safe point first
}

void Table::abandon_pending() { impl_->abandon_pending(); }

void Table::expect_index(std::string_view key, std::string_view name) {
  impl_->expected.emplace_back(std::string(key), std::string(name));
}

}  // namespace zep
