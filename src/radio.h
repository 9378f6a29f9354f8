// What any transceiver does for the gateway: it is set up to receive on the channel, hands over the
// packets it heard, transmits at a moment and goes back to reception. Two drivers give it, each a
// table of the calls below: sx127x.cpp's for the SX1272 and SX1276, sx126x.cpp's for the SX1262,
// SX1268 and LLCC68. Start-up picks one by the wiring (a BUSY pin is an SX126x's) and the rest of
// the gateway calls radio() and never knows which; a driver talks to its chip only through board.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "statelist.h"

// The chip's SPI clock.
constexpr int SPI_CLOCK_HZ = 500000;

// A packet the chip heard, with its link quality and the moment it ended.
struct Packet {
  uint8_t data[256] = {}; // the payload, size bytes of it
  uint8_t size = 0;       // bytes
  int rssi = 0;           // dBm, of the packet
  double snr = 0;         // dB, in the chip's own steps
  int signal = 0;         // dBm: the channel's as the packet ended (SX127x), the packet's despread
                          // signal (SX126x)
  bool crcok = false;     // false: heard, but its payload CRC failed (nothing else is read)
  uint32_t end_us = 0;    // the packet's end on the radio's clock (microseconds())
};

// The SNR in whole dB, truncated toward zero, as the console line and rxpk's "lsnr" give it.
inline long wholedb(double snr) { return static_cast<long>(snr); }

// The radio's clock in microseconds, 32 bits, wrapping: the "tmst" of rxpk and txpk.
uint32_t microseconds();

struct Txpk;

struct Radio {
  // The pins of the family set up in the order its chip needs, the chip found and said on the
  // console, and left receiving on the channel the settings give; a chip that is not there or
  // cannot tune the frequency ends the start-up with one line. false: the chip's event line has no
  // edge detection (the loop then polls it).
  bool (*setup)();
  // The chip's name, as start-up announces it ("SX1276").
  const char *(*name)();
  // The chip's event line, as the gateway's lines name it ("DIO0").
  const char *event;
  // The amplifier output transmissions leave by, as the downlink's start-up line names it
  // ("PA_BOOST").
  const char *(*output)();
  // Fetches the packet the chip holds: false where none is waiting. A packet whose CRC failed
  // comes with crcok false and no payload.
  bool (*fetch)(Packet &packet);
  // Waits up to ms for the radio's event (a packet received, or a transmission done); 1 where it
  // came, 0 where the time ran out or a signal ended the wait, -1 where the radio's line has no
  // edge detection (the caller then polls).
  int (*wait)(int ms);
  // The chip can tune to hz.
  bool (*tunable)(uint32_t hz);
  // The band of the chip that holds hz, 0 to 0 where none does.
  void (*chipband)(uint32_t hz, uint32_t &from, uint32_t &to);
  // The power sent when dbm is asked for, within txpowermax and what the amplifier gives.
  int (*powerused)(int dbm);
  // Prepares t with dbm in standby: the chip sends it once started, and its event is then "done".
  void (*preparetx)(const Txpk &t, int dbm);
  // Starts the prepared transmission now.
  void (*starttx)(const Txpk &t);
  // starttx() at the microseconds() moment at: slept towards on the board's clock, less the
  // start's own time as last measured. Returns how late it would start; past latemost_us it is
  // not started.
  int32_t (*starttxat)(const Txpk &t, uint32_t at, int32_t latemost_us);
  // The chip says it has sent the transmission.
  bool (*txdone)();
  // Back to reception exactly as start-up left the chip.
  void (*restorerx)();
  // Standby, which ends a transmission at once.
  void (*standby)();
  // Standby, then sleep: the chip as the gateway leaves it.
  void (*sleep)();
};

extern const Radio sx127xradio;
extern const Radio sx126xradio;

// Picks the driver the wiring says (a BUSY pin: the SX126x family; none: the SX127x family) and
// runs its setup(); what setup() returns.
bool SetupLoRa();
// The driver SetupLoRa() picked (the SX127x's before it).
const Radio &radio();

// The low-data-rate optimisation is needed at this spreading factor and bandwidth (kHz): both
// families follow the same rule.
bool lowdatarate(int sf, int bw);

// Every driver's state, for the tests' state lists.
std::vector<StateVariable> radiostate();

// What both drivers share of their chip's event line (DIO0, DIO1) and of a chip not found.
struct EventLine {
  bool rose = false;        // the line has had a rising edge since start-up
  uint32_t lastlowpoll = 0; // microseconds() when the line was last seen low
};
// waitForInterrupt() on the line's pin, as Radio::wait returns it.
int waitonline(EventLine &line, int pin, int ms);
// The packet's end on the microsecond counter: the line's edge, time-stamped where it rose, when
// it rose since the line was last seen low (at lastlowpoll). Without an edge, the middle of the
// gap between that pass and this one (at polled).
uint32_t packetend(const EventLine &line, int pin, uint32_t polled);
// What both drivers share of a start at a moment: the start's own time on the bus, the shortest
// measured, as a start the kernel held up measured the hold-up too, and taking it for the bus's
// would start every later transmission that much early; before the first, the start's bytes at the
// SPI clock.
struct StartWrite {
  uint32_t us;
  bool measured = false;
};
// Radio::starttxat with the driver's start: slept towards on the board's clock, less the start's
// own time as last measured; how late it would start, not started past latemost_us.
int32_t startat(StartWrite &write, void (*start)(const Txpk &), const Txpk &t, uint32_t at,
                int32_t latemost_us);
// The lines of a chip that did not answer as one the driver knows, version as read, and the end of
// the start-up: where no SPI transfer took place, or where the bus read silent (all zeros or all
// ones), with what to check.
[[noreturn]] void unrecognised(const char *version, bool transferred, bool silent);
