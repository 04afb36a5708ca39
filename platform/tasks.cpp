#include "platform/tasks.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace zep {

static_assert(sizeof(sigset_t) <= 128, "SignalsBlocked keeps a sigset_t in 128 bytes");

SignalsBlocked::SignalsBlocked() {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  std::memcpy(saved_, &saved, sizeof saved);
}

SignalsBlocked::~SignalsBlocked() {
  sigset_t saved;
  std::memcpy(&saved, saved_, sizeof saved);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void close_in_background(int fd) {
  if (fd < 0) return;
  SignalsBlocked blocked;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::exception&) {
    ::close(fd);
  }
}

}  // namespace zep
