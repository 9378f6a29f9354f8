// The SX126x driver's bus: each command after BUSY low, in one transfer framed by the chip select,
// its status byte checked; and the commands that reception and transmission both give.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "board.h"
#include "settings.h"
#include "sx126xdriver.h"
#include "warn.h"

using namespace sx126x;

namespace {

// BUSY: it rises up to 600 ns after NSS rises, so it is read no sooner than a microsecond after a
// command; it falls within a few milliseconds of any command (calibration and the TCXO's start-up
// the longest). Longer than BUSY_MOST_US, the line is taken as stuck.
constexpr unsigned BUSY_RISE_US = 1;
constexpr unsigned BUSY_POLL_US = 10;
constexpr uint32_t BUSY_MOST_US = 100000;
constexpr uint8_t IQ_STANDARD_BIT = 0x04; // REG_IQ_POLARITY bit 2: set for standard I/Q

// The image calibration's bands (CalibrateImage's bounds, 4 MHz steps) that the datasheet gives.
struct ImageBand {
  uint8_t from, to;
};
constexpr ImageBand IMAGE_BANDS[] = {
    {0x6B, 0x6F}, {0x75, 0x81}, {0xC1, 0xC5}, {0xD7, 0xDB}, {0xE1, 0xE9}};
constexpr uint32_t IMAGE_STEP_HZ = 4000000;
constexpr uint64_t CRYSTAL_HZ = 32000000;

// The commands a refusal names.
struct Named {
  uint8_t opcode;
  const char *name;
};
constexpr Named COMMANDS[] = {
    {SET_STANDBY, "SetStandby"},
    {SET_TX, "SetTx"},
    {SET_RX, "SetRx"},
    {SET_RX_TX_FALLBACK_MODE, "SetRxTxFallbackMode"},
    {SET_REGULATOR_MODE, "SetRegulatorMode"},
    {CALIBRATE, "Calibrate"},
    {CALIBRATE_IMAGE, "CalibrateImage"},
    {SET_PA_CONFIG, "SetPaConfig"},
    {WRITE_REGISTER, "WriteRegister"},
    {READ_REGISTER, "ReadRegister"},
    {WRITE_BUFFER, "WriteBuffer"},
    {READ_BUFFER, "ReadBuffer"},
    {SET_DIO_IRQ_PARAMS, "SetDioIrqParams"},
    {CLEAR_IRQ_STATUS, "ClearIrqStatus"},
    {SET_DIO2_AS_RF_SWITCH_CTRL, "SetDIO2AsRfSwitchCtrl"},
    {SET_DIO3_AS_TCXO_CTRL, "SetDIO3AsTCXOCtrl"},
    {SET_RF_FREQUENCY, "SetRfFrequency"},
    {SET_PACKET_TYPE, "SetPacketType"},
    {SET_TX_PARAMS, "SetTxParams"},
    {SET_MODULATION_PARAMS, "SetModulationParams"},
    {SET_PACKET_PARAMS, "SetPacketParams"},
    {SET_BUFFER_BASE_ADDRESS, "SetBufferBaseAddress"},
    {CLEAR_DEVICE_ERRORS, "ClearDeviceErrors"},
};

// What the bus keeps between calls.
struct Bus {
  uint8_t lastop = 0;       // the command the next status byte reports on; 0: none since the reset
  bool transferred = false; // the last transfer took place
  bool settingup = false;   // a refused command ends the start-up
  bool saidrefusal = false; // a refusal after start-up is said once
  bool asleep = false;
  uint32_t unselected = 0; // micros() when NSS last rose
  uint16_t calibration = 0; // the image calibration's bounds the chip holds; 0: none
  uint8_t iqpolarity = 0;   // REG_IQ_POLARITY as start-up read it
};
Bus bus;

const char *commandname(uint8_t opcode) {
  const Named *c = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                [opcode](const Named &n) { return n.opcode == opcode; });
  return c == std::end(COMMANDS) ? "a command" : c->name;
}

[[noreturn]] void stuck(uint32_t waited_us) {
  fatal(1,
        "the transceiver's BUSY (wiringPi pin %d, LORARELAY_PIN_BUSY) stayed high %u ms after %s; "
        "check its wire to the module's BUSY, the module's power, and LORARELAY_PIN_BUSY and "
        "LORARELAY_PIN_RST",
        busy, static_cast<unsigned>(waited_us / 1000),
        bus.lastop == 0 ? "the reset" : commandname(bus.lastop));
}

} // namespace

namespace sx126x {

void waitbusy() {
  // BUSY reads low until it has risen after NSS: a sleep only where the last transfer has just
  // ended (two readings of the microsecond counter 1 apart may be a moment apart).
  const uint32_t since = micros() - bus.unselected;
  if (since <= BUSY_RISE_US) {
    delayMicroseconds(BUSY_RISE_US + 1 - since);
  }
  const uint32_t from = micros();
  while (digitalRead(busy) == HIGH) {
    const uint32_t waited = micros() - from;
    if (waited > BUSY_MOST_US) {
      stuck(waited);
    }
    delayMicroseconds(BUSY_POLL_US);
  }
}

void refused(uint8_t opcode, uint8_t status) {
  const int s = commandstatus(status);
  const char *what = s == CMD_TIMEOUT            ? "timed out on"
                     : s == CMD_PROCESSING_ERROR ? "refused"
                                                 : "failed to carry out";
  const char *format = "the %s %s %s (0x%02X; status byte 0x%02X); check LORARELAY_FREQ, "
                       "LORARELAY_SF, LORARELAY_TCXO and LORARELAY_DIO2_SWITCH against the module";
  if (bus.settingup) {
    fatal(1, format, chip().name, what, commandname(opcode), opcode, status);
  }
  if (!bus.saidrefusal) {
    bus.saidrefusal = true;
    warn(format, chip().name, what, commandname(opcode), opcode, status);
  }
}

} // namespace sx126x

namespace {

void select() {
  if (ssPin != SS_DEVICE) {
    digitalWrite(ssPin, LOW);
  }
}

void unselect() {
  if (ssPin != SS_DEVICE) {
    digitalWrite(ssPin, HIGH);
  }
}

void transfer(uint8_t *bytes, size_t length) {
  select();
  const int n = static_cast<int>(length);
  bus.transferred = wiringPiSPIDataRW(spichannel, bytes, n) == n;
  unselect();
  bus.unselected = micros();
}

// NSS falling wakes the chip from sleep; it takes its next command once BUSY has fallen.
void wake() {
  uint8_t bytes[] = {GET_STATUS, 0};
  transfer(bytes, sizeof bytes);
  bus.asleep = false;
  bus.lastop = 0;
  waitbusy();
}

} // namespace

namespace sx126x {

// The status byte a command answers with reports on the command before it, which is checked
// here; the first after a reset reports on none.
void command(uint8_t *bytes, size_t length) {
  if (bus.asleep) {
    wake();
  }
  waitbusy();
  const uint8_t opcode = bytes[0];
  transfer(bytes, length);
  const uint8_t previous = bus.lastop;
  bus.lastop = opcode;
  if (previous != 0 && length >= 2) {
    const int s = commandstatus(bytes[1]);
    if (s == CMD_TIMEOUT || s == CMD_PROCESSING_ERROR || s == CMD_EXEC_FAILURE) {
      refused(previous, bytes[1]);
    }
  }
}

void writeregister(uint16_t addr, uint8_t value) {
  command({WRITE_REGISTER, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), value});
}

uint8_t readregister(uint16_t addr) {
  uint8_t bytes[] = {READ_REGISTER, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), 0,
                     0};
  command(bytes, sizeof bytes);
  return bytes[4];
}

void standby(uint8_t mode) { command({SET_STANDBY, mode}); }

uint8_t getstatus() {
  uint8_t bytes[] = {GET_STATUS, 0};
  command(bytes, sizeof bytes);
  return bytes[1];
}

void afterreset() {
  bus.lastop = 0;
  bus.asleep = false;
  bus.calibration = 0;
}

void forgetcommand() { bus.lastop = 0; }

bool transferred() { return bus.transferred; }

void settingup(bool on) { bus.settingup = on; }

void keepiqpolarity(uint8_t value) { bus.iqpolarity = value; }

void sleeping() { bus.asleep = true; }

bool asleep() { return bus.asleep; }

} // namespace sx126x

namespace {

// The datasheet's band that holds hz, or else the 4 MHz steps either side of it.
uint16_t imageband(uint32_t hz) {
  const ImageBand *b =
      std::find_if(std::begin(IMAGE_BANDS), std::end(IMAGE_BANDS), [hz](const ImageBand &i) {
        return hz >= i.from * IMAGE_STEP_HZ && hz <= i.to * IMAGE_STEP_HZ;
      });
  if (b != std::end(IMAGE_BANDS)) {
    return static_cast<uint16_t>(b->from << 8 | b->to);
  }
  const uint32_t below = hz / IMAGE_STEP_HZ;
  return static_cast<uint16_t>(below << 8 | (below + 1));
}

} // namespace

namespace sx126x {

// Image calibration runs in STDBY_RC; the chip is then back in STDBY_XOSC, where the carrier is
// set and reception or transmission starts soonest (with a TCXO, it stays running there).
void setcarrier(uint32_t hz) {
  const uint16_t band = imageband(hz);
  if (band != bus.calibration) {
    standby(STDBY_RC);
    command({CALIBRATE_IMAGE, static_cast<uint8_t>(band >> 8), static_cast<uint8_t>(band)});
    bus.calibration = band;
    standby(STDBY_XOSC);
  }
  // RfFreq = f * 2^25 / 32 MHz, to the nearest step.
  const auto rf =
      static_cast<uint32_t>(((static_cast<uint64_t>(hz) << 25) + CRYSTAL_HZ / 2) / CRYSTAL_HZ);
  command({SET_RF_FREQUENCY, static_cast<uint8_t>(rf >> 24), static_cast<uint8_t>(rf >> 16),
           static_cast<uint8_t>(rf >> 8), static_cast<uint8_t>(rf)});
}

void setmodem(int sf, int bw, int cr) {
  // SetModulationParams' bandwidth codes for 125, 250 and 500 kHz; the reader of txpk lets no
  // other through.
  const uint8_t bwcode = bw == 500 ? 0x06 : bw == 250 ? 0x05 : 0x04;
  command({SET_MODULATION_PARAMS, static_cast<uint8_t>(sf), bwcode, static_cast<uint8_t>(cr - 4),
           static_cast<uint8_t>(lowdatarate(sf, bw) ? 1 : 0)});
}

// The datasheet's known limitation on inverted I/Q: the register is set after each
// SetPacketParams, bit 2 clear for inverted, set for standard.
void setpacket(unsigned preamble, uint8_t length, bool crc, bool invertiq) {
  command({SET_PACKET_PARAMS, static_cast<uint8_t>(preamble >> 8), static_cast<uint8_t>(preamble),
           0x00, length, static_cast<uint8_t>(crc ? 1 : 0),
           static_cast<uint8_t>(invertiq ? 1 : 0)});
  writeregister(REG_IQ_POLARITY, static_cast<uint8_t>(invertiq ? bus.iqpolarity & ~IQ_STANDARD_BIT
                                                               : bus.iqpolarity | IQ_STANDARD_BIT));
}

void setirq(uint16_t dio1mask) {
  command({SET_DIO_IRQ_PARAMS, static_cast<uint8_t>(IRQ_USED >> 8), static_cast<uint8_t>(IRQ_USED),
           static_cast<uint8_t>(dio1mask >> 8), static_cast<uint8_t>(dio1mask), 0, 0, 0, 0});
}

void clearirq() {
  command({CLEAR_IRQ_STATUS, static_cast<uint8_t>(IRQ_ALL >> 8), static_cast<uint8_t>(IRQ_ALL)});
}

uint16_t irqstatus() {
  uint8_t bytes[] = {GET_IRQ_STATUS, 0, 0, 0};
  command(bytes, sizeof bytes);
  return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
}

// The enable going off first, so that both are never on together.
void switchrf(bool transmit) {
  const int off = transmit ? rxen : txen;
  const int on = transmit ? txen : rxen;
  if (off != NO_PIN) {
    digitalWrite(off, LOW);
  }
  if (on != NO_PIN) {
    digitalWrite(on, HIGH);
  }
}

} // namespace sx126x

std::vector<StateVariable> sx126xbusstate() { return {LORARELAY_STATE(bus)}; }
