// In-process tests choose the chip and put frames on the air themselves, and never sleep or wait
// for the bus.

#include "sim.h"

namespace sim {
void air_start() {}
void air_wait(unsigned /*ms*/) {}
void air_bus(uint64_t /*ns*/) {}
void air_transmitted(const Transmission & /*tx*/) {}
} // namespace sim
