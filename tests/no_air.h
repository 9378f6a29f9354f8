// The in-process stand-in for the simulated air: a test may have each SPI transfer take its time
// on the bus, as the separate program does with LORARELAY_SIM_BUS on.
#pragma once

namespace sim {
extern bool spend_bus_time;
} // namespace sim
