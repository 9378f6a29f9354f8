// In-process tests choose the chip and put frames on the air themselves, and never sleep; the
// bus takes its time only where a test asks for it.

#include "no_air.h"

#include <chrono>

#include "sim.h"

namespace sim {
bool spend_bus_time = false;
void air_start() {}
void air_wait(unsigned /*ms*/) {}
void air_bus(uint64_t ns) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (spend_bus_time && std::chrono::steady_clock::now() < until) {
  }
}
void air_transmitted(const Transmission & /*tx*/) {}
} // namespace sim
