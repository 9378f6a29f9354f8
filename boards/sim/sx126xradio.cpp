// The simulated SX1262 and SX1268, their radio (the commands are sx126x.cpp's): the modes and
// their times, the IRQ register with DIO1, BUSY, the calibrated image band, the TCXO's start-up,
// reception and transmission as the chip does them, on the board's air.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "physics.h"
#include "sx126xmodel.h"

namespace sim {
namespace sx126x {
namespace {

// tSWMODE to FS, RX, TX from STDBY_RC, STDBY_XOSC and FS (RX taken as FS).
constexpr std::array<std::array<uint64_t, 3>, 3> TO_MODE_NS = {
    {{50000, 83000, 126000}, {40000, 62000, 105000}, {COMMAND_NS, 41000, 76000}}};

// SetModulationParams' LoRa bandwidth codes and their kHz (7.8 to 41.7 rounded as physics.h's).
struct Bandwidth {
  uint8_t code;
  // cppcheck-suppress unusedStructMember ; read through find_if's answer
  int khz;
};
constexpr std::array<Bandwidth, 10> BANDWIDTHS = {{{0x00, 8},
                                                   {0x08, 10},
                                                   {0x01, 16},
                                                   {0x09, 21},
                                                   {0x02, 31},
                                                   {0x0A, 42},
                                                   {0x03, 63},
                                                   {0x04, 125},
                                                   {0x05, 250},
                                                   {0x06, 500}}};

// The SX1262's high-power PA at its optimal settings (PaDutyCycle, HpMax) gives at most this.
struct PaLimit {
  uint8_t duty, hpmax;
  int dbm;
};
constexpr std::array<PaLimit, 4> SX1262_PA_LIMITS = {
    {{4, 7, 22}, {3, 5, 20}, {2, 3, 17}, {2, 2, 14}}};

double programmed_hz() { return chip().rffreq * CRYSTAL_HZ / FREQUENCY_STEPS; }

bool tunes(double hz) {
  return board.chip == Chip::sx1268 ? hz >= 410e6 && hz <= 810e6 : hz >= 150e6 && hz <= 960e6;
}

// CalibrateImage's band is in 4 MHz steps, both ends included.
bool image_calibrated(double hz) {
  const Sx126x &c = chip();
  return (c.imagefrom != 0 || c.imageto != 0) && hz >= c.imagefrom * 4e6 && hz <= c.imageto * 4e6;
}

void set_irq(uint16_t bits) { chip().irq |= bits & chip().irqmask; }

// The registers' reset values, and the version text the parts read: an SX1262 says SX1261.
void reset_registers(std::array<uint8_t, 4096> &r) {
  r.fill(0);
  r[REG_SYNC_WORD_MSB] = 0x14;
  r[REG_SYNC_WORD_LSB] = 0x24;
  r[REG_RX_GAIN] = 0x94;
  r[REG_OCP] = 0x38;
  r[REG_TX_CLAMP] = 0xC8;
  r[REG_IQ_POLARITY] = 0x0D;
  r[REG_TX_MODULATION] = 0x04;
  const char *version = board.chip == Chip::sx1268   ? "SX1268"
                        : board.chip == Chip::llcc68 ? "LLCC68"
                                                     : "SX1261";
  std::memcpy(&r[REG_VERSION], version, std::strlen(version));
}

// The frame sent and its settings, as SetTx starts it once the PA has ramped.
void start_sending(uint64_t start_ns) {
  const Sx126x &c = chip();
  Transmission &t = board.tx;
  t.data.clear();
  for (unsigned i = 0; i < c.payloadlength; i++) {
    t.data.push_back(c.buffer[static_cast<uint8_t>(c.txbase + i)]);
  }
  t.freq = static_cast<uint32_t>(std::lround(programmed_hz()));
  t.sf = c.sf;
  t.bw = bandwidth_khz(c.bw);
  t.cr = c.cr >= 5 ? (c.cr == 7 ? 8 : c.cr) : 4 + c.cr; // long interleaving: 4/5, 4/6, 4/8
  t.ipol = c.invertiq != 0;
  t.crc = c.crc != 0;
  t.ldro = c.ldro != 0;
  t.preamble = c.preamble;
  t.boost = c.deviceselect == 0;
  // SetTxParams' power within the PA's range, and no more than the PA's settings give: the
  // SX1262's table, which the LLCC68's amplifier shares (the SX1268's own is not known).
  int dbm = t.boost ? std::clamp<int>(c.power, -9, 22) : std::clamp<int>(c.power, -17, 15);
  for (const PaLimit &l : SX1262_PA_LIMITS) {
    if (board.chip != Chip::sx1268 && t.boost && l.duty == c.paduty && l.hpmax == c.hpmax) {
      dbm = std::min(dbm, l.dbm);
    }
  }
  t.power = dbm;
  t.start = start_ns / 1000;
  const double ms =
      time_on_air_ms(t.sf, std::max(t.bw, 1), t.cr, t.preamble, t.data.size(), t.crc, t.ldro);
  t.end = t.start + static_cast<uint64_t>(std::llround(ms * 1000));
  t.cut = false;
  board.sending = true;
  board.sent_since_rx = true;
}

// The RF switch is set for transmission where DIO2 drives it, or TXEN is high and RXEN low.
bool rf_switch_set() {
  const Wiring &w = board.wiring;
  const auto level = [](int pin) {
    const Pin &p = board.pins.at(static_cast<size_t>(pin));
    return p.output ? p.level : -1;
  };
  const bool enables = w.txen != UNWIRED || w.rxen != UNWIRED;
  return (chip().dio2switch || enables) && (w.txen == UNWIRED || level(w.txen) == 1) &&
         (w.rxen == UNWIRED || level(w.rxen) == 0);
}

// Back to the fallback mode after a single reception or a transmission, at the moment given.
void fall_back(uint64_t at_ns) {
  leave_rx(at_ns);
  chip().mode = chip().fallback;
  chip().rxdeadline = 0;
}

} // namespace

int bandwidth_khz(uint8_t code) {
  const auto *b = std::find_if(BANDWIDTHS.begin(), BANDWIDTHS.end(),
                               [code](const Bandwidth &w) { return w.code == code; });
  return b != BANDWIDTHS.end() ? b->khz : 0;
}

// The chip waits out the TCXO's start-up wherever it leaves STDBY_RC, where the TCXO is off.
uint64_t tcxo_ns() {
  return chip().tcxo && chip().mode == MODE_STDBY_RC ? chip().tcxodelay * TCXO_STEP_NS : 0;
}

uint64_t to_mode_ns(uint8_t to) {
  const uint8_t from = chip().mode;
  const size_t row = from == MODE_STDBY_RC ? 0 : from == MODE_STDBY_XOSC ? 1 : 2;
  const size_t column = to == MODE_FS ? 0 : to == MODE_RX ? 1 : 2;
  return TO_MODE_NS.at(row).at(column) + tcxo_ns();
}

// Leaving reception for another mode at rise_ns.
void leave_rx(uint64_t rise_ns) {
  if (chip().mode == MODE_RX) {
    board.left_rx_us = rise_ns / 1000;
  }
}

// A transmission ended by a change of mode before its time on air: no TxDone, and nothing an
// end-device hears; it is kept among those sent, marked cut, with the moment it ended.
void cut_sending() {
  if (!board.sending) {
    return;
  }
  board.sending = false;
  board.tx.end = std::max(board.tx.start, now_us());
  board.tx.cut = true;
  record_transmission();
}

Outcome set_rx(const uint8_t *p, uint64_t rise_ns) {
  Sx126x &c = chip();
  if (board.sending) {
    cut_sending();
  }
  if (!image_calibrated(programmed_hz())) {
    board.breaks.no_image_calibration++;
  }
  const uint32_t timeout = static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
  const Outcome done{STATUS_OK, to_mode_ns(MODE_RX)};
  c.rxready = rise_ns + TSW_NS + done.busy_ns;
  c.rxcontinuous = timeout == RX_CONTINUOUS;
  c.rxdeadline = timeout == 0 || c.rxcontinuous ? 0 : c.rxready + timeout * TCXO_STEP_NS;
  c.rxwrite = c.rxbase;
  c.mode = MODE_RX;
  if (board.sent_since_rx) {
    board.deaf_until = c.rxready / 1000;
    board.sent_since_rx = false;
    air_deaf(board.deaf_until - board.left_rx_us, board.tx.end - board.tx.start);
  }
  return done;
}

Outcome set_tx(uint64_t rise_ns) {
  if (board.sending) {
    board.breaks.tx_left_on++;
    return WRONG_MODE;
  }
  if (!image_calibrated(programmed_hz())) {
    board.breaks.no_image_calibration++;
  }
  if (!rf_switch_set()) {
    board.breaks.tx_without_rf_switch++;
  }
  leave_rx(rise_ns);
  const Outcome done{STATUS_OK, to_mode_ns(MODE_TX)};
  start_sending(rise_ns + TSW_NS + done.busy_ns);
  chip().mode = MODE_TX;
  return done;
}

} // namespace sx126x

using namespace sx126x;

void sx126x_reset() {
  cut_sending();
  board.x6 = Sx126x{};
  board.x6.command.reserve(300); // the longest access the gateway makes, allocated once
  reset_registers(board.x6.regs);
  board.x6.busyfrom = now_ns();
  board.x6.busyuntil = now_ns() + STARTUP_NS;
  board.x6.readyat = board.x6.busyuntil;
}

bool sx126x_answers() { return !board.in_reset; }

// What the chip does by itself: a transmission ends (TxDone), a timed reception runs out.
void sx126x_update() {
  Sx126x &c = chip();
  if (board.sending && now_us() >= board.tx.end) {
    board.sending = false;
    set_irq(IRQ_TX_DONE);
    c.mode = c.fallback;
    c.cmdstatus = STATUS_TX_DONE;
    update_irq(board.tx.end * 1000);
    record_transmission();
  }
  if (c.mode == MODE_RX && c.rxdeadline != 0 && now_ns() >= c.rxdeadline) {
    const uint64_t deadline = c.rxdeadline;
    set_irq(IRQ_TIMEOUT);
    c.cmdstatus = STATUS_COMMAND_TIMEOUT;
    fall_back(deadline);
    update_irq(deadline);
  }
}

// DIO1 is high while an IRQ of its mask is set.
int sx126x_dio1() { return sx126x_answers() && (chip().irq & chip().dio1mask) != 0 ? 1 : 0; }

// BUSY is high in reset and from tSW after a command to its end.
int sx126x_busy() {
  const uint64_t now = now_ns();
  return board.in_reset || (now >= chip().busyfrom && now < chip().busyuntil) ? 1 : 0;
}

bool sx126x_frame_pending() { return (chip().irq & IRQ_RX_DONE) != 0; }

Heard sx126x_hear(const Frame &frame, uint64_t end_ns) {
  sx126x_update();
  Sx126x &c = chip();
  if (c.mode == 0 || now_ns() < c.readyat) {
    return Heard::chip_off;
  }
  if (c.mode != MODE_RX || c.packettype != PACKET_TYPE_LORA || end_ns < c.rxready) {
    return Heard::not_lora_rx;
  }
  const double frame_us = time_on_air_ms(frame) * 1000;
  if (static_cast<double>(end_ns) / 1000 - frame_us < static_cast<double>(board.deaf_until)) {
    return Heard::deaf;
  }
  if (!tunes(programmed_hz())) {
    return Heard::band;
  }
  // The demodulator tolerates a carrier offset of a quarter of the bandwidth.
  if (std::fabs(frame.freq - programmed_hz()) > bandwidth_khz(c.bw) * 1000.0 / 4) {
    return Heard::frequency;
  }
  if (frame.bw != bandwidth_khz(c.bw)) {
    return Heard::bandwidth;
  }
  if (frame.sf != c.sf) {
    return Heard::spreading;
  }
  // The LLCC68 takes the higher spreading factors' settings but demodulates none of them.
  const int llcc68most = frame.bw == 125 ? 9 : frame.bw == 250 ? 10 : 11;
  if (board.chip == Chip::llcc68 && frame.sf > llcc68most) {
    return Heard::spreading;
  }
  // A sync word 0xXY is sent as the register pair 0xX4, 0xY4: 0x34 as 0x3444.
  if (c.regs[REG_SYNC_WORD_MSB] != ((frame.sync & 0xF0) | 0x04) ||
      c.regs[REG_SYNC_WORD_LSB] != (((frame.sync & 0x0F) << 4) | 0x04)) {
    return Heard::sync_word;
  }
  if (c.implicit != 0) {
    return Heard::implicit_header;
  }
  // In continuous reception a frame that ends before RxDone was cleared takes the buffer on from
  // the previous one.
  if ((c.irq & IRQ_RX_DONE) != 0) {
    board.breaks.frames_overwritten++;
  }
  c.rxstart = c.rxwrite;
  for (uint8_t byte : frame.data) {
    c.buffer[c.rxwrite++] = byte;
  }
  c.rxlength = static_cast<uint8_t>(frame.data.size());
  // RSSI = -RssiPkt / 2, SNR = SnrPkt / 4, signal = -SignalRssiPkt / 2 (below the channel's
  // RSSI by the SNR where that is negative).
  c.rssipkt = clamp_byte(-2 * frame.rssi);
  c.snrpkt = static_cast<uint8_t>(static_cast<int8_t>(std::lround(frame.snr * 4)));
  c.signalrssipkt =
      clamp_byte(static_cast<int>(std::lround(-2 * (frame.rssi + std::min(frame.snr, 0.0)))));
  c.rssiinst = clamp_byte(-2 * frame.noise);
  set_irq(IRQ_RX_DONE | IRQ_PREAMBLE_DETECTED | IRQ_SYNC_WORD_VALID | IRQ_HEADER_VALID);
  // Transmitter and receiver must agree on the low-data-rate optimisation, or the payload decodes
  // as garbage and fails its CRC.
  if (!frame.crc || low_data_rate(frame) != (c.ldro != 0)) {
    set_irq(IRQ_CRC_ERR);
  }
  c.cmdstatus = STATUS_DATA_AVAILABLE;
  if (!c.rxcontinuous) {
    fall_back(end_ns);
  }
  update_irq(end_ns);
  return Heard::heard;
}

} // namespace sim
