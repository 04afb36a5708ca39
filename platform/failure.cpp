// failure.cpp: the failure texts, the one wording of reports, and the
// statement trace of the thread that runs the program.
#include "platform/failure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace zep {
namespace {

// Builds failures with a fixed text per kind, words their report lines, and keeps the per-thread
// trace that says where they happened. Procedure scopes push and pop names while trace() sets the
// line, and the Failure constructor copies both through current_where(). For exceptions of other
// types, the Procedure destructor saves the place during unwinding and where_unwound() reads it
// back. The rethrow functions put a place on a Failure carried over from another thread.
struct Trace {
  std::vector<const char*> procedures;
  int line = 0;
  // The statement that was running when an exception began to unwind the
  // innermost procedure, kept without allocating (the exception may be an
  // allocation's own failure). Dropped when the next statement runs.
  bool unwound = false;
  char unwound_procedure[64] = {};
  int unwound_line = 0;
};

// The calling thread's: a job's thread reads its own, empty one, never the
// program's while the program's thread writes it.
Trace& the_trace() {
  thread_local Trace t;
  return t;
}

std::string make_text(FailureKind kind, std::string_view detail) {
  std::string text(failure_text(kind));
  // The detail is read as a number and padded to two digits: "7" gives "internal error 07", and an
  // empty or non-numeric detail gives "internal error 00".
  if (kind == FailureKind::internal_error) {
    char code[8];
    std::snprintf(code, sizeof code, "%02d",
                  detail.empty() ? 0 : std::atoi(std::string(detail).c_str()));
    return text + " " + code;
  }
  if (!detail.empty()) text += " " + std::string(detail);
  return text;
}

}  // namespace

std::string_view failure_text(FailureKind kind) {
  switch (kind) {
    case FailureKind::open_error: return "open error";
    case FailureKind::undefined_identifier: return "undefined identifier";
    case FailureKind::type_mismatch: return "type mismatch";
    case FailureKind::zero_divide: return "zero divide";
    case FailureKind::expression_error: return "expression error";
    case FailureKind::database_required: return "database required";
    case FailureKind::exclusive_required: return "exclusive required";
    case FailureKind::lock_required: return "lock required";
    case FailureKind::field_numeric_overflow: return "field numeric overflow";
    case FailureKind::index_corrupted: return "index file corrupted";
    case FailureKind::zero_length_key: return "zero length index key";
    case FailureKind::disk_full: return "disk full";
    case FailureKind::out_of_memory: return "out of memory";
    case FailureKind::multiple_errors: return "multiple errors";
    case FailureKind::internal_error: return "internal error";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can still
  // warn about a kind the switch lacks.
  return "internal error";
}

// The base class is initialised first and copies `t`, so moving `t` into `text` afterwards is
// sound; swapping those roles would leave what() empty.
Failure::Failure(FailureKind k, std::string t, std::string f, int err)
    : std::runtime_error(t),
      kind(k),
      text(std::move(t)),
      file(std::move(f)),
      os_error(err),
      where(current_where()) {}

std::string Failure::report() const {
  std::string line = has_own_report() ? "Proc " : "proc ";
  line += where.procedure + " line " + std::to_string(where.line) + ", " + text;
  if (kind == FailureKind::open_error) line += " " + file + " (" + std::to_string(os_error) + ")";
  return line;
}

std::string Failure::cause_text() const {
  std::string why = cause;
  // An explicit cause wins over the system's text. With neither, a kind other than open_error
  // still yields the bare file name.
  if (why.empty() && os_error != 0) why = std::strerror(os_error);
  // Row 0 names the file of an open error; every other report gets it here.
  if (kind != FailureKind::open_error && !file.empty())
    why = why.empty() ? file : file + ": " + why;
  return why;
}

std::string Failure::error_line(std::string_view program) const {
  std::string line(program);
  line += ": " + report();
  const std::string why = cause_text();
  if (!why.empty()) line += ": " + why;
  return line;
}

Failure with_cause(Failure failure, std::string cause) {
  failure.cause = std::move(cause);
  return failure;
}

bool Failure::retryable() const {
  return kind == FailureKind::open_error || kind == FailureKind::disk_full;
}

bool Failure::has_own_report() const {
  return kind != FailureKind::out_of_memory && kind != FailureKind::multiple_errors &&
         kind != FailureKind::internal_error;
}

Failure make_failure(FailureKind kind, std::string_view detail, std::string file, int os_error) {
  return Failure(kind, make_text(kind, detail), std::move(file), os_error);
}

void fail(FailureKind kind, std::string_view detail, std::string file, int os_error) {
  throw make_failure(kind, detail, std::move(file), os_error);
}

// The name is kept as a pointer, so it must outlive the scope. The line is not reset: until the
// first trace() inside, the new procedure shows its caller's line.
Procedure::Procedure(const char* name)
    : saved_line_(the_trace().line), exceptions_(std::uncaught_exceptions()) {
  the_trace().procedures.push_back(name);
  the_trace().unwound = false;
}

Procedure::~Procedure() {
  Trace& t = the_trace();
  if (std::uncaught_exceptions() > exceptions_ && !t.unwound) {
    const char* name = t.procedures.back();
    // Names longer than 63 characters are cut to fit.
    std::snprintf(t.unwound_procedure, sizeof t.unwound_procedure, "%s", name ? name : "");
    t.unwound_line = t.line;
    t.unwound = true;
  }
  t.procedures.pop_back();
  t.line = saved_line_;
}

void trace(const Here& at) {
  Trace& t = the_trace();
  t.line = static_cast<int>(at.line());
  t.unwound = false;
}

Where current_where() {
  const Trace& t = the_trace();
  return Where{t.procedures.empty() ? std::string() : std::string(t.procedures.back()), t.line};
}

Where where_unwound() {
  const Trace& t = the_trace();
  if (t.unwound) return Where{t.unwound_procedure, t.unwound_line};
  return current_where();
}

void rethrow_placed(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (Failure& f) {
    if (f.where.procedure.empty() && f.where.line == 0) f.where = current_where();
    throw;
  }
}

void rethrow_at_statement(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (Failure& f) {
    f.where = current_where();
    throw;
  }
}

// Call it with no Procedure alive on this thread, since each destructor pops a name from the list
// emptied here.
void reset_trace() { the_trace() = Trace{}; }

}  // namespace zep
