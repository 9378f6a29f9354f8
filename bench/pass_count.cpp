// Runs a number of gateway passes on the simulated board, for callgrind to count: "packet" passes
// that each fetch and forward a waiting 128-byte packet, or "idle" loop passes (the main loop's
// body with nothing on the air). Two runs with different counts give the instructions of one pass
// as the difference over the count. "bus" prints the SPI use of one forwarded packet of each size
// the gateway's rows report, as "name value unit" lines on standard error (the console goes to
// /dev/null). Run in a network namespace of its own (bench/run.sh).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime.h"
#include "settings.h"
#include "sim.h"
#include "state.h"
#include "upstream.h"

int main(int argc, char **argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (!((argc == 3 && (mode == "packet" || mode == "idle")) || (argc == 2 && mode == "bus"))) {
    fprintf(stderr, "usage: pass_count packet|idle COUNT | pass_count bus\n");
    return 2;
  }
  const bool packets = mode == "packet";
  const long count = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
  if (freopen("/dev/null", "w", stdout) == nullptr) {
    return 1;
  }
  GatewayState::load();
  sim::power_on(sim::Chip::sx1276, {}, {ssPin, dio0, RST});
  startup();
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
