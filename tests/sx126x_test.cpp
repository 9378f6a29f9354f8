// The SX126x driver against the simulated SX1262 and SX1268: detection, the receiver's set-up and
// the chip's rules on the bus, packet retrieval and link quality, and each kind of transmission.

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <numeric>

#include "fixture.h"
#include "sx126xdriver.h"
#include "txpk.h"

namespace {

using sim::BusEvent;

constexpr int BUSY_PIN = 5;
constexpr int DIO1_PIN = 4;
constexpr int TXEN_PIN = 2;
constexpr int RXEN_PIN = 3;

// How the chip is wired to the board, and what the settings say of it.
struct Board {
  const char *what;
  bool device_select = false; // NSS is spidev0.0's own chip select (CE0)
  bool enables = false;       // TXEN and RXEN pins, else DIO2 drives the switch
  bool learnt = false;        // the simulated board learns every pin from the start-up's order
  int tcxo = 0;               // mV
};
const Board BOARDS[] = {
    {"GPIO NSS, DIO2 switch, crystal", false, false, false, 0},
    {"CE0, TXEN and RXEN, TCXO 1.8 V", true, true, false, 1800},
    {"learnt wiring, TXEN and RXEN, TCXO 3.3 V", false, true, true, 3300},
    {"learnt wiring on CE0, DIO2 switch", true, false, true, 0},
};

const sim::Chip CHIPS[] = {sim::Chip::sx1262, sim::Chip::sx1268, sim::Chip::llcc68};
const char *nameof(sim::Chip chip) {
  return chip == sim::Chip::sx1262 ? "SX1262" : chip == sim::Chip::sx1268 ? "SX1268" : "LLCC68";
}
// A frequency each tunes: the SX1268 does not reach 868 MHz.
uint32_t channelof(sim::Chip chip) { return chip == sim::Chip::sx1268 ? 433175000 : 868100000; }

class Sx126x : public Gateway {
protected:
  // The settings of the board, the simulated one wired so, and the start-up; what it printed.
  std::string start126(sim::Chip chip, const Board &b = BOARDS[0]) {
    busy = BUSY_PIN;
    dio1 = DIO1_PIN;
    txen = b.enables ? TXEN_PIN : NO_PIN;
    rxen = b.enables ? RXEN_PIN : NO_PIN;
    dio2switch = !b.enables;
    tcxomv = b.tcxo;
    freq = channelof(chip);
    if (b.device_select) {
      ssPin = SS_DEVICE;
    }
    sim::Wiring w{b.device_select ? sim::CE0 : ssPin, sim::UNWIRED, RST};
    w.busy = BUSY_PIN;
    w.dio1 = DIO1_PIN;
    w.txen = b.enables ? TXEN_PIN : sim::UNWIRED;
    w.rxen = b.enables ? RXEN_PIN : sim::UNWIRED;
    if (b.learnt) {
      w = sim::LEARNT_WIRING;
    }
    sim::power_on(chip, {}, w);
    testing::internal::CaptureStdout();
    startup();
    return testing::internal::GetCapturedStdout();
  }

  bool fetch() {
    testing::internal::CaptureStdout();
    const bool ok = heardpacket(packet);
    printed = testing::internal::GetCapturedStdout();
    return ok;
  }

  Packet packet;
  std::string printed;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// The chip's mode, from its status byte: 5 is receiving.
int chipmode() { return (sx126x::getstatus() >> 4) & 7; }

TEST_F(Sx126x, EachPartIsDetectedAndLeftReceivingOnEachWiring) {
  for (const sim::Chip chip : CHIPS) {
    for (const Board &b : BOARDS) {
      SCOPED_TRACE(std::string(nameof(chip)) + ", " + b.what);
      const std::string out = start126(chip, b);
      EXPECT_EQ(out.substr(0, out.find('\n') + 1),
                std::string(nameof(chip)) + " detected, starting.\n");
      EXPECT_STREQ(radio().name(), nameof(chip));
      EXPECT_STREQ(radio().event, "DIO1");
      EXPECT_EQ(sim::rule_breaks().total(), 0U);
      EXPECT_EQ(chipmode(), 5);
      EXPECT_EQ(sx126x::readregister(sx126x::REG_RX_GAIN), 0x96) << "boosted gain";
      if (b.enables) {
        EXPECT_EQ(sim::pin_level(RXEN_PIN), 1);
        EXPECT_EQ(sim::pin_level(TXEN_PIN), 0);
      }
      // The chip hears the channel, and only that.
      auto f = frame({1, 2, 3});
      EXPECT_EQ(sim::transmit(f), sim::Heard::heard);
      EXPECT_TRUE(fetch()) << printed;
      EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + packet.size), f.data);
      f.sf = 8;
      EXPECT_EQ(sim::transmit(f), sim::Heard::spreading);
      f.sf = 7;
      f.sync = 0x12;
      EXPECT_EQ(sim::transmit(f), sim::Heard::sync_word);
      EXPECT_EQ(sim::rule_breaks().total(), 0U);
      closesockets();
      ssPin = 6;
    }
  }
}

// The start-up's bus trace against the datasheet's order: the TCXO set in STDBY_RC before any
// other standby, the packet type before the carrier, the image calibrated for the band of the
// frequency before reception, the sync word, and nothing sent to the chip while it was busy.
TEST_F(Sx126x, StartUpFollowsTheDatasheetsOrder) {
  for (const sim::Chip chip : CHIPS) {
    SCOPED_TRACE(nameof(chip));
    start126(chip, BOARDS[1]);
    std::vector<std::vector<uint8_t>> commands;
    for (const BusEvent &e : sim::trace()) {
      if (e.kind == BusEvent::transfer) {
        commands.push_back(e.mosi);
      }
    }
    const auto first = [&commands](uint8_t op, size_t from = 0) {
      for (size_t i = from; i < commands.size(); i++) {
        if (commands[i][0] == op) {
          return i;
        }
      }
      return commands.size();
    };
    const size_t tcxo = first(sx126x::SET_DIO3_AS_TCXO_CTRL);
    ASSERT_LT(tcxo, commands.size());
    EXPECT_EQ(commands[tcxo][1], 2) << "1.8 V";
    for (size_t i = 0; i < tcxo; i++) {
      EXPECT_FALSE(commands[i][0] == sx126x::SET_STANDBY && commands[i][1] != 0)
          << "only STDBY_RC before the TCXO is set";
    }
    EXPECT_LT(first(sx126x::SET_PACKET_TYPE), first(sx126x::SET_RF_FREQUENCY));
    const size_t image = first(sx126x::CALIBRATE_IMAGE);
    ASSERT_LT(image, first(sx126x::SET_RX));
    EXPECT_LE(commands[image][1] * 4000000U, freq);
    EXPECT_GE(commands[image][2] * 4000000U, freq);
    EXPECT_LT(first(sx126x::CALIBRATE), first(sx126x::CALIBRATE_IMAGE));
    const std::vector<uint8_t> sync = {sx126x::WRITE_REGISTER, 0x07, 0x40, 0x34, 0x44};
    EXPECT_NE(std::find(commands.begin(), commands.end(), sync), commands.end());
    const sim::RuleBreaks breaks = sim::rule_breaks();
    EXPECT_EQ(breaks.command_while_busy, 0U);
    EXPECT_EQ(breaks.frequency_before_packet_type, 0U);
    EXPECT_EQ(breaks.tcxo_outside_standby_rc, 0U);
    EXPECT_EQ(breaks.no_image_calibration, 0U);
    EXPECT_EQ(breaks.command_refused, 0U);
    EXPECT_EQ(breaks.total(), 0U);
    closesockets();
    ssPin = 6;
  }
}

// Each voltage LORARELAY_TCXO takes is the code of SetDIO3AsTCXOCtrl's table, and the chip starts
// on it with no rule broken.
TEST_F(Sx126x, EachTcxoVoltageIsSentAsItsCode) {
  const int millivolts[] = {1600, 1700, 1800, 2200, 2400, 2700, 3000, 3300};
  for (uint8_t code = 0; code < std::size(millivolts); code++) {
    SCOPED_TRACE(millivolts[code]);
    const Board b{"TCXO", false, false, false, millivolts[code]};
    start126(sim::Chip::sx1262, b);
    std::vector<std::vector<uint8_t>> set;
    for (const BusEvent &e : sim::trace()) {
      if (e.kind == BusEvent::transfer && e.mosi[0] == sx126x::SET_DIO3_AS_TCXO_CTRL) {
        set.push_back(e.mosi);
      }
    }
    ASSERT_EQ(set.size(), 1U);
    EXPECT_EQ(set[0][1], code);
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    closesockets();
  }
}

class Sx126xDeathTest : public Sx126x {};

TEST_F(Sx126xDeathTest, AChipNotFoundEndsTheStartUpWithOneLine) {
  struct Case {
    const char *what;
    sim::Chip chip;
    int rst; // where the board wires the chip's NRESET
    uint32_t hz;
    int sf;
    const char *output;
  };
  const Case cases[] = {
      {"absent", sim::Chip::absent, 0, 868100000, 7,
       "^Unrecognized transceiver.\nVersion: 0x0\nlorarelay: no transceiver answered on SPI "
       "channel 0 \\(/dev/spidev0.0\\); check the wiring of MISO, MOSI, SCK and NSS, the module's "
       "power, and LORARELAY_PIN_SS and LORARELAY_PIN_RST\n$"},
      // NRESET on a pin held low, not the one the gateway drives: the chip stays in reset, BUSY
      // high.
      {"held in reset", sim::Chip::sx1262, 9, 868100000, 7,
       "^lorarelay: the transceiver's BUSY \\(wiringPi pin 5, LORARELAY_PIN_BUSY\\) stayed high "
       "100 ms after the reset; check its wire to the module's BUSY, the module's power, and "
       "LORARELAY_PIN_BUSY and LORARELAY_PIN_RST\n$"},
      // The chip's status byte says it refused the command: SF4 is none of its own.
      {"refused", sim::Chip::sx1262, 0, 868100000, 4,
       "^SX1262 detected, starting.\nlorarelay: the SX1262 refused SetModulationParams \\(0x8B; "
       "status byte 0x[0-9A-F]{2}\\); check LORARELAY_FREQ, LORARELAY_SF, LORARELAY_TCXO and "
       "LORARELAY_DIO2_SWITCH against the module\n$"},
      {"too high a spreading factor", sim::Chip::sx1262, 0, 868100000, 13,
       "^SX1262 detected, starting.\nlorarelay: the SX1262 cannot receive SF13 at 125 kHz "
       "\\(LORARELAY_SF=13\\): it takes SF5 to SF12 there; set LORARELAY_SF to 12 or lower\n$"},
      // The LLCC68 demodulates SF9 at most at 125 kHz.
      {"too high a spreading factor for the part", sim::Chip::llcc68, 0, 868100000, 10,
       "^LLCC68 detected, starting.\nlorarelay: the LLCC68 cannot receive SF10 at 125 kHz "
       "\\(LORARELAY_SF=10\\): it takes SF5 to SF9 there; set LORARELAY_SF to 9 or lower\n$"},
      {"out of band", sim::Chip::sx1268, 0, 868100000, 7,
       "^SX1268 detected, starting.\nlorarelay: the SX1268 cannot tune to 868.100000 MHz "
       "\\(LORARELAY_FREQ=868100000\\): it covers 410 to 810 MHz; set LORARELAY_FREQ to a "
       "frequency of the module's band\n$"},
  };
  for (const Case &c : cases) {
    busy = BUSY_PIN;
    dio1 = DIO1_PIN;
    dio2switch = true;
    freq = c.hz;
    sf = c.sf;
    sim::Wiring w{ssPin, sim::UNWIRED, c.rst};
    w.busy = BUSY_PIN;
    w.dio1 = DIO1_PIN;
    sim::power_on(c.chip, {}, w);
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          if (c.rst != RST) {
            pinMode(c.rst, OUTPUT);
            digitalWrite(c.rst, LOW);
          }
          startup();
        },
        ::testing::ExitedWithCode(1), c.output)
        << c.what;
  }
}

TEST_F(Sx126x, APacketComesWithItsLinkQualityAndEveryLength) {
  for (const sim::Chip chip : CHIPS) {
    SCOPED_TRACE(nameof(chip));
    start126(chip);
    // RSSI and signal in -0.5 dBm steps, truncated toward zero; SNR in quarter dB.
    auto f = frame({7, 8});
    f.rssi = -80;
    f.snr = -7.25;
    ASSERT_EQ(sim::transmit(f), sim::Heard::heard);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(packet.rssi, -80);
    EXPECT_EQ(packet.snr, -7.25);
    EXPECT_EQ(packet.signal, -87);
    for (const size_t n : {0U, 1U, 128U, 255U}) {
      const auto payload = pattern(n, static_cast<uint8_t>(n));
      std::fill(std::begin(packet.data), std::end(packet.data), 0xEE);
      sim::clear_trace();
      ASSERT_EQ(sim::transmit(frame(payload)), sim::Heard::heard) << n;
      const sim::BusUse before = sim::bus_use();
      ASSERT_TRUE(fetch()) << n;
      // GetIrqStatus (4 bytes), GetRxBufferStatus (4), the payload, GetPacketStatus (5) and
      // ClearIrqStatus (3): as many transfers as the SX127x's fetch takes.
      const sim::BusUse used = sim::bus_use();
      EXPECT_EQ(used.transfers - before.transfers, n == 0 ? 4U : 5U) << n;
      EXPECT_EQ(used.bytes - before.bytes, 16 + (n == 0 ? 0 : n + 3)) << n;
      EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + packet.size), payload) << n;
      EXPECT_EQ(packet.data[n], 0xEE) << "nothing written past the packet";
      // The payload in one ReadBuffer burst: opcode, offset, status, the bytes.
      std::vector<size_t> bursts;
      for (const BusEvent &e : sim::trace()) {
        if (e.kind == BusEvent::transfer && e.mosi[0] == sx126x::READ_BUFFER) {
          bursts.push_back(e.mosi.size());
        }
      }
      EXPECT_EQ(bursts, n == 0 ? std::vector<size_t>{} : std::vector<size_t>{n + 3}) << n;
      EXPECT_EQ(digitalRead(DIO1_PIN), 0) << "its flags cleared";
    }
    EXPECT_EQ(cp_nb_rx_rcv, 5U);
    EXPECT_EQ(cp_nb_rx_ok, 5U);
    // A CRC error is counted and said, and its payload not read.
    auto bad = frame(pattern(9, 50));
    bad.crc = false;
    ASSERT_EQ(sim::transmit(bad), sim::Heard::heard);
    sim::clear_trace();
    EXPECT_FALSE(fetch());
    EXPECT_EQ(printed, "CRC error\n");
    EXPECT_EQ(cp_nb_rx_rcv, 6U);
    EXPECT_EQ(cp_nb_rx_ok, 5U);
    for (const BusEvent &e : sim::trace()) {
      EXPECT_FALSE(e.kind == BusEvent::transfer && e.mosi[0] == sx126x::READ_BUFFER);
    }
    EXPECT_EQ(digitalRead(DIO1_PIN), 0);
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    clearcounters();
    closesockets();
  }
}

// DIO1's edge as DIO0's: a packet ends at the edge the wait reported, time-stamped where it rose;
// where no wait saw one, in the middle of the gap between the polls that saw DIO1 low and high.
TEST_F(Sx126x, APacketEndsAtDioOnesEdge) {
  start126(sim::Chip::sx1262);
  EXPECT_EQ(radio().wait(0), 0);
  ASSERT_EQ(sim::transmit(frame({1, 2})), sim::Heard::heard);
  const auto edge = static_cast<uint32_t>(sim::now_ns() / 1000);
  sim::advance(3000000);
  ASSERT_EQ(radio().wait(10), 1);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(packet.end_us, edge);
  // Polled: seen low, then high 1 ms later with no wait between.
  EXPECT_FALSE(fetch());
  const uint32_t low = micros();
  sim::advance(1000000);
  ASSERT_EQ(sim::transmit(frame({3})), sim::Heard::heard);
  const uint32_t high = micros();
  ASSERT_TRUE(fetch());
  EXPECT_EQ(packet.end_us, low + (high - low) / 2);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// Every bandwidth, the spreading factors at both ends, each I/Q and the power's range, on each
// part and each RF switch: the chip sends what was asked, says TxDone on DIO1, and hears the
// channel again after it, with no rule broken.
TEST_F(Sx126x, EachTransmissionIsSentAsAskedAndReceptionComesBack) {
  struct Case {
    int sf, bw, cr;
    bool ipol, crc;
    int dbm, sent; // asked for, and what the chip is given
  };
  const Case cases[] = {
      {7, 125, 5, true, true, 14, 14},   {12, 125, 5, true, true, 20, 20},
      {9, 250, 6, false, true, 2, 2},    {12, 250, 8, true, false, 17, 17},
      {7, 500, 5, true, true, 27, 22},   {11, 500, 7, false, true, -20, -9},
      {10, 125, 5, false, true, 15, 15}, {8, 125, 5, true, true, 21, 21},
  };
  for (const sim::Chip chip : CHIPS) {
    for (const Board &b : {BOARDS[0], BOARDS[1]}) {
      SCOPED_TRACE(std::string(nameof(chip)) + ", " + b.what);
      start126(chip, b);
      txpowermax = 22;
      for (const Case &c : cases) {
        const std::string what = "SF" + std::to_string(c.sf) + "BW" + std::to_string(c.bw);
        Txpk t;
        t.freq = freq + 200000;
        t.sf = c.sf;
        t.bw = c.bw;
        t.cr = c.cr;
        t.ipol = c.ipol;
        t.crc = c.crc;
        t.size = 3;
        t.data[0] = 0xA5;
        const int power = radio().powerused(c.dbm);
        EXPECT_EQ(power, c.sent) << what;
        const size_t before = sim::transmissions().size();
        radio().preparetx(t, power);
        if (b.enables) {
          EXPECT_EQ(sim::pin_level(TXEN_PIN), 1) << what;
          EXPECT_EQ(sim::pin_level(RXEN_PIN), 0) << what;
        }
        // At a moment: the preamble begins then, the chip's own start after SetTx included.
        const uint32_t at = microseconds() + 5000;
        EXPECT_LE(radio().starttxat(t, at, 100), 100) << what;
        for (int i = 0; i < 20000 && !radio().txdone(); i++) {
          radio().wait(1);
        }
        EXPECT_TRUE(radio().txdone()) << what;
        radio().restorerx();
        if (b.enables) {
          EXPECT_EQ(sim::pin_level(TXEN_PIN), 0) << what;
          EXPECT_EQ(sim::pin_level(RXEN_PIN), 1) << what;
        }
        ASSERT_EQ(sim::transmissions().size(), before + 1) << what;
        const sim::Transmission &sent = sim::transmissions().back();
        EXPECT_NEAR(sent.freq, t.freq, 1) << what; // the chip's steps are 0.95 Hz
        EXPECT_EQ(sent.sf, c.sf) << what;
        EXPECT_EQ(sent.bw, c.bw) << what;
        EXPECT_EQ(sent.cr, c.cr) << what;
        EXPECT_EQ(sent.ipol, c.ipol) << what;
        EXPECT_EQ(sent.crc, c.crc) << what;
        EXPECT_EQ(sent.ldro, lowdatarate(c.sf, c.bw)) << what;
        EXPECT_EQ(sent.power, c.sent) << what;
        EXPECT_EQ(sent.data, (std::vector<uint8_t>{0xA5, 0, 0})) << what;
        EXPECT_FALSE(sent.cut) << what;
        EXPECT_LT(std::abs(static_cast<int32_t>(static_cast<uint32_t>(sent.start) - at)), 30)
            << what << ": began " << static_cast<int32_t>(static_cast<uint32_t>(sent.start) - at)
            << " us from its moment";
        EXPECT_EQ(sim::rule_breaks().total(), 0U) << what;
        sim::advance(100000000);
        EXPECT_EQ(sim::transmit(frame({4, 5})), sim::Heard::heard) << what;
        EXPECT_TRUE(fetch()) << what;
      }
      // The stop puts the chip to sleep, perhaps twice (after a transmission cut short): the
      // second has nothing to do.
      radio().sleep();
      radio().sleep();
      EXPECT_EQ(sim::pin_level(RXEN_PIN), 0);
      EXPECT_EQ(sim::rule_breaks().total(), 0U);
      closesockets();
      ssPin = 6;
    }
  }
}

} // namespace
