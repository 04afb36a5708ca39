// catalogue.h: the tables of the quotation system and their index files, in
// the order the reindex program processes them. Also the data model the demo
// data maker and the setup program build on.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zep {

struct IndexFile {
  std::string_view name;  // file name without ".NTX"
  std::string_view key;   // key expression, as stored in the index header
};

struct CatalogueEntry {
  std::string_view label;  // 12 characters shown while the table is processed
  std::string_view table;  // file name without ".DBF"
  bool packed;             // deleted records removed before indexing
  std::array<IndexFile, 4> index_files;
  std::size_t index_count;

  std::span<const IndexFile> indexes() const { return {index_files.data(), index_count}; }
};

// Fourteen tables, nineteen index files, in processing order; within a table
// the index files in build order.
extern const std::array<CatalogueEntry, 14> kCatalogue;

// Every table and index file of the catalogue, extensions added
// ("VOLEXCES.DBF", "VOLEXCES.NTX", ...): no index may be written through one
// of them but its own.
std::vector<std::string> catalogue_files();

// The entry of a table (name in upper case), or null.
const CatalogueEntry* find_catalogue_entry(std::string_view table);

}  // namespace zep
