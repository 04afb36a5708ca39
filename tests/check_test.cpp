// The read-only check of a table and its indexes: sound files from a rebuild
// and from another writer pass; each kind of damage is reported with its
// count and first record or page, and the check goes on past it; nothing is
// written.
#include "platform/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/expr.h"
#include "platform/ntx.h"
#include "platform/table.h"
#include "tests/support/files.h"
#include "tests/support/ntx_check.h"
#include "tests/support/table_holder.h"

namespace zep {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::write_file;

constexpr long kRecords = 300;
constexpr std::size_t kNameWidth = 60;  // m = 13: three levels for 300 keys

const CheckedTable kTable{"T", {{"T", "name"}, {"TN", "num"}}};

std::vector<FieldSpec> fields() { return {{"NAME", 'C', int(kNameWidth), 0}, {"NUM", 'N', 5, 0}}; }

std::vector<NewRecord> records(long count) {
  std::vector<NewRecord> out;
  for (long r = 1; r <= count; ++r) {
    const std::string name = "N" + std::to_string((r * 7919) % 1000);
    out.push_back({{Value::character(name), Value::numeric(double(r % 17))}, r % 10 == 0});
  }
  return out;
}

// The table with both indexes built as a rebuild builds them.
void make_tables(const fs::path& dir, long count = kRecords) {
  create_table(dir, "T", fields(), records(count));
  Variables vars;
  Table t(vars, dir);
  t.use("T");
  t.index_on("name", "T");
  t.index_on("num", "TN");
}

struct Outcome {
  TableCheck result;
  std::vector<std::string> lines;  // "FILE: text"
  std::string all() const {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
};

Outcome check(const fs::path& dir, const CheckedTable& table = kTable) {
  Outcome o;
  o.result =
      check_table(dir, table, [&](const Finding& f) { o.lines.push_back(f.file + ": " + f.text); });
  return o;
}

// The page offsets of the tree, in the order the builder writes them
// (children first, the root last).
struct Tree {
  Bytes bytes;
  std::size_t key_size, m;
  std::uint32_t root;
  std::span<std::uint8_t> page(std::uint32_t at) { return std::span(bytes).subspan(at, 1024); }
  std::size_t slot(std::uint32_t page_at, std::size_t j) {
    return page_at + get_u16le(bytes, page_at + 2 + 2 * j);
  }
};

Tree tree_of(const fs::path& p) {
  Tree t{read_file<Bytes>(p), 0, 0, 0};
  t.key_size = get_u16le(t.bytes, 14);
  t.m = get_u16le(t.bytes, 18);
  t.root = get_u32le(t.bytes, 4);
  return t;
}

TEST(CheckTable, SoundIndexesFromARebuildPassAndDeletedRecordsAreCounted) {
  test::ScratchDir dir;
  make_tables(dir.path());
  const Outcome o = check(dir.path());
  EXPECT_EQ(o.all(), "");
  EXPECT_EQ(o.result.state, TableState::sound);
  EXPECT_FALSE(o.result.findings);
  EXPECT_EQ(o.result.records, std::uint64_t(kRecords));
  EXPECT_EQ(o.result.deleted, std::uint64_t(kRecords / 10));
  EXPECT_EQ(o.result.indexes_checked, 2u);
  EXPECT_TRUE(o.result.needs_rebuild.empty());
  // The tree really has three levels, so the damage below reaches an
  // interior page that is not the root.
  Tree t = tree_of(dir / "T.NTX");
  EXPECT_NE(get_u32le(t.bytes, t.slot(get_u32le(t.bytes, t.slot(t.root, 0)), 0)), 0u);
}

TEST(CheckTable, AnIndexFromAnotherWriterPasses) {
  test::ScratchDir dir;
  make_tables(dir.path());
  // The same entries, as an insert-one-at-a-time writer with a small m and
  // shuffled pages and slots leaves them.
  const std::vector<test::NtxEntry> entries = test::table_entries(dir.path(), "T", "name");
  for (std::size_t m : {3u, 7u}) {
    SCOPED_TRACE(m);
    write_file(dir / "T.NTX", test::other_writer_index(entries, kNameWidth, m, 5, "NAME"));
    EXPECT_EQ(check(dir.path()).all(), "");
  }
}

struct Damage {
  const char* what;
  std::function<void(const fs::path&)> plant;
  const char* line;       // a finding that must be among the lines
  std::size_t stale = 1;  // index files named
};

const Damage kIndexDamage[] = {
    {"a leaf key changed",
     [](const fs::path& d) {
       Tree t = tree_of(d / "T.NTX");
       t.bytes[t.slot(1024, 0) + 8] = '~';  // the first leaf holds the smallest keys
       write_file(d / "T.NTX", t.bytes);
     },
     "T.NTX: 1 entry holds another key than its record gives (first: record "},
    {"two keys swapped",
     [](const fs::path& d) {
       Tree t = tree_of(d / "T.NTX");
       // Exchange the offset table's first two entries of the first leaf.
       const std::uint16_t a = get_u16le(t.bytes, 1024 + 2), b = get_u16le(t.bytes, 1024 + 4);
       put_u16le(t.bytes, 1024 + 2, b);
       put_u16le(t.bytes, 1024 + 4, a);
       write_file(d / "T.NTX", t.bytes);
     },
     "T.NTX: 1 key is out of order (first: record "},
    {"an entry missing",
     [](const fs::path& d) {
       Tree t = tree_of(d / "T.NTX");
       const std::uint32_t rec = get_u32le(t.bytes, t.slot(1024, 0) + 4);
       // Drop the leaf's first entry: the rest of its table moves up.
       const std::size_t n = get_u16le(t.bytes, 1024);
       for (std::size_t j = 0; j + 1 <= n; ++j)
         put_u16le(t.bytes, 1024 + 2 + 2 * j, get_u16le(t.bytes, 1024 + 4 + 2 * j));
       put_u16le(t.bytes, 1024, static_cast<std::uint16_t>(n - 1));
       write_file(d / "T.NTX", t.bytes);
       write_file(d / "expected",
                  "T.NTX: 1 of 300 records has no entry (first: record " + grouped(rec) + ")");
     },
     nullptr},
    {"one extra entry",
     [](const fs::path& d) {
       // The index as a builder writes it, with record 5 entered twice.
       Variables vars;
       Table t(vars, d);
       t.use("T");
       const Expression key = Expression::compile("name", t.schema(), vars);
       NtxBuilder b(d / "T.NTX", "name", key.key_size(), 0);
       std::vector<std::uint8_t> k(key.key_size());
       for (long r = 1; r <= t.record_count(); ++r) {
         t.go_to(r);
         key.key(t.record(), k.data());
         b.add(k.data(), static_cast<std::uint32_t>(r));
         if (r == 5) b.add(k.data(), 5);
       }
       b.finish();
     },
     "T.NTX: 1 record has more than one entry (first: record 5)"},
    {"a record number past the end",
     [](const fs::path& d) {
       Tree t = tree_of(d / "T.NTX");
       put_u32le(t.bytes, t.slot(1024, 1) + 4, 301);
       write_file(d / "T.NTX", t.bytes);
     },
     "T.NTX: 1 entry names a record past the end of the table's 300 (first: record 301)"},
    {"the wrong key expression",
     [](const fs::path& d) {
       Tree t = tree_of(d / "TN.NTX");
       std::memcpy(&t.bytes[22], "name\0", 5);
       write_file(d / "TN.NTX", t.bytes);
     },
     "TN.NTX: the key expression is \"name\", not \"num\""},
    {"a page that points back at its parent",
     [](const fs::path& d) {
       Tree t = tree_of(d / "T.NTX");
       const std::uint32_t child = get_u32le(t.bytes, t.slot(t.root, 0));
       put_u32le(t.bytes, t.slot(child, 1), t.root);
       write_file(d / "T.NTX", t.bytes);
     },
     "T.NTX: 1 page is reached twice (first: the page at offset "},
    {"a truncated file",
     [](const fs::path& d) { fs::resize_file(d / "T.NTX", fs::file_size(d / "T.NTX") - 1500); },
     "T.NTX: its size, "},
    {"a truncated file's pages",
     [](const fs::path& d) {
       // Root moved to page 1 so the walk starts; the rest is cut away.
       Tree t = tree_of(d / "T.NTX");
       Bytes cut(t.bytes.begin(), t.bytes.begin() + 2048);
       std::copy_n(t.bytes.begin() + t.root, 1024, cut.begin() + 1024);
       put_u32le(cut, 4, 1024);
       write_file(d / "T.NTX", cut);
     },
     "T.NTX: 2 pages named in the tree lie outside the file or off a page boundary"},
    {"an empty file", [](const fs::path& d) { write_file(d / "TN.NTX", ""); },
     "TN.NTX: not an index file: it is empty"},
    {"a short file", [](const fs::path& d) { write_file(d / "TN.NTX", "\x06"); },
     "TN.NTX: not an index file: 1 bytes, shorter than an index header"},
    {"a missing index", [](const fs::path& d) { fs::remove(d / "TN.NTX"); }, "TN.NTX: missing"},
    {"a directory in its place",
     [](const fs::path& d) {
       fs::remove(d / "TN.NTX");
       fs::create_directory(d / "TN.NTX");
     },
     "TN.NTX: cannot be read: a directory"},
    {"an index older than records added since",
     [](const fs::path& d) {
       // The table written again with ten more records; the indexes stay.
       const Bytes t = read_file<Bytes>(d / "T.NTX"), tn = read_file<Bytes>(d / "TN.NTX");
       create_table(d, "T", fields(), records(kRecords + 10));
       write_file(d / "T.NTX", t);
       write_file(d / "TN.NTX", tn);
     },
     "T.NTX: 10 of 310 records have no entry (first: record 301)", 2},
};

TEST(CheckTable, EachDamagedIndexIsReportedAndTheOtherStillChecked) {
  for (const Damage& c : kIndexDamage) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    make_tables(dir.path());
    c.plant(dir.path());
    const std::string expected = c.line ? c.line : read_file(dir / "expected");
    fs::remove(dir / "expected");
    const Outcome o = check(dir.path());
    EXPECT_NE(o.all().find(expected), std::string::npos) << o.all();
    EXPECT_EQ(o.result.state, TableState::sound);
    ASSERT_EQ(o.result.needs_rebuild.size(), c.stale) << o.all();
    // Only the damaged files are named.
    for (const std::string& line : o.lines)
      EXPECT_NE(std::find(o.result.needs_rebuild.begin(), o.result.needs_rebuild.end(),
                          line.substr(0, line.find(':'))),
                o.result.needs_rebuild.end())
          << line;
  }
}

// A table with a memo field, whose references must lie inside the .DBT.
TEST(CheckTable, DamagedTablesAreReportedWithoutReadingTheirIndexes) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* line;
    TableState state;
  };
  const auto patch = [](std::size_t at, std::uint8_t byte) {
    return [=](const fs::path& d) {
      Bytes b = read_file<Bytes>(d / "T.DBF");
      b[at] = byte;
      write_file(d / "T.DBF", b);
    };
  };
  const Case cases[] = {
      {"missing", [](const fs::path& d) { fs::remove(d / "T.DBF"); }, "T.DBF: missing",
       TableState::missing},
      {"a count past the records", patch(5, 0x10), "T.DBF: not a sound table: the header counts ",
       TableState::damaged},
      {"no end marker", patch(32 + 2 * 32, 0x20),
       "T.DBF: not a sound table: ", TableState::damaged},
      {"a header length against the fields", patch(8, 0x50),
       "T.DBF: not a sound table: ", TableState::damaged},
      {"a directory",
       [](const fs::path& d) {
         fs::remove(d / "T.DBF");
         fs::create_directory(d / "T.DBF");
       },
       "T.DBF: cannot be read: a directory", TableState::damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    make_tables(dir.path());
    c.plant(dir.path());
    const Outcome o = check(dir.path());
    EXPECT_EQ(o.result.state, c.state);
    ASSERT_EQ(o.lines.size(), 1u) << o.all();
    EXPECT_EQ(o.lines[0].rfind(c.line, 0), 0u) << o.all();
    EXPECT_EQ(o.result.indexes_checked, 0u);
  }
}

TEST(CheckTable, MemoReferencesOutsideTheMemoFileAreCounted) {
  test::ScratchDir dir;
  const std::vector<FieldSpec> memo_fields = {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}};
  std::vector<NewRecord> rows;
  for (int r = 1; r <= 6; ++r)
    rows.push_back({{Value::character("R" + std::to_string(r)), Value::character("")}});
  create_table(dir.path(), "M", memo_fields, rows);
  {
    Variables vars;
    Table t(vars, dir.path());
    t.use("M");
    t.index_on("name", "M");
  }
  const CheckedTable memo{"M", {{"M", "name"}}};
  EXPECT_EQ(check(dir.path(), memo).all(), "");
  Bytes b = read_file<Bytes>(dir / "M.DBF");
  const std::size_t header = get_u16le(b, 8), length = get_u16le(b, 10);
  auto memo_of = [&](int record, const char* text) {
    std::memcpy(&b[header + (record - 1) * length + 1 + 8], text, 10);
  };
  memo_of(4, "       999");  // past the one-block memo file
  memo_of(2, "     12x  ");  // not a block number
  memo_of(5, "         0");  // the header block
  write_file(dir / "M.DBF", b);
  const Outcome o = check(dir.path(), memo);
  EXPECT_EQ(o.all(), "M.DBF: 3 records have a memo reference outside M.DBT (first: record 2)\n");
  EXPECT_TRUE(o.result.findings);
  EXPECT_EQ(o.result.indexes_checked, 1u);

  // An empty memo file holds no block at all.
  write_file(dir / "M.DBT", "");
  EXPECT_EQ(check(dir.path(), memo).all(),
            "M.DBF: 3 records have a memo reference outside M.DBT (first: record 2)\n");
  fs::remove(dir / "M.DBT");
  EXPECT_EQ(check(dir.path(), memo).lines.at(0), "M.DBT: missing");
}

TEST(CheckTable, AHeldTableIsReportedNotWaitedFor) {
  test::ScratchDir dir;
  make_tables(dir.path());
  test::TableHolder holder(dir.path(), "T");
  ASSERT_TRUE(holder.holds());
  const Outcome o = check(dir.path());
  EXPECT_EQ(o.all(), "T.DBF: held by another program; not checked\n");
  EXPECT_EQ(o.result.state, TableState::held);
  holder.release();
  EXPECT_EQ(check(dir.path()).all(), "");
}

// The check opens everything for reading only: in a directory and on files
// that nobody may write, it still checks all of it (a user or share that
// may only read).
TEST(CheckTable, WorksWhereNothingMayBeWritten) {
  test::ScratchDir dir;
  make_tables(dir.path());
  for (const char* name : {"T.DBF", "T.NTX", "TN.NTX"})
    fs::permissions(dir / name, fs::perms::owner_read);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const Outcome o = check(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(o.all(), "");
  EXPECT_EQ(o.result.indexes_checked, 2u);
}

TEST(CheckTable, CountsAreGroupedInThousands) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1207), "1,207");
  EXPECT_EQ(grouped(950057), "950,057");
  EXPECT_EQ(grouped(1234567890), "1,234,567,890");
}

}  // namespace
}  // namespace zep
