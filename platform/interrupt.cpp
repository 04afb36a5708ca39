#include "platform/interrupt.h"

#include <csignal>

namespace zep {
namespace {
volatile std::sig_atomic_t pending_signal = 0;
}

void note_interrupt(int signal_number) { pending_signal = signal_number; }
void clear_interrupt() { pending_signal = 0; }
bool interrupt_pending() { return pending_signal != 0; }

void check_interrupt() {
  if (pending_signal != 0) throw ProgramExit{128 + pending_signal};
}

}  // namespace zep
