// failure.h: the one failure type of both programs, and the statement trace
// that says where a failure happened ("Proc ZEPINDEX line 12, ...").
//
// Program procedures open a `Procedure` scope with their own name; every
// public platform call takes a Here (platform/here.h) defaulted at the call
// site and passes it to `trace()`, so a Failure thrown anywhere below knows
// the procedure and the source line of the program statement that failed.
//
// The trace belongs to the thread that runs the statements: each thread has
// its own, and only the program's is ever written. A Failure made on another
// thread (a job, a block writer, a run of keys) has no place; it takes the
// place of the statement where it reaches the program's thread, through
// rethrow_placed(), so its report does not depend on timing.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/here.h"

namespace zep {

enum class FailureKind {
  open_error,            // table or index file cannot be opened or created
  undefined_identifier,  // text carries the name: "undefined identifier ACTIVE"
  type_mismatch,
  zero_divide,
  expression_error,
  database_required,
  exclusive_required,
  lock_required,
  field_numeric_overflow,
  index_corrupted,  // "index file corrupted"
  zero_length_key,  // "zero length index key"
  disk_full,
  out_of_memory,  // the three kinds below have no report of their own
  multiple_errors,
  internal_error,
};

// Where a failure happened: the running procedure and the program line.
struct Where {
  std::string procedure;
  int line = 0;
};

// The failure of that kind with its standard text (for undefined_identifier
// the detail is the name; for internal_error the code), not thrown: the one
// way a Failure is made, for the retry hooks, a failure given a cause and
// failures that are not ours. fail() below throws one.
struct Failure;
Failure make_failure(FailureKind kind, std::string_view detail = {}, std::string file = {},
                     int os_error = 0);

struct Failure : std::runtime_error {
  FailureKind kind;
  std::string text;   // "type mismatch", "undefined identifier ACTIVE", "open error"
  std::string file;   // the file name as tried, extension included; empty if none
  int os_error = 0;   // errno of the failed open or create
  std::string cause;  // why, in words, when it is not the text of os_error
  Where where;        // captured from the trace when the failure is made

  // The report line of row 0, worded here and nowhere else:
  //   "Proc ZEPINDEX line 12, open error ZEPCTRL.NTX (2)"
  //   "proc ZEPSETUP line 40, internal error 07"      (no report of their own)
  std::string report() const;
  // The cause in words: `cause`, else the system's text of os_error; the
  // file is named in front when the report line does not carry it:
  //   "No such file or directory"
  //   "PROSPECT.NTX: No space left on device"
  std::string cause_text() const;
  // The line for standard error, the same for every report:
  //   "zepindex: Proc ZEPINDEX line 25, open error VOLEXCES.DBF (2): No such file or directory"
  // (program name, the report of row 0, the cause when there is one).
  std::string error_line(std::string_view program) const;
  // Open errors and disk full ask "Retry? (Y/N)"; Y repeats the operation.
  bool retryable() const;
  // out of memory, multiple errors, internal error: "proc ..." and "  Continue? ".
  bool has_own_report() const;

 private:
  // Made only by make_failure, so every failure has its standard text.
  Failure(FailureKind kind, std::string text, std::string file, int os_error);
  friend Failure make_failure(FailureKind, std::string_view, std::string, int);
};

// Throws make_failure(kind, detail, file, os_error).
[[noreturn]] void fail(FailureKind kind, std::string_view detail = {}, std::string file = {},
                       int os_error = 0);

// A Failure with its cause set, for throwing: with_cause(f, "why").
Failure with_cause(Failure failure, std::string cause);

// The report text of a kind, e.g. "index file corrupted".
std::string_view failure_text(FailureKind kind);

// Marks the running procedure for as long as the scope lives.
class Procedure {
 public:
  explicit Procedure(const char* name);
  ~Procedure();
  Procedure(const Procedure&) = delete;
  Procedure& operator=(const Procedure&) = delete;

 private:
  int saved_line_;
  int exceptions_;  // in flight when the scope began
};

// Records the program statement being run. Public platform entry points call
// this first with their defaulted Here; internal calls must not.
void trace(const Here& at);

// The procedure and line of the statement being run now.
Where current_where();

// The statement an exception that is not a Failure (an allocation that
// failed) came from: where it was when the exception began to leave the
// innermost procedure, or the current statement when it has left none.
// A Failure knows its own, from when it was made.
Where where_unwound();

// Rethrows `e`, once another thread's work is done, on the thread of the
// statements: a Failure made without a place (on another thread) takes the
// current statement's.
[[noreturn]] void rethrow_placed(std::exception_ptr e);
// Rethrows `e` at the current statement: a Failure takes its place whatever
// place it had. For work done ahead for a statement (the keys of an index
// made by a pack), whose failure is that statement's.
[[noreturn]] void rethrow_at_statement(std::exception_ptr e);

// Clears the trace (tests run several programs in one process).
void reset_trace();

}  // namespace zep
