// A gateway process in miniature, for in-process tests: the gateway's settings loaded as the tests
// assume them, through its own loader, and the simulated board powered on with a chosen chip.
// Every bit of the gateway's state is put back after each test, its socket closed.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

#include "board.h"
#include "downlink.h"
#include "identity.h"
#include "registers.h"
#include "runtime.h"
#include "settings.h"
#include "sim.h"
#include "state.h"
#include "sx127x.h"
#include "txqueue.h"
#include "upstream.h"
#include "wake.h"
#include "warn.h"

class Gateway : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(GatewayState::load(), "");
    clearcounters();
  }

  // Powers the board on, wired to the gateway's pins, and runs the start-up; returns what it
  // printed.
  std::string start(sim::Chip chip = sim::Chip::sx1276, std::vector<uint8_t> versions = {}) {
    sim::power_on(chip, std::move(versions), {ssPin, dio0, RST});
    testing::internal::CaptureStdout();
    startup();
    return testing::internal::GetCapturedStdout();
  }

  // Downlink as the test began: no transmission queued, the servers' paths as at the start.
  void resetdownlink() {
    state_.reset(downlinkstate());
    state_.reset(txqueuestate());
  }

  static sim::Frame frame(std::vector<uint8_t> data) {
    sim::Frame f;
    f.data = std::move(data);
    f.sf = sf;
    f.freq = freq;
    return f;
  }

private:
  GatewayState state_;
};
