// catalogue.cpp: the catalogue of tables and index files.
#include "reindex/catalogue.h"

namespace zep {

// Labels keep their trailing blanks so that each fully overwrites the one
// before it on the progress screen.
const std::array<CatalogueEntry, 14> kCatalogue = {{
    {"VOLEXCES.DBF", "VOLEXCES", false, {{{"VOLEXCES", "vol_xs"}}}, 1},
    {"OUTMSG.DBF  ", "OUTMSG", false, {{{"OUTMSG", "msgnum"}}}, 1},
    {"WEIGHTS.DBF ", "WEIGHTS", false, {{{"WEIGHTS", "gvweight"}, {"CAPACITY", "ccweight"}}}, 2},
    {"VALUE.DBF   ", "VALUE", false, {{{"VALUE", "vehvalue"}}}, 1},
    {"POSTCODE.DBF", "POSTCODE", false, {{{"PREFIX", "prefix+suffix"}}}, 1},
    {"JOB.DBF     ", "JOB", false, {{{"JOB", "job_num"}}}, 1},
    {"VEHICLE.DBF ", "VEHICLE", false, {{{"VEHICLE", "veh_num"}}}, 1},
    {"CONV.DBF    ", "CONV", false, {{{"CONV", "dvlc_code"}}}, 1},
    {"ZEPMSG.DBF  ", "ZEPMSG", false, {{{"ZEPMSG", "msgno"}}}, 1},
    {"ZEPCTRL.DBF ", "ZEPCTRL", false, {{{"ZEPCTRL", "cvcoy"}, {"ZEPALPHA", "cvname"}}}, 2},
    {"VEHDESC.DBF ", "VEHDESC", false, {{{"VEHDESC", "manufact+model+desc"}}}, 1},
    {"REGYEAR.DBF ", "REGYEAR", false, {{{"REGYEAR", "regno+descend(year)"}}}, 1},
    {"PROSPECT.DBF",
     "PROSPECT",
     true,
     {{{"PROSPECT", "descend(pros_no)+pros_type"},
       {"PROS_NO", "pros_no"},
       {"PROSNAME", "pros_type+upper(substr(pros_det,228,12))+descend(pros_no)"},
       {"PROSCOMP", "pros_type+upper(substr(pros_det,3,30))+descend(pros_no)"}}},
     4},
    {"ZEPHELP.DBF ", "ZEPHELP", false, {{{"ZEPHELP", "helpfield"}}}, 1},
}};

// Walks the catalogue in its own order and puts each table's .DBF directly before its index files,
// so the list begins VOLEXCES.DBF, VOLEXCES.NTX, OUTMSG.DBF, OUTMSG.NTX. An index need not share
// its table's name: POSTCODE gives POSTCODE.DBF and PREFIX.NTX.
std::vector<std::string> catalogue_files() {
  std::vector<std::string> files;
  for (const CatalogueEntry& entry : kCatalogue) {
    // Built from the table name because the label carries padding: "JOB.DBF     " would not be a
    // usable file name.
    files.push_back(std::string(entry.table) + ".DBF");
    // Going through indexes() stops at index_count; the unused slots of the four would each add a
    // bare ".NTX".
    for (const IndexFile& index : entry.indexes())
      files.push_back(std::string(index.name) + ".NTX");
  }
  return files;
}

// The match is exact: "JOB" is found, "job" and "JOB.DBF" are not. The pointer leads into
// kCatalogue itself, so it stays valid and must not be freed.
const CatalogueEntry* find_catalogue_entry(std::string_view table) {
  for (const CatalogueEntry& entry : kCatalogue)
    if (entry.table == table) return &entry;
  return nullptr;
}

}  // namespace zep
