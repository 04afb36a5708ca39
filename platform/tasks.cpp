// tasks.cpp: the threads of the engine: the thread count, background
// closes, background jobs and the signal mask of their threads.
#include "platform/tasks.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/interrupt.h"

namespace zep {

static_assert(sizeof(sigset_t) <= 128, "SignalsBlocked keeps a sigset_t in 128 bytes");

SignalsBlocked::SignalsBlocked() {
  // All but the crash signals: a fault in a worker must reach the crash
  // handler (blocked, it would kill the process with the terminal left raw).
  sigset_t all, saved;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  std::memcpy(saved_, &saved, sizeof saved);
}

SignalsBlocked::~SignalsBlocked() {
  sigset_t saved;
  std::memcpy(&saved, saved_, sizeof saved);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

namespace {

// ZEP_THREADS, read once; 0 when unset or not a whole number from 1 up.
unsigned threads_setting() {
  static const unsigned setting = [] {
    const char* text = std::getenv("ZEP_THREADS");
    if (text == nullptr || *text < '0' || *text > '9') return 0u;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    return *end == '\0' && n >= 1 && n <= 1024 ? static_cast<unsigned>(n) : 0u;
  }();
  return setting;
}

// The processors this process may run on, read once: a CPU set or taskset
// limits them, which the machine's core count does not know of.
unsigned usable_processors() {
  static const unsigned usable = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return usable;
}

}  // namespace

unsigned worker_threads(unsigned most) {
  unsigned n = threads_setting();
  if (n == 0) n = usable_processors();
  return std::max(1u, std::min(n, most));
}

namespace {

// Closes `fd` on a short-lived thread, first dropping its cached pages when
// asked; in place with one thread, or when no thread can be started.
void close_detached(int fd, bool drop_pages) {
  if (fd < 0) return;
  if (threads_setting() == 1) {
    ::close(fd);
    return;
  }
  try {
    start_job_thread([fd, drop_pages] {
      if (drop_pages) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }).detach();
  } catch (const std::exception&) {
    ::close(fd);
  }
}

}  // namespace

void close_in_background(int fd) { close_detached(fd, false); }

void forget_cached_pages_in_background(int fd) { close_detached(fd, true); }

BackgroundJob::BackgroundJob(std::function<void()> work) : work_(std::move(work)) {
  if (threads_setting() == 1) return;
  try {
    thread_ = start_job_thread([this] { run(); });
  } catch (const std::exception&) {
    // No thread to be had: wait() does the work.
  }
}

BackgroundJob::~BackgroundJob() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundJob::run() {
  std::exception_ptr failure;
  try {
    work_();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    done_ = true;
  }
  done_changed_.notify_all();
}

void BackgroundJob::wait() {
  if (!thread_.joinable()) {
    if (!done_) run();
  } else {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (done_changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; }))
          break;
      }
      check_interrupt();
    }
    thread_.join();
  }
  if (failure_) rethrow_placed(failure_);
}

}  // namespace zep
