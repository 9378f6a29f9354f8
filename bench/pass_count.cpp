// Runs a number of gateway passes on the simulated board, for callgrind to count: "packet" passes
// that each fetch and forward a waiting 128-byte packet, or "idle" loop passes (the main loop's
// body with nothing on the air). Two runs with different counts give the instructions of one pass
// as the difference over the count. Run in a network namespace of its own (bench/run.sh).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway.h"
#include "sim.h"
#include "state.h"

int main(int argc, char **argv) {
  if (argc != 3 || (std::string(argv[1]) != "packet" && std::string(argv[1]) != "idle")) {
    fprintf(stderr, "usage: pass_count packet|idle COUNT\n");
    return 2;
  }
  const bool packets = std::string(argv[1]) == "packet";
  const long count = strtol(argv[2], nullptr, 10);
  if (freopen("/dev/null", "w", stdout) == nullptr) {
    return 1;
  }
  GatewayState::load();
  sim::power_on(sim::Chip::sx1276, {}, {ssPin, dio0, RST});
  startup();
  sim::keep_trace(false);
  sim::Frame frame;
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
