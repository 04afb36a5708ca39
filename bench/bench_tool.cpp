// bench_tool: helpers of bench/run, so the reindex can be measured beside
// other ways of doing the same work on the same rows.
//
//   bench_tool keys DIR OUT   one file OUT/NAME.keys per catalogue index: the
//                             key bytes of every record, as the engine builds
//                             them, then the record number in 10 digits, one
//                             line each (so a byte-order sort of the lines is
//                             the index order)
//   bench_tool sql DIR OUT    OUT/TABLE.csv per table, OUT/load.sql (tables
//                             and imports) and OUT/index.sql (the nineteen
//                             indexes as SQL)
//   bench_tool pack DIR       packs PROSPECT, nothing else
//
// PROSPECT is exported as the reindex sees it after its pack: live records
// only, numbered in order. DIR itself is only read (except by pack).
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expr.h"
#include "platform/failure.h"
#include "platform/table.h"
#include "reindex/catalogue.h"

namespace {

namespace fs = std::filesystem;

// The catalogue's key expressions in SQL over the same columns: a join of
// whole fixed-width fields is the list of those columns (same order),
// descend() is DESC.
const std::map<std::string_view, std::string_view> kSqlKeys = {
    {"VOLEXCES", "\"vol_xs\""},
    {"OUTMSG", "\"msgnum\""},
    {"WEIGHTS", "\"gvweight\""},
    {"CAPACITY", "\"ccweight\""},
    {"VALUE", "\"vehvalue\""},
    {"PREFIX", "\"prefix\", \"suffix\""},
    {"JOB", "\"job_num\""},
    {"VEHICLE", "\"veh_num\""},
    {"CONV", "\"dvlc_code\""},
    {"ZEPMSG", "\"msgno\""},
    {"ZEPCTRL", "\"cvcoy\""},
    {"ZEPALPHA", "\"cvname\""},
    {"VEHDESC", "\"manufact\", \"model\", \"desc\""},
    {"REGYEAR", "\"regno\", \"year\" DESC"},
    {"PROSPECT", "\"pros_no\" DESC, \"pros_type\""},
    {"PROS_NO", "\"pros_no\""},
    {"PROSNAME", "\"pros_type\", upper(substr(\"pros_det\", 228, 12)), \"pros_no\" DESC"},
    {"PROSCOMP", "\"pros_type\", upper(substr(\"pros_det\", 3, 30)), \"pros_no\" DESC"},
    {"ZEPHELP", "\"helpfield\""},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct File {
  explicit File(const fs::path& path) : f(std::fopen(path.c_str(), "wb")) {
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  }
  ~File() {
    if (f) std::fclose(f);
  }
  void close() {
    if (std::fclose(f) != 0) throw std::runtime_error("write failed");
    f = nullptr;
  }
  std::FILE* f;
};

// Calls `each(record, record_number)` for every record the reindex indexes.
template <typename Each>
void for_each_record(zep::Table& table, const zep::CatalogueEntry& entry, Each&& each) {
  std::uint32_t number = 0;
  for (table.go_top(); !table.eof(); table.skip(1)) {
    if (entry.packed && table.deleted()) continue;
    each(table.record(), entry.packed ? ++number : static_cast<std::uint32_t>(table.recno()));
  }
}

void write_keys(const fs::path& dir, const fs::path& out) {
  fs::create_directories(out);
  zep::Variables vars;
  zep::Table table(vars, dir);
  for (const zep::CatalogueEntry& entry : zep::kCatalogue) {
    table.use(entry.table);
    for (const zep::IndexFile& index : entry.indexes()) {
      const zep::Expression key = zep::Expression::compile(index.key, table.schema(), vars);
      std::vector<std::uint8_t> line(key.key_size() + 11);
      File file(out / (std::string(index.name) + ".keys"));
      for_each_record(table, entry,
                      [&](std::span<const std::uint8_t> record, std::uint32_t number) {
                        key.key(record, line.data());
                        std::snprintf(reinterpret_cast<char*>(line.data() + key.key_size()), 12,
                                      "%010u", number);
                        line.back() = '\n';
                        std::fwrite(line.data(), 1, line.size(), file.f);
                      });
      file.close();
    }
  }
}

void write_csv_value(std::FILE* f, const zep::Field& field, std::span<const std::uint8_t> record) {
  const zep::Value v = zep::decode_field(field, record);
  if (field.type == 'N') {
    std::fprintf(f, "%.*f", field.decimals, v.number);
    return;
  }
  std::string text = field.type == 'L' ? std::string(v.logical ? "T" : "F") : v.text;
  std::fputc('"', f);
  for (char c : text) {
    if (c == '"') std::fputc('"', f);
    std::fputc(c, f);
  }
  std::fputc('"', f);
}

void write_sql(const fs::path& dir, const fs::path& out) {
  fs::create_directories(out);
  zep::Variables vars;
  zep::Table table(vars, dir);
  File load(out / "load.sql");
  File indexes(out / "index.sql");
  std::fprintf(load.f, "PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n");
  for (const zep::CatalogueEntry& entry : zep::kCatalogue) {
    table.use(entry.table);
    const std::string name = lower(entry.table);
    std::fprintf(load.f, "CREATE TABLE \"%s\" (", name.c_str());
    const zep::Schema& fields = table.schema();
    for (std::size_t i = 0; i < fields.size(); ++i)
      std::fprintf(load.f, "%s\"%s\" %s", i ? ", " : "", lower(fields[i].name).c_str(),
                   fields[i].type == 'N' ? "REAL" : "TEXT");
    std::fprintf(load.f, ");\n.import --csv '%s.csv' \"%s\"\n", name.c_str(), name.c_str());
    File csv(out / (name + ".csv"));
    for_each_record(table, entry, [&](std::span<const std::uint8_t> record, std::uint32_t) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) std::fputc(',', csv.f);
        write_csv_value(csv.f, fields[i], record);
      }
      std::fputc('\n', csv.f);
    });
    csv.close();
    for (const zep::IndexFile& index : entry.indexes()) {
      auto sql = kSqlKeys.find(index.name);
      if (sql == kSqlKeys.end())
        throw std::runtime_error("no SQL for index " + std::string(index.name));
      std::fprintf(indexes.f, "CREATE INDEX \"%s_ix\" ON \"%s\" (%.*s);\n",
                   lower(index.name).c_str(), name.c_str(), static_cast<int>(sql->second.size()),
                   sql->second.data());
    }
  }
  load.close();
  indexes.close();
}

void pack(const fs::path& dir) {
  zep::Variables vars;
  zep::Table table(vars, dir);
  table.use("PROSPECT");
  if (!table.is_open()) throw std::runtime_error("PROSPECT not opened");
  table.pack();
  table.close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "keys" && argc == 4) write_keys(argv[2], argv[3]);
    else if (mode == "sql" && argc == 4) write_sql(argv[2], argv[3]);
    else if (mode == "pack" && argc == 3) pack(argv[2]);
    else {
      std::fprintf(stderr, "usage: bench_tool keys DIR OUT | sql DIR OUT | pack DIR\n");
      return 2;
    }
  } catch (const zep::Failure& f) {
    std::fprintf(stderr, "bench_tool: %s %s (%d)\n", f.text.c_str(), f.file.c_str(), f.os_error);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
