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

void in_background(std::function<void()> work) {
  if (threads_setting() == 1) {
    work();
    return;
  }
  try {
    start_job_thread(work).detach();
  } catch (const std::exception&) {
    work();
  }
}

void close_in_background(int fd) {
  if (fd >= 0) in_background([fd] { ::close(fd); });
}

void forget_cached_pages_in_background(int fd) {
  if (fd < 0) return;
  in_background([fd] {
    if (threads_setting() != 1) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  });
}

TaskThreads::TaskThreads(unsigned threads) {
  try {
    for (unsigned i = 1; i < threads; ++i)
      threads_.push_back(start_job_thread([this] { serve(); }));
  } catch (const std::exception&) {
    // No more threads to be had: the ones running and the caller do it all.
  }
}

TaskThreads::~TaskThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskThreads::run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
  std::uint64_t step;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    tasks_ = tasks;
    next_ = 0;
    done_ = 0;
    failures_.assign(tasks, nullptr);
    step = ++step_;
  }
  changed_.notify_all();
  take_tasks(step);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return done_ == tasks_; });
  task_ = nullptr;
  for (const std::exception_ptr& f : failures_)
    if (f) rethrow_placed(f);
}

// A kept thread: each step's tasks, as it comes.
void TaskThreads::serve() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || step_ != seen; });
      if (stopping_) return;
      seen = step_;
    }
    take_tasks(seen);
  }
}

// Takes the tasks of step `step` one by one while it has some left. A task
// is taken under the lock with its step, so a thread late for a step never
// runs the task of the next one.
void TaskThreads::take_tasks(std::uint64_t step) {
  for (;;) {
    const std::function<void(std::size_t)>* task;
    std::size_t t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (step_ != step || next_ >= tasks_) return;
      t = next_++;
      task = task_;
    }
    std::exception_ptr failure;
    try {
      (*task)(t);
    } catch (...) {
      failure = std::current_exception();
    }
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failures_[t] = failure;
      last = ++done_ == tasks_;
    }
    if (last) finished_.notify_one();
  }
}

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
