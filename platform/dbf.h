// dbf.h: the table file layer under the work area: decoding and checking a
// .DBF header, building a new one, reading records in blocks and writing
// them back, and the empty .DBT of a new table with memo fields. Layout of
// the header: the table at the top of dbf.cpp.
//
// A file that is not a valid table (short header, a header or record length
// that contradicts the descriptors or the file size, a field of zero width or
// unknown type, no 0x0D terminator, a record count larger than the records
// present) is refused as a whole: the work area reports it as "open error"
// with the file name and error number 0, and no byte of any file changes. A
// record count smaller than the data is accepted: the count is the authority.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/file.h"
#include "platform/schema.h"

namespace zep {

constexpr std::uint8_t kDbfVersionPlain = 0x03;
constexpr std::uint8_t kDbfVersionMemo = 0x83;
constexpr std::uint8_t kDbfEndOfFile = 0x1A;
constexpr std::size_t kDbfFixedHeader = 32;

// A decoded, checked table header.
struct DbfHeader {
  std::uint8_t version = kDbfVersionPlain;
  std::uint32_t record_count = 0;
  std::size_t header_length = 0;  // offset of record 1
  std::size_t record_length = 0;  // deletion flag + the fields
  Schema fields;

  std::uint64_t record_offset(std::uint64_t record_number) const {
    return header_length + (record_number - 1) * record_length;
  }
  // Where the 1Ah goes: just after the last counted record.
  std::uint64_t data_end() const {
    return header_length + std::uint64_t(record_count) * record_length;
  }
};

// Decodes and checks a header; `bytes` holds at least header_length bytes of
// the file (or all of it, if shorter), `file_size` is the whole file's size.
// Returns nothing and sets `why` for a file that is not a valid table.
std::optional<DbfHeader> parse_dbf_header(std::span<const std::uint8_t> bytes,
                                          std::uint64_t file_size, std::string* why = nullptr);

// The header length a file declares at offset 8 (needs 32 bytes), so the
// caller knows how much to read before parse_dbf_header.
std::size_t declared_header_length(std::span<const std::uint8_t> fixed_part);

// Where the record count lies in a header: 4 bytes, little-endian.
inline constexpr std::size_t kDbfRecordCountAt = 4;
// Sets the record count alone in a header's first 8 bytes.
void set_dbf_record_count(std::span<std::uint8_t> header, std::uint32_t record_count);

// Sets the record count and the date of last update (year stored mod 100)
// in a header's first 8 bytes, leaving every other byte alone.
void stamp_dbf_header(std::span<std::uint8_t> header, std::uint32_t record_count, int year,
                      int month, int day);

// A new table's header: version 0x03 (0x83 with a memo field), 32 + 32n + 1
// bytes ending in 0x0D. A declaration the format cannot hold (a name of 0 or
// more than 10 characters, an unknown type, a bad width) throws
// std::invalid_argument: the field lists are fixed in the programs.
std::vector<std::uint8_t> make_dbf_header(const std::vector<FieldSpec>& fields,
                                          std::uint32_t record_count, int year, int month, int day);
// The fields of a header made by make_dbf_header, with their offsets.
Schema make_schema(const std::vector<FieldSpec>& fields);

// Memo files are 512-byte blocks; a memo starts at its block and ends
// with 1Ah 1Ah.
inline constexpr std::size_t kDbtBlock = 512;
// The first block of a memo file: the next free block (where the file
// ends) at offset 0, version byte 3 at offset 16.
std::vector<std::uint8_t> make_dbt_header(std::uint32_t next_free_block);
// The first block of an empty memo file: next free block 1.
std::vector<std::uint8_t> make_empty_dbt();

// Streams the records of a table front to back in large blocks (one read
// per block, no call per record).
class RecordStream {
 public:
  RecordStream(const File& file, const DbfHeader& header, std::uint32_t first_record = 1,
               std::size_t block_bytes = 4u << 20);
  // The next record's bytes, or an empty span after the last one. The span
  // stays valid until the next call.
  std::span<const std::uint8_t> next();
  std::uint32_t record_number() const { return current_; }  // of the record just returned

 private:
  bool refill();

  const File& file_;
  const DbfHeader& header_;
  std::vector<std::uint8_t> block_;
  std::size_t in_block_ = 0;  // records in the block
  std::size_t at_ = 0;        // next record in the block
  std::uint32_t next_record_;
  std::uint32_t current_ = 0;
};

}  // namespace zep
