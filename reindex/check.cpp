// check.cpp: zepindex --check, the report of the check of the tables and
// their indexes.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/check.h"
#include "platform/options.h"
#include "reindex/catalogue.h"
#include "reindex/zepindex.h"

namespace zep {

// Goes through the catalogue reading only: a line per finding on standard
// output as it is made, then the summary. Every table is checked whatever
// the one before showed.
int check_catalogue() {
  std::size_t tables = 0, indexes = 0, needing = 0, all_indexes = 0;
  std::vector<std::string> held, damaged, rebuild;
  std::string deleted = "not known";
  bool any = false;
  for (const CatalogueEntry& entry : kCatalogue) {
    all_indexes += entry.indexes().size();
    CheckedTable table{std::string(entry.table), {}};
    for (const IndexFile& index : entry.indexes())
      table.indexes.push_back({std::string(index.name), std::string(index.key)});
    const TableCheck c = check_table(".", table, [&](const Finding& f) {
      any = true;
      std::printf("%s: %s\n", f.file.c_str(), f.text.c_str());
    });
    if (c.state == TableState::sound) ++tables;
    if (c.state == TableState::held) held.push_back(c.file);
    if (c.state == TableState::damaged || c.state == TableState::missing ||
        (c.state == TableState::sound && c.findings))
      damaged.push_back(c.file);
    indexes += c.indexes_checked;
    needing += c.needs_rebuild.size();
    if (entry.packed && c.state == TableState::sound) deleted = grouped(c.deleted);
    if (!flush_standard_output("zepindex")) return 1;
  }
  std::printf(
      "checked %zu of %zu tables and %zu of %zu indexes: %zu %s a rebuild; held: %s; damaged or "
      "missing: %s; deleted prospects a pack would remove: %s\n",
      tables, kCatalogue.size(), indexes, all_indexes, needing,
      needing == 1 ? "index needs" : "indexes need", listed(held).c_str(), listed(damaged).c_str(),
      deleted.c_str());
  if (!flush_standard_output("zepindex")) return 1;
  return any ? 1 : 0;
}

}  // namespace zep
