// program.h: what every program runs inside. A Session bundles the memory
// variables, the screen, the work area and the form services, wired so that
// an open error or a full disk asks "Retry? (Y/N)" on row 0 and conditions see
// the table and the variables. run_program() is the one place that catches a
// Failure: it shows the report, takes the answer, closes the table, restores
// the terminal, writes the report line to standard error and gives the exit
// status (0 normal end, 1 after a failure report or a "no" at a prompt).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/failure.h"
#include "platform/forms.h"
#include "platform/interrupt.h"
#include "platform/screen.h"
#include "platform/table.h"
#include "platform/value.h"

namespace zep {

struct Session {
  Session(Backend& backend, std::filesystem::path directory = ".");

  Variables vars;
  Screen screen;
  Table table;
  Form form;
  // Today's date; tests inject their own.
  std::function<Date()> today;
  // Lets long loops answer Alt-C through the interrupt module.
  LoopHook loop_hook;

  // Clears the screen and drops the form's pending fields.
  void clear(Here here = Here::current());
  // The menu on a fresh prompt list each time.
  Menu menu() { return Menu(screen); }
};

// Shows a failure as the common failure path does and waits for the answer:
// for a retryable one "Retry? (Y/N)" (true = Y); for one without a report of
// its own "  Continue? " and one key (false). Without an interactive back end
// answers N at once.
bool ask_about_failure(Screen& screen, const Failure& failure);

// Runs a program body in a session on the terminal (standard input and
// output a tty) or on no terminal at all, with signal handling (process.h),
// and returns the exit status. Descriptors 0-2 are made sure of first. A
// terminal whose TERM cannot draw the screen (unset, unknown, dumb), or one
// smaller than 80x24, gives a message on standard error and status 1 before
// the body runs, so no file is opened.
int run_program(const char* procedure, const std::function<void(Session&)>& body);

// The same on a given back end and directory (tests).
int run_program(const char* procedure, const std::function<void(Session&)>& body, Backend& backend,
                const std::filesystem::path& directory, const std::function<Date()>& today = {});

}  // namespace zep
