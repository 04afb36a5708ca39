// dbf.cpp: the .DBF header, record blocks and the empty .DBT.
//
// Table header, bytes 0-31:
//  offset  size  field
//     0      1   version: 0x03 plain, 0x83 with a .DBT memo file
//     1      3   date of last update: year mod 100, month, day
//     4      4   record count
//     8      2   header length = offset of record 1
//    10      2   record length = 1 (deletion flag) + sum of field lengths
//    12     20   reserved, kept as found
// Then one 32-byte descriptor per field:
//     0     11   name, NUL-padded
//    11      1   type C N L D M
//    16      1   length
//    17      1   decimals (N only)
// and the terminator 0x0D (some writers follow it with 0x00; the header
// length says where records start). Records: the deletion flag (' ' or '*')
// and the fields; 0x1A after the last one.
//
// Memo file block 0: bytes 0-3 next free block, byte 16 version 0x03.
#include "platform/dbf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/bytes.h"
#include "platform/value.h"

namespace zep {
namespace {

// The offsets down to kRecordLengthAt count from the start of the file. kNameSize, kTypeAt,
// kLengthAt and kDecimalsAt belong to one descriptor, so those offsets need the descriptor's own
// start added.
constexpr std::size_t kYearAt = 1;
constexpr std::size_t kMonthAt = 2;
constexpr std::size_t kDayAt = 3;
constexpr std::size_t kHeaderLengthAt = 8;
constexpr std::size_t kRecordLengthAt = 10;
constexpr std::size_t kDescriptorSize = 32;
constexpr std::size_t kNameSize = 11;
constexpr std::size_t kTypeAt = 11;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kDecimalsAt = 17;
constexpr std::uint8_t kTerminator = 0x0D;

constexpr std::size_t kDbtNextFreeAt = 0;
constexpr std::size_t kDbtVersionAt = 16;

// The constant false lets a bool function refuse in one return statement. parse_dbf_header ignores
// it and returns nullopt itself. A null `why` drops the reason.
bool refuse(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

// A type byte in a reason: the letter, or its number when not printable.
std::string type_shown(std::uint8_t type) {
  // A blank counts as not printable, so type 0x20 is shown as 32, while 'X' is shown as X.
  if (type > 0x20 && type < 0x7F) return std::string(1, static_cast<char>(type));
  return std::to_string(type);
}

// Field widths the decoders can rely on for the fixed-size types.
bool width_fits(char type, int length) {
  // There is no upper bound here: a width read from a file is one byte, and make_schema tests for
  // 255 itself.
  switch (type) {
    case 'C':
    case 'N':
    case 'M': return length >= 1;
    case 'L': return length == 1;
    case 'D': return length == 8;
    default: return false;
  }
}

// Needs header_length <= bytes.size(), because the bytes are indexed without a further check. On a
// refusal `fields` may hold the descriptors read so far, which the caller must discard.
bool read_descriptors(std::span<const std::uint8_t> bytes, std::size_t header_length,
                      Schema& fields, std::string* why) {
  // Byte 0 of a record is the deletion flag. Fields C 10 and N 8 therefore get the offsets 1 and
  // 11.
  std::size_t offset = 1;
  // The loop has no condition of its own: it ends at the terminator or with a refusal.
  for (std::size_t at = kDbfFixedHeader;; at += kDescriptorSize) {
    if (at >= header_length) return refuse(why, "no 0x0D terminator within the header length");
    // Tested before the room for a whole descriptor, since the terminator may be the header's last
    // byte. With one field and a header length of 65 it lies at 64, where 32 more bytes would not
    // fit.
    if (bytes[at] == kTerminator) break;
    if (at + kDescriptorSize > header_length)
      return refuse(why, "no 0x0D terminator within the header length");
    Field f;
    // The name ends at the first NUL or after 11 bytes, so a name filling the whole slot is
    // accepted on reading, though make_schema allows only 10.
    std::size_t n = 0;
    while (n < kNameSize && bytes[at + n] != 0) ++n;
    const std::string number = "field " + std::to_string(fields.size() + 1);
    if (n == 0) return refuse(why, number + " has no name");
    f.name = upper_name(std::string(reinterpret_cast<const char*>(&bytes[at]), n));
    f.type = static_cast<char>(bytes[at + kTypeAt]);
    f.length = bytes[at + kLengthAt];
    // For other types the byte is ignored, whatever it holds, and the field has 0 decimals.
    f.decimals = f.type == 'N' ? bytes[at + kDecimalsAt] : 0;
    // Comes before width_fits so that a zero width gets its own reason, even when the type is
    // unknown too.
    if (f.length == 0) return refuse(why, "field " + f.name + " has the width 0");
    if (!width_fits(f.type, f.length))
      return refuse(why, "field " + f.name + " has the type " + type_shown(bytes[at + kTypeAt]) +
                             " and the width " + std::to_string(f.length) +
                             ", which no field can have");
    // Decimals need the point and a digit before it; numbers (and their
    // index keys) could not be written in the field otherwise.
    if (f.decimals > 0 && f.decimals > f.length - 2)
      return refuse(why, "numeric field " + f.name + " has " + std::to_string(f.decimals) +
                             " decimals, more than its width " + std::to_string(f.length) +
                             " holds");
    f.offset = offset;
    offset += static_cast<std::size_t>(f.length);
    fields.push_back(std::move(f));
  }
  // Reached with no fields when the terminator stands right after the fixed part, at byte 32.
  if (fields.empty()) return refuse(why, "no fields");
  return true;
}

}  // namespace

// The value is not checked here, and 0 also stands for a part that is too short. parse_dbf_header
// refuses such lengths.
std::size_t declared_header_length(std::span<const std::uint8_t> fixed_part) {
  if (fixed_part.size() < kDbfFixedHeader) return 0;
  return get_u16le(fixed_part, kHeaderLengthAt);
}

// The order of the checks matters: each one makes the reads or the arithmetic of the next ones
// valid.
std::optional<DbfHeader> parse_dbf_header(std::span<const std::uint8_t> bytes,
                                          std::uint64_t file_size, std::string* why) {
  if (bytes.size() < kDbfFixedHeader || file_size < kDbfFixedHeader) {
    refuse(why, "the file is shorter than a table header (" +
                    std::to_string(std::min<std::uint64_t>(bytes.size(), file_size)) + " bytes)");
    return std::nullopt;
  }
  DbfHeader h;
  h.version = bytes[0];
  if (h.version != kDbfVersionPlain && h.version != kDbfVersionMemo) {
    refuse(why, "the version byte is " + std::to_string(h.version) + ", not 3 or 131");
    return std::nullopt;
  }
  h.record_count = get_u32le(bytes, kDbfRecordCountAt);
  h.header_length = get_u16le(bytes, kHeaderLengthAt);
  h.record_length = get_u16le(bytes, kRecordLengthAt);
  // The smallest header is 32 + 32 + 1 = 65 bytes.
  if (h.header_length < kDbfFixedHeader + kDescriptorSize + 1) {
    refuse(why,
           "the header length " + std::to_string(h.header_length) + " is too small for one field");
    return std::nullopt;
  }
  // `bytes` may be only the front of the file, so both sizes count. read_descriptors relies on
  // this test for its indexing.
  if (h.header_length > file_size || h.header_length > bytes.size()) {
    refuse(why, "the header length " + std::to_string(h.header_length) +
                    " is longer than the file (" + std::to_string(file_size) + " bytes)");
    return std::nullopt;
  }
  if (!read_descriptors(bytes, h.header_length, h.fields, why)) return std::nullopt;
  // Equality keeps every field inside the record. It also makes the record length at least 2, so
  // the division in the next refusal never divides by zero.
  std::size_t sum = 1;
  for (const Field& f : h.fields) sum += static_cast<std::size_t>(f.length);
  if (sum != h.record_length) {
    refuse(why, "the record length " + std::to_string(h.record_length) +
                    " does not match the fields (" + std::to_string(sum) + ")");
    return std::nullopt;
  }
  // With a header of 97 bytes, records of 19 and a count of 10 the data ends at 287. A file of 250
  // bytes is refused as holding (250 - 97) / 19 = 8 records. The 0x1A is not required.
  if (h.data_end() > file_size) {
    refuse(why, "the header counts " + std::to_string(h.record_count) +
                    " records, the file holds " +
                    std::to_string((file_size - h.header_length) / h.record_length));
    return std::nullopt;
  }
  return h;
}

void stamp_dbf_header(std::span<std::uint8_t> header, std::uint32_t record_count, int year,
                      int month, int day) {
  // The second modulo keeps negative years in 0 to 99: 2024 gives 24, and -1 gives -1, then 99.
  header[kYearAt] = static_cast<std::uint8_t>(((year % 100) + 100) % 100);
  header[kMonthAt] = static_cast<std::uint8_t>(month);
  header[kDayAt] = static_cast<std::uint8_t>(day);
  set_dbf_record_count(header, record_count);
}

void set_dbf_record_count(std::span<std::uint8_t> header, std::uint32_t record_count) {
  put_u32le(header, kDbfRecordCountAt, record_count);
}

Schema make_schema(const std::vector<FieldSpec>& fields) {
  Schema schema;
  std::size_t offset = 1;
  for (const FieldSpec& declared : fields) {
    // One of the 11 bytes stays free for the closing NUL.
    if (declared.name.empty() || declared.name.size() > kNameSize - 1)
      throw std::invalid_argument("field name must have 1 to 10 characters: " + declared.name);
    // The width is stored in one byte, so 256 would be written as 0.
    if (!width_fits(declared.type, declared.length) || declared.length > 255)
      throw std::invalid_argument("bad type or width for field " + declared.name);
    // A numeric field of width 5 takes at most 3 decimals, as in 9.999. Positive decimals on
    // another type are accepted but stored as 0 below.
    if (declared.decimals < 0 ||
        (declared.type == 'N' && declared.decimals > 0 && declared.decimals > declared.length - 2))
      throw std::invalid_argument("bad decimals for field " + declared.name);
    Field f;
    f.name = upper_name(declared.name);
    f.type = declared.type;
    f.length = declared.length;
    f.decimals = declared.type == 'N' ? declared.decimals : 0;
    f.offset = offset;
    offset += static_cast<std::size_t>(declared.length);
    schema.push_back(std::move(f));
  }
  if (schema.empty()) throw std::invalid_argument("a table needs a field");
  // `offset` has grown to the full record length, flag included, which the header stores in 16
  // bits. 257 fields of width 255 give 65536 and are refused.
  if (offset > 0xFFFF) throw std::invalid_argument("record too long");
  return schema;
}

std::vector<std::uint8_t> make_dbf_header(const std::vector<FieldSpec>& fields,
                                          std::uint32_t record_count, int year, int month,
                                          int day) {
  Schema schema = make_schema(fields);
  const std::size_t length = kDbfFixedHeader + kDescriptorSize * schema.size() + 1;
  // The zero fill supplies the NUL padding of the names and the reserved bytes.
  std::vector<std::uint8_t> h(length, 0);
  bool memo = false;
  std::size_t record_length = 1;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    const Field& f = schema[i];
    const std::size_t at = kDbfFixedHeader + i * kDescriptorSize;
    std::memcpy(&h[at], f.name.data(), f.name.size());
    h[at + kTypeAt] = static_cast<std::uint8_t>(f.type);
    h[at + kLengthAt] = static_cast<std::uint8_t>(f.length);
    h[at + kDecimalsAt] = static_cast<std::uint8_t>(f.decimals);
    memo = memo || f.type == 'M';
    record_length += static_cast<std::size_t>(f.length);
  }
  h[0] = memo ? kDbfVersionMemo : kDbfVersionPlain;
  put_u16le(h, kHeaderLengthAt, static_cast<std::uint16_t>(length));
  // make_schema has refused longer records, so this cast loses nothing.
  put_u16le(h, kRecordLengthAt, static_cast<std::uint16_t>(record_length));
  h[length - 1] = kTerminator;
  // Touches bytes 1 to 7 only, so the version set above stays.
  stamp_dbf_header(h, record_count, year, month, day);
  return h;
}

std::vector<std::uint8_t> make_dbt_header(std::uint32_t next_free_block) {
  std::vector<std::uint8_t> block(kDbtBlock, 0);
  put_u32le(block, kDbtNextFreeAt, next_free_block);
  block[kDbtVersionAt] = 0x03;
  return block;
}

// Block 0 is the header itself, so the first memo goes to block 1, at byte 512.
std::vector<std::uint8_t> make_empty_dbt() { return make_dbt_header(1); }

// Keeps references to the file and the header, so both must outlive the stream. The record length
// must not be 0, as it is a divisor here and in refill(). A first record of 0 means 1.
RecordStream::RecordStream(const File& file, const DbfHeader& header, std::uint32_t first_record,
                           std::size_t block_bytes)
    : file_(file), header_(header), next_record_(first_record == 0 ? 1 : first_record) {
  // No bigger than the records there are: a small table's stream would
  // otherwise pay for megabytes of fresh memory it never reads into.
  const std::uint64_t records =
      header.record_count >= next_record_ ? header.record_count - next_record_ + 1 : 0;
  std::size_t per_block = block_bytes / header.record_length;
  per_block = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, records));
  // A record longer than block_bytes, or a stream with nothing left, still gets room for one
  // record. With an empty block refill() could never read anything.
  if (per_block == 0) per_block = 1;
  block_.resize(per_block * header.record_length);
}

// Reads on from next_record_, not from where the last read ended, so a short read skips no record.
bool RecordStream::refill() {
  if (next_record_ > header_.record_count) return false;
  const std::uint64_t left = std::uint64_t(header_.record_count) - next_record_ + 1;
  const std::size_t per_block = block_.size() / header_.record_length;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, per_block));
  const std::size_t got = file_.read_at(header_.record_offset(next_record_),
                                        std::span(block_.data(), want * header_.record_length));
  // The division drops a partial record: 40 bytes of 19-byte records give 2.
  in_block_ = got / header_.record_length;  // a file cut short since the open ends the stream
  at_ = 0;
  return in_block_ > 0;
}

std::span<const std::uint8_t> RecordStream::next() {
  // Both counters start at 0, so the first call fills the block. After a failed refill they are
  // equal again, and a later call tries once more.
  if (at_ == in_block_ && !refill()) return {};
  // Set only when a record is returned: record_number() is 0 before the first one and keeps the
  // last number after the end.
  current_ = next_record_++;
  return std::span<const std::uint8_t>(block_.data() + (at_++) * header_.record_length,
                                       header_.record_length);
}

}  // namespace zep
