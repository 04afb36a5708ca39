// table_pack.cpp: the pack. The packed table is written whole beside the
// old one and the work area goes on with it; it is renamed in, with the
// indexes built on it meanwhile, as one unit when the table closes, or given
// up with them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dbf.h"
#include "platform/expr.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/lock.h"
#include "platform/ntx_sort.h"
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
constexpr std::size_t kPackRoundBytes = 16u << 20;
// The memory shared by the sorts of the indexes whose keys a pack makes:
// they are all held at once.
constexpr std::size_t kPreparedSortBytes = 256u << 20;
// What an entry held for sorting costs beyond its key: the record number
// and the sorter's own share.
const std::size_t kEntryOverhead = EntrySorter::memory_per_entry(4);

}  // namespace

// The indexes expected on the packed table, each with a builder and a copy
// of its key for each of `threads`. A key that does not compile, or that
// index_on refuses (a memo field, no width), is left to index_on; a builder
// that cannot be made keeps its failure for it.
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
    weights += p->keys[0].key_size() + kEntryOverhead;
    out.push_back(std::move(p));
  }
  for (std::unique_ptr<PreparedIndex>& p : out) {
    const std::size_t budget =
        kPreparedSortBytes / weights * (p->keys[0].key_size() + kEntryOverhead);
    try {
      p->builder = new_builder(p->target, p->key_text, p->keys[0], budget);
      // The pack goes on while a full run is spilled; a table whose keys
      // all fit spills none.
      p->builder->spill_in_background(header.record_count);
    } catch (const Failure&) {
      p->failure = std::current_exception();
    }
  }
  return out;
}

// Writes the records not marked deleted to a temporary beside the table,
// complete, with the table's owner and mode, and synced; the work area
// goes on with it. Its rename waits for the table's close (commit_pending).
// The keys of the expected indexes are made from the records as they are
// kept, and once the last is made each index is written in the background.
// A full disk is not asked about here: pack() asks once and starts over.
void Table::Impl::pack_once() {
  const fs::path target = replaced_file(path);
  const std::string temporary_name =
      "." + target.filename().string() + kPackTag + std::to_string(::getpid());
  if (pending) {
    // Packed again before the close: the records come from the earlier
    // temporary, still open; the indexes built on it no longer fit.
    pending->prepared.clear();
    pending->table.discard();
    pending->indexes.clear();
  }
  ::unlink(
      (target.parent_path() / temporary_name).c_str());  // ours, from an attempt that failed before
  Temporary out(target, shown_name, temporary_name);
  if (const int err = lock_whole_file(out.file().fd()); err != 0)
    throw file_failure(shown_name, err);

  const unsigned threads = worker_threads(kMaxKeyThreads);
  const std::size_t tasks = threads >= 2 && header.record_count >= kParallelKeysFrom ? threads : 1;
  std::vector<std::unique_ptr<PreparedIndex>> prepared =
      prepare_indexes(static_cast<unsigned>(tasks));
  const std::size_t length = header.record_length;
  std::size_t per_round = std::max<std::size_t>(
      1, std::min<std::uint64_t>(kPackRoundBytes / length, header.record_count));
  for (const std::unique_ptr<PreparedIndex>& p : prepared)
    if (p->builder) per_round = std::min(per_round, p->builder->batch_limit());
  const std::size_t per_task = std::max<std::size_t>(1, per_round / tasks);
  per_round = per_task * tasks;

  // The kept records of a round; sized once, since every block the writer
  // gives back keeps that size.
  std::vector<std::uint8_t> in(per_round * length), kept(per_round * length + 1);
  std::vector<std::size_t> wanted(tasks), got(tasks), live_in(tasks), before(tasks);
  std::vector<std::uint8_t*> slots(prepared.size());
  std::vector<std::exception_ptr> key_failures(prepared.size() * tasks);
  std::vector<std::uint8_t> new_header = header_bytes;
  std::uint64_t read = 0;
  std::uint32_t live = 0;
  std::uint64_t written = header.header_length;
  bool end_written = false;
  BlockWriter writer(out.file(), true);
  for (std::uint64_t first = 1; first <= header.record_count; first += per_round) {
    check_interrupt();
    const std::size_t round = static_cast<std::size_t>(
        std::min<std::uint64_t>(per_round, header.record_count - first + 1));
    // Each thread reads its run of the round and counts the records kept.
    run_tasks(tasks, threads, [&](std::size_t t) {
      const std::size_t from = t * per_task;
      wanted[t] = from < round ? std::min(per_task, round - from) : 0;
      got[t] = live_in[t] = 0;
      if (wanted[t] == 0) return;
      got[t] = file.read_at(header.record_offset(first + from),
                            std::span(in).subspan(from * length, wanted[t] * length)) /
               length;
      for (std::size_t i = 0; i < got[t]; ++i) live_in[t] += in[(from + i) * length] != '*';
    });
    // A read cut short (the file shrank under us) ends the records there.
    std::size_t runs = tasks;
    bool cut_short = false;
    std::size_t round_live = 0;
    for (std::size_t t = 0; t < runs; ++t) {
      before[t] = round_live;
      round_live += live_in[t];
      read += got[t];
      if (got[t] < wanted[t]) {
        runs = t + 1;
        cut_short = true;
      }
    }
    for (std::size_t j = 0; j < prepared.size(); ++j) {
      PreparedIndex& p = *prepared[j];
      slots[j] = nullptr;
      if (!p.builder || round_live == 0) continue;
      try {
        slots[j] = p.builder->reserve_batch(round_live);
      } catch (const Failure&) {
        p.failure = std::current_exception();
        p.builder.reset();
      }
    }
    // Each thread keeps its run's live records and makes their keys.
    run_tasks(runs, threads, [&](std::size_t t) {
      const std::uint8_t* rec = in.data() + t * per_task * length;
      std::uint8_t* to = kept.data() + before[t] * length;
      std::size_t k = before[t];  // the entry's place in the round
      for (std::size_t i = 0; i < got[t]; ++i, rec += length) {
        if (*rec == '*') continue;
        std::memcpy(to, rec, length);
        to += length;
        const std::uint32_t number = static_cast<std::uint32_t>(live + k + 1);
        for (std::size_t j = 0; j < prepared.size(); ++j) {
          if (slots[j] == nullptr || key_failures[j * tasks + t]) continue;
          PreparedIndex& p = *prepared[j];
          std::uint8_t* entry = slots[j] + k * p.builder->entry_size();
          try {
            p.keys[t].key(std::span(rec, length), entry);
            p.builder->put_record_number(entry, number);
          } catch (const Failure& f) {
            key_failures[j * tasks + t] = std::make_exception_ptr(key_failure(f, number));
          }
        }
        ++k;
      }
    });
    for (std::size_t j = 0; j < prepared.size(); ++j) {
      if (slots[j] == nullptr) continue;
      PreparedIndex& p = *prepared[j];
      for (std::size_t t = 0; t < runs && !p.failure; ++t)
        if (key_failures[j * tasks + t]) p.failure = key_failures[j * tasks + t];
      if (p.failure) p.builder.reset();
      else p.builder->commit_batch(round_live);
    }
    live += static_cast<std::uint32_t>(round_live);
    std::size_t bytes = round_live * length;
    if (cut_short || first + round > header.record_count) {
      kept[bytes++] = kDbfEndOfFile;
      end_written = true;
    }
    // Written behind us, and started to disk at once, so that the sync at
    // the end has little left to wait for.
    const std::uint64_t at = written;
    written += bytes;
    writer.write(at, kept, bytes);
    if (cut_short) break;
  }
  if (read != header.record_count)
    throw with_cause(file_failure(shown_name, EIO), "the file was cut short while open");
  // Every key is made: the indexes are written meanwhile, side by side,
  // while the table's last blocks go to the disk (and the round's memory is
  // theirs).
  in = std::vector<std::uint8_t>();
  for (std::unique_ptr<PreparedIndex>& p : prepared) {
    if (!p->builder) continue;
    PreparedIndex* q = p.get();
    q->writing = std::make_unique<BackgroundJob>([q] {
      q->built.emplace(q->builder->finish_temporary());
      q->other_spellings = q->builder->other_spellings();
      q->builder.reset();  // its memory freed here, not by index_on
    });
  }
  // Every record of the old table is read: its cached pages are freed
  // meanwhile, not all at once when it goes at the commit.
  forget_cached_pages_in_background(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 3));
  if (!end_written) {
    kept.assign(1, kDbfEndOfFile);
    writer.write(written, kept);
  }
  writer.finish();
  const Date d = today();
  stamp_dbf_header(new_header, live, d.year, d.month, d.day);
  out.file().write_at(0, new_header);
  // Owner and mode before the sync: a crash must not bring the table back
  // with the temporary's mode.
  out.finish();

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
