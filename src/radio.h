// What any transceiver does for the gateway: it is set up to receive on the channel, hands over the
// packets it heard, transmits at a moment and goes back to reception. sx127x.cpp is the driver of
// the SX1272 and SX1276 behind it; a driver talks to its chip only through board.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The chip's SPI channel and clock.
constexpr int CHANNEL = 0;
constexpr int SPI_CLOCK_HZ = 500000;

// A packet the chip heard, with its link quality and the moment it ended.
struct Packet {
  uint8_t data[256] = {}; // the payload, size bytes of it
  uint8_t size = 0;       // bytes
  int rssi = 0;           // dBm, of the packet
  double snr = 0;         // dB, in the chip's own steps
  int signal = 0;         // dBm, of the channel as the packet ended
  bool crcok = false;     // false: heard, but its payload CRC failed (nothing else is read)
  uint32_t end_us = 0;    // the packet's end on the radio's clock (microseconds())
};

// The SNR in whole dB, truncated toward zero, as the console line and rxpk's "lsnr" give it.
inline long wholedb(double snr) { return static_cast<long>(snr); }

// The radio's clock in microseconds, 32 bits, wrapping: the "tmst" of rxpk and txpk.
uint32_t microseconds();

// Finds the chip, says which on the console, and leaves it receiving on the channel the settings
// give; a chip that is not there or cannot tune the frequency ends the start-up with one line.
void SetupLoRa();
// The chip's name, as start-up announces it ("SX1276").
const char *radioname();
// Fetches the packet the chip holds: false where none is waiting. A packet whose CRC failed comes
// with crcok false and no payload.
bool fetch(Packet &packet);
// Waits up to ms for the radio's event (a packet received, or a transmission done); 1 where it
// came, 0 where the time ran out or a signal ended the wait, -1 where the radio's line has no edge
// detection (the caller then polls).
int waitforradio(int ms);

// Transmission. tunable: the chip can tune to hz. chipband: the band of the chip that holds hz, 0
// to 0 where none does. powerused: the power sent when dbm is asked for, within txpowermax and
// what the chosen amplifier gives. lowdatarate: the low-data-rate optimisation is needed at this
// spreading factor and bandwidth (kHz).
struct Txpk;
bool tunable(uint32_t hz);
void chipband(uint32_t hz, uint32_t &from, uint32_t &to);
int powerused(int dbm);
bool lowdatarate(int sf, int bw);
// Prepares t with dbm in standby: the chip sends it once started, and its event is then "done".
void preparetx(const Txpk &t, int dbm);
// Starts the prepared transmission now.
void starttx(const Txpk &t);
// starttx() at the microseconds() moment at: slept towards on the board's clock, less the start's
// own time as last measured. Returns how late it would start; past latemost_us it is not started.
int32_t starttxat(const Txpk &t, uint32_t at, int32_t latemost_us);
// The chip says it has sent the transmission.
bool txdone();
// Back to reception exactly as start-up left the chip.
void restorerx();
// Standby, which ends a transmission at once.
void standbyradio();
// Standby, then sleep: the chip as the gateway leaves it.
void sleepradio();
