// table.h: the one work area of a program: a dBASE III table (.DBF, memo
// .DBT beside it) opened exclusively, its NTX indexes, movement, search,
// replace and pack. Layout of the files: dbf.cpp and ntx.cpp.
//
// File names are found case-insensitively in the table's directory; a name
// that exists in no case is created in upper case. A name present in more
// than one spelling: a table is refused (which one holds the data is not
// ours to guess); an index rebuild replaces the spelling resolve_name picks
// and removes the others, which are only derived data. Files are opened,
// written and replaced through the file layer (file.h). Every public call
// takes the caller's source location for failure reports (failure.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/here.h"
#include "platform/schema.h"
#include "platform/value.h"

namespace zep {

// Asked when an open or create fails ("open error") or a write meets a full
// disk ("disk full"): true repeats the operation, false lets the Failure end
// the program. Without a hook the Failure is thrown at once.
using RetryHook = std::function<bool(const Failure&)>;

// Writes a new table (and an empty .DBT when a field is a memo) holding the
// given records, each a list of values in field order, `deleted` marking a
// record as deleted. For tests and the demo data maker. Replaces a table of
// that name.
struct NewRecord {
  std::vector<Value> values;
  bool deleted = false;
};
void create_table(const std::filesystem::path& directory, std::string_view name,
                  const std::vector<FieldSpec>& fields, const std::vector<NewRecord>& records = {});

// Streams records into a new table without holding them all in memory (the
// demo and benchmark data makers write millions).
class TableWriter {
 public:
  TableWriter(const std::filesystem::path& directory, std::string_view name,
              const std::vector<FieldSpec>& fields);
  ~TableWriter();
  void add(const std::vector<Value>& values, bool deleted = false);
  void finish();  // writes the header count, the 1Ah and closes

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Table {
 public:
  // Expressions compiled by this work area see `vars` as memory variables.
  explicit Table(Variables& vars, std::filesystem::path directory = ".");
  ~Table();  // closes, writing a pending record and the header
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void set_retry_hook(RetryHook hook);
  // Today's date for the header of a changed table (tests inject a clock).
  void set_today(std::function<Date()> today);

  // Closes the open table and opens `name` (".DBF" added when there is no
  // extension) exclusively, standing on its first record. A table another
  // process holds (its lock refused: the sharing denial of old) is given up
  // silently: no table is open afterwards. A file that cannot be opened for
  // reading and writing: "open error" with its errno; one that is not a
  // valid table (dbf.h): "open error" with error number 0 and the reason. A
  // name that is not a regular file: the refusal of file.h. A name present
  // in two spellings (letter case): "open error" with number 0.
  void use(std::string_view name, Here here = Here::current());
  // Attaches an index (".NTX" added); it orders all movement, and the table
  // goes to its first record in that order. No table open: nothing happens.
  void set_index(std::string_view name, Here here = Here::current());
  // Builds index `name` on the key expression, replacing a file of that name,
  // and leaves it the only, ordering index, on its first record.
  // "database required" with no table open; "type mismatch" for a key that
  // reads a memo field; "field numeric overflow" for a number too wide for
  // its key. The old index stays on any failure. Other spellings of the
  // name (letter case) are removed with the commit. The target must be a
  // regular file and none of the run's other files (keep_apart).
  void index_on(std::string_view key, std::string_view name, Here here = Here::current());
  // Detaches all indexes: movement follows record numbers again.
  void clear_indexes(Here here = Here::current());

  // Movement and locate with no table open do nothing (found() false).
  void go_top(Here here = Here::current());
  void go_bottom(Here here = Here::current());
  void skip(long n = 1, Here here = Here::current());
  void go_to(long record_number, Here here = Here::current());

  long recno() const;  // 1-based; record count + 1 at the end position
  bool eof() const;
  bool bof() const;
  bool found() const;
  bool is_open() const;
  // The file name of the table the last use() gave up because another
  // process holds it; empty when the last use() opened its table.
  const std::string& given_up() const;
  long record_count() const;
  bool deleted() const;  // the current record is marked deleted

  // From the top in the current order, stops on the first record for which
  // the condition holds (found() true) or at the end (found() false).
  void locate(std::string_view condition, Here here = Here::current());

  // A plain name: the field of the open table, else the memory variable,
  // else "undefined identifier NAME".
  Value get(std::string_view name, Here here = Here::current()) const;
  // Evaluates an expression on the current record.
  Value evaluate(std::string_view expression, Here here = Here::current()) const;

  // Replaces a field of the current record; written when the pointer moves
  // or the table closes. At the end position nothing is written.
  // "database required" with no table open.
  void replace(std::string_view field, const Value& value, Here here = Here::current());

  // Removes the records marked deleted, keeping the order of the rest. The
  // packed table is written complete under a temporary name (owner and mode
  // of the old one, synced) and the work area goes on with it; it replaces
  // the old table when the table closes, together with the indexes built on
  // it meanwhile, as one unit: the new indexes synced, the old index files
  // removed (the directory synced), the table renamed, then the indexes.
  // Index files attached at the pack go too, unless rebuilt. A failure
  // before the close (and abandon_pending) leaves the old table and its old
  // indexes as they were.
  void pack(Here here = Here::current());
  // An index about to be built on the packed table, as index_on(key, name)
  // will ask for it: the next pack makes its keys from the records as it
  // writes them, and sorts them, and once the last is made writes and
  // syncs the index in the background. The index_on that asks for it then
  // takes it as built (a failure met meanwhile is its failure), instead of
  // reading the whole table again. Only a hint: any other index_on builds as
  // usual, and what nobody asks for is dropped at the close.
  void expect_index(std::string_view key, std::string_view name);
  // Gives up a pack not yet committed: the old table is open again, with
  // its old indexes. The failure path of a program calls this.
  void abandon_pending();

  // Writes the pending record and syncs a changed table's file, so what the
  // user saw stored survives a crash (the header still follows at close).
  void commit(Here here = Here::current());

  // Removes index file `name` (".NTX" added) in every spelling and syncs
  // the directory; the table stays open. For a table about to change whose
  // index cannot follow the change. A removal refused asks Retry?.
  void erase_index(std::string_view name, Here here = Here::current());
  // Finds out that index `name` (".NTX" added) can be removed and made
  // again in its directory, before work that would be lost if it could not
  // (file.h, check_replaceable). If not, the open error for it, asking
  // Retry? (Y looks again). No table needs to be open.
  void check_index_replaceable(std::string_view name, Here here = Here::current());

  // The run's tables and indexes (file names with extension): an index is
  // never written through a file that one of them names (ntx.h).
  void keep_apart(std::vector<std::string> file_names);

  // A changed table's header gets its count and date, and the file is
  // synced; a pending pack is committed.
  void close(Here here = Here::current());
  void close_all(Here here = Here::current());

  const Schema& schema() const;                  // empty when no table is open
  std::span<const std::uint8_t> record() const;  // current record bytes (blank at the end)
  std::string name() const;                      // file name of the open table as found, "" if none

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path of `name` in `directory`, matched case-insensitively: the
// spelling asked for when it exists, else the first of the spellings there in
// byte order; when no file of that name exists in any case, the upper-case
// name.
std::filesystem::path resolve_name(const std::filesystem::path& directory, std::string_view name);
// resolve_name of each of `names`, reading each directory once.
std::vector<std::filesystem::path> resolve_names(const std::filesystem::path& directory,
                                                 const std::vector<std::string>& names);

}  // namespace zep
