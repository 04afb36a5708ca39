// table_holder.cpp: a child process holding a table's lock for a test.
#include "tests/support/table_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/table.h"

namespace zep::test {

// The child reports one byte, 'y' or 'n', over the ready pipe, then keeps the table open until the
// release pipe reaches end of file.
TableHolder::TableHolder(const std::filesystem::path& dir, const std::string& table) {
  int ready[2], release[2];
  if (::pipe(ready) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe(release) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  child_ = ::fork();
  if (child_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    char held = 'n';
    try {
      Variables vars;
      Table t(vars, dir);
      t.use(table);
      held = t.is_open() ? 'y' : 'n';
      if (::write(ready[1], &held, 1) != 1) ::_exit(2);
      // Holds the table until the other end of the pipe closes.
      char byte;
      // Nothing is ever written to this pipe, so the read blocks until it returns 0; the child
      // must have closed its own copy of the write end for that.
      while (::read(release[0], &byte, 1) > 0) {
      }
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  char held = 0;
  // A child that exits before reporting gives end of file here, so holds_ stays false.
  holds_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
  ::close(ready[0]);
}

// The close must precede the wait, or both processes would block; the resets make a second call,
// as from the destructor, do nothing.
void TableHolder::release() {
  if (release_fd_ >= 0) ::close(release_fd_);
  release_fd_ = -1;
  if (child_ > 0) ::waitpid(child_, nullptr, 0);
  child_ = -1;
}

}  // namespace zep::test
