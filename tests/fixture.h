// A gateway process in miniature: the simulated board powered on with a chosen chip and the
// gateway's settings restored, for in-process tests.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "board.h"
#include "gateway.h"
#include "registers.h"
#include "settings.h"
#include "sim.h"

class Gateway : public ::testing::Test {
protected:
  void SetUp() override {
    sf = LORARELAY_SF;
    freq = LORARELAY_FREQ;
    clearcounters();
    receivedbytes = 0;
  }
  void TearDown() override {
    if (s >= 0) {
      close(s);
      s = -1;
    }
  }

  // Powers the board on and runs the gateway's start-up; returns what it printed.
  std::string start(sim::Chip chip = sim::Chip::sx1276, std::vector<uint8_t> versions = {}) {
    sim::power_on(chip, std::move(versions));
    testing::internal::CaptureStdout();
    startup();
    return testing::internal::GetCapturedStdout();
  }

  static sim::Frame frame(std::vector<uint8_t> data) {
    sim::Frame f;
    f.data = std::move(data);
    f.sf = sf;
    f.freq = freq;
    return f;
  }
};
