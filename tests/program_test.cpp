// Runs small program bodies through run_program on the headless back end in a
// temporary directory: the failure reports on row 0 and standard error, the
// Retry? and Continue? prompts, exit statuses, and the table closed properly
// however the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/headless.h"
#include "platform/program.h"
#include "platform/table.h"
#include "tests/support/files.h"
#include "tests/support/frames.h"

// A test can make the next allocation fail, at the statement it chooses,
// as a machine out of memory would.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> g_fail_next_allocation{false};
}
// ThreadSanitizer's runtime defines them itself (a second definition does
// not link): there the test that fails an allocation skips.
#if !ZEP_TSAN
__attribute__((noinline)) void* operator new(std::size_t n) {
  if (g_fail_next_allocation.exchange(false)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace zep {
namespace {

namespace fs = std::filesystem;

// The recording back end keeps the last presented grid, so a test sees what
// a report left on screen even when nothing waits for a key afterwards.
using test::grid_text;
using test::RecordingBackend;

class ProgramTest : public test::ScratchTest {
 protected:
  void SetUp() override {
    reset_trace();
    clear_interrupt();
  }

  // Runs the body, returning the status and keeping standard error.
  int run(const std::function<void(Session&)>& body, Backend& backend) {
    ::testing::internal::CaptureStderr();
    const int status = run_program("TESTPROG", body, backend, dir_, [] {
      return Date{2024, 2, 29};
    });
    stderr_ = ::testing::internal::GetCapturedStderr();
    return status;
  }

  void make_names_table() {
    create_table(dir_, "NAMES", {{"NAME", 'C', 10, 0}},
                 {{{Value::character("ALPHA")}}, {{Value::character("BRAVO")}}});
  }

  std::string stderr_;
};

std::string blank_row() { return std::string(kCols, ' '); }

TEST_F(ProgramTest, FailingStatementIsReportedOnRow0AndStandardError) {
  RecordingBackend backend;
  int line = 0;
  const int status = run(
      [&](Session& s) {
        s.screen.say(5, 5, "before");
        line = __LINE__ + 1;
        s.table.evaluate("FOO");
        s.screen.say(6, 5, "after");  // never reached
      },
      backend);
  const std::string report =
      "Proc TESTPROG line " + std::to_string(line) + ", undefined identifier FOO";
  EXPECT_EQ(status, 1);
  // Standard error: the program's name, then row 0's text (no cause here).
  EXPECT_EQ(stderr_, "testprog: " + report + "\n");
  EXPECT_EQ(backend.text(0, 0, 80), report + std::string(80 - report.size(), ' '));
  EXPECT_EQ(backend.text(5, 5, 6), "before");
  EXPECT_EQ(backend.text(6, 5, 5), "     ");
}

TEST_F(ProgramTest, NormalEndAndProgramExitGiveTheirStatus) {
  HeadlessBackend backend;
  EXPECT_EQ(run([](Session&) {}, backend), 0);
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(run([](Session&) { throw ProgramExit{3}; }, backend), 3);
  EXPECT_EQ(stderr_, "");
  // Waiting for a key the script does not have ends the program with 1.
  EXPECT_EQ(run([](Session& s) { s.screen.inkey(); }, backend), 1);
}

// The open of a missing table asks Retry? (Y/N); the answer decides.
struct RetryCase {
  const char* keys;
  bool create_at_first_wait;  // the file appears while the prompt waits
  int status;
  int waits;  // key waits at the prompt
};
const RetryCase kRetryCases[] = {
    {"xY", true, 0, 2},  // other keys are ignored
    {"y", true, 0, 1},   {"N", false, 1, 1},
    {"qn", false, 1, 2}, {"YN", false, 1, 2},  // the retry fails again and asks again
};

TEST_F(ProgramTest, OpenErrorAsksRetryAndTheAnswerDecides) {
  for (const RetryCase& c : kRetryCases) {
    SCOPED_TRACE(c.keys);
    reset_trace();
    fs::remove(dir_ / "ZEPCTRL.DBF");
    RecordingBackend backend;
    backend.type(c.keys);
    std::vector<std::string> rows0;
    backend.on_key_wait = [&](const Grid& grid) {
      rows0.push_back(grid_text(grid, 0, 0, 80));
      if (c.create_at_first_wait && rows0.size() == 1)
        create_table(dir_, "ZEPCTRL", {{"CVCOY", 'C', 4, 0}});
    };
    int line = 0;
    bool opened = false;
    std::string row0_after;
    const int status = run(
        [&](Session& s) {
          line = __LINE__ + 1;
          s.table.use("ZEPCTRL");
          opened = s.table.is_open();
          row0_after = s.screen.row_text(0);
        },
        backend);
    const std::string report =
        "Proc TESTPROG line " + std::to_string(line) + ", open error ZEPCTRL.DBF (2)";
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(static_cast<int>(rows0.size()), c.waits);
    for (const std::string& row : rows0) {
      EXPECT_EQ(row.substr(0, report.size()), report);
      EXPECT_EQ(row.substr(65, 12), "Retry? (Y/N)");
    }
    if (c.status == 0) {
      EXPECT_TRUE(opened);
      EXPECT_EQ(row0_after, blank_row());  // Y cleared the report
      EXPECT_EQ(stderr_, "");
    } else {
      EXPECT_EQ(stderr_, "testprog: " + report + ": No such file or directory\n");
    }
  }
}

TEST_F(ProgramTest, FailureWithoutOwnReportAsksContinueAndWaitsForOneKey) {
  RecordingBackend backend;
  backend.type("Y");  // even Y ends the program here
  std::string row0;
  backend.on_key_wait = [&](const Grid& grid) { row0 = grid_text(grid, 0, 0, 80); };
  int line = 0;
  const int status = run(
      [&](Session& s) {
        line = __LINE__ + 1;
        s.screen.say(3, 0, "x");
        fail(FailureKind::internal_error, "7");
      },
      backend);
  const std::string report = "proc TESTPROG line " + std::to_string(line) + ", internal error 07";
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(backend.keys_left());
  EXPECT_EQ(row0.substr(0, report.size()), report);
  EXPECT_EQ(row0.substr(61, 12), "  Continue? ");
  EXPECT_EQ(stderr_, "testprog: " + report + "\n");
}

// A paste at a prompt answers nothing: only a typed key does.
TEST_F(ProgramTest, PasteAtTheRetryAndContinuePromptsDoesNothing) {
  {
    RecordingBackend backend;
    backend.paste("Yy");
    backend.type("n");
    int waits = 0;
    backend.on_key_wait = [&](const Grid&) {
      if (++waits == 1) create_table(dir_, "ZEPCTRL", {{"CVCOY", 'C', 4, 0}});
    };
    bool opened = false;
    EXPECT_EQ(run(
                  [&](Session& s) {
                    s.table.use("ZEPCTRL");
                    opened = true;
                  },
                  backend),
              1);
    EXPECT_FALSE(opened);  // the open was never repeated
    EXPECT_EQ(waits, 3);
    EXPECT_FALSE(backend.keys_left());
    fs::remove(dir_ / "ZEPCTRL.DBF");
  }
  {
    RecordingBackend backend;
    backend.paste("x");
    backend.type("q");
    EXPECT_EQ(run([](Session&) { fail(FailureKind::internal_error, "7"); }, backend), 1);
    EXPECT_FALSE(backend.keys_left());  // the typed key was the one that ended it
  }
}

TEST_F(ProgramTest, WithoutTerminalRetryIsAnsweredNoAtOnce) {
  NullBackend backend;
  bool after = false;
  const int status = run(
      [&](Session& s) {
        s.table.use("ZEPCTRL");
        after = true;
      },
      backend);
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(after);
  EXPECT_NE(stderr_.find(", open error ZEPCTRL.DBF (2): No such file or directory\n"),
            std::string::npos);
  EXPECT_EQ(run([](Session&) { fail(FailureKind::out_of_memory); }, backend), 1);
  EXPECT_NE(stderr_.find(", out of memory\n"), std::string::npos);
}

// An allocation that fails is reported at the statement that made it, in
// the procedure that ran it, however many procedures it then leaves.
TEST_F(ProgramTest, OutOfMemoryNamesTheRunningStatement) {
#if ZEP_TSAN
  GTEST_SKIP() << "allocations cannot be made to fail under ThreadSanitizer";
#endif
  make_names_table();
  struct Case {
    const char* what;
    const char* procedure;
    int line;  // of the statement, which is on the line of its case
    void (*statement)(Session&);
  };
  const Case cases[] = {
      {"opening a table", "TESTPROG", __LINE__, [](Session& s) { s.table.use("NAMES"); }},
      {"compiling", "TESTPROG", __LINE__, [](Session& s) { s.table.evaluate("NAME+NAME"); }},
      {"in a called procedure", "INNER", __LINE__, [](Session& s) { s.table.evaluate("NAME"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NullBackend backend;
    bool after = false;
    const int status = run(
        [&](Session& s) {
          // As the programs do: the body opens the program's own procedure.
          Procedure program("TESTPROG");
          s.table.use("NAMES");
          if (std::string(c.procedure) == "INNER") {
            Procedure inner("INNER");
            s.table.go_top();
            g_fail_next_allocation = true;
            c.statement(s);
          } else {
            g_fail_next_allocation = true;
            c.statement(s);
          }
          after = true;
        },
        backend);
    g_fail_next_allocation = false;
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(after);
    EXPECT_EQ(stderr_, "testprog: proc " + std::string(c.procedure) + " line " +
                           std::to_string(c.line) + ", out of memory\n");
  }
}

// However the program ends, the changed table is written and its header
// carries the record count and the session's date.
struct EndCase {
  const char* name;
  int status;
  void (*end)(Session&);
};
const EndCase kEndCases[] = {
    {"normal end", 0, [](Session&) {}},
    {"failure", 1, [](Session& s) { s.table.evaluate("FOO"); }},
    {"signal", 128 + SIGTERM,
     [](Session&) {
       note_interrupt(SIGTERM);
       check_interrupt();
     }},
    {"no key left", 1, [](Session& s) { s.screen.inkey(); }},
};

TEST_F(ProgramTest, TableIsClosedWithItsHeaderHoweverTheProgramEnds) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    make_names_table();
    HeadlessBackend backend;
    const int status = run(
        [&](Session& s) {
          s.table.use("NAMES");
          s.table.skip(1);
          s.table.replace("NAME", Value::character("CHANGED"));
          c.end(s);
        },
        backend);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(interrupt_pending());
    const std::vector<std::uint8_t> bytes = test::read_file<test::Bytes>(dir_ / "NAMES.DBF");
    ASSERT_GT(bytes.size(), 32u);
    EXPECT_EQ(bytes[1], 24);  // 2024 mod 100
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 29);
    EXPECT_EQ(get_u32le(bytes, 4), 2u);
    const std::size_t header = get_u16le(bytes, 8), record = get_u16le(bytes, 10);
    ASSERT_EQ(bytes.size(), header + 2 * record + 1);
    EXPECT_EQ(std::string(bytes.begin() + header + record + 1, bytes.begin() + header + 2 * record),
              "CHANGED   ");
    EXPECT_EQ(bytes.back(), 0x1A);
  }
}

TEST_F(ProgramTest, FormConditionSeesVariablesAndMustBeLogical) {
  {
    HeadlessBackend backend;
    backend.type("B");
    std::string value;
    const int status = run(
        [&](Session& s) {
          s.vars.set("G_X", Value::character("A"));
          s.form.get(5, 5, "G_X", "X", "G_X = \"B\"");
          s.form.read();
          value = s.vars.get("G_X").text;
        },
        backend);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, "B");
  }
  {
    // A refused value keeps the cursor in the field: the read waits again.
    HeadlessBackend backend;
    backend.type("C");
    const int status = run(
        [&](Session& s) {
          s.vars.set("G_X", Value::character("A"));
          s.form.get(5, 5, "G_X", "X", "G_X = \"B\"");
          s.form.read();
        },
        backend);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stderr_, "");
  }
  {
    HeadlessBackend backend;
    backend.type("B");
    int line = 0;
    const int status = run(
        [&](Session& s) {
          s.vars.set("G_X", Value::character("A"));
          s.form.get(5, 5, "G_X", "X", "1 + 1");
          line = __LINE__ + 1;
          s.form.read();
        },
        backend);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stderr_,
              "testprog: Proc TESTPROG line " + std::to_string(line) + ", type mismatch\n");
  }
}

TEST_F(ProgramTest, SessionClearDropsPendingFields) {
  HeadlessBackend backend;  // no keys: a read that waited would end with 1
  const int status = run(
      [](Session& s) {
        s.vars.set("G_X", Value::character("A"));
        s.form.get(5, 5, "G_X", "X");
        s.clear();
        s.form.read();
        EXPECT_EQ(s.screen.row_text(5), blank_row());
      },
      backend);
  EXPECT_EQ(status, 0);
}

// The real entry point with standard input and output not a terminal (as
// from cron), run in a child process in the test directory.
struct ChildResult {
  int status;
  std::string err;
};
ChildResult run_without_terminal(const fs::path& dir, const std::function<void(Session&)>& body) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {-1, "pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(99);
    ::_exit(run_program("TESTPROG", body));
  }
  ::close(err_pipe[1]);
  const std::string err = test::read_to_end(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, err};
}

TEST_F(ProgramTest, WithoutTerminalTheJobRunsAndFailuresGoToStandardError) {
  ChildResult r = run_without_terminal(dir_, [](Session& s) {
    s.screen.say(1, 1, "drawn nowhere");
    create_table(".", "DONE", {{"X", 'C', 1, 0}});
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(dir_ / "DONE.DBF"));

  const int line = __LINE__ + 1;  // the body runs in the child
  r = run_without_terminal(dir_, [](Session& s) { s.table.use("ZEPCTRL"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "testprog: Proc TESTPROG line " + std::to_string(line) +
                       ", open error ZEPCTRL.DBF (2): No such file or directory\n");

  // A menu or form has no one to answer it: the program ends rather than
  // reading the same made-up key for ever.
  r = run_without_terminal(dir_, [](Session& s) {
    Menu menu = s.menu();
    menu.prompt(1, 1, "Next");
    menu.prompt(2, 1, "Quit");
    while (menu.run(1) != 2) {
      menu.prompt(1, 1, "Next");
      menu.prompt(2, 1, "Quit");
    }
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "testprog: no terminal to read a key from\n");
}

}  // namespace
}  // namespace zep
