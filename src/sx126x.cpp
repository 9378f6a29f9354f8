// The SX1262/SX1268/LLCC68 driver behind radio.h: commands over SPI paced by BUSY, detection,
// the receiver's set-up, packet retrieval and link quality; sx126xtx.cpp its transmission. It talks
// to the chip only through the calls of board.h: the rest of the gateway asks it for a packet or
// whether a transmission is done, never DIO1 itself.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "board.h"
#include "settings.h"
#include "sx126xdriver.h"
#include "warn.h"

using namespace sx126x;

namespace {

// The parts, told apart by the version register's text: the SX1262 reads "SX1261" (the family's
// name for its die), as the LLCC68 may too, which then drives as the SX1262 does within its own
// spreading factors. The SX1268 tunes 410 to 810 MHz only.
constexpr Chip CHIPS[] = {
    {"SX1261", "SX1262", 150000000, 960000000, {12, 12, 12}, true},
    {"SX1268", "SX1268", 410000000, 810000000, {12, 12, 12}, false},
    {"LLCC68", "LLCC68", 150000000, 960000000, {9, 10, 11}, true},
};
constexpr size_t VERSION_LENGTH = 16;
constexpr size_t VERSION_NAME = 6; // the part's name, at its start

// NRESET is held low this long (the datasheet's least is 100 us); then the chip starts up, BUSY
// high, before it takes a command.
constexpr unsigned RESET_HOLD_MS = 10;
constexpr unsigned RESET_START_MS = 1;
// The first SetStandby after a reset may be refused while the chip settles: tried again every
// STANDBY_RETRY_MS, STANDBY_TRIES times at most.
constexpr unsigned STANDBY_RETRY_MS = 10;
constexpr int STANDBY_TRIES = 100;

constexpr uint8_t REGULATOR_DC_DC = 0x01;
constexpr uint8_t PACKET_TYPE_LORA = 0x01;
constexpr uint8_t CALIBRATE_ALL = 0x7F;
// SetDIO3AsTCXOCtrl: the voltages of its codes 0 to 7, and the start-up the chip waits for before
// it uses the TCXO, 5 ms in 15.625 us steps (the datasheet gives none; common modules' TCXOs start
// within 5 ms).
constexpr int TCXO_MV[] = {1600, 1700, 1800, 2200, 2400, 2700, 3000, 3300};
constexpr uint32_t TCXO_DELAY_STEPS = 5000 * 64 / 1000;
// SetRx's time-out for continuous reception: the chip stays receiving, packet after packet.
constexpr uint32_t RX_CONTINUOUS = 0xFFFFFF;
// The public LoRaWAN sync word, as the chip's two registers hold it.
constexpr uint8_t SYNC_WORD[] = {0x34, 0x44};
// Boosted reception, about 3 dB more sensitive; kept in the retention list (4 places at most).
constexpr uint8_t RX_GAIN_BOOSTED = 0x96;
constexpr size_t RETENTION_MOST = 4;
// The reception's packet: the LoRaWAN preamble, explicit header, the longest payload, CRC on.
constexpr unsigned RX_PREAMBLE = 8;
constexpr uint8_t RX_LENGTH_MOST = 255;
constexpr int RX_BANDWIDTH_KHZ = 125;
constexpr int RX_CODING_RATE = 5;

// What the driver keeps between calls.
struct Driver {
  size_t part = 0; // CHIPS[part] answered
  EventLine dio1;  // DIO1's edges and polls
  bool saiddio1noise = false;
};
Driver driver;

} // namespace

namespace sx126x {

const Chip &chip() { return CHIPS[driver.part]; }

} // namespace sx126x

namespace {

// Reads length registers from addr on in one access: the status byte, then the values.
template <size_t N> void readregisters(uint16_t addr, uint8_t (&to)[N]) {
  uint8_t bytes[4 + N] = {READ_REGISTER, static_cast<uint8_t>(addr >> 8),
                          static_cast<uint8_t>(addr)};
  command(bytes, sizeof bytes);
  memcpy(to, bytes + 4, N);
}

void reset() {
  digitalWrite(RST, LOW);
  delay(RESET_HOLD_MS);
  digitalWrite(RST, HIGH);
  delay(RESET_START_MS);
  afterreset();
  waitbusy();
}

// The chip's status after reset, then the part by its version text.
void detect() {
  const uint8_t status = getstatus();
  if (!transferred() || mode(status) < MODE_STDBY_RC || mode(status) > MODE_TX) {
    char shown[8];
    snprintf(shown, sizeof shown, "0x%x", status);
    unrecognised(shown, transferred(), status == 0x00 || status == 0xFF);
  }
  uint8_t version[VERSION_LENGTH] = {};
  readregisters(REG_VERSION, version);
  for (size_t i = 0; i < std::size(CHIPS); i++) {
    if (memcmp(version, CHIPS[i].version, VERSION_NAME) == 0) {
      driver.part = i;
      return;
    }
  }
  char shown[VERSION_LENGTH + 1] = {};
  for (size_t i = 0; i < VERSION_LENGTH && version[i] != 0; i++) {
    shown[i] = version[i] >= 0x20 && version[i] <= 0x7E ? static_cast<char>(version[i]) : '?';
  }
  unrecognised(shown, true, false);
}

// A chip programmed outside its band or its spreading factors hears nothing, so the gateway does
// not start on one.
void checkchannel() {
  const Chip &c = chip();
  if (freq < c.from || freq > c.to) {
    fatal(1,
          "the %s cannot tune to %.6f MHz (LORARELAY_FREQ=%u): it covers %u to %u MHz; set "
          "LORARELAY_FREQ to a frequency of the module's band",
          c.name, static_cast<double>(freq) / 1000000.0, static_cast<unsigned>(freq),
          static_cast<unsigned>(c.from / 1000000), static_cast<unsigned>(c.to / 1000000));
  }
  if (sf > c.sfmost[0]) {
    fatal(1,
          "the %s cannot receive SF%d at 125 kHz (LORARELAY_SF=%d): it takes SF5 to SF%d there; "
          "set LORARELAY_SF to %d or lower",
          c.name, sf, sf, c.sfmost[0], c.sfmost[0]);
  }
}

// SetStandby(STDBY_RC) until the chip takes it, each try looked at by GetStatus.
void firststandby() {
  for (int tries = 1;; tries++) {
    standby(STDBY_RC);
    forgetcommand();
    const uint8_t status = getstatus();
    const int s = commandstatus(status);
    if (mode(status) == MODE_STDBY_RC && s != CMD_TIMEOUT && s != CMD_PROCESSING_ERROR &&
        s != CMD_EXEC_FAILURE) {
      return;
    }
    if (tries == STANDBY_TRIES) {
      refused(SET_STANDBY, status);
    }
    delay(STANDBY_RETRY_MS);
  }
}

// The TCXO's voltage code: the highest of the chip's voltages not above the setting's, so that
// the oscillator is never given more than it was said to take.
uint8_t tcxocode() {
  uint8_t code = 0;
  for (size_t i = 0; i < std::size(TCXO_MV); i++) {
    if (TCXO_MV[i] <= tcxomv) {
      code = static_cast<uint8_t>(i);
    }
  }
  return code;
}

// Boosted gain, and the register in the retention list where it is not yet, so that a warm
// start would keep it.
void boostgain() {
  writeregister(REG_RX_GAIN, RX_GAIN_BOOSTED);
  // The list as ReadRegister gives it: the status bytes, the count, then the addresses.
  uint8_t read[4 + 1 + 2 * RETENTION_MOST] = {READ_REGISTER,
                                              static_cast<uint8_t>(REG_RETENTION_LIST >> 8),
                                              static_cast<uint8_t>(REG_RETENTION_LIST)};
  command(read, sizeof read);
  const uint8_t *list = read + 4;
  const size_t count = std::min<size_t>(list[0], RETENTION_MOST);
  for (size_t i = 0; i < count; i++) {
    if ((list[1 + 2 * i] << 8 | list[2 + 2 * i]) == REG_RX_GAIN) {
      return;
    }
  }
  if (count == RETENTION_MOST) {
    return;
  }
  uint8_t write[3 + 1 + 2 * RETENTION_MOST] = {WRITE_REGISTER,
                                               static_cast<uint8_t>(REG_RETENTION_LIST >> 8),
                                               static_cast<uint8_t>(REG_RETENTION_LIST)};
  memcpy(write + 3, list, 1 + 2 * count);
  write[3] = static_cast<uint8_t>(count + 1);
  write[4 + 2 * count] = static_cast<uint8_t>(REG_RX_GAIN >> 8);
  write[5 + 2 * count] = static_cast<uint8_t>(REG_RX_GAIN);
  command(write, 3 + 1 + 2 * (count + 1));
}

// The chip's configuration that reception and transmission share, from reset, in STDBY_RC: the
// TCXO is set only there, before the calibrations that need it; the packet type before the
// carrier.
void configure() {
  firststandby();
  command({SET_REGULATOR_MODE, REGULATOR_DC_DC});
  if (tcxomv != 0) {
    command({SET_DIO3_AS_TCXO_CTRL, tcxocode(), static_cast<uint8_t>(TCXO_DELAY_STEPS >> 16),
             static_cast<uint8_t>(TCXO_DELAY_STEPS >> 8), static_cast<uint8_t>(TCXO_DELAY_STEPS)});
  }
  command({CALIBRATE, CALIBRATE_ALL});
  // Started without its TCXO, the chip flagged an oscillator error at reset.
  command({CLEAR_DEVICE_ERRORS, 0, 0});
  if (dio2switch) {
    command({SET_DIO2_AS_RF_SWITCH_CTRL, 1});
  }
  command({SET_RX_TX_FALLBACK_MODE, FALLBACK_STDBY_XOSC});
  command({SET_PACKET_TYPE, PACKET_TYPE_LORA});
  command({SET_BUFFER_BASE_ADDRESS, 0x00, 0x00});
  uint8_t sync[3 + sizeof SYNC_WORD] = {WRITE_REGISTER, static_cast<uint8_t>(REG_SYNC_WORD >> 8),
                                        static_cast<uint8_t>(REG_SYNC_WORD), SYNC_WORD[0],
                                        SYNC_WORD[1]};
  command(sync, sizeof sync);
  boostgain();
  keepiqpolarity(readregister(REG_IQ_POLARITY));
}

// Reception on the channel, from standby: the flags of what came before cleared. The gateway
// receives continuously, with explicit headers: the datasheet's fix for a timed or implicit-header
// reception (stopping the RTC after it) has nothing to stop here.
void receive() {
  setcarrier(freq);
  setmodem(sf, RX_BANDWIDTH_KHZ, RX_CODING_RATE);
  setpacket(RX_PREAMBLE, RX_LENGTH_MOST, true, false);
  setirq(IRQ_RX_DONE);
  clearirq();
  switchrf(false);
  command({SET_RX, static_cast<uint8_t>(RX_CONTINUOUS >> 16),
           static_cast<uint8_t>(RX_CONTINUOUS >> 8), static_cast<uint8_t>(RX_CONTINUOUS)});
}

int waitforradio(int ms) { return waitonline(driver.dio1, dio1, ms); }

bool setup() {
  // NSS high before the first access, which the chip recognises by NSS falling; the SPI device's
  // own chip select is the kernel's, high between transfers.
  if (ssPin != SS_DEVICE) {
    pinMode(ssPin, OUTPUT);
    digitalWrite(ssPin, HIGH);
  }
  pinMode(busy, INPUT);
  pinMode(dio1, INPUT);
  // DIO1's edge detection asked for now, where a line that cannot have it is said at start-up.
  const bool edges = waitforradio(0) >= 0;
  pinMode(RST, OUTPUT);
  wiringPiSPISetup(spichannel, SPI_CLOCK_HZ);
  settingup(true);
  reset();
  detect();
  printf("%s detected, starting.\n", chip().name);
  checkchannel();
  configure();
  for (const int pin : {txen, rxen}) {
    if (pin != NO_PIN) {
      pinMode(pin, OUTPUT);
    }
  }
  receive();
  // SetRx's own status, which no later command of the start-up reports.
  getstatus();
  settingup(false);
  return edges;
}

const char *radioname() { return chip().name; }

// The SX1261's low-power amplifier is not driven: each part transmits through its high-power one.
const char *output() { return "the high-power PA"; }

// Reads the packet the chip flagged, and its link quality.
bool receivepacket(Packet &p) {
  // DIO1 high is only a hint: a loose or floating wire reads high at random. Only the chip's own
  // flag says that a packet was received. A header error alone raises no DIO1 and is not counted,
  // as the SX127x's is not; its flag goes with the next clearing.
  const uint16_t irq = irqstatus();
  if ((irq & IRQ_RX_DONE) == 0) {
    if (irq != 0) {
      clearirq();
    }
    if (!driver.saiddio1noise) {
      driver.saiddio1noise = true;
      warn("DIO1 (wiringPi pin %d, LORARELAY_PIN_DIO1) was high without a received packet; check "
           "its wire to the transceiver's DIO1: a loose line reads at random",
           dio1);
    }
    return false;
  }
  if ((irq & (IRQ_CRC_ERR | IRQ_HEADER_ERR)) != 0) {
    clearirq();
    p.crcok = false;
    return true;
  }
  uint8_t where[] = {GET_RX_BUFFER_STATUS, 0, 0, 0};
  command(where, sizeof where);
  p.crcok = true;
  p.size = where[2];
  if (p.size > 0) {
    // ReadBuffer: the offset, the status byte, then the payload, in one burst.
    uint8_t bytes[3 + 255] = {READ_BUFFER, where[3]};
    command(bytes, 3 + p.size);
    memcpy(p.data, bytes + 3, p.size);
  }
  // RssiPkt and SignalRssiPkt in -0.5 dBm steps, SnrPkt in quarter dB, two's complement.
  uint8_t quality[] = {GET_PACKET_STATUS, 0, 0, 0, 0};
  command(quality, sizeof quality);
  clearirq();
  p.rssi = -quality[2] / 2;
  p.snr = static_cast<int8_t>(quality[3]) / 4.0;
  p.signal = -quality[4] / 2;
  return true;
}

bool fetch(Packet &p) {
  const uint32_t polled = micros();
  if (digitalRead(dio1) != HIGH) {
    driver.dio1.lastlowpoll = polled;
    return false;
  }
  if (!receivepacket(p)) {
    return false;
  }
  if (p.crcok) {
    p.end_us = packetend(driver.dio1, dio1, polled);
  }
  return true;
}

bool tunable(uint32_t hz) { return hz >= chip().from && hz <= chip().to; }

void chipband(uint32_t hz, uint32_t &from, uint32_t &to) {
  from = tunable(hz) ? chip().from : 0;
  to = tunable(hz) ? chip().to : 0;
}

// After a transmission the chip is in STDBY_XOSC (its fall-back), or still there where one was
// prepared and not started.
void restorerx() { receive(); }

// A transmission ends at once.
void standbyradio() { standby(STDBY_RC); }

// Cold sleep, the RF switch off; once asleep, a second call has nothing to do.
void sleepradio() {
  if (asleep()) {
    return;
  }
  standby(STDBY_RC);
  for (const int pin : {txen, rxen}) {
    if (pin != NO_PIN) {
      digitalWrite(pin, LOW);
    }
  }
  command({SET_SLEEP, 0x00});
  sleeping();
}

} // namespace

const Radio sx126xradio = {
    .setup = setup,
    .name = radioname,
    .event = "DIO1",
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

std::vector<StateVariable> sx126xstate() {
  std::vector<StateVariable> list = {LORARELAY_STATE(driver)};
  for (const auto &more : {sx126xbusstate(), sx126xtransmitterstate()}) {
    list.insert(list.end(), more.begin(), more.end());
  }
  return list;
}
