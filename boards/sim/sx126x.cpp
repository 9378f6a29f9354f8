// The simulated SX1262 and SX1268 at command level (the model behind the board of board.cpp): each
// access is an opcode and its parameters, MSB first, executed where NSS rises; every byte the chip
// answers outside a read's data is its status byte. BUSY is high for the datasheet's times after
// each command, and a command begun while it is high is dropped, as the chip drops it. The modes,
// the IRQ register with DIO1, the data buffer, calibrations, the TCXO on DIO3, reception and
// transmission as the chip does them, on the board's air.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "model.h"
#include "physics.h"
#include "sx126x.h"

namespace sim {
namespace {

using namespace sim::sx126x;

// BUSY rises at most tSW after NSS rises (till then it may still read low), and stays high for
// what the command does: the mode change's time (tSWMODE, typical), the start-up after reset or
// a cold wake, a calibration. A command that changes no mode is taken as done in COMMAND_NS, and
// the calibrations in the times below: the model's figures, where the datasheet gives none.
constexpr uint64_t TSW_NS = 600;
constexpr uint64_t COMMAND_NS = 1000;
constexpr uint64_t STARTUP_NS = 3500000;   // reset or cold sleep to STDBY_RC
constexpr uint64_t WARM_START_NS = 340000; // warm sleep to STDBY_RC
constexpr uint64_t RC_TO_XOSC_NS = 31000;
constexpr uint64_t CALIBRATE_NS = 3500000; // every block
constexpr uint64_t CALIBRATE_IMAGE_NS = 1000000;
constexpr uint64_t TCXO_STEP_NS = 15625; // SetDIO3AsTCXOCtrl's delay, SetRx/SetTx's timeout
constexpr uint32_t RX_CONTINUOUS = 0xFFFFFF;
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

int bandwidth_khz(uint8_t code) {
  const auto *b = std::find_if(BANDWIDTHS.begin(), BANDWIDTHS.end(),
                               [code](const Bandwidth &w) { return w.code == code; });
  return b != BANDWIDTHS.end() ? b->khz : 0;
}

// The SX1262's high-power PA at its optimal settings (PaDutyCycle, HpMax) gives at most this.
struct PaLimit {
  uint8_t duty, hpmax;
  int dbm;
};
constexpr std::array<PaLimit, 4> SX1262_PA_LIMITS = {
    {{4, 7, 22}, {3, 5, 20}, {2, 3, 17}, {2, 2, 14}}};

Sx126x &chip() { return board.x6; }

uint8_t status() {
  return static_cast<uint8_t>((chip().mode & 0x07) << 4 | (chip().cmdstatus & 0x07) << 1);
}

double programmed_hz() { return chip().rffreq * CRYSTAL_HZ / FREQUENCY_STEPS; }

bool tunes(double hz) {
  return board.chip == Chip::sx1268 ? hz >= 410e6 && hz <= 810e6 : hz >= 150e6 && hz <= 960e6;
}

// CalibrateImage's band is in 4 MHz steps, both ends included.
bool image_calibrated(double hz) {
  const Sx126x &c = chip();
  return (c.imagefrom != 0 || c.imageto != 0) && hz >= c.imagefrom * 4e6 && hz <= c.imageto * 4e6;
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
  const char *version = board.chip == Chip::sx1268 ? "SX1268" : "SX1261";
  std::memcpy(&r[REG_VERSION], version, std::strlen(version));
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
  // SetTxParams' power within the PA's range, and no more than the PA's settings give.
  int dbm = t.boost ? std::clamp<int>(c.power, -9, 22) : std::clamp<int>(c.power, -17, 15);
  for (const PaLimit &l : SX1262_PA_LIMITS) {
    if (board.chip == Chip::sx1262 && t.boost && l.duty == c.paduty && l.hpmax == c.hpmax) {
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

// What a command leads to: done (with the busy time), refused for its parameters, or refused in
// this mode.
struct Outcome {
  uint8_t status = STATUS_OK;
  uint64_t busy_ns = COMMAND_NS;
};
constexpr Outcome BAD_PARAMETERS{STATUS_PROCESSING_ERROR, COMMAND_NS};
constexpr Outcome WRONG_MODE{STATUS_EXECUTION_FAILURE, COMMAND_NS};

bool standby() { return chip().mode == MODE_STDBY_RC || chip().mode == MODE_STDBY_XOSC; }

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

Outcome set_pa_config(const uint8_t *p) {
  Sx126x &c = chip();
  // An SX1262 or SX1268 has the high-power PA only (device 0), which takes a duty cycle up to 4;
  // the PA table is always 1.
  if (p[0] > 4 || p[1] > 7 || p[2] != 0 || p[3] != 1) {
    return BAD_PARAMETERS;
  }
  c.paduty = p[0];
  c.hpmax = p[1];
  c.deviceselect = p[2];
  c.regs[REG_OCP] = 0x38; // the high-power PA's 140 mA
  return {};
}

Outcome set_modulation(const uint8_t *p, size_t n) {
  Sx126x &c = chip();
  if (c.packettype != PACKET_TYPE_LORA) {
    return n >= 8 ? Outcome{} : BAD_PARAMETERS;
  }
  if (n < 4 || p[0] < 5 || p[0] > 12 || bandwidth_khz(p[1]) == 0 || p[2] < 1 || p[2] > 7 ||
      p[3] > 1) {
    return BAD_PARAMETERS;
  }
  c.sf = p[0];
  c.bw = p[1];
  c.cr = p[2];
  c.ldro = p[3];
  return {};
}

Outcome set_packet(const uint8_t *p, size_t n) {
  Sx126x &c = chip();
  if (c.packettype != PACKET_TYPE_LORA) {
    return n >= 9 ? Outcome{} : BAD_PARAMETERS;
  }
  if (n < 6 || p[2] > 1 || p[4] > 1 || p[5] > 1) {
    return BAD_PARAMETERS;
  }
  c.preamble = static_cast<uint16_t>(p[0] << 8 | p[1]);
  c.implicit = p[2];
  c.payloadlength = p[3];
  c.crc = p[4];
  c.invertiq = p[5];
  return {};
}

// Each command's parameters: at least this many bytes.
size_t parameters(uint8_t op) {
  switch (op) {
  case SET_SLEEP:
  case SET_STANDBY:
  case SET_RX_TX_FALLBACK_MODE:
  case SET_REGULATOR_MODE:
  case CALIBRATE:
  case SET_PACKET_TYPE:
  case SET_DIO2_AS_RF_SWITCH_CTRL:
  case STOP_TIMER_ON_PREAMBLE:
  case SET_LORA_SYMB_NUM_TIMEOUT: return 1;
  case CALIBRATE_IMAGE:
  case SET_TX_PARAMS:
  case SET_BUFFER_BASE_ADDRESS:
  case CLEAR_IRQ_STATUS:
  case CLEAR_DEVICE_ERRORS:
  case WRITE_BUFFER: return 2;
  case SET_TX:
  case SET_RX:
  case WRITE_REGISTER: return 3;
  case SET_RF_FREQUENCY:
  case SET_DIO3_AS_TCXO_CTRL:
  case SET_PA_CONFIG: return 4;
  case SET_DIO_IRQ_PARAMS: return 8;
  default: return 0;
  }
}

bool known(uint8_t op) {
  switch (op) {
  case SET_FS:
  case READ_REGISTER:
  case READ_BUFFER:
  case GET_IRQ_STATUS:
  case GET_STATUS:
  case GET_RX_BUFFER_STATUS:
  case GET_PACKET_STATUS:
  case GET_RSSI_INST:
  case GET_DEVICE_ERRORS:
  case GET_PACKET_TYPE:
  case SET_MODULATION_PARAMS:
  case SET_PACKET_PARAMS: return true;
  default: return parameters(op) > 0;
  }
}

// The command of this access, as the chip executes it where NSS rises.
Outcome execute(const std::vector<uint8_t> &cmd, uint64_t rise_ns) {
  Sx126x &c = chip();
  const uint8_t op = cmd[0];
  const uint8_t *p = cmd.data() + 1;
  const size_t n = cmd.size() - 1;
  if (!known(op) || n < parameters(op)) {
    return BAD_PARAMETERS;
  }
  switch (op) {
  case SET_STANDBY:
    if (p[0] > 1) {
      return BAD_PARAMETERS;
    }
    cut_sending();
    leave_rx(rise_ns);
    {
      const Outcome done{STATUS_OK, p[0] == 1 && c.mode == MODE_STDBY_RC ? RC_TO_XOSC_NS + tcxo_ns()
                                                                         : COMMAND_NS};
      c.mode = p[0] == 1 ? MODE_STDBY_XOSC : MODE_STDBY_RC;
      return done;
    }
  case SET_SLEEP:
    cut_sending();
    leave_rx(rise_ns);
    c.warm = (p[0] & 0x04) != 0;
    c.mode = 0;
    return {STATUS_OK, UINT64_MAX / 2}; // BUSY stays high while it sleeps
  case SET_FS: {
    cut_sending();
    leave_rx(rise_ns);
    const Outcome done{STATUS_OK, to_mode_ns(MODE_FS)};
    c.mode = MODE_FS;
    return done;
  }
  case SET_RX: return set_rx(p, rise_ns);
  case SET_TX: return set_tx(rise_ns);
  case SET_RX_TX_FALLBACK_MODE:
    if (p[0] != 0x20 && p[0] != 0x30 && p[0] != 0x40) {
      return BAD_PARAMETERS;
    }
    c.fallback = p[0] == 0x20 ? MODE_STDBY_RC : p[0] == 0x30 ? MODE_STDBY_XOSC : MODE_FS;
    return {};
  case SET_REGULATOR_MODE: return p[0] > 1 ? BAD_PARAMETERS : Outcome{};
  case CALIBRATE:
    if (c.mode != MODE_STDBY_RC) {
      return WRONG_MODE;
    }
    if ((p[0] & 0x40) != 0) { // the image at its default band, 902 to 928 MHz
      c.imagefrom = 0xE1;
      c.imageto = 0xE9;
    }
    return {STATUS_OK, (p[0] != 0 ? CALIBRATE_NS : COMMAND_NS) + tcxo_ns()};
  case CALIBRATE_IMAGE:
    if (p[0] > p[1] || p[0] == 0) {
      return BAD_PARAMETERS;
    }
    if (!standby()) {
      return WRONG_MODE;
    }
    c.imagefrom = p[0];
    c.imageto = p[1];
    return {STATUS_OK, CALIBRATE_IMAGE_NS + tcxo_ns()};
  case SET_PA_CONFIG: return set_pa_config(p);
  case SET_TX_PARAMS:
    if (static_cast<int8_t>(p[0]) < -9 || static_cast<int8_t>(p[0]) > 22 || p[1] > 7) {
      return BAD_PARAMETERS;
    }
    c.power = static_cast<int8_t>(p[0]);
    return {};
  case SET_MODULATION_PARAMS: return set_modulation(p, n);
  case SET_PACKET_PARAMS: return set_packet(p, n);
  case SET_BUFFER_BASE_ADDRESS:
    c.txbase = p[0];
    c.rxbase = p[1];
    return {};
  case SET_PACKET_TYPE:
    if (p[0] > PACKET_TYPE_LORA) {
      return BAD_PARAMETERS;
    }
    if (!standby()) {
      return WRONG_MODE;
    }
    if (p[0] == PACKET_TYPE_GFSK) { // the LoRa sync word goes back to its reset value
      c.regs[REG_SYNC_WORD_MSB] = 0x14;
      c.regs[REG_SYNC_WORD_LSB] = 0x24;
    }
    c.packettype = p[0];
    return {};
  case SET_RF_FREQUENCY:
    if (c.packettype < 0) {
      board.breaks.frequency_before_packet_type++;
    }
    c.rffreq = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    return {};
  case SET_DIO_IRQ_PARAMS:
    c.irqmask = static_cast<uint16_t>(p[0] << 8 | p[1]);
    c.dio1mask = static_cast<uint16_t>(p[2] << 8 | p[3]);
    return {};
  case CLEAR_IRQ_STATUS: c.irq &= static_cast<uint16_t>(~(p[0] << 8 | p[1])); return {};
  case SET_DIO2_AS_RF_SWITCH_CTRL:
    if (p[0] > 1) {
      return BAD_PARAMETERS;
    }
    c.dio2switch = p[0] == 1;
    return {};
  case SET_DIO3_AS_TCXO_CTRL:
    if (p[0] > 7) {
      return BAD_PARAMETERS;
    }
    if (c.mode != MODE_STDBY_RC) {
      board.breaks.tcxo_outside_standby_rc++;
    }
    c.tcxo = true;
    c.tcxodelay = static_cast<uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
    return {};
  case STOP_TIMER_ON_PREAMBLE: return p[0] > 1 ? BAD_PARAMETERS : Outcome{};
  case WRITE_REGISTER:
    for (size_t i = 2; i < n; i++) {
      c.regs.at((static_cast<size_t>(p[0] << 8 | p[1]) + i - 2) & 0x0FFF) = p[i];
    }
    return {};
  case WRITE_BUFFER:
    for (size_t i = 1; i < n; i++) {
      c.buffer[static_cast<uint8_t>(p[0] + i - 1)] = p[i];
    }
    return {};
  case CLEAR_DEVICE_ERRORS: c.deviceerrors = 0; return {};
  default: return {}; // the reads, answered as they went
  }
}

// A byte of a read's answer after its status bytes: the position within the access, from 0.
uint8_t answer(const std::vector<uint8_t> &cmd, size_t i) {
  const Sx126x &c = chip();
  switch (cmd[0]) {
  case READ_REGISTER:
    if (i >= 4) {
      return c.regs.at((static_cast<size_t>(cmd[1] << 8 | cmd[2]) + i - 4) & 0x0FFF);
    }
    break;
  case READ_BUFFER:
    if (i >= 3) {
      return c.buffer[static_cast<uint8_t>(cmd[1] + i - 3)];
    }
    break;
  case GET_IRQ_STATUS:
    if (i == 2 || i == 3) {
      return static_cast<uint8_t>(i == 2 ? c.irq >> 8 : c.irq & 0xFF);
    }
    break;
  case GET_RX_BUFFER_STATUS:
    if (i == 2 || i == 3) {
      return i == 2 ? c.rxlength : c.rxstart;
    }
    break;
  case GET_PACKET_STATUS:
    if (i >= 2 && i <= 4) {
      return i == 2 ? c.rssipkt : i == 3 ? c.snrpkt : c.signalrssipkt;
    }
    break;
  case GET_RSSI_INST:
    if (i == 2) {
      return c.rssiinst;
    }
    break;
  case GET_DEVICE_ERRORS:
    if (i == 2 || i == 3) {
      return static_cast<uint8_t>(i == 2 ? c.deviceerrors >> 8 : c.deviceerrors & 0xFF);
    }
    break;
  case GET_PACKET_TYPE:
    if (i == 2) {
      return static_cast<uint8_t>(std::max(c.packettype, 0));
    }
    break;
  default: break;
  }
  return status();
}

// Back to the fallback mode after a single reception or a transmission, at the moment given.
void fall_back(uint64_t at_ns) {
  leave_rx(at_ns);
  chip().mode = chip().fallback;
  chip().rxdeadline = 0;
}

} // namespace

void sx126x_reset() {
  cut_sending();
  board.x6 = Sx126x{};
  reset_registers(board.x6.regs);
  board.x6.busyfrom = now_ns();
  board.x6.busyuntil = now_ns() + STARTUP_NS;
  board.x6.readyat = board.x6.busyuntil;
}

bool sx126x_answers() { return !board.in_reset; }

// NSS falling wakes a sleeping chip; that access is lost in its start-up.
void sx126x_access_start() {
  Sx126x &c = chip();
  c.command.clear();
  c.dropping = false;
  if (c.mode != 0) {
    return;
  }
  const bool warm = c.warm;
  if (!warm) {
    sx126x_reset();
  }
  chip().mode = MODE_STDBY_RC;
  chip().busyfrom = now_ns();
  chip().busyuntil = now_ns() + (warm ? WARM_START_NS : STARTUP_NS);
  chip().readyat = chip().busyuntil;
  chip().dropping = true;
}

uint8_t sx126x_byte(uint8_t mosi) {
  Sx126x &c = chip();
  if (c.dropping) {
    return 0x00;
  }
  if (c.command.empty() && now_ns() < c.busyuntil) {
    board.breaks.command_while_busy++;
    c.dropping = true;
    return 0x00;
  }
  c.command.push_back(mosi);
  return c.command.size() == 1 ? status() : answer(c.command, c.command.size() - 1);
}

void sx126x_access_end(uint64_t rise_ns) {
  Sx126x &c = chip();
  if (!c.dropping && !c.command.empty()) {
    const Outcome done = execute(c.command, rise_ns);
    if (done.status == STATUS_PROCESSING_ERROR || done.status == STATUS_EXECUTION_FAILURE) {
      board.breaks.command_refused++;
    }
    // GetStatus reports the last command's status and leaves it.
    if (c.command[0] != GET_STATUS) {
      c.cmdstatus = done.status;
    }
    c.busyfrom = rise_ns + TSW_NS;
    c.busyuntil = rise_ns + TSW_NS + done.busy_ns;
  }
  c.command.clear();
  c.dropping = false;
}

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
