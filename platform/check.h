// check.h: a read-only check of a table and its index files, for the
// administrator who wants to know, before a rebuild, whether anything needs
// one. Nothing is created, changed, renamed or removed: every file is opened
// for reading only, the table under a shared lock that is never waited for,
// and a fault is a finding that the check reports and goes past.
//
// What is checked, in this order:
//   the table: present, a regular file, not held by another program, a
//     header that agrees with itself and with the file's size (dbf.h), and
//     for a table with memo fields, every memo reference inside the .DBT;
//   each index: present, a regular file, an index header (ntx.h) with the
//     expected key expression (letter case aside) and the key length it
//     gives on this table; every page inside the file, none reached twice,
//     all leaves at one depth; (key, record number) ascending over the
//     whole tree; and exactly one entry for every record of the table,
//     deleted ones included, with the key the expression gives for it.
// The records are read once for all the table's indexes, on several threads.
// An entry's key is compared with the record's through a 64-bit hash of
// each, so memory stays at 8 bytes per record and index, plus a bit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zep {

struct CheckedIndex {
  std::string name;  // file name without ".NTX"
  std::string key;   // the key expression it must hold
};

struct CheckedTable {
  std::string name;  // file name without ".DBF"
  std::vector<CheckedIndex> indexes;
};

// One fault: the file it is in (as found, "PROSNAME.NTX") and what is wrong
// with it, with a count and the first record or page affected.
struct Finding {
  std::string file;
  std::string text;  // "3 of 950,057 records have no entry (first: record 1,207)"
};

enum class TableState {
  sound,    // read and checked (its indexes may still have findings)
  missing,  // no file of that name
  held,     // another program holds it: not read
  damaged,  // present but not readable as a table
};

struct TableCheck {
  std::string file;  // "PROSPECT.DBF", as found
  TableState state = TableState::sound;
  bool findings = false;                   // any finding about the table or its memo file
  std::uint64_t records = 0;               // when read
  std::uint64_t deleted = 0;               // records marked deleted
  std::size_t indexes_checked = 0;         // read and walked (not skipped)
  std::vector<std::string> needs_rebuild;  // index files with a finding
};

// Checks `table` in `directory`, calling `found` for each finding as it is
// made (from this thread only, in the table's then its indexes' order).
TableCheck check_table(const std::filesystem::path& directory, const CheckedTable& table,
                       const std::function<void(const Finding&)>& found);

// "950,057": a count with its thousands grouped, whatever the locale.
std::string grouped(std::uint64_t n);
// "1 record", "3,120 records": the count grouped, with the word it takes.
std::string plural(std::uint64_t n, const char* one, const char* many);

}  // namespace zep
