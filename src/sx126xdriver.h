// What the SX1262/SX1268/LLCC68 driver's two files share: sx126x.cpp finds the chip, sets its
// receiver up and fetches packets; sx126xtx.cpp prepares and starts a transmission. The chip takes
// commands, each an opcode and its parameters, multi-byte values most significant byte first, and
// says it is ready for the next by BUSY low.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "radio.h"
#include "statelist.h"

struct Txpk;

namespace sx126x {

// Opcodes.
constexpr uint8_t SET_SLEEP = 0x84;
constexpr uint8_t SET_STANDBY = 0x80;
constexpr uint8_t SET_TX = 0x83;
constexpr uint8_t SET_RX = 0x82;
constexpr uint8_t SET_RX_TX_FALLBACK_MODE = 0x93;
constexpr uint8_t SET_REGULATOR_MODE = 0x96;
constexpr uint8_t CALIBRATE = 0x89;
constexpr uint8_t CALIBRATE_IMAGE = 0x98;
constexpr uint8_t SET_PA_CONFIG = 0x95;
constexpr uint8_t WRITE_REGISTER = 0x0D;
constexpr uint8_t READ_REGISTER = 0x1D;
constexpr uint8_t WRITE_BUFFER = 0x0E;
constexpr uint8_t READ_BUFFER = 0x1E;
constexpr uint8_t SET_DIO_IRQ_PARAMS = 0x08;
constexpr uint8_t GET_IRQ_STATUS = 0x12;
constexpr uint8_t CLEAR_IRQ_STATUS = 0x02;
constexpr uint8_t SET_DIO2_AS_RF_SWITCH_CTRL = 0x9D;
constexpr uint8_t SET_DIO3_AS_TCXO_CTRL = 0x97;
constexpr uint8_t SET_RF_FREQUENCY = 0x86;
constexpr uint8_t SET_PACKET_TYPE = 0x8A;
constexpr uint8_t SET_TX_PARAMS = 0x8E;
constexpr uint8_t SET_MODULATION_PARAMS = 0x8B;
constexpr uint8_t SET_PACKET_PARAMS = 0x8C;
constexpr uint8_t SET_BUFFER_BASE_ADDRESS = 0x8F;
constexpr uint8_t GET_STATUS = 0xC0;
constexpr uint8_t GET_RX_BUFFER_STATUS = 0x13;
constexpr uint8_t GET_PACKET_STATUS = 0x14;
constexpr uint8_t CLEAR_DEVICE_ERRORS = 0x07;

// Registers.
constexpr uint16_t REG_RETENTION_LIST = 0x029F; // a count, then up to 4 addresses
constexpr uint16_t REG_VERSION = 0x0320;        // the version text, 16 bytes
constexpr uint16_t REG_IQ_POLARITY = 0x0736;
constexpr uint16_t REG_SYNC_WORD = 0x0740; // and 0x0741
constexpr uint16_t REG_TX_MODULATION = 0x0889;
constexpr uint16_t REG_RX_GAIN = 0x08AC;
constexpr uint16_t REG_TX_CLAMP = 0x08D8;
constexpr uint16_t REG_OCP = 0x08E7;

// SetStandby's and SetRxTxFallbackMode's modes.
constexpr uint8_t STDBY_RC = 0x00;
constexpr uint8_t STDBY_XOSC = 0x01;
constexpr uint8_t FALLBACK_STDBY_XOSC = 0x30;

// The IRQ register's bits.
constexpr uint16_t IRQ_TX_DONE = 1U << 0;
constexpr uint16_t IRQ_RX_DONE = 1U << 1;
constexpr uint16_t IRQ_HEADER_ERR = 1U << 5;
constexpr uint16_t IRQ_CRC_ERR = 1U << 6;
constexpr uint16_t IRQ_TIMEOUT = 1U << 9;
constexpr uint16_t IRQ_ALL = 0x03FF;
// Those the chip latches: the end of a reception or transmission and the errors of one.
constexpr uint16_t IRQ_USED =
    IRQ_TX_DONE | IRQ_RX_DONE | IRQ_HEADER_ERR | IRQ_CRC_ERR | IRQ_TIMEOUT;

// The status byte: the chip's mode in bits 6-4 (2 STDBY_RC to 6 TX), and the status of the
// command before in bits 3-1.
constexpr int MODE_STDBY_RC = 2;
constexpr int MODE_TX = 6;
constexpr int mode(uint8_t status) { return (status >> 4) & 7; }
constexpr int commandstatus(uint8_t status) { return (status >> 1) & 7; }
constexpr int CMD_TIMEOUT = 3;
constexpr int CMD_PROCESSING_ERROR = 4;
constexpr int CMD_EXEC_FAILURE = 5;

// What differs between the parts the family's driver knows.
struct Chip {
  const char *version; // the version register's text begins with this
  const char *name;    // as start-up says it
  uint32_t from, to;   // what it tunes, Hz
  // The highest spreading factor at 125, 250 and 500 kHz.
  int sfmost[3];
  bool optimalpa; // the datasheet's optimal amplifier settings are confirmed for it
};
// The detected part: set once at detection.
const Chip &chip();

// BUSY low waited for, a microsecond at least after the last command; a BUSY that never falls ends
// the gateway with one line.
void waitbusy();
// The line of a command the chip did not carry out: the end of the start-up while settingup(),
// else said once.
void refused(uint8_t opcode, uint8_t status);
// The bus after a reset: no command before the next for its status byte to report on, the chip
// awake and without an image calibration.
void afterreset();
// The last command's status is looked at by a GetStatus at once, not by the next command.
void forgetcommand();
// The last transfer took place (an SPI device that could not be opened takes none).
bool transferred();
void settingup(bool on);
// REG_IQ_POLARITY as the chip holds it, the bits other than the polarity kept in each write.
void keepiqpolarity(uint8_t value);
// The chip was put to sleep: the next command wakes it first.
void sleeping();
bool asleep();
uint8_t getstatus();

// One command: BUSY low waited for, then the opcode and its parameters in one transfer, whose
// answer comes back in bytes; the status byte it carries is checked.
void command(uint8_t *bytes, size_t length);
template <size_t N> void command(const uint8_t (&bytes)[N]) {
  uint8_t copy[N];
  for (size_t i = 0; i < N; i++) {
    copy[i] = bytes[i];
  }
  command(copy, N);
}
void writeregister(uint16_t addr, uint8_t value);
uint8_t readregister(uint16_t addr);
void standby(uint8_t mode);
// The carrier, after an image calibration for its band where the chip was calibrated for another.
void setcarrier(uint32_t hz);
// The modem for reception and transmission alike: spreading factor, bandwidth (kHz), coding rate
// 4/cr and the low-data-rate optimisation the symbols need.
void setmodem(int sf, int bw, int cr);
// The packet, then the I/Q register its polarity needs.
void setpacket(unsigned preamble, uint8_t length, bool crc, bool invertiq);
// What the IRQ register latches, and which of it DIO1 rises on.
void setirq(uint16_t dio1mask);
void clearirq();
uint16_t irqstatus();
// The board's RF switch pins, where wired: TXEN high for a transmission, RXEN for reception.
void switchrf(bool transmit);

// sx126xtx.cpp's calls of the radio interface.
int powerused(int dbm);
void preparetx(const Txpk &t, int dbm);
void starttx(const Txpk &t);
int32_t starttxat(const Txpk &t, uint32_t at, int32_t latemost_us);
bool txdone();

} // namespace sx126x

// The driver's state, its three files'.
std::vector<StateVariable> sx126xstate();
// sx126xtx.cpp's and sx126xbus.cpp's state, which sx126xstate() lists with the rest of the
// driver's.
std::vector<StateVariable> sx126xtransmitterstate();
std::vector<StateVariable> sx126xbusstate();
