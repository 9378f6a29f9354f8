// The one call of board.h that wiringPi lacks, interruptMicros(): the library gives no time stamp
// for an edge, so the board takes the time at which the wait returned with one. The library's own
// waitForInterrupt is wrapped at link time (-Wl,--wrap=waitForInterrupt) to take it.
//
// wiringPi waits only on a pin whose edge was set up outside the program (gpio edge BCM rising);
// where it was not, the wait fails, which is said once, and the gateway polls DIO0 instead.

#include <array>
#include <cerrno>

#include "board.h"
#include "warn.h"

extern "C" int __real_waitForInterrupt(int pin, int mS); // NOLINT(bugprone-reserved-identifier)

namespace {

std::array<unsigned int, 64> woke{};
bool saidnoedge = false;

} // namespace

extern "C" {

int __wrap_waitForInterrupt(int pin, int mS) { // NOLINT(bugprone-reserved-identifier)
  const int result = __real_waitForInterrupt(pin, mS);
  const bool known = pin >= 0 && static_cast<size_t>(pin) < woke.size();
  if (result == 1 && known) {
    woke[static_cast<size_t>(pin)] = micros();
  }
  if (result < 0 && !(result == -1 && errno == EINTR) && !saidnoedge) {
    saidnoedge = true;
    warn("wiringPi has no edge detection on wiringPi pin %d, the transceiver's event line: it is "
         "polled every millisecond; set its edge up with gpio edge (the pin's BCM number) rising",
         pin);
  }
  return result;
}

unsigned int interruptMicros(int pin) {
  return pin >= 0 && static_cast<size_t>(pin) < woke.size() ? woke[static_cast<size_t>(pin)] : 0;
}
}
