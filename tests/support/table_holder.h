// table_holder.h: another program holding a table: a child process that has
// the table open, and so its lock, until it is let go.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zep::test {

class TableHolder {
 public:
  // Returns once the child has tried to open `table` in `dir`; holds() says
  // whether it has it.
  TableHolder(const std::filesystem::path& dir, const std::string& table);
  ~TableHolder() { release(); }
  TableHolder(const TableHolder&) = delete;
  TableHolder& operator=(const TableHolder&) = delete;

  bool holds() const { return holds_; }
  // Lets the table go and waits for the child to end.
  void release();

 private:
  pid_t child_ = -1;
  int release_fd_ = -1;
  bool holds_ = false;
};

}  // namespace zep::test
