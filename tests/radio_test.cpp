// The radio driver against the simulated transceiver: register access on the bus, detection and
// receiver set-up, packet retrieval and link quality.

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>

#include "fixture.h"
#include "txpk.h"

namespace {

using sim::BusEvent;

class Radio : public Gateway {};

TEST_F(Radio, OneAccessIsOneSelectedTwoByteTransfer) {
  start();
  struct Case {
    bool write;
    uint8_t addr, value;
    std::vector<uint8_t> mosi;
  };
  for (const Case &c : {Case{true, sim::REG_IRQ_FLAGS, 0x40, {0x92, 0x40}},
                        Case{false, sim::REG_VERSION, 0, {0x42, 0x00}}}) {
    sim::clear_trace();
    if (c.write) {
      writeregister(c.addr, c.value);
    } else {
      EXPECT_EQ(readregister(c.addr), 0x12); // the SX1276's version
    }
    const auto &t = sim::trace();
    ASSERT_EQ(t.size(), 3U);
    EXPECT_EQ(t[0].kind, BusEvent::pin_write);
    EXPECT_EQ(t[0].pin, ssPin);
    EXPECT_EQ(t[0].level, 0);
    EXPECT_EQ(t[1].kind, BusEvent::transfer);
    EXPECT_EQ(t[1].mosi, c.mosi);
    EXPECT_EQ(t[2].kind, BusEvent::pin_write);
    EXPECT_EQ(t[2].pin, ssPin);
    EXPECT_EQ(t[2].level, 1);
  }
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

struct SetupCase {
  sim::Chip chip;
  int sf;
  uint8_t config1, config2, config3, timeout;
};

class ReceiverSetup : public Radio, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(ReceiverSetup, LeavesTheChipReceivingOnTheChannel) {
  const SetupCase c = GetParam();
  sf = c.sf;
  const bool x72 = c.chip == sim::Chip::sx1272;
  const std::string out = start(c.chip);
  EXPECT_EQ(out.substr(0, 27),
            x72 ? "SX1272 detected, starting.\n" : "SX1276 detected, starting.\n");
  EXPECT_EQ(std::string(radio().name()) == "SX1272", x72);

  EXPECT_EQ(sim::peek(sim::REG_OP_MODE), 0x85); // LoRa, continuous receive
  EXPECT_EQ(sim::peek(sim::REG_FRF_MSB), 0xD9);
  EXPECT_EQ(sim::peek(sim::REG_FRF_MID), 0x06);
  EXPECT_EQ(sim::peek(sim::REG_FRF_LSB), 0x66);
  EXPECT_EQ(sim::peek(sim::REG_SYNC_WORD), 0x34);
  EXPECT_EQ(sim::peek(sim::REG_MODEM_CONFIG1), c.config1);
  EXPECT_EQ(sim::peek(sim::REG_MODEM_CONFIG2), c.config2);
  if (!x72) {
    EXPECT_EQ(sim::peek(sim::REG_MODEM_CONFIG3), c.config3);
  }
  EXPECT_EQ(sim::peek(sim::REG_SYMB_TIMEOUT_LSB), c.timeout);
  EXPECT_EQ(sim::peek(sim::REG_MAX_PAYLOAD_LENGTH), 0xFF);
  EXPECT_EQ(sim::peek(sim::REG_PAYLOAD_LENGTH), 0x40);
  EXPECT_EQ(sim::peek(sim::REG_HOP_PERIOD), 0xFF);
  EXPECT_EQ(sim::peek(sim::REG_FIFO_ADDR_PTR), sim::peek(sim::REG_FIFO_RX_BASE_ADDR));
  EXPECT_EQ(sim::peek(sim::REG_LNA), 0x23);
  EXPECT_EQ(sim::pin_level(RST), x72 ? 0 : 1);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);

  // The chip now hears the gateway's channel, and only that, and decodes what end-devices send
  // there: at SF11 and SF12 they use the low-data-rate optimisation, which the receiver must match.
  EXPECT_EQ(sim::transmit(frame({1, 2, 3})), sim::Heard::heard);
  EXPECT_EQ(digitalRead(dio0), 1);
  testing::internal::CaptureStdout();
  Packet packet;
  const bool good = heardpacket(packet);
  EXPECT_TRUE(good) << testing::internal::GetCapturedStdout();
  if (good) {
    testing::internal::GetCapturedStdout();
  }
  auto other = frame({4});
  other.sf = c.sf == 7 ? 8 : 7;
  EXPECT_EQ(sim::transmit(other), sim::Heard::spreading);
}

INSTANTIATE_TEST_SUITE_P(BothChipsAllSpreadingFactors, ReceiverSetup,
                         ::testing::Values(SetupCase{sim::Chip::sx1276, 7, 0x72, 0x74, 0x04, 0x08},
                                           SetupCase{sim::Chip::sx1276, 8, 0x72, 0x84, 0x04, 0x08},
                                           SetupCase{sim::Chip::sx1276, 9, 0x72, 0x94, 0x04, 0x08},
                                           SetupCase{sim::Chip::sx1276, 10, 0x72, 0xA4, 0x04, 0x05},
                                           SetupCase{sim::Chip::sx1276, 11, 0x72, 0xB4, 0x0C, 0x05},
                                           SetupCase{sim::Chip::sx1276, 12, 0x72, 0xC4, 0x0C, 0x05},
                                           SetupCase{sim::Chip::sx1272, 7, 0x0A, 0x74, 0, 0x08},
                                           SetupCase{sim::Chip::sx1272, 8, 0x0A, 0x84, 0, 0x08},
                                           SetupCase{sim::Chip::sx1272, 9, 0x0A, 0x94, 0, 0x08},
                                           SetupCase{sim::Chip::sx1272, 10, 0x0A, 0xA4, 0, 0x05},
                                           SetupCase{sim::Chip::sx1272, 11, 0x0B, 0xB4, 0, 0x05},
                                           SetupCase{sim::Chip::sx1272, 12, 0x0B, 0xC4, 0, 0x05}),
                         [](const auto &info) {
                           return std::string(info.param.chip == sim::Chip::sx1272 ? "SX1272"
                                                                                   : "SX1276") +
                                  "_SF" + std::to_string(info.param.sf);
                         });

// Reads of the version register, in bus order.
std::vector<uint8_t> versionreads() {
  std::vector<uint8_t> out;
  for (const auto &e : sim::trace()) {
    if (e.kind == BusEvent::transfer && e.mosi[0] == sim::REG_VERSION) {
      out.push_back(e.miso[1]);
    }
  }
  return out;
}

// Levels driven on the reset line, in order.
std::vector<int> resetlevels() {
  std::vector<int> out;
  for (const auto &e : sim::trace()) {
    if (e.kind == BusEvent::pin_write && e.pin == RST) {
      out.push_back(e.level);
    }
  }
  return out;
}

TEST_F(Radio, DetectionResetsWithBothPulsesUntilAChipAnswers) {
  struct Case {
    sim::Chip chip;
    std::vector<uint8_t> script;
    std::vector<uint8_t> reads;
    std::vector<int> levels;
    bool x72;
  };
  const Case cases[] = {
      // The SX1276 is held in reset by the first pulse and silent; the second brings it up.
      {sim::Chip::sx1276, {}, {0x00, 0x12}, {1, 0, 0, 1}, false},
      {sim::Chip::sx1272, {}, {0x22}, {1, 0}, true},
      // An answer of 0x12 to the first read is not enough: the second reset still comes.
      {sim::Chip::scripted, {0x12, 0x12}, {0x12, 0x12}, {1, 0, 0, 1}, false},
  };
  for (const Case &c : cases) {
    start(c.chip, c.script);
    EXPECT_EQ(versionreads(), c.reads);
    EXPECT_EQ(resetlevels(), c.levels);
    // The chip select is driven high as soon as it is an output, before the reset pulses: each
    // access then begins with NSS falling, as the chip needs to see it.
    const auto &t = sim::trace();
    const auto firstss = std::find_if(t.begin(), t.end(), [](const BusEvent &e) {
      return e.kind == BusEvent::pin_write && e.pin == ssPin;
    });
    const auto firstrst = std::find_if(t.begin(), t.end(), [](const BusEvent &e) {
      return e.kind == BusEvent::pin_write && e.pin == RST;
    });
    ASSERT_NE(firstss, t.end());
    EXPECT_EQ(firstss->level, 1);
    EXPECT_LT(firstss - t.begin(), firstrst - t.begin());
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    EXPECT_EQ(std::string(radio().name()) == "SX1272", c.x72);
    EXPECT_EQ(sim::peek(sim::REG_OP_MODE), 0x85);
    closesockets();
  }
}

// On the SPI device's own chip select (CE0) the kernel frames each access: the gateway drives no
// chip select pin, and the board, wired so or learning it from the start-up's order (an input
// before any output), finds the chip as on a GPIO one.
TEST_F(Radio, TheDevicesOwnChipSelectDrivesNoPin) {
  for (const bool learnt : {false, true}) {
    ssPin = SS_DEVICE;
    sim::power_on(sim::Chip::sx1276, {},
                  learnt ? sim::LEARNT_WIRING : sim::Wiring{sim::CE0, dio0, RST});
    testing::internal::CaptureStdout();
    startup();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 27), "SX1276 detected, starting.\n") << learnt;
    for (const BusEvent &e : sim::trace()) {
      EXPECT_FALSE(e.kind == BusEvent::pin_write && e.pin != RST) << "pin " << e.pin;
    }
    EXPECT_EQ(sim::peek(sim::REG_OP_MODE), 0x85) << learnt;
    EXPECT_EQ(sim::transmit(frame({1, 2, 3})), sim::Heard::heard) << learnt;
    testing::internal::CaptureStdout();
    Packet packet;
    EXPECT_TRUE(heardpacket(packet)) << learnt;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(packet.size, 3U);
    EXPECT_EQ(sim::rule_breaks().total(), 0U) << learnt;
    closesockets();
  }
}

class RadioDeathTest : public Radio {};

TEST_F(RadioDeathTest, AnUnrecognisedChipEndsTheProgramWithItsVersion) {
  struct Case {
    sim::Chip chip;
    std::vector<uint8_t> script;
    const char *output;
  };
  // A bus with nothing on it reads all zeros or all ones: that is said too, after the version.
  const char *silent = "lorarelay: no transceiver answered on SPI channel 0 \\(/dev/spidev0.0\\); "
                       "check the wiring of MISO, MOSI, SCK and NSS, the module's power, and "
                       "LORARELAY_PIN_SS and LORARELAY_PIN_RST\n$";
  const Case cases[] = {
      {sim::Chip::absent, {}, "^Unrecognized transceiver.\nVersion: 0x0\n"},
      {sim::Chip::scripted, {0x00, 0x22}, "^Unrecognized transceiver.\nVersion: 0x22\n$"},
      {sim::Chip::scripted, {0xFF}, "^Unrecognized transceiver.\nVersion: 0xff\n"},
      {sim::Chip::scripted, {0x42}, "^Unrecognized transceiver.\nVersion: 0x42\n$"},
  };
  for (const Case &c : cases) {
    sim::power_on(c.chip, c.script);
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          startup();
        },
        ::testing::ExitedWithCode(1),
        std::string(c.output) + (c.script.empty() || c.script[0] == 0xFF ? silent : ""));
  }
}

TEST_F(RadioDeathTest, AFrequencyTheChipCannotTuneEndsTheStartUp) {
  struct Case {
    sim::Chip chip;
    uint32_t hz;
    const char *after; // what follows "cannot tune to "
  };
  const Case cases[] = {
      {sim::Chip::sx1272, 433175000,
       "433.175000 MHz \\(LORARELAY_FREQ=433175000\\): it covers 860 to 1020 MHz; set "
       "LORARELAY_FREQ to a frequency of the module's band\n$"},
      {sim::Chip::sx1272, 859999999, "859.999999 MHz"},
      {sim::Chip::sx1272, 1020000001, "1020.000001 MHz"},
      {sim::Chip::sx1276, 600000000,
       "600.000000 MHz \\(LORARELAY_FREQ=600000000\\): it covers 137 to 175, 410 to 525 and "
       "779 to 1020 MHz; set LORARELAY_FREQ to a frequency of the module's band\n$"},
      {sim::Chip::sx1276, 136999999, "136.999999 MHz"},
      {sim::Chip::sx1276, 175000001, "175.000001 MHz"},
      {sim::Chip::sx1276, 409999999, "409.999999 MHz"},
      {sim::Chip::sx1276, 525000001, "525.000001 MHz"},
      {sim::Chip::sx1276, 778999999, "778.999999 MHz"},
  };
  for (const Case &c : cases) {
    freq = c.hz;
    sim::power_on(c.chip, {}, {ssPin, dio0, RST});
    const std::string before =
        c.chip == sim::Chip::sx1272
            ? "^SX1272 detected, starting.\nlorarelay: the SX1272 cannot tune to "
            : "^SX1276 detected, starting.\nlorarelay: the SX1276 \\(or SX1277/78/79, which "
              "answer alike\\) cannot tune to ";
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          startup();
        },
        ::testing::ExitedWithCode(1), before + c.after)
        << c.hz;
  }
}

// The SX1276 family's low band: its own mode bit and RSSI offset. The edges of each band start.
TEST_F(Radio, EachBandIsTunedWithItsModeAndItsRssiOffset) {
  struct Case {
    sim::Chip chip;
    uint32_t hz;
    uint8_t opmode;
    int rawrssi; // what the chip holds for a packet of -80 dBm
  };
  const Case cases[] = {
      {sim::Chip::sx1276, 433175000, 0x8D, 84}, {sim::Chip::sx1276, 137000000, 0x8D, 84},
      {sim::Chip::sx1276, 175000000, 0x8D, 84}, {sim::Chip::sx1276, 410000000, 0x8D, 84},
      {sim::Chip::sx1276, 525000000, 0x8D, 84}, {sim::Chip::sx1276, 779000000, 0x85, 77},
      {sim::Chip::sx1276, 868100000, 0x85, 77}, {sim::Chip::sx1276, 1020000000, 0x85, 77},
      {sim::Chip::sx1272, 860000000, 0x85, 59}, {sim::Chip::sx1272, 1020000000, 0x85, 59},
  };
  for (const Case &c : cases) {
    freq = c.hz;
    start(c.chip);
    EXPECT_EQ(sim::peek(sim::REG_OP_MODE), c.opmode) << c.hz;
    auto f = frame({1, 2});
    f.rssi = -80;
    ASSERT_EQ(sim::transmit(f), sim::Heard::heard) << c.hz;
    EXPECT_EQ(sim::peek(sim::REG_PKT_RSSI_VALUE), c.rawrssi) << c.hz;
    testing::internal::CaptureStdout();
    Packet packet;
    ASSERT_TRUE(heardpacket(packet)) << c.hz;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(packet.rssi, -80) << c.hz;
    EXPECT_EQ(sim::rule_breaks().total(), 0U) << c.hz;
    closesockets();
  }
}

// Each chip's table of field encodings, read back by the simulated chip as what it sends: every
// bandwidth and coding rate, the payload CRC off and on, the low-data-rate optimisation on either
// side of its 16 ms symbols, I/Q either way.
TEST_F(Radio, EachChipTransmitsWithTheModemAskedFor) {
  struct Case {
    int sf, bw, cr;
    bool crc, ipol, ldro;
  };
  const Case cases[] = {
      {7, 125, 5, true, true, false},  {10, 125, 7, true, false, false},
      {11, 125, 6, false, true, true}, {12, 125, 8, true, false, true},
      {11, 250, 5, true, true, false}, {12, 250, 6, false, false, true},
      {9, 500, 8, false, true, false}, {12, 500, 7, true, true, false},
  };
  for (const auto chip : {sim::Chip::sx1276, sim::Chip::sx1272}) {
    start(chip);
    for (const Case &c : cases) {
      Txpk t;
      t.freq = 869525000;
      t.sf = c.sf;
      t.bw = c.bw;
      t.cr = c.cr;
      t.crc = c.crc;
      t.ipol = c.ipol;
      t.size = 2;
      radio().preparetx(t, 14);
      radio().starttx(t);
      radio().restorerx();
      ASSERT_FALSE(sim::transmissions().empty());
      const sim::Transmission &sent = sim::transmissions().back();
      const std::string what = std::string(chip == sim::Chip::sx1272 ? "SX1272" : "SX1276") +
                               " SF" + std::to_string(c.sf) + "BW" + std::to_string(c.bw);
      EXPECT_EQ(sent.sf, c.sf) << what;
      EXPECT_EQ(sent.bw, c.bw) << what;
      EXPECT_EQ(sent.cr, c.cr) << what;
      EXPECT_EQ(sent.crc, c.crc) << what;
      EXPECT_EQ(sent.ipol, c.ipol) << what;
      EXPECT_EQ(sent.ldro, c.ldro) << what;
      EXPECT_EQ(sent.power, 14) << what;
    }
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    closesockets();
  }
}

// A start write the kernel held up (here: its two bytes at 3.2 kHz, 5 ms) starts that
// transmission late, which nothing can undo, but says nothing of the bus's own time: the start
// after it comes at its moment, not as much early. The first start is 20 us late, its write
// reckoned from its bytes alone before it is measured.
TEST_F(Radio, AStartWriteHeldUpLeavesTheNextStartOnTime) {
  start();
  Txpk t;
  t.freq = 868100000;
  t.size = 2;
  std::vector<int32_t> late;
  for (const int hz : {SPI_CLOCK_HZ, 3200, SPI_CLOCK_HZ}) {
    radio().preparetx(t, 14);
    const uint32_t at = micros() + 100000;
    sim::spi_clock(static_cast<uint32_t>(hz));
    EXPECT_LE(radio().starttxat(t, at, 100), 100);
    sim::spi_clock(SPI_CLOCK_HZ);
    radio().restorerx();
    ASSERT_FALSE(sim::transmissions().empty());
    late.push_back(
        static_cast<int32_t>(static_cast<uint32_t>(sim::transmissions().back().start) - at));
  }
  EXPECT_EQ(late, (std::vector<int32_t>{20, 4968, 0}));
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// Puts a frame on the air and fetches it as the packet pass does.
class Retrieval : public Radio {
protected:
  void SetUp() override {
    Radio::SetUp();
    start();
    sim::clear_trace();
  }
  bool fetch() {
    testing::internal::CaptureStdout();
    const bool ok = heardpacket(packet);
    printed = testing::internal::GetCapturedStdout();
    return ok;
  }
  std::string printed;
  Packet packet;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

TEST_F(Retrieval, ReadsEachPacketFromItsOwnFifoAddress) {
  const auto first = pattern(40, 1);
  const auto second = pattern(7, 100);
  ASSERT_EQ(sim::transmit(frame(first)), sim::Heard::heard);
  ASSERT_TRUE(fetch());
  ASSERT_EQ(sim::transmit(frame(second)), sim::Heard::heard);
  ASSERT_NE(sim::peek(sim::REG_FIFO_RX_CURRENT_ADDR), sim::peek(sim::REG_FIFO_RX_BASE_ADDR))
      << "the second packet should land after the first";
  sim::poke(sim::REG_FIFO_ADDR_PTR, 0x77); // leave the FIFO pointer somewhere else
  ASSERT_TRUE(fetch());
  EXPECT_EQ(packet.size, second.size());
  EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + packet.size), second);
  EXPECT_EQ(sim::peek(sim::REG_IRQ_FLAGS) & 0x40, 0) << "receive done acknowledged";
  EXPECT_EQ(digitalRead(dio0), 0);
  EXPECT_EQ(cp_nb_rx_rcv, 2U);
  EXPECT_EQ(cp_nb_rx_ok, 2U);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

TEST_F(Retrieval, CopiesEveryLengthTheChipCanReceive) {
  for (size_t n : {0U, 1U, 127U, 128U, 129U, 255U}) {
    std::fill(std::begin(packet.data), std::end(packet.data), 0xEE);
    const auto payload = pattern(n, static_cast<uint8_t>(n));
    sim::clear_trace();
    ASSERT_EQ(sim::transmit(frame(payload)), sim::Heard::heard);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(packet.size, n);
    EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + n), payload);
    EXPECT_EQ(packet.data[n], 0xEE) << "nothing written past the packet";
    // The payload comes in one burst: RegFifo's address and a byte clocked in for each byte, the
    // whole access framed by one select; nothing at all for an empty packet.
    std::vector<size_t> bursts;
    for (const BusEvent &e : sim::trace()) {
      if (e.kind == BusEvent::transfer && e.mosi[0] == sim::REG_FIFO) {
        bursts.push_back(e.mosi.size());
      }
    }
    EXPECT_EQ(bursts, n == 0 ? std::vector<size_t>{} : std::vector<size_t>{n + 1}) << n;
    const sim::BusUse before = sim::bus_use();
    sim::transmit(frame(payload));
    ASSERT_TRUE(fetch());
    const sim::BusUse used = sim::bus_use();
    // The status registers in two bursts (0x10-0x13, 0x19-0x1B), the flag cleared, the FIFO
    // pointer set, the payload.
    EXPECT_EQ(used.transfers - before.transfers, n == 0 ? 4U : 5U) << n;
    EXPECT_EQ(used.bytes - before.bytes, 13 + (n == 0 ? 0 : n + 1)) << n;
  }
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

bool readsfifo() {
  return std::any_of(sim::trace().begin(), sim::trace().end(), [](const BusEvent &e) {
    return e.kind == BusEvent::transfer && e.mosi[0] == sim::REG_FIFO;
  });
}

// A loose DIO0 wire reads high at random: only a packet the chip flagged is fetched, once.
TEST_F(Retrieval, DioZeroHighWithoutAPacketFetchesNothingAndIsSaidOnce) {
  sim::force_dio0(1);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(fetch());
  }
  ASSERT_EQ(sim::transmit(frame(pattern(6, 9))), sim::Heard::heard);
  EXPECT_TRUE(fetch());
  EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + packet.size), pattern(6, 9));
  sim::clear_trace();
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(fetch()) << "the packet already fetched is not fetched again";
  }
  const std::string said = testing::internal::GetCapturedStderr();
  sim::force_dio0(std::nullopt);
  EXPECT_FALSE(readsfifo());
  EXPECT_EQ(cp_nb_rx_rcv, 1U);
  EXPECT_EQ(cp_nb_rx_ok, 1U);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(said, "lorarelay: DIO0 (wiringPi pin 7, LORARELAY_PIN_DIO0) was high without a "
                  "received packet; check its wire to the transceiver's DIO0: a loose line reads "
                  "at random\n");
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

TEST_F(Retrieval, ACrcErrorIsCountedAnnouncedAndCleared) {
  ASSERT_EQ(sim::transmit(frame(pattern(5, 1))), sim::Heard::heard);
  ASSERT_TRUE(fetch());
  auto bad = frame(pattern(9, 50));
  bad.crc = false;
  ASSERT_EQ(sim::transmit(bad), sim::Heard::heard);
  sim::clear_trace();
  EXPECT_FALSE(fetch());
  EXPECT_EQ(printed, "CRC error\n");
  EXPECT_EQ(cp_nb_rx_rcv, 2U);
  EXPECT_EQ(cp_nb_rx_ok, 1U);
  EXPECT_EQ(packet.size, 5U);
  EXPECT_EQ(sim::peek(sim::REG_IRQ_FLAGS) & 0x60, 0) << "receive done and CRC error both cleared";
  for (const auto &e : sim::trace()) {
    EXPECT_FALSE(e.kind == BusEvent::transfer &&
                 (e.mosi[0] == sim::REG_FIFO || e.mosi[0] == sim::REG_RX_NB_BYTES))
        << "the payload of a bad packet is not read";
  }
}

TEST_F(Retrieval, SnrIsWholeDecibelsTruncatedTowardZero) {
  const std::pair<uint8_t, long> cases[] = {{0xFB, -1}, {0x80, -32}, {0x27, 9},  {0xFD, 0},
                                            {0xFE, 0},  {0xFF, 0},   {0xFC, -1}, {0x7F, 31},
                                            {0x00, 0},  {0x04, 1}};
  for (const auto &[raw, db] : cases) {
    ASSERT_EQ(sim::transmit(frame({1})), sim::Heard::heard);
    sim::poke(sim::REG_PKT_SNR_VALUE, raw);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(wholedb(packet.snr), db) << "raw 0x" << std::hex << int(raw);
  }
}

TEST_F(Retrieval, RssiTakesTheChipsOffset) {
  struct Case {
    sim::Chip chip;
    uint8_t raw;
    int dbm;
  };
  const Case cases[] = {{sim::Chip::sx1276, 100, -57}, {sim::Chip::sx1276, 0, -157},
                        {sim::Chip::sx1276, 255, 98},  {sim::Chip::sx1272, 100, -39},
                        {sim::Chip::sx1272, 0, -139},  {sim::Chip::sx1272, 255, 116}};
  for (const Case &c : cases) {
    closesockets();
    start(c.chip);
    ASSERT_EQ(sim::transmit(frame({1})), sim::Heard::heard);
    sim::poke(sim::REG_PKT_RSSI_VALUE, c.raw);
    sim::poke(sim::REG_RSSI_VALUE, c.raw);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(packet.rssi, c.dbm);
    EXPECT_EQ(packet.signal, c.dbm);
  }
}

TEST_F(Retrieval, TheChipOnlyHearsItsOwnChannel) {
  struct Case {
    const char *what;
    void (*change)(sim::Frame &);
    sim::Heard heard;
  };
  const Case cases[] = {
      {"spreading factor", [](sim::Frame &f) { f.sf = 8; }, sim::Heard::spreading},
      {"frequency", [](sim::Frame &f) { f.freq = 868300000; }, sim::Heard::frequency},
      {"bandwidth", [](sim::Frame &f) { f.bw = 250; }, sim::Heard::bandwidth},
      {"sync word", [](sim::Frame &f) { f.sync = 0x12; }, sim::Heard::sync_word},
      {"length", [](sim::Frame &f) { f.data.resize(256); }, sim::Heard::too_long},
  };
  for (const Case &c : cases) {
    auto f = frame(pattern(10, 0));
    c.change(f);
    EXPECT_EQ(sim::transmit(f), c.heard) << c.what;
    EXPECT_EQ(digitalRead(dio0), 0) << c.what;
  }
  auto longest = frame(pattern(255, 0));
  EXPECT_EQ(sim::transmit(longest), sim::Heard::heard);
  // The chip's own rule, at a shorter maximum than the gateway programs.
  ASSERT_TRUE(fetch());
  writeregister(sim::REG_OP_MODE, 0x81);
  writeregister(sim::REG_MAX_PAYLOAD_LENGTH, 0x80);
  writeregister(sim::REG_OP_MODE, 0x85);
  EXPECT_EQ(sim::transmit(frame(pattern(129, 0))), sim::Heard::too_long);
  EXPECT_EQ(sim::transmit(frame(pattern(128, 0))), sim::Heard::heard);
}

} // namespace
