// The SX1272/SX1276 driver's transmission: the power the settings allow, the chip prepared for a
// txpk (carrier, modem, lengths, power, I/Q, the FIFO) and its start at a moment of the board's
// clock, the start write's own time on the bus learnt as it goes; then TxDone on DIO0.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"
#include "settings.h"
#include "sx127x.h"
#include "sx127xchips.h"
#include "sx127xdriver.h"
#include "txpk.h"

using namespace sx127x;

namespace {

// What the transmission keeps between calls.
struct Transmitter {
  // The start write: two bytes.
  StartWrite startwrite{2 * 8 * 1000000 / SPI_CLOCK_HZ};
};
Transmitter transmitter;

} // namespace

namespace {

void setpower(int dbm) {
  const Chip &c = chip();
  if (!paboost) {
    const int op = dbm + c.rfooutputpower;
    writeregister(REG_PA_CONFIG, static_cast<uint8_t>(c.maxpower | (op & OUTPUT_POWER)));
    writeregister(c.padac, PA_DAC_DEFAULT);
    writeregister(REG_OCP, OCP_100MA);
    return;
  }
  const bool highest = dbm == BOOST_HIGHEST;
  const int op = highest ? OUTPUT_POWER : dbm - BOOST_LOWEST;
  writeregister(REG_PA_CONFIG, static_cast<uint8_t>(PA_SELECT_BOOST | c.maxpower | op));
  writeregister(c.padac, highest ? PA_DAC_20DBM : PA_DAC_DEFAULT);
  writeregister(REG_OCP, highest ? OCP_240MA : OCP_100MA);
}

void writefifo(const uint8_t *from, unsigned length) {
  // RegFifo's address with the write bit.
  unsigned char spibuf[1 + 255] = {SPI_WRITE};
  memcpy(spibuf + 1, from, length);
  selectreceiver();
  wiringPiSPIDataRW(spichannel, spibuf, static_cast<int>(1 + length));
  unselectreceiver();
}

} // namespace

namespace sx127x {

int powerused(int dbm) {
  int used = dbm < txpowermax ? dbm : txpowermax;
  if (paboost) {
    used = used >= BOOST_HIGHEST         ? BOOST_HIGHEST
           : used > BOOST_LINEAR_HIGHEST ? BOOST_LINEAR_HIGHEST
           : used < BOOST_LOWEST         ? BOOST_LOWEST
                                         : used;
  } else {
    used = used > RFO_HIGHEST ? RFO_HIGHEST : used < 0 ? 0 : used;
  }
  return used;
}

void preparetx(const Txpk &t, int dbm) {
  const uint8_t band = lowband(t.freq) ? OP_MODE_LOW_FREQUENCY : 0;
  writeregister(REG_OP_MODE, OP_MODE_LORA_STANDBY | band);
  setcarrier(t.freq);
  setmodem(t.sf, t.bw, t.cr, t.crc);
  // RegPreambleMsb, RegPreambleLsb and RegPayloadLength are consecutive: one burst.
  static_assert(REG_PREAMBLE_LSB == REG_PREAMBLE_MSB + 1 &&
                    REG_PAYLOAD_LENGTH == REG_PREAMBLE_MSB + 2,
                "consecutive registers");
  const uint8_t lengths[] = {static_cast<uint8_t>(t.prea >> 8), static_cast<uint8_t>(t.prea),
                             static_cast<uint8_t>(t.size)};
  writeburst(REG_PREAMBLE_MSB, lengths);
  setpower(dbm);
  writeregister(REG_INVERT_IQ, t.ipol ? chip().invertiqtx : INVERT_IQ_NORMAL);
  writeregister(REG_INVERT_IQ2, t.ipol ? INVERT_IQ2_INVERTED : INVERT_IQ2_NORMAL);
  // The usual TX half of the FIFO, or as much more of it as a longer payload needs, so that the
  // payload never runs past the FIFO's last place; RegFifoAddrPtr and RegFifoTxBaseAddr, which
  // are consecutive, both there.
  const auto base =
      static_cast<uint8_t>(t.size <= 256U - FIFO_TX_BASE ? FIFO_TX_BASE : 256U - t.size);
  static_assert(REG_FIFO_TX_BASE_ADDR == REG_FIFO_ADDR_PTR + 1, "consecutive registers");
  const uint8_t pointers[] = {base, base};
  writeburst(REG_FIFO_ADDR_PTR, pointers);
  if (t.size > 0) {
    writefifo(t.data, t.size);
  }
  writeregister(REG_DIO_MAPPING1, DIO0_TX_DONE);
}

void starttx(const Txpk &t) {
  writeregister(REG_OP_MODE, OP_MODE_LORA_TX | (lowband(t.freq) ? OP_MODE_LOW_FREQUENCY : 0));
}

int32_t starttxat(const Txpk &t, uint32_t at, int32_t latemost_us) {
  return startat(transmitter.startwrite, starttx, t, at, latemost_us);
}

// DIO0 is mapped to TxDone while the chip transmits: the bus is used only once it says so.
bool txdone() {
  return digitalRead(dio0) == HIGH && (readregister(REG_IRQ_FLAGS) & IRQ_TX_DONE) != 0;
}

} // namespace sx127x

std::vector<StateVariable> transmitterstate() { return {LORARELAY_STATE(transmitter)}; }
