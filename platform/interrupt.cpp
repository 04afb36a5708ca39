/*
 * Signal state and a timed hook meet in check_interrupt(), which runs the resume hook first, then
 * throws for a recorded signal, and only then considers the loop hook. LoopHook objects nest by
 * saving the previous hook and must end in reverse order.
 */
#include "platform/interrupt.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <utility>

namespace zep {
namespace {
// The type a signal handler may write; a later signal overwrites an earlier one.
volatile std::sig_atomic_t pending_signal = 0;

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

void note_interrupt(int signal_number) { pending_signal = signal_number; }
void clear_interrupt() { pending_signal = 0; }
bool interrupt_pending() { return pending_signal != 0; }

void set_resume_hook(void (*hook)()) {
  resume_thread = pthread_self();
  resume_hook = hook;
}

void check_interrupt() {
  if (resume_hook != nullptr && pthread_equal(pthread_self(), resume_thread)) resume_hook();
  // SIGTERM (15) gives status 143; the flag stays set, so later checks throw again.
  if (pending_signal != 0) throw ProgramExit{128 + pending_signal};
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
