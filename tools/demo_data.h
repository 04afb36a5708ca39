// demo_data.h: sample tables of the catalogue for trying the programs out,
// and for tests and benchmarks. Deterministic: the same scale and date give
// the same bytes. Row counts of the three big tables are parameters, so the
// same code makes a small demo and an office-sized data set, streamed
// through TableWriter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program.h"
#include "platform/schema.h"

namespace zep {

struct DemoScale {
  long postcodes = 300;
  long prospects = 200;
  long vehicle_descriptions = 150;
  // One prospect in `deleted_every` is marked deleted (about 5%).
  long deleted_every = 20;
};

// "demo" (the default, tens to hundreds of records), "office" (1.8 million
// postcodes, a million prospects, 60,000 vehicle descriptions) or "max"
// (office, but as many prospects as a 2 GB table holds, about 7.6 million);
// nullopt for any other name.
std::optional<DemoScale> demo_scale(std::string_view name);

// The field structure the demo gives a catalogue table (upper-case name);
// empty for a name outside the catalogue.
std::vector<FieldSpec> demo_fields(std::string_view table);

// Writes one catalogue table (and for PROSPECT its memo file), replacing a
// table of that name. `today` places the insurers' next rate-change dates.
void write_demo_table(const std::filesystem::path& directory, std::string_view table,
                      const DemoScale& scale, const Date& today);

// Removes every .NTX file of the directory (any case).
void remove_index_files(const std::filesystem::path& directory);

// The names of the table, memo and index files (.DBF, .DBT, .NTX in any
// case) the directory holds, sorted; empty when there is no such directory.
std::vector<std::string> data_files_in(const std::filesystem::path& directory);

// Removes the files of the catalogue's names (its tables, their memo files
// and its index files), matched in any case, and nothing else. An index
// name that is a link stays, for the index build to judge.
void remove_catalogue_files(const std::filesystem::path& directory);

// Builds the nineteen index files of the catalogue through the table engine,
// without packing. Throws the engine's Failure.
void build_demo_indexes(const std::filesystem::path& directory);

// All of it: creates the directory, removes the catalogue's files (any
// case), writes the fourteen tables and builds their indexes. Other files of
// the directory are left alone; zepdemo refuses a directory that holds data
// files unless told to replace them.
void make_demo_data(const std::filesystem::path& directory, const DemoScale& scale,
                    const Date& today);

}  // namespace zep
