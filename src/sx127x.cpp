// The SX1272/SX1276 driver behind radio.h: register access over SPI, transceiver detection and
// receiver set-up, packet retrieval and link quality; sx127xtx.cpp its transmission. It talks to
// the chip only through the calls of board.h: the rest of the gateway asks it for a packet or
// whether a transmission is done, never DIO0 itself.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "board.h"
#include "settings.h"
#include "sx127x.h"
#include "sx127xchips.h"
#include "sx127xdriver.h"
#include "txpk.h"
#include "warn.h"

namespace {

// What the driver keeps between calls.
struct Driver {
  bool sx1272 = false; // the chip answered as an SX1272, not as an SX1276
  // DIO0 was found high with no packet received, which is said once, not every pass.
  bool saiddio0noise = false;
  EventLine dio0; // DIO0's edges and polls
};
Driver driver;

} // namespace

namespace sx127x {

const Chip &chip() { return driver.sx1272 ? SX1272 : SX1276; }

bool lowband(uint32_t hz) { return hz <= chip().lowbandto; }

} // namespace sx127x

using namespace sx127x;

namespace {

bool lowband() { return sx127x::lowband(freq); }

int rssioffset() { return lowband() ? chip().rssioffsetlowband : chip().rssioffset; }

bool tunable(uint32_t hz);

// A chip programmed outside its bands hears nothing, so the gateway does not start on one.
void checkband() {
  if (tunable(freq)) {
    return;
  }
  // "137 to 175, 410 to 525 and 779 to 1020", from the chip's table.
  char covers[64] = "";
  size_t length = 0;
  const Chip &c = chip();
  for (size_t i = 0; i < c.bandcount && length < sizeof covers; i++) {
    const char *joint = i == 0 ? "" : i + 1 == c.bandcount ? " and " : ", ";
    const int n = snprintf(covers + length, sizeof covers - length, "%s%u to %u", joint,
                           static_cast<unsigned>(c.bands[i].from / 1000000),
                           static_cast<unsigned>(c.bands[i].to / 1000000));
    length += n > 0 ? static_cast<size_t>(n) : 0;
  }
  fatal(1,
        "the %s cannot tune to %.6f MHz (LORARELAY_FREQ=%u): it covers %s MHz; set LORARELAY_FREQ "
        "to a frequency of the module's band",
        c.family, static_cast<double>(freq) / 1000000.0, static_cast<unsigned>(freq), covers);
}

void resetpulse(int first, int second) {
  digitalWrite(RST, first);
  delay(RESET_PAUSE_MS);
  digitalWrite(RST, second);
  delay(RESET_PAUSE_MS);
}

} // namespace

namespace sx127x {

// RegFrfMsb, RegFrfMid and RegFrfLsb in one burst, in that order: the chip takes the new carrier
// as the last is written.
void setcarrier(uint32_t hz) {
  static_assert(REG_FRF_MID == REG_FRF_MSB + 1 && REG_FRF_LSB == REG_FRF_MSB + 2,
                "consecutive registers");
  const uint64_t frf = (static_cast<uint64_t>(hz) << 19) / CRYSTAL_HZ;
  const uint8_t bytes[] = {static_cast<uint8_t>(frf >> 16), static_cast<uint8_t>(frf >> 8),
                           static_cast<uint8_t>(frf >> 0)};
  writeburst(REG_FRF_MSB, bytes);
}

// The modem for reception and transmission alike: spreading factor, bandwidth (kHz), coding
// rate 4/cr and the payload CRC, with the low-data-rate optimisation the symbols need and the
// automatic gain control on, each field where the chip keeps it. RegModemConfig3 first where the
// chip has it, then 1 and 2.
void setmodem(int sf, int bw, int cr, bool crc) {
  uint8_t config[std::size(MODEM_REGISTERS)] = {};
  const auto set = [&config](Bits field) { config[field.in] |= field.bits; };
  const Chip &c = chip();
  // A bandwidth not in the list (the reader of txpk lets none through) takes the last.
  const auto b = std::min(
      static_cast<size_t>(std::find(std::begin(BANDWIDTHS_KHZ), std::end(BANDWIDTHS_KHZ), bw) -
                          std::begin(BANDWIDTHS_KHZ)),
      std::size(BANDWIDTHS_KHZ) - 1);
  set(c.bandwidth[b]);
  set({c.coding45.in, static_cast<uint8_t>(c.coding45.bits * (cr - 4))});
  config[CONFIG2] |= static_cast<uint8_t>(static_cast<unsigned>(sf) << SF_SHIFT);
  if (crc) {
    set(c.crcon);
  }
  if (lowdatarate(sf, bw)) {
    set(c.ldro);
  }
  set(c.agcauto);
  if (c.hasconfig3) {
    writeregister(MODEM_REGISTERS[CONFIG3], config[CONFIG3]);
  }
  // RegModemConfig1 and 2 are consecutive: one burst.
  static_assert(REG_MODEM_CONFIG2 == REG_MODEM_CONFIG1 + 1, "consecutive registers");
  const uint8_t first2[] = {config[CONFIG1], config[CONFIG2]};
  writeburst(REG_MODEM_CONFIG1, first2);
}

} // namespace sx127x

namespace {

// The receiver's set-up, one list for start-up and for the return after a transmission: each step
// marked with when it is taken. Start-up begins from the chip's reset values; after a transmission
// only what its preparation changed is put back (the mode, carrier, modem, preamble and payload
// length, power, I/Q, the FIFO's pointers, DIO0's mapping, the flags), and nothing else, which it
// never touches.
enum When : uint8_t { AT_STARTUP = 1, AFTER_TX = 2, ALWAYS = AT_STARTUP | AFTER_TX };
enum class Step : uint8_t {
  clearflags,
  sleep,
  carrier,
  syncword,
  modem,
  symbtimeout,
  maxpayload,
  payloadlength,
  hopperiod,
  rxpointer,
  lengths,
  power,
  iq,
  pointers,
  dio0rxdone,
  lna,
  receive,
};
struct ReceiverStep {
  Step step;
  When when;
};
constexpr ReceiverStep RECEIVER_SETUP[] = {
    // Every flag: a packet that ended as the chip left reception is not in the FIFO any more.
    {Step::clearflags, AFTER_TX},
    {Step::sleep, ALWAYS},        // LoRa mode is changed only in sleep; the band's port
    {Step::carrier, ALWAYS},      // freq
    {Step::syncword, AT_STARTUP}, // the public LoRaWAN sync word
    {Step::modem, ALWAYS},        // sf, 125 kHz, 4/5, CRC on
    {Step::symbtimeout, AT_STARTUP},
    {Step::maxpayload, AT_STARTUP},
    {Step::payloadlength, AT_STARTUP},
    {Step::hopperiod, AT_STARTUP},
    {Step::rxpointer, AT_STARTUP}, // the FIFO pointer at the receive base
    {Step::lengths, AFTER_TX},     // preamble and payload length as reset left them
    {Step::power, AFTER_TX},       // RegPaConfig, RegPaDac and RegOcp as reset left them
    {Step::iq, AFTER_TX},          // normal I/Q
    {Step::pointers, AFTER_TX},    // the FIFO pointer at the receive base, the TX base reset's
    {Step::dio0rxdone, AFTER_TX},  // DIO0 on RxDone again
    {Step::lna, AT_STARTUP},       // maximum gain
    {Step::receive, ALWAYS},       // continuous receive
};

void setupreceiver(When when);

} // namespace

void selectreceiver() {
  if (ssPin != SS_DEVICE) {
    digitalWrite(ssPin, LOW);
  }
}

void unselectreceiver() {
  if (ssPin != SS_DEVICE) {
    digitalWrite(ssPin, HIGH);
  }
}

namespace {

// One register read, and whether its SPI transfer took place: where the SPI device could not be
// opened or a transfer failed (the board says which, once), the value is no answer of the bus.
bool readthroughbus(uint8_t addr, uint8_t &value) {
  selectreceiver();
  unsigned char spibuf[2] = {static_cast<unsigned char>(addr & SPI_ADDRESS), 0x00};
  const bool transferred = wiringPiSPIDataRW(spichannel, spibuf, 2) == 2;
  unselectreceiver();
  value = spibuf[1];
  return transferred;
}

} // namespace

uint8_t readregister(uint8_t addr) {
  uint8_t value = 0;
  readthroughbus(addr, value);
  return value;
}

void writeregister(uint8_t addr, uint8_t value) {
  unsigned char spibuf[2] = {static_cast<unsigned char>(addr | SPI_WRITE), value};
  selectreceiver();
  wiringPiSPIDataRW(spichannel, spibuf, 2);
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
  wiringPiSPIDataRW(spichannel, spibuf, 1 + length);
  unselectreceiver();
  memcpy(to, spibuf + 1, length);
}

namespace {

int waitforradio(int ms) { return waitonline(driver.dio0, dio0, ms); }

bool setup() {
  // An output starts low, which would select the chip through the reset pulses; it recognises
  // the start of an access by NSS falling, so NSS is high before the first one. The SPI device's
  // own chip select is the kernel's, high between transfers.
  if (ssPin != SS_DEVICE) {
    pinMode(ssPin, OUTPUT);
    unselectreceiver();
  }
  pinMode(dio0, INPUT);
  // DIO0's edge detection asked for now, where a line that cannot have it is said at start-up.
  const bool edges = waitforradio(0) >= 0;
  pinMode(RST, OUTPUT);
  wiringPiSPISetup(spichannel, SPI_CLOCK_HZ);

  // The SX1272's reset is active high, the SX1276's active low: the first pulse resets an
  // SX1272 and leaves an SX1276 held in reset, silent on the bus; the second does the opposite.
  uint8_t version = 0;
  bool transferred = false;
  const Chip *found = nullptr;
  for (const Chip *c : CHIPS) {
    resetpulse(c->resetlevel, c->resetlevel == HIGH ? LOW : HIGH);
    transferred = readthroughbus(REG_VERSION, version);
    if (version == c->version) {
      found = c;
      break;
    }
  }
  if (found == nullptr) {
    // Without SPI there was no bus to read; a bus on which nothing drives MISO reads all zeros or
    // all ones.
    char shown[8];
    snprintf(shown, sizeof shown, "0x%x", version);
    unrecognised(shown, transferred, version == 0x00 || version == 0xFF);
  }
  printf("%s detected, starting.\n", found->name);
  driver.sx1272 = found == &SX1272;
  checkband();
  setupreceiver(AT_STARTUP);
  return edges;
}

const char *radioname() { return chip().name; }

const char *output() { return paboost ? "PA_BOOST" : "RFO"; }

// One burst access: the address byte, then a byte clocked in for each register from addr on; the
// chip's address advances with each byte.
template <size_t N> void readburst(uint8_t addr, uint8_t (&to)[N]) {
  unsigned char spibuf[1 + N] = {static_cast<unsigned char>(addr & SPI_ADDRESS)};
  selectreceiver();
  wiringPiSPIDataRW(spichannel, spibuf, static_cast<int>(sizeof spibuf));
  unselectreceiver();
  memcpy(to, spibuf + 1, N);
}

// Reads the packet the chip flagged, and its link quality.
bool receive(Packet &p) {
  // DIO0 high is only a hint: a loose or floating wire reads high at random, and the FIFO then
  // still holds the last packet. Only the chip's own flag says that a packet was received.
  // RegFifoRxCurrentAddr, RegFifoRxBytesAddr, RegIrqFlags and RegRxNbBytes are consecutive: one
  // burst reads the flags with the packet's place and length.
  uint8_t status[REG_RX_NB_BYTES - REG_FIFO_RX_CURRENT_ADDR + 1];
  readburst(REG_FIFO_RX_CURRENT_ADDR, status);
  const uint8_t irqflags = status[REG_IRQ_FLAGS - REG_FIFO_RX_CURRENT_ADDR];
  if ((irqflags & IRQ_RX_DONE) == 0) {
    if (!driver.saiddio0noise) {
      driver.saiddio0noise = true;
      warn("DIO0 (wiringPi pin %d, LORARELAY_PIN_DIO0) was high without a received packet; check "
           "its wire to the transceiver's DIO0: a loose line reads at random",
           dio0);
    }
    return false;
  }
  writeregister(REG_IRQ_FLAGS, IRQ_RX_DONE);

  if ((irqflags & IRQ_PAYLOAD_CRC_ERROR) != 0) {
    writeregister(REG_IRQ_FLAGS, IRQ_PAYLOAD_CRC_ERROR);
    p.crcok = false;
    return true;
  }

  // In continuous receive the chip stores each packet after the previous one, so the packet is
  // read from its own address, not from wherever the FIFO pointer was left. The chip receives
  // no more than 255 bytes, which the FIFO and the buffer hold whatever the count reads.
  const uint8_t currentaddr = status[0];
  p.crcok = true;
  p.size = status[REG_RX_NB_BYTES - REG_FIFO_RX_CURRENT_ADDR];
  writeregister(REG_FIFO_ADDR_PTR, currentaddr);
  readfifo(p.data, p.size);
  // RegPktSnrValue, RegPktRssiValue and RegRssiValue, also consecutive: the link quality of this
  // packet. RegPktSnrValue holds the SNR in quarter dB, two's complement.
  uint8_t quality[REG_RSSI_VALUE - REG_PKT_SNR_VALUE + 1] = {};
  readburst(REG_PKT_SNR_VALUE, quality);
  p.snr = static_cast<int8_t>(quality[0]) / 4.0;
  p.rssi = quality[REG_PKT_RSSI_VALUE - REG_PKT_SNR_VALUE] - rssioffset();
  p.signal = quality[REG_RSSI_VALUE - REG_PKT_SNR_VALUE] - rssioffset();
  return true;
}

bool fetch(Packet &p) {
  const uint32_t polled = micros();
  if (digitalRead(dio0) != HIGH) {
    driver.dio0.lastlowpoll = polled;
    return false;
  }
  if (!receive(p)) {
    return false;
  }
  if (p.crcok) {
    p.end_us = packetend(driver.dio0, dio0, polled);
  }
  return true;
}

// The band of the detected chip that holds hz, or nullptr.
const Band *bandof(uint32_t hz) {
  const Chip &c = chip();
  const Band *end = c.bands + c.bandcount;
  const Band *band =
      std::find_if(c.bands, end, [hz](const Band &b) { return hz >= b.from && hz <= b.to; });
  return band == end ? nullptr : band;
}

bool tunable(uint32_t hz) { return bandof(hz) != nullptr; }

void chipband(uint32_t hz, uint32_t &from, uint32_t &to) {
  const Band *band = bandof(hz);
  from = band != nullptr ? band->from : 0;
  to = band != nullptr ? band->to : 0;
}

void setupreceiver(When when) {
  const uint8_t band = lowband() ? OP_MODE_LOW_FREQUENCY : 0;
  for (const ReceiverStep &k : RECEIVER_SETUP) {
    if ((k.when & when) == 0) {
      continue;
    }
    switch (k.step) {
    case Step::clearflags: writeregister(REG_IRQ_FLAGS, IRQ_ALL); break;
    case Step::sleep: writeregister(REG_OP_MODE, OP_MODE_LORA_SLEEP | band); break;
    case Step::carrier: setcarrier(freq); break;
    case Step::syncword: writeregister(REG_SYNC_WORD, SYNC_WORD); break;
    case Step::modem: setmodem(sf, RX_BANDWIDTH_KHZ, RX_CODING_RATE, true); break;
    case Step::symbtimeout:
      writeregister(REG_SYMB_TIMEOUT_LSB,
                    sf >= 10 ? SYMB_TIMEOUT_LONG_SYMBOLS : SYMB_TIMEOUT_SHORT_SYMBOLS);
      break;
    case Step::maxpayload: writeregister(REG_MAX_PAYLOAD_LENGTH, MAX_PAYLOAD_LENGTH); break;
    case Step::payloadlength: writeregister(REG_PAYLOAD_LENGTH, PAYLOAD_LENGTH); break;
    case Step::hopperiod: writeregister(REG_HOP_PERIOD, HOP_PERIOD); break;
    case Step::rxpointer:
      writeregister(REG_FIFO_ADDR_PTR, readregister(REG_FIFO_RX_BASE_ADDR));
      break;
    case Step::lengths: {
      const uint8_t lengths[] = {0, PREAMBLE_RESET, PAYLOAD_LENGTH};
      writeburst(REG_PREAMBLE_MSB, lengths);
      break;
    }
    case Step::power:
      writeregister(REG_PA_CONFIG, chip().paconfigreset);
      writeregister(chip().padac, PA_DAC_DEFAULT);
      writeregister(REG_OCP, OCP_100MA);
      break;
    case Step::iq:
      writeregister(REG_INVERT_IQ, INVERT_IQ_NORMAL);
      writeregister(REG_INVERT_IQ2, INVERT_IQ2_NORMAL);
      break;
    case Step::pointers: {
      const uint8_t pointers[] = {readregister(REG_FIFO_RX_BASE_ADDR), FIFO_TX_BASE};
      writeburst(REG_FIFO_ADDR_PTR, pointers);
      break;
    }
    case Step::dio0rxdone: writeregister(REG_DIO_MAPPING1, DIO0_RX_DONE); break;
    case Step::lna: writeregister(REG_LNA, LNA_MAX_GAIN); break;
    case Step::receive: writeregister(REG_OP_MODE, OP_MODE_LORA_RX_CONTINUOUS | band); break;
    }
  }
}

void restorerx() { setupreceiver(AFTER_TX); }

// A transmission ends at once, as the datasheet has any change of mode end it.
void standbyradio() {
  writeregister(REG_OP_MODE, OP_MODE_LORA_STANDBY | (lowband() ? OP_MODE_LOW_FREQUENCY : 0));
}

void sleepradio() {
  standbyradio();
  writeregister(REG_OP_MODE, OP_MODE_LORA_SLEEP | (lowband() ? OP_MODE_LOW_FREQUENCY : 0));
}

} // namespace

const Radio sx127xradio = {
    .setup = setup,
    .name = radioname,
    .event = "DIO0",
    .output = output,
    .fetch = fetch,
    .wait = waitforradio,
    .tunable = tunable,
    .chipband = chipband,
    .powerused = powerused,
    .preparetx = preparetx,
    .starttx = starttx,
    .starttxat = starttxat,
    .txdone = txdone,
    .restorerx = restorerx,
    .standby = standbyradio,
    .sleep = sleepradio,
};

std::vector<StateVariable> sx127xstate() {
  std::vector<StateVariable> list = {LORARELAY_STATE(driver)};
  const std::vector<StateVariable> tx = transmitterstate();
  list.insert(list.end(), tx.begin(), tx.end());
  return list;
}
