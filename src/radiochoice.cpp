// The radio interface's one choice: the driver the wiring says, picked at start-up.

#include "radio.h"

#include "settings.h"
#include "sx126xdriver.h"
#include "sx127x.h"

namespace {

// The driver in use.
struct Chosen {
  const Radio *driver = &sx127xradio;
};
Chosen chosen;

} // namespace

bool SetupLoRa() {
  chosen.driver = busy != NO_PIN ? &sx126xradio : &sx127xradio;
  return chosen.driver->setup();
}

const Radio &radio() { return *chosen.driver; }

std::vector<StateVariable> radiostate() {
  std::vector<StateVariable> list = {LORARELAY_STATE(chosen)};
  const std::vector<StateVariable> x127 = sx127xstate();
  list.insert(list.end(), x127.begin(), x127.end());
  const std::vector<StateVariable> x126 = sx126xstate();
  list.insert(list.end(), x126.begin(), x126.end());
  return list;
}
