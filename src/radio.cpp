// The radio interface's one choice: the driver the wiring says, picked at start-up; and what both
// families share.

#include "radio.h"

#include "board.h"
#include "sx127x.h"

namespace {

// The driver in use.
struct Chosen {
  const Radio *driver = &sx127xradio;
};
Chosen chosen;

} // namespace

bool SetupLoRa() {
  chosen.driver = &sx127xradio;
  return chosen.driver->setup();
}

const Radio &radio() { return *chosen.driver; }

bool lowdatarate(int sf, int bw) {
  // Symbols last 2^sf / bw ms (bw in kHz); longer than 16 ms, the chip needs the low-data-rate
  // optimisation (from SF11 at 125 kHz, SF12 at 250 kHz).
  return (1U << static_cast<unsigned>(sf)) > 16U * static_cast<unsigned>(bw);
}

uint32_t microseconds() { return micros(); }

std::vector<StateVariable> radiostate() {
  std::vector<StateVariable> list = {LORARELAY_STATE(chosen)};
  const std::vector<StateVariable> x127 = sx127xstate();
  list.insert(list.end(), x127.begin(), x127.end());
  return list;
}
