// DIO0's wait on a real kernel with no transceiver: the Linux board's calls in the gateway's
// order, without the chip's set-up, which ends the gateway where no transceiver answers. The
// board is set up, DIO0 becomes an input and gains its edge request (the zero-length wait the
// gateway makes at start-up), then each step asked for on the command line runs: a wait as the
// loop makes it, followed by its read of the level, or a sleep in which the program waits for
// nothing, as the gateway does while it handles a packet. One line as each step begins, so that
// whoever makes the edges outside knows when, and one with each wait's result: how long it took on
// the board's clock, when the edge it reports came (the kernel's time stamp) from the wait's start,
// and DIO0's level.
//
//   lorarelay-edgeprobe PIN STEP...   (PIN: DIO0's wiringPi pin; STEP: MS, a wait of MS ms, or
//                                      +MS, a sleep of MS ms)

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"

namespace {

// A step's result, with errno's text where it failed.
void say(const char *what, int result) {
  if (result < 0) {
    printf("%s: %d (%s)\n", what, result, strerror(errno));
  } else {
    printf("%s: %d\n", what, result);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "lorarelay-edgeprobe: give DIO0's wiringPi pin and the steps, waits and sleeps "
                    "(+) in ms: lorarelay-edgeprobe PIN STEP...\n");
    return 64;
  }
  const int pin = atoi(argv[1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  say("set-up", wiringPiSetup());
  pinMode(pin, INPUT);
  say("edge request", waitForInterrupt(pin, 0));
  for (int i = 2; i < argc; i++) {
    if (argv[i][0] == '+') {
      const int ms = atoi(argv[i] + 1);
      printf("sleeping %d ms\n", ms);
      delay(static_cast<unsigned int>(ms));
      continue;
    }
    const int ms = atoi(argv[i]);
    printf("waiting %d ms\n", ms);
    const unsigned int start = micros();
    const int result = waitForInterrupt(pin, ms);
    const int error = errno;
    const unsigned int took = micros() - start;
    const char *level = digitalRead(pin) == HIGH ? "high" : "low";
    if (result < 0) {
      printf("wait %d ms: %d (%s) after %u us, DIO0 %s\n", ms, result, strerror(error), took,
             level);
    } else if (result == 1) {
      // Before the wait's start (negative) where the edge came while no one waited.
      printf("wait %d ms: 1 after %u us, the edge %d us after the wait began, DIO0 %s\n", ms, took,
             static_cast<int>(interruptMicros(pin) - start), level);
    } else {
      printf("wait %d ms: 0 after %u us, DIO0 %s\n", ms, took, level);
    }
  }
  return 0;
}
