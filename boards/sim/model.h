// The simulated board's state, shared by the board itself (pins, SPI bus, clock, the interrupt
// line's edges: board.cpp) and the chip models beside it (the SX127x's registers: sx127x.cpp; the
// SX126x's commands: sx126x.cpp). Nothing outside boards/sim includes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim.h"

namespace sim {

struct Pin {
  bool output = false;
  bool input = false;
  int level = 0;
};

// The SX126x's own state: what its commands set, and where its modes and BUSY stand.
struct Sx126x {
  uint8_t mode = 2;             // the status byte's mode field: 2 STDBY_RC ... 6 TX; 0 asleep
  uint8_t cmdstatus = 1;        // the status byte's command status field
  bool warm = false;            // asleep with its configuration kept
  uint64_t busyfrom = 0;        // BUSY reads high from here (ns), after tSW
  uint64_t busyuntil = 0;       // to here; a command that starts before it is dropped
  uint64_t readyat = 0;         // the end of its start-up after reset or a cold wake
  bool dropping = false;        // this access started while busy: the chip ignores it
  std::vector<uint8_t> command; // this access's bytes so far
  std::array<uint8_t, 4096> regs{};
  std::array<uint8_t, 256> buffer{};
  uint8_t txbase = 0, rxbase = 0, rxwrite = 0;
  uint8_t rxlength = 0, rxstart = 0;
  uint8_t rssipkt = 0, snrpkt = 0, signalrssipkt = 0, rssiinst = 0;
  int packettype = -1; // none since reset
  uint32_t rffreq = 0; // steps of 32 MHz / 2^25
  uint8_t sf = 7, bw = 0x04, cr = 1, ldro = 0;
  uint16_t preamble = 8;
  uint8_t implicit = 0, payloadlength = 0xFF, crc = 1, invertiq = 0;
  uint16_t irq = 0, irqmask = 0, dio1mask = 0;
  uint8_t fallback = 2;
  bool dio2switch = false;
  bool tcxo = false;
  uint32_t tcxodelay = 0;             // steps of 15.625 us
  uint8_t imagefrom = 0, imageto = 0; // image calibration's band, in 4 MHz steps; none: 0, 0
  uint8_t deviceselect = 0, hpmax = 7, paduty = 4;
  int8_t power = 0;
  uint16_t deviceerrors = 0;
  bool rxcontinuous = false;
  uint64_t rxready = 0;    // ns: the receiver listens from here
  uint64_t rxdeadline = 0; // ns: a timed reception ends here; 0: no deadline
};

// (Members in an order that packs them: clocks and containers, then words, then bytes.)
struct Board {
  size_t version_reads = 0;
  uint64_t ready_at = 0;   // ns on the clock
  uint64_t deaf_until = 0; // when reception came back after the last transmission
  uint64_t left_rx_us = 0; // when the chip last left continuous receive
  // The interrupt line's (DIO0's or DIO1's) rising edges since the last wait that reported them,
  // as the kernel queues a line's events, and the moment of the latest.
  uint64_t edge_ns = 0;
  uint64_t reported_edge_ns = 0;
  std::vector<uint8_t> versions;
  std::vector<BusEvent> events;
  std::vector<int> enables; // learnt outputs after RESET, TXEN or RXEN still to be told
  std::vector<Transmission> sent;
  BusUse bus;
  Transmission tx;
  Sx126x x6;
  Chip chip = Chip::sx1276;
  uint32_t spi_hz = 0;
  unsigned edges = 0;
  std::optional<int> dio0_forced;
  Wiring wiring;
  RuleBreaks breaks;
  std::array<Pin, 64> pins{};
  uint8_t rx_write = 0; // where the receiver stores the next frame
  bool in_reset = false;
  bool selected = false;
  bool framed = false;    // NSS has fallen since the chip left reset and is still low
  bool addressed = false; // the address byte of this access has gone by
  uint8_t address = 0;
  bool writing = false;
  bool tracing = true;
  bool ss_on_device = false; // learnt: the chip is on the channel the SPI set-up opens
  bool sending = false;
  bool sent_since_rx = false; // a transmission was begun since the chip last entered receive
  bool tx_requested = false;  // this transfer's write asked for transmit
  bool fifo_wrapped = false;  // a write reached the FIFO's last place since the pointer was set
  bool irq_high = false;
  std::array<bool, 2> spi_is_open{}; // spidev0.0, spidev0.1
  std::array<uint8_t, 128> regs{};
  std::array<uint8_t, 256> fifo_memory{};
};

extern Board board;

inline bool sx126x_family() {
  return board.chip == Chip::sx1262 || board.chip == Chip::sx1268 || board.chip == Chip::llcc68;
}
inline uint64_t now_us() { return now_ns() / 1000; }
inline uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// board.cpp: a rise of the interrupt line is an edge at the moment given; a transmission over or
// cut goes among those sent and onto the air.
void update_irq(uint64_t at);
void record_transmission();

// sx127x.cpp
void sx127x_reset();
bool sx127x_answers();
bool sx127x_starting();
uint8_t sx127x_byte(uint8_t mosi);
void sx127x_after_transfer();
void sx127x_update();
int sx127x_dio0();
Heard sx127x_hear(const Frame &frame, uint64_t end_ns);
bool sx127x_frame_pending();

// sx126x.cpp
void sx126x_reset();
bool sx126x_answers();
void sx126x_access_start();
uint8_t sx126x_byte(uint8_t mosi);
void sx126x_access_end(uint64_t rise_ns);
void sx126x_update();
int sx126x_dio1();
int sx126x_busy();
Heard sx126x_hear(const Frame &frame, uint64_t end_ns);
bool sx126x_frame_pending();

} // namespace sim
