// The simulated board (struct Board, model.h): its pins, its SPI bus with the chip select that
// frames each access (a GPIO, or the SPI device's own CE0/CE1), the wiring learnt from the
// gateway's set-up of its pins, the reset line of each part, the interrupt line (DIO0 or DIO1)
// with its rising edges, and the board's one clock. The chip on it is the SX127x of sx127x.cpp or
// the SX126x of sx126x.cpp; calls.cpp hands the board the board.h calls.

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "model.h"

namespace sim {

Board board;

namespace {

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
  if (sx126x_family()) {
    sx126x_reset();
  } else {
    sx127x_reset();
  }
  board.framed = false;
}

// The SX1272's reset is active high; the SX1276's and the SX126x's NRESET active low.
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

bool answers() { return sx126x_family() ? sx126x_answers() : sx127x_answers(); }

void update_chip() {
  if (sx126x_family()) {
    sx126x_update();
  } else {
    sx127x_update();
  }
}

// The line the chip interrupts on: DIO0 of an SX127x, DIO1 of an SX126x.
int irq_pin() { return sx126x_family() ? board.wiring.dio1 : board.wiring.dio0; }

// A loose wire reads what it reads.
int irq_level() {
  if (board.dio0_forced) {
    return *board.dio0_forced;
  }
  return sx126x_family() ? sx126x_dio1() : sx127x_dio0();
}

bool device_select(int ss) { return ss == CE0 || ss == CE1; }

// The chip select goes low or high; an access starts where it falls (from high, or by the SPI
// device's own select) after the chip left reset, and ends where it rises, at rise_ns.
void select(bool selected, bool falling, uint64_t rise_ns) {
  const bool was = board.selected;
  board.selected = selected;
  if (board.selected && !was && falling) {
    board.framed = true;
    if (sx126x_family() && answers()) {
      sx126x_access_start();
    }
  }
  if (!board.selected) {
    if (was && board.framed && sx126x_family() && answers()) {
      sx126x_access_end(rise_ns);
    }
    board.framed = false;
  }
  board.addressed = false;
}

void update_select(const Pin &p, int before) {
  select(p.output && p.level == 0, before == 1, now_ns());
}

// A pin of the wiring still to learn takes its role from the gateway's set-up (see Wiring).
void learn_wiring(int pin, int mode) {
  Wiring &w = board.wiring;
  const bool known =
      pin == w.ss || pin == w.dio0 || pin == w.rst || pin == w.busy || pin == w.dio1 ||
      pin == w.txen || pin == w.rxen ||
      std::find(board.enables.begin(), board.enables.end(), pin) != board.enables.end();
  if (known) {
    return;
  }
  if (mode == 1) {
    if (w.ss == UNWIRED && !board.ss_on_device) {
      w.ss = pin;
    } else if (w.rst == UNWIRED) {
      w.rst = pin;
    } else if (sx126x_family() && board.enables.size() < 2 &&
               (w.txen == UNWIRED || w.rxen == UNWIRED)) {
      board.enables.push_back(pin);
    }
    return;
  }
  if (mode != 0) {
    return;
  }
  // An input before any output: no GPIO selects the chip, the SPI device's own select does.
  if (w.ss == UNWIRED) {
    board.ss_on_device = true;
  }
  if (!sx126x_family()) {
    if (w.dio0 == UNWIRED) {
      w.dio0 = pin;
    }
  } else if (w.busy == UNWIRED) {
    w.busy = pin;
  } else if (w.dio1 == UNWIRED) {
    w.dio1 = pin;
  }
}

// The outputs learnt after RESET are TXEN then RXEN where there are two; a single one is told by
// its first level, as the gateway sets up reception: RXEN high, TXEN low.
void learn_enables(int pin, int level) {
  if (std::find(board.enables.begin(), board.enables.end(), pin) == board.enables.end()) {
    return;
  }
  Wiring &w = board.wiring;
  if (board.enables.size() == 2) {
    w.txen = w.txen == UNWIRED ? board.enables[0] : w.txen;
    w.rxen = w.rxen == UNWIRED ? board.enables[1] : w.rxen;
  } else if ((level != 0 && w.rxen == UNWIRED) || w.txen != UNWIRED) {
    w.rxen = pin;
  } else {
    w.txen = pin;
  }
  board.enables.clear();
}

} // namespace

unsigned RuleBreaks::total() const {
  return lora_bit_outside_sleep + frames_overwritten + unselected_transfers + spi_not_open +
         pin_not_configured + too_soon_after_reset + readonly_writes + config_while_receiving +
         unframed_transfers + config_while_sending + tx_outside_lora + fifo_overruns + tx_left_on +
         command_while_busy + frequency_before_packet_type + tcxo_outside_standby_rc +
         no_image_calibration + tx_without_rf_switch + command_refused;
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

void power_on(Chip chip, std::vector<uint8_t> versions, const Wiring &wiring) {
  board = Board{};
  board.chip = chip;
  board.wiring = wiring;
  board.versions = std::move(versions);
  board.tx.data.reserve(256);
  leave_reset();
  board.ready_at = 0;
  board.x6.busyfrom = 0;
  board.x6.busyuntil = 0;
  board.x6.readyat = 0;
}

uint64_t now_ns() { return real_time ? monotonic_ns() : clock_ns; }

void advance(uint64_t ns) {
  if (!real_time) {
    clock_ns += ns;
    update_chip();
  }
}

void follow_real_time() { real_time = true; }

bool follows_real_time() { return real_time; }

Heard transmit(const Frame &frame, std::optional<uint64_t> ended_ns) {
  if (!answers()) {
    return Heard::chip_off;
  }
  const uint64_t end_ns = ended_ns.value_or(now_ns());
  if (sx126x_family()) {
    return sx126x_hear(frame, end_ns);
  }
  return sx127x_starting() ? Heard::chip_off : sx127x_hear(frame, end_ns);
}

const std::vector<BusEvent> &trace() { return board.events; }
void clear_trace() { board.events.clear(); }
void keep_trace(bool on) {
  board.tracing = on;
  board.events.clear();
}
int pin_level(int pin) { return board.pins.at(static_cast<size_t>(pin)).level; }
Wiring current_wiring() { return board.wiring; }
RuleBreaks rule_breaks() { return board.breaks; }
bool frame_pending() { return sx126x_family() ? sx126x_frame_pending() : sx127x_frame_pending(); }
const std::vector<Transmission> &transmissions() {
  update_chip();
  return board.sent;
}

void force_dio0(std::optional<int> level) {
  board.dio0_forced = level;
  update_irq(now_ns());
}

void update_irq(uint64_t at) {
  const bool high = irq_level() != 0;
  if (high && !board.irq_high) {
    board.edges++;
    board.edge_ns = at;
  }
  board.irq_high = high;
}

void record_transmission() {
  if (board.tracing) {
    board.sent.push_back(board.tx);
  }
  air_transmitted(board.tx);
}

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
  update_irq(now_ns());
}

void pin_write(int pin, int level) {
  learn_enables(pin, level);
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
  update_irq(now_ns());
}

int pin_read(int pin) {
  const Pin &p = board.pins.at(static_cast<size_t>(pin));
  const bool busy = sx126x_family() && pin == board.wiring.busy;
  if (pin == irq_pin() || busy) {
    if (!p.input) {
      board.breaks.pin_not_configured++;
    }
    update_chip();
    return busy ? sx126x_busy() : irq_level();
  }
  return p.level;
}

void spi_open(uint32_t clock_hz, int channel) {
  board.spi_is_open.at(static_cast<size_t>(channel & 1)) = true;
  board.spi_hz = clock_hz;
  if (board.ss_on_device) {
    board.ss_on_device = false;
    board.wiring.ss = (channel & 1) == 0 ? CE0 : CE1;
  }
}

void spi_clock(uint32_t hz) { board.spi_hz = hz; }

BusUse bus_use() { return board.bus; }

void spi_transfer(uint8_t *data, int len, int channel) {
  std::vector<uint8_t> mosi;
  if (board.tracing) {
    mosi.assign(data, data + len);
  }
  update_chip();
  // On the SPI device's own chip select the transfer is the access: NSS falls before its first
  // byte and rises after its last.
  const int ss = board.wiring.ss;
  const bool framing = device_select(ss) && (ss == CE0 ? 0 : 1) == (channel & 1);
  if (framing) {
    select(true, true, 0);
  }
  const bool open = board.spi_is_open.at(static_cast<size_t>(channel & 1));
  if (!open) {
    board.breaks.spi_not_open++;
  }
  if (!board.selected) {
    board.breaks.unselected_transfers++;
  }
  if (board.selected && answers() && !board.framed) {
    board.breaks.unframed_transfers++;
  }
  const bool listening = open && board.selected && board.framed && answers();
  const bool x6 = sx126x_family();
  if (listening && !x6 && sx127x_starting()) {
    board.breaks.too_soon_after_reset++;
  }
  for (int i = 0; i < len; i++) {
    data[i] = !listening ? 0x00 : x6 ? sx126x_byte(data[i]) : sx127x_byte(data[i]);
  }
  if (board.tracing) {
    board.events.push_back(
        {BusEvent::transfer, -1, 0, std::move(mosi), std::vector<uint8_t>(data, data + len)});
  }
  const uint64_t began = now_ns();
  uint64_t wire = 0;
  if (board.spi_hz != 0 && len > 0) {
    wire = static_cast<uint64_t>(len) * 8 * 1000000000 / board.spi_hz;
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
  if (framing) {
    select(false, false, began + wire);
  }
  if (!x6) {
    sx127x_after_transfer();
  }
  update_irq(now_ns());
}

void sleep_for(uint64_t ns) {
  if (real_time) {
    air_wait(now_ns() + ns, false);
  } else {
    advance(ns);
  }
}

int wait_for_edge(int pin, int ms) {
  if (pin != irq_pin() || !board.pins.at(static_cast<size_t>(pin)).input) {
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
    update_chip();
    // In-process nothing arrives by itself but the end of a transmission: the clock moves to it,
    // or to the end of the wait.
    if (board.edges == 0) {
      const uint64_t to =
          board.sending ? std::min(until, std::max(now, board.tx.end * 1000)) : until;
      if (to != UINT64_MAX) {
        clock_ns = std::max(clock_ns, to);
        update_chip();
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
  update_chip();
  return board.edges > 0;
}

uint64_t transmission_end_ns() { return board.sending ? board.tx.end * 1000 : UINT64_MAX; }

} // namespace sim
