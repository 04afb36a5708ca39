// The table file layer: the bytes of a new table and memo file, the header
// checks, and block reads of records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/dbf.h"
#include "platform/keyed_rounds.h"
#include "platform/table.h"
#include "tests/support/files.h"

namespace zep {
namespace {

namespace fs = std::filesystem;

using test::Bytes;
using test::read_file;

using DbfTest = test::ScratchTest;

TEST_F(DbfTest, NewTableBytes) {
  // The first record omits its memo value and the second gives only its name, so the blanks
  // expected for absent values are covered too. The `true` marks the second record deleted, which
  // shows as `*` in its flag byte.
  create_table(
      dir_, "t", {{"code", 'C', 3, 0}, {"AMOUNT", 'N', 6, 2}, {"NOTES", 'M', 10, 0}},
      {{{Value::character("AB"), Value::numeric(-3.5)}}, {{Value::character("XYZ")}, true}});
  const std::vector<std::uint8_t> f = read_file<Bytes>(dir_ / "T.DBF");
  const std::size_t header = 32 + 3 * 32 + 1;
  // A record is 1 flag byte plus 3 + 6 + 10 bytes of fields, 20 in all. With the 129-byte header
  // and the closing 0x1A the file comes to 170 bytes.
  ASSERT_EQ(f.size(), header + 2 * 20 + 1);
  EXPECT_EQ(f[0], 0x83);
  EXPECT_EQ(get_u32le(f, 4), 2u);
  EXPECT_EQ(get_u16le(f, 8), header);
  EXPECT_EQ(get_u16le(f, 10), 20u);
  for (std::size_t at = 12; at < 32; ++at) EXPECT_EQ(f[at], 0) << at;
  // Descriptor 1: the name upper-cased and NUL-padded, type, width, decimals.
  EXPECT_EQ(std::string(f.begin() + 32, f.begin() + 43), std::string("CODE\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(f[32 + 11], 'C');
  EXPECT_EQ(f[64 + 16], 6);
  EXPECT_EQ(f[64 + 17], 2);
  EXPECT_EQ(f[96 + 11], 'M');
  EXPECT_EQ(f[header - 1], 0x0D);
  // Characters sit left in their field and numbers right: -3.5 at width 6 with 2 decimals becomes
  // " -3.50".
  EXPECT_EQ(std::string(f.begin() + header, f.end()),
            " AB  -3.50          *XYZ                \x1A");

  const std::vector<std::uint8_t> dbt = read_file<Bytes>(dir_ / "T.DBT");
  ASSERT_EQ(dbt.size(), 512u);
  // The first four bytes of a memo file number the next free block. Block 0 is this 512-byte
  // header, so a new file says 1.
  EXPECT_EQ(get_u32le(dbt, 0), 1u);
  EXPECT_EQ(dbt[16], 0x03);

  // Without an M field the version byte loses its 0x80 bit and no memo file is made.
  create_table(dir_, "PLAIN", {{"A", 'L', 1, 0}});
  EXPECT_EQ(read_file<Bytes>(dir_ / "PLAIN.DBF")[0], 0x03);
  EXPECT_FALSE(fs::exists(dir_ / "PLAIN.DBT"));
}

TEST_F(DbfTest, StampKeepsTheYearWithoutCentury) {
  std::vector<std::uint8_t> h = make_dbf_header({{"A", 'C', 1, 0}}, 0, 1991, 1, 1);
  const std::vector<std::uint8_t> before = h;
  // 70000 is more than 16 bits can hold, so the check on the count covers the upper bytes too. The
  // year is stored as 2005 modulo 100.
  stamp_dbf_header(h, 70000, 2005, 12, 31);
  EXPECT_EQ(h[1], 5);
  EXPECT_EQ(h[2], 12);
  EXPECT_EQ(h[3], 31);
  EXPECT_EQ(get_u32le(h, 4), 70000u);
  EXPECT_TRUE(std::equal(h.begin() + 8, h.end(), before.begin() + 8));
}

TEST_F(DbfTest, HeaderChecks) {
  const std::vector<std::uint8_t> good =
      make_dbf_header({{"A", 'C', 4, 0}, {"B", 'N', 3, 0}}, 2, 2026, 1, 2);
  // The header is 97 bytes; two 8-byte records and the end byte make 114.
  const std::uint64_t size = good.size() + 2 * 8 + 1;
  std::optional<DbfHeader> h = parse_dbf_header(good, size);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fields.size(), 2u);
  // Offsets count from the start of the record, so the deletion flag and the 4 bytes of A put B at
  // 5.
  EXPECT_EQ(h->fields[1].offset, 5u);
  EXPECT_EQ(h->data_end(), good.size() + 16);

  struct Case {
    const char* why;
    std::size_t at;
    std::uint8_t byte;
  };
  // Each case changes one byte of the good header and must be refused for exactly that reason.
  // Setting byte 9 to 1, for instance, adds 256 to the header length of 97, giving 353, while a
  // count of 3 needs 121 bytes before the end byte.
  const Case cases[] = {
      {"the header counts 3 records, the file holds 2", 4, 3},
      {"the header length 353 is longer than the file (114 bytes)", 9, 1},
      {"the header length 40 is too small for one field", 8, 40},
      {"the record length 9 does not match the fields (8)", 10, 9},
      {"field A has the width 0", 32 + 16, 0},
      {"field A has the type F and the width 4, which no field can have", 32 + 11, 'F'},
      {"field B has the type D and the width 3, which no field can have", 64 + 11,
       'D'},  // a date is 8 wide
      {"field 2 has no name", 64, 0},
      {"no 0x0D terminator within the header length", 96, 0x20},
      {"the version byte is 139, not 3 or 131", 0, 0x8B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::uint8_t> bad = good;
    bad[c.at] = c.byte;
    std::string why;
    EXPECT_FALSE(parse_dbf_header(bad, size, &why));
    EXPECT_EQ(why, c.why);
  }
  std::string why;
  // The length in the message is that of the bytes handed in, 31, not the file size of 114 passed
  // beside them.
  EXPECT_FALSE(parse_dbf_header(std::span(good).first(31), size, &why));
  EXPECT_EQ(why, "the file is shorter than a table header (31 bytes)");

  // The 0x0D 0x00 form and a longer header: records start at the header length.
  std::vector<std::uint8_t> longer = good;
  longer.insert(longer.end(), {0x00, 0x00, 0x00});
  put_u16le(longer, 8, static_cast<std::uint16_t>(longer.size()));
  h = parse_dbf_header(longer, longer.size() + 17);
  ASSERT_TRUE(h);
  // Record numbers start at 1, so record 2 lies one record length, 8 bytes, past the 100-byte
  // header.
  EXPECT_EQ(h->record_offset(2), longer.size() + 8);
}

TEST_F(DbfTest, RecordStreamCrossesBlocksAndStopsAtTheCount) {
  std::vector<NewRecord> records;
  for (int r = 1; r <= 10; ++r) records.push_back({{Value::character(std::to_string(r))}});
  create_table(dir_, "S", {{"N", 'C', 2, 0}}, records);
  File f = open_regular(dir_ / "S.DBF", "S.DBF", Access::read);
  std::vector<std::uint8_t> head(32 + 32 + 1);
  ASSERT_EQ(f.read_at(0, head), head.size());
  // The 1000 only has to be large enough for the counted records, since bytes beyond them are
  // accepted.
  DbfHeader h = *parse_dbf_header(head, 1000);
  h.record_count = 7;                       // fewer than the file holds
  // The stream starts at record 2. A block of 10 bytes has one byte too many for three 3-byte
  // records, so a record split across blocks would show up in the text read. An empty span ends
  // the loop.
  RecordStream stream(f, h, 2, 3 * 3 + 1);  // three records a block
  std::string seen;
  for (auto rec = stream.next(); !rec.empty(); rec = stream.next())
    seen += std::string(rec.begin() + 1, rec.end()) + "@" + std::to_string(stream.record_number()) +
            ",";
  EXPECT_EQ(seen, "2 @2,3 @3,4 @4,5 @5,6 @6,7 @7,");
}

// Rounds of six records in three runs of two, over ten records (2, 5 and 9
// deleted): each handed at its place with its number, the last round
// marked; a header that counts more records than the file holds ends the
// rounds where the reads came short.
TEST_F(DbfTest, KeyedRoundsHandEachRecordAtItsPlaceWithItsNumber) {
  std::vector<NewRecord> records;
  for (int r = 1; r <= 10; ++r) records.push_back({{Value::character(std::to_string(r))}});
  create_table(dir_, "R", {{"N", 'C', 2, 0}}, records);
  Bytes bytes = read_file<Bytes>(dir_ / "R.DBF");
  const std::size_t records_at = 32 + 32 + 1, length = 3;
  // The flag is the first byte of a record; record 2, for example, is marked at 65 + 3.
  for (int r : {2, 5, 9}) bytes[records_at + (r - 1) * length] = '*';
  test::write_file(dir_ / "R.DBF", bytes);
  File f = open_regular(dir_ / "R.DBF", "R.DBF", Access::read);
  DbfHeader h = *parse_dbf_header(std::span(bytes).first(records_at), bytes.size());

  struct Log final : RoundSink {
    std::vector<std::string> places;
    std::string seen;
    void begin(std::size_t n) override {
      // A place that is counted at the end but never filled would show as "-" in the log.
      places.assign(n, "-");
      seen += "[" + std::to_string(n);
    }
    void record(std::size_t task, std::span<const std::uint8_t> rec, std::uint32_t number,
                std::size_t place) override {
      // Text is stored by place and joined only in `end`, so the order in which the runs hand over
      // their records does not matter. `at` throws on a place beyond the number announced. The
      // subtraction drops the padding blank of one-digit values, so "3@2/1" reads as value 3, at
      // record number 2, from task 1.
      places.at(place) = std::string(rec.begin() + 1, rec.end() - (rec[2] == ' ')) + "@" +
                         std::to_string(number) + "/" + std::to_string(task);
    }
    void end(std::size_t n, bool last) override {
      for (std::size_t i = 0; i < n; ++i) seen += " " + places[i];
      seen += last ? "]." : "]";
    }
  };
  struct Case {
    RoundRecords which;
    std::uint32_t counted;
    std::uint64_t read;
    const char* seen;
  };
  // With deleted records left out, numbers and places close up while the runs still divide the
  // stored records. Records 1 and 2 belong to task 0 but only 1 is handed over; 3 and 4 go to task
  // 1 as numbers 2 and 3; 6 goes to task 2 as number 4. Numbering carries on into the next round,
  // where 7 becomes number 5.
  const Case kCases[] = {
      {RoundRecords::every, 10, 10,
       "[6 1@1/0 2@2/0 3@3/1 4@4/1 5@5/2 6@6/2][4 7@7/0 8@8/0 9@9/1 10@10/1]."},
      {RoundRecords::not_deleted, 10, 10, "[4 1@1/0 3@2/1 4@3/1 6@4/2][3 7@5/0 8@6/0 10@7/1]."},
      // Every record: room for the round counted, four handed.
      {RoundRecords::every, 12, 10,
       "[6 1@1/0 2@2/0 3@3/1 4@4/1 5@5/2 6@6/2][6 7@7/0 8@8/0 9@9/1 10@10/1]."},
      {RoundRecords::not_deleted, 12, 10, "[4 1@1/0 3@2/1 4@3/1 6@4/2][3 7@5/0 8@6/0 10@7/1]."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seen);
    // A count of 12 is set after parsing, because the parser would refuse a header that counts
    // more records than the file holds.
    h.record_count = c.counted;
    Log log;
    KeyedRounds rounds(f, h, c.which, 3, 7 * length, 100);
    // Room for 7 records is cut to 6, the largest multiple of the three runs.
    EXPECT_EQ(rounds.round_records(), 6u);
    // The result counts records read, deleted ones included, so it stays 10 when only 7 are handed
    // over or when 12 are counted.
    EXPECT_EQ(rounds.run(log), c.read);
    EXPECT_EQ(log.seen, c.seen);
  }
}

}  // namespace
}  // namespace zep
