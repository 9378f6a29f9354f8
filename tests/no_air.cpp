// In-process tests choose the chip and put frames on the air themselves, and never sleep or wait
// for the bus: the board's clock moves instead.

#include "sim.h"

namespace sim {
void air_start() {}
bool air_wait(uint64_t /*until_ns*/, bool /*for_edge*/) { return true; }
void air_bus(uint64_t /*ns*/) {}
void air_transmitted(const Transmission & /*tx*/) {}
void air_deaf(uint64_t /*deaf_us*/, uint64_t /*on_air_us*/) {}
} // namespace sim
