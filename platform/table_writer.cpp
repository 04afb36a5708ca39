// table_writer.cpp: new tables written whole, under a temporary name
// beside the target and renamed in with an empty memo file when one is
// needed.

#include <stdexcept>

#include "platform/bytes.h"
#include "platform/dbf.h"
#include "platform/file.h"
#include "platform/table.h"
#include "platform/table_impl.h"

namespace zep {
namespace fs = std::filesystem;
using namespace table_detail;

// Builds a DBF table front to back: the constructor queues a header with a record count of zero,
// add() appends fixed-length records to the same buffer, and finish() adds the end mark, patches
// in the real count and commits the file. The buffer goes out once it holds kWriteBytes or more,
// and `written` is the offset where the next flush lands. create_table() runs the whole sequence
// for records already in memory.
struct TableWriter::Impl {
  fs::path target, memo;
  Schema schema;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> record;
  std::uint64_t written = 0;  // bytes of the file already written
  std::uint32_t count = 0;
  bool has_memo = false;
  bool finished = false;
  Temporary temporary;

  void flush() {
    temporary.file().write_at(written, buffer);
    written += buffer.size();
    buffer.clear();
  }
};

TableWriter::TableWriter(const fs::path& directory, std::string_view name,
                         const std::vector<FieldSpec>& fields)
    : impl_(std::make_unique<Impl>()) {
  Impl& w = *impl_;
  const Date d = local_today();
  w.schema = make_schema(fields);
  w.header = make_dbf_header(fields, 0, d.year, d.month, d.day);
  w.target = resolve_name(directory, with_extension(name, ".DBF"));
  const std::string shown_name = w.target.filename().string();
  for (const Field& f : w.schema) w.has_memo = w.has_memo || f.type == 'M';
  if (w.has_memo) {
    const std::string stem = w.target.stem().string();
    w.memo = resolve_name(w.target.parent_path(), stem + ".DBT");
  }
  w.temporary = Temporary(w.target, shown_name, TemporaryKind::created);
  // The last field ends the record: at offset 11 with length 8 it makes records of 19 bytes, the
  // deletion mark in byte 0 included.
  w.record.assign(w.schema.back().offset + static_cast<std::size_t>(w.schema.back().length), ' ');
  // Room for one record past the limit, so a buffer just short of kWriteBytes takes another
  // without reallocating.
  w.buffer.reserve(kWriteBytes + w.record.size());
  w.buffer.insert(w.buffer.end(), w.header.begin(), w.header.end());
}

TableWriter::~TableWriter() = default;

void TableWriter::add(const std::vector<Value>& values, bool deleted) {
  Impl& w = *impl_;
  if (values.size() > w.schema.size()) throw std::invalid_argument("more values than fields");
  // The record is reused, so the previous row must be blanked out; fields given no value stay
  // spaces.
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
  set_dbf_record_count(w.header, w.count);
  // Rewrites just the four count bytes in place, leaving `written` alone.
  w.temporary.file().write_at(kDbfRecordCountAt, std::span(w.header).subspan(kDbfRecordCountAt, 4));
  std::vector<Temporary*> group;
  // Declared outside the if because `group` points to it until the commit.
  Temporary memo;
  if (w.has_memo) {
    const std::string shown_name = w.memo.filename().string();
    memo = Temporary(w.memo, shown_name, TemporaryKind::created);
    memo.file().write_at(0, make_empty_dbt());
    group.push_back(&memo);  // the memo first: the table names it
  }
  group.push_back(&w.temporary);
  commit_replacements(group);
  w.temporary.file().reset();
  w.finished = true;
}

void create_table(const fs::path& directory, std::string_view name,
                  const std::vector<FieldSpec>& fields, const std::vector<NewRecord>& records) {
  TableWriter writer(directory, name, fields);
  for (const NewRecord& r : records) writer.add(r.values, r.deleted);
  writer.finish();
}

}  // namespace zep
