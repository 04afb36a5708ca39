// table_impl.h: the inside of the work area (table.h), shared by the files
// that make it up and by nothing else:
//   table.cpp        open and close, records, movement, search, the calls
//   table_index.cpp  attaching and building indexes
//   table_pack.cpp   the pack and the unit it leaves pending until the close
//   table_writer.cpp new tables written whole
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbf.h"
#include "platform/expr.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/ntx.h"
#include "platform/table.h"
#include "platform/tasks.h"

namespace zep {
namespace table_detail {

inline constexpr std::size_t kStreamBytes = 4u << 20;   // blocks of a whole-table pass
inline constexpr std::size_t kWriteBytes = 4u << 20;    // output blocks of pack and the writer
inline constexpr std::uint32_t kInterruptEvery = 4096;  // records between interrupt checks

// Adds the extension to a file name that has none.
std::string with_extension(std::string_view name, const char* extension);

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

}  // namespace table_detail

namespace table_detail {

// An index a pack makes the keys of as it writes the packed records, for the
// index_on that asks for it. Once the pack has made every key, `writing`
// writes the tree from the sorted keys and syncs it into `built`.
struct PreparedIndex {
  std::string key_text;
  std::filesystem::path target;
  std::vector<Expression> keys;  // one copy for each thread of the pack
  std::unique_ptr<NtxBuilder> builder;
  std::exception_ptr failure;  // met while its keys were made or it was written
  std::optional<Temporary> built;
  std::vector<std::filesystem::path> other_spellings;
  std::unique_ptr<BackgroundJob> writing;  // last, so it is waited for first
};

}  // namespace table_detail

struct Table::Impl {
  Impl(Variables& v, std::filesystem::path d) : vars(v), directory(std::move(d)) {}

  Variables& vars;
  std::filesystem::path directory;
  RetryHook retry;
  // The table the last use() gave up because another process holds it.
  std::string given_up;
  std::function<Date()> today = local_today;

  // The open table.
  File file;
  std::filesystem::path path;
  std::string shown_name;                  // file name as found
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
  std::string index_shown_name;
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
    std::vector<std::filesystem::path>
        removed;  // old index files (and other spellings) that go at the commit
    // Indexes whose keys the pack made, each written meanwhile, waiting for
    // the index_on that takes it. Last, so they go first.
    std::vector<std::unique_ptr<table_detail::PreparedIndex>> prepared;
  };
  std::optional<Pending> pending;

  // Indexes the next pack makes the keys of (expect_index): key text and
  // name as index_on will be called.
  std::vector<std::pair<std::string, std::string>> expected;

  // Owner and mode of index files erase_index removed, by upper-case file
  // name: the index built again under that name gets them back.
  std::map<std::string, struct stat> erased;

  bool open() const { return static_cast<bool>(file); }
  bool at_end() const { return recno == 0 || recno > header.record_count; }

  void need_table() const {
    if (!open()) fail(FailureKind::database_required);
  }

  // ---- records (table.cpp)
  void flush();
  void load(std::uint32_t n);
  void set_end(bool also_bof);
  void load_indexed();
  void read_whole_table();

  // ---- movement and search (table.cpp)
  void go_top();
  void go_bottom();
  bool sync();
  void step_forward();
  bool step_back();
  void skip(long n);
  void go_to(long n);
  void locate(std::string_view condition);

  // ---- open and close (table.cpp)
  bool try_open(const std::string& wanted);
  void use(std::string_view name);
  void write_back();
  void sync_with_retry(bool with_header);
  void close_table();

  // ---- indexes (table_index.cpp)
  void detach_index();
  void attach_index(const std::filesystem::path& p, std::optional<Expression> key,
                    std::string name = {});
  Failure key_failure(const Failure& f, std::uint64_t record_number) const;
  Expression compile_key(std::string_view key_text, const std::string& index_name) const;
  std::vector<KeptApart> files_kept_apart(const std::filesystem::path& target) const;
  void index_on(std::string_view key_text, std::string_view name);
  void build_index(std::string_view key_text, std::string_view name);
  bool add_keys_in_parallel(NtxBuilder& builder, std::string_view key_text);
  void plan_buckets(NtxBuilder& builder, const Expression& key,
                    const std::vector<std::uint8_t>& sample) const;
  std::unique_ptr<NtxBuilder> new_builder(const std::filesystem::path& target,
                                          std::string_view key_text, const Expression& key,
                                          std::size_t budget);
  std::unique_ptr<table_detail::PreparedIndex> take_prepared(std::string_view key_text,
                                                             const std::filesystem::path& target);

  // ---- pack and the pending unit (table_pack.cpp)
  void pack();
  void pack_once();
  std::vector<std::unique_ptr<table_detail::PreparedIndex>> prepare_indexes(unsigned threads);
  void take_packed(Temporary out, std::vector<std::uint8_t> new_header, std::uint32_t live,
                   std::vector<std::unique_ptr<table_detail::PreparedIndex>> prepared);
  void commit_pending();
  void abandon_pending();
};

}  // namespace zep
