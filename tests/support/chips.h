// The chips the end-to-end tests and the benchmarks run the gateway on, one row each: the
// simulated chip's name (LORARELAY_SIM_CHIP), the settings that wire the gateway to it beyond the
// tests' own (testsettings.h), and what the tests expect of it that is not the same on every chip.
// A chip is added with a row in chips.cpp: every end-to-end test and every bench row per chip then
// runs on it, on both boards. The tests and benchmarks listen on 868.1 MHz and answer in EU868's
// windows (869.525 MHz for RX2), so a row's chip must tune that band.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim.h"

struct TestChip {
  const char *name;   // the part as start-up names it, and the Basics Station's version "model"
  const char *sim;    // LORARELAY_SIM_CHIP
  sim::Chip model;    // the same model, for the in-process benchmarks
  const char *family; // the driver that serves it
  // The settings that wire the gateway to it, "NAME=VALUE", over the tests' own.
  std::vector<std::string> wiring;
  // Another wiring of the same pins, moved off the defaults, for the test that the pin settings
  // reach the chip: the simulated board learns whichever pins the gateway sets up.
  std::vector<std::string> moved;
  // Runs the long tests (the load soak, the flood): one row of each family does. They exercise the
  // gateway's loop and queue on the family's driver, and the flood runs alone: a second chip of
  // the same family would add their minutes to the suite for a path the family shares.
  bool longtests;
  // The console's second RSSI of a frame the tests send (its RSSI -57 dBm, the channel's -110 dBm
  // after it): the channel's as the packet ended on the SX127x, the packet's despread signal
  // (SignalRssiPkt, as strong as the packet here) on the SX126x.
  int signal;
};

// Every row, in the order the tests and the benchmarks report them.
const std::vector<TestChip> &testchips();
// The rows whose longtests is set.
std::vector<const TestChip *> longtestchips();
// The row named (its name or its sim name), or nullptr.
const TestChip *testchip(const std::string &name);

// The environment that runs a gateway program on the chip: LORARELAY_SIM_CHIP and its wiring,
// then the entries given, which win over them.
std::vector<std::string> chipenvironment(const TestChip &chip,
                                         const std::vector<std::string> &more = {});
// The chip's wiring as settings for the gateway's loader in process (GatewayState::load).
std::vector<std::pair<std::string, std::string>> chipsettings(const TestChip &chip);
// The line start-up prints once it has found the chip, "SX1276 detected, starting.\n".
std::string detectedline(const TestChip &chip);
