// table_pack.cpp: the pack. The packed table is written whole beside the
// old one and the work area goes on with it; it is renamed in, with the
// indexes built on it meanwhile, as one unit when the table closes, or given
// up with them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dbf.h"
#include "platform/file.h"
#include "platform/interrupt.h"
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
  go_top();
}

// Writes the records not marked deleted to a temporary beside the table,
// complete, with the table's owner and mode, and synced; the work area
// goes on with it. Its rename waits for the table's close (commit_pending).
// A full disk is not asked about here: pack() asks once and starts over.
void Table::Impl::pack_once() {
  const fs::path target = replaced_file(path);
  const std::string temporary_name =
      "." + target.filename().string() + kPackTag + std::to_string(::getpid());
  if (pending) {
    // Packed again before the close: the records come from the earlier
    // temporary, still open; the indexes built on it no longer fit.
    pending->table.discard();
    pending->indexes.clear();
  }
  ::unlink(
      (target.parent_path() / temporary_name).c_str());  // ours, from an attempt that failed before
  Temporary out(target, shown_name, temporary_name);
  if (const int err = lock_whole_file(out.file().fd()); err != 0)
    throw file_failure(shown_name, err);
  std::vector<std::uint8_t> new_header = header_bytes;
  std::uint32_t live = 0;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kWriteBytes + header.record_length + 1);
  std::uint64_t written = header.header_length;
  BlockWriter writer(out.file());
  RecordStream stream(file, header, 1, kStreamBytes);
  for (auto rec = stream.next(); !rec.empty(); rec = stream.next()) {
    if (stream.record_number() % kInterruptEvery == 0) check_interrupt();
    if (rec[0] == '*') continue;
    buffer.insert(buffer.end(), rec.begin(), rec.end());
    ++live;
    if (buffer.size() >= kWriteBytes) {
      // Written behind us, and started to disk at once, so that the sync
      // at the commit has little left to wait for.
      const std::uint64_t at = written;
      written += buffer.size();
      writer.write(at, buffer);
    }
  }
  if (stream.record_number() != header.record_count)
    throw with_cause(file_failure(shown_name, EIO), "the file was cut short while open");
  // Every record of the old table is read: its cached pages are freed
  // meanwhile, not all at once when it goes at the commit.
  forget_cached_pages_in_background(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 3));
  buffer.push_back(kDbfEndOfFile);
  writer.write(written, buffer);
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
}

void Table::pack(Here here) {
  trace(here);
  impl_->pack();  // its safe point first
}

void Table::abandon_pending() { impl_->abandon_pending(); }

}  // namespace zep
