// The radio driver: register access over SPI, transceiver detection and receiver set-up, packet
// retrieval and link quality. It talks to the chip only through the calls of board.h.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "board.h"
#include "gateway.h"
#include "txpk.h"

uint8_t message[256];
uint8_t receivedbytes = 0;
bool sx1272 = false;
bool saiddio0noise = false;

namespace {

// SX1272/SX1276 register map, LoRa mode.
constexpr uint8_t REG_FIFO = 0x00;
constexpr uint8_t REG_OP_MODE = 0x01;
constexpr uint8_t REG_FRF_MSB = 0x06;
constexpr uint8_t REG_FRF_MID = 0x07;
constexpr uint8_t REG_FRF_LSB = 0x08;
constexpr uint8_t REG_PA_CONFIG = 0x09;
constexpr uint8_t REG_OCP = 0x0B;
constexpr uint8_t REG_LNA = 0x0C;
constexpr uint8_t REG_FIFO_ADDR_PTR = 0x0D;
constexpr uint8_t REG_FIFO_TX_BASE_ADDR = 0x0E;
constexpr uint8_t REG_FIFO_RX_BASE_ADDR = 0x0F;
constexpr uint8_t REG_FIFO_RX_CURRENT_ADDR = 0x10;
constexpr uint8_t REG_IRQ_FLAGS = 0x12;
constexpr uint8_t REG_RX_NB_BYTES = 0x13;
constexpr uint8_t REG_PKT_SNR_VALUE = 0x19;
constexpr uint8_t REG_PKT_RSSI_VALUE = 0x1A;
constexpr uint8_t REG_RSSI_VALUE = 0x1B;
constexpr uint8_t REG_MODEM_CONFIG1 = 0x1D;
constexpr uint8_t REG_MODEM_CONFIG2 = 0x1E;
constexpr uint8_t REG_SYMB_TIMEOUT_LSB = 0x1F;
constexpr uint8_t REG_PREAMBLE_MSB = 0x20;
constexpr uint8_t REG_PREAMBLE_LSB = 0x21;
constexpr uint8_t REG_PAYLOAD_LENGTH = 0x22;
constexpr uint8_t REG_MAX_PAYLOAD_LENGTH = 0x23;
constexpr uint8_t REG_HOP_PERIOD = 0x24;
constexpr uint8_t REG_MODEM_CONFIG3 = 0x26;
constexpr uint8_t REG_INVERT_IQ = 0x33;
constexpr uint8_t REG_SYNC_WORD = 0x39;
constexpr uint8_t REG_INVERT_IQ2 = 0x3B;
constexpr uint8_t REG_DIO_MAPPING1 = 0x40;
constexpr uint8_t REG_VERSION = 0x42;
constexpr uint8_t REG_PA_DAC_SX1276 = 0x4D;
constexpr uint8_t REG_PA_DAC_SX1272 = 0x5A;

constexpr uint8_t SPI_WRITE = 0x80;

constexpr uint8_t OP_MODE_LORA_SLEEP = 0x80;
constexpr uint8_t OP_MODE_LORA_RX_CONTINUOUS = 0x85;
constexpr uint8_t OP_MODE_LORA_STANDBY = 0x81;
constexpr uint8_t OP_MODE_LORA_TX = 0x83;
// SX1276 RegOpMode bit 3, LowFrequencyModeOn: set for the bands up to 525 MHz. The SX1272 has
// no low band and the bit is reserved there.
constexpr uint8_t OP_MODE_LOW_FREQUENCY = 0x08;

constexpr uint8_t IRQ_RX_DONE = 0x40;
constexpr uint8_t IRQ_PAYLOAD_CRC_ERROR = 0x20;
constexpr uint8_t IRQ_TX_DONE = 0x08;

constexpr uint8_t VERSION_SX1272 = 0x22;
constexpr uint8_t VERSION_SX1276 = 0x12;

// The public LoRaWAN sync word.
constexpr uint8_t SYNC_WORD = 0x34;
// Maximum gain, LNA boost on.
constexpr uint8_t LNA_MAX_GAIN = 0x23;

// 125 kHz, coding rate 4/5, explicit header, from the bit fields of the datasheets' registers.
// SX1272 RegModemConfig1: Bw (bits 7-6, 0 = 125 kHz), CodingRate (5-3, 1 = 4/5),
// ImplicitHeaderModeOn (2), RxPayloadCrcOn (1), LowDataRateOptimize (0).
constexpr uint8_t SX1272_CR_4_5 = 0x1 << 3;
constexpr uint8_t SX1272_CRC_ON = 1 << 1;
constexpr uint8_t SX1272_LDRO = 1 << 0;
// Bw stays 0: 125 kHz.
constexpr uint8_t SX1272_CONFIG1 = SX1272_CR_4_5 | SX1272_CRC_ON;
constexpr uint8_t SX1272_CONFIG1_LDRO = SX1272_CONFIG1 | SX1272_LDRO;
// SX1276 RegModemConfig1: Bw (bits 7-4, 7 = 125 kHz), CodingRate (3-1, 1 = 4/5),
// ImplicitHeaderModeOn (0).
constexpr uint8_t SX1276_BW_125 = 0x7 << 4;
constexpr uint8_t SX1276_CR_4_5 = 0x1 << 1;
constexpr uint8_t SX1276_CONFIG1 = SX1276_BW_125 | SX1276_CR_4_5;
// SX1276 RegModemConfig3: LowDataRateOptimize (bit 3), AgcAutoOn (2).
constexpr uint8_t SX1276_LDRO = 1 << 3;
constexpr uint8_t SX1276_AGC_AUTO_ON = 1 << 2;
constexpr uint8_t SX1276_CONFIG3 = SX1276_AGC_AUTO_ON;
constexpr uint8_t SX1276_CONFIG3_LDRO = SX1276_AGC_AUTO_ON | SX1276_LDRO;
// RegModemConfig2: SpreadingFactor (bits 7-4); bit 2 is AgcAutoOn on the SX1272 and
// RxPayloadCrcOn on the SX1276, wanted on both.
constexpr unsigned CONFIG2_SF_SHIFT = 4;
constexpr uint8_t CONFIG2_BIT2 = 1 << 2;

// RegSymbTimeoutLsb: how many symbols a single receive waits for a preamble. The gateway listens
// continuously, where the chip does not use it; the values are those of the usual set-up, fewer
// symbols for the longer symbols of SF10 to SF12.
constexpr uint8_t SYMB_TIMEOUT_SHORT_SYMBOLS = 0x08;
constexpr uint8_t SYMB_TIMEOUT_LONG_SYMBOLS = 0x05;
// RegMaxPayloadLength: the chip refuses (does not receive) a longer packet. 255 bytes, the
// longest a LoRa header can announce (LoRaWAN's at SF7 and SF8): the receive FIFO, from base 0x00,
// holds 256, and so does the payload buffer.
constexpr uint8_t MAX_PAYLOAD_LENGTH = 255;
static_assert(MAX_PAYLOAD_LENGTH < sizeof message, "the payload buffer holds every packet");
// RegPayloadLength: what the chip would receive in implicit-header mode and would send; in
// explicit-header reception the header gives the length and this value is not used.
constexpr uint8_t PAYLOAD_LENGTH = 64;
// RegHopPeriod: symbols between frequency hops; the gateway does not hop, so the longest period.
constexpr uint8_t HOP_PERIOD = 0xFF;

constexpr uint64_t CRYSTAL_HZ = 32000000;
constexpr unsigned RESET_PAUSE_MS = 100;

// The SX1276 family's low bands, on its low-frequency port, end at 525 MHz.
constexpr uint32_t LOW_BAND_TO_HZ = 525000000;

// Packet RSSI = register value - offset, by chip and, on the SX1276, by port.
constexpr int RSSI_OFFSET_SX1272 = 139;
constexpr int RSSI_OFFSET_SX1276 = 157;
constexpr int RSSI_OFFSET_SX1276_LOW_BAND = 164;

// What each chip can tune, in Hz. The SX1276, SX1277, SX1278 and SX1279 all report version
// 0x12, so the bands of that version are those of the whole family.
struct Band {
  uint32_t from, to;
};
constexpr Band SX1272_BANDS[] = {{860000000, 1020000000}};
constexpr Band SX1276_BANDS[] = {
    {137000000, 175000000}, {410000000, 525000000}, {779000000, 1020000000}};

bool lowband(uint32_t hz) { return !sx1272 && hz <= LOW_BAND_TO_HZ; }
bool lowband() { return lowband(freq); }

int rssioffset() {
  if (sx1272) {
    return RSSI_OFFSET_SX1272;
  }
  return lowband() ? RSSI_OFFSET_SX1276_LOW_BAND : RSSI_OFFSET_SX1276;
}

template <size_t N> bool inbands(const Band (&bands)[N], uint32_t hz) {
  return std::any_of(std::begin(bands), std::end(bands),
                     [hz](const Band &band) { return hz >= band.from && hz <= band.to; });
}

// A chip programmed outside its bands hears nothing, so the gateway does not start on one.
void checkband() {
  if (tunable(freq)) {
    return;
  }
  fatal(1,
        "the %s cannot tune to %.6f MHz (LORARELAY_FREQ=%u): it covers %s MHz; set LORARELAY_FREQ "
        "to a frequency of the module's band",
        sx1272 ? "SX1272" : "SX1276 (or SX1277/78/79, which answer alike)",
        static_cast<double>(freq) / 1000000.0, static_cast<unsigned>(freq),
        sx1272 ? "860 to 1020" : "137 to 175, 410 to 525 and 779 to 1020");
}

void resetpulse(int first, int second) {
  digitalWrite(RST, first);
  delay(RESET_PAUSE_MS);
  digitalWrite(RST, second);
  delay(RESET_PAUSE_MS);
}

void setcarrier(uint32_t hz) {
  const uint64_t frf = (static_cast<uint64_t>(hz) << 19) / CRYSTAL_HZ;
  writeRegister(REG_FRF_MSB, static_cast<uint8_t>(frf >> 16));
  writeRegister(REG_FRF_MID, static_cast<uint8_t>(frf >> 8));
  writeRegister(REG_FRF_LSB, static_cast<uint8_t>(frf >> 0));
}

void configure() {
  const uint8_t band = lowband() ? OP_MODE_LOW_FREQUENCY : 0;
  writeRegister(REG_OP_MODE, OP_MODE_LORA_SLEEP | band);

  setcarrier(freq);

  writeRegister(REG_SYNC_WORD, SYNC_WORD);

  // Symbols last 2^sf / 125 kHz; from SF11 up they exceed 16 ms, where the chip needs the
  // low-data-rate optimisation.
  const bool highsf = sf == 11 || sf == 12;
  const auto config2 =
      static_cast<uint8_t>(static_cast<unsigned>(sf) << CONFIG2_SF_SHIFT | CONFIG2_BIT2);
  if (sx1272) {
    writeRegister(REG_MODEM_CONFIG1, highsf ? SX1272_CONFIG1_LDRO : SX1272_CONFIG1);
    writeRegister(REG_MODEM_CONFIG2, config2);
  } else {
    writeRegister(REG_MODEM_CONFIG3, highsf ? SX1276_CONFIG3_LDRO : SX1276_CONFIG3);
    writeRegister(REG_MODEM_CONFIG1, SX1276_CONFIG1);
    writeRegister(REG_MODEM_CONFIG2, config2);
  }

  writeRegister(REG_SYMB_TIMEOUT_LSB,
                (sf == 10 || highsf) ? SYMB_TIMEOUT_LONG_SYMBOLS : SYMB_TIMEOUT_SHORT_SYMBOLS);
  writeRegister(REG_MAX_PAYLOAD_LENGTH, MAX_PAYLOAD_LENGTH);
  writeRegister(REG_PAYLOAD_LENGTH, PAYLOAD_LENGTH);
  writeRegister(REG_HOP_PERIOD, HOP_PERIOD);
  writeRegister(REG_FIFO_ADDR_PTR, readRegister(REG_FIFO_RX_BASE_ADDR));
  writeRegister(REG_LNA, LNA_MAX_GAIN);
  writeRegister(REG_OP_MODE, OP_MODE_LORA_RX_CONTINUOUS | band);
}

} // namespace

void selectreceiver() { digitalWrite(ssPin, LOW); }

void unselectreceiver() { digitalWrite(ssPin, HIGH); }

namespace {

// One register read, and whether its SPI transfer took place: where the SPI device could not be
// opened or a transfer failed (the board says which, once), the value is no answer of the bus.
bool readthroughbus(uint8_t addr, uint8_t &value) {
  selectreceiver();
  unsigned char spibuf[2] = {static_cast<unsigned char>(addr & 0x7F), 0x00};
  const bool transferred = wiringPiSPIDataRW(CHANNEL, spibuf, 2) == 2;
  unselectreceiver();
  value = spibuf[1];
  return transferred;
}

} // namespace

uint8_t readRegister(uint8_t addr) {
  uint8_t value = 0;
  readthroughbus(addr, value);
  return value;
}

void writeRegister(uint8_t addr, uint8_t value) {
  unsigned char spibuf[2] = {static_cast<unsigned char>(addr | SPI_WRITE), value};
  selectreceiver();
  wiringPiSPIDataRW(CHANNEL, spibuf, 2);
  unselectreceiver();
}

// One burst access: the address byte of RegFifo, then a byte clocked in for each byte wanted.
// RegFifo keeps its address through a burst while the chip's FIFO pointer advances, so the bytes
// come from consecutive FIFO places, in one SPI transfer instead of one per byte.
void readfifo(uint8_t *to, uint8_t length) {
  if (length == 0) {
    return;
  }
  unsigned char spibuf[1 + 255] = {REG_FIFO};
  selectreceiver();
  wiringPiSPIDataRW(CHANNEL, spibuf, 1 + length);
  unselectreceiver();
  memcpy(to, spibuf + 1, length);
}

void SetupLoRa() {
  // The SX1272's reset is active high, the SX1276's active low: the first pulse resets an
  // SX1272 and leaves an SX1276 held in reset, silent on the bus; the second does the opposite.
  resetpulse(HIGH, LOW);
  uint8_t version = readRegister(REG_VERSION);
  if (version == VERSION_SX1272) {
    printf("SX1272 detected, starting.\n");
    sx1272 = true;
  } else {
    resetpulse(LOW, HIGH);
    const bool transferred = readthroughbus(REG_VERSION, version);
    if (version == VERSION_SX1276) {
      printf("SX1276 detected, starting.\n");
      sx1272 = false;
    } else {
      printf("Unrecognized transceiver.\n");
      printf("Version: 0x%x\n", version);
      // Without SPI there was no bus to read; a bus on which nothing drives MISO reads all
      // zeros or all ones.
      if (!transferred) {
        fatal(1,
              "SPI channel %d (/dev/spidev%d.0) is not available, so no transceiver could be "
              "asked; enable SPI (sudo raspi-config nonint do_spi 0, or dtparam=spi=on in "
              "/boot/firmware/config.txt) and reboot, or mend what the line above names",
              CHANNEL, CHANNEL);
      }
      if (version == 0x00 || version == 0xFF) {
        fatal(1,
              "no transceiver answered on SPI channel %d (/dev/spidev%d.0); check the wiring of "
              "MISO, MOSI, SCK and NSS, the module's power, and LORARELAY_PIN_SS and "
              "LORARELAY_PIN_RST",
              CHANNEL, CHANNEL);
      }
      exit(1);
    }
  }
  checkband();
  configure();
}

namespace {

// The last good packet's RegPktSnrValue, RegPktRssiValue and RegRssiValue, as read with it.
uint8_t quality[REG_RSSI_VALUE - REG_PKT_SNR_VALUE + 1] = {};

// One burst access: the address byte, then a byte clocked in for each register from addr on; the
// chip's address advances with each byte.
template <size_t N> void readregisters(uint8_t addr, uint8_t (&to)[N]) {
  unsigned char spibuf[1 + N] = {static_cast<unsigned char>(addr & 0x7F)};
  selectreceiver();
  wiringPiSPIDataRW(CHANNEL, spibuf, static_cast<int>(sizeof spibuf));
  unselectreceiver();
  memcpy(to, spibuf + 1, N);
}

} // namespace

bool receivePkt(uint8_t *payload) {
  // DIO0 high is only a hint: a loose or floating wire reads high at random, and the FIFO then
  // still holds the last packet. Only the chip's own flag says that a packet was received.
  // RegFifoRxCurrentAddr, RegFifoRxBytesAddr, RegIrqFlags and RegRxNbBytes are consecutive: one
  // burst reads the flags with the packet's place and length.
  uint8_t status[REG_RX_NB_BYTES - REG_FIFO_RX_CURRENT_ADDR + 1];
  readregisters(REG_FIFO_RX_CURRENT_ADDR, status);
  const uint8_t irqflags = status[REG_IRQ_FLAGS - REG_FIFO_RX_CURRENT_ADDR];
  if ((irqflags & IRQ_RX_DONE) == 0) {
    if (!saiddio0noise) {
      saiddio0noise = true;
      warn("DIO0 (wiringPi pin %d, LORARELAY_PIN_DIO0) was high without a received packet; check "
           "its wire to the transceiver's DIO0: a loose line reads at random",
           dio0);
    }
    return false;
  }
  writeRegister(REG_IRQ_FLAGS, IRQ_RX_DONE);
  cp_nb_rx_rcv++;

  if ((irqflags & IRQ_PAYLOAD_CRC_ERROR) != 0) {
    printf("CRC error\n");
    writeRegister(REG_IRQ_FLAGS, IRQ_PAYLOAD_CRC_ERROR);
    return false;
  }

  // In continuous receive the chip stores each packet after the previous one, so the packet is
  // read from its own address, not from wherever the FIFO pointer was left. The chip receives
  // no more than 255 bytes, which the FIFO and the buffer hold whatever the count reads.
  const uint8_t currentaddr = status[0];
  cp_nb_rx_ok++;
  receivedbytes = status[REG_RX_NB_BYTES - REG_FIFO_RX_CURRENT_ADDR];
  writeRegister(REG_FIFO_ADDR_PTR, currentaddr);
  readfifo(payload, receivedbytes);
  // RegPktSnrValue, RegPktRssiValue and RegRssiValue, also consecutive: the link quality of this
  // packet, kept for the report.
  readregisters(REG_PKT_SNR_VALUE, quality);
  return true;
}

// Register 0x19 holds the SNR in quarter dB, two's complement; the result is whole dB,
// truncated toward zero.
long packetsnr() {
  const uint8_t value = quality[0];
  if ((value & 0x80) != 0) {
    return -static_cast<long>(static_cast<uint8_t>(-value) >> 2);
  }
  return static_cast<long>(value >> 2);
}

int packetrssi() { return quality[REG_PKT_RSSI_VALUE - REG_PKT_SNR_VALUE] - rssioffset(); }

int currentrssi() { return quality[REG_RSSI_VALUE - REG_PKT_SNR_VALUE] - rssioffset(); }

bool tunable(uint32_t hz) { return sx1272 ? inbands(SX1272_BANDS, hz) : inbands(SX1276_BANDS, hz); }

namespace {

// Transmit power, from the datasheets' RegPaConfig: PA_BOOST gives 2 + OutputPower dBm up to
// 17, and 20 with RegPaDac at 0x87 (and a higher current limit); RFO gives OutputPower dBm on
// the SX1276 (MaxPower 7: Pmax 15 dBm) and OutputPower - 1 on the SX1272, up to 14.
constexpr int BOOST_LOWEST = 2;
constexpr int BOOST_LINEAR_HIGHEST = 17;
constexpr int BOOST_HIGHEST = 20;
constexpr int RFO_HIGHEST = 14;
constexpr uint8_t PA_SELECT_BOOST = 0x80;
constexpr uint8_t SX1276_MAX_POWER = 0x70;
constexpr uint8_t PA_DAC_DEFAULT = 0x84;
constexpr uint8_t PA_DAC_20DBM = 0x87;
// RegOcp: OcpOn with a trim of 100 mA (the reset value) or 240 mA for 20 dBm.
constexpr uint8_t OCP_100MA = 0x2B;
constexpr uint8_t OCP_240MA = 0x3B;
// Reset values of the registers transmission changes and reception does not set.
constexpr uint8_t PA_CONFIG_RESET_SX1276 = 0x4F;
constexpr uint8_t PA_CONFIG_RESET_SX1272 = 0x0F;
constexpr uint8_t FIFO_TX_BASE = 0x80;
constexpr uint8_t PREAMBLE_RESET = 8;
// RegInvertIQ and RegInvertIQ2: normal I/Q (the reset value) and inverted on transmission.
constexpr uint8_t INVERT_IQ_NORMAL = 0x27;
constexpr uint8_t INVERT_IQ_TX_SX1276 = 0x26; // bit 0 clear: I/Q inverted on transmission
constexpr uint8_t INVERT_IQ_SX1272 = 0x67;    // bit 6: I/Q inverted
constexpr uint8_t INVERT_IQ2_NORMAL = 0x1D;
constexpr uint8_t INVERT_IQ2_INVERTED = 0x19;
// RegDioMapping1 bits 7-6: 00 RxDone on DIO0, 01 TxDone.
constexpr uint8_t DIO0_RX_DONE = 0x00;
constexpr uint8_t DIO0_TX_DONE = 0x40;

uint8_t padac() { return sx1272 ? REG_PA_DAC_SX1272 : REG_PA_DAC_SX1276; }

void setpower(int dbm) {
  if (!paboost) {
    const int op = sx1272 ? dbm + 1 : dbm;
    writeRegister(REG_PA_CONFIG,
                  static_cast<uint8_t>((sx1272 ? 0 : SX1276_MAX_POWER) | (op & 0x0F)));
    writeRegister(padac(), PA_DAC_DEFAULT);
    writeRegister(REG_OCP, OCP_100MA);
    return;
  }
  const bool highest = dbm == BOOST_HIGHEST;
  const int op = highest ? 15 : dbm - 2;
  writeRegister(REG_PA_CONFIG,
                static_cast<uint8_t>(PA_SELECT_BOOST | (sx1272 ? 0 : SX1276_MAX_POWER) | op));
  writeRegister(padac(), highest ? PA_DAC_20DBM : PA_DAC_DEFAULT);
  writeRegister(REG_OCP, highest ? OCP_240MA : OCP_100MA);
}

void setmodem(const Txpk &t) {
  // Symbols of 2^sf / bw ms; longer than 16 ms they need the low-data-rate optimisation.
  const bool ldro = (1U << t.sf) > 16U * static_cast<unsigned>(t.bw);
  const auto cr = static_cast<unsigned>(t.cr - 4);
  if (sx1272) {
    const unsigned bw = t.bw == 125 ? 0 : t.bw == 250 ? 1 : 2;
    writeRegister(REG_MODEM_CONFIG1,
                  static_cast<uint8_t>(bw << 6 | cr << 3 | (t.crc ? SX1272_CRC_ON : 0) |
                                       (ldro ? SX1272_LDRO : 0)));
    writeRegister(
        REG_MODEM_CONFIG2,
        static_cast<uint8_t>(static_cast<unsigned>(t.sf) << CONFIG2_SF_SHIFT | CONFIG2_BIT2));
    return;
  }
  const unsigned bw = t.bw == 125 ? 7 : t.bw == 250 ? 8 : 9;
  writeRegister(REG_MODEM_CONFIG3, ldro ? SX1276_CONFIG3_LDRO : SX1276_CONFIG3);
  writeRegister(REG_MODEM_CONFIG1, static_cast<uint8_t>(bw << 4 | cr << 1));
  writeRegister(REG_MODEM_CONFIG2,
                static_cast<uint8_t>(static_cast<unsigned>(t.sf) << CONFIG2_SF_SHIFT |
                                     (t.crc ? CONFIG2_BIT2 : 0)));
}

void writefifo(const uint8_t *from, unsigned length) {
  // RegFifo's address with the write bit.
  unsigned char spibuf[1 + 255] = {SPI_WRITE};
  memcpy(spibuf + 1, from, length);
  selectreceiver();
  wiringPiSPIDataRW(CHANNEL, spibuf, static_cast<int>(1 + length));
  unselectreceiver();
}

} // namespace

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
  writeRegister(REG_OP_MODE, OP_MODE_LORA_STANDBY | band);
  setcarrier(t.freq);
  setmodem(t);
  writeRegister(REG_PREAMBLE_MSB, static_cast<uint8_t>(t.prea >> 8));
  writeRegister(REG_PREAMBLE_LSB, static_cast<uint8_t>(t.prea));
  setpower(dbm);
  writeRegister(REG_INVERT_IQ, !t.ipol  ? INVERT_IQ_NORMAL
                               : sx1272 ? INVERT_IQ_SX1272
                                        : INVERT_IQ_TX_SX1276);
  writeRegister(REG_INVERT_IQ2, t.ipol ? INVERT_IQ2_INVERTED : INVERT_IQ2_NORMAL);
  // The usual TX half of the FIFO, or as much more of it as a longer payload needs, so that the
  // payload never runs past the FIFO's last place.
  const auto base =
      static_cast<uint8_t>(t.size <= 256U - FIFO_TX_BASE ? FIFO_TX_BASE : 256U - t.size);
  writeRegister(REG_FIFO_TX_BASE_ADDR, base);
  writeRegister(REG_FIFO_ADDR_PTR, base);
  writeRegister(REG_PAYLOAD_LENGTH, static_cast<uint8_t>(t.size));
  if (t.size > 0) {
    writefifo(t.data, t.size);
  }
  writeRegister(REG_DIO_MAPPING1, DIO0_TX_DONE);
}

void starttx(const Txpk &t) {
  writeRegister(REG_OP_MODE, OP_MODE_LORA_TX | (lowband(t.freq) ? OP_MODE_LOW_FREQUENCY : 0));
}

bool txdone() { return (readRegister(REG_IRQ_FLAGS) & IRQ_TX_DONE) != 0; }

void restorerx() {
  // Every flag: a packet that ended as the chip left reception is not in the FIFO any more.
  writeRegister(REG_IRQ_FLAGS, 0xFF);
  writeRegister(REG_OP_MODE, OP_MODE_LORA_SLEEP | (lowband() ? OP_MODE_LOW_FREQUENCY : 0));
  writeRegister(REG_PA_CONFIG, sx1272 ? PA_CONFIG_RESET_SX1272 : PA_CONFIG_RESET_SX1276);
  writeRegister(padac(), PA_DAC_DEFAULT);
  writeRegister(REG_OCP, OCP_100MA);
  writeRegister(REG_PREAMBLE_MSB, 0);
  writeRegister(REG_PREAMBLE_LSB, PREAMBLE_RESET);
  writeRegister(REG_INVERT_IQ, INVERT_IQ_NORMAL);
  writeRegister(REG_INVERT_IQ2, INVERT_IQ2_NORMAL);
  writeRegister(REG_FIFO_TX_BASE_ADDR, FIFO_TX_BASE);
  writeRegister(REG_DIO_MAPPING1, DIO0_RX_DONE);
  configure();
}

std::vector<StateVariable> radiostate() {
  return {LORARELAY_STATE(message), LORARELAY_STATE(receivedbytes), LORARELAY_STATE(sx1272),
          LORARELAY_STATE(saiddio0noise), LORARELAY_STATE(quality)};
}
