// interrupt.cpp: the signal and stop flag, the safe point check_interrupt()
// and the loop hook it runs.
#include "platform/interrupt.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace zep {
namespace {
// A lock-free atomic, so the signal handler may set it and every thread
// read it: the signal number, kStopped for a stop without one, or 0.
constexpr int kStopped = -1;
std::atomic<int> stop_state{0};
static_assert(std::atomic<int>::is_always_lock_free);
thread_local bool job_thread = false;

using Clock = std::chrono::steady_clock;

// The installed loop hook. Only its thread touches anything but `thread`,
// which other threads read to learn that the hook is not theirs.
struct HookState {
  std::function<void()> hook;
  Clock::duration every{};
  Clock::time_point due{};
};
HookState state;
std::atomic<std::thread::id> hook_thread{};
int held = 0;          // LoopHookHolds alive
bool running = false;  // the hook is running now

void run_loop_hook() {
  if (!state.hook || held > 0 || running) return;
  if (Clock::now() < state.due) return;
  // The destructor also runs when the hook throws, and counts `every` from the hook's end: started
  // at 0 ms, taking 30, with `every` 50, it is next due at 80.
  struct Running {
    Running() { running = true; }
    ~Running() {
      running = false;
      state.due = Clock::now() + state.every;
    }
  } scope;
  state.hook();
}

void (*resume_hook)() = nullptr;
pthread_t resume_thread;

}  // namespace

void note_interrupt(int signal_number) {
  stop_state.store(signal_number, std::memory_order_relaxed);
}
void clear_interrupt() { stop_state.store(0, std::memory_order_relaxed); }
bool interrupt_pending() { return stop_state.load(std::memory_order_relaxed) > 0; }

void request_stop() {
  int none = 0;  // a signal already recorded stays
  stop_state.compare_exchange_strong(none, kStopped, std::memory_order_relaxed);
}
bool stop_requested() { return stop_state.load(std::memory_order_relaxed) != 0; }

void mark_job_thread() { job_thread = true; }

void set_resume_hook(void (*hook)()) {
  resume_thread = pthread_self();
  resume_hook = hook;
}

void check_interrupt() {
  if (resume_hook != nullptr && pthread_equal(pthread_self(), resume_thread)) resume_hook();
  if (const int s = stop_state.load(std::memory_order_relaxed); s != 0) {
    if (s > 0) throw ProgramExit{128 + s};
    if (job_thread) throw ProgramExit{1};
  }
  if (hook_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) run_loop_hook();
}

struct LoopHook::Saved {
  HookState state;
  std::thread::id thread;
};

LoopHook::LoopHook(std::function<void()> hook, std::chrono::milliseconds every)
    : saved_(std::make_unique<Saved>(Saved{std::move(state), hook_thread.load()})) {
  // Resets `due` to the clock's epoch, so the new hook need not wait out `every` first.
  state = HookState{};
  state.hook = std::move(hook);
  state.every = every;
  hook_thread.store(std::this_thread::get_id());
}

LoopHook::~LoopHook() {
  state = std::move(saved_->state);
  hook_thread.store(saved_->thread);
}

// A count, so holds may overlap.
LoopHookHold::LoopHookHold() { ++held; }
LoopHookHold::~LoopHookHold() { --held; }

}  // namespace zep
