// In-process tests choose the chip and put frames on the air themselves, and never sleep.

#include "sim.h"

namespace sim {
void air_start() {}
void air_wait(unsigned /*ms*/) {}
} // namespace sim
