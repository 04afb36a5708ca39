// The process side of a program: the standard descriptors it makes sure of,
// and its signal handlers (each terminating signal noted for a clean end,
// handlers found before ours still called, a crash, also in a worker
// thread, dying by its signal after the handler found before ours).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/tasks.h"

namespace zep {
namespace {

// Runs `child` in a forked process and gives its wait status.
template <typename Child>
int in_child(const Child& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNullBeforeAnyFile) {
  struct stat null_device {};
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  // Each closed alone, and all three.
  for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {0, 1, 2}, {0, 2}}) {
    const int status = in_child([&] {
      for (int fd : closed) close(fd);
      open_standard_descriptors();
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) _exit(10 + fd);
        const bool is_null = st.st_rdev == null_device.st_rdev && S_ISCHR(st.st_mode);
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (was_closed && !is_null) _exit(20 + fd);
      }
      const int file = open("/dev/null", O_RDONLY);
      if (file < 3) _exit(30);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "closed " << closed.size() << " starting with " << closed[0];
  }
}

volatile std::sig_atomic_t earlier_handler_calls = 0;
extern "C" void earlier_handler(int) { earlier_handler_calls = earlier_handler_calls + 1; }

// A stop ends a job at its next check, while the program's own thread goes
// on: its checks do not throw for it.
TEST(Stop, EndsAJobAtItsNextCheckAndNotTheProgramsThread) {
  if (worker_threads(2) < 2) GTEST_SKIP() << "one thread: a job runs inside wait()";
  std::atomic<int> checks{0};
  BackgroundJob job([&] {
    for (;;) {
      check_interrupt();
      ++checks;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (checks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  request_stop();
  EXPECT_NO_THROW(check_interrupt());
  EXPECT_THROW(job.wait(), ProgramExit);
  EXPECT_TRUE(stop_requested());
  clear_interrupt();
  EXPECT_FALSE(stop_requested());
}

// Kept threads run every task of every step once, with that step's work
// (never a late thread with the step before's), whatever the step's size,
// and a step's failure is its lowest failing task's.
TEST(TaskThreads, EveryStepRunsEachOfItsTasksOnceAndGivesItsFirstFailure) {
  TaskThreads threads(4);
  for (std::size_t step = 0; step < 300; ++step) {
    const std::size_t tasks = step % 7;  // none, fewer than the threads, more
    std::vector<std::atomic<int>> ran(tasks);
    std::vector<std::size_t> seen(tasks, 0);
    threads.run(tasks, [&, step](std::size_t t) {
      ++ran[t];
      seen[t] = step;
    });
    for (std::size_t t = 0; t < tasks; ++t) {
      EXPECT_EQ(ran[t].load(), 1) << "step " << step << " task " << t;
      EXPECT_EQ(seen[t], step);
    }
  }
  try {
    threads.run(6, [](std::size_t t) {
      if (t == 2 || t == 5) throw std::runtime_error(std::to_string(t));
    });
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "2");
  }
  std::atomic<int> after{0};
  threads.run(3, [&](std::size_t) { ++after; });  // still serves after a failure
  EXPECT_EQ(after.load(), 3);
}

TEST(SignalHandlers, EveryTerminatingSignalIsNotedAndPassedOnToTheHandlerBefore) {
  std::vector<int> signals = terminating_signals();
  for (int s : {SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                SIGPOLL, SIGRTMIN, SIGRTMAX, SIGINT, SIGTERM, SIGHUP})
    EXPECT_NE(std::find(signals.begin(), signals.end(), s), signals.end()) << s;
  for (int s : signals) {
    SCOPED_TRACE(s);
    struct sigaction earlier {
    }, found{};
    earlier.sa_handler = earlier_handler;
    sigemptyset(&earlier.sa_mask);
    sigaction(s, &earlier, &found);
    earlier_handler_calls = 0;
    {
      SignalHandlers handlers;
      raise(s);
      EXPECT_TRUE(interrupt_pending());
      EXPECT_EQ(earlier_handler_calls, 1);
      try {
        check_interrupt();
        ADD_FAILURE() << "no ProgramExit";
      } catch (const ProgramExit& exit) {
        EXPECT_EQ(exit.status, 128 + s);
      }
      clear_interrupt();
    }
    // The handler found comes back when the scope ends.
    struct sigaction after {};
    sigaction(s, nullptr, &after);
    EXPECT_EQ(after.sa_handler, earlier_handler);
    sigaction(s, &found, nullptr);
  }
}

int crash_marker[2];
extern "C" void earlier_crash_handler(int s) {
  const char c = static_cast<char>(s);
  (void)!write(crash_marker[1], &c, 1);
}

TEST(SignalHandlers, ACrashPassesOnToTheHandlerBeforeAndDiesByItsSignalInAnyThread) {
  struct Case {
    int signal;
    bool in_worker;
    bool real_fault;
  };
  for (const Case c :
       {Case{SIGSEGV, false, true}, Case{SIGSEGV, true, true}, Case{SIGFPE, true, false},
        Case{SIGABRT, false, false}, Case{SIGBUS, false, false}, Case{SIGILL, true, false},
        Case{SIGSYS, false, false}, Case{SIGTRAP, true, false}}) {
    SCOPED_TRACE(testing::Message()
                 << "signal " << c.signal << (c.in_worker ? " in a worker" : ""));
    ASSERT_EQ(pipe(crash_marker), 0);
    const int status = in_child([&] {
      struct sigaction earlier {};
      earlier.sa_handler = earlier_crash_handler;
      sigemptyset(&earlier.sa_mask);
      sigaction(c.signal, &earlier, nullptr);
      SignalHandlers handlers;
      auto crash = [&] {
        if (c.real_fault) {
          // A page that may not be touched: a fault no sanitizer sees first.
          void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          *static_cast<volatile int*>(page) = 1;
        } else {
          raise(c.signal);
        }
      };
      if (c.in_worker)
        run_tasks(2, 2, [&](std::size_t t) {
          if (t == 1) crash();
          else sleep(5);
        });
      else crash();
      _exit(99);
    });
    close(crash_marker[1]);
    char seen = 0;
    const ssize_t got = read(crash_marker[0], &seen, 1);
    close(crash_marker[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(got, 1) << "the handler found before ours was not called";
    EXPECT_EQ(seen, static_cast<char>(c.signal));
  }
}

}  // namespace
}  // namespace zep
