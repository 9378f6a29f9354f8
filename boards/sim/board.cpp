// The simulated board (struct Board): its pins, its SPI bus and the transceiver on them, with the
// register file's reset values of the datasheets, byte-level SPI framed by the chip select, the
// FIFO, the reset line of each part, reception and DIO0 with its rising edges, and the board's one
// clock. calls.cpp hands it the board.h calls.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>

#include "physics.h"
#include "registers.h"
#include "sim.h"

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

struct Pin {
  bool output = false;
  bool input = false;
  int level = 0;
};

struct Board {
  Chip chip = Chip::sx1276;
  std::vector<uint8_t> versions;
  size_t version_reads = 0;
  Registers regs{};
  std::array<uint8_t, 256> fifo_memory{};
  uint8_t rx_write = 0; // where the receiver stores the next frame
  bool in_reset = false;
  uint64_t ready_at = 0; // ns on the clock
  std::array<Pin, 64> pins{};
  bool spi_is_open = false;
  uint32_t spi_hz = 0;
  BusUse bus;
  bool selected = false;
  bool framed = false;    // NSS has fallen since the chip left reset and is still low
  bool addressed = false; // the address byte of this access has gone by
  uint8_t address = 0;
  bool writing = false;
  std::vector<BusEvent> events;
  bool tracing = true;
  RuleBreaks breaks;
  Wiring wiring;
  std::optional<int> dio0_forced;
  bool sending = false;
  bool sent_since_rx = false; // a transmission was begun since the chip last entered receive
  uint64_t deaf_until = 0;    // when reception came back after the last transmission
  uint64_t left_rx_us = 0;    // when the chip last left continuous receive
  bool tx_requested = false;  // this transfer's write asked for transmit
  bool fifo_wrapped = false;  // a write reached the FIFO's last place since the pointer was set
  Transmission tx;
  std::vector<Transmission> sent;
  // DIO0's rising edges since the last wait that reported them, as the kernel queues a line's
  // events, and the moment of the latest.
  bool dio0_high = false;
  unsigned edges = 0;
  uint64_t edge_ns = 0;
  uint64_t reported_edge_ns = 0;
};

Board board;

// The one clock of chip, bus, air and gateway, in nanoseconds. In-process it stands still unless
// moved: by the test, by the gateway's waits and by each transfer's time on the bus. In
// lorarelay-sim it is CLOCK_MONOTONIC.
bool real_time = false;
uint64_t clock_ns = 1000000000000ULL; // in-process: 1000 s after "boot"

uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
}

void leave_reset() {
  board.regs = reset_values(board.chip);
  board.fifo_memory.fill(0);
  board.rx_write = 0;
  board.ready_at = now_ns() + READY_AFTER_RESET_NS;
  board.framed = false;
}

bool reset_level_active(int level) { return board.chip == Chip::sx1272 ? level != 0 : level == 0; }

// The reset line is pulled to its inactive level until the gateway drives it.
void update_reset() {
  if (board.wiring.rst == UNWIRED) {
    return;
  }
  const Pin &rst = board.pins.at(static_cast<size_t>(board.wiring.rst));
  const bool now_in_reset = rst.output && reset_level_active(rst.level);
  if (board.in_reset && !now_in_reset) {
    leave_reset();
  }
  board.in_reset = now_in_reset;
}

bool answers() {
  switch (board.chip) {
  case Chip::absent: return false;
  case Chip::scripted: return true;
  default: return !board.in_reset;
  }
}

// The real parts need a few milliseconds after reset before they work; a scripted chip has no
// reset to recover from.
bool starting() { return board.chip != Chip::scripted && now_ns() < board.ready_at; }

uint64_t now_us() { return now_ns() / 1000; }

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
  if (board.tracing) {
    board.sent.push_back(board.tx);
  }
  air_transmitted(board.tx);
}

// A transmission whose time on air is over ends: TxDone, standby, and the frame on the air.
void update_dio0(uint64_t at);

void update_sending() {
  if (!board.sending || now_us() < board.tx.end) {
    return;
  }
  board.sending = false;
  board.regs[REG_IRQ_FLAGS] |= IRQ_TX_DONE;
  board.regs[REG_OP_MODE] =
      static_cast<uint8_t>((board.regs[REG_OP_MODE] & ~OP_MODE_MODE_MASK) | MODE_STANDBY);
  if (board.tracing) {
    board.sent.push_back(board.tx);
  }
  update_dio0(board.tx.end * 1000);
  air_transmitted(board.tx);
}

// Datasheet, RegDioMapping1: DIO0 signals RxDone (00) or TxDone (01) in LoRa mode; a loose wire
// reads what it reads.
int dio0_level() {
  if (board.dio0_forced) {
    return *board.dio0_forced;
  }
  const uint8_t op = board.regs[REG_OP_MODE];
  const unsigned mapping = board.regs[REG_DIO_MAPPING1] >> 6;
  const uint8_t flag = mapping == 0 ? IRQ_RX_DONE : mapping == 1 ? IRQ_TX_DONE : 0;
  return answers() && (op & OP_MODE_LONG_RANGE) != 0 && (board.regs[REG_IRQ_FLAGS] & flag) != 0 ? 1
                                                                                                : 0;
}

// A rise of DIO0 is an edge, at the moment given.
void update_dio0(uint64_t at) {
  const bool high = dio0_level() != 0;
  if (high && !board.dio0_high) {
    board.edges++;
    board.edge_ns = at;
  }
  board.dio0_high = high;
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

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

} // namespace

unsigned RuleBreaks::total() const {
  return lora_bit_outside_sleep + frames_overwritten + unselected_transfers + spi_not_open +
         pin_not_configured + too_soon_after_reset + readonly_writes + config_while_receiving +
         unframed_transfers + config_while_sending + tx_outside_lora + fifo_overruns + tx_left_on;
}

const char *describe(Heard heard) {
  switch (heard) {
  case Heard::heard: return "heard";
  case Heard::chip_off: return "the chip is absent, in reset or not ready";
  case Heard::not_lora_rx: return "the chip is not in LoRa continuous receive";
  case Heard::frequency: return "another frequency";
  case Heard::bandwidth: return "another bandwidth";
  case Heard::spreading: return "another spreading factor";
  case Heard::sync_word: return "another sync word";
  case Heard::implicit_header: return "the receiver expects an implicit header";
  case Heard::too_long: return "longer than the maximum payload length";
  case Heard::band: return "a frequency the chip cannot tune, or the wrong band mode";
  case Heard::deaf: return "it began while the chip transmitted or was not yet receiving again";
  }
  return "?";
}

void power_on(Chip chip, std::vector<uint8_t> versions, Wiring wiring) {
  board = Board{};
  board.chip = chip;
  board.wiring = wiring;
  board.versions = std::move(versions);
  board.tx.data.reserve(256);
  leave_reset();
  board.ready_at = 0;
}

uint64_t now_ns() { return real_time ? monotonic_ns() : clock_ns; }

void advance(uint64_t ns) {
  if (!real_time) {
    clock_ns += ns;
    update_sending();
  }
}

void follow_real_time() { real_time = true; }

bool follows_real_time() { return real_time; }

Heard transmit(const Frame &frame, std::optional<uint64_t> ended_ns) {
  if (!answers() || starting()) {
    return Heard::chip_off;
  }
  // Datasheet, "LoRa Modem State Machine Sequences": only RXCONTINUOUS (or RXSINGLE) of the LoRa
  // modem demodulates.
  if (!lora_receiving()) {
    return Heard::not_lora_rx;
  }
  // Datasheet, "Receive Mode": the modem locks on a preamble. A frame that began while the chip
  // transmitted, or before it was receiving again, had its preamble go by unheard.
  const double frame_us = time_on_air_ms(frame) * 1000;
  const uint64_t end_ns = ended_ns.value_or(now_ns());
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
  update_dio0(end_ns);
  return Heard::heard;
}

uint8_t peek(uint8_t addr) { return board.regs[addr & 0x7F]; }
void poke(uint8_t addr, uint8_t value) { board.regs[addr & 0x7F] = value; }
const std::vector<BusEvent> &trace() { return board.events; }
void clear_trace() { board.events.clear(); }
void keep_trace(bool on) {
  board.tracing = on;
  board.events.clear();
}
int pin_level(int pin) { return board.pins.at(static_cast<size_t>(pin)).level; }
RuleBreaks rule_breaks() { return board.breaks; }
bool frame_pending() { return (board.regs[REG_IRQ_FLAGS] & IRQ_RX_DONE) != 0; }
const std::vector<Transmission> &transmissions() {
  update_sending();
  return board.sent;
}

void force_dio0(std::optional<int> level) {
  board.dio0_forced = level;
  update_dio0(now_ns());
}

// The chip select follows the pin; an access starts where it falls (from high) after the chip
// left reset, and ends where it rises.
void update_select(const Pin &p, int before) {
  const bool was = board.selected;
  board.selected = p.output && p.level == 0;
  if (board.selected && !was && before == 1) {
    board.framed = true;
  }
  if (!board.selected) {
    board.framed = false;
  }
  board.addressed = false;
}

namespace {

// A pin of the wiring still to learn takes its role from the gateway's set-up (see Wiring).
void learn_wiring(int pin, int mode) {
  Wiring &w = board.wiring;
  if (pin == w.ss || pin == w.dio0 || pin == w.rst) {
    return;
  }
  if (mode == 1 && w.ss == UNWIRED) {
    w.ss = pin;
  } else if (mode == 0 && w.dio0 == UNWIRED) {
    w.dio0 = pin;
  } else if (mode == 1 && w.rst == UNWIRED) {
    w.rst = pin;
  }
}

} // namespace

// An output drives the level it holds, low from power-on, at once.
void pin_mode(int pin, int mode) {
  learn_wiring(pin, mode);
  Pin &p = board.pins.at(static_cast<size_t>(pin));
  const bool drove = p.output;
  p.output = mode == 1;
  p.input = mode == 0;
  if (pin == board.wiring.ss && p.output != drove) {
    update_select(p, p.level);
  }
  update_reset();
  update_dio0(now_ns());
}

void pin_write(int pin, int level) {
  Pin &p = board.pins.at(static_cast<size_t>(pin));
  if (!p.output) {
    board.breaks.pin_not_configured++;
  }
  const int before = p.level;
  p.level = level != 0 ? 1 : 0;
  if (board.tracing) {
    board.events.push_back({BusEvent::pin_write, pin, p.level, {}, {}});
  }
  if (pin == board.wiring.ss) {
    update_select(p, before);
  }
  update_reset();
  update_dio0(now_ns());
}

int pin_read(int pin) {
  const Pin &p = board.pins.at(static_cast<size_t>(pin));
  if (pin == board.wiring.dio0) {
    if (!p.input) {
      board.breaks.pin_not_configured++;
    }
    update_sending();
    return dio0_level();
  }
  return p.level;
}

void spi_open(uint32_t clock_hz) {
  board.spi_is_open = true;
  board.spi_hz = clock_hz;
}

void spi_clock(uint32_t hz) { board.spi_hz = hz; }

BusUse bus_use() { return board.bus; }

void spi_transfer(uint8_t *data, int len) {
  std::vector<uint8_t> mosi;
  if (board.tracing) {
    mosi.assign(data, data + len);
  }
  update_sending();
  if (!board.spi_is_open) {
    board.breaks.spi_not_open++;
  }
  if (!board.selected) {
    board.breaks.unselected_transfers++;
  }
  if (board.selected && answers() && !board.framed) {
    board.breaks.unframed_transfers++;
  }
  const bool listening = board.spi_is_open && board.selected && board.framed && answers();
  if (listening && starting()) {
    board.breaks.too_soon_after_reset++;
  }
  for (int i = 0; i < len; i++) {
    data[i] = listening ? clock_byte(data[i]) : 0x00;
  }
  if (board.tracing) {
    board.events.push_back(
        {BusEvent::transfer, -1, 0, std::move(mosi), std::vector<uint8_t>(data, data + len)});
  }
  if (board.spi_hz != 0 && len > 0) {
    const uint64_t wire = static_cast<uint64_t>(len) * 8 * 1000000000 / board.spi_hz;
    board.bus.transfers++;
    board.bus.bytes += static_cast<uint64_t>(len);
    board.bus.wire_ns += wire;
    board.bus.time_ns += wire + TRANSFER_COST_NS;
    if (real_time) {
      air_bus(wire + TRANSFER_COST_NS);
    } else {
      advance(wire + TRANSFER_COST_NS);
    }
  }
  // The write that asks for transmit takes effect once its bytes are across: the transmission
  // starts where the transfer ends, not where it began.
  if (board.tx_requested) {
    board.tx_requested = false;
    start_sending();
  }
  update_dio0(now_ns());
}

void sleep_for(uint64_t ns) {
  if (real_time) {
    air_wait(now_ns() + ns, false);
  } else {
    advance(ns);
  }
}

int wait_for_edge(int pin, int ms) {
  if (pin != board.wiring.dio0 || !board.pins.at(static_cast<size_t>(pin)).input) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t now = now_ns();
  const uint64_t until = ms < 0 ? UINT64_MAX : now + static_cast<uint64_t>(ms) * 1000000;
  if (real_time) {
    if (!air_wait(until, true)) {
      errno = EINTR;
      return -1;
    }
  } else {
    update_sending();
    // In-process nothing arrives by itself but the end of a transmission: the clock moves to it,
    // or to the end of the wait.
    if (board.edges == 0) {
      const uint64_t to =
          board.sending ? std::min(until, std::max(now, board.tx.end * 1000)) : until;
      if (to != UINT64_MAX) {
        clock_ns = std::max(clock_ns, to);
        update_sending();
      }
    }
  }
  if (board.edges == 0) {
    return 0;
  }
  board.edges = 0;
  board.reported_edge_ns = board.edge_ns;
  return 1;
}

uint64_t reported_edge_ns() { return board.reported_edge_ns; }

bool edge_waiting() {
  update_sending();
  return board.edges > 0;
}

uint64_t transmission_end_ns() { return board.sending ? board.tx.end * 1000 : UINT64_MAX; }

} // namespace sim
