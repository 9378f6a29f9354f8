// The transceivers' physics as the simulated board models them, from the SX1276 and SX1272
// datasheets: one home for the facts that the chip, the air's frames and their defaults share.
// (The gateway's driver keeps its own reading of the datasheets, so the two check each other.)
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace sim {

// "Frequency Settings": the carrier is CRYSTAL_HZ * Frf / 2^19.
constexpr double CRYSTAL_HZ = 32e6;
constexpr double FRF_STEPS = 524288.0; // 2^19

// The public LoRaWAN sync word, which the gateway programs and end-devices send.
constexpr int LORAWAN_SYNC_WORD = 0x34;

// RegModemConfig1's Bw field, in whole kHz: bits 7-4 on the SX1276 (7.8 to 500 kHz; 10 to 15 are
// reserved), bits 7-6 on the SX1272.
constexpr std::array<int, 10> SX1276_BANDWIDTHS_KHZ = {8, 10, 16, 21, 31, 42, 63, 125, 250, 500};
constexpr std::array<int, 3> SX1272_BANDWIDTHS_KHZ = {125, 250, 500};

// "RSSI and SNR in LoRa mode": RSSI = register - offset; the SX1276's low-frequency port (the
// bands up to LOW_BAND_TO_HZ) has an offset of its own.
constexpr int RSSI_OFFSET_SX1276 = 157;
constexpr int RSSI_OFFSET_SX1276_LOW_BAND = 164;
constexpr int RSSI_OFFSET_SX1272 = 139;
constexpr double LOW_BAND_TO_HZ = 525e6;

// What each chip tunes, in Hz: the SX1272 860 to 1020 MHz; the SX1276 family (SX1276 to SX1279,
// one version) 137 to 175, 410 to 525 and 779 to 1020 MHz.
struct Band {
  double from, to;
};
constexpr std::array<Band, 1> SX1272_BANDS = {{{860e6, 1020e6}}};
constexpr std::array<Band, 3> SX1276_BANDS = {{{137e6, 175e6}, {410e6, 525e6}, {779e6, 1020e6}}};
// "Time on air": how long a LoRa packet with an explicit header occupies the air, in milliseconds,
// from its spreading factor, bandwidth (kHz), coding rate 4/cr, preamble symbols, payload bytes,
// payload CRC and low-data-rate optimisation. The chip's transmissions and the air's frames both
// take it from here.
inline double time_on_air_ms(int sf, int bw, int cr, int preamble, size_t bytes, bool crc,
                             bool ldro) {
  const double symbol_ms = std::ldexp(1.0, sf) / bw;
  const int de = ldro ? 1 : 0;
  const double bits = 8.0 * static_cast<double>(bytes) - 4 * sf + 28 + (crc ? 16 : 0);
  const double payload_symbols = 8 + std::max(std::ceil(bits / (4 * (sf - 2 * de))) * cr, 0.0);
  return (preamble + 4.25 + payload_symbols) * symbol_ms;
}

// The RSSI a register of 0 to 255 can show on either chip.
constexpr int RSSI_LOWEST = -RSSI_OFFSET_SX1276;
constexpr int RSSI_HIGHEST = 255 - RSSI_OFFSET_SX1272;

} // namespace sim
