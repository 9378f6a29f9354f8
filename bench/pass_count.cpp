// Runs a number of gateway passes on the simulated board, for callgrind to count: "packet" passes
// that each fetch and forward a waiting 128-byte packet, or "idle" loop passes (the main loop's
// body with nothing on the air). Two runs with different counts give the instructions of one pass
// as the difference over the count. "bus CHIP" prints the SPI use of one forwarded packet of each
// size the gateway's rows report on that chip of the tests' table (tests/support/chips.h), as
// "name value unit" lines on standard error (the console goes to /dev/null); "chips" prints the
// table's chips, one a line, which bench/run.sh gives a row each ("chips long": one a family, the
// rows of the long tests, for the quick run). Run in a network namespace of its
// own (bench/run.sh).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chips.h"
#include "radio.h"
#include "runtime.h"
#include "settings.h"
#include "sim.h"
#include "state.h"
#include "upstream.h"

int main(int argc, char **argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  const TestChip *chip = &testchips().front();
  if (mode == "bus" && argc == 3) {
    chip = testchip(argv[2]);
  }
  if (!((argc == 3 && (mode == "packet" || mode == "idle")) ||
        (argc <= 3 && mode == "bus" && chip != nullptr) ||
        ((argc == 2 || (argc == 3 && std::string(argv[2]) == "long")) && mode == "chips"))) {
    fprintf(stderr, "usage: pass_count packet|idle COUNT | pass_count bus [CHIP] | pass_count "
                    "chips [long] (CHIP: one of pass_count chips; long: one chip a family)\n");
    return 2;
  }
  if (mode == "chips") {
    for (const TestChip &c : testchips()) {
      if (argc == 2 || c.longtests) {
        printf("%s\n", c.name);
      }
    }
    return 0;
  }
  const bool packets = mode == "packet";
  const long count = argc == 3 && mode != "bus" ? strtol(argv[2], nullptr, 10) : 0;
  if (freopen("/dev/null", "w", stdout) == nullptr) {
    return 1;
  }
  GatewayState::load(chipsettings(*chip));
  // The chip takes its wiring from the gateway's set-up of its pins, as in lorarelay-sim.
  sim::power_on(chip->model, {}, sim::LEARNT_WIRING);
  startup();
  if (std::string(radio().name()) != chip->name) {
    fprintf(stderr, "pass_count: start-up found the %s, not the %s\n", radio().name(), chip->name);
    return 1;
  }
  sim::keep_trace(false);
  sim::Frame frame;
  if (mode == "bus") {
    for (const size_t n : {0U, 13U, 51U, 128U, 255U}) {
      frame.data.assign(n, 0xA5);
      sim::transmit(frame);
      const sim::BusUse before = sim::bus_use();
      receivepacket();
      const sim::BusUse after = sim::bus_use();
      fprintf(stderr, "bus_%zu_transfers %llu transfers\n", n,
              static_cast<unsigned long long>(after.transfers - before.transfers));
      fprintf(stderr, "bus_%zu_bytes %llu bytes\n", n,
              static_cast<unsigned long long>(after.bytes - before.bytes));
      fprintf(stderr, "bus_%zu_wire %.1f us\n", n,
              static_cast<double>(after.wire_ns - before.wire_ns) / 1000);
      fprintf(stderr, "bus_%zu_time %.1f us\n", n,
              static_cast<double>(after.time_ns - before.time_ns) / 1000);
      // The floor: the packet's own bytes at the clock the bus ran at.
      const uint64_t bytes = after.bytes - before.bytes;
      fprintf(stderr, "bus_%zu_floor %.1f us\n", n,
              bytes == 0 ? 0.0
                         : static_cast<double>(after.wire_ns - before.wire_ns) * n / bytes / 1000);
    }
    return 0;
  }
  frame.data.assign(128, 0xA5);
  uint32_t lasttime = wallseconds();
  for (long k = 0; k < count; k++) {
    if (packets) {
      sim::transmit(frame);
      receivepacket();
    } else {
      looppass(lasttime);
    }
  }
  return 0;
}
