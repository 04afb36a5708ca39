// Damaged files against both whole programs: a good demo data set, one file
// patched at a named offset per case, then zepindex and zepsetup (scripted
// keys: Next, Previous, X-Exit) each run in a child process under a time
// limit. Each must end with its expected report (or a correct result), never
// crash or hang, and leave every table and memo file as it was (bar the pack
// of PROSPECT) and every index file the old one or a sound new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/headless.h"
#include "platform/program.h"
#include "reindex/catalogue.h"
#include "reindex/zepindex.h"
#include "setup/zepsetup.h"
#include "tests/support/files.h"
#include "tests/support/ntx_check.h"
#include "tools/demo_data.h"

namespace zep {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

const Date kToday{2026, 12, 22};
constexpr unsigned kTimeLimitSeconds = 30;

// Table header (dbf.cpp draws the layout).
constexpr std::size_t kVersionAt = 0;
constexpr std::size_t kCountAt = 4;
constexpr std::size_t kHeaderLengthAt = 8;
constexpr std::size_t kRecordLengthAt = 10;
constexpr std::size_t kFieldsAt = 32;  // 32-byte descriptors from here
constexpr std::size_t kDescriptor = 32;
constexpr std::size_t kTypeAt = 11;  // within a descriptor
constexpr std::size_t kWidthAt = 16;
constexpr std::size_t kDecimalsAt = 17;

// Index header and pages (ntx.cpp draws the layout).
constexpr std::size_t kPage = 1024;
constexpr std::size_t kRootAt = 4;
constexpr std::size_t kItemSizeAt = 12;
constexpr std::size_t kKeySizeAt = 14;
constexpr std::size_t kMaxItemsAt = 18;
constexpr std::size_t kExpressionAt = 22;

// Demo field positions: ZEPCTRL is CVCOY C4, CVNAME C24, ACTIVE L1,
// NEXTDATE D8, ...; VOLEXCES is VOL_XS N3; PROSPECT is PROS_NO C8,
// PROS_TYPE C1, PROS_DET C254, PROS_DATE D8, PROS_NOTE M10.
constexpr std::size_t kActiveAt = 1 + 4 + 24;
constexpr std::size_t kNextDateAt = kActiveAt + 1;

std::uint16_t u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16;
}
void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, v & 0xFFFF);
  set16(b, at + 2, v >> 16);
}
void set_text(Bytes& b, std::size_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), b.begin() + at);
}

std::size_t descriptor(std::size_t field) { return kFieldsAt + kDescriptor * field; }
// Byte offset of a field of record 1..n.
std::size_t record_at(const Bytes& b, std::size_t record, std::size_t offset) {
  return u16(b, kHeaderLengthAt) + (record - 1) * u16(b, kRecordLengthAt) + offset;
}
// File offset of item slot j of the page at `page`.
std::size_t slot(const Bytes& b, std::size_t page, std::size_t j) {
  return page + u16(b, page + 2 + 2 * j);
}

struct Case {
  const char* name;
  const char* file;
  std::function<void(Bytes&)> patch;  // null: remove the file
  const char* index_report;           // zepindex's report after "line N, "; "" a clean end
  const char* setup_report;           // zepsetup's likewise
};

const char* const kOpen = "open error";
const char* const kCorrupt = "index file corrupted";

// clang-format off
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
    // ---- tables: the header
    {"table empty", "ZEPCTRL.DBF", [](Bytes& b) { b.clear(); }, kOpen, kOpen},
    {"table cut inside the fixed header", "ZEPCTRL.DBF", [](Bytes& b) { b.resize(20); }, kOpen, kOpen},
    {"table cut inside the descriptors", "ZEPCTRL.DBF", [](Bytes& b) { b.resize(kFieldsAt + 40); }, kOpen, kOpen},
    {"table cut after the header", "ZEPCTRL.DBF", [](Bytes& b) { b.resize(u16(b, kHeaderLengthAt)); }, kOpen, kOpen},
    {"table cut inside the last record", "ZEPCTRL.DBF", [](Bytes& b) { b.resize(b.size() - 30); }, kOpen, kOpen},
    {"table without its end byte", "ZEPCTRL.DBF", [](Bytes& b) { b.pop_back(); }, "", ""},
    {"version byte zero", "ZEPCTRL.DBF", [](Bytes& b) { b[kVersionAt] = 0x00; }, kOpen, kOpen},
    {"version byte FFh", "ZEPCTRL.DBF", [](Bytes& b) { b[kVersionAt] = 0xFF; }, kOpen, kOpen},
    {"memo flag without a memo file", "ZEPCTRL.DBF", [](Bytes& b) { b[kVersionAt] = 0x83; }, "", ""},
    {"header length past the end", "ZEPCTRL.DBF", [](Bytes& b) { set16(b, kHeaderLengthAt, 0xFFFF); }, kOpen, kOpen},
    {"header length zero", "ZEPCTRL.DBF", [](Bytes& b) { set16(b, kHeaderLengthAt, 0); }, kOpen, kOpen},
    {"header length inside the descriptors", "ZEPCTRL.DBF", [](Bytes& b) { set16(b, kHeaderLengthAt, 100); }, kOpen, kOpen},
    {"header length one past the terminator", "ZEPCTRL.DBF",
     [](Bytes& b) { set16(b, kHeaderLengthAt, u16(b, kHeaderLengthAt) + 1); }, "", ""},  // records read shifted, still within the file
    {"descriptor terminator missing", "ZEPCTRL.DBF",
     [](Bytes& b) { b[u16(b, kHeaderLengthAt) - 1] = 'X'; }, kOpen, kOpen},
    {"record length zero", "ZEPCTRL.DBF", [](Bytes& b) { set16(b, kRecordLengthAt, 0); }, kOpen, kOpen},
    {"record length longer than the fields", "ZEPCTRL.DBF",
     [](Bytes& b) { set16(b, kRecordLengthAt, u16(b, kRecordLengthAt) + 1); }, kOpen, kOpen},
    {"record length shorter than the fields", "ZEPCTRL.DBF",
     [](Bytes& b) { set16(b, kRecordLengthAt, u16(b, kRecordLengthAt) - 1); }, kOpen, kOpen},
    {"record count past the data", "ZEPCTRL.DBF", [](Bytes& b) { set32(b, kCountAt, u32(b, kCountAt) + 1000); }, kOpen, kOpen},
    {"record count FFFFFFFFh", "ZEPCTRL.DBF", [](Bytes& b) { set32(b, kCountAt, 0xFFFFFFFF); }, kOpen, kOpen},
    {"record count one short of the data", "ZEPCTRL.DBF", [](Bytes& b) { set32(b, kCountAt, u32(b, kCountAt) - 1); }, "", ""},
    {"record count zero with data behind", "ZEPCTRL.DBF", [](Bytes& b) { set32(b, kCountAt, 0); }, "", kCorrupt},  // the index lists records past the count
    // ---- tables: field descriptors
    {"field of zero width", "ZEPCTRL.DBF", [](Bytes& b) { b[descriptor(1) + kWidthAt] = 0; }, kOpen, kOpen},
    {"field of unknown type", "ZEPCTRL.DBF", [](Bytes& b) { b[descriptor(1) + kTypeAt] = 'X'; }, kOpen, kOpen},
    {"field type NUL", "ZEPCTRL.DBF", [](Bytes& b) { b[descriptor(0) + kTypeAt] = 0; }, kOpen, kOpen},
    {"field without a name", "ZEPCTRL.DBF", [](Bytes& b) { std::fill_n(b.begin() + descriptor(2), 11, 0); }, kOpen, kOpen},
    {"field name without its NUL", "ZEPCTRL.DBF", [](Bytes& b) { set_text(b, descriptor(7), "CVPHONEXXXX"); }, "", ""},
    {"two fields of one name", "ZEPCTRL.DBF", [](Bytes& b) { set_text(b, descriptor(5), std::string("AGRICULT\0\0\0", 11)); }, "", "undefined identifier SELECTED"},
    {"logical field two wide", "ZEPCTRL.DBF", [](Bytes& b) { b[descriptor(2) + kWidthAt] = 2; }, kOpen, kOpen},
    {"date field four wide", "ZEPCTRL.DBF", [](Bytes& b) { b[descriptor(3) + kWidthAt] = 4; }, kOpen, kOpen},
    {"numeric decimals past the width", "VOLEXCES.DBF", [](Bytes& b) { b[descriptor(0) + kDecimalsAt] = 9; }, kOpen, kOpen},
    {"numeric decimals leaving no digit before the point", "VOLEXCES.DBF",
     [](Bytes& b) { b[descriptor(0) + kDecimalsAt] = 2; }, kOpen, kOpen},
    {"key field renamed", "VOLEXCES.DBF", [](Bytes& b) { set_text(b, descriptor(0), "VOL_XX"); }, "undefined identifier VOL_XS", "undefined identifier VOL_XS"},
    {"key field of the wrong type", "PROSPECT.DBF", [](Bytes& b) { b[descriptor(0) + kTypeAt] = 'N'; }, "type mismatch", ""},
    {"name key past a short detail field", "PROSPECT.DBF",
     [](Bytes& b) {  // PROS_DET 200 wide, PROS_DATE 62 wide to keep the record length
       b[descriptor(2) + kWidthAt] = 200;
       b[descriptor(3) + kTypeAt] = 'C';
       b[descriptor(3) + kWidthAt] = 62;
     }, "", ""},
    // ---- tables: stored values
    {"numeric field holding letters", "VOLEXCES.DBF", [](Bytes& b) { set_text(b, record_at(b, 2, 1), "ABC"); }, "", ""},
    {"numeric field holding a lone sign", "VOLEXCES.DBF", [](Bytes& b) { set_text(b, record_at(b, 1, 1), "  -"); }, "", ""},
    {"numeric field holding NUL bytes", "VOLEXCES.DBF", [](Bytes& b) { std::fill_n(b.begin() + record_at(b, 3, 1), 3, 0); }, "", ""},
    {"date field holding garbage", "ZEPCTRL.DBF", [](Bytes& b) { set_text(b, record_at(b, 1, kNextDateAt), "AB\x1B[2J\x9BZ"); }, "", ""},
    {"date field of month 13", "ZEPCTRL.DBF", [](Bytes& b) { set_text(b, record_at(b, 2, kNextDateAt), "20261399"); }, "", ""},
    {"logical field holding NUL", "ZEPCTRL.DBF", [](Bytes& b) { b[record_at(b, 1, kActiveAt)] = 0; }, "", ""},
    {"deletion flag neither blank nor star", "PROSPECT.DBF", [](Bytes& b) { b[record_at(b, 5, 0)] = 'Z'; }, "", ""},
    {"end byte inside a record", "ZEPCTRL.DBF", [](Bytes& b) { b[record_at(b, 3, 6)] = 0x1A; }, "", ""},
    {"memo field holding letters", "PROSPECT.DBF",
     [](Bytes& b) { set_text(b, record_at(b, 3, 1 + 8 + 1 + 254 + 8), "GARBAGE!!!"); }, "", ""},
    {"memo file missing", "PROSPECT.DBT", nullptr, "", ""},
    {"table missing", "VOLEXCES.DBF", nullptr, kOpen, kOpen},
    // ---- index files (zepindex replaces them all; zepsetup reads ZEPCTRL.NTX)
    {"index empty", "ZEPCTRL.NTX", [](Bytes& b) { b.clear(); }, "", kOpen},
    {"index cut inside the header", "ZEPCTRL.NTX", [](Bytes& b) { b.resize(500); }, "", kCorrupt},
    {"index cut inside the root page", "ZEPCTRL.NTX", [](Bytes& b) { b.resize(kPage + 300); }, "", kCorrupt},
    {"index signature 7", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, 0, 7); }, "", kOpen},
    {"index signature 3", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, 0, 3); }, "", kOpen},
    {"index root past the end", "ZEPCTRL.NTX", [](Bytes& b) { set32(b, kRootAt, 0x100000); }, "", kCorrupt},
    {"index root off a page boundary", "ZEPCTRL.NTX", [](Bytes& b) { set32(b, kRootAt, kPage + 10); }, "", kCorrupt},
    {"index root on the header page", "ZEPCTRL.NTX", [](Bytes& b) { set32(b, kRootAt, 0); }, "", kCorrupt},
    {"index key length zero", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kKeySizeAt, 0); }, "", kCorrupt},
    {"index key length 300", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kKeySizeAt, 300); set16(b, kItemSizeAt, 308); }, "", kCorrupt},
    {"index key length not the table's", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kKeySizeAt, 3); set16(b, kItemSizeAt, 11); }, "", kCorrupt},
    {"index item size not key length + 8", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kItemSizeAt, 40); }, "", kCorrupt},
    {"index page capacity zero", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kMaxItemsAt, 0); }, "", kCorrupt},
    {"index page capacity past the page", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kMaxItemsAt, 500); }, "", kCorrupt},
    {"index page count past the capacity", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kPage, u16(b, kMaxItemsAt) + 1); }, "", kCorrupt},
    {"index page count FFFFh", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kPage, 0xFFFF); }, "", kCorrupt},
    {"index slot offset past the page", "ZEPCTRL.NTX", [](Bytes& b) { set16(b, kPage + 2 + 2 * 3, 1020); }, "", kCorrupt},
    {"index child past the end", "ZEPCTRL.NTX",
     [](Bytes& b) { for (std::size_t j = 0; j <= u16(b, kPage); ++j) set32(b, slot(b, kPage, j), 0x7FFFFC00); }, "", kCorrupt},
    {"index page its own child", "ZEPCTRL.NTX",
     [](Bytes& b) { for (std::size_t j = 0; j <= u16(b, kPage); ++j) set32(b, slot(b, kPage, j), kPage); }, "", kCorrupt},
    {"index loop between two pages", "ZEPCTRL.NTX",
     [](Bytes& b) {
       Bytes copy(b.begin() + kPage, b.begin() + 2 * kPage);
       b.insert(b.end(), copy.begin(), copy.end());
       for (std::size_t j = 0; j <= u16(b, kPage); ++j) {
         set32(b, slot(b, kPage, j), 2 * kPage);
         set32(b, slot(b, 2 * kPage, j), kPage);
       }
     }, "", kCorrupt},
    {"index leaves at different depths", "ZEPCTRL.NTX",
     [](Bytes& b) {  // only the first child of the root is a page
       Bytes copy(b.begin() + kPage, b.begin() + 2 * kPage);
       b.insert(b.end(), copy.begin(), copy.end());
       set32(b, slot(b, kPage, 0), 2 * kPage);
     }, "", kCorrupt},
    {"index file length off the pages", "ZEPCTRL.NTX", [](Bytes& b) { b.resize(b.size() + 100, 0); }, "", ""},
    {"index expression without its NUL", "ZEPCTRL.NTX", [](Bytes& b) { std::fill_n(b.begin() + kExpressionAt, 256, 'c'); }, "", kCorrupt},
    {"index expression not an expression", "ZEPCTRL.NTX", [](Bytes& b) { set_text(b, kExpressionAt, std::string("cvcoy+)(\0", 9)); }, "", "expression error"},
    {"index expression naming no field", "ZEPCTRL.NTX", [](Bytes& b) { set_text(b, kExpressionAt, std::string("nosuch\0", 7)); }, "", "undefined identifier NOSUCH"},
    {"index record number zero", "ZEPCTRL.NTX", [](Bytes& b) { set32(b, slot(b, kPage, 0) + 4, 0); }, "", kCorrupt},
    {"index record number past the table", "ZEPCTRL.NTX", [](Bytes& b) { set32(b, slot(b, kPage, 1) + 4, 9999); }, "", kCorrupt},
    {"index keys out of order", "ZEPCTRL.NTX",
     [](Bytes& b) {  // swap the first two table entries
       std::swap(b[kPage + 2], b[kPage + 4]);
       std::swap(b[kPage + 3], b[kPage + 5]);
     }, "", ""},
    {"index missing", "ZEPCTRL.NTX", nullptr, "", kOpen},
    {"name index garbage", "ZEPALPHA.NTX", [](Bytes& b) { std::fill(b.begin(), b.end(), 0xA5); }, "", ""},
  };
  return kCases;
}
// clang-format on

using test::read_file;
using test::write_file;

struct Outcome {
  bool exited = false;  // false: killed by a signal (a crash, or the time limit)
  int status = -1;
  std::string stderr_text;
  std::string report;  // the text after "line N, " of the report line
  std::string cause;   // what follows the report's text after ": "
};

// Runs a program in a child process, its standard error in a file.
Outcome run_child(const fs::path& dir, const char* procedure, void (*program)(Session&),
                  const char* keys) {
  const fs::path err = dir.parent_path() / (std::string(procedure) + ".err");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* f = std::freopen(err.c_str(), "w", stderr);
    if (f == nullptr) ::_exit(99);
    ::alarm(kTimeLimitSeconds);  // a hang ends as SIGALRM
    reset_trace();
    HeadlessBackend keyboard;
    keyboard.type(keys);
    const int status = run_program(procedure, program, keyboard, dir, [] { return kToday; });
    std::fflush(nullptr);
    ::_exit(status);
  }
  Outcome o;
  int wstatus = 0;
  if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) return o;
  o.exited = WIFEXITED(wstatus);
  o.status = o.exited ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  o.stderr_text = read_file(err);
  const std::size_t line = o.stderr_text.find(" line ");
  const std::size_t comma = o.stderr_text.find(", ", line == std::string::npos ? 0 : line);
  if (line != std::string::npos && comma != std::string::npos) {
    std::size_t end = o.stderr_text.find('\n', comma);
    o.report = o.stderr_text.substr(comma + 2, end == std::string::npos ? end : end - comma - 2);
    // Every failure about a file gives its cause after ": "; an open error
    // names the file and errno: keep the failure text alone.
    if (const std::size_t cause = o.report.find(": "); cause != std::string::npos) {
      o.cause = o.report.substr(cause + 2);
      o.report.resize(cause);
    }
    if (o.report.rfind("open error", 0) == 0) o.report = "open error";
  }
  return o;
}

// The table of each catalogue index file.
std::map<std::string, std::string> index_tables() {
  std::map<std::string, std::string> m;
  for (const CatalogueEntry& e : kCatalogue)
    for (const IndexFile& i : e.indexes())
      m[std::string(i.name) + ".NTX"] = std::string(e.table) + ".DBF";
  return m;
}

// The PROSPECT file a pack of `before` gives: the same header bar its count
// and date, the live records, the end byte.
bool is_packed_from(const Bytes& before, const Bytes& after) {
  const std::size_t header = u16(before, kHeaderLengthAt), length = u16(before, kRecordLengthAt);
  Bytes records;
  for (std::size_t r = 0; r < u32(before, kCountAt); ++r) {
    const auto at = before.begin() + static_cast<long>(header + r * length);
    if (*at != '*') records.insert(records.end(), at, at + static_cast<long>(length));
  }
  if (after.size() != header + records.size() + 1 || after.back() != 0x1A) return false;
  if (u32(after, kCountAt) != records.size() / length) return false;
  if (!std::equal(before.begin() + 8, before.begin() + static_cast<long>(header),
                  after.begin() + 8))
    return false;
  return std::equal(records.begin(), records.end(), after.begin() + static_cast<long>(header));
}

// Every index listed once per record, in order (by the independent checker).
::testing::AssertionResult index_covers_table(const fs::path& ntx, const fs::path& dbf) {
  std::vector<test::NtxEntry> entries;
  std::string error;
  if (!test::read_fresh_index(ntx, entries, error)) return ::testing::AssertionFailure() << error;
  const Bytes table = read_file<Bytes>(dbf);
  std::vector<std::uint32_t> numbers;
  for (const auto& e : entries) numbers.push_back(e.second);
  std::sort(numbers.begin(), numbers.end());
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] != i + 1) return ::testing::AssertionFailure() << "record numbers are not 1..n";
  if (table.size() < 8 || numbers.size() != u32(table, kCountAt))
    return ::testing::AssertionFailure() << numbers.size() << " entries for the table's records";
  return ::testing::AssertionSuccess();
}

class CorruptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new test::ScratchDir("zep-corrupt-base");
    make_demo_data(*base_ / "data", DemoScale{}, kToday);
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  // Runs one program on a fresh patched copy and checks what it leaves.
  void try_case(const Case& c, const char* procedure, void (*program)(Session&), const char* keys,
                const char* expected) {
    SCOPED_TRACE(std::string(c.name) + ", " + procedure);
    const test::ScratchDir work("zep-corrupt");
    const fs::path dir = work / "data";
    fs::copy(*base_ / "data", dir);
    if (c.patch) {
      Bytes b = read_file<Bytes>(dir / c.file);
      c.patch(b);
      write_file(dir / c.file, b);
    } else {
      fs::remove(dir / c.file);
    }
    std::map<std::string, Bytes> before;
    for (const auto& e : fs::directory_iterator(dir))
      before[e.path().filename()] = read_file<Bytes>(e.path());

    const Outcome o = run_child(dir, procedure, program, keys);
    ASSERT_TRUE(o.exited) << "ended by signal " << -o.status << "\n" << o.stderr_text;
    EXPECT_EQ(o.stderr_text.find("Sanitizer"), std::string::npos) << o.stderr_text;
    EXPECT_EQ(o.stderr_text.find("runtime error"), std::string::npos) << o.stderr_text;
    if (*expected == '\0') {
      EXPECT_EQ(o.status, 0) << o.stderr_text;
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.report, expected) << o.stderr_text;
      // A report about a damaged file names it, and says why in words.
      if (o.report == "open error") {
        EXPECT_NE(o.stderr_text.find(c.file), std::string::npos) << o.stderr_text;
      }
      if (o.report == "open error" || o.report == "index file corrupted") {
        EXPECT_FALSE(o.cause.empty()) << o.stderr_text;
      }
    }

    static const std::map<std::string, std::string> kIndexTables = index_tables();
    for (const auto& [name, old] : before) {
      const fs::path p = dir / name;
      ASSERT_TRUE(fs::exists(p)) << name << " is gone";
      const Bytes now = read_file<Bytes>(p);
      if (now == old) continue;
      if (name == "PROSPECT.DBF" && program == ZEPINDEX) {
        EXPECT_TRUE(is_packed_from(old, now)) << "PROSPECT.DBF is not the packed table";
      } else if (auto t = kIndexTables.find(name); t != kIndexTables.end()) {
        EXPECT_TRUE(index_covers_table(p, dir / t->second)) << name;
      } else {
        ADD_FAILURE() << name << " changed";
      }
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (before.count(name)) continue;
      if (auto t = kIndexTables.find(name); t != kIndexTables.end())  // a missing index built anew
        EXPECT_TRUE(index_covers_table(e.path(), dir / t->second)) << name;
      else ADD_FAILURE() << "left behind: " << name;
    }
  }

  static test::ScratchDir* base_;
};

test::ScratchDir* CorruptTest::base_ = nullptr;

// An N answers a Retry? prompt.
TEST_F(CorruptTest, ZepindexReportsOrRebuildsAndLosesNothing) {
  for (const Case& c : cases()) try_case(c, "ZEPINDEX", ZEPINDEX, "N", c.index_report);
}

// Next, Previous, then X-Exit; an N answers a Retry? prompt.
TEST_F(CorruptTest, ZepsetupReportsOrWorksAndLosesNothing) {
  for (const Case& c : cases()) try_case(c, "ZEPSETUP", ZEPSETUP, "NPXN", c.setup_report);
}

}  // namespace
}  // namespace zep
