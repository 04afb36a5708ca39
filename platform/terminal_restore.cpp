// terminal_restore.cpp: the terminal's modes kept and given back, on every
// way a program ends.
#include "platform/terminal_restore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace zep {
namespace {

// How long a write to the terminal may wait for room, in all.
constexpr int kWriteBoundMs = 1000;
// Room for each prepared string.
constexpr std::size_t kModesRoom = 1024;

struct Prepared {
  char set[kModesRoom];
  std::size_t set_length;
  char undo[kModesRoom];
  std::size_t undo_length;
};

// Two copies, so a new one is written while a signal handler may read the
// one in use; `in_use` then switches over in one step.
Prepared prepared[2];
std::atomic<int> in_use{0};

int tty_fd = -1;     // the terminal (standard output)
int writer_fd = -1;  // a non-blocking open of the same terminal; -1: toggle tty_fd
termios shell_modes;
termios program_modes;
std::atomic<bool> taken{false};
std::atomic<bool> have_program_modes{false};
std::atomic<bool> modes_in_force{false};
std::atomic<bool> released{false};
std::atomic<bool> repaint{false};

int screen_fd = -1;
std::atomic<int> screen_busy{0};
std::atomic<bool> screen_abandoned{false};

long now_ms() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Writes all of it, or as much as the terminal takes within the bound.
void write_bounded(const char* bytes, std::size_t length) noexcept {
  if (length == 0 || tty_fd < 0) return;
  int fd = writer_fd;
  int flags = -1;
  if (fd < 0) {
    // No descriptor of our own: the terminal's, non-blocking for the while.
    fd = tty_fd;
    flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  const long deadline = now_ms() + kWriteBoundMs;
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const long left = deadline - now_ms();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
      continue;
    }
    break;
  }
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags);
}

void store(char* to, std::size_t& length, const std::string& from) {
  length = std::min(from.size(), kModesRoom);
  std::memcpy(to, from.data(), length);
}

}  // namespace

bool take_terminal(int fd) {
  termios modes;
  if (tcgetattr(fd, &modes) != 0) return false;
  tty_fd = fd;
  shell_modes = modes;
  if (writer_fd < 0) {
    // A new open of the terminal gets a file description of its own, so
    // making it non-blocking does not touch the one the shell shares.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    writer_fd = open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (writer_fd >= 0 && !isatty(writer_fd)) {
      close(writer_fd);
      writer_fd = -1;
    }
  }
  released = false;
  have_program_modes = false;
  modes_in_force = true;
  taken = true;
  return true;
}

void prepare_terminal_modes(const TerminalModes& modes) {
  const int next = 1 - in_use.load();
  store(prepared[next].set, prepared[next].set_length, modes.set);
  store(prepared[next].undo, prepared[next].undo_length, modes.undo);
  in_use.store(next);
}

void program_modes_in_effect() {
  if (!taken || tcgetattr(tty_fd, &program_modes) != 0) return;
  have_program_modes = true;
}

void send_to_terminal(std::string_view bytes) noexcept {
  write_bounded(bytes.data(), bytes.size());
}

void restore_terminal() noexcept {
  if (!taken || !modes_in_force.exchange(false)) return;
  const int saved_errno = errno;
  // Output held by Ctrl-S (or by anyone's tcflow) would hold the restore too.
  tcflow(tty_fd, TCOON);
  const Prepared& p = prepared[in_use.load()];
  write_bounded(p.undo, p.undo_length);
  // TCSANOW: waiting for the output to drain could wait for ever.
  tcsetattr(tty_fd, TCSANOW, &shell_modes);
  errno = saved_errno;
}

void resume_terminal() noexcept {
  if (!taken || released) return;
  const int saved_errno = errno;
  modes_in_force = true;
  if (have_program_modes) tcsetattr(tty_fd, TCSANOW, &program_modes);
  const Prepared& p = prepared[in_use.load()];
  write_bounded(p.set, p.set_length);
  repaint = true;
  errno = saved_errno;
}

void resume_terminal_if_restored() noexcept {
  if (!modes_in_force) resume_terminal();
}

void release_terminal() noexcept {
  if (!taken) return;
  released = true;
  restore_terminal();
}

bool take_repaint_request() noexcept { return repaint.exchange(false); }

void set_screen_output_fd(int fd) {
  screen_fd = fd;
  screen_abandoned = false;
}

bool screen_output_abandoned() noexcept { return screen_abandoned; }

void abandon_screen_output_if_busy() noexcept {
  if (screen_fd < 0 || screen_busy.load() == 0 || screen_abandoned) return;
  const int saved_errno = errno;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    // The write under way ends (EINTR, or part written) and curses' retry
    // goes to /dev/null.
    if (dup2(null_fd, screen_fd) >= 0) screen_abandoned = true;
    close(null_fd);
  }
  errno = saved_errno;
}

ScreenOutput::ScreenOutput() { screen_busy.fetch_add(1); }
ScreenOutput::~ScreenOutput() { screen_busy.fetch_sub(1); }

}  // namespace zep
