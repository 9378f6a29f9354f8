// What the SX1272/SX1276 driver's two files share: sx127x.cpp finds the chip, sets its receiver
// up and fetches packets; sx127xtx.cpp prepares and starts a transmission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"
#include "radio.h"
#include "settings.h"
#include "statelist.h"
#include "sx127x.h"
#include "sx127xchips.h"

struct Txpk;

namespace sx127x {

// The detected chip's table: set once at detection.
const Chip &chip();
bool lowband(uint32_t hz);
void setcarrier(uint32_t hz);
void setmodem(int sf, int bw, int cr, bool crc);

// sx127xtx.cpp's calls of the radio interface.
int powerused(int dbm);
void preparetx(const Txpk &t, int dbm);
void starttx(const Txpk &t);
int32_t starttxat(const Txpk &t, uint32_t at, int32_t latemost_us);
bool txdone();

// One burst access: the address byte with the write bit, then the values of the registers from
// addr on; the chip's address advances with each byte, so consecutive registers take one transfer.
template <size_t N> void writeburst(uint8_t addr, const uint8_t (&values)[N]) {
  unsigned char spibuf[1 + N] = {static_cast<unsigned char>(addr | SPI_WRITE)};
  memcpy(spibuf + 1, values, N);
  selectreceiver();
  wiringPiSPIDataRW(spichannel, spibuf, static_cast<int>(sizeof spibuf));
  unselectreceiver();
}

} // namespace sx127x

// sx127xtx.cpp's state, which radiostate() lists with the rest of the driver's.
std::vector<StateVariable> transmitterstate();
