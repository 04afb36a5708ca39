// The demo data maker: the same input gives the same files, and the tables
// have the shapes the programs and their tests count on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/table.h"
#include "reindex/catalogue.h"
#include "tests/support/files.h"
#include "tools/demo_data.h"

namespace zep {
namespace {

namespace fs = std::filesystem;

constexpr Date kToday{2026, 11, 20};

// The demo data goes into a directory not made yet.
class DemoTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch_{"zep-demo"};
  const fs::path dir_ = scratch_ / "demo";
};

using test::read_file;
using test::write_file;

TEST_F(DemoTest, SameScaleAndDateGiveTheSameFiles) {
  make_demo_data(dir_ / "a", DemoScale{}, kToday);
  // Old files of the demo's names go, in any case; everything is written afresh.
  fs::create_directories(dir_ / "b");
  write_file(dir_ / "b" / "zepctrl.ntx", "stale");
  write_file(dir_ / "b" / "Prospect.Dbf", "stale");
  make_demo_data(dir_ / "b", DemoScale{}, kToday);

  EXPECT_FALSE(fs::exists(dir_ / "b" / "zepctrl.ntx"));
  EXPECT_FALSE(fs::exists(dir_ / "b" / "Prospect.Dbf"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "a")) {
    const std::string name = entry.path().filename().string();
    names.insert(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(entry.path()), read_file(dir_ / "b" / name));
  }
  // 14 tables, the prospect memo file, 19 index files.
  EXPECT_EQ(names.size(), 34u);
  for (const auto& entry : fs::directory_iterator(dir_ / "b"))
    EXPECT_TRUE(names.count(entry.path().filename().string())) << entry.path();
}

TEST_F(DemoTest, TablesHaveTheShapesTheProgramsUse) {
  make_demo_data(dir_, DemoScale{}, kToday);
  Variables vars;
  Table table(vars, dir_);

  // The control table in company-number order: inactive at both ends, some
  // rate changes due next month.
  table.use("ZEPCTRL");
  table.set_index("ZEPCTRL");
  EXPECT_FALSE(table.get("ACTIVE").logical);
  table.go_bottom();
  EXPECT_FALSE(table.get("ACTIVE").logical);
  int next_month = 0, active = 0;
  for (table.go_top(); !table.eof(); table.skip()) {
    active += table.get("ACTIVE").logical;
    next_month += table.get("NEXTDATE").text.substr(0, 6) == "202612";
  }
  EXPECT_GT(active, 10);
  EXPECT_GT(next_month, 2);

  table.use("VOLEXCES");
  std::vector<double> levels;
  for (; !table.eof(); table.skip()) levels.push_back(table.get("VOL_XS").number);
  EXPECT_EQ(levels, (std::vector<double>{0, 50, 100}));

  // About one prospect in twenty marked deleted, some with memos.
  table.use("PROSPECT");
  long deleted = 0, memos = 0;
  for (; !table.eof(); table.skip()) {
    deleted += table.deleted();
    memos += table.get("PROS_NOTE").text != std::string(10, ' ');
  }
  EXPECT_EQ(table.record_count(), DemoScale{}.prospects);
  EXPECT_EQ(deleted, DemoScale{}.prospects / 20);
  EXPECT_GT(memos, 0);
  for (const CatalogueEntry& entry : kCatalogue) {
    SCOPED_TRACE(std::string(entry.table));
    table.use(entry.table);
    EXPECT_GT(table.record_count(), 0);
  }
}

// zepdemo's guard: which files make a directory one that holds data, and
// which files a forced run replaces.
TEST_F(DemoTest, DataFilesAreFoundInAnyCaseAndOnlyTheCatalogueNamesAreReplaced) {
  EXPECT_TRUE(data_files_in(dir_).empty());  // no directory yet
  fs::create_directories(dir_ / "sub.dbf");  // a directory is not a data file
  for (const char* name :
       {"notes.txt", "EXTRA.NTX", "old.Dbt", "zepctrl.dbf", "JOB.ntx", "dbf", "PROSPECT.DBF.bak"})
    write_file(dir_ / name, "keep");
  EXPECT_EQ(data_files_in(dir_),
            (std::vector<std::string>{"EXTRA.NTX", "JOB.ntx", "old.Dbt", "zepctrl.dbf"}));

  remove_catalogue_files(dir_);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "EXTRA.NTX", "old.Dbt", "dbf",
                                         "PROSPECT.DBF.bak", "sub.dbf"}));

  make_demo_data(dir_, DemoScale{}, kToday);
  EXPECT_EQ(read_file(dir_ / "EXTRA.NTX"), "keep");
  EXPECT_EQ(data_files_in(dir_).size(), 34u + 2u);  // the demo's files, EXTRA.NTX and old.Dbt
}

}  // namespace
}  // namespace zep
