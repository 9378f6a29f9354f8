// The floor of a gateway that polls every millisecond: a program that does nothing but sleep 1 ms
// in a loop, as the Linux board's delay(1) sleeps. Its CPU time beside the gateway's, measured
// over the same seconds, says how much of the idle cost is the gateway's own.

#include <cerrno>
#include <ctime>

int main() {
  for (;;) {
    timespec left{0, 1000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
  }
}
