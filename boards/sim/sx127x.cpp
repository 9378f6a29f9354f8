// The simulated SX1276 and SX1272 (the register model behind the board of board.cpp): the register
// file's reset values of the datasheets, byte-level access to it, the FIFO, the modes, reception
// and transmission, and DIO0 under the reset DIO mapping.

#include <algorithm>
#include <array>
#include <cmath>

#include "model.h"
#include "physics.h"
#include "registers.h"

namespace sim {
namespace {

constexpr uint64_t READY_AFTER_RESET_NS = 5000000;

using Registers = std::array<uint8_t, 128>;

// Reset values of the registers the gateway touches or the model reads (LoRa page).
Registers reset_values(Chip chip) {
  Registers r{};
  const bool x72 = chip == Chip::sx1272;
  r[REG_OP_MODE] = x72 ? 0x01 : 0x09; // FSK, standby (SX1276: low-frequency mode on)
  r[REG_FRF_MSB] = x72 ? 0xE4 : 0x6C;
  r[REG_FRF_MID] = x72 ? 0xC0 : 0x80;
  r[REG_FRF_LSB] = 0x00;
  r[REG_PA_CONFIG] = x72 ? 0x0F : 0x4F;
  r[REG_PA_RAMP] = 0x09;
  r[REG_OCP] = 0x2B;
  r[REG_LNA] = 0x20;
  r[REG_FIFO_TX_BASE_ADDR] = 0x80;
  r[REG_MODEM_CONFIG1] = x72 ? 0x08 : 0x72;
  r[REG_MODEM_CONFIG2] = x72 ? 0x74 : 0x70;
  r[REG_SYMB_TIMEOUT_LSB] = 0x64;
  r[REG_PREAMBLE_LSB] = 0x08;
  r[REG_PAYLOAD_LENGTH] = 0x01;
  r[REG_MAX_PAYLOAD_LENGTH] = 0xFF;
  r[REG_SYNC_WORD] = 0x12;
  r[REG_VERSION] = x72 ? 0x22 : 0x12;
  r[REG_INVERT_IQ] = 0x27;
  r[REG_INVERT_IQ2] = 0x1D;
  r[x72 ? REG_PA_DAC_SX1272 : REG_PA_DAC_SX1276] = 0x84;
  return r;
}

// Packet status and counters (RegFifoRxCurrentAddr, RegRxNbBytes to RegHopChannel), the receive
// pointer and the version.
bool read_only(uint8_t addr) {
  return addr == REG_FIFO_RX_CURRENT_ADDR || (addr >= REG_RX_NB_BYTES && addr <= REG_HOP_CHANNEL) ||
         addr == REG_FIFO_RX_BYTE_ADDR || addr == REG_VERSION;
}

// Registers that set what the receiver listens to; the datasheet has them changed in sleep or
// standby only.
bool receiver_setting(uint8_t addr) {
  return addr == REG_FRF_MSB || addr == REG_FRF_MID || addr == REG_FRF_LSB ||
         addr == REG_MODEM_CONFIG1 || addr == REG_MODEM_CONFIG2 || addr == REG_MODEM_CONFIG3 ||
         addr == REG_SYNC_WORD;
}

// Registers that shape a transmission; the datasheet has them set before TX mode is entered.
bool transmitter_setting(uint8_t addr) {
  return addr == REG_FIFO || addr == REG_FRF_MSB || addr == REG_FRF_MID || addr == REG_FRF_LSB ||
         addr == REG_PA_CONFIG || addr == REG_OCP || addr == REG_MODEM_CONFIG1 ||
         addr == REG_MODEM_CONFIG2 || addr == REG_MODEM_CONFIG3 || addr == REG_PREAMBLE_MSB ||
         addr == REG_PREAMBLE_LSB || addr == REG_PAYLOAD_LENGTH || addr == REG_INVERT_IQ ||
         addr == REG_INVERT_IQ2 || addr == REG_PA_DAC_SX1276 || addr == REG_PA_DAC_SX1272;
}

// The power RegPaConfig and RegPaDac give: PA_BOOST 2 + OutputPower dBm, 20 with the DAC at 0x87;
// RFO on the SX1276 Pmax - (15 - OutputPower), Pmax = 10.8 + 0.6 MaxPower; on the SX1272
// OutputPower - 1.
int output_dbm() {
  const uint8_t pa = board.regs[REG_PA_CONFIG];
  const int op = pa & 0x0F;
  const bool x72 = board.chip == Chip::sx1272;
  if ((pa & 0x80) != 0) {
    const uint8_t dac = board.regs[x72 ? REG_PA_DAC_SX1272 : REG_PA_DAC_SX1276];
    return (dac & 0x07) == 0x07 && op == 15 ? 20 : 2 + op;
  }
  if (x72) {
    return op - 1;
  }
  const double pmax = 10.8 + 0.6 * ((pa >> 4) & 0x07);
  return static_cast<int>(std::lround(pmax - (15 - op)));
}

// Datasheet, "LoRa Modem State Machine Sequences", TX: the modem sends RegPayloadLength bytes of
// the FIFO from RegFifoTxBaseAddr with the settings in force, then sets TxDone and returns to
// standby.
void start_sending();
void cut_sending();

bool lora_receiving() {
  const uint8_t op = board.regs[REG_OP_MODE];
  return (op & OP_MODE_LONG_RANGE) != 0 && (op & OP_MODE_MODE_MASK) == MODE_RX_CONTINUOUS;
}

// Datasheet, RegOpMode: LongRangeMode "can be modified only in Sleep mode". A write that changes
// it and puts the chip to sleep at once is taken, as the parts do.
void write_op_mode(uint8_t value) {
  const uint8_t old = board.regs[REG_OP_MODE];
  if ((value & OP_MODE_MODE_MASK) == MODE_TX) {
    if ((value & OP_MODE_LONG_RANGE) == 0 || (old & OP_MODE_LONG_RANGE) == 0) {
      board.breaks.tx_outside_lora++;
      return;
    }
    if (board.sending) {
      board.breaks.tx_left_on++;
      return;
    }
    board.regs[REG_OP_MODE] = value;
    board.tx_requested = true;
    return;
  }
  // Any other mode ends a transmission at once: what was sent so far is no frame anyone decodes.
  if (board.sending) {
    cut_sending();
  }
  if (((old ^ value) & OP_MODE_LONG_RANGE) != 0 && (old & OP_MODE_MODE_MASK) != MODE_SLEEP &&
      (value & OP_MODE_MODE_MASK) != MODE_SLEEP) {
    board.breaks.lora_bit_outside_sleep++;
    value = static_cast<uint8_t>((value & ~OP_MODE_LONG_RANGE) | (old & OP_MODE_LONG_RANGE));
  }
  // Entering receive starts storing frames at the receive base address.
  if ((value & OP_MODE_MODE_MASK) == MODE_RX_CONTINUOUS &&
      (old & OP_MODE_MODE_MASK) != MODE_RX_CONTINUOUS) {
    board.rx_write = board.regs[REG_FIFO_RX_BASE_ADDR];
    if (board.sent_since_rx) {
      board.deaf_until = now_us();
      board.sent_since_rx = false;
      air_deaf(board.deaf_until - board.left_rx_us, board.tx.end - board.tx.start);
    }
  }
  if ((value & OP_MODE_MODE_MASK) != MODE_RX_CONTINUOUS &&
      (old & OP_MODE_MODE_MASK) == MODE_RX_CONTINUOUS) {
    board.left_rx_us = now_us();
  }
  board.regs[REG_OP_MODE] = value;
}

void write_reg(uint8_t addr, uint8_t value) {
  if (read_only(addr)) {
    board.breaks.readonly_writes++;
    return;
  }
  if (receiver_setting(addr) && lora_receiving()) {
    board.breaks.config_while_receiving++;
  }
  if (transmitter_setting(addr) && board.sending) {
    board.breaks.config_while_sending++;
  }
  switch (addr) {
  case REG_FIFO:
    // Past the FIFO's last place the pointer wraps to its first, over what is stored there.
    if (board.fifo_wrapped) {
      board.breaks.fifo_overruns++;
    }
    board.fifo_memory[board.regs[REG_FIFO_ADDR_PTR]++] = value;
    board.fifo_wrapped = board.fifo_wrapped || board.regs[REG_FIFO_ADDR_PTR] == 0;
    break;
  case REG_FIFO_ADDR_PTR:
    board.regs[addr] = value;
    board.fifo_wrapped = false;
    break;
  case REG_OP_MODE: write_op_mode(value); break;
  case REG_IRQ_FLAGS:
    board.regs[REG_IRQ_FLAGS] &= static_cast<uint8_t>(~value); // write 1 to clear
    break;
  default: board.regs[addr] = value;
  }
}

uint8_t read_reg(uint8_t addr) {
  if (addr == REG_FIFO) {
    return board.fifo_memory[board.regs[REG_FIFO_ADDR_PTR]++];
  }
  if (addr == REG_VERSION && board.chip == Chip::scripted && !board.versions.empty()) {
    const size_t i = std::min(board.version_reads++, board.versions.size() - 1);
    return board.versions[i];
  }
  return board.regs[addr];
}

// One byte of an access: the first after the chip select falls is the address (bit 7: write),
// the next ones data. Registers auto-increment; the FIFO register stays put and walks the FIFO.
uint8_t clock_byte(uint8_t mosi) {
  if (!board.addressed) {
    board.addressed = true;
    board.address = mosi & 0x7F;
    board.writing = (mosi & 0x80) != 0;
    return 0x00;
  }
  uint8_t miso = 0x00;
  if (board.writing) {
    write_reg(board.address, mosi);
  } else {
    miso = read_reg(board.address);
  }
  if (board.address != REG_FIFO) {
    board.address = (board.address + 1) & 0x7F;
  }
  return miso;
}

// Datasheet, "Frequency Settings": the carrier is Fxosc * Frf / 2^19.
double programmed_hz() {
  const uint32_t frf = static_cast<uint32_t>(board.regs[REG_FRF_MSB]) << 16 |
                       static_cast<uint32_t>(board.regs[REG_FRF_MID]) << 8 |
                       board.regs[REG_FRF_LSB];
  return frf * CRYSTAL_HZ / FRF_STEPS;
}

// The bandwidth RegModemConfig1 sets; 0 for a reserved value, on which nothing is heard.
int bandwidth_khz() {
  const uint8_t c1 = board.regs[REG_MODEM_CONFIG1];
  if (board.chip == Chip::sx1272) {
    const size_t bw = c1 >> 6U;
    return bw < SX1272_BANDWIDTHS_KHZ.size() ? SX1272_BANDWIDTHS_KHZ.at(bw) : 0;
  }
  const size_t bw = c1 >> 4U;
  return bw < SX1276_BANDWIDTHS_KHZ.size() ? SX1276_BANDWIDTHS_KHZ.at(bw) : 0;
}

// Datasheet, RegModemConfig1: ImplicitHeaderModeOn is bit 0 on the SX1276, bit 2 on the SX1272.
bool implicit_header() {
  const uint8_t c1 = board.regs[REG_MODEM_CONFIG1];
  return board.chip == Chip::sx1272 ? (c1 & 0x04) != 0 : (c1 & 0x01) != 0;
}

// Datasheet, RegModemConfig3 bit 3 (SX1276) and RegModemConfig1 bit 0 (SX1272):
// LowDataRateOptimize.
bool receiver_low_data_rate() {
  return board.chip == Chip::sx1272 ? (board.regs[REG_MODEM_CONFIG1] & 0x01) != 0
                                    : (board.regs[REG_MODEM_CONFIG3] & 0x08) != 0;
}

bool low_band() { return board.chip != Chip::sx1272 && programmed_hz() <= LOW_BAND_TO_HZ; }

void start_sending() {
  Transmission &t = board.tx;
  const bool x72 = board.chip == Chip::sx1272;
  const uint8_t c1 = board.regs[REG_MODEM_CONFIG1];
  const uint8_t c2 = board.regs[REG_MODEM_CONFIG2];
  // The payload's room is kept from one transmission to the next: nothing allocated here.
  t.data.clear();
  const uint8_t length = board.regs[REG_PAYLOAD_LENGTH];
  for (unsigned i = 0; i < length; i++) {
    t.data.push_back(
        board.fifo_memory[static_cast<uint8_t>(board.regs[REG_FIFO_TX_BASE_ADDR] + i)]);
  }
  t.freq = static_cast<uint32_t>(std::lround(programmed_hz()));
  t.sf = c2 >> 4;
  t.bw = bandwidth_khz();
  t.cr = 4 + (x72 ? (c1 >> 3) & 0x07 : (c1 >> 1) & 0x07);
  t.crc = x72 ? (c1 & 0x02) != 0 : (c2 & 0x04) != 0;
  t.ldro = receiver_low_data_rate();
  // Datasheet, RegInvertIQ: on the SX1276 bit 0 clear inverts I/Q on transmission, on the
  // SX1272 bit 6 inverts it.
  const uint8_t iq = board.regs[REG_INVERT_IQ];
  t.ipol = x72 ? (iq & 0x40) != 0 : (iq & 0x01) == 0;
  t.preamble = board.regs[REG_PREAMBLE_MSB] << 8 | board.regs[REG_PREAMBLE_LSB];
  t.power = output_dbm();
  t.boost = (board.regs[REG_PA_CONFIG] & 0x80) != 0;
  t.start = now_us();
  const double ms = time_on_air_ms(t.sf, t.bw, t.cr, t.preamble, t.data.size(), t.crc, t.ldro);
  t.end = t.start + static_cast<uint64_t>(std::llround(ms * 1000));
  t.cut = false;
  board.sending = true;
  board.sent_since_rx = true;
}

// A transmission ended by a change of mode before its time on air: no TxDone, and nothing an
// end-device hears; it is kept among those sent, and told as they are, marked cut, with the
// moment it ended.
void cut_sending() {
  board.sending = false;
  board.tx.end = now_us();
  board.tx.cut = true;
  record_transmission();
}

// A transmission whose time on air is over ends: TxDone, standby, and the frame on the air.
void update_sending() {
  if (!board.sending || now_us() < board.tx.end) {
    return;
  }
  board.sending = false;
  board.regs[REG_IRQ_FLAGS] |= IRQ_TX_DONE;
  board.regs[REG_OP_MODE] =
      static_cast<uint8_t>((board.regs[REG_OP_MODE] & ~OP_MODE_MODE_MASK) | MODE_STANDBY);
  update_irq(board.tx.end * 1000);
  record_transmission();
}

int rssi_offset() {
  if (board.chip == Chip::sx1272) {
    return RSSI_OFFSET_SX1272;
  }
  return low_band() ? RSSI_OFFSET_SX1276_LOW_BAND : RSSI_OFFSET_SX1276;
}

// Datasheets, "Frequency Settings" and RegOpMode's LowFrequencyModeOn: the synthesiser covers the
// chip's bands only, and the SX1276 receives a low-band carrier with the bit set, a high-band one
// with it clear.
bool tunes_programmed() {
  const double hz = programmed_hz();
  const auto within = [hz](const auto &bands) {
    return std::any_of(bands.begin(), bands.end(),
                       [hz](const Band &b) { return hz >= b.from && hz <= b.to; });
  };
  if (board.chip == Chip::sx1272) {
    return within(SX1272_BANDS);
  }
  const bool lf_mode = (board.regs[REG_OP_MODE] & OP_MODE_LOW_FREQUENCY) != 0;
  return within(SX1276_BANDS) && lf_mode == low_band();
}

} // namespace

void sx127x_reset() {
  board.regs = reset_values(board.chip);
  board.fifo_memory.fill(0);
  board.rx_write = 0;
  board.ready_at = now_ns() + READY_AFTER_RESET_NS;
}

bool sx127x_answers() {
  switch (board.chip) {
  case Chip::absent: return false;
  case Chip::scripted: return true;
  default: return !board.in_reset;
  }
}

// The real parts need a few milliseconds after reset before they work; a scripted chip has no
// reset to recover from.
bool sx127x_starting() { return board.chip != Chip::scripted && now_ns() < board.ready_at; }

uint8_t sx127x_byte(uint8_t mosi) { return clock_byte(mosi); }

// The write that asks for transmit takes effect once its bytes are across: the transmission
// starts where the transfer ends, not where it began.
void sx127x_after_transfer() {
  if (board.tx_requested) {
    board.tx_requested = false;
    start_sending();
  }
}

void sx127x_update() { update_sending(); }

// Datasheet, RegDioMapping1: DIO0 signals RxDone (00) or TxDone (01) in LoRa mode.
int sx127x_dio0() {
  const uint8_t op = board.regs[REG_OP_MODE];
  const unsigned mapping = board.regs[REG_DIO_MAPPING1] >> 6;
  const uint8_t flag = mapping == 0 ? IRQ_RX_DONE : mapping == 1 ? IRQ_TX_DONE : 0;
  return sx127x_answers() && (op & OP_MODE_LONG_RANGE) != 0 &&
                 (board.regs[REG_IRQ_FLAGS] & flag) != 0
             ? 1
             : 0;
}

bool sx127x_frame_pending() { return (board.regs[REG_IRQ_FLAGS] & IRQ_RX_DONE) != 0; }

uint8_t peek(uint8_t addr) { return board.regs[addr & 0x7F]; }
void poke(uint8_t addr, uint8_t value) { board.regs[addr & 0x7F] = value; }

Heard sx127x_hear(const Frame &frame, uint64_t end_ns) {
  // Datasheet, "LoRa Modem State Machine Sequences": only RXCONTINUOUS (or RXSINGLE) of the LoRa
  // modem demodulates.
  if (!lora_receiving()) {
    return Heard::not_lora_rx;
  }
  // Datasheet, "Receive Mode": the modem locks on a preamble. A frame that began while the chip
  // transmitted, or before it was receiving again, had its preamble go by unheard.
  const double frame_us = time_on_air_ms(frame) * 1000;
  if (static_cast<double>(end_ns) / 1000 - frame_us < static_cast<double>(board.deaf_until)) {
    return Heard::deaf;
  }
  if (!tunes_programmed()) {
    return Heard::band;
  }
  // Datasheet, "Receiver Sensitivity and Frequency Offset": the demodulator tolerates a carrier
  // offset of a quarter of the bandwidth.
  if (std::fabs(frame.freq - programmed_hz()) > bandwidth_khz() * 1000.0 / 4) {
    return Heard::frequency;
  }
  // Datasheet, "Spreading Factor" and "Signal Bandwidth": chirps of another spreading factor or
  // bandwidth are orthogonal to the receiver's and go unheard.
  if (frame.bw != bandwidth_khz()) {
    return Heard::bandwidth;
  }
  if (frame.sf != board.regs[REG_MODEM_CONFIG2] >> 4) {
    return Heard::spreading;
  }
  // Datasheet, RegSyncWord: the receiver drops a preamble followed by another sync word.
  if (frame.sync != board.regs[REG_SYNC_WORD]) {
    return Heard::sync_word;
  }
  // Datasheet, "Explicit Header Mode": end-devices send a header, which an implicit-header
  // receiver takes for payload.
  if (implicit_header()) {
    return Heard::implicit_header;
  }
  // Datasheet, RegMaxPayloadLength: a header announcing more is rejected.
  if (frame.data.size() > board.regs[REG_MAX_PAYLOAD_LENGTH]) {
    return Heard::too_long;
  }

  // Datasheet, "RX Continuous Mode": the modem keeps receiving; a packet that ends before RxDone
  // was cleared takes its place.
  uint8_t &flags = board.regs[REG_IRQ_FLAGS];
  if ((flags & IRQ_RX_DONE) != 0) {
    board.breaks.frames_overwritten++;
  }
  const uint8_t start = board.rx_write;
  for (uint8_t byte : frame.data) {
    board.fifo_memory[board.rx_write++] = byte;
  }
  board.regs[REG_FIFO_RX_CURRENT_ADDR] = start;
  board.regs[REG_FIFO_RX_BYTE_ADDR] = static_cast<uint8_t>(board.rx_write - 1);
  board.regs[REG_RX_NB_BYTES] = static_cast<uint8_t>(frame.data.size());
  board.regs[REG_PKT_SNR_VALUE] =
      static_cast<uint8_t>(static_cast<int8_t>(std::lround(frame.snr * 4)));
  board.regs[REG_PKT_RSSI_VALUE] = clamp_byte(frame.rssi + rssi_offset());
  board.regs[REG_RSSI_VALUE] = clamp_byte(frame.noise + rssi_offset());
  flags |= IRQ_RX_DONE | IRQ_VALID_HEADER;
  // Datasheet, "Low Data Rate Optimization": transmitter and receiver must agree on it, or the
  // payload decodes as garbage and fails its CRC.
  if (!frame.crc || low_data_rate(frame) != receiver_low_data_rate()) {
    flags |= IRQ_PAYLOAD_CRC_ERROR;
  }
  update_irq(end_ns);
  return Heard::heard;
}

} // namespace sim
