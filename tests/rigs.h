// Where an end-to-end test runs: the gateway on the simulated board (lorarelay-sim) or the
// hardware build's Linux board on stand-in kernel devices that host the same simulated chip
// (lorarelay-linuxsim), with a chip of the table (support/chips.h) on either.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "chips.h"

struct Rig {
  const char *program;
  const TestChip *chip;
};

inline void PrintTo(const Rig &rig, std::ostream *os) {
  *os << rig.program << " on the " << rig.chip->name;
}

// Both boards with each of the chips given.
inline std::vector<Rig> rigs(const std::vector<const TestChip *> &chips) {
  std::vector<Rig> out;
  for (const char *program : {"lorarelay-sim", "lorarelay-linuxsim"}) {
    for (const TestChip *chip : chips) {
      out.push_back({program, chip});
    }
  }
  return out;
}
// Both boards with every chip of the table.
inline std::vector<Rig> everychip() {
  std::vector<const TestChip *> chips;
  for (const TestChip &chip : testchips()) {
    chips.push_back(&chip);
  }
  return rigs(chips);
}
// Both boards with the table's first chip: for what no chip changes.
inline std::vector<Rig> firstchip() { return rigs({&testchips().front()}); }

// "SimulatedBoard_SX1276", "LinuxBoard_SX1272": the test's name ends with its rig.
inline std::string rigname(const ::testing::TestParamInfo<Rig> &info) {
  return std::string(std::string(info.param.program) == "lorarelay-sim" ? "SimulatedBoard_"
                                                                        : "LinuxBoard_") +
         info.param.chip->name;
}
