// table.cpp: the work area. One table open at a time, locked for this
// process alone; the current record lives in a buffer and goes back to the
// file (one write) when the pointer moves or the table closes. Movement
// follows the attached index when there is one, walking it on disk.
#include "platform/table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/bytes.h"
#include "platform/dbf.h"
#include "platform/expr.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/tasks.h"
#include "platform/lock.h"
#include "platform/ntx.h"

namespace zep {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCacheBytes = 64u << 10;      // records read around the current one
constexpr std::size_t kStreamBytes = 4u << 20;      // blocks of a whole-table pass
constexpr std::size_t kWriteBytes = 4u << 20;       // output blocks of pack and the writer
constexpr std::size_t kWholeTableBytes = 32u << 20;  // a search in index order reads a table this small whole
constexpr std::uint32_t kInterruptEvery = 4096;     // records between interrupt checks
constexpr const char* kPackTag = ".pack-";          // temporary file of a pack: .NAME.pack-PID
constexpr const char* kNewTag = ".new-";            // temporary file of a new table

const Schema kNoFields;

// Index keys of a big table are built on several threads (up to this many),
// a batch of records at a time.
constexpr std::uint32_t kParallelKeysFrom = 65536;  // records
constexpr std::size_t kKeyBatchBytes = 32u << 20;   // records read and keyed in one round
constexpr unsigned kMaxKeyThreads = 8;

// Adds the extension to a file name that has none.
std::string with_extension(std::string_view name, const char* extension) {
  std::string s(name);
  const std::size_t slash = s.find_last_of('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (s.find('.', base) == std::string::npos) s += extension;
  return s;
}

// Runs `body`, asking the hook about a retryable failure and repeating it on yes.
template <typename Body>
void with_retry(const RetryHook& hook, Body&& body) {
  for (;;) {
    try {
      body();
      return;
    } catch (const Failure& f) {
      if (f.retryable() && hook && hook(f)) continue;
      throw;
    }
  }
}

}  // namespace

fs::path resolve_name(const fs::path& directory, std::string_view name) {
  return resolve_names(directory, {std::string(name)}).front();
}

std::vector<fs::path> resolve_names(const fs::path& directory, const std::vector<std::string>& names) {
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
    if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string found = e->d_name;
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
      ::closedir(d);
    }
    for (std::size_t k = 0; k < wanted.size(); ++k) out[wanted[k]] = dir / (best[k] ? *best[k] : key[k]);
  }
  return out;
}

// ---------------------------------------------------------------- TableWriter

struct TableWriter::Impl {
  fs::path target, memo;
  Schema schema;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> record;
  std::uint64_t written = 0;  // bytes of the file already written
  std::uint32_t count = 0;
  bool has_memo = false;
  bool finished = false;
  Temporary temporary;

  void flush() {
    temporary.file().write_at(written, buffer);
    written += buffer.size();
    buffer.clear();
  }
};

TableWriter::TableWriter(const fs::path& directory, std::string_view name, const std::vector<FieldSpec>& fields)
    : impl_(std::make_unique<Impl>()) {
  Impl& w = *impl_;
  const Date d = local_today();
  w.schema = make_schema(fields);
  w.header = make_dbf_header(fields, 0, d.year, d.month, d.day);
  w.target = resolve_name(directory, with_extension(name, ".DBF"));
  const std::string shown = w.target.filename().string();
  for (const Field& f : w.schema) w.has_memo = w.has_memo || f.type == 'M';
  if (w.has_memo) {
    const std::string stem = w.target.stem().string();
    w.memo = resolve_name(w.target.parent_path(), stem + ".DBT");
  }
  sweep_stale_temporaries(w.target.parent_path(), "." + shown + kNewTag);
  w.temporary = Temporary(w.target, shown, "." + shown + kNewTag + std::to_string(::getpid()));
  w.record.assign(w.schema.back().offset + static_cast<std::size_t>(w.schema.back().length), ' ');
  w.buffer.reserve(kWriteBytes + w.record.size());
  w.buffer.insert(w.buffer.end(), w.header.begin(), w.header.end());
}

TableWriter::~TableWriter() = default;

void TableWriter::add(const std::vector<Value>& values, bool deleted) {
  Impl& w = *impl_;
  if (values.size() > w.schema.size()) throw std::invalid_argument("more values than fields");
  std::fill(w.record.begin(), w.record.end(), ' ');
  w.record[0] = deleted ? '*' : ' ';
  for (std::size_t i = 0; i < values.size(); ++i) encode_field(w.schema[i], values[i], w.record);
  w.buffer.insert(w.buffer.end(), w.record.begin(), w.record.end());
  ++w.count;
  if (w.buffer.size() >= kWriteBytes) w.flush();
}

void TableWriter::finish() {
  Impl& w = *impl_;
  if (w.finished) return;
  w.buffer.push_back(kDbfEndOfFile);
  w.flush();
  put_u32le(w.header, 4, w.count);  // the record count
  w.temporary.file().write_at(4, std::span(w.header).subspan(4, 4));
  std::vector<Temporary*> group;
  Temporary memo;
  if (w.has_memo) {
    const std::string shown = w.memo.filename().string();
    sweep_stale_temporaries(w.memo.parent_path(), "." + shown + kNewTag);
    memo = Temporary(w.memo, shown, "." + shown + kNewTag + std::to_string(::getpid()));
    memo.file().write_at(0, make_empty_dbt());
    group.push_back(&memo);  // the memo first: the table names it
  }
  group.push_back(&w.temporary);
  commit_replacements(group);
  w.temporary.file().reset();
  w.finished = true;
}

void create_table(const fs::path& directory, std::string_view name, const std::vector<FieldSpec>& fields,
                  const std::vector<NewRecord>& records) {
  TableWriter writer(directory, name, fields);
  for (const NewRecord& r : records) writer.add(r.values, r.deleted);
  writer.finish();
}

// ---------------------------------------------------------------- Table

struct Table::Impl {
  Impl(Variables& v, fs::path d) : vars(v), directory(std::move(d)) {}

  Variables& vars;
  fs::path directory;
  RetryHook retry;
  // The table the last use() gave up because another process holds it.
  std::string given_up;
  std::function<Date()> today = local_today;

  // The open table.
  File file;
  fs::path path;
  std::string shown;                  // file name as found
  std::vector<std::uint8_t> header_bytes;  // the whole header as read, rewritten only in bytes 1-7
  DbfHeader header;
  bool changed = false;

  // The position.
  std::uint32_t recno = 0;
  bool eof = true, bof = true, found = false;
  std::vector<std::uint8_t> record;
  bool dirty = false;

  // Records around the current one.
  std::vector<std::uint8_t> cache;
  std::uint32_t cache_first = 0, cache_count = 0;

  // The ordering index.
  std::optional<NtxReader> index;
  std::optional<Expression> index_key;
  std::string index_shown;
  bool synced = false;  // the reader stands on the current record
  std::vector<std::uint8_t> key_buffer;

  // Names of the run's tables and indexes (file names with extension): an
  // index is never written through one of them.
  std::vector<std::string> kept_apart;

  // A pack not yet committed: the work area reads and writes the packed
  // temporary; the old table keeps its name (and its lock, on `old_file`)
  // until the table closes. Indexes built meanwhile wait with it, and the
  // whole is renamed in as one unit (commit_pending).
  struct Pending {
    Temporary table;
    File old_file;
    std::vector<std::uint8_t> old_header_bytes;
    DbfHeader old_header;
    // No default member initializer: with one, clang 14 finds Pending not
    // constructible inside Impl. emplace() value-initializes it to false.
    bool old_changed;
    std::vector<Temporary> indexes;
    std::vector<fs::path> removed;  // old index files (and other spellings) that go at the commit
  };
  std::optional<Pending> pending;

  // Owner and mode of index files erase_index removed, by upper-case file
  // name: the index built again under that name gets them back.
  std::map<std::string, struct stat> erased;

  bool open() const { return static_cast<bool>(file); }
  bool at_end() const { return recno == 0 || recno > header.record_count; }

  void need_table() const {
    if (!open()) fail(FailureKind::database_required);
  }

  // ---- records

  void flush() {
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

  void load(std::uint32_t n) {
    const std::size_t length = header.record_length;
    if (n < cache_first || n >= cache_first + cache_count) {
      // Walking on from the cached records reads a window ahead (or behind);
      // a jump, as in index order, reads the one record.
      const bool ahead = n == cache_first + cache_count;
      const bool behind = cache_count > 0 && n + 1 == cache_first;
      const std::uint32_t per =
          ahead || behind ? static_cast<std::uint32_t>(std::max<std::size_t>(1, kCacheBytes / length)) : 1;
      std::uint32_t start = n;
      if (behind) start = n >= per ? n - per + 1 : 1;
      const std::uint32_t want = std::min(per, header.record_count - start + 1);
      cache.resize(std::size_t(want) * length);
      const std::size_t got = file.read_at(header.record_offset(start), cache);
      cache_first = start;
      cache_count = static_cast<std::uint32_t>(got / length);
      if (n >= cache_first + cache_count) {
        cache_count = 0;
        throw with_cause(file_failure(shown, EIO), "the file was cut short while open");
      }
    }
    std::memcpy(record.data(), &cache[(n - cache_first) * length], length);
    recno = n;
    eof = bof = false;
    synced = false;
  }

  void set_end(bool also_bof) {
    recno = header.record_count + 1;
    eof = true;
    bof = also_bof;
    std::fill(record.begin(), record.end(), ' ');
    synced = false;
  }

  // A record number from the index, checked against the table.
  void load_indexed() {
    const std::uint32_t n = index->record_number();
    if (n == 0 || n > header.record_count) fail(FailureKind::index_corrupted, {}, index_shown);
    load(n);
    synced = true;
  }

  // ---- movement

  void go_top() {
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

  void go_bottom() {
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
  bool sync() {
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

  void step_forward() {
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
  bool step_back() {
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

  void skip(long n) {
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

  void go_to(long n) {
    flush();
    if (n >= 1 && n <= static_cast<long>(header.record_count)) load(static_cast<std::uint32_t>(n));
    else set_end(true);
  }

  // ---- open and close

  void detach_index() {
    index_key.reset();
    index.reset();
    index_shown.clear();
    synced = false;
  }

  // Removes what a pack killed before its rename left behind: ".NAME.pack-PID"
  // of a process that no longer runs.
  void remove_stale_temporaries() {
    const fs::path target = replaced_file(path);
    sweep_stale_temporaries(target.parent_path(), "." + target.filename().string() + kPackTag);
  }

  // One try at opening; false when another process holds the table.
  bool try_open(const std::string& wanted) {
    const fs::path p = resolve_name(directory, wanted);
    const std::string name = p.filename().string();
    // Two spellings of one table: which one holds the data is not ours to
    // guess (unless both name the same file).
    FileId own;
    if (file_id_of(p, own))
      for (const fs::path& other : case_variants(p)) {
        FileId id;
        if (!file_id_of(other, id) || id != own)
          throw open_refused(name, 0, "the table is also present as " + other.filename().string() +
                                          "; which of the two holds the data is not known");
      }
    File opened = open_regular(p, name, Access::read_write);
    const struct stat st = opened.status();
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
    std::optional<DbfHeader> h = parse_dbf_header(bytes, static_cast<std::uint64_t>(st.st_size), &why);
    if (!h) throw open_refused(name, 0, "not a dBASE III table: " + why);

    bytes.resize(h->header_length);
    header_bytes = std::move(bytes);
    header = std::move(*h);
    file = std::move(opened);
    path = p;
    shown = name;
    changed = false;
    dirty = false;
    found = false;
    record.assign(header.record_length, ' ');
    cache_first = cache_count = 0;
    remove_stale_temporaries();
    return true;
  }

  void use(std::string_view name) {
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
  void write_back() {
    flush();
    if (!changed) return;
    const Date d = today();
    stamp_dbf_header(header_bytes, header.record_count, d.year, d.month, d.day);
    file.write_at(0, std::span(header_bytes).first(8), retry);
    const std::uint8_t end = kDbfEndOfFile;
    file.write_at(header.data_end(), std::span(&end, 1), retry);
    if (static_cast<std::uint64_t>(file.status().st_size) > header.data_end() + 1) file.truncate(header.data_end() + 1);
    sync_with_retry(true);
  }

  // Syncs the table's file; a full disk found there asks the hook, and a
  // repeat writes the current record (and the header's first bytes) again
  // first, since a failed flush may have dropped them.
  void sync_with_retry(bool with_header) {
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

  // Renames a pending pack and the indexes built on it in as one unit: the
  // table and the new indexes complete and synced, the old indexes removed
  // (and the directory synced), then the table renamed, then the indexes.
  void commit_pending() {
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
  void abandon_pending() {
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

  void close_table() {
    if (!open()) return;
    std::exception_ptr failure;
    try {
      write_back();
      if (pending) commit_pending();
    } catch (...) {
      failure = std::current_exception();
    }
    pending.reset();
    detach_index();
    file.reset();
    path.clear();
    shown.clear();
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

  // ---- indexes

  void attach_index(const fs::path& p, std::optional<Expression> key, std::string name = {}) {
    if (name.empty()) name = p.filename().string();
    std::optional<NtxReader> reader;
    with_retry(retry, [&] { reader.emplace(p, name); });
    if (!key) key.emplace(compile_key(reader->header().key_expression, name));
    // Keys of another width than the expression gives on this table would be
    // compared and walked with the wrong sizes.
    if (key->key_size() != reader->header().key_size) fail(FailureKind::index_corrupted, {}, name);
    detach_index();
    index = std::move(reader);
    index_key = std::move(key);
    index_shown = name;
  }

  // A key that cannot be built for a record: the report names the table
  // and the record.
  Failure key_failure(const Failure& f, std::uint64_t record_number) const {
    Failure named = f;
    named.file = shown;
    named.cause = "record " + std::to_string(record_number) + (f.cause.empty() ? "" : ": " + f.cause);
    return named;
  }

  // A key expression compiled on the open table; a failure says whose key
  // it is on standard error.
  Expression compile_key(std::string_view key_text, const std::string& index_name) const {
    try {
      return Expression::compile(key_text, header.fields, vars);
    } catch (const Failure& f) {
      Failure named = f;
      if (named.file.empty()) named.file = shown;
      if (named.cause.empty()) named.cause = "the key " + std::string(key_text) + " of " + index_name;
      throw named;
    }
  }

  // The files an index must not be written through: the open table (and the
  // old one under a pending pack) and every other file of the run.
  std::vector<KeptApart> files_kept_apart(const fs::path& target) const {
    std::vector<KeptApart> out;
    out.push_back(KeptApart{file.id(), shown});
    if (pending) out.push_back(KeptApart{pending->old_file.id(), shown});
    const std::string own = upper_name(target.filename().string());
    for (const fs::path& p : resolve_names(directory, kept_apart)) {
      if (upper_name(p.filename().string()) == own) continue;
      FileId id;
      if (file_id_of(p, id)) out.push_back(KeptApart{id, p.filename().string()});
    }
    return out;
  }

  void index_on(std::string_view key_text, std::string_view name) {
    try {
      check_interrupt();
      need_table();
      build_index(key_text, name);
    } catch (...) {
      // Nothing of a pack and its indexes is kept unless all of it is.
      abandon_pending();
      throw;
    }
  }

  void build_index(std::string_view key_text, std::string_view name) {
    flush();
    const fs::path target = resolve_name(directory, with_extension(name, ".NTX"));
    Expression key = compile_key(key_text, target.filename().string());
    if (!key.memo_field().empty())
      throw with_cause(make_failure(FailureKind::type_mismatch, {}, shown),
                       "the key " + std::string(key_text) + " reads the memo field " + key.memo_field());
    const std::size_t key_size = key.key_size();
    if (key_size == 0) fail(FailureKind::zero_length_key);
    detach_index();
    // The index must describe what the table holds on disk, should the
    // system stop right after the index is renamed in.
    if (changed && !pending) sync_with_retry(false);
    std::optional<Temporary> built;
    std::vector<fs::path> spellings;
    with_retry(retry, [&] {
      const std::vector<KeptApart> others = files_kept_apart(target);
      NtxBuilder builder(target, std::string(key_text), key_size, key.key_decimals(), 256u << 20, others);
      if (auto e = erased.find(upper_name(target.filename().string())); e != erased.end())
        builder.keep_attributes_of(e->second);
      if (!add_keys_in_parallel(builder, key_text, key_size)) {
        RecordStream stream(file, header, 1, kStreamBytes);
        for (auto rec = stream.next(); !rec.empty(); rec = stream.next()) {
          if (stream.record_number() % kInterruptEvery == 0) check_interrupt();
          try {
            key.key(rec, builder.next_slot());
          } catch (const Failure& f) {
            throw key_failure(f, stream.record_number());
          }
          builder.commit(stream.record_number());
        }
      }
      if (!pending) {
        builder.finish();
        return;
      }
      spellings = builder.other_spellings();
      built.emplace(builder.finish_temporary());
    });
    erased.erase(upper_name(target.filename().string()));
    if (!built) {
      attach_index(target, std::move(key));
    } else {
      // Renamed in with the packed table when it closes; read meanwhile
      // from its temporary name.
      attach_index(built->path(), std::move(key), target.filename().string());
      pending->removed.push_back(built->target());
      pending->removed.insert(pending->removed.end(), spellings.begin(), spellings.end());
      pending->indexes.push_back(std::move(*built));
    }
    go_top();
  }

  // The keys of a big table, built by several threads: in each round every
  // thread reads and keys its own run of records with its own compiled copy
  // of the key. When the builder has room for the whole round in a row, the
  // threads put the keys and record numbers straight into it; otherwise
  // this thread hands their keys over in record order. A read cut short (the
  // file shrank under us) ends the table there, as a record stream does.
  // False, having done nothing, for a small table or a single core.
  bool add_keys_in_parallel(NtxBuilder& builder, std::string_view key_text, std::size_t key_size) {
    const unsigned threads = worker_threads(kMaxKeyThreads);
    if (threads < 2 || header.record_count < kParallelKeysFrom) return false;
    std::vector<Expression> keys;
    for (unsigned t = 0; t < threads; ++t) keys.push_back(Expression::compile(key_text, header.fields, vars));
    const std::size_t length = header.record_length;
    const std::uint32_t per_task =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, kKeyBatchBytes / threads / length));
    const std::size_t entry = builder.entry_size();
    std::vector<std::vector<std::uint8_t>> rows(threads), out(threads);
    std::vector<std::uint32_t> wanted(threads), got(threads);
    for (std::uint64_t first = 1; first <= header.record_count; first += std::uint64_t(per_task) * threads) {
      check_interrupt();
      const std::size_t round =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t(per_task) * threads, header.record_count - first + 1));
      std::size_t room = 0;
      std::uint8_t* const slots = builder.batch_slots(round, room);
      const bool in_place = room == round;
      run_tasks(threads, threads, [&](std::size_t t) {
        const std::uint64_t from = first + std::uint64_t(per_task) * t;
        wanted[t] = got[t] = 0;
        if (from > header.record_count) return;
        wanted[t] = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_task, header.record_count - from + 1));
        rows[t].resize(std::size_t(wanted[t]) * length);
        got[t] = static_cast<std::uint32_t>(file.read_at(header.record_offset(from), rows[t]) / length);
        if (!in_place) out[t].resize(std::size_t(got[t]) * key_size);
        std::uint8_t* const mine = in_place ? slots + std::size_t(per_task) * t * entry : nullptr;
        for (std::size_t i = 0; i < got[t]; ++i) {
          try {
            const auto rec = std::span(rows[t]).subspan(i * length, length);
            if (in_place) {
              keys[t].key(rec, mine + i * entry);
              builder.put_record_number(mine + i * entry, static_cast<std::uint32_t>(from + i));
            } else {
              keys[t].key(rec, out[t].data() + i * key_size);
            }
          } catch (const Failure& f) {
            throw key_failure(f, from + i);
          }
        }
      });
      for (std::size_t t = 0; t < threads; ++t) {
        const std::uint64_t from = first + std::uint64_t(per_task) * t;
        if (in_place) {
          builder.commit_batch(got[t]);
        } else {
          for (std::size_t i = 0; i < got[t]; ++i) {
            std::memcpy(builder.next_slot(), out[t].data() + i * key_size, key_size);
            builder.commit(static_cast<std::uint32_t>(from + i));
          }
        }
        if (got[t] < wanted[t]) return true;
      }
    }
    return true;
  }

  // ---- search

  void locate(std::string_view condition) {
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
  void read_whole_table() {
    const std::uint64_t bytes = std::uint64_t(header.record_count) * header.record_length;
    if (bytes == 0 || bytes > kWholeTableBytes) return;
    if (cache_first == 1 && cache_count == header.record_count) return;
    cache.resize(static_cast<std::size_t>(bytes));
    const std::size_t got = file.read_at(header.record_offset(1), cache);
    cache_first = 1;
    cache_count = static_cast<std::uint32_t>(got / header.record_length);
  }

  // ---- pack

  void pack() {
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
    if (index) stale.push_back(replaced_file(resolve_name(directory, index_shown)));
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
  void pack_once() {
    const fs::path target = replaced_file(path);
    const std::string temporary_name = "." + target.filename().string() + kPackTag + std::to_string(::getpid());
    if (pending) {
      // Packed again before the close: the records come from the earlier
      // temporary, still open; the indexes built on it no longer fit.
      pending->table.discard();
      pending->indexes.clear();
    }
    ::unlink((target.parent_path() / temporary_name).c_str());  // ours, from an attempt that failed before
    Temporary out(target, shown, temporary_name);
    if (const int err = lock_whole_file(out.file().fd()); err != 0) throw file_failure(shown, err);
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
      throw with_cause(file_failure(shown, EIO), "the file was cut short while open");
    buffer.push_back(kDbfEndOfFile);
    writer.write(written, buffer);
    writer.finish();
    const Date d = today();
    stamp_dbf_header(new_header, live, d.year, d.month, d.day);
    out.file().write_at(0, new_header);
    // Owner and mode before the sync: a crash must not bring the table back
    // with the temporary's mode.
    out.finish();

    File packed(out.file().release(), shown);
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
};

Table::Table(Variables& vars, fs::path directory) : impl_(std::make_unique<Impl>(vars, std::move(directory))) {}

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

void Table::set_index(std::string_view name, Here here) {
  trace(here);
  if (!impl_->open()) return;
  Impl& t = *impl_;
  t.flush();
  const fs::path p = resolve_name(t.directory, with_extension(name, ".NTX"));
  // Under a pack not yet committed, an index built on the packed table is
  // read from its temporary; the file under the name still describes the
  // old records.
  if (t.pending)
    for (const Temporary& built : t.pending->indexes)
      if (built.target() == replaced_file(p)) {
        t.attach_index(built.path(), std::nullopt, p.filename().string());
        t.go_top();
        return;
      }
  t.attach_index(p, std::nullopt);
  t.go_top();
}

void Table::index_on(std::string_view key, std::string_view name, Here here) {
  trace(here);
  impl_->index_on(key, name);  // its safe point first
}

void Table::clear_indexes(Here here) {
  trace(here);
  impl_->detach_index();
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
long Table::record_count() const { return impl_->open() ? static_cast<long>(impl_->header.record_count) : 0; }
bool Table::deleted() const { return impl_->open() && !impl_->at_end() && impl_->record[0] == '*'; }

void Table::locate(std::string_view condition, Here here) {
  trace(here);
  impl_->locate(condition);
}

Value Table::get(std::string_view name, Here here) const {
  trace(here);
  if (impl_->open())
    if (const Field* f = find_field(impl_->header.fields, name)) return decode_field(*f, impl_->record);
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

void Table::pack(Here here) {
  trace(here);
  impl_->pack();  // its safe point first
}

void Table::commit(Here here) {
  trace(here);
  Impl& t = *impl_;
  if (!t.open()) return;
  t.flush();
  if (t.changed) t.sync_with_retry(false);
}

void Table::erase_index(std::string_view name, Here here) {
  trace(here);
  Impl& t = *impl_;
  const fs::path p = resolve_name(t.directory, with_extension(name, ".NTX"));
  if (t.index && upper_name(t.index_shown) == upper_name(p.filename().string())) t.detach_index();
  std::vector<fs::path> gone = case_variants(p);
  gone.push_back(p);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) t.erased[upper_name(p.filename().string())] = st;
  remove_files(gone);
}

void Table::keep_apart(std::vector<std::string> file_names) { impl_->kept_apart = std::move(file_names); }

void Table::abandon_pending() { impl_->abandon_pending(); }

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

std::string Table::name() const { return impl_->shown; }

}  // namespace zep
