// The SX1272's and SX1276's registers in LoRa mode and the values the driver writes, from their
// datasheets, and the table of what differs between the two chips. For sx127x.cpp alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "board.h"
#include "radio.h"

namespace sx127x {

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

// The first byte of an access: bit 7 set for a write, bits 6-0 the register's address.
constexpr uint8_t SPI_WRITE = 0x80;
constexpr uint8_t SPI_ADDRESS = 0x7F;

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

// The public LoRaWAN sync word.
constexpr uint8_t SYNC_WORD = 0x34;
// Maximum gain, LNA boost on.
constexpr uint8_t LNA_MAX_GAIN = 0x23;

// RegModemConfig1 to 3 in the chip tables' terms: a field value is the register it is in and its
// bits there, in place.
enum ModemRegister { CONFIG1, CONFIG2, CONFIG3 };
constexpr uint8_t MODEM_REGISTERS[] = {REG_MODEM_CONFIG1, REG_MODEM_CONFIG2, REG_MODEM_CONFIG3};
struct Bits {
  ModemRegister in;
  uint8_t bits;
};
// RegModemConfig2: SpreadingFactor (bits 7-4), the same on both chips.
constexpr unsigned SF_SHIFT = 4;
// The bandwidths a transmission may ask for and the gateway receives on (the first).
constexpr int BANDWIDTHS_KHZ[] = {125, 250, 500};
constexpr int RX_BANDWIDTH_KHZ = 125;
// Coding rate 4/5, the gateway's for reception, as Txpk::cr counts it.
constexpr int RX_CODING_RATE = 5;

// What the gateway programs into the chip that differs between the SX1272 and the SX1276, from
// their datasheets.
struct Band {
  uint32_t from, to; // Hz
};
struct Chip {
  const char *name;   // as start-up announces it
  const char *family; // as a refusal names it: every chip answering with this version
  uint8_t version;    // RegVersion
  int resetlevel;     // the level of the reset line that holds the chip in reset
  // RegModemConfig1's Bw field, for each of BANDWIDTHS_KHZ, and its CodingRate field for 4/5;
  // 4/6 to 4/8 follow on.
  std::array<Bits, std::size(BANDWIDTHS_KHZ)> bandwidth;
  Bits coding45;
  Bits crcon;   // RxPayloadCrcOn
  Bits ldro;    // LowDataRateOptimize
  Bits agcauto; // AgcAutoOn
  bool hasconfig3;
  uint8_t padac;         // RegPaDac's address
  uint8_t paconfigreset; // RegPaConfig's reset value
  uint8_t maxpower;      // RegPaConfig's MaxPower field (7: Pmax 15 dBm), 0 where there is none
  int rfooutputpower;    // with RFO, OutputPower for n dBm is n + this
  uint8_t invertiqtx;    // RegInvertIQ for I/Q inverted on transmission
  int rssioffset;        // packet RSSI = register value - offset
  int rssioffsetlowband; // the same on the low-frequency port
  uint32_t lowbandto;    // the low-frequency port's bands end here (RegOpMode LowFrequencyModeOn);
                         // 0: no such port
  const Band *bands;     // what the chip can tune, each from and to a whole MHz
  size_t bandcount;
};

constexpr Band SX1272_BANDS[] = {{860000000, 1020000000}};
// The SX1276, SX1277, SX1278 and SX1279 all report version 0x12, so the bands of that version
// are those of the whole family.
constexpr Band SX1276_BANDS[] = {
    {137000000, 175000000}, {410000000, 525000000}, {779000000, 1020000000}};

// SX1272 RegModemConfig1: Bw (bits 7-6: 0 125 kHz, 1 250, 2 500), CodingRate (5-3: 1 4/5),
// ImplicitHeaderModeOn (2), RxPayloadCrcOn (1), LowDataRateOptimize (0); RegModemConfig2:
// AgcAutoOn (2). No RegModemConfig3, no low band (RegOpMode bit 3 is reserved).
constexpr Chip SX1272 = {
    .name = "SX1272",   // as start-up says it
    .family = "SX1272", // the one chip answering 0x22
    .version = 0x22,    // RegVersion
    .resetlevel = HIGH, // active high
    .bandwidth = {{{CONFIG1, 0 << 6}, {CONFIG1, 1 << 6}, {CONFIG1, 2 << 6}}}, // Bw 0, 1, 2
    .coding45 = {CONFIG1, 1 << 3},        // CodingRate 1, bits 5-3
    .crcon = {CONFIG1, 1 << 1},           // RxPayloadCrcOn, bit 1
    .ldro = {CONFIG1, 1 << 0},            // LowDataRateOptimize, bit 0
    .agcauto = {CONFIG2, 1 << 2},         // AgcAutoOn, RegModemConfig2 bit 2
    .hasconfig3 = false,                  // no RegModemConfig3
    .padac = REG_PA_DAC_SX1272,           // 0x5A
    .paconfigreset = 0x0F,                // RFO, OutputPower 15
    .maxpower = 0,                        // no MaxPower field
    .rfooutputpower = 1,                  // RFO gives OutputPower - 1 dBm
    .invertiqtx = 0x67,                   // bit 6: I/Q inverted
    .rssioffset = 139,                    // RSSI: the register's value - 139 dBm
    .rssioffsetlowband = 139,             // no low band: the same
    .lowbandto = 0,                       // no low-frequency port
    .bands = SX1272_BANDS,                // 860 to 1020 MHz
    .bandcount = std::size(SX1272_BANDS), // one band
};
// SX1276 RegModemConfig1: Bw (bits 7-4: 7 125 kHz, 8 250, 9 500), CodingRate (3-1: 1 4/5),
// ImplicitHeaderModeOn (0); RegModemConfig2: RxPayloadCrcOn (2); RegModemConfig3:
// LowDataRateOptimize (3), AgcAutoOn (2). The low bands, to 525 MHz, on their own port.
constexpr Chip SX1276 = {
    .name = "SX1276",                                                         // as start-up says it
    .family = "SX1276 (or SX1277/78/79, which answer alike)",                 // all answer 0x12
    .version = 0x12,                                                          // RegVersion
    .resetlevel = LOW,                                                        // active low
    .bandwidth = {{{CONFIG1, 7 << 4}, {CONFIG1, 8 << 4}, {CONFIG1, 9 << 4}}}, // Bw 7, 8, 9
    .coding45 = {CONFIG1, 1 << 1},        // CodingRate 1, bits 3-1
    .crcon = {CONFIG2, 1 << 2},           // RxPayloadCrcOn, RegModemConfig2 bit 2
    .ldro = {CONFIG3, 1 << 3},            // LowDataRateOptimize, RegModemConfig3 bit 3
    .agcauto = {CONFIG3, 1 << 2},         // AgcAutoOn, RegModemConfig3 bit 2
    .hasconfig3 = true,                   // RegModemConfig3 written first
    .padac = REG_PA_DAC_SX1276,           // 0x4D
    .paconfigreset = 0x4F,                // RFO, MaxPower 4, OutputPower 15
    .maxpower = 0x70,                     // MaxPower 7: Pmax 15 dBm
    .rfooutputpower = 0,                  // RFO gives OutputPower dBm
    .invertiqtx = 0x26,                   // bit 0 clear: I/Q inverted on transmission
    .rssioffset = 157,                    // RSSI: the register's value - 157 dBm
    .rssioffsetlowband = 164,             // the same on the low-frequency port
    .lowbandto = 525000000,               // the low-frequency port up to 525 MHz
    .bands = SX1276_BANDS,                // 137 to 175, 410 to 525, 779 to 1020 MHz
    .bandcount = std::size(SX1276_BANDS), // three bands
};
// Detection tries them in this order: the first reset pulse is the SX1272's.
constexpr const Chip *CHIPS[] = {&SX1272, &SX1276};

// RegSymbTimeoutLsb: how many symbols a single receive waits for a preamble. The gateway listens
// continuously, where the chip does not use it; the values are those of the usual set-up, fewer
// symbols for the longer symbols of SF10 to SF12.
constexpr uint8_t SYMB_TIMEOUT_SHORT_SYMBOLS = 0x08;
constexpr uint8_t SYMB_TIMEOUT_LONG_SYMBOLS = 0x05;
// RegMaxPayloadLength: the chip refuses (does not receive) a longer packet. 255 bytes, the
// longest a LoRa header can announce (LoRaWAN's at SF7 and SF8): the receive FIFO, from base 0x00,
// holds 256, and so does the payload buffer.
constexpr uint8_t MAX_PAYLOAD_LENGTH = 255;
static_assert(MAX_PAYLOAD_LENGTH < sizeof Packet::data, "the payload buffer holds every packet");
// RegPayloadLength: what the chip would receive in implicit-header mode and would send; in
// explicit-header reception the header gives the length and this value is not used.
constexpr uint8_t PAYLOAD_LENGTH = 64;
// RegHopPeriod: symbols between frequency hops; the gateway does not hop, so the longest period.
constexpr uint8_t HOP_PERIOD = 0xFF;

constexpr uint64_t CRYSTAL_HZ = 32000000;
constexpr unsigned RESET_PAUSE_MS = 100;

// Transmit power, from the datasheets' RegPaConfig: PA_BOOST gives 2 + OutputPower dBm up to
// 17, and 20 with RegPaDac at 0x87 (and a higher current limit); RFO gives OutputPower dBm on
// the SX1276 (MaxPower 7: Pmax 15 dBm) and OutputPower - 1 on the SX1272, up to 14.
constexpr int BOOST_LOWEST = 2;
constexpr int BOOST_LINEAR_HIGHEST = 17;
constexpr int BOOST_HIGHEST = 20;
constexpr int RFO_HIGHEST = 14;
constexpr uint8_t PA_SELECT_BOOST = 0x80;
// RegPaConfig's OutputPower field, bits 3-0; its highest value is what 20 dBm takes.
constexpr uint8_t OUTPUT_POWER = 0x0F;
constexpr uint8_t PA_DAC_DEFAULT = 0x84;
constexpr uint8_t PA_DAC_20DBM = 0x87;
// RegOcp: OcpOn with a trim of 100 mA (the reset value) or 240 mA for 20 dBm.
constexpr uint8_t OCP_100MA = 0x2B;
constexpr uint8_t OCP_240MA = 0x3B;
// Reset values of the registers transmission changes and reception does not set.
constexpr uint8_t FIFO_TX_BASE = 0x80;
constexpr uint8_t PREAMBLE_RESET = 8;
// RegInvertIQ and RegInvertIQ2: normal I/Q (the reset value) and inverted (RegInvertIQ's is the
// chip's).
constexpr uint8_t INVERT_IQ_NORMAL = 0x27;
constexpr uint8_t INVERT_IQ2_NORMAL = 0x1D;
constexpr uint8_t INVERT_IQ2_INVERTED = 0x19;
// RegDioMapping1 bits 7-6: 00 RxDone on DIO0, 01 TxDone.
constexpr uint8_t DIO0_RX_DONE = 0x00;
constexpr uint8_t DIO0_TX_DONE = 0x40;
// Writing 1 clears a flag of RegIrqFlags: this clears them all.
constexpr uint8_t IRQ_ALL = 0xFF;

} // namespace sx127x
