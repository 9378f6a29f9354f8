// The simulated SX1262 and SX1268 at command level, their SPI side: each access is an opcode and
// its parameters, MSB first, executed where NSS rises; every byte the chip answers outside a
// read's data is its status byte. BUSY is high for the datasheet's times after each command
// (sx126xmodel.h), and a command begun while it is high is dropped, as the chip drops it. The
// modes, reception and transmission are sx126xradio.cpp's.

#include <algorithm>
#include <vector>

#include "sx126xmodel.h"

namespace sim {
namespace {

using namespace sim::sx126x;

uint8_t status() {
  return static_cast<uint8_t>((chip().mode & 0x07) << 4 | (chip().cmdstatus & 0x07) << 1);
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

// Commands that shape a transmission: the chip takes them in before SetTx, not while it sends.
bool transmitter_setting(uint8_t op) {
  return op == SET_RF_FREQUENCY || op == SET_MODULATION_PARAMS || op == SET_PACKET_PARAMS ||
         op == SET_TX_PARAMS || op == SET_PA_CONFIG || op == WRITE_BUFFER ||
         op == SET_BUFFER_BASE_ADDRESS || op == SET_PACKET_TYPE;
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
  if (board.sending && transmitter_setting(op)) {
    board.breaks.config_while_sending++;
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

} // namespace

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

} // namespace sim
