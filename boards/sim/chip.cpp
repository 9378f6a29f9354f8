// The simulated transceiver: register file with the reset values of the datasheets, byte-level SPI
// framed by the chip select, the FIFO, the reset line of each part, reception and DIO0.

#include <array>
#include <cmath>

#include "sim.h"

namespace sim {
namespace {

// Models a LoRa transceiver and its pins as one global Board, whose clock counts milliseconds and
// moves only in wait. power_on starts a new board; a low SS pin then lets spi_transfer pass bytes
// through clockbyte to readreg and writereg. transmit plays the air side: it stores a frame in the
// FIFO and raises the flags that the gateway sees on DIO0 or over SPI. Misuse of the chip is
// counted in RuleBreaks and does not stop the run.
constexpr uint8_t REG_FIFO = 0x00;
constexpr uint8_t REG_OPMODE = 0x01;
constexpr uint8_t REG_FRF_MSB = 0x06;
constexpr uint8_t REG_FRF_MID = 0x07;
constexpr uint8_t REG_FRF_LSB = 0x08;
constexpr uint8_t REG_FIFO_ADDR_PTR = 0x0D;
constexpr uint8_t REG_FIFO_RX_BASE_ADDR = 0x0F;
constexpr uint8_t REG_FIFO_RX_CURRENT_ADDR = 0x10;
constexpr uint8_t REG_IRQ_FLAGS = 0x12;
constexpr uint8_t REG_RX_NB_BYTES = 0x13;
constexpr uint8_t REG_PKT_SNR_VALUE = 0x19;
constexpr uint8_t REG_PKT_RSSI = 0x1A;
constexpr uint8_t REG_RSSI = 0x1B;
constexpr uint8_t REG_MODEM_CONFIG1 = 0x1D;
constexpr uint8_t REG_MODEM_CONFIG2 = 0x1E;
constexpr uint8_t REG_MAX_PAYLOAD_LENGTH = 0x23;
constexpr uint8_t REG_FIFO_RX_BYTE_ADDR = 0x25;
constexpr uint8_t REG_MODEM_CONFIG3 = 0x26;
constexpr uint8_t REG_SYNC_WORD = 0x39;
constexpr uint8_t REG_DIO_MAPPING1 = 0x40;
constexpr uint8_t REG_VERSION = 0x42;

constexpr uint8_t OPMODE_LORA = 0x80;
constexpr uint8_t MODE_MASK = 0x07;
constexpr uint8_t MODE_SLEEP = 0x00;
constexpr uint8_t MODE_RX_CONTINUOUS = 0x05;

constexpr uint8_t IRQ_RX_DONE = 0x40;
constexpr uint8_t IRQ_PAYLOAD_CRC_ERROR = 0x20;
constexpr uint8_t IRQ_VALID_HEADER = 0x10;

constexpr double CRYSTAL_HZ = 32e6;
constexpr unsigned READY_AFTER_RESET_MS = 5;

using Registers = std::array<uint8_t, 128>;

// Reset values of the registers the gateway touches or the model reads (LoRa page).
Registers resetvalues(Chip chip) {
  // Registers not set below stay 0, and the model leans on that: DIO mapping 00 makes DIO0 signal
  // receive done, and the receive base address is FIFO place 0.
  Registers r{};
  const bool x72 = chip == Chip::sx1272;
  r[REG_OPMODE] = x72 ? 0x01 : 0x09; // FSK, standby (SX1276: low-frequency mode on)
  r[REG_FRF_MSB] = x72 ? 0xE4 : 0x6C;
  r[REG_FRF_MID] = x72 ? 0xC0 : 0x80;
  r[REG_FRF_LSB] = 0x00;
  r[0x09] = 0x4F; // PA config
  r[0x0A] = 0x09; // PA ramp
  r[0x0B] = 0x2B; // OCP
  r[0x0C] = 0x20; // LNA
  r[0x0E] = 0x80; // FIFO TX base address
  r[REG_MODEM_CONFIG1] = x72 ? 0x08 : 0x72;
  r[REG_MODEM_CONFIG2] = x72 ? 0x74 : 0x70;
  r[0x1F] = 0x64; // symbol time-out
  r[0x21] = 0x08; // preamble length
  r[0x22] = 0x01; // payload length
  r[REG_MAX_PAYLOAD_LENGTH] = 0xFF;
  r[REG_SYNC_WORD] = 0x12;
  r[REG_VERSION] = x72 ? 0x22 : 0x12;
  return r;
}

// Packet status and counters (0x10, 0x13 to 0x1C), the receive pointer and the version.
bool readonly(uint8_t addr) {
  return addr == 0x10 || (addr >= 0x13 && addr <= 0x1C) || addr == 0x25 || addr == 0x42;
}

// Registers that set what the receiver listens to; the datasheet has them changed in sleep or
// standby only.
bool receiversetting(uint8_t addr) {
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
  size_t versionreads = 0;
  Registers regs{};
  std::array<uint8_t, 256> fifomem{};
  uint8_t rxwrite = 0; // where the receiver stores the next frame
  bool inreset = false;
  uint64_t now = 0;
  uint64_t readyat = 0;
  std::array<Pin, 64> pins{};
  bool spiopen = false;
  bool selected = false;
  bool addressed = false; // the address byte of this access has gone by
  uint8_t address = 0;
  bool writing = false;
  std::vector<BusEvent> events;
  bool tracing = true;
  RuleBreaks breaks;
  unsigned heard = 0;
};

Board board;

// Runs when the reset line is released, and from power_on. Registers and FIFO contents are lost;
// pins, trace and rule breaks are kept.
void leavereset() {
  board.regs = resetvalues(board.chip);
  board.fifomem.fill(0);
  board.rxwrite = 0;
  board.readyat = board.now + READY_AFTER_RESET_MS;
}

bool resetlevelactive(int level) { return board.chip == Chip::sx1272 ? level != 0 : level == 0; }

// The reset line is pulled to its inactive level until the gateway drives it.
void updatereset() {
  const Pin &rst = board.pins[LORARELAY_PIN_RST];
  const bool nowinreset = rst.output && resetlevelactive(rst.level);
  // Only the release of the line restores the reset values. Remembering the last state in inreset
  // keeps later pin calls from resetting the chip again.
  if (board.inreset && !nowinreset) {
    leavereset();
  }
  board.inreset = nowinreset;
}

bool answers() {
  switch (board.chip) {
  case Chip::absent: return false;
  case Chip::scripted: return true;
  default: return !board.inreset;
  }
}

// The real parts need a few milliseconds after reset before they work; a scripted chip has no
// reset to recover from.
bool starting() { return board.chip != Chip::scripted && board.now < board.readyat; }

bool lorareceiving() {
  const uint8_t op = board.regs[REG_OPMODE];
  return (op & OPMODE_LORA) != 0 && (op & MODE_MASK) == MODE_RX_CONTINUOUS;
}

// The LoRa bit changes only if the old or the new mode is sleep. From standby 0x09, writing 0x85
// counts a break and stores 0x05, so the chip is not in LoRa receive; writing 0x80 first and then
// 0x85 gets there.
void writeopmode(uint8_t value) {
  const uint8_t old = board.regs[REG_OPMODE];
  if (((old ^ value) & OPMODE_LORA) != 0 && (old & MODE_MASK) != MODE_SLEEP &&
      (value & MODE_MASK) != MODE_SLEEP) {
    board.breaks.lora_bit_outside_sleep++;
    value = static_cast<uint8_t>((value & ~OPMODE_LORA) | (old & OPMODE_LORA));
  }
  // Entering receive starts storing frames at the receive base address.
  if ((value & MODE_MASK) == MODE_RX_CONTINUOUS && (old & MODE_MASK) != MODE_RX_CONTINUOUS) {
    board.rxwrite = board.regs[REG_FIFO_RX_BASE_ADDR];
  }
  board.regs[REG_OPMODE] = value;
}

void writereg(uint8_t addr, uint8_t value) {
  if (readonly(addr)) {
    board.breaks.readonly_writes++;
    return;
  }
  if (receiversetting(addr) && lorareceiving()) {
    board.breaks.config_while_receiving++;
  }
  switch (addr) {
  // The pointer register is a uint8_t, so after place 255 it wraps to 0 and stays inside the
  // 256-byte FIFO.
  case REG_FIFO: board.fifomem[board.regs[REG_FIFO_ADDR_PTR]++] = value; break;
  case REG_OPMODE: writeopmode(value); break;
  case REG_IRQ_FLAGS:
    // Writing 0x40 clears receive done and leaves the other flags; writing 0 clears none.
    board.regs[REG_IRQ_FLAGS] &= static_cast<uint8_t>(~value); // write 1 to clear
    break;
  default: board.regs[addr] = value;
  }
}

uint8_t readreg(uint8_t addr) {
  if (addr == REG_FIFO) {
    return board.fifomem[board.regs[REG_FIFO_ADDR_PTR]++];
  }
  if (addr == REG_VERSION && board.chip == Chip::scripted && !board.versions.empty()) {
    // Successive reads walk the scripted versions and then repeat the last: {0x00, 0x12} gives
    // 0x00, 0x12, 0x12. The test for an empty list keeps size() - 1 from wrapping.
    const size_t i = std::min(board.versionreads++, board.versions.size() - 1);
    return board.versions[i];
  }
  return board.regs[addr];
}

// One byte of an access: the first after the chip select falls is the address (bit 7: write),
// the next ones data. Registers auto-increment; the FIFO register stays put and walks the FIFO.
uint8_t clockbyte(uint8_t mosi) {
  // Bytes 0x42, 0x00 return 0x00 and then the version; 0x81, 0x80 write 0x80 to the op mode. The
  // end of a transfer does not clear addressed, so one access may span several transfers.
  if (!board.addressed) {
    board.addressed = true;
    board.address = mosi & 0x7F;
    board.writing = (mosi & 0x80) != 0;
    return 0x00;
  }
  uint8_t miso = 0x00;
  if (board.writing) {
    writereg(board.address, mosi);
  } else {
    miso = readreg(board.address);
  }
  if (board.address != REG_FIFO) {
    board.address = (board.address + 1) & 0x7F;
  }
  return miso;
}

// Joins the 24-bit carrier word and scales it by 32 MHz / 2^19, about 61.035 Hz a step. The SX1276
// reset value 0x6C8000 is 7110656 steps, or 434 MHz.
double programmedhz() {
  const uint32_t frf = static_cast<uint32_t>(board.regs[REG_FRF_MSB]) << 16 |
                       static_cast<uint32_t>(board.regs[REG_FRF_MID]) << 8 |
                       board.regs[REG_FRF_LSB];
  return frf * CRYSTAL_HZ / 524288.0;
}

// Whole kHz, chosen by the top two bits on the SX1272 and the top four otherwise, so the index
// cannot leave its table. Reset values 0x08 and 0x72 both give 125. A 0 marks a reserved setting,
// which matches no frame of non-zero bandwidth.
int bandwidthkhz() {
  const uint8_t c1 = board.regs[REG_MODEM_CONFIG1];
  if (board.chip == Chip::sx1272) {
    static const int bw72[] = {125, 250, 500, 0};
    return bw72[c1 >> 6];
  }
  static const int bw76[] = {8, 10, 16, 21, 31, 42, 63, 125, 250, 500, 0, 0, 0, 0, 0, 0};
  return bw76[c1 >> 4];
}

bool implicitheader() {
  const uint8_t c1 = board.regs[REG_MODEM_CONFIG1];
  return board.chip == Chip::sx1272 ? (c1 & 0x04) != 0 : (c1 & 0x01) != 0;
}

int rssioffset() { return board.chip == Chip::sx1272 ? 139 : 157; }

// Stops a level outside the register's range from wrapping: -100 dBm plus 157 is stored as 57, but
// -160 dBm gives -3, stored as 0 and not 253.
uint8_t clampbyte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

} // namespace

unsigned RuleBreaks::total() const {
  return lora_bit_outside_sleep + frames_overwritten + unselected_transfers + spi_not_open +
         pin_not_configured + too_soon_after_reset + readonly_writes + config_while_receiving;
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
  }
  return "?";
}

void power_on(Chip chip, std::vector<uint8_t> versions) {
  board = Board{};
  board.chip = chip;
  board.versions = std::move(versions);
  leavereset();
  // A chip just powered on works at once: this cancels the 5 ms set by leavereset, which then
  // apply only after a reset by the pin.
  board.readyat = 0;
}

// Compares the frame with the chip's present settings and returns the first mismatch; until all
// tests pass, nothing on the board changes. A bad CRC is no refusal: the frame is stored and
// flagged.
Heard transmit(const Frame &frame) {
  if (!answers() || starting()) {
    return Heard::chip_off;
  }
  if (!lorareceiving()) {
    return Heard::not_lora_rx;
  }
  // The demodulator tolerates a carrier offset of a quarter of the bandwidth.
  if (std::fabs(frame.freq - programmedhz()) > bandwidthkhz() * 1000.0 / 4) {
    return Heard::frequency;
  }
  if (frame.bw != bandwidthkhz()) {
    return Heard::bandwidth;
  }
  if (frame.sf != board.regs[REG_MODEM_CONFIG2] >> 4) {
    return Heard::spreading;
  }
  if (frame.sync != board.regs[REG_SYNC_WORD]) {
    return Heard::sync_word;
  }
  if (implicitheader()) {
    return Heard::implicit_header;
  }
  if (frame.data.size() > board.regs[REG_MAX_PAYLOAD_LENGTH]) {
    return Heard::too_long;
  }

  uint8_t &flags = board.regs[REG_IRQ_FLAGS];
  if ((flags & IRQ_RX_DONE) != 0) {
    board.breaks.frames_overwritten++;
  }
  // Frames follow one another until receive is entered again: from place 0, 10 bytes fill 0 to 9
  // and the next frame starts at 10. The uint8_t index wraps, so a frame may run over the FIFO's
  // end into its start.
  const uint8_t start = board.rxwrite;
  for (uint8_t byte : frame.data) {
    board.fifomem[board.rxwrite++] = byte;
  }
  board.regs[REG_FIFO_RX_CURRENT_ADDR] = start;
  board.regs[REG_FIFO_RX_BYTE_ADDR] = static_cast<uint8_t>(board.rxwrite - 1);
  board.regs[REG_RX_NB_BYTES] = static_cast<uint8_t>(frame.data.size());
  // Quarter dB in two's complement: -7 dB becomes -28, stored as 0xE4. An int8_t holds -32 to
  // 31.75 dB.
  board.regs[REG_PKT_SNR_VALUE] =
      static_cast<uint8_t>(static_cast<int8_t>(std::lround(frame.snr * 4)));
  board.regs[REG_PKT_RSSI] = clampbyte(frame.rssi + rssioffset());
  board.regs[REG_RSSI] = clampbyte(frame.noise + rssioffset());
  flags |= IRQ_RX_DONE | IRQ_VALID_HEADER;
  if (!frame.crc) {
    flags |= IRQ_PAYLOAD_CRC_ERROR;
  }
  board.heard++;
  return Heard::heard;
}

uint8_t peek(uint8_t addr) { return board.regs[addr & 0x7F]; }
// Goes past writereg: read-only registers can be set, no rule break is counted, and a value for
// the flags register is stored as it is, clearing nothing by its 1 bits.
void poke(uint8_t addr, uint8_t value) { board.regs[addr & 0x7F] = value; }
uint8_t fifo(uint8_t addr) { return board.fifomem[addr]; }
const std::vector<BusEvent> &trace() { return board.events; }
void clear_trace() { board.events.clear(); }
void keep_trace(bool on) {
  board.tracing = on;
  board.events.clear();
}
int pin_level(int pin) { return board.pins.at(static_cast<size_t>(pin)).level; }
RuleBreaks rule_breaks() { return board.breaks; }
unsigned frames_heard() { return board.heard; }
bool frame_pending() { return (board.regs[REG_IRQ_FLAGS] & IRQ_RX_DONE) != 0; }
uint64_t elapsed_ms() { return board.now; }

void pin_mode(int pin, int mode) {
  Pin &p = board.pins.at(static_cast<size_t>(pin));
  p.output = mode == 1;
  p.input = mode == 0;
  // A pin made an output drives the level it holds, 0 at power-on, so switching RST to output is
  // enough to put an SX1276 in reset.
  updatereset();
}

void pin_write(int pin, int level) {
  Pin &p = board.pins.at(static_cast<size_t>(pin));
  if (!p.output) {
    board.breaks.pin_not_configured++;
  }
  p.level = level != 0 ? 1 : 0;
  if (board.tracing) {
    board.events.push_back({BusEvent::pin_write, pin, p.level, {}, {}});
  }
  // Any write to the SS pin, even of the level it has, ends the access under way: the next byte
  // clocked in is taken as an address.
  if (pin == LORARELAY_PIN_SS) {
    board.selected = p.output && p.level == 0;
    board.addressed = false;
  }
  updatereset();
}

int pin_read(int pin) {
  const Pin &p = board.pins.at(static_cast<size_t>(pin));
  if (pin == LORARELAY_PIN_DIO0) {
    if (!p.input) {
      board.breaks.pin_not_configured++;
    }
    // Under the reset DIO mapping, DIO0 signals receive done in LoRa mode.
    const uint8_t op = board.regs[REG_OPMODE];
    // Worked out from the flags at each read, so the pin falls as soon as receive done is cleared.
    // Any other mapping reads 0.
    return answers() && (op & OPMODE_LORA) != 0 && (board.regs[REG_DIO_MAPPING1] >> 6) == 0 &&
                   (board.regs[REG_IRQ_FLAGS] & IRQ_RX_DONE) != 0
               ? 1
               : 0;
  }
  return p.level;
}

void spi_open() { board.spiopen = true; }

void spi_transfer(uint8_t *data, int len) {
  std::vector<uint8_t> mosi;
  if (board.tracing) {
    // Copied before the loop below overwrites data with the replies.
    mosi.assign(data, data + len);
  }
  if (!board.spiopen) {
    board.breaks.spi_not_open++;
  }
  if (!board.selected) {
    board.breaks.unselected_transfers++;
  }
  // Without a listening chip the reply is all zeros and no register changes. A transfer too soon
  // after reset is counted, but its bytes still take effect.
  const bool listening = board.spiopen && board.selected && answers();
  if (listening && starting()) {
    board.breaks.too_soon_after_reset++;
  }
  for (int i = 0; i < len; i++) {
    data[i] = listening ? clockbyte(data[i]) : 0x00;
  }
  if (board.tracing) {
    board.events.push_back(
        {BusEvent::transfer, -1, 0, std::move(mosi), std::vector<uint8_t>(data, data + len)});
  }
}

void wait(unsigned ms) {
  // The clock moves first, so anything that air_wait leads to here sees the time at the end of the
  // wait.
  board.now += ms;
  air_wait(ms);
}

} // namespace sim
