// The SX1262/SX1268/LLCC68 driver's transmission: the power the settings and the board allow, the
// chip prepared for a txpk (carrier, modem, packet, power amplifier, the buffer, DIO1 on TxDone,
// the RF switch) and its start at a moment of the board's clock, the start command's own time on
// the bus learnt as it goes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"
#include "presets.h"
#include "settings.h"
#include "sx126xdriver.h"
#include "txpk.h"
#include "warn.h"

using namespace sx126x;

namespace {

// What the transmission keeps between calls.
struct Transmitter {
  // The start command: SetTx's four bytes.
  StartWrite startwrite{4 * 8 * 1000000 / SPI_CLOCK_HZ};
  bool saidboardlimit = false; // a power above the board's limit is said once
};
Transmitter transmitter;

// The high-power amplifier's range (SetTxParams' power, dBm), and the datasheet's optimal settings
// for four powers: each row's duty cycle and hpMax, with SetTxParams at HP_HIGHEST, give that
// row's power at the least current. Any other power takes the highest row's settings with
// SetTxParams at the power itself, which the amplifier follows dB for dB. The SX1268's own table
// is not confirmed: it always takes the highest row's settings, which give no more than
// SetTxParams asks for.
constexpr int HP_LOWEST = -9;
constexpr int HP_HIGHEST = 22;
struct PaRow {
  int dbm;
  uint8_t dutycycle, hpmax;
};
constexpr PaRow HP_ROWS[] = {
    {14, 0x02, 0x02}, {17, 0x02, 0x03}, {20, 0x03, 0x05}, {22, 0x04, 0x07}};
constexpr uint8_t DEVICE_SX1262 = 0x00; // SetPaConfig's deviceSel: the high-power amplifier
constexpr uint8_t PA_LUT = 0x01;
// SetPaConfig leaves the current limit at 140 mA with the high-power amplifier; it is written so
// all the same (2.5 mA steps).
constexpr uint8_t OCP_140MA = 0x38;
constexpr uint8_t RAMP_200US = 0x04;
// The datasheet's known limitations: the TX clamp (bits 4-1 of REG_TX_CLAMP set, for an antenna
// that does not match), set before each transmission, and the modulation quality at 500 kHz
// (REG_TX_MODULATION bit 2 clear for LoRa at 500 kHz, set otherwise). The clamp is the SX1262's
// limitation; it is not confirmed for the SX1268 and LLCC68, whose high-power amplifier is alike,
// and they are given it too: it only protects the amplifier.
constexpr uint8_t TX_CLAMP_BITS = 0x1E;
constexpr uint8_t TX_MODULATION_BIT = 0x04;
constexpr uint32_t TX_NO_TIMEOUT = 0;

void setpower(int dbm) {
  const PaRow *row = std::find_if(std::begin(HP_ROWS), std::end(HP_ROWS),
                                  [dbm](const PaRow &r) { return r.dbm == dbm; });
  const bool optimal = row != std::end(HP_ROWS) && chip().optimalpa;
  if (!optimal) {
    row = std::end(HP_ROWS) - 1;
  }
  command({SET_PA_CONFIG, row->dutycycle, row->hpmax, DEVICE_SX1262, PA_LUT});
  writeregister(REG_OCP, OCP_140MA);
  writeregister(REG_TX_CLAMP, static_cast<uint8_t>(readregister(REG_TX_CLAMP) | TX_CLAMP_BITS));
  const int power = optimal ? HP_HIGHEST : dbm;
  command({SET_TX_PARAMS, static_cast<uint8_t>(static_cast<int8_t>(power)), RAMP_200US});
}

void writebuffer(const uint8_t *from, unsigned length) {
  uint8_t bytes[2 + 255] = {WRITE_BUFFER, 0x00};
  memcpy(bytes + 2, from, length);
  command(bytes, 2 + length);
}

} // namespace

namespace sx126x {

int powerused(int dbm) {
  int used = std::min(dbm, txpowermax);
  const int board = powermaxof(boardpreset);
  if (board > 0 && used > board) {
    if (!transmitter.saidboardlimit) {
      transmitter.saidboardlimit = true;
      warn("a transmission asked for %d dBm, above the board's limit of %d dBm: sent at %d dBm "
           "(this is said once)",
           used, board, board);
    }
    used = board;
  }
  return std::clamp(used, HP_LOWEST, HP_HIGHEST);
}

void preparetx(const Txpk &t, int dbm) {
  standby(STDBY_XOSC);
  setcarrier(t.freq);
  setmodem(t.sf, t.bw, t.cr);
  setpacket(t.prea, static_cast<uint8_t>(t.size), t.crc, t.ipol);
  const uint8_t modulation = readregister(REG_TX_MODULATION);
  writeregister(REG_TX_MODULATION,
                static_cast<uint8_t>(t.bw == 500 ? modulation & ~TX_MODULATION_BIT
                                                 : modulation | TX_MODULATION_BIT));
  setpower(dbm);
  if (t.size > 0) {
    writebuffer(t.data, t.size);
  }
  setirq(IRQ_TX_DONE);
  clearirq();
  // The board's switch to the transmitter before SetTx (DIO2, where it drives the switch, follows
  // the chip on its own).
  switchrf(true);
}

void starttx(const Txpk & /*t*/) {
  command({SET_TX, static_cast<uint8_t>(TX_NO_TIMEOUT >> 16),
           static_cast<uint8_t>(TX_NO_TIMEOUT >> 8), static_cast<uint8_t>(TX_NO_TIMEOUT)});
}

// The preamble begins the chip's own start time after SetTx, from STDBY_XOSC (where preparetx()
// leaves it) 105 us, the datasheet's typical: the command ends that much before the moment.
constexpr uint32_t TX_START_FROM_XOSC_US = 105;

int32_t starttxat(const Txpk &t, uint32_t at, int32_t latemost_us) {
  return startat(transmitter.startwrite, starttx, t, at - TX_START_FROM_XOSC_US, latemost_us);
}

// DIO1 rises on TxDone while the chip transmits: the bus is used only once it says so.
bool txdone() { return digitalRead(dio1) == HIGH && (irqstatus() & IRQ_TX_DONE) != 0; }

} // namespace sx126x

std::vector<StateVariable> sx126xtransmitterstate() { return {LORARELAY_STATE(transmitter)}; }
