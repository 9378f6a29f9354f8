// The simulated board: an SX1276 or SX1272 on SPI with its reset and DIO0 lines, or an SX1262 or
// SX1268 with its reset, BUSY, DIO1 and RF switch lines, modelled from the transceivers'
// datasheets, and the virtual air it hears frames from. In-process tests drive it
// through these calls; the program lorarelay-sim drives it from datagrams on a loopback port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "physics.h"

namespace sim {

enum class Chip {
  sx1276,   // reset active low, version 0x12
  sx1272,   // reset active high, version 0x22
  absent,   // nothing on the bus: every read gives 0x00
  scripted, // answers whatever the reset line does; the version register reads the script
  sx1262,   // command level (sx126x.h); NRESET active low, version text "SX1261" at 0x0320
  sx1268,   // as the SX1262, tuning 410 to 810 MHz; version text "SX1268"
  llcc68,   // as the SX1262, demodulating SF5 to SF9 at 125 kHz, SF10 at 250, SF11 at 500 only;
            // version text "LLCC68"
};

// A frame on the air, as an end-device sends it; unless told otherwise, on the EU868 channel
// 868.1 MHz at SF7.
struct Frame {
  std::vector<uint8_t> data;
  uint32_t freq = 868100000; // Hz
  int sf = 7;
  int bw = 125; // kHz
  int sync = LORAWAN_SYNC_WORD;
  bool crc = true;   // false: the payload arrives with a CRC error
  double snr = 9.75; // dB
  int rssi = -57;    // dBm of the packet
  int noise = -110;  // dBm, the current RSSI after the packet
  // Low-data-rate optimisation; unset, as LoRaWAN end-devices do: on from SF11 at 125 kHz.
  std::optional<bool> ldro;
};
inline bool low_data_rate(const Frame &frame) {
  return frame.ldro.value_or(frame.sf >= 11 && frame.bw == 125);
}
// How long the frame occupies the air: its spreading factor and bandwidth, coding rate 4/5, an
// 8-symbol preamble, explicit header, a payload CRC (a frame that arrives with a CRC error still
// carries one), and its low-data-rate optimisation.
constexpr int FRAME_CODING_RATE = 5;
constexpr int FRAME_PREAMBLE = 8;
inline double time_on_air_ms(const Frame &frame) {
  return time_on_air_ms(frame.sf, frame.bw, FRAME_CODING_RATE, FRAME_PREAMBLE, frame.data.size(),
                        true, low_data_rate(frame));
}

// What became of a frame.
enum class Heard {
  heard,
  chip_off,    // absent, held in reset, or not yet ready after a reset
  not_lora_rx, // not in LoRa continuous-receive mode
  frequency,   // carrier too far from the programmed frequency
  bandwidth,
  spreading,
  sync_word,
  implicit_header,
  too_long, // longer than the maximum payload length
  band,     // a frequency the chip cannot tune, or the SX1276 in the other band's mode
  deaf,     // it began while the chip transmitted, or before reception was restored after that
};
// An SX126x tells its reasons with the same words: not_lora_rx also where its packet type is not
// LoRa, its receiver not yet ready, or it is busy; chip_off also while it starts up or sleeps.
const char *describe(Heard heard);

// Breaks of the chip's rules, counted rather than hidden. A correct run leaves them all zero.
struct RuleBreaks {
  unsigned lora_bit_outside_sleep = 0; // LoRa/FSK mode bit changed while not asleep (ignored)
  unsigned frames_overwritten = 0;     // a frame arrived before the previous one was acknowledged
  unsigned unselected_transfers = 0;   // SPI transfer with the chip select high
  unsigned spi_not_open = 0;           // SPI transfer before the SPI set-up
  unsigned pin_not_configured = 0;     // pin written before it was an output, read before an input
  unsigned too_soon_after_reset = 0;   // accessed within 5 ms of leaving reset
  unsigned readonly_writes = 0;        // write to a read-only register (ignored)
  unsigned config_while_receiving = 0; // carrier or modem setting changed in receive mode
  unsigned unframed_transfers = 0;     // transfer with no falling NSS edge since reset (ignored)
  unsigned config_while_sending = 0;   // carrier, modem, power, I/Q or payload changed in TX
  unsigned tx_outside_lora = 0;        // TX mode asked for in FSK mode (ignored)
  unsigned fifo_overruns = 0;          // a FIFO write past its last place
  unsigned tx_left_on = 0;             // TX asked for again while a transmission is on the air
  // The SX126x's.
  unsigned command_while_busy = 0;           // an access begun while BUSY was high (dropped)
  unsigned frequency_before_packet_type = 0; // SetRfFrequency with no SetPacketType since reset
  unsigned tcxo_outside_standby_rc = 0;      // SetDIO3AsTCXOCtrl in another mode than STDBY_RC
  unsigned no_image_calibration = 0; // a reception or transmission outside the calibrated band
  unsigned tx_without_rf_switch = 0; // SetTx with neither DIO2 nor TXEN high and RXEN low
  unsigned command_refused = 0;      // an opcode or parameters the chip refused
  unsigned total() const;
};
// The counters that are not zero, by their names ("command_while_busy 2, ..."), or "none".
std::string describe(const RuleBreaks &breaks);

// A frame the chip sent, as its registers set it up; start and end in microseconds of the board's
// clock.
struct Transmission {
  std::vector<uint8_t> data;
  uint32_t freq = 0; // Hz
  int sf = 0;
  int bw = 0; // kHz
  int cr = 5; // 4/cr
  bool ipol = false;
  bool crc = true;
  bool ldro = false;
  int preamble = 8;
  int power = 0; // dBm
  bool boost = false;
  uint64_t start = 0;
  uint64_t end = 0;
  bool cut = false; // ended early by a change of mode, at end: no TxDone, nothing on the air
};
// Every transmission finished or cut since power-on, while the trace is kept.
const std::vector<Transmission> &transmissions();

// One event on the wires between gateway and chip.
struct BusEvent {
  enum Kind { pin_write, transfer } kind;
  int pin = -1;
  int level = 0;
  std::vector<uint8_t> mosi; // bytes the gateway sent
  std::vector<uint8_t> miso; // bytes the chip answered
};

// Which of the board's pins (wiringPi numbers) are wired to the chip; by default as the README's
// wiring table has it. ss may be CE0 or CE1, the SPI device's own chip select: each transfer on
// that channel (spidev0.0, spidev0.1) is one access. A pin given as UNWIRED is learnt from the
// gateway's own set-up of its pins, in the order its start-up makes it: outputs NSS, RESET, then
// (SX126x) TXEN, RXEN; where an input is made before any output there is no NSS pin, the chip is
// on the own chip select of the channel the SPI set-up opens. Inputs: DIO0 for an SX127x, BUSY
// then DIO1 for an SX126x. A single enable output is told by its first level: RXEN high, TXEN low.
constexpr int UNWIRED = -1;
constexpr int CE0 = -2;
constexpr int CE1 = -3;
struct Wiring {
  int ss = 6;
  int dio0 = 7;
  int rst = 0;
  int busy = UNWIRED;
  int dio1 = UNWIRED;
  int txen = UNWIRED;
  int rxen = UNWIRED;
};
constexpr Wiring LEARNT_WIRING{UNWIRED, UNWIRED, UNWIRED};

// Power the board up afresh with the given chip; pins undriven, SPI closed, nothing on the air.
void power_on(Chip chip, std::vector<uint8_t> versions = {}, const Wiring &wiring = {});

// Put a frame on the air; the chip hears it or not, as a real one would at this moment. Its
// reception ends now, or at ended_ns (on the board's clock) where the air knows better.
Heard transmit(const Frame &frame, std::optional<uint64_t> ended_ns = std::nullopt);

// Side doors that bypass the bus and leave no trace.
uint8_t peek(uint8_t addr);
void poke(uint8_t addr, uint8_t value);

// The bus trace is kept from power-on; a long-running process turns it off to bound its memory.
const std::vector<BusEvent> &trace();
void clear_trace();
void keep_trace(bool on);
int pin_level(int pin);
Wiring current_wiring(); // as given, with what has been learnt of it so far
RuleBreaks rule_breaks();
bool frame_pending(); // receive done is set and not yet acknowledged
// A loose interrupt wire (DIO0, or an SX126x's DIO1): while set, it reads that level whatever the
// chip drives.
void force_dio0(std::optional<int> level);

// The SPI bus's cost: each transfer takes its bytes' time on the wire (8 bits a byte at the clock
// the SPI set-up asked for) plus TRANSFER_COST_NS for what surrounds it on a Pi: the two
// chip-select writes and the driver's set-up of the transfer, a GPIO ioctl each and one
// SPI_IOC_MESSAGE.
constexpr uint64_t TRANSFER_COST_NS = 20000;
struct BusUse {
  uint64_t transfers = 0;
  uint64_t bytes = 0;
  uint64_t wire_ns = 0; // bytes on the wire alone
  uint64_t time_ns = 0; // with each transfer's cost
};
// Since power-on.
BusUse bus_use();

// The board's one clock, in nanoseconds: the chip's, the bus's, the air's and the gateway's
// (micros()). In-process it moves only when moved: by advance(), by the gateway's waits and by
// each SPI transfer's time on the bus, so a test runs no slower than its code and its times are
// exact. lorarelay-sim makes it follow CLOCK_MONOTONIC.
uint64_t now_ns();
void advance(uint64_t ns);
void follow_real_time();
bool follows_real_time();

// The calls of board.h, as the simulated hardware answers them.
void pin_mode(int pin, int mode);
void pin_write(int pin, int level);
int pin_read(int pin);
void spi_open(uint32_t clock_hz, int channel = 0);
void spi_clock(uint32_t hz); // a transfer at another clock than the set-up's
void spi_transfer(uint8_t *data, int len, int channel = 0);
void sleep_for(uint64_t ns);
// waitForInterrupt() on DIO0 (DIO1 for an SX126x; the only pin with an edge): 1 at its rising edge,
// at once for one since the last wait; 0 when ms run out; -1 with errno EINVAL for another pin,
// EINTR where a signal ended the wait.
int wait_for_edge(int pin, int ms);
// The moment of the latest edge that wait_for_edge reported.
uint64_t reported_edge_ns();
// For the air: an edge not yet reported, and when the transmission on the air ends (none: the
// largest value).
bool edge_waiting();
uint64_t transmission_end_ns();

// The virtual air for a separate process: air_start is called from the board's set-up, air_wait
// from its waits (until a moment of the clock, and for an edge or not: false where a signal ended
// a wait for an edge) and air_bus from each SPI transfer with the time the transfer takes.
// In-process tests link versions that do nothing, and the board moves its clock itself.
void air_start();
bool air_wait(uint64_t until_ns, bool for_edge);
void air_bus(uint64_t ns);
void air_transmitted(const Transmission &tx);
// Reception is back after a transmission: the chip was deaf for deaf_us, from leaving reception to
// entering it again, around a transmission of on_air_us.
void air_deaf(uint64_t deaf_us, uint64_t on_air_us);

} // namespace sim
