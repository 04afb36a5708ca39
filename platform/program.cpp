// program.cpp: the session every program runs in, and the one place a
// failure is reported and the program ends.
#include "platform/program.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/expr.h"
#include "platform/headless.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace zep {
namespace {

// Buffers of a mebibyte and more (sort runs, round buffers, write chunks)
// are mapped for themselves and go back to the system when freed. By
// default the C library raises that threshold as big blocks are freed, and
// then serves later ones from its heap, where freed blocks stay resident: a
// rebuild at office scale peaked a third higher for memory it no longer used.
void return_big_buffers_when_freed() {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

constexpr int kRetryCol = 65;
constexpr int kNeededRows = 24;  // row 24 is never drawn on, so 24 rows will do
constexpr int kNeededCols = 80;

// The failure prompt's own screen calls trace like any program statement;
// this keeps the procedure and line of the failing statement in place, so a
// repeated open that fails again reports the same line.
class KeepTrace {
 public:
  KeepTrace() : name_(current_where().procedure), scope_(name_.c_str()) {}

 private:
  std::string name_;
  Procedure scope_;
};

// The name a program's lines on standard error start with: "zepindex".
std::string program_name(const char* procedure) {
  std::string name(procedure);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// No terminal: draws nothing, and a prompt is answered N without asking
// (ask_about_failure). A wait for any other key (a menu, a form) has no one
// to answer it; taking "N" there would loop for ever, so the program ends.
class NoTerminal : public NullBackend {
 public:
  explicit NoTerminal(const char* procedure) : program_(program_name(procedure)) {}
  Key read_key() override {
    std::fprintf(stderr, "%s: no terminal to read a key from\n", program_.c_str());
    throw ProgramExit{1};
  }

 private:
  std::string program_;
};

void clear_row0(Screen& screen) { screen.say(0, 0, std::string(kCols, ' ')); }

// Closes the work area at the end of a program; a failure in doing so is
// reported too, but the program is ending anyway.
void close_at_end(Session& session, const std::string& program, std::vector<std::string>& reports) {
  KeepTrace keep;
  // The program is ending: no pause any more.
  LoopHookHold hold;
  // A signal that ended the program has been acted on; it must not cut the
  // closing short.
  clear_interrupt();
  try {
    session.table.close_all();
  } catch (const Failure& again) {
    reports.push_back(again.error_line(program));
  } catch (const ProgramExit&) {
    // A signal during a retry prompt of the close: the end is already under way.
  }
}

// A failure that follows a table given up because another program holds it
// says so on standard error: "database required" or "undefined identifier
// ACTIVE" alone would send the user looking for a fault in the files.
Failure explained(const Failure& failure, const Table& table) {
  const bool needs_table = failure.kind == FailureKind::database_required ||
                           failure.kind == FailureKind::undefined_identifier;
  if (!needs_table || !failure.cause.empty() || table.is_open() || table.given_up().empty())
    return failure;
  return with_cause(failure, table.given_up() + " was not opened: another program holds it");
}

// A failure that is not one of ours (the library ran out of memory, or some
// other exception escaped) still gets the failure path, so the table is
// closed and the terminal restored.
// Its line is the statement that was running, not the one the scopes have
// unwound to by now.
Failure foreign_failure(std::exception_ptr e) {
  const Where where = where_unwound();
  Failure failure = make_failure(FailureKind::internal_error, "00");
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    failure = make_failure(FailureKind::out_of_memory);
  } catch (...) {
  }
  failure.where = where;
  return failure;
}

int run_session(const char* procedure, const std::function<void(Session&)>& body, Backend& backend,
                const std::filesystem::path& directory, const std::function<Date()>& today,
                const std::function<void()>& restore_terminal) {
  int status = 0;
  std::vector<std::string> reports;  // lines for standard error
  const std::string program = program_name(procedure);
  {
    Session session(backend, directory);
    if (today) session.today = today;
    Procedure scope(procedure);

    auto end_with_failure = [&](const Failure& failure) {
      status = 1;
      reports.push_back(explained(failure, session.table).error_line(program));
      // Work not finished is not committed: a pending pack is given up.
      session.table.abandon_pending();
      // A retryable one was shown and answered N already, by the retry hook.
      if (!failure.retryable()) {
        try {
          ask_about_failure(session.screen, failure);
        } catch (const ProgramExit&) {
          // Interrupted at the prompt: end as the failure would have.
        }
      }
      close_at_end(session, program, reports);
    };

    try {
      body(session);
      // A failure of the closing writes reports the program's last statement.
      KeepTrace keep;
      session.table.close_all();
    } catch (const Failure& failure) {
      end_with_failure(failure);
    } catch (const ProgramExit& exit) {
      status = exit.status;
      if (!exit.report.empty())
        reports.push_back(program + ": " + exit.report +
                          ": ended by a key other than Y or T at \"Continue?\"");
      session.table.abandon_pending();
      close_at_end(session, program, reports);
    } catch (...) {
      end_with_failure(foreign_failure(std::current_exception()));
    }
    // The session (and its table) is gone before the terminal is given back,
    // so nothing can draw after that.
  }
  clear_interrupt();
  if (restore_terminal) restore_terminal();
  for (const std::string& line : reports) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return status;
}

}  // namespace

Session::Session(Backend& backend, std::filesystem::path directory)
    : screen(backend),
      table(vars, std::move(directory)),
      form(screen, vars,
           [this](std::string_view condition) {
             // Compiled directly rather than through Table::evaluate, which
             // would trace this line and make a failing condition report it
             // instead of the program's READ statement.
             Expression e = Expression::compile(condition, table.schema(), vars);
             Value v = e.evaluate(table.record());
             if (v.type != Type::logical) fail(FailureKind::type_mismatch);
             return v.logical;
           }),
      today(local_today),
      // Long loops answer Alt-C; with no one at a keyboard there is nothing to answer.
      loop_hook(backend.interactive() ? std::function<void()>([this] { screen.poll(); }) : nullptr,
                backend.poll_every()) {
  table.set_retry_hook([this](const Failure& failure) {
    if (ask_about_failure(screen, failure)) return true;
    // The failure ends the program: the jobs' work is not wanted.
    request_stop();
    return false;
  });
  table.set_today([this] { return today ? today() : local_today(); });
}

void Session::clear(Here here) {
  screen.clear(here);
  form.clear();
}

bool ask_about_failure(Screen& screen, const Failure& failure) {
  KeepTrace keep;
  clear_row0(screen);
  screen.say(0, 0, failure.report());
  if (!failure.has_own_report()) screen.continue_prompt();
  else if (failure.retryable()) screen.say(0, kRetryCol, "Retry? (Y/N)");
  screen.present();
  Backend& backend = screen.backend();
  if (!backend.interactive()) return false;

  // A paste answers neither prompt: only a typed key does.
  if (!failure.has_own_report()) {
    while (screen.wait_key().pasted) {
    }  // any typed key ends the program
    return false;
  }
  if (!failure.retryable()) return false;
  for (;;) {
    const Key key = screen.wait_key();
    if (key.pasted) continue;
    // Alt-C pauses here too; carrying on comes back to this prompt.
    if (key.code == KeyCode::alt_c) {
      screen.pause(failure.where);
      continue;
    }
    if (key.code != KeyCode::character) continue;
    if (key.ch == 'Y' || key.ch == 'y') {
      clear_row0(screen);
      screen.present();
      return true;
    }
    if (key.ch == 'N' || key.ch == 'n') return false;
  }
}

int run_program(const char* procedure, const std::function<void(Session&)>& body) {
  return_big_buffers_when_freed();
  // Before any file is opened: none may become standard input, output or error.
  open_standard_descriptors();
  // Our handlers go in before curses starts, so curses leaves these signals to us.
  SignalHandlers signals;
  const bool on_terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  if (!on_terminal) {
    NoTerminal none(procedure);
    return run_session(procedure, body, none, ".", {}, {});
  }

  const std::string name = program_name(procedure);
  // A terminal that cannot show the screen is refused before any file is
  // touched; running blind would act on keys typed at a screen never seen.
  if (const std::optional<std::string> problem = terminal_type_problem()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), problem->c_str());
    return 1;
  }
  auto too_small = [&](TerminalSize size) {
    std::fprintf(stderr, "%s: the terminal must be at least %dx%d; it is %dx%d\n", name.c_str(),
                 kNeededCols, kNeededRows, size.cols, size.rows);
    return 1;
  };
  const std::optional<TerminalSize> size = terminal_size(STDOUT_FILENO);
  if (size && (size->rows < kNeededRows || size->cols < kNeededCols)) return too_small(*size);

  std::unique_ptr<TerminalBackend> terminal;
  try {
    terminal = std::make_unique<TerminalBackend>();
  } catch (const std::runtime_error& unusable) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), unusable.what());
    return 1;
  }
  if (!size) {
    const TerminalSize seen = terminal->size();
    if (seen.rows < kNeededRows || seen.cols < kNeededCols) {
      terminal->restore();
      return too_small(seen);
    }
  }
  return run_session(procedure, body, *terminal, ".", {}, [&] { terminal->restore(); });
}

int run_program(const char* procedure, const std::function<void(Session&)>& body, Backend& backend,
                const std::filesystem::path& directory, const std::function<Date()>& today) {
  SignalHandlers signals;
  return run_session(procedure, body, backend, directory, today, {});
}

}  // namespace zep
