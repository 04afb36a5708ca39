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
#include <optional>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/bytes.h"
#include "platform/dbf.h"
#include "platform/expr.h"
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

Failure open_error(const std::string& file, int err) {
  return Failure(FailureKind::open_error, std::string(failure_text(FailureKind::open_error)), file, err);
}

// A flush to disk that failed: a full disk (which delayed allocation reports
// only here) is "disk full", anything else "open error".
Failure flush_error(const std::string& file, int err) {
  if (err == ENOSPC || err == EDQUOT)
    return Failure(FailureKind::disk_full, std::string(failure_text(FailureKind::disk_full)), file, err);
  return open_error(file, err);
}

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

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && upper_name(s.substr(0, prefix.size())) == upper_name(prefix);
}

void sync_directory(const fs::path& directory) {
  int d = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

// The file a replacement goes to: a name that is a symbolic link is
// followed, so the link stays and the file it names is replaced.
fs::path replaced_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(p, ec)) return p;
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real;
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

// Closes a descriptor when it goes out of scope unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

fs::path resolve_name(const fs::path& directory, std::string_view name) {
  fs::path relative(std::string{name});
  const fs::path dir = directory / relative.parent_path();
  const std::string wanted = relative.filename().string();
  const std::string key = upper_name(wanted);
  std::optional<std::string> best;
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string found = e->d_name;
      if (upper_name(found) != key) continue;
      // The exact spelling wins; among other spellings the first in byte order.
      if (found == wanted) {
        best = found;
        break;
      }
      if (!best || found < *best) best = found;
    }
    ::closedir(d);
  }
  return dir / (best ? *best : key);
}

// ---------------------------------------------------------------- TableWriter

struct TableWriter::Impl {
  fs::path target, temporary, memo;
  Schema schema;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> record;
  std::uint64_t written = 0;  // bytes of the file already written
  std::uint32_t count = 0;
  bool has_memo = false;
  bool finished = false;
  int fd = -1;
  std::string shown;

  void flush() {
    write_at(fd, written, buffer, shown, {});
    written += buffer.size();
    buffer.clear();
  }
};

TableWriter::TableWriter(const fs::path& directory, std::string_view name, const std::vector<FieldSpec>& fields)
    : impl_(std::make_unique<Impl>()) {
  Impl& w = *impl_;
  int year, month, day;
  local_today(year, month, day);
  w.schema = make_schema(fields);
  w.header = make_dbf_header(fields, 0, year, month, day);
  w.target = resolve_name(directory, with_extension(name, ".DBF"));
  w.shown = w.target.filename().string();
  for (const Field& f : w.schema) w.has_memo = w.has_memo || f.type == 'M';
  if (w.has_memo) {
    const std::string stem = w.target.stem().string();
    w.memo = resolve_name(w.target.parent_path(), stem + ".DBT");
  }
  w.temporary = w.target.parent_path() / ("." + w.shown + kNewTag + std::to_string(::getpid()));
  w.fd = ::open(w.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (w.fd < 0) throw open_error(w.shown, errno);
  w.record.assign(w.schema.back().offset + static_cast<std::size_t>(w.schema.back().length), ' ');
  w.buffer.reserve(kWriteBytes + w.record.size());
  w.buffer.insert(w.buffer.end(), w.header.begin(), w.header.end());
}

TableWriter::~TableWriter() {
  if (impl_ && !impl_->finished) {
    if (impl_->fd >= 0) ::close(impl_->fd);
    ::unlink(impl_->temporary.c_str());
  }
}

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
  write_at(w.fd, 4, std::span(w.header).subspan(4, 4), w.shown, {});
  if (::fsync(w.fd) != 0) throw flush_error(w.shown, errno);
  ::close(w.fd);
  w.fd = -1;
  if (w.has_memo) {
    const std::vector<std::uint8_t> block = make_empty_dbt();
    int m = ::open(w.memo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m < 0) throw open_error(w.memo.filename().string(), errno);
    FdGuard guard{m};
    write_at(m, 0, block, w.memo.filename().string(), {});
  }
  if (::rename(w.temporary.c_str(), w.target.c_str()) != 0) throw open_error(w.shown, errno);
  w.finished = true;
  sync_directory(w.target.parent_path());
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
  std::function<void(int&, int&, int&)> today = local_today;

  // The open table.
  int fd = -1;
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

  bool open() const { return fd >= 0; }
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
    write_at(fd, header.record_offset(recno), record, shown, retry);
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
      const std::size_t got = read_at(fd, header.record_offset(start), cache);
      cache_first = start;
      cache_count = static_cast<std::uint32_t>(got / length);
      if (n >= cache_first + cache_count) {
        cache_count = 0;
        throw open_error(shown, EIO);  // the file was cut short under us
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
    const fs::path dir = target.parent_path();
    const std::string prefix = "." + target.filename().string() + kPackTag;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      const std::string found = e->d_name;
      if (!starts_with_nocase(found, prefix)) continue;
      const std::string digits = found.substr(prefix.size());
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const pid_t pid = static_cast<pid_t>(std::stol(digits));
      if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(found);
    }
    ::closedir(d);
    for (const std::string& s : stale) ::unlink((dir / s).c_str());
  }

  // One try at opening; false when another process holds the table.
  bool try_open(const std::string& file) {
    const fs::path p = resolve_name(directory, file);
    const std::string name = p.filename().string();
    FdGuard guard{::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK)};
    if (guard.fd < 0) throw open_error(name, errno);
    struct stat st {};
    if (::fstat(guard.fd, &st) != 0) throw open_error(name, errno);
    if (!S_ISREG(st.st_mode)) throw open_error(name, 0);
    if (const int err = lock_whole_file(guard.fd); err != 0) {
      if (held_elsewhere(err)) return false;
      throw open_error(name, err);
    }
    const int flags = ::fcntl(guard.fd, F_GETFL);
    if (flags >= 0) ::fcntl(guard.fd, F_SETFL, flags & ~O_NONBLOCK);

    std::vector<std::uint8_t> fixed(kDbfFixedHeader);
    std::size_t got = read_at(guard.fd, 0, fixed);
    std::vector<std::uint8_t> bytes(std::max(got, declared_header_length(fixed)));
    got = read_at(guard.fd, 0, bytes);
    bytes.resize(got);
    std::optional<DbfHeader> h = parse_dbf_header(bytes, static_cast<std::uint64_t>(st.st_size));
    if (!h) throw open_error(name, 0);

    bytes.resize(h->header_length);
    header_bytes = std::move(bytes);
    header = std::move(*h);
    fd = guard.release();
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
    with_retry(retry, [&] { opened = try_open(file); });
    if (opened) go_top();
  }

  void close_table() {
    if (!open()) return;
    std::exception_ptr failure;
    try {
      flush();
      if (changed) {
        int year, month, day;
        today(year, month, day);
        stamp_dbf_header(header_bytes, header.record_count, year, month, day);
        write_at(fd, 0, std::span(header_bytes).first(8), shown, retry);
        const std::uint8_t end = kDbfEndOfFile;
        write_at(fd, header.data_end(), std::span(&end, 1), shown, retry);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > header.data_end() + 1)
          if (::ftruncate(fd, static_cast<off_t>(header.data_end() + 1)) != 0) throw open_error(shown, errno);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    detach_index();
    ::close(fd);
    fd = -1;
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

  void attach_index(const fs::path& p, std::optional<Expression> key) {
    const std::string name = p.filename().string();
    std::optional<NtxReader> reader;
    with_retry(retry, [&] { reader.emplace(p, name); });
    if (!key) key.emplace(Expression::compile(reader->header().key_expression, header.fields, vars));
    // Keys of another width than the expression gives on this table would be
    // compared and walked with the wrong sizes.
    if (key->key_size() != reader->header().key_size) fail(FailureKind::index_corrupted);
    detach_index();
    index = std::move(reader);
    index_key = std::move(key);
    index_shown = name;
  }

  void index_on(std::string_view key_text, std::string_view name) {
    need_table();
    flush();
    Expression key = Expression::compile(key_text, header.fields, vars);
    const std::size_t key_size = key.key_size();
    if (key_size == 0) fail(FailureKind::zero_length_key);
    detach_index();
    const fs::path target = resolve_name(directory, with_extension(name, ".NTX"));
    with_retry(retry, [&] {
      NtxBuilder builder(target, std::string(key_text), key_size, key.key_decimals());
      if (add_keys_in_parallel(builder, key_text, key_size)) {
        builder.finish();
        return;
      }
      RecordStream stream(fd, header, 1, kStreamBytes);
      for (auto rec = stream.next(); !rec.empty(); rec = stream.next()) {
        if (stream.record_number() % kInterruptEvery == 0) check_interrupt();
        key.key(rec, builder.next_slot());
        builder.commit(stream.record_number());
      }
      builder.finish();
    });
    attach_index(target, std::move(key));
    go_top();
  }

  // The keys of a big table, built by several threads: in each round every
  // thread reads and keys its own run of records with its own compiled copy
  // of the key, and this thread hands the keys to the builder in record
  // order. A read cut short (the file shrank under us) ends the table there,
  // as a record stream does. False, having done nothing, for a small table
  // or a single core.
  bool add_keys_in_parallel(NtxBuilder& builder, std::string_view key_text, std::size_t key_size) {
    const unsigned threads = worker_threads(kMaxKeyThreads);
    if (threads < 2 || header.record_count < kParallelKeysFrom) return false;
    std::vector<Expression> keys;
    for (unsigned t = 0; t < threads; ++t) keys.push_back(Expression::compile(key_text, header.fields, vars));
    const std::size_t length = header.record_length;
    const std::uint32_t per_task =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, kKeyBatchBytes / threads / length));
    std::vector<std::vector<std::uint8_t>> rows(threads), out(threads);
    std::vector<std::uint32_t> wanted(threads), got(threads);
    for (std::uint64_t first = 1; first <= header.record_count; first += std::uint64_t(per_task) * threads) {
      check_interrupt();
      run_tasks(threads, threads, [&](std::size_t t) {
        const std::uint64_t from = first + std::uint64_t(per_task) * t;
        wanted[t] = got[t] = 0;
        if (from > header.record_count) return;
        wanted[t] = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_task, header.record_count - from + 1));
        rows[t].resize(std::size_t(wanted[t]) * length);
        got[t] = static_cast<std::uint32_t>(read_at(fd, header.record_offset(from), rows[t]) / length);
        out[t].resize(std::size_t(got[t]) * key_size);
        for (std::size_t i = 0; i < got[t]; ++i)
          keys[t].key(std::span(rows[t]).subspan(i * length, length), out[t].data() + i * key_size);
      });
      for (std::size_t t = 0; t < threads; ++t) {
        const std::uint64_t from = first + std::uint64_t(per_task) * t;
        for (std::size_t i = 0; i < got[t]; ++i) {
          std::memcpy(builder.next_slot(), out[t].data() + i * key_size, key_size);
          builder.commit(static_cast<std::uint32_t>(from + i));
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
      RecordStream stream(fd, header, recno, kStreamBytes);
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
    const std::size_t got = read_at(fd, header.record_offset(1), cache);
    cache_first = 1;
    cache_count = static_cast<std::uint32_t>(got / header.record_length);
  }

  // ---- pack

  void pack() {
    need_table();
    flush();
    detach_index();
    with_retry(retry, [&] { pack_once(); });
    go_top();
  }

  // A full disk is not asked about here: pack() asks once and starts over.
  void pack_once() {
    const fs::path target = replaced_file(path);
    const fs::path dir = target.parent_path();
    const fs::path temporary = dir / ("." + target.filename().string() + kPackTag + std::to_string(::getpid()));
    ::unlink(temporary.c_str());  // ours, from an attempt that failed before
    FdGuard out{::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) throw open_error(shown, errno);
    std::vector<std::uint8_t> new_header = header_bytes;
    std::uint32_t live = 0;
    try {
      if (const int err = lock_whole_file(out.fd); err != 0) throw open_error(shown, err);
      std::vector<std::uint8_t> buffer;
      buffer.reserve(kWriteBytes + header.record_length + 1);
      std::uint64_t written = header.header_length;
      RecordStream stream(fd, header, 1, kStreamBytes);
      for (auto rec = stream.next(); !rec.empty(); rec = stream.next()) {
        if (stream.record_number() % kInterruptEvery == 0) check_interrupt();
        if (rec[0] == '*') continue;
        buffer.insert(buffer.end(), rec.begin(), rec.end());
        ++live;
        if (buffer.size() >= kWriteBytes) {
          write_at(out.fd, written, buffer, shown, {});
          // Start the disk write at once, so the fsync below has little
          // left to wait for. Only a hint: errors show at the fsync.
          ::sync_file_range(out.fd, static_cast<off_t>(written), static_cast<off_t>(buffer.size()),
                            SYNC_FILE_RANGE_WRITE);
          written += buffer.size();
          buffer.clear();
        }
      }
      if (stream.record_number() != header.record_count) throw open_error(shown, EIO);  // cut short under us
      buffer.push_back(kDbfEndOfFile);
      write_at(out.fd, written, buffer, shown, {});
      int year, month, day;
      today(year, month, day);
      stamp_dbf_header(new_header, live, year, month, day);
      write_at(out.fd, 0, new_header, shown, {});
      if (::fsync(out.fd) != 0) throw flush_error(shown, errno);

      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        if (::fchown(out.fd, st.st_uid, st.st_gid) != 0) {
          // Not permitted for another owner: the group alone may still be.
          [[maybe_unused]] int ignored = ::fchown(out.fd, static_cast<uid_t>(-1), st.st_gid);
        }
        ::fchmod(out.fd, st.st_mode & 07777);
      }
      if (::rename(temporary.c_str(), target.c_str()) != 0) throw open_error(shown, errno);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
    sync_directory(dir);
    // The work area goes on with the new file; the lock came with its
    // descriptor. The old file is no longer named by anyone.
    close_in_background(fd);
    fd = out.release();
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

void Table::set_today(std::function<void(int& year, int& month, int& day)> today) {
  impl_->today = today ? std::move(today) : local_today;
}

void Table::use(std::string_view name, Here here) {
  trace(here);
  impl_->use(name);
}

void Table::set_index(std::string_view name, Here here) {
  trace(here);
  if (!impl_->open()) return;
  impl_->flush();
  impl_->attach_index(resolve_name(impl_->directory, with_extension(name, ".NTX")), std::nullopt);
  impl_->go_top();
}

void Table::index_on(std::string_view key, std::string_view name, Here here) {
  trace(here);
  impl_->index_on(key, name);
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
  impl_->pack();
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

std::string Table::name() const { return impl_->shown; }

}  // namespace zep
