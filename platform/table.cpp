// table.cpp: the work area. One table open at a time, locked for this
// process alone; the current record lives in a buffer and goes back to the
// file (one write) when the pointer moves or the table closes. Movement
// follows the attached index when there is one, walking it on disk. Indexes
// are attached and built in table_index.cpp, the pack in table_pack.cpp.
#include "platform/table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>

#include "platform/dbf.h"
#include "platform/expr.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/lock.h"
#include "platform/table_impl.h"

namespace zep {
namespace fs = std::filesystem;
using namespace table_detail;

namespace {

constexpr std::size_t kCacheBytes = 64u << 10;  // records read around the current one
constexpr std::size_t kWholeTableBytes =
    32u << 20;  // a search in index order reads a table this small whole

const Schema kNoFields;

}  // namespace

std::string table_detail::with_extension(std::string_view name, const char* extension) {
  std::string s(name);
  const std::size_t slash = s.find_last_of('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (s.find('.', base) == std::string::npos) s += extension;
  return s;
}

fs::path resolve_name(const fs::path& directory, std::string_view name) {
  return resolve_names(directory, {std::string(name)}).front();
}

std::vector<fs::path> resolve_names(const fs::path& directory,
                                    const std::vector<std::string>& names) {
  std::vector<fs::path> out(names.size());
  // Names by directory, so that each directory is read once.
  std::map<fs::path, std::vector<std::size_t>> by_dir;
  for (std::size_t i = 0; i < names.size(); ++i)
    by_dir[directory / fs::path(names[i]).parent_path()].push_back(i);
  for (const auto& [dir, wanted] : by_dir) {
    std::vector<std::string> file(wanted.size()), key(wanted.size());
    std::vector<std::optional<std::string>> best(wanted.size());
    std::vector<bool> exact(wanted.size(), false);
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      file[k] = fs::path(names[wanted[k]]).filename().string();
      key[k] = upper_name(file[k]);
    }
    for (const std::string& found : directory_names(dir)) {
      const std::string upper = upper_name(found);
      for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (exact[k] || upper != key[k]) continue;
        // The exact spelling wins; among other spellings the first in byte order.
        if (found == file[k]) {
          best[k] = found;
          exact[k] = true;
        } else if (!best[k] || found < *best[k]) {
          best[k] = found;
        }
      }
    }
    for (std::size_t k = 0; k < wanted.size(); ++k)
      out[wanted[k]] = dir / (best[k] ? *best[k] : key[k]);
  }
  return out;
}

// ---------------------------------------------------------------- Table

void Table::Impl::flush() {
  if (!dirty) return;
  if (at_end()) {
    dirty = false;
    return;
  }
  // Still pending if the write fails, so a close tries it again.
  file.write_at(header.record_offset(recno), record, retry);
  dirty = false;
  changed = true;
  if (recno >= cache_first && recno < cache_first + cache_count)
    std::memcpy(&cache[(recno - cache_first) * header.record_length], record.data(), record.size());
}

void Table::Impl::load(std::uint32_t n) {
  const std::size_t length = header.record_length;
  if (n < cache_first || n >= cache_first + cache_count) {
    // Walking on from the cached records reads a window ahead (or behind);
    // a jump, as in index order, reads the one record.
    const bool ahead = n == cache_first + cache_count;
    const bool behind = cache_count > 0 && n + 1 == cache_first;
    const std::uint32_t per =
        ahead || behind ? static_cast<std::uint32_t>(std::max<std::size_t>(1, kCacheBytes / length))
                        : 1;
    std::uint32_t start = n;
    if (behind) start = n >= per ? n - per + 1 : 1;
    const std::uint32_t want = std::min(per, header.record_count - start + 1);
    cache.resize(std::size_t(want) * length);
    const std::size_t got = file.read_at(header.record_offset(start), cache);
    cache_first = start;
    cache_count = static_cast<std::uint32_t>(got / length);
    if (n >= cache_first + cache_count) {
      cache_count = 0;
      throw with_cause(file_failure(shown_name, EIO), "the file was cut short while open");
    }
  }
  std::memcpy(record.data(), &cache[(n - cache_first) * length], length);
  recno = n;
  eof = bof = false;
  synced = false;
}

void Table::Impl::set_end(bool also_bof) {
  recno = header.record_count + 1;
  eof = true;
  bof = also_bof;
  std::fill(record.begin(), record.end(), ' ');
  synced = false;
}

// A record number from the index, checked against the table.
void Table::Impl::load_indexed() {
  const std::uint32_t n = index->record_number();
  if (n == 0 || n > header.record_count) fail(FailureKind::index_corrupted, {}, index_shown_name);
  load(n);
  synced = true;
}

void Table::Impl::go_top() {
  flush();
  if (index) {
    if (index->first()) load_indexed();
    else set_end(true);
  } else if (header.record_count == 0) {
    set_end(true);
  } else {
    load(1);
  }
}

void Table::Impl::go_bottom() {
  flush();
  if (index) {
    if (index->last()) load_indexed();
    else set_end(true);
  } else if (header.record_count == 0) {
    set_end(true);
  } else {
    load(header.record_count);
  }
}

// Puts the reader on the current record's entry. Returns true when the
// entry is there; false when the reader stands on the next entry (or on
// none), as when the record's key changed since the index was built.
bool Table::Impl::sync() {
  if (synced) return true;
  if (index_key && index_key->key_size() == index->header().key_size) {
    key_buffer.resize(index_key->key_size());
    index_key->key(record, key_buffer.data());
    if (index->seek(key_buffer, recno)) {
      synced = index->record_number() == recno;
      return synced;
    }
    return false;
  }
  // A key that does not match the file's key size: look for the record.
  for (bool ok = index->first(); ok; ok = index->next()) {
    if (interrupt_pending()) check_interrupt();
    if (index->record_number() == recno) return synced = true;
  }
  return false;
}

void Table::Impl::step_forward() {
  if (!index) {
    if (recno < header.record_count) load(recno + 1);
    else set_end(false);
    return;
  }
  const bool exact = sync();
  const bool more = exact ? index->next() : index->positioned();
  if (more) load_indexed();
  else set_end(false);
}

// Returns false when already on the first record (which sets bof).
bool Table::Impl::step_back() {
  if (!index) {
    if (recno > 1) {
      load(recno - 1);
      return true;
    }
    bof = true;
    return false;
  }
  const bool exact = sync();
  const bool more = exact || index->positioned() ? index->prev() : index->last();
  if (more) {
    load_indexed();
    return true;
  }
  synced = false;
  bof = true;
  return false;
}

void Table::Impl::skip(long n) {
  flush();
  if (n == 0) {
    if (!at_end()) {
      const bool was_synced = synced;
      load(recno);
      synced = was_synced;
    }
    return;
  }
  if (n > 0) {
    for (long i = 0; i < n && !eof; ++i) step_forward();
    return;
  }
  for (long i = 0; i > n; --i) {
    if (at_end()) {
      // Back from the end position: onto the last record.
      if (header.record_count == 0) {
        bof = true;
        return;
      }
      go_bottom();
      continue;
    }
    if (!step_back()) return;
  }
}

void Table::Impl::go_to(long n) {
  flush();
  if (n >= 1 && n <= static_cast<long>(header.record_count)) load(static_cast<std::uint32_t>(n));
  else set_end(true);
}

// One try at opening; false when another process holds the table.
bool Table::Impl::try_open(const std::string& wanted) {
  const fs::path p = resolve_name(directory, wanted);
  const std::string name = p.filename().string();
  // Two spellings of one table: which one holds the data is not ours to
  // guess (unless both name the same file).
  FileId own;
  if (file_id_of(p, own))
    for (const fs::path& other : case_variants(p)) {
      FileId id;
      if (!file_id_of(other, id) || id != own)
        throw open_refused(name, 0,
                           "the table is also present as " + other.filename().string() +
                               "; which of the two holds the data is not known");
    }
  File opened = open_regular(p, name, Access::read_write);
  const struct stat st = opened.status();
  // What a run that ended before its commit left behind for this table (a
  // pack, a new table). Before the lock is tried, so that a table another
  // program holds is swept too: the temporaries of a live run are locked
  // and stay.
  sweep_stale_temporaries(p);
  if (const int err = lock_whole_file(opened.fd()); err != 0) {
    if (held_elsewhere(err)) return false;
    throw file_failure(name, err);
  }

  std::vector<std::uint8_t> fixed(kDbfFixedHeader);
  std::size_t got = opened.read_at(0, fixed);
  std::vector<std::uint8_t> bytes(std::max(got, declared_header_length(fixed)));
  got = opened.read_at(0, bytes);
  bytes.resize(got);
  std::string why;
  std::optional<DbfHeader> h =
      parse_dbf_header(bytes, static_cast<std::uint64_t>(st.st_size), &why);
  if (!h) throw open_refused(name, 0, "not a dBASE III table: " + why);

  bytes.resize(h->header_length);
  header_bytes = std::move(bytes);
  header = std::move(*h);
  file = std::move(opened);
  path = p;
  shown_name = name;
  changed = false;
  dirty = false;
  found = false;
  record.assign(header.record_length, ' ');
  cache_first = cache_count = 0;
  return true;
}

void Table::Impl::use(std::string_view name) {
  close_table();
  const std::string file = with_extension(name, ".DBF");
  bool opened = false;
  given_up.clear();
  with_retry(retry, [&] { opened = try_open(file); });
  if (opened) go_top();
  else given_up = resolve_name(directory, file).filename().string();
}

// Writes what is pending, and for a changed table the header's count and
// date and the end mark, then syncs the file.
void Table::Impl::write_back() {
  flush();
  if (!changed) return;
  const Date d = today();
  stamp_dbf_header(header_bytes, header.record_count, d.year, d.month, d.day);
  file.write_at(0, std::span(header_bytes).first(8), retry);
  const std::uint8_t end = kDbfEndOfFile;
  file.write_at(header.data_end(), std::span(&end, 1), retry);
  if (static_cast<std::uint64_t>(file.status().st_size) > header.data_end() + 1)
    file.truncate(header.data_end() + 1);
  sync_with_retry(true);
}

// Syncs the table's file; a full disk found there asks the hook, and a
// repeat writes the current record (and the header's first bytes) again
// first, since a failed flush may have dropped them.
void Table::Impl::sync_with_retry(bool with_header) {
  bool again = false;
  with_retry(retry, [&] {
    if (again) {
      if (!at_end()) file.write_at(header.record_offset(recno), record, retry);
      if (with_header) file.write_at(0, std::span(header_bytes).first(8), retry);
    }
    again = true;
    file.sync();
  });
}

void Table::Impl::close_table() {
  if (!open()) return;
  std::exception_ptr failure;
  try {
    write_back();
    if (pending) commit_pending();
  } catch (...) {
    failure = std::current_exception();
  }
  pending.reset();
  expected.clear();
  detach_index();
  file.reset();
  path.clear();
  shown_name.clear();
  header_bytes.clear();
  header = DbfHeader{};
  record.clear();
  cache.clear();
  cache_first = cache_count = 0;
  recno = 0;
  eof = bof = true;
  found = changed = dirty = false;
  if (failure) std::rethrow_exception(failure);
}

void Table::Impl::locate(std::string_view condition) {
  found = false;
  if (!open()) return;
  flush();
  Expression test = Expression::compile(condition, header.fields, vars);
  if (index) read_whole_table();
  go_top();
  found = false;
  if (eof) return;
  if (!index) {
    RecordStream stream(file, header, recno, kStreamBytes);
    for (auto rec = stream.next(); !rec.empty(); rec = stream.next()) {
      if (stream.record_number() % kInterruptEvery == 0) check_interrupt();
      if (test.holds(rec)) {
        load(stream.record_number());
        found = true;
        return;
      }
    }
    set_end(false);
    return;
  }
  for (std::uint32_t seen = 1; !eof; ++seen) {
    if (seen % kInterruptEvery == 0) check_interrupt();
    if (test.holds(record)) {
      found = true;
      return;
    }
    step_forward();
  }
}

// In index order the records come from all over the file, one read each:
// a small table is read whole instead, once, into the record cache (which
// replace keeps up to date).
void Table::Impl::read_whole_table() {
  const std::uint64_t bytes = std::uint64_t(header.record_count) * header.record_length;
  if (bytes == 0 || bytes > kWholeTableBytes) return;
  if (cache_first == 1 && cache_count == header.record_count) return;
  cache.resize(static_cast<std::size_t>(bytes));
  const std::size_t got = file.read_at(header.record_offset(1), cache);
  cache_first = 1;
  cache_count = static_cast<std::uint32_t>(got / header.record_length);
}

Table::Table(Variables& vars, fs::path directory)
    : impl_(std::make_unique<Impl>(vars, std::move(directory))) {}

Table::~Table() {
  try {
    impl_->close_table();
  } catch (...) {
    // A destructor cannot report; close() is where a program sees failures.
  }
}

void Table::set_retry_hook(RetryHook hook) { impl_->retry = std::move(hook); }

void Table::set_today(std::function<Date()> today) {
  impl_->today = today ? std::move(today) : local_today;
}

// Opening, packing, indexing and skipping are the steps of the programs'
// loops: each starts at a safe point (signals, and the loop hook's Alt-C).
void Table::use(std::string_view name, Here here) {
  trace(here);
  check_interrupt();
  impl_->use(name);
}

void Table::go_top(Here here) {
  trace(here);
  if (impl_->open()) impl_->go_top();
}

void Table::go_bottom(Here here) {
  trace(here);
  if (impl_->open()) impl_->go_bottom();
}

void Table::skip(long n, Here here) {
  trace(here);
  check_interrupt();
  if (impl_->open()) impl_->skip(n);
}

void Table::go_to(long record_number, Here here) {
  trace(here);
  if (impl_->open()) impl_->go_to(record_number);
}

long Table::recno() const { return impl_->open() ? static_cast<long>(impl_->recno) : 0; }
bool Table::eof() const { return impl_->eof; }
bool Table::bof() const { return impl_->bof; }
bool Table::found() const { return impl_->found; }
bool Table::is_open() const { return impl_->open(); }
const std::string& Table::given_up() const { return impl_->given_up; }
long Table::record_count() const {
  return impl_->open() ? static_cast<long>(impl_->header.record_count) : 0;
}
bool Table::deleted() const { return impl_->open() && !impl_->at_end() && impl_->record[0] == '*'; }

void Table::locate(std::string_view condition, Here here) {
  trace(here);
  impl_->locate(condition);
}

Value Table::get(std::string_view name, Here here) const {
  trace(here);
  if (impl_->open())
    if (const Field* f = find_field(impl_->header.fields, name))
      return decode_field(*f, impl_->record);
  return impl_->vars.get(name);
}

Value Table::evaluate(std::string_view expression, Here here) const {
  trace(here);
  const Impl& t = *impl_;
  Expression e = Expression::compile(expression, t.open() ? t.header.fields : kNoFields, t.vars);
  return e.evaluate(t.record);
}

void Table::replace(std::string_view field, const Value& value, Here here) {
  trace(here);
  Impl& t = *impl_;
  t.need_table();
  const Field* f = find_field(t.header.fields, field);
  if (!f) fail(FailureKind::undefined_identifier, upper_name(field));
  if (t.at_end()) return;
  encode_field(*f, value, t.record);
  t.dirty = true;
}

void Table::commit(Here here) {
  trace(here);
  Impl& t = *impl_;
  if (!t.open()) return;
  t.flush();
  if (t.changed) t.sync_with_retry(false);
}

void Table::close(Here here) {
  trace(here);
  impl_->close_table();
}

void Table::close_all(Here here) {
  trace(here);
  impl_->close_table();
}

const Schema& Table::schema() const { return impl_->open() ? impl_->header.fields : kNoFields; }

std::span<const std::uint8_t> Table::record() const { return impl_->record; }

std::string Table::name() const { return impl_->shown_name; }

}  // namespace zep
