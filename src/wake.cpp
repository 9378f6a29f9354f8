// SIGIO ends the loop's wait: its handler, and the timer that raises it once more for a signal
// that came between the loop's last look and the wait's start.

#include "wake.h"

#include <csignal>
#include <ctime>

#include "warn.h"

namespace {

// What the wake-up keeps: its handler's flags, volatile as a handler sets them, and the timer.
struct Wake {
  volatile sig_atomic_t came = 0;        // SIGIO came
  volatile sig_atomic_t waiting = 0;     // from the loop's last look to the end of its wait
  volatile sig_atomic_t rewakearmed = 0; // rewake is set to raise SIGIO
  bool made = false;                     // the handler installed and the timer made
  timer_t rewake{};
};
Wake wake;
constexpr long REWAKE_NS = 1000000;

// For a signal handler (timer_settime is async-signal-safe): where the loop may have begun its
// wait without seeing the signal, SIGIO comes again REWAKE_NS later.
void rewakeifwaiting() {
  if (wake.waiting != 0) {
    const itimerspec once{{0, 0}, {0, REWAKE_NS}};
    timer_settime(wake.rewake, 0, &once, nullptr);
    wake.rewakearmed = 1;
  }
}

void ondatagram(int /*signal*/, siginfo_t *info, void * /*context*/) {
  wake.came = 1;
  if (info->si_code != SI_TIMER) {
    rewakeifwaiting();
  }
}

} // namespace

void wakeonsignal() {
  if (wake.made) {
    return;
  }
  wake.made = true;
  struct sigaction action {};
  action.sa_sigaction = ondatagram;
  // Reads and writes restart; poll() and sleeps end, as they always do for a handled signal.
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGIO, &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGIO;
  if (timer_create(CLOCK_MONOTONIC, &event, &wake.rewake) == -1) {
    die("timer_create");
  }
}

void wakefromhandler() {
  wake.came = 1;
  rewakeifwaiting();
}

bool signalled() { return wake.came != 0; }

void clearsignalled() { wake.came = 0; }

void beginwait() { wake.waiting = 1; }

void endwait() {
  wake.waiting = 0;
  if (wake.rewakearmed != 0) {
    const itimerspec off{};
    timer_settime(wake.rewake, 0, &off, nullptr);
    wake.rewakearmed = 0;
  }
}

// Volatile for its signal handler; the state copies its bytes between passes.
std::vector<StateVariable> wakestate() { return {LORARELAY_STATE(wake)}; }
