// The simulated SX126x's two halves share these: its commands (sx126x.cpp) and its radio, the
// modes, reception and transmission (sx126xradio.cpp). Nothing outside boards/sim includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model.h"
#include "sx126x.h"

namespace sim::sx126x {

// BUSY rises at most tSW after NSS rises (till then it may still read low), and stays high for
// what the command does: the mode change's time (tSWMODE, typical), the start-up after reset or
// a cold wake, a calibration. A command that changes no mode is taken as done in COMMAND_NS, and
// the calibrations in the times below: the model's figures, where the datasheet gives none.
constexpr uint64_t TSW_NS = 600;
constexpr uint64_t COMMAND_NS = 1000;
constexpr uint64_t STARTUP_NS = 3500000;   // reset or cold sleep to STDBY_RC
constexpr uint64_t WARM_START_NS = 340000; // warm sleep to STDBY_RC
constexpr uint64_t RC_TO_XOSC_NS = 31000;
constexpr uint64_t CALIBRATE_NS = 3500000; // every block
constexpr uint64_t CALIBRATE_IMAGE_NS = 1000000;
constexpr uint64_t TCXO_STEP_NS = 15625; // SetDIO3AsTCXOCtrl's delay, SetRx/SetTx's timeout
constexpr uint32_t RX_CONTINUOUS = 0xFFFFFF;

// What a command leads to: done (with the busy time), refused for its parameters, or refused in
// this mode.
struct Outcome {
  uint8_t status = STATUS_OK;
  uint64_t busy_ns = COMMAND_NS;
};
constexpr Outcome BAD_PARAMETERS{STATUS_PROCESSING_ERROR, COMMAND_NS};
constexpr Outcome WRONG_MODE{STATUS_EXECUTION_FAILURE, COMMAND_NS};

inline Sx126x &chip() { return board.x6; }
inline bool standby() { return chip().mode == MODE_STDBY_RC || chip().mode == MODE_STDBY_XOSC; }

// sx126xradio.cpp
int bandwidth_khz(uint8_t code);
uint64_t tcxo_ns();
uint64_t to_mode_ns(uint8_t to);
void leave_rx(uint64_t rise_ns);
void cut_sending();
Outcome set_rx(const uint8_t *p, uint64_t rise_ns);
Outcome set_tx(uint64_t rise_ns);

} // namespace sim::sx126x
