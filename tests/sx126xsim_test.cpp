// The simulated SX1262/SX1268 driven through the board calls as a driver drives the chip: a
// command, then a wait for BUSY; each case checks what the chip shows on its bus and lines, and
// what it counted as broken.

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "board.h"
#include "sim.h"
#include "sx126x.h"

namespace {

namespace x = sim::sx126x;
using Bytes = std::vector<uint8_t>;

constexpr int NSS = 6, RST = 0, BUSY = 5, DIO1 = 4, TXEN = 2, RXEN = 3;
constexpr uint32_t SPI_HZ = 2000000;

// 868.1 MHz in the chip's steps (f * 2^25 / 32 MHz), and the image band around it (863-870 MHz).
const Bytes SET_RF_868_1 = {x::SET_RF_FREQUENCY, 0x36, 0x41, 0x99, 0x9A};
const Bytes IMAGE_868 = {x::CALIBRATE_IMAGE, 0xD7, 0xDB};
const Bytes RX_CONTINUOUS = {x::SET_RX, 0xFF, 0xFF, 0xFF};
const Bytes TX_NO_TIMEOUT = {x::SET_TX, 0, 0, 0};

class SimulatedSx126x : public ::testing::Test {
public:
  bool device_select = false; // the chip on spidev0.0's own chip select

  // Waits (bounded) for BUSY low, as a driver does before every command.
  static bool waitbusy() {
    for (int i = 0; i < 100000; i++) {
      if (digitalRead(BUSY) == 0) {
        return true;
      }
      delayMicroseconds(1);
    }
    return false;
  }

  // One command: BUSY low first, then the access, then tSW before BUSY can be trusted again.
  Bytes command(Bytes bytes) const {
    EXPECT_TRUE(waitbusy());
    access(bytes);
    delayMicroseconds(1);
    return bytes;
  }
  // The access alone, with no wait before or after it.
  void access(Bytes &bytes) const {
    if (!device_select) {
      digitalWrite(NSS, 0);
    }
    wiringPiSPIDataRW(0, bytes.data(), static_cast<int>(bytes.size()));
    if (!device_select) {
      digitalWrite(NSS, 1);
    }
  }
  uint8_t status() const { return command({x::GET_STATUS, 0})[1]; }

  // Powered, the pins set up as the gateway's start-up does, reset, and BUSY low again.
  void bringup(sim::Chip chip = sim::Chip::sx1262, const sim::Wiring &wiring = wired()) {
    sim::power_on(chip, {}, wiring);
    device_select = wiring.ss == sim::CE0;
    if (!device_select) {
      pinMode(NSS, OUTPUT);
      digitalWrite(NSS, 1);
    }
    pinMode(BUSY, INPUT);
    pinMode(DIO1, INPUT);
    pinMode(RST, OUTPUT);
    wiringPiSPISetup(0, SPI_HZ);
    digitalWrite(RST, 0);
    delay(1);
    digitalWrite(RST, 1);
    ASSERT_TRUE(waitbusy());
  }
  static sim::Wiring wired() {
    sim::Wiring w{NSS, sim::UNWIRED, RST};
    w.busy = BUSY;
    w.dio1 = DIO1;
    return w;
  }

  // A receiver at 868.1 MHz, SF7BW125, the public sync word, DIO1 on RxDone and TxDone.
  void setup(bool receive = true, bool image = true) const {
    command({x::SET_STANDBY, 0});
    command({x::SET_PACKET_TYPE, x::PACKET_TYPE_LORA});
    command(SET_RF_868_1);
    if (image) {
      command(IMAGE_868);
    }
    command({x::SET_BUFFER_BASE_ADDRESS, 0x80, 0x00});
    command({x::SET_MODULATION_PARAMS, 7, 0x04, 1, 0});
    command({x::SET_PACKET_PARAMS, 0, 8, 0, 0xFF, 1, 0});
    command({x::WRITE_REGISTER, 0x07, 0x40, 0x34, 0x44});
    command({x::SET_DIO_IRQ_PARAMS, 0x02, 0x43, 0x00, 0x03, 0, 0, 0, 0});
    command({x::SET_DIO2_AS_RF_SWITCH_CTRL, 1});
    if (receive) {
      command(RX_CONTINUOUS);
      delay(1);
    }
  }
  static sim::Frame frame(Bytes data) {
    sim::Frame f;
    f.data = std::move(data);
    return f;
  }
  uint16_t irq() const {
    const Bytes b = command({x::GET_IRQ_STATUS, 0, 0, 0});
    return static_cast<uint16_t>(b[2] << 8 | b[3]);
  }
};

TEST_F(SimulatedSx126x, AfterResetAnswersInStandbyWithItsVersionText) {
  for (const auto &[chip, version] :
       {std::pair{sim::Chip::sx1262, "SX1261"}, std::pair{sim::Chip::sx1268, "SX1268"},
        std::pair{sim::Chip::llcc68, "LLCC68"}}) {
    bringup(chip);
    EXPECT_EQ(status(), 0x22) << "STDBY_RC, nothing wrong";
    const Bytes v = command({x::READ_REGISTER, 0x03, 0x20, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(std::string(v.begin() + 4, v.end()), version);
    EXPECT_EQ(v[1], 0x22) << "the status byte first";
    const Bytes sync = command({x::READ_REGISTER, 0x07, 0x40, 0, 0, 0});
    EXPECT_EQ(sync, (Bytes{0x22, 0x22, 0x22, 0x22, 0x14, 0x24}));
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
  }
}

TEST_F(SimulatedSx126x, HearsAFrameAndTellsItsLinkQuality) {
  bringup();
  setup();
  EXPECT_EQ(x::status_mode(status()), x::MODE_RX);
  sim::Frame f = frame({1, 2, 3, 4});
  f.rssi = -57;
  f.snr = -6.25;
  EXPECT_EQ(digitalRead(DIO1), 0);
  ASSERT_EQ(sim::transmit(f), sim::Heard::heard);
  EXPECT_EQ(digitalRead(DIO1), 1);
  EXPECT_EQ(irq() & (x::IRQ_RX_DONE | x::IRQ_CRC_ERR), x::IRQ_RX_DONE);
  const Bytes buffer = command({x::GET_RX_BUFFER_STATUS, 0, 0, 0});
  EXPECT_EQ(buffer[2], 4);
  EXPECT_EQ(buffer[3], 0x00) << "the receive base address";
  const Bytes data = command({x::READ_BUFFER, buffer[3], 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(data.begin() + 3, data.end()), (Bytes{1, 2, 3, 4}));
  const Bytes packet = command({x::GET_PACKET_STATUS, 0, 0, 0, 0});
  EXPECT_EQ(packet[2], 114) << "RssiPkt = -2 * RSSI";
  EXPECT_EQ(static_cast<int8_t>(packet[3]), -25) << "SnrPkt = 4 * SNR";
  EXPECT_EQ(packet[4], 127) << "SignalRssiPkt: -63.25 dBm, to the half dB";
  command({x::CLEAR_IRQ_STATUS, 0x03, 0xFF});
  EXPECT_EQ(digitalRead(DIO1), 0);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// SetTx sends the buffer from the transmit base with the settings in force, from the end of its
// start-up; TxDone raises DIO1 at the end of its time on air and the chip falls back to STDBY_RC.
TEST_F(SimulatedSx126x, TransmitsWithItsSettingsAndTellsTxDone) {
  bringup();
  setup(false);
  command({x::WRITE_BUFFER, 0x80, 0xC0, 0xFF, 0xEE});
  command({x::SET_PACKET_PARAMS, 0, 8, 0, 3, 0, 1});
  command({x::SET_PA_CONFIG, 0x04, 0x07, 0x00, 0x01});
  command({x::SET_TX_PARAMS, 22, 0x04});
  command(TX_NO_TIMEOUT);
  const uint64_t asked = sim::now_ns() / 1000;
  ASSERT_EQ(waitForInterrupt(DIO1, 1000), 1);
  ASSERT_EQ(sim::transmissions().size(), 1U);
  const sim::Transmission &t = sim::transmissions()[0];
  EXPECT_EQ(t.data, (Bytes{0xC0, 0xFF, 0xEE}));
  EXPECT_EQ(t.freq, 868100000U);
  EXPECT_EQ(t.sf, 7);
  EXPECT_EQ(t.bw, 125);
  EXPECT_EQ(t.cr, 5);
  EXPECT_TRUE(t.ipol);
  EXPECT_FALSE(t.crc);
  EXPECT_EQ(t.preamble, 8);
  EXPECT_EQ(t.power, 22);
  EXPECT_FALSE(t.cut);
  EXPECT_NEAR(static_cast<double>(t.start), asked + 126.0, 2) << "STDBY_RC to TX: 126 us";
  EXPECT_EQ(interruptMicros(DIO1), t.end);
  EXPECT_EQ(irq() & x::IRQ_TX_DONE, x::IRQ_TX_DONE);
  EXPECT_EQ(x::status_mode(status()), x::MODE_STDBY_RC);

  // The PA set up for 14 dBm gives no more, whatever SetTxParams asks.
  command({x::CLEAR_IRQ_STATUS, 0x03, 0xFF}); // or DIO1 stays high: no edge for the next
  command({x::SET_PA_CONFIG, 0x02, 0x02, 0x00, 0x01});
  command(TX_NO_TIMEOUT);
  ASSERT_EQ(waitForInterrupt(DIO1, 1000), 1);
  ASSERT_EQ(sim::transmissions().size(), 2U);
  EXPECT_EQ(sim::transmissions()[1].power, 14);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// A receiver hears only what it is set to; a bad CRC still ends the reception, with CrcErr.
TEST_F(SimulatedSx126x, HearsOnlyItsSettingsAndFlagsACrcError) {
  struct Case {
    const char *what;
    void (*change)(sim::Frame &);
    sim::Heard heard;
    uint16_t flags;
  };
  const Case cases[] = {
      {"its settings", [](sim::Frame &) {}, sim::Heard::heard, x::IRQ_RX_DONE},
      {"a CRC error", [](sim::Frame &f) { f.crc = false; }, sim::Heard::heard,
       x::IRQ_RX_DONE | x::IRQ_CRC_ERR},
      {"another spreading factor", [](sim::Frame &f) { f.sf = 8; }, sim::Heard::spreading, 0},
      {"another bandwidth", [](sim::Frame &f) { f.bw = 250; }, sim::Heard::bandwidth, 0},
      {"another channel", [](sim::Frame &f) { f.freq = 868300000; }, sim::Heard::frequency, 0},
      {"the private sync word", [](sim::Frame &f) { f.sync = 0x12; }, sim::Heard::sync_word, 0},
  };
  for (const Case &c : cases) {
    bringup();
    setup();
    sim::Frame f = frame({9, 8, 7});
    c.change(f);
    EXPECT_EQ(sim::transmit(f), c.heard) << c.what;
    EXPECT_EQ(irq() & (x::IRQ_RX_DONE | x::IRQ_CRC_ERR), c.flags) << c.what;
    EXPECT_EQ(digitalRead(DIO1), c.flags != 0 ? 1 : 0) << c.what;
    EXPECT_EQ(sim::rule_breaks().total(), 0U) << c.what;
  }
  bringup();
  setup(false);
  EXPECT_EQ(sim::transmit(frame({1})), sim::Heard::not_lora_rx) << "in standby";
  command(RX_CONTINUOUS);
  EXPECT_EQ(sim::transmit(frame({1})), sim::Heard::not_lora_rx) << "before the receiver is ready";
}

// DIO1 follows the IRQs of its mask only; an IRQ outside IrqMask is not even recorded.
// The LLCC68 takes an SX1262's settings, but demodulates only up to SF9 at 125 kHz.
TEST_F(SimulatedSx126x, TheLlcc68HearsNoSpreadingFactorAboveItsOwn) {
  for (const auto &[sf, heard] :
       {std::pair{9, sim::Heard::heard}, std::pair{10, sim::Heard::spreading}}) {
    SCOPED_TRACE(sf);
    bringup(sim::Chip::llcc68);
    setup(false);
    command({x::SET_MODULATION_PARAMS, static_cast<uint8_t>(sf), 0x04, 1, 0});
    command(RX_CONTINUOUS);
    delay(1);
    sim::Frame f = frame({1, 2, 3});
    f.sf = sf;
    EXPECT_EQ(sim::transmit(f), heard);
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
  }
}

TEST_F(SimulatedSx126x, Dio1FollowsItsMaskUntilClearIrqStatus) {
  bringup();
  setup();
  command({x::SET_DIO_IRQ_PARAMS, 0x00, 0x02, 0x00, 0x00, 0, 0, 0, 0}); // RxDone, DIO1 on none
  sim::transmit(frame({1}));
  EXPECT_EQ(irq(), x::IRQ_RX_DONE);
  EXPECT_EQ(digitalRead(DIO1), 0);
  command({x::CLEAR_IRQ_STATUS, 0x03, 0xFF});
  command({x::SET_DIO_IRQ_PARAMS, 0x00, 0x02, 0x00, 0x02, 0, 0, 0, 0});
  const uint64_t end = sim::now_ns();
  sim::transmit(frame({2}));
  EXPECT_EQ(waitForInterrupt(DIO1, 0), 1);
  EXPECT_EQ(interruptMicros(DIO1), end / 1000) << "the edge at the end of the frame";
  command({x::CLEAR_IRQ_STATUS, 0x00, 0x01}); // TxDone: not the one set
  EXPECT_EQ(digitalRead(DIO1), 1);
  command({x::CLEAR_IRQ_STATUS, 0x00, 0x02});
  EXPECT_EQ(digitalRead(DIO1), 0);
  EXPECT_EQ(irq(), 0);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// BUSY rises within tSW of NSS rising (reading low before), and falls after the mode's time.
TEST_F(SimulatedSx126x, HoldsBusyForEachCommandsTime) {
  struct Case {
    const char *what;
    std::vector<Bytes> before;
    Bytes command;
    double us;
  };
  const Bytes tcxo_1ms = {x::SET_DIO3_AS_TCXO_CTRL, 0x02, 0x00, 0x00, 0x40};
  const Bytes xosc = {x::SET_STANDBY, 1};
  const Case cases[] = {
      {"a plain command", {}, {x::SET_PACKET_TYPE, 1}, 1},
      {"STDBY_RC to STDBY_XOSC", {}, xosc, 31},
      {"STDBY_RC to FS", {}, {x::SET_FS}, 50},
      {"STDBY_RC to RX", {}, RX_CONTINUOUS, 83},
      {"STDBY_XOSC to RX", {xosc}, RX_CONTINUOUS, 62},
      {"FS to RX", {{x::SET_FS}}, RX_CONTINUOUS, 41},
      {"STDBY_RC to RX with a TCXO of 1 ms", {tcxo_1ms}, RX_CONTINUOUS, 1083},
      {"calibration", {}, {x::CALIBRATE, 0x7F}, 3500},
  };
  for (const Case &c : cases) {
    bringup();
    command({x::SET_PACKET_TYPE, x::PACKET_TYPE_LORA});
    command(SET_RF_868_1);
    command(IMAGE_868);
    for (const Bytes &b : c.before) {
      command(b);
    }
    ASSERT_TRUE(waitbusy());
    Bytes b = c.command;
    access(b);
    const uint64_t rise = sim::now_ns();
    EXPECT_EQ(digitalRead(BUSY), 0) << c.what << ": within tSW";
    delayMicroseconds(1);
    EXPECT_EQ(digitalRead(BUSY), 1) << c.what;
    ASSERT_TRUE(waitbusy()) << c.what;
    EXPECT_NEAR((sim::now_ns() - rise) / 1000.0, 0.6 + c.us, 1) << c.what;
    EXPECT_EQ(sim::rule_breaks().total(), 0U) << c.what;
  }
  // After reset, BUSY stays high through the start-up.
  bringup();
  digitalWrite(RST, 0);
  EXPECT_EQ(digitalRead(BUSY), 1) << "in reset";
  digitalWrite(RST, 1);
  const uint64_t left = sim::now_ns();
  ASSERT_TRUE(waitbusy());
  EXPECT_NEAR((sim::now_ns() - left) / 1000.0, 3500, 1);
}

// SetSleep keeps BUSY high; NSS falling wakes the chip, whose access is lost in the start-up: a
// warm start keeps the configuration, a cold one does not.
TEST_F(SimulatedSx126x, WakesOnNssFallingWarmOrCold) {
  for (const auto &[sleep, start_us, sync] :
       {std::tuple{0x04, 340, 0x34}, std::tuple{0x00, 3500, 0x14}}) {
    bringup();
    command({x::WRITE_REGISTER, 0x07, 0x40, 0x34, 0x44});
    command({x::SET_SLEEP, static_cast<uint8_t>(sleep)});
    delay(5);
    EXPECT_EQ(digitalRead(BUSY), 1) << "asleep";
    EXPECT_EQ(sim::transmit(frame({1})), sim::Heard::chip_off);
    Bytes wake = {x::GET_STATUS, 0};
    const uint64_t fell = sim::now_ns();
    access(wake);
    EXPECT_EQ(wake[1], 0) << "the waking access goes unanswered";
    ASSERT_TRUE(waitbusy());
    EXPECT_NEAR((sim::now_ns() - fell) / 1000.0, start_us, 1) << "from NSS falling";
    EXPECT_EQ(status(), 0x22);
    EXPECT_EQ(command({x::READ_REGISTER, 0x07, 0x40, 0, 0})[4], sync);
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
  }
}

// Each break of the chip's rules is counted, one row each, and nothing else is.
TEST_F(SimulatedSx126x, CountsEachBrokenRule) {
  using T = SimulatedSx126x;
  struct Case {
    const char *what;
    void (*breakrule)(T &);
    unsigned sim::RuleBreaks::*counter;
  };
  const Case cases[] = {
      {"a command while BUSY is high",
       [](T &t) {
         t.setup(false);
         Bytes b = {x::SET_FS};
         ASSERT_TRUE(waitbusy());
         t.access(b);
         Bytes again = {x::SET_STANDBY, 0}; // at once: BUSY still read low within tSW
         t.access(again);
         delayMicroseconds(1);
         EXPECT_EQ(x::status_mode(t.status()), x::MODE_FS) << "the second was dropped";
       },
       &sim::RuleBreaks::command_while_busy},
      {"SetRfFrequency before SetPacketType", [](T &t) { t.command(SET_RF_868_1); },
       &sim::RuleBreaks::frequency_before_packet_type},
      {"TCXO set outside STDBY_RC",
       [](T &t) {
         t.command({x::SET_STANDBY, 1});
         t.command({x::SET_DIO3_AS_TCXO_CTRL, 0x02, 0x00, 0x00, 0x40});
       },
       &sim::RuleBreaks::tcxo_outside_standby_rc},
      {"reception without image calibration", [](T &t) { t.setup(true, false); },
       &sim::RuleBreaks::no_image_calibration},
      {"transmission without the RF switch",
       [](T &t) {
         t.setup(false);
         t.command({x::SET_DIO2_AS_RF_SWITCH_CTRL, 0});
         t.command(TX_NO_TIMEOUT);
       },
       &sim::RuleBreaks::tx_without_rf_switch},
      {"transmission with TXEN low",
       [](T &t) {
         t.setup(false);
         t.command({x::SET_DIO2_AS_RF_SWITCH_CTRL, 0});
         pinMode(TXEN, OUTPUT);
         pinMode(RXEN, OUTPUT);
         digitalWrite(RXEN, 0);
         t.command(TX_NO_TIMEOUT);
       },
       &sim::RuleBreaks::tx_without_rf_switch},
      {"transmission with RXEN high",
       [](T &t) {
         t.setup(false);
         pinMode(TXEN, OUTPUT);
         pinMode(RXEN, OUTPUT);
         digitalWrite(TXEN, 1);
         digitalWrite(RXEN, 1);
         t.command(TX_NO_TIMEOUT);
       },
       &sim::RuleBreaks::tx_without_rf_switch},
      {"the carrier changed while sending",
       [](T &t) {
         t.setup(false);
         t.command(TX_NO_TIMEOUT);
         t.command(SET_RF_868_1);
       },
       &sim::RuleBreaks::config_while_sending},
      {"an unknown opcode",
       [](T &t) {
         t.command({0x55, 0});
         EXPECT_EQ(x::status_command(t.status()), x::STATUS_PROCESSING_ERROR);
       },
       &sim::RuleBreaks::command_refused},
      {"a bad parameter",
       [](T &t) {
         t.command({x::SET_STANDBY, 2});
         EXPECT_EQ(x::status_command(t.status()), x::STATUS_PROCESSING_ERROR);
         t.command({x::SET_PACKET_TYPE, 1});
         EXPECT_EQ(x::status_command(t.status()), x::STATUS_OK) << "the next command's";
       },
       &sim::RuleBreaks::command_refused},
      {"calibration outside STDBY_RC",
       [](T &t) {
         t.command({x::SET_FS});
         t.command({x::CALIBRATE, 0x7F});
         EXPECT_EQ(x::status_command(t.status()), x::STATUS_EXECUTION_FAILURE);
       },
       &sim::RuleBreaks::command_refused},
      {"a frame overwritten before it was read",
       [](T &t) {
         t.setup();
         sim::transmit(frame({1}));
         sim::transmit(frame({2}));
       },
       &sim::RuleBreaks::frames_overwritten},
      {"a transfer with NSS high",
       [](T &) {
         uint8_t b[2] = {x::GET_STATUS, 0};
         wiringPiSPIDataRW(0, b, 2);
         EXPECT_EQ(b[1], 0);
       },
       &sim::RuleBreaks::unselected_transfers},
  };
  for (const Case &c : cases) {
    bringup();
    ASSERT_EQ(sim::rule_breaks().total(), 0U);
    c.breakrule(*this);
    EXPECT_EQ(sim::rule_breaks().*c.counter, 1U) << c.what;
    EXPECT_EQ(sim::rule_breaks().total(), 1U) << c.what;
  }
  sim::power_on(sim::Chip::sx1262, {}, wired());
  digitalRead(BUSY);
  EXPECT_EQ(sim::rule_breaks().pin_not_configured, 1U) << "BUSY read before it was an input";
}

// On the SPI device's own chip select each transfer is one access, for either family; a transfer
// on the other channel selects nothing.
TEST_F(SimulatedSx126x, FramesEachTransferOnTheDevicesOwnChipSelect) {
  sim::power_on(sim::Chip::sx1276, {}, {sim::CE1, 7, 0});
  pinMode(7, INPUT);
  pinMode(0, OUTPUT);
  digitalWrite(0, 1);
  wiringPiSPISetup(1, 500000);
  delay(10);
  uint8_t version[2] = {0x42, 0};
  wiringPiSPIDataRW(1, version, 2);
  EXPECT_EQ(version[1], 0x12);
  uint8_t mode[3] = {0x81, 0x80, 0}; // a write, then a read in the next transfer
  wiringPiSPIDataRW(1, mode, 2);
  mode[0] = 0x01;
  wiringPiSPIDataRW(1, mode, 2);
  EXPECT_EQ(mode[1], 0x80);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
  wiringPiSPIDataRW(0, version, 2);
  EXPECT_EQ(sim::rule_breaks().spi_not_open, 1U);
  EXPECT_EQ(sim::rule_breaks().unselected_transfers, 1U);

  sim::Wiring w = wired();
  w.ss = sim::CE0;
  bringup(sim::Chip::sx1262, w);
  EXPECT_EQ(status(), 0x22);
  setup();
  ASSERT_EQ(sim::transmit(frame({5, 6})), sim::Heard::heard);
  EXPECT_EQ(irq() & x::IRQ_RX_DONE, x::IRQ_RX_DONE);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// Unwired roles are learnt from the start-up's pin set-up: with a GPIO chip select it is the
// first output; where an input comes first the chip is on the opened channel's own select.
TEST_F(SimulatedSx126x, LearnsItsWiringFromTheStartUp) {
  bringup(sim::Chip::sx1262, sim::LEARNT_WIRING);
  pinMode(TXEN, OUTPUT);
  pinMode(RXEN, OUTPUT);
  digitalWrite(RXEN, 1);
  digitalWrite(TXEN, 0);
  sim::Wiring w = sim::current_wiring();
  EXPECT_EQ((std::vector<int>{w.ss, w.busy, w.dio1, w.rst, w.txen, w.rxen}),
            (std::vector<int>{NSS, BUSY, DIO1, RST, TXEN, RXEN}));
  EXPECT_EQ(w.dio0, sim::UNWIRED);
  EXPECT_EQ(status(), 0x22);

  // No GPIO chip select, one enable: RXEN, as reception sets it high.
  sim::power_on(sim::Chip::sx1268, {}, sim::LEARNT_WIRING);
  pinMode(BUSY, INPUT);
  pinMode(DIO1, INPUT);
  pinMode(RST, OUTPUT);
  wiringPiSPISetup(1, SPI_HZ);
  digitalWrite(RST, 1);
  ASSERT_TRUE(waitbusy());
  pinMode(RXEN, OUTPUT);
  digitalWrite(RXEN, 1);
  w = sim::current_wiring();
  EXPECT_EQ((std::vector<int>{w.ss, w.busy, w.dio1, w.rst, w.txen, w.rxen}),
            (std::vector<int>{sim::CE1, BUSY, DIO1, RST, sim::UNWIRED, RXEN}));
  uint8_t b[2] = {x::GET_STATUS, 0};
  wiringPiSPIDataRW(1, b, 2);
  EXPECT_EQ(b[1], 0x22);

  // An SX127x on its own chip select: DIO0 is the first input.
  sim::power_on(sim::Chip::sx1276, {}, sim::LEARNT_WIRING);
  pinMode(7, INPUT);
  pinMode(RST, OUTPUT);
  wiringPiSPISetup(0, 500000);
  w = sim::current_wiring();
  EXPECT_EQ((std::vector<int>{w.ss, w.dio0, w.rst, w.busy}),
            (std::vector<int>{sim::CE0, 7, RST, sim::UNWIRED}));
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// lorarelay-sim tells the counters broken by name, so that a test in another process can see them.
TEST(RuleBreaksInWords, NameEachCounterBroken) {
  sim::RuleBreaks breaks;
  EXPECT_EQ(sim::describe(breaks), "none");
  breaks.frames_overwritten = 1;
  breaks.command_while_busy = 2;
  EXPECT_EQ(sim::describe(breaks), "frames_overwritten 1, command_while_busy 2");
}

} // namespace
