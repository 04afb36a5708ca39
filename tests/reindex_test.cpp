// The reindex program on demo tables in a temporary directory: what it builds,
// what it shows, and how it ends when a table is missing, held or wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/expr.h"
#include "platform/headless.h"
#include "platform/ntx.h"
#include "platform/program.h"
#include "platform/table.h"
#include "reindex/catalogue.h"
#include "reindex/zepindex.h"
#include "tests/support/files.h"
#include "tests/support/frames.h"
#include "tests/support/ntx_check.h"
#include "tests/support/table_holder.h"
#include "tools/demo_data.h"

namespace zep {
namespace {

namespace fs = std::filesystem;

constexpr Date kToday{2026, 6, 15};
// Enough prospects for a three-level tree on the widest key.
constexpr DemoScale kScale{300, 1000, 150, 20};

using test::grid_attr;
using test::grid_text;
using test::read_file;
using test::RecordingBackend;
using test::source_line;

void expect_index_lists_table(const fs::path& dir, const CatalogueEntry& table,
                              const IndexFile& index) {
  SCOPED_TRACE(std::string(index.name));
  const fs::path path = resolve_name(dir, std::string(index.name) + ".NTX");
  ASSERT_TRUE(fs::exists(path));
  NtxReader reader(path, std::string(index.name) + ".NTX");
  EXPECT_EQ(reader.header().key_expression, index.key);
  const std::vector<test::NtxEntry> entries = test::table_entries(dir, table.table, index.key);
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(test::index_lists(path, entries));
}

struct Records {
  std::vector<std::string> live;
  long deleted = 0;
};

Records read_records(const fs::path& dir, std::string_view table) {
  Variables vars;
  Table t(vars, dir);
  t.use(table);
  Records records;
  for (long r = 1; r <= t.record_count(); ++r) {
    t.go_to(r);
    if (t.deleted()) ++records.deleted;
    else records.live.emplace_back(t.record().begin(), t.record().end());
  }
  return records;
}

class ReindexTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    reset_trace();
    make_demo_data(dir_, kScale, kToday);
    remove_index_files(dir_);
  }
  int run(Backend& backend) {
    return run_program("ZEPINDEX", ZEPINDEX, backend, dir_, [] { return kToday; });
  }
  bool has_index(std::string_view name) const {
    return fs::exists(resolve_name(dir_, std::string(name) + ".NTX"));
  }
};

TEST_F(ReindexTest, BuildsAllNineteenIndexesInKeyOrderAndPacksProspect) {
  // An index file that exists is replaced whatever it held.
  test::write_file(dir_ / "OUTMSG.NTX", "not an index at all");
  const Records before = read_records(dir_, "PROSPECT");
  ASSERT_GT(before.deleted, 0);
  const std::string memo_before = read_file(resolve_name(dir_, "PROSPECT.DBT"));

  HeadlessBackend backend;
  ASSERT_EQ(run(backend), 0);

  int index_files = 0;
  for (const CatalogueEntry& table : kCatalogue)
    for (const IndexFile& index : table.indexes()) {
      expect_index_lists_table(dir_, table, index);
      ++index_files;
    }
  EXPECT_EQ(index_files, 19);

  // The pack keeps the live records, their order and their memo block
  // numbers byte for byte, and leaves the memo file alone.
  const Records after = read_records(dir_, "PROSPECT");
  EXPECT_EQ(after.deleted, 0);
  EXPECT_EQ(after.live, before.live);
  EXPECT_EQ(read_file(resolve_name(dir_, "PROSPECT.DBT")), memo_before);
}

TEST_F(ReindexTest, ShowsProgressBoxAndRestoresTheScreen) {
  RecordingBackend backend;
  Session session(backend, dir_);
  session.today = [] { return kToday; };
  session.screen.say(3, 5, "what was there before");
  session.screen.say(17, 40, "under the shadow");
  const Grid before = session.screen.save();
  const std::size_t first_frame = backend.frames().size();

  ZEPINDEX(session);
  session.table.close_all();

  // For each label the last frame that shows it, in catalogue order.
  std::vector<std::size_t> label_frames;
  for (const CatalogueEntry& table : kCatalogue) {
    SCOPED_TRACE(std::string(table.label));
    ASSERT_EQ(table.label.size(), 12u);
    std::size_t found = 0;
    for (std::size_t f = first_frame; f < backend.frames().size(); ++f)
      if (grid_text(backend.frames()[f], 14, 34, 12) == table.label) found = f;
    ASSERT_NE(found, 0u);
    if (!label_frames.empty()) {
      EXPECT_GT(found, label_frames.back());
    }
    label_frames.push_back(found);
  }

  // After the longest label a shorter one leaves no remainder.
  const Grid& frame = backend.frames()[label_frames.back()];
  EXPECT_EQ(grid_text(frame, 14, 34, 13), "ZEPHELP.DBF  ");
  EXPECT_EQ(grid_text(frame, 12, 26, 28), "Indexing files...Please Wait");
  EXPECT_EQ(grid_text(frame, 10, 10, 1), "╔");
  EXPECT_EQ(grid_text(frame, 16, 70, 1), "╝");
  EXPECT_EQ(grid_text(frame, 13, 11, 59), std::string(59, ' '));

  struct AttrCase {
    int row, col;
    std::uint8_t attr;
    const char* what;
  };
  const AttrCase kAttrs[] = {
      {0, 0, 0x1F, "cleared screen, bright white on blue"},
      {24, 79, 0x1F, "cleared screen, last cell"},
      {10, 10, 0x5F, "frame, bright white on magenta"},
      {13, 40, 0x5F, "interior"},
      {14, 34, 0x5F, "label"},
      {11, 71, 0x08, "right shadow top"},
      {17, 72, 0x08, "shadow corner"},
      {17, 12, 0x08, "bottom shadow start"},
      {17, 11, 0x1F, "left of the bottom shadow"},
      {10, 71, 0x1F, "right of the top row"},
  };
  for (const AttrCase& c : kAttrs) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(grid_attr(frame, c.row, c.col), c.attr);
  }
  // The shadow keeps the characters beneath it (here the cleared blanks).
  EXPECT_EQ(grid_text(frame, 17, 40, 16), std::string(16, ' '));

  EXPECT_TRUE(session.screen.grid() == before);
}

TEST_F(ReindexTest, MissingTableAsksRetry) {
  struct RetryCase {
    char answer;
    int status;
    bool outmsg_indexed;
  };
  const RetryCase kCases[] = {{'N', 1, false}, {'y', 0, true}};
  const fs::path saved = dir_ / "OUTMSG.saved";
  fs::rename(dir_ / "OUTMSG.DBF", saved);

  for (const RetryCase& c : kCases) {
    SCOPED_TRACE(c.answer);
    remove_index_files(dir_);
    reset_trace();
    HeadlessBackend backend;
    std::string row0, prompt;
    backend.on_key_wait = [&](const Grid& grid) {
      row0 = grid_text(grid, 0, 0, 64);
      prompt = grid_text(grid, 0, 65, 12);
      // Y must find the table there on the second try.
      if (c.answer == 'y')
        fs::copy_file(saved, dir_ / "OUTMSG.DBF", fs::copy_options::overwrite_existing);
    };
    backend.push(Key::character(static_cast<std::uint8_t>(c.answer)));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(backend), c.status);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(std::regex_search(
        row0, std::regex("^Proc ZEPINDEX line [1-9][0-9]*, open error OUTMSG\\.DBF \\(2\\) *$")))
        << row0;
    EXPECT_EQ(prompt, "Retry? (Y/N)");
    EXPECT_TRUE(has_index("VOLEXCES"));  // work before the failure stays done
    EXPECT_EQ(has_index("OUTMSG"), c.outmsg_indexed);
    EXPECT_EQ(has_index("ZEPHELP"), c.outmsg_indexed);
    if (c.status == 1) {
      EXPECT_NE(err.find("open error OUTMSG.DBF (2)"), std::string::npos) << err;
    }
  }
}

// Alt-C at the Retry prompt pauses like at any key wait: its report names the
// failing open, Y comes back to the Retry prompt, another key ends the run.
TEST_F(ReindexTest, AltCAtTheRetryPromptPauses) {
  struct Case {
    char answer;  // to the pause
    int status;
  };
  const fs::path saved = dir_ / "OUTMSG.saved";
  fs::rename(dir_ / "OUTMSG.DBF", saved);
  for (const Case c : {Case{'t', 0}, Case{'x', 1}}) {
    SCOPED_TRACE(c.answer);
    remove_index_files(dir_);
    reset_trace();
    HeadlessBackend backend;
    std::vector<std::string> rows0;
    // Keys typed at the prompts (typed earlier, the run's first open would
    // take the Alt-C).
    backend.on_key_wait = [&](const Grid& grid) {
      rows0.push_back(grid_text(grid, 0, 0, 80));
      if (rows0.size() == 1) {
        backend.push(KeyCode::alt_c);
        backend.push(Key::character(static_cast<std::uint8_t>(c.answer)));
      }
      if (rows0.size() == 3) {  // back at the Retry prompt: put the table back, answer Y
        fs::copy_file(saved, dir_ / "OUTMSG.DBF", fs::copy_options::overwrite_existing);
        backend.type("Y");
      }
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(backend), c.status);
    const std::string err = ::testing::internal::GetCapturedStderr();
    fs::remove(dir_ / "OUTMSG.DBF");

    ASSERT_GE(rows0.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rows0[0], m,
                                  std::regex("^Proc ZEPINDEX line ([1-9][0-9]*), open error "
                                             "OUTMSG\\.DBF \\(2\\) +Retry\\? \\(Y/N\\)   $")))
        << rows0[0];
    const std::string paused = "proc ZEPINDEX line " + m[1].str() + ", paused...";
    EXPECT_EQ(rows0[1],
              paused + std::string(61 - paused.size(), ' ') + "  Continue? " + std::string(7, ' '));
    if (c.status == 0) {
      ASSERT_EQ(rows0.size(), 3u);
      EXPECT_EQ(rows0[2], rows0[0]);  // the Retry prompt again, then Y
      EXPECT_TRUE(has_index("ZEPHELP"));
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(rows0.size(), 2u);
      EXPECT_TRUE(has_index("VOLEXCES"));
      EXPECT_FALSE(has_index("OUTMSG"));
      EXPECT_EQ(err,
                "zepindex: " + paused + ": ended by a key other than Y or T at \"Continue?\"\n");
    }
  }
}

// Temporary files of a pack or an index build still in the directory.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("."))
      names.push_back(e.path().filename().string());
  return names;
}

// Alt-C while zepindex runs through the catalogue: each open, the pack and
// each index build begin at a safe point that answers it; the pause names the
// step's statement; Y carries on, another key ends the run with the steps
// done so far kept and the rest untouched.
TEST_F(ReindexTest, AltCBetweenTheStepsOfTheCatalogue) {
  const int use_line = source_line("reindex/zepindex.cpp", "table.use(entry.table)");
  const int pack_line = source_line("reindex/zepindex.cpp", "table.pack()");
  const int index_line = source_line("reindex/zepindex.cpp", "table.index_on(");
  ASSERT_TRUE(use_line && pack_line && index_line);
  struct Case {
    char answer;
    int at;  // the step that finds the Alt-C
  };
  // Y at the pack; n at the pack (nothing done to PROSPECT yet); n at its
  // first index build, with the pack done but not yet committed.
  for (const Case c : {Case{'Y', pack_line}, Case{'n', pack_line}, Case{'n', index_line}}) {
    const char answer = c.answer;
    SCOPED_TRACE(std::string(1, answer) + " at line " + std::to_string(c.at));
    fs::remove_all(dir_);
    make_demo_data(dir_, kScale, kToday);
    remove_index_files(dir_);
    const std::string prospects = read_file(dir_ / "PROSPECT.DBF");
    reset_trace();
    HeadlessBackend backend;
    // The statements at which the keyboard was looked at, per table label.
    std::vector<std::pair<std::string, int>> polls;
    bool typed = false;
    backend.on_poll = [&] {
      const std::string label = grid_text(backend.shown(), 14, 34, 12);
      polls.emplace_back(label, current_where().line);
      if (!typed && label == "PROSPECT.DBF" && current_where().line == c.at) {
        backend.push(KeyCode::alt_c);
        backend.push(Key::character(static_cast<std::uint8_t>(answer)));
        typed = true;
      }
    };
    std::string row0;
    backend.on_key_wait = [&](const Grid& grid) { row0 = grid_text(grid, 0, 0, 80); };
    ::testing::internal::CaptureStderr();
    const int status = run(backend);
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string paused = "proc ZEPINDEX line " + std::to_string(c.at) + ", paused...";
    EXPECT_EQ(row0,
              paused + std::string(61 - paused.size(), ' ') + "  Continue? " + std::string(7, ' '));
    // Every table's open and index build looked, in order (a build also
    // within), and PROSPECT's pack.
    std::vector<int> regyear, prospect;
    for (const auto& [label, line] : polls) {
      if (label == "REGYEAR.DBF " && (regyear.empty() || regyear.back() != line))
        regyear.push_back(line);
      if (label == "PROSPECT.DBF" && (prospect.empty() || prospect.back() != line))
        prospect.push_back(line);
    }
    EXPECT_EQ(regyear, (std::vector<int>{use_line, index_line}));
    EXPECT_TRUE(temporaries(dir_).empty());
    if (answer == 'Y') {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(prospect, (std::vector<int>{use_line, pack_line, index_line}));
      EXPECT_EQ(read_records(dir_, "PROSPECT").deleted, 0);
      for (const CatalogueEntry& t : kCatalogue)
        for (const IndexFile& index : t.indexes()) expect_index_lists_table(dir_, t, index);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(status, 1);
      const std::vector<int> steps = c.at == pack_line
                                         ? std::vector<int>{use_line, pack_line}
                                         : std::vector<int>{use_line, pack_line, index_line};
      EXPECT_EQ(prospect, steps);
      EXPECT_EQ(err,
                "zepindex: " + paused + ": ended by a key other than Y or T at \"Continue?\"\n");
      const CatalogueEntry& regyear_entry = kCatalogue[11];
      expect_index_lists_table(dir_, regyear_entry, regyear_entry.indexes()[0]);
      EXPECT_TRUE(read_file(dir_ / "PROSPECT.DBF") == prospects) << "PROSPECT.DBF changed";
      EXPECT_FALSE(has_index("PROSPECT"));
      EXPECT_FALSE(has_index("ZEPHELP"));
    }
  }
}

// Inside a long index build the keyboard is looked at every few thousand
// records. "No" there, in PROSPECT's second index build, ends the run at once:
// the pack and the first index, not yet committed with the rest of their
// unit, are given up, so the table and its four indexes stay the old ones,
// and nothing half written is left.
TEST_F(ReindexTest, AltCInsideALongIndexBuild) {
  fs::remove_all(dir_);
  make_demo_data(dir_, DemoScale{300, 20000, 150, 20}, kToday);  // indexes built, nothing packed
  const char* unit[] = {"PROSPECT.DBF", "PROSPECT.NTX", "PROS_NO.NTX",
                        "PROSNAME.NTX", "PROSCOMP.NTX", "ZEPHELP.NTX"};
  std::vector<std::string> before;
  for (const char* name : unit) before.push_back(read_file(dir_ / name));
  ASSERT_GT(read_records(dir_, "PROSPECT").deleted, 0);
  const int index_line = source_line("reindex/zepindex.cpp", "table.index_on(");
  ASSERT_NE(index_line, 0);
  HeadlessBackend backend;
  int inside = 0;  // polls while PROS_NO.NTX was being written
  backend.on_poll = [&] {
    const bool building =
        grid_text(backend.shown(), 14, 34, 12) == "PROSPECT.DBF" &&
        current_where().line == index_line &&
        std::any_of(fs::directory_iterator(dir_), fs::directory_iterator(), [](const auto& e) {
          return e.path().filename().string().starts_with(".PROS_NO.NTX.tmp-");
        });
    if (building && ++inside == 2) {
      backend.push(KeyCode::alt_c);
      backend.type("n");
    }
  };
  std::string row0;
  backend.on_key_wait = [&](const Grid& grid) { row0 = grid_text(grid, 0, 0, 80); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(backend), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(inside, 2);
  const std::string paused = "proc ZEPINDEX line " + std::to_string(index_line) + ", paused...";
  EXPECT_EQ(row0.substr(0, paused.size()), paused);
  EXPECT_EQ(err, "zepindex: " + paused + ": ended by a key other than Y or T at \"Continue?\"\n");
  const std::vector<std::string> left = temporaries(dir_);
  EXPECT_TRUE(left.empty()) << left.front();
  for (std::size_t i = 0; i < std::size(unit); ++i)
    EXPECT_TRUE(read_file(dir_ / unit[i]) == before[i]) << unit[i] << " changed";
}

TEST_F(ReindexTest, KeyOnMissingFieldEndsWithUndefinedIdentifier) {
  // A JOB table whose number field has another name.
  create_table(dir_, "JOB", {{"JOBCODE", 'N', 4, 0}, {"JOB_DESC", 'C', 30, 0}},
               {{{Value::numeric(10), Value::character("Baker")}}});
  HeadlessBackend backend;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(backend), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex("Proc ZEPINDEX line [1-9][0-9]*, undefined identifier JOB_NUM")))
      << err;
  EXPECT_TRUE(has_index("PREFIX"));
  EXPECT_FALSE(has_index("JOB"));
  EXPECT_FALSE(has_index("VEHICLE"));
}

TEST_F(ReindexTest, TableHeldByAnotherProcessEndsWithDatabaseRequired) {
  // The other program: holds VALUE open until told to let go.
  test::TableHolder holder(dir_, "VALUE");
  ASSERT_TRUE(holder.holds());

  HeadlessBackend backend;  // no keys: a prompt would end the run at once
  ::testing::internal::CaptureStderr();
  const int status = run(backend);
  const std::string err = ::testing::internal::GetCapturedStderr();
  holder.release();

  EXPECT_EQ(status, 1);
  // Row 0 keeps the report; standard error adds why, naming the table held.
  EXPECT_TRUE(
      std::regex_search(err, std::regex("Proc ZEPINDEX line [1-9][0-9]*, database required: "
                                        "VALUE\\.DBF was not opened: another program holds it\n")))
      << err;
  EXPECT_EQ(err.find("open error"), std::string::npos) << err;
  EXPECT_TRUE(has_index("CAPACITY"));
  EXPECT_FALSE(has_index("VALUE"));
}

// What a run did, table by table: a line per table done and the total for
// --verbose, and after a stop, where it stopped. The packed table counts as
// finished only once it and its indexes have replaced the old ones, so a
// failure in one of its index builds leaves nothing of it written.
TEST_F(ReindexTest, TheRunLogSaysWhatWasDoneAndWhereItStopped) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    int status;
    std::size_t lines;
    const char* stopped;  // the start of the stopped line; "" when it ends normally
  };
  const Case cases[] = {
      {"a whole run", [] {}, 0, 15, ""},
      {"ZEPHELP missing, after the pack's unit is in", [&] { fs::remove(dir_ / "ZEPHELP.DBF"); }, 1,
       13, "zepindex: stopped at ZEPHELP.DBF (written there: none); finished: VOLEXCES.DBF, "},
      {"PROSPECT without a field of its third key",
       [&] {
         // The name key's field gone: the third index build fails, the unit is given up.
         Variables vars;
         Table t(vars, dir_);
         t.use("PROSPECT");
         const long n = t.record_count();
         t.close();
         std::vector<NewRecord> rows(static_cast<std::size_t>(n),
                                     NewRecord{{Value::character("1"), Value::character("P")}});
         create_table(dir_, "PROSPECT", {{"PROS_NO", 'C', 6, 0}, {"PROS_TYPE", 'C', 1, 0}}, rows);
       },
       1, 12, "zepindex: stopped at PROSPECT.DBF (written there: none); finished: "},
      {"WEIGHTS without its second key's field",
       [&] {
         create_table(dir_, "WEIGHTS", {{"GVWEIGHT", 'N', 6, 0}}, {});
       },
       1, 2,
       "zepindex: stopped at WEIGHTS.DBF (written there: WEIGHTS.NTX); finished: VOLEXCES.DBF, "
       "OUTMSG.DBF; not reached: VALUE.DBF, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    make_demo_data(dir_, kScale, kToday);
    const std::string pros_no = read_file(dir_ / "PROS_NO.NTX");
    c.plant();
    reset_trace();
    RunLog log;
    std::vector<std::string> lines;
    log.line = [&](const std::string& line) { lines.push_back(line); };
    HeadlessBackend backend;
    ::testing::internal::CaptureStderr();
    const int status = run_program(
        "ZEPINDEX", [&](Session& s) { rebuild_catalogue(s, log); }, backend, dir_,
        [] { return kToday; });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(lines.size(), c.lines);
    if (c.status == 0) {
      EXPECT_TRUE(std::regex_match(lines.back(),
                                   std::regex("total: 14 tables, [0-9,]+ records, [1-9][0-9,]* "
                                              "deleted records removed, 19 index files written, "
                                              "[0-9]+\\.[0-9]{2} s")))
          << lines.back();
      continue;
    }
    EXPECT_EQ(stopped_line(log).rfind(c.stopped, 0), 0u) << stopped_line(log);
    // The table it stopped at is not among the finished, and a packed one
    // stopped at keeps its old indexes.
    for (const std::string& table : log.finished) EXPECT_NE(table, log.current);
    if (log.current == "PROSPECT.DBF") {
      EXPECT_EQ(read_file(dir_ / "PROS_NO.NTX"), pros_no);
    }
  }
}

}  // namespace
}  // namespace zep
