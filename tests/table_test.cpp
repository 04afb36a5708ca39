// The work area on small tables written into a fresh temporary directory:
// movement with and without an index, replace, what a close writes, pack,
// names, the exclusive open and refused files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/table.h"
#include "tests/support/files.h"
#include "tests/support/ntx_check.h"
#include "tests/support/table_holder.h"

namespace zep {
namespace {

namespace fs = std::filesystem;

using test::names_in;
using test::read_file;
using test::write_file;

const std::vector<FieldSpec> kPeopleFields = {
    {"NAME", 'C', 8, 0}, {"AGE", 'N', 5, 1}, {"OK", 'L', 1, 0}, {"BORN", 'D', 8, 0}};

// Physical order differs from name order: by name the records run 2 4 5 1 3.
const char* const kNames[] = {"DELTA", "ALPHA", "ECHO", "BRAVO", "CHARLIE"};
const long kByName[] = {2, 4, 5, 1, 3};

class TableTest : public test::ScratchTest {
 protected:
  void make_people(std::string_view name = "PEOPLE") {
    std::vector<NewRecord> records;
    double age = 20;
    for (const char* n : kNames) {
      records.push_back({{Value::character(n), Value::numeric(age), Value::boolean(age > 30),
                          Value::date("19601007")}});
      age += 5.5;
    }
    create_table(dir_, name, kPeopleFields, records);
  }

  fs::path file(std::string_view name) const { return dir_ / std::string(name); }

  Table& table() {
    if (!table_) {
      table_ = std::make_unique<Table>(vars_, dir_);
      table_->set_today([] { return Date{2031, 2, 3}; });
    }
    return *table_;
  }

  std::string current_name() { return table().get("NAME").text; }

  Variables vars_;
  std::unique_ptr<Table> table_;
};

// ------------------------------------------------------------ movement

// A position in the current order: 0 is the end position.
struct Step {
  const char* op;  // top bottom skip goto_pos goto
  long arg;
  long position;
  bool eof, bof;
};

const Step kMovement[] = {
    {"top", 0, 1, false, false},
    {"skip", 1, 2, false, false},
    {"bottom", 0, 5, false, false},
    {"skip", 1, 0, true, false},    // past the last record
    {"skip", 1, 0, true, false},    // a further skip stays there
    {"skip", -1, 5, false, false},  // back from the end: the last record
    {"top", 0, 1, false, false},
    {"skip", -1, 1, false, true},  // back past the first: on it, bof
    {"skip", -3, 1, false, true},
    {"skip", 1, 2, false, false},
    {"skip", 10, 0, true, false},
    {"skip", -10, 1, false, true},
    {"goto", 0, 0, true, true},  // outside the records: both flags
    {"goto", 6, 0, true, true},
    {"goto", -1, 0, true, true},
    {"goto_pos", 3, 3, false, false},
    {"skip", 1, 4, false, false},  // from a goto, the walk picks up in order
    {"goto_pos", 3, 3, false, false},
    {"skip", -2, 1, false, false},
    {"goto_pos", 5, 5, false, false},
    {"skip", 1, 0, true, false},
    {"skip", 0, 0, true, false},
};

void run_steps(Table& t, const long* order) {
  for (const Step& s : kMovement) {
    SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.arg));
    const std::string op = s.op;
    if (op == "top") t.go_top();
    else if (op == "bottom") t.go_bottom();
    else if (op == "skip") t.skip(s.arg);
    else if (op == "goto") t.go_to(s.arg);
    else t.go_to(order[s.arg - 1]);
    EXPECT_EQ(t.recno(), s.position == 0 ? 6 : order[s.position - 1]);
    EXPECT_EQ(t.eof(), s.eof);
    EXPECT_EQ(t.bof(), s.bof);
  }
}

TEST_F(TableTest, MovementInRecordOrder) {
  make_people();
  table().use("PEOPLE");
  const long physical[] = {1, 2, 3, 4, 5};
  run_steps(table(), physical);
}

TEST_F(TableTest, MovementFollowsAnAttachedIndex) {
  make_people();
  table().use("PEOPLE");
  table().index_on("name", "BYNAME");
  run_steps(table(), kByName);
  // The same file attached again later orders the walk the same way.
  table().use("PEOPLE");
  table().set_index("byname");
  run_steps(table(), kByName);
}

TEST_F(TableTest, EndPositionReadsBlankFields) {
  make_people();
  table().use("PEOPLE");
  table().go_bottom();
  table().skip(1);
  EXPECT_EQ(table().get("NAME"), Value::character("        "));
  EXPECT_EQ(table().get("AGE"), Value::numeric(0));
  EXPECT_EQ(table().get("OK"), Value::boolean(false));
  EXPECT_EQ(table().get("BORN"), Value::date("        "));
  EXPECT_FALSE(table().deleted());
  EXPECT_EQ(std::string(table().record().begin(), table().record().end()), std::string(23, ' '));
}

TEST_F(TableTest, EmptyTableIsAtBothEnds) {
  create_table(dir_, "EMPTY", kPeopleFields);
  table().use("EMPTY");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) table().skip(1);
    if (i == 2) table().skip(-1);
    if (i == 3) table().go_bottom();
    EXPECT_TRUE(table().eof());
    EXPECT_TRUE(table().bof());
    EXPECT_EQ(table().recno(), 1);
  }
  table().index_on("name", "EMPTY");
  EXPECT_TRUE(table().eof() && table().bof());
  table().locate("age>=0");
  EXPECT_FALSE(table().found());
}

// An index deep enough for interior pages: every goto then skip lands on the
// neighbour in key order, in both directions.
TEST_F(TableTest, SkipAfterGotoFindsTheRecordsPlaceInADeepIndex) {
  std::mt19937 random(7);
  std::vector<NewRecord> records;
  std::vector<std::pair<std::string, long>> sorted;
  for (long r = 1; r <= 3000; ++r) {
    std::string name;
    for (int i = 0; i < 3; ++i) name += static_cast<char>('A' + random() % 6);  // many equal keys
    records.push_back({{Value::character(name), Value::numeric(r % 90)}});
    sorted.emplace_back(name + std::string(5, ' '), r);
  }
  create_table(dir_, "MANY", kPeopleFields, records);
  std::sort(sorted.begin(), sorted.end());
  table().use("MANY");
  table().index_on("name", "MANY");

  std::vector<long> walk;
  for (table().go_top(); !table().eof(); table().skip()) walk.push_back(table().recno());
  ASSERT_EQ(walk.size(), sorted.size());
  for (std::size_t i = 0; i < walk.size(); ++i) ASSERT_EQ(walk[i], sorted[i].second) << i;

  for (std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(57), std::size_t(1499),
                        std::size_t(2998), std::size_t(2999)}) {
    SCOPED_TRACE(i);
    table().go_to(sorted[i].second);
    table().skip(1);
    EXPECT_EQ(table().recno(), i + 1 < sorted.size() ? sorted[i + 1].second : 3001);
    table().go_to(sorted[i].second);
    table().skip(-1);
    EXPECT_EQ(table().recno(), i > 0 ? sorted[i - 1].second : sorted[0].second);
    EXPECT_EQ(table().bof(), i == 0);
  }
}

// ------------------------------------------------------------ locate, get, evaluate

TEST_F(TableTest, LocateScansFromTheTopInTheCurrentOrder) {
  make_people();
  table().use("PEOPLE");
  table().go_bottom();
  table().locate("age>=30");  // ages 20 25.5 31 36.5 42
  EXPECT_TRUE(table().found());
  EXPECT_EQ(table().recno(), 3);
  table().index_on("name", "BYNAME");
  table().locate("age>=30");  // by name: BRAVO (4) comes first
  EXPECT_TRUE(table().found());
  EXPECT_EQ(table().recno(), 4);
  table().locate("age<0");
  EXPECT_FALSE(table().found());
  EXPECT_TRUE(table().eof());
  EXPECT_FALSE(table().bof());
  EXPECT_EQ(table().recno(), 6);
}

// A search in index order reads the records it walks through a cache: it
// must see what was replaced since, written or still pending.
TEST_F(TableTest, LocateInIndexOrderSeesReplacedValues) {
  make_people();
  table().use("PEOPLE");
  table().index_on("name", "BYNAME");  // by name: 2 4 5 1 3, ages 25.5 36.5 42 20 31
  table().locate("age>=40");
  EXPECT_EQ(table().recno(), 5);
  table().go_to(1);
  table().replace("AGE", Value::numeric(45));  // written by the next move
  table().go_to(4);
  table().replace("AGE", Value::numeric(41));  // still pending at the search
  table().locate("age>=40");
  EXPECT_EQ(table().recno(), 4);
  table().locate("age>=44");
  EXPECT_TRUE(table().found());
  EXPECT_EQ(table().recno(), 1);
}

TEST_F(TableTest, NamesReadFieldsThenVariables) {
  make_people();
  vars_.set("LIMIT", Value::numeric(30));
  vars_.set("NAME", Value::character("variable"));
  EXPECT_EQ(table().get("name"), Value::character("variable"));  // no table open
  try {
    table().get("ACTIVE");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.text, "undefined identifier ACTIVE");
  }
  table().use("PEOPLE");
  EXPECT_EQ(table().get("name"), Value::character("DELTA   "));  // the field hides the variable
  EXPECT_EQ(table().evaluate("age+limit"), Value::numeric(50));
  table().locate("age>=limit");
  EXPECT_EQ(table().recno(), 3);
}

// ------------------------------------------------------------ replace

struct ReplaceCase {
  const char* field;
  Value value;
  const char* stored;  // nullptr: refused, nothing written
  FailureKind refusal = FailureKind::field_numeric_overflow;
};

TEST_F(TableTest, ReplaceFormatsToTheFieldOrRefusesWithoutWriting) {
  const ReplaceCase cases[] = {
      {"AGE", Value::numeric(12.345), " 12.3"},
      {"age", Value::numeric(-1.25), " -1.3"},  // half away from zero
      {"AGE", Value::numeric(999.94), "999.9"},
      {"AGE", Value::numeric(0), "  0.0"},
      {"AGE", Value::numeric(1000), nullptr},
      {"AGE", Value::numeric(-99.99), nullptr},
      {"AGE", Value::character("12"), nullptr, FailureKind::type_mismatch},
      {"OK", Value::boolean(true), "T"},
      {"NAME", Value::character("ZU"), "ZU      "},
      {"BORN", Value::date("20260101"), "20260101"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + (c.stored ? c.stored : "refused"));
    make_people();
    const std::string before = read_file(file("PEOPLE.DBF"));
    table().use("PEOPLE");
    table().go_to(2);
    const Field field =
        *find_field(table().schema(), c.field);  // a copy: the close drops the schema
    const std::string old(table().record().begin() + field.offset,
                          table().record().begin() + field.offset + field.length);
    if (c.stored) {
      table().replace(c.field, c.value);
      table().close();
      const std::string after = read_file(file("PEOPLE.DBF"));
      const std::size_t at = 32 * 5 + 1 + 23 + field.offset;  // record 2
      EXPECT_EQ(after.substr(at, field.length), c.stored);
      EXPECT_EQ(after.substr(at + field.length), before.substr(at + field.length));
    } else {
      try {
        table().replace(c.field, c.value);
        ADD_FAILURE() << "no failure";
      } catch (const Failure& f) {
        EXPECT_EQ(f.kind, c.refusal);
      }
      EXPECT_EQ(std::string(table().record().begin() + field.offset,
                            table().record().begin() + field.offset + field.length),
                old);
      table().close();
      EXPECT_EQ(read_file(file("PEOPLE.DBF")), before);
    }
  }
}

TEST_F(TableTest, ReplaceIsWrittenWhenThePointerMoves) {
  make_people();
  table().use("PEOPLE");
  table().replace("NAME", Value::character("FIRST"));
  table().skip(1);
  {
    Variables other_vars;
    Table reader(other_vars, dir_);
    reader.use("PEOPLE");  // held by us: given up silently
    EXPECT_FALSE(reader.is_open());
  }
  EXPECT_NE(read_file(file("PEOPLE.DBF")).find("FIRST"), std::string::npos);
  table().go_to(1);
  EXPECT_EQ(current_name(), "FIRST   ");
}

TEST_F(TableTest, ReplaceAtTheEndOrWithNoTable) {
  make_people();
  const std::string before = read_file(file("PEOPLE.DBF"));
  try {
    table().replace("NAME", Value::character("X"));
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::database_required);
  }
  table().use("PEOPLE");
  try {
    table().replace("NOSUCH", Value::character("X"));
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.text, "undefined identifier NOSUCH");
  }
  table().go_to(99);
  table().replace("NAME", Value::character("X"));  // nothing happens
  EXPECT_EQ(table().get("NAME"), Value::character("        "));
  table().close();
  EXPECT_EQ(read_file(file("PEOPLE.DBF")), before);
}

// ------------------------------------------------------------ what a close writes

TEST_F(TableTest, OpenAndCloseWithoutAChangeLeavesTheFileAsItWas) {
  make_people();
  // A file without its 1Ah and with bytes after the records stays so too.
  for (const std::string& tail :
       {std::string("\x1A"), std::string(), std::string("\x1A\x1Ajunk")}) {
    SCOPED_TRACE(tail.size());
    std::string bytes = read_file(file("PEOPLE.DBF"));
    bytes = bytes.substr(0, bytes.size() - 1) + tail;
    write_file(file("PEOPLE.DBF"), bytes);
    table().use("PEOPLE");
    table().go_bottom();
    table().skip(-2);
    table().locate("age>=30");
    table().get("NAME");
    table().go_to(100);
    table().replace("NAME", Value::character("X"));
    table().close();
    EXPECT_EQ(read_file(file("PEOPLE.DBF")), bytes);
  }
}

TEST_F(TableTest, ChangedTableKeepsItsHeaderAndEndsWithOne1A) {
  make_people();
  std::string bytes = read_file(file("PEOPLE.DBF"));
  // The 0x0D 0x00 form: one byte more of header; and bytes the format
  // leaves reserved, which other software may use.
  const std::size_t terminator = 32 + 32 * 4;
  ASSERT_EQ(bytes[terminator], '\x0D');
  bytes.insert(terminator + 1, 1, '\0');
  bytes[8] = static_cast<char>(bytes[8] + 1);
  for (std::size_t at = 12; at < 32; ++at) bytes[at] = static_cast<char>(0xA0 + at);
  bytes[32 + 20] = '\x77';  // in the first descriptor's reserved part
  const std::size_t data_end = bytes.size() - 1;
  for (const std::string& tail :
       {std::string("\x1A"), std::string(), std::string("\x1A\x1Ajunk")}) {
    SCOPED_TRACE(tail.size());
    const std::string original = bytes.substr(0, data_end) + tail;
    write_file(file("PEOPLE.DBF"), original);
    table().use("PEOPLE");
    table().go_to(5);
    table().replace("NAME", Value::character("ZULU"));
    table().close();
    const std::string after = read_file(file("PEOPLE.DBF"));
    ASSERT_EQ(after.size(), data_end + 1);
    EXPECT_EQ(after.back(), '\x1A');
    EXPECT_EQ(after.substr(1, 3), std::string("\x1F\x02\x03"));  // 2031 stored as 31
    EXPECT_EQ(after[0], original[0]);
    EXPECT_EQ(after.substr(4, terminator + 2 - 4), original.substr(4, terminator + 2 - 4));
    const std::size_t record5 = terminator + 2 + 4 * 23;
    EXPECT_EQ(after.substr(record5, 9), " ZULU    ");
    EXPECT_EQ(after.substr(0, record5),
              original.substr(0, 1) + "\x1F\x02\x03" + original.substr(4, record5 - 4));
  }
}

// ------------------------------------------------------------ pack

// A new table with a memo file: the memo is renamed in first and its
// directory synced before the table's rename, which names it.
TEST_F(TableTest, NewTableRenamesItsMemoFirstWithASyncBetween) {
  std::vector<std::string> calls;
  watch_file_events([&](FileEvent event, const std::string& first, const std::string& second) {
    if (event == FileEvent::rename)
      calls.push_back("rename " + fs::path(second).filename().string());
    if (event == FileEvent::directory_sync) calls.push_back("dirsync");
  });
  create_table(dir_, "MEMOS", {{"NAME", 'C', 4, 0}, {"NOTES", 'M', 10, 0}}, {});
  watch_file_events({});
  EXPECT_EQ(calls, (std::vector<std::string>{"rename MEMOS.DBT", "dirsync", "rename MEMOS.DBF",
                                             "dirsync"}));
}

TEST_F(TableTest, PackKeepsOrderMemoNumbersAndPermissions) {
  const std::vector<FieldSpec> fields = {{"NAME", 'C', 4, 0}, {"NOTES", 'M', 10, 0}};
  create_table(dir_, "MEMOS", fields,
               {{{Value::character("A"), Value::character("         1")}},
                {{Value::character("B"), Value::character("         2")}, true},
                {{Value::character("C"), Value::character("          ")}},
                {{Value::character("D"), Value::character("         3")}, true},
                {{Value::character("E"), Value::character("         4")}}});
  // A memo file with memos in blocks 1 to 4.
  std::string dbt(512 * 5, '\0');
  put_u32le(std::span(reinterpret_cast<std::uint8_t*>(dbt.data()), dbt.size()), 0, 5);
  dbt[16] = 3;
  for (int b = 1; b <= 4; ++b) dbt.replace(512 * b, 7, "memo\x1A\x1A" + std::to_string(b));
  write_file(file("MEMOS.DBT"), dbt);
  ASSERT_EQ(chmod(file("MEMOS.DBF").c_str(), 0640), 0);
  const std::string before = read_file(file("MEMOS.DBF"));

  table().use("MEMOS");
  table().index_on("name", "MEMOS");
  table().go_bottom();
  table().pack();
  EXPECT_EQ(table().record_count(), 3);
  EXPECT_EQ(table().recno(), 1);  // on top, in record order: the index is detached
  std::vector<std::string> walk;
  for (; !table().eof(); table().skip())
    walk.push_back(table().get("NAME").text + table().get("NOTES").text);
  EXPECT_EQ(walk, (std::vector<std::string>{"A            1", "C             ", "E            4"}));
  table().close();

  const std::string after = read_file(file("MEMOS.DBF"));
  const std::size_t header = 32 + 64 + 1;
  ASSERT_EQ(after.size(), header + 3 * 15 + 1);
  EXPECT_EQ(after[0], '\x83');
  EXPECT_EQ(after.substr(1, 7), std::string("\x1F\x02\x03\x03\0\0\0", 7));
  EXPECT_EQ(after.substr(8, header - 8), before.substr(8, header - 8));
  EXPECT_EQ(after.substr(header, 15), before.substr(header, 15));
  EXPECT_EQ(after.substr(header + 15, 15), before.substr(header + 30, 15));
  EXPECT_EQ(after.substr(header + 30), before.substr(header + 60));
  EXPECT_EQ(read_file(file("MEMOS.DBT")), dbt);
  struct stat st {};
  ASSERT_EQ(stat(file("MEMOS.DBF").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::vector<std::string> names = names_in(dir_);
  // The index attached at the pack described the old records: it is gone.
  EXPECT_EQ(names, (std::vector<std::string>{"MEMOS.DBF", "MEMOS.DBT"}));

  try {
    table().pack();
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::database_required);
  }
}

// A pack killed at any moment leaves the table's name on the whole old file
// or the whole new one; the next open clears the killed run's leftovers.
TEST_F(TableTest, PackKilledAnywhereLeavesOldOrNewTable) {
  const std::vector<FieldSpec> fields = {{"ID", 'C', 10, 0}, {"FILL", 'C', 90, 0}};
  {
    TableWriter writer(dir_, "BIG", fields);
    for (long r = 1; r <= 200000; ++r)
      writer.add({Value::character(std::to_string(r)), Value::character("x")}, r % 3 == 0);
    writer.finish();
  }
  const std::string old_bytes = read_file(file("BIG.DBF"));
  auto pack_in_child = [&](int delay_us) {
    pid_t child = fork();
    if (child == 0) {
      try {
        Variables v;
        Table t(v, dir_);
        t.use("BIG");
        t.pack();
        t.close();
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    if (delay_us >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pack_in_child(-1), 0);
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const std::string new_bytes = read_file(file("BIG.DBF"));
  ASSERT_LT(new_bytes.size(), old_bytes.size());

  int old_seen = 0, new_seen = 0;
  for (int point = 0; point <= 34; ++point) {
    SCOPED_TRACE(point);
    write_file(file("BIG.DBF"), old_bytes);
    pack_in_child(static_cast<int>(full.count() * point / 30));
    const std::string now = read_file(file("BIG.DBF"));
    const bool is_old = now == old_bytes, is_new = now == new_bytes;
    EXPECT_TRUE(is_old || is_new);
    old_seen += is_old;
    new_seen += is_new;
    table().use("BIG");
    ASSERT_TRUE(table().is_open());
    table().close();
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find(".pack-"), std::string::npos) << e.path();
  }
  std::printf("killed packs: %d left the old table, %d the new\n", old_seen, new_seen);
}

// A terminating signal during a pack or an index build ends it at the next
// block: the table and an old index stay as they were, nothing is left over.
TEST_F(TableTest, InterruptedPackAndIndexLeaveTheOldFiles) {
  std::vector<NewRecord> records;
  for (int r = 0; r < 10000; ++r)
    records.push_back({{Value::character(std::to_string(r))}, r % 2 == 0});
  create_table(dir_, "HALF", kPeopleFields, records);
  table().use("HALF");
  table().index_on("name", "HALF");
  table().close();
  const std::string table_before = read_file(file("HALF.DBF"));
  const std::string index_before = read_file(file("HALF.NTX"));
  table().use("HALF");
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    note_interrupt(SIGTERM);
    try {
      if (which == 0) table().pack();
      else table().index_on("name", "HALF");
      ADD_FAILURE() << "not interrupted";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, 128 + SIGTERM);
    }
    clear_interrupt();
  }
  table().close();
  EXPECT_EQ(read_file(file("HALF.DBF")), table_before);
  EXPECT_EQ(read_file(file("HALF.NTX")), index_before);
  const std::vector<std::string> names = names_in(dir_);
  EXPECT_EQ(names, (std::vector<std::string>{"HALF.DBF", "HALF.NTX"}));
}

// A pack and the indexes built after it are one unit: stopped before the
// close, the old table and all its old indexes stay; closed, the packed
// table and every new index are there together. Never a packed table beside
// an index of the old records, nor an old table beside a new index.
TEST_F(TableTest, PackAndTheIndexesBuiltOnItCommitTogether) {
  std::vector<NewRecord> records;
  for (int r = 0; r < 3000; ++r)
    records.push_back(
        {{Value::character("N" + std::to_string(r)), Value::numeric(r % 97)}, r % 3 == 0});
  create_table(dir_, "UNIT", kPeopleFields, records);
  table().use("UNIT");
  table().index_on("name", "BYNAME");
  table().index_on("age", "BYAGE");
  table().close();
  const std::string table_before = read_file(file("UNIT.DBF"));
  const std::string name_before = read_file(file("BYNAME.NTX"));
  const std::string age_before = read_file(file("BYAGE.NTX"));
  auto all_old = [&] {
    EXPECT_TRUE(read_file(file("UNIT.DBF")) == table_before) << "the table is not the old one";
    EXPECT_TRUE(read_file(file("BYNAME.NTX")) == name_before) << "BYNAME.NTX is not the old one";
    EXPECT_TRUE(read_file(file("BYAGE.NTX")) == age_before) << "BYAGE.NTX is not the old one";
  };

  // Stopped in the second index build (a signal, or Alt-C answered N).
  table().use("UNIT");
  table().pack();
  table().index_on("name", "BYNAME");
  note_interrupt(SIGTERM);
  EXPECT_THROW(table().index_on("age", "BYAGE"), ProgramExit);
  clear_interrupt();
  all_old();
  EXPECT_EQ(table().record_count(), 3000);  // the old table is the open one again
  table().close();
  all_old();

  // A failure in the second build (a key that cannot be built).
  table().use("UNIT");
  table().pack();
  table().index_on("name", "BYNAME");
  EXPECT_THROW(table().index_on("nosuch", "BYAGE"), Failure);
  table().close();
  all_old();

  // The whole unit: packed table, both indexes new and describing it.
  table().use("UNIT");
  table().pack();
  table().index_on("name", "BYNAME");
  table().index_on("age", "BYAGE");
  all_old();                    // nothing renamed before the close
  table().set_index("BYNAME");  // the new one, read from its temporary
  long walked = 0;
  for (table().go_top(); !table().eof(); table().skip()) ++walked;
  EXPECT_EQ(walked, 2000);
  table().close();
  EXPECT_LT(read_file(file("UNIT.DBF")).size(), table_before.size());
  std::vector<test::NtxEntry> names, ages;
  table().use("UNIT");
  EXPECT_EQ(table().record_count(), 2000);
  for (table().go_top(); !table().eof(); table().skip()) {
    const auto r = static_cast<std::uint32_t>(table().recno());
    names.push_back({table().get("NAME").text, r});
    char key[8];
    std::snprintf(key, sizeof key, "%05.1f", table().get("AGE").number);
    ages.push_back({key, r});
  }
  table().close();
  EXPECT_TRUE(test::index_lists(file("BYNAME.NTX"), names));
  EXPECT_TRUE(test::index_lists(file("BYAGE.NTX"), ages));
  const std::vector<std::string> left = names_in(dir_);
  EXPECT_EQ(left, (std::vector<std::string>{"BYAGE.NTX", "BYNAME.NTX", "UNIT.DBF"}));
}

// Indexes expected at the pack have their keys made as it writes: the files
// are the ones built after it, whatever order they are asked in, and one
// nobody asks for leaves nothing behind. A key that fails while the pack
// makes it fails the index_on that asks for it, as it would have.
TEST_F(TableTest, IndexesExpectedAtThePackAreTheOnesBuiltAfterIt) {
  std::vector<NewRecord> records;
  // Enough for several threads, and more kept than a sort takes in one go
  // (so the keys are dealt out to buckets as the pack makes them).
  for (int r = 0; r < 100000; ++r)
    records.push_back(
        {{Value::character("N" + std::to_string((r * 7919) % 70000)), Value::numeric(r % 997)},
         r % 3 == 1});
  std::vector<NewRecord> all_deleted(records.begin(), records.begin() + 100);
  for (NewRecord& r : all_deleted) r.deleted = true;
  for (const auto& [sub, rows] : {std::pair{"some", &records}, std::pair{"all", &all_deleted}}) {
    SCOPED_TRACE(sub);
    const fs::path plain_dir = dir_ / (std::string(sub) + "-plain");
    const fs::path expected_dir = dir_ / (std::string(sub) + "-expected");
    for (const fs::path& d : {plain_dir, expected_dir}) {
      fs::create_directory(d);
      create_table(d, "UNIT", kPeopleFields, *rows);
    }
    {
      Table plain(vars_, plain_dir);
      plain.use("UNIT");
      plain.pack();
      plain.index_on("name", "BYNAME");
      plain.index_on("age", "BYAGE");
      plain.close();
    }
    {
      Table expected(vars_, expected_dir);
      expected.use("UNIT");
      expected.expect_index("name", "BYNAME");
      expected.expect_index("age", "BYAGE");
      expected.expect_index("name", "UNASKED");
      expected.pack();
      expected.index_on("age", "BYAGE");
      expected.index_on("name", "BYNAME");
      expected.close();
    }
    EXPECT_EQ(names_in(expected_dir),
              (std::vector<std::string>{"BYAGE.NTX", "BYNAME.NTX", "UNIT.DBF"}));
    for (const char* name : {"UNIT.DBF", "BYAGE.NTX", "BYNAME.NTX"})
      EXPECT_TRUE(read_file(plain_dir / name) == read_file(expected_dir / name))
          << name << " differs";
  }

  create_table(dir_, "NUMS", {{"RATE", 'N', 4, 2}},
               {{{Value::numeric(1.5)}}, {{Value::numeric(2.25)}}, {{Value::numeric(0)}}});
  table().use("NUMS");
  table().index_on("rate", "RATE");
  table().close();
  std::string bytes = read_file(file("NUMS.DBF"));
  bytes.replace(32 + 32 + 1 + 5 + 1, 4, "9999");  // record 2: too wide for its key
  write_file(file("NUMS.DBF"), bytes);
  const std::string rate_before = read_file(file("RATE.NTX"));
  table().use("NUMS");
  table().expect_index("rate", "RATE");
  table().pack();
  try {
    table().index_on("rate", "RATE");
    ADD_FAILURE() << "indexed";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::field_numeric_overflow);
    EXPECT_EQ(f.file, "NUMS.DBF");
    EXPECT_EQ(f.cause, "record 2: the value 9999.00 is too wide for the key's 4 characters");
  }
  table().close();
  EXPECT_TRUE(read_file(file("RATE.NTX")) == rate_before) << "RATE.NTX changed";
  EXPECT_TRUE(read_file(file("NUMS.DBF")) == bytes) << "the pack was kept";
}

// A key that fails on one of the threads keying a big table is reported at
// the statement that asked for the index: the plain build's INDEX ON, and
// for an index whose keys a pack made, its INDEX ON, not the PACK.
TEST_F(TableTest, AKeyFailureMadeOnAThreadIsReportedAtItsIndexOn) {
  std::vector<NewRecord> records;
  for (int r = 0; r < 70000; ++r) records.push_back({{Value::numeric(r % 9)}});
  create_table(dir_, "BIG", {{"RATE", 'N', 4, 2}}, records);
  std::string bytes = read_file(file("BIG.DBF"));
  bytes.replace(32 + 32 + 1 + 68000 * 5 + 1, 4, "9999");  // record 68001, late in the table
  write_file(file("BIG.DBF"), bytes);
  Procedure scope("KEYS");
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "prepared by the pack" : "plain build");
    table().use("BIG");
    int asked_at = 0;
    try {
      if (packed) {
        table().expect_index("rate", "RATE");
        table().pack();
      }
      asked_at = __LINE__ + 1;
      table().index_on("rate", "RATE");
      ADD_FAILURE() << "indexed";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind, FailureKind::field_numeric_overflow);
      EXPECT_EQ(f.cause, "record 68001: the value 9999.00 is too wide for the key's 4 characters");
      EXPECT_EQ(f.where.procedure, "KEYS");
      EXPECT_EQ(f.where.line, asked_at);
    }
    table().close();
  }
}

// Keys that cannot be built honestly are refused, naming the table and the
// record, and the old index stays: a number too wide for its key (it would
// sort as the widest value and break the order) and a memo field (whose
// bytes are only a block number).
TEST_F(TableTest, KeysThatCannotBeBuiltAreRefusedAndTheOldIndexStays) {
  create_table(dir_, "NUMS", {{"RATE", 'N', 4, 2}, {"NOTES", 'M', 10, 0}},
               {{{Value::numeric(1.5)}}, {{Value::numeric(2.25)}}, {{Value::numeric(0)}}});
  table().use("NUMS");
  table().index_on("rate", "RATE");
  table().index_on("rate", "NOTES");
  table().close();
  // Record 2 holds "9999" as written by another program: 9999 with two
  // decimals needs 7 characters.
  std::string bytes = read_file(file("NUMS.DBF"));
  const std::size_t record2 = 32 + 2 * 32 + 1 + 15;
  bytes.replace(record2 + 1, 4, "9999");
  write_file(file("NUMS.DBF"), bytes);
  const std::string rate_before = read_file(file("RATE.NTX"));
  const std::string notes_before = read_file(file("NOTES.NTX"));

  struct Case {
    const char* key;
    const char* index;
    FailureKind kind;
    const char* cause;
  };
  const Case cases[] = {
      {"rate", "RATE", FailureKind::field_numeric_overflow,
       "record 2: the value 9999.00 is too wide for the key's 4 characters"},
      {"notes", "NOTES", FailureKind::type_mismatch, "the key notes reads the memo field NOTES"},
      {"upper(notes)", "NOTES", FailureKind::type_mismatch,
       "the key upper(notes) reads the memo field NOTES"},
  };
  table().use("NUMS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      table().index_on(c.key, c.index);
      ADD_FAILURE() << "indexed";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind, c.kind);
      EXPECT_EQ(f.file, "NUMS.DBF");
      EXPECT_EQ(f.cause, c.cause);
      EXPECT_EQ(f.error_line("zepindex").substr(f.error_line("zepindex").find(", ") + 2),
                f.text + ": NUMS.DBF: " + c.cause);
    }
  }
  table().close();
  EXPECT_TRUE(read_file(file("RATE.NTX")) == rate_before) << "RATE.NTX changed";
  EXPECT_TRUE(read_file(file("NOTES.NTX")) == notes_before) << "NOTES.NTX changed";
  // A malformed number still reads leniently, up to its first bad character.
  bytes.replace(record2 + 1, 4, "1.2x");
  write_file(file("NUMS.DBF"), bytes);
  table().use("NUMS");
  table().index_on("rate", "RATE");
  table().close();
  EXPECT_TRUE(test::index_lists(file("RATE.NTX"), {{"1.50", 1}, {"1.20", 2}, {"0.00", 3}}));
}

// ------------------------------------------------------------ names and opens

TEST_F(TableTest, NamesMatchInAnyCase) {
  for (const char* existing : {"people.dbf", "byname.ntx", "Other.Ntx"})
    write_file(file(existing), "");
  struct NameCase {
    const char* asked;
    const char* resolved;
  };
  const NameCase cases[] = {
      {"PEOPLE.DBF", "people.dbf"},
      {"People.Dbf", "people.dbf"},
      {"OTHER.NTX", "Other.Ntx"},
      {"absent.ntx", "ABSENT.NTX"},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(resolve_name(dir_, c.asked), dir_ / c.resolved) << c.asked;

  make_people("TMP");
  fs::rename(file("TMP.DBF"), file("people.dbf"));
  table().use("PEOPLE");
  ASSERT_TRUE(table().is_open());
  EXPECT_EQ(table().name(), "people.dbf");
  table().index_on("name", "BYNAME");  // replaces byname.ntx under its own name
  table().index_on("name", "FRESH");
  const std::vector<std::string> names = names_in(dir_);
  EXPECT_EQ(names,
            (std::vector<std::string>{"FRESH.NTX", "Other.Ntx", "byname.ntx", "people.dbf"}));
  EXPECT_TRUE(test::index_is_sound(file("byname.ntx")));
}

TEST_F(TableTest, TableHeldByAnotherProcessIsGivenUpSilently) {
  make_people();
  test::TableHolder holder(dir_, "PEOPLE");
  ASSERT_TRUE(holder.holds());
  int asked = 0;
  table().set_retry_hook([&](const Failure&) { return ++asked, false; });
  table().use("PEOPLE");
  EXPECT_FALSE(table().is_open());
  EXPECT_EQ(asked, 0);
  table().skip(1);  // moving with no table does nothing
  table().set_index("PEOPLE");
  try {
    table().index_on("name", "PEOPLE");
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::database_required);
  }
  holder.release();
  table().use("PEOPLE");
  EXPECT_TRUE(table().is_open());
}

TEST_F(TableTest, OpenErrorAsksTheHookAndRepeats) {
  int asked = 0;
  table().set_retry_hook([&](const Failure& f) {
    ++asked;
    EXPECT_EQ(f.kind, FailureKind::open_error);
    EXPECT_EQ(f.file, "PEOPLE.DBF");
    EXPECT_EQ(f.os_error, ENOENT);
    make_people();  // the user puts the file back, then answers Y
    return true;
  });
  table().use("people");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(table().is_open());
  EXPECT_EQ(current_name(), "DELTA   ");

  table().set_retry_hook([](const Failure&) { return false; });
  try {
    table().set_index("NOPE");
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::open_error);
    EXPECT_EQ(f.file, "NOPE.NTX");
    EXPECT_EQ(f.os_error, ENOENT);
  }
}

// Run as an unprivileged user in a child: root opens a read-only file anyway.
TEST_F(TableTest, ReadOnlyTableIsAnOpenErrorWithItsErrno) {
  make_people();
  ASSERT_EQ(chmod(file("PEOPLE.DBF").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
    Variables v;
    Table t(v, dir_);
    int asked = 0;
    t.set_retry_hook([&](const Failure&) { return ++asked < 2; });
    try {
      t.use("PEOPLE");
    } catch (const Failure& f) {
      const bool right = f.kind == FailureKind::open_error && f.file == "PEOPLE.DBF" &&
                         f.os_error == EACCES && f.text == "open error" && asked == 2;
      _exit(right ? 0 : 11);
    }
    _exit(12);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A damaged table is refused as a whole and no byte of it changes.
TEST_F(TableTest, DamagedTablesAreRefusedUntouched) {
  struct Patch {
    const char* what;
    std::size_t at;
    int byte;  // -1: cut the file to `at` bytes
  };
  const Patch patches[] = {
      {"short header", 20, -1},
      {"cut inside the descriptors", 100, -1},
      {"header length past the file", 9, 0x40},
      {"header length below the descriptors", 8, 0x20},
      {"record length wrong", 10, 24},
      {"field of zero width", 32 + 16, 0},
      {"unknown field type", 32 + 11, 'X'},
      {"no terminator", 32 + 4 * 32, ' '},
      {"record count past the data", 4, 6},
      {"records cut short", 32 + 4 * 32 + 1 + 4 * 23, -1},
      {"unknown version", 0, 0x30},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    make_people();
    std::string bytes = read_file(file("PEOPLE.DBF"));
    if (p.byte < 0) bytes.resize(p.at);
    else bytes[p.at] = static_cast<char>(p.byte);
    write_file(file("PEOPLE.DBF"), bytes);
    try {
      table().use("PEOPLE");
      ADD_FAILURE() << "opened";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind, FailureKind::open_error);
      EXPECT_EQ(f.file, "PEOPLE.DBF");
      EXPECT_EQ(f.os_error, 0);
    }
    EXPECT_FALSE(table().is_open());
    EXPECT_EQ(read_file(file("PEOPLE.DBF")), bytes);
  }
  // A count smaller than the records present is the authority.
  make_people();
  std::string bytes = read_file(file("PEOPLE.DBF"));
  bytes[4] = 2;
  write_file(file("PEOPLE.DBF"), bytes);
  table().use("PEOPLE");
  EXPECT_EQ(table().record_count(), 2);
  table().go_bottom();
  EXPECT_EQ(current_name(), "ALPHA   ");
}

// A pack's temporary that no run holds goes when the table is next opened,
// whatever process id it carries; one a live pack holds stays.
TEST_F(TableTest, StaleTemporaryOfAKilledPackGoesAtTheNextOpen) {
  make_people();
  const Temporary live(file("PEOPLE.DBF"), "PEOPLE.DBF", TemporaryKind::pack);
  const fs::path stale = file(".PEOPLE.DBF.pack-" + std::to_string(::getpid()));
  const fs::path dead = file(".PEOPLE.DBF.pack-" + std::to_string(test::dead_pid()));
  write_file(stale, "partial");
  write_file(dead, "partial");
  table().use("PEOPLE");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live.path()));
}

// ------------------------------------------------------------ index_on

TEST_F(TableTest, IndexOnRefusals) {
  make_people();
  table().use("PEOPLE");
  struct RefusalCase {
    const char* key;
    FailureKind kind;
  };
  const RefusalCase cases[] = {
      {"substr(name,1,0)", FailureKind::zero_length_key},
      {"nosuch", FailureKind::undefined_identifier},
      {"name+", FailureKind::expression_error},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      table().index_on(c.key, "BAD");
      ADD_FAILURE();
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind, c.kind);
      // Standard error says whose key it is.
      if (c.kind != FailureKind::zero_length_key) {
        EXPECT_EQ(f.cause_text(), "PEOPLE.DBF: the key " + std::string(c.key) + " of BAD.NTX");
      }
    }
    EXPECT_FALSE(fs::exists(file("BAD.NTX")));
  }
}

TEST_F(TableTest, IndexListsEveryRecordDeletedOnesToo) {
  std::vector<NewRecord> records;
  std::vector<test::NtxEntry> expected;
  for (std::uint32_t r = 1; r <= 500; ++r) {
    const std::string name = std::to_string((r * 7919) % 1000);
    records.push_back(
        {{Value::character(name), Value::numeric(static_cast<int>(r % 50) - 25)}, r % 4 == 0});
    std::string key = name + std::string(8 - name.size(), ' ');
    for (char& ch : key) ch = static_cast<char>((256 - static_cast<unsigned char>(ch)) % 256);
    expected.emplace_back(key, r);
  }
  create_table(dir_, "KEYS", kPeopleFields, records);
  table().use("KEYS");
  table().index_on("descend(name)", "KEYS");
  EXPECT_TRUE(test::index_lists(file("KEYS.NTX"), expected));
}

// A table big enough for its keys to be built by several threads, over
// several rounds with a short last one: the index is the same as one built
// record by record.
TEST_F(TableTest, BigTableIndexHasEveryKeyInOrder) {
  const std::vector<FieldSpec> fields = {
      {"CODE", 'C', 6, 0}, {"FILL", 'C', 250, 0}, {"MORE", 'C', 250, 0}};
  std::vector<test::NtxEntry> expected;
  {
    TableWriter writer(dir_, "BIG", fields);
    for (std::uint32_t r = 1; r <= 150001; ++r) {
      std::string code = "k" + std::to_string((r * 7919) % 5000);
      writer.add({Value::character(code), Value::character("x")}, r % 9 == 0);
      for (char& ch : code) ch = static_cast<char>(ch == 'k' ? 'K' : ch);
      code.resize(6, ' ');
      for (char& ch : code) ch = static_cast<char>(256 - static_cast<unsigned char>(ch));
      expected.emplace_back(code, r);
    }
    writer.finish();
  }
  table().use("BIG");
  table().index_on("descend(upper(code))", "BIG");
  EXPECT_TRUE(test::index_lists(file("BIG.NTX"), expected));
}

}  // namespace
}  // namespace zep
