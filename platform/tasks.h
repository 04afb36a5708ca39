// tasks.h: the little parallel work inside an index build or a pack. The
// program itself stays one thread of control: other threads run only inside
// run_tasks() or close a file, and every signal but the crash signals is
// blocked in them, so a terminating signal always reaches the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/failure.h"
#include "platform/interrupt.h"

namespace zep {

// Runs task(0 .. tasks-1) on up to `threads` threads, this one included. A
// failure in a task is rethrown here once all are done (the first in task
// order). Without more threads to be had, this one does the rest.
template <typename Task>
void run_tasks(std::size_t tasks, unsigned threads, const Task& task);

// Threads kept for a series of parallel steps (the rounds of a table), so
// that a step does not pay for starting them: run(tasks, task) is
// run_tasks() on them. With fewer threads to be had, fewer do the work.
class TaskThreads {
 public:
  // `threads` in all, this one included.
  explicit TaskThreads(unsigned threads);
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Runs task(0 .. tasks-1) on the threads and this one; a failure in a
  // task is rethrown here once all are done (the first in task order).
  void run(std::size_t tasks, const std::function<void(std::size_t)>& task);

 private:
  void serve();
  void take_tasks(std::uint64_t step);

  std::mutex mutex_;
  std::condition_variable changed_;   // a step started, or the end
  std::condition_variable finished_;  // the step's last task done
  std::uint64_t step_ = 0;            // counts the steps started
  bool stopping_ = false;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t tasks_ = 0;
  std::size_t next_ = 0;  // the step's next task to take
  std::size_t done_ = 0;  // the step's tasks finished
  std::vector<std::exception_ptr> failures_;
  std::vector<std::thread> threads_;
};

// The threads a parallel job may use, this one included, at most `most`:
// ZEP_THREADS when it is set to a whole number from 1 up, else the processors
// this process may run on (its affinity: taskset and CPU sets count). With
// ZEP_THREADS=1 no thread is ever started, so the file events of a run come
// in one fixed order (the fault tests rely on it).
unsigned worker_threads(unsigned most);

// Runs `work` on a short-lived thread of its own, not waited for: the end
// of something whose owner need not wait for it (a file closed, a build's
// memory given back). It must not fail, and must touch nothing that may be
// gone before it runs. In place with ZEP_THREADS=1, or when no thread can
// be started.
void in_background(std::function<void()> work);

// Destroys `owned` with in_background(): giving back a big build's memory
// takes a while.
template <typename T>
void destroy_in_background(std::unique_ptr<T> owned) {
  // Held by the work alone, so that it goes where the work runs (a copy
  // kept here could be the last to let go, on this thread).
  T* const raw = owned.release();
  in_background([raw] { delete raw; });
}

// Closes a descriptor on a short-lived thread. Closing the last descriptor of
// a replaced file frees its pages and blocks, which takes a while for a big
// file; the work goes on meanwhile. With ZEP_THREADS=1 it is closed here.
void close_in_background(int fd);

// Drops the cached pages of a file whose bytes this run will not read again
// (a table once packed, an index about to be replaced), then closes `fd`,
// on a short-lived thread: freeing the pages of a big file takes a while,
// and the close that frees the file later finds them gone. Only a hint (the
// bytes stay on disk). With ZEP_THREADS=1 it only closes `fd`, here.
void forget_cached_pages_in_background(int fd);

// A piece of work done on a thread of its own while this one goes on (every
// signal but the crash signals blocked in it); wait() gives its failure.
// With ZEP_THREADS=1, or when no thread can be started, the work is done
// inside wait(), so the file events of a run keep one fixed order. A job
// dropped unwaited is waited for (with ZEP_THREADS=1 not done at all), its
// failure dropped.
class BackgroundJob {
 public:
  explicit BackgroundJob(std::function<void()> work);
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Until the work is done, answering check_interrupt() on this thread
  // meanwhile (a signal or Alt-C is not kept waiting for it); then throws
  // the work's failure, if any. The work's own checks see a signal too.
  void wait();

 private:
  void run();

  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Blocks every signal but the crash signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGSYS, SIGTRAP) in the calling thread for the scope's
// life; threads started meanwhile inherit the mask.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  unsigned char saved_[128];  // a sigset_t, kept opaque here
};

// Starts a thread of the engine running `body`: every signal but the crash
// signals blocked in it, and marked as a job thread (where check_interrupt
// answers only the stop). Throws as std::thread does when none can start.
template <typename Body>
std::thread start_job_thread(Body body) {
  SignalsBlocked blocked;
  return std::thread([body = std::move(body)]() mutable {
    mark_job_thread();
    body();
  });
}

template <typename Task>
void run_tasks(std::size_t tasks, unsigned threads, const Task& task) {
  std::vector<std::exception_ptr> failures(tasks);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t t; (t = next.fetch_add(1)) < tasks;) {
      try {
        task(t);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  try {
    workers.reserve(threads);
    for (unsigned i = 1; i < threads && i < tasks; ++i)
      workers.push_back(start_job_thread([&work] { work(); }));
  } catch (const std::exception&) {
    // No more threads to be had: the ones running and this one do it all.
  }
  work();
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& f : failures)
    if (f) rethrow_placed(f);
}

}  // namespace zep
