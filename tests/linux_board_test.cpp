// The Linux board on stand-in kernel devices: the pin table, the choice of the header's GPIO chip,
// the line requests and SPI transfers as the kernel takes them, the error lines, and the whole
// gateway start-up and packet retrieval through it.

#include <cerrno>
#include <gtest/gtest.h>

#include "devices.h"
#include "fixture.h"

namespace {

class LinuxBoard : public Gateway {
protected:
  void SetUp() override {
    Gateway::SetUp();
    sim::power_on(sim::Chip::sx1276);
  }
  // Runs a board call with the devices given, returning what it wrote on standard error.
  template <typename Call> static std::string errors(Call call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(LinuxBoard, MapsEveryWiringPiPinToItsBcmLine) {
  const std::pair<int, unsigned> table[] = {
      {0, 17},  {1, 18},  {2, 27},  {3, 22},  {4, 23},  {5, 24},  {6, 25},
      {7, 4},   {8, 2},   {9, 3},   {10, 8},  {11, 7},  {12, 10}, {13, 9},
      {14, 11}, {15, 14}, {16, 15}, {21, 5},  {22, 6},  {23, 13}, {24, 19},
      {25, 26}, {26, 12}, {27, 16}, {28, 20}, {29, 21}, {30, 0},  {31, 1}};
  devices::install(devices::pi4());
  ASSERT_EQ(wiringPiSetup(), 0);
  for (const auto &[pin, bcm] : table) {
    pinMode(pin, OUTPUT);
  }
  const auto requests = devices::requests();
  ASSERT_EQ(requests.size(), std::size(table));
  for (size_t i = 0; i < requests.size(); i++) {
    EXPECT_EQ(requests[i].offsets, std::vector<unsigned>{table[i].second})
        << "wiringPi pin " << table[i].first;
    EXPECT_EQ(requests[i].consumer, "lorarelay");
  }
  const std::string said = errors([] { pinMode(17, OUTPUT); });
  EXPECT_NE(said.find("wiringPi pin 17 is not on the 40-pin header"), std::string::npos) << said;
  EXPECT_EQ(devices::requests().size(), std::size(table));
}

TEST_F(LinuxBoard, FindsTheHeadersChipByItsLabel) {
  struct Case {
    const char *board;
    devices::Layout layout;
    int chip;
  };
  devices::Layout unknown{
      {devices::GpioChip{"some-other-gpio", 32}, devices::GpioChip{"pinctrl-bcm2711", 58, EACCES}}};
  const Case cases[] = {
      {"Pi 3", devices::pi3(), 0},    {"Pi 4", devices::pi4(), 0},
      {"Pi 5", devices::pi5(), 0},    {"Pi 5, kernel before 6.6.45", devices::pi5old(), 4},
      {"no known label", unknown, 0},
  };
  for (const Case &c : cases) {
    devices::install(c.layout);
    wiringPiSetup();
    pinMode(ssPin, OUTPUT);
    const auto requests = devices::requests();
    ASSERT_EQ(requests.size(), 1U) << c.board;
    EXPECT_EQ(requests[0].chip, c.chip) << c.board;
  }
}

TEST_F(LinuxBoard, DrivesAndReadsLinesThroughTheirOwnRequests) {
  devices::install(devices::pi4());
  wiringPiSetup();
  pinMode(RST, OUTPUT);
  pinMode(dio0, INPUT);
  pinMode(ssPin, OUTPUT);
  digitalWrite(ssPin, HIGH);
  digitalWrite(RST, HIGH);
  EXPECT_EQ(sim::pin_level(ssPin), 1);
  EXPECT_EQ(sim::pin_level(RST), 1);
  digitalWrite(ssPin, LOW);
  EXPECT_EQ(sim::pin_level(ssPin), 0);
  // A second mode for a pin reconfigures its request: the kernel would refuse a second one.
  const std::string said = errors([] {
    pinMode(dio0, OUTPUT);
    digitalWrite(dio0, HIGH);
    pinMode(dio0, INPUT);
  });
  EXPECT_EQ(said, "");
  EXPECT_EQ(devices::requests().size(), 3U);
  EXPECT_EQ(sim::rule_breaks().pin_not_configured, 0U);
}

TEST_F(LinuxBoard, SetsUpSpiAndMakesOneFullDuplexTransferPerCall) {
  devices::install(devices::pi4());
  EXPECT_GE(wiringPiSPISetup(0, 500000), 0);
  const auto spi = devices::spi();
  EXPECT_EQ(spi.mode, 0);
  EXPECT_EQ(spi.bits, 8);
  EXPECT_EQ(spi.speed, 500000U);
  unsigned char buffer[2] = {0x42, 0x00};
  EXPECT_EQ(wiringPiSPIDataRW(0, buffer, 2), 2);
  EXPECT_EQ(wiringPiSPIDataRW(1, buffer, 2), -1) << "only the channel that was set up";
  EXPECT_EQ(devices::spi().messages, 1U);
  EXPECT_EQ(devices::spi().transfers, 1U);
  EXPECT_TRUE(devices::spi().fullduplex);
  EXPECT_EQ(devices::spi().unreadable, 0U);
}

TEST_F(LinuxBoard, ADelaySleepsTheWholeTimeEvenWhenASignalCutsItShort) {
  devices::install(devices::pi4());
  delay(100);
  devices::interruptnextsleep();
  delay(7);
  EXPECT_EQ(devices::sleeps(), (std::vector<int64_t>{100000000, 7000000, 3500000}));
}

TEST_F(LinuxBoard, TheGatewayStartsAndFetchesPacketsThroughIt) {
  for (const auto chip : {sim::Chip::sx1276, sim::Chip::sx1272}) {
    devices::install(devices::pi4());
    const std::string out = start(chip);
    EXPECT_EQ(out.substr(0, 27), chip == sim::Chip::sx1272 ? "SX1272 detected, starting.\n"
                                                           : "SX1276 detected, starting.\n");
    EXPECT_EQ(sim::peek(sim::REG_OP_MODE), 0x85) << "LoRa continuous receive";
    ASSERT_EQ(sim::transmit(frame({7, 8, 9})), sim::Heard::heard);
    EXPECT_EQ(digitalRead(dio0), HIGH);
    ASSERT_TRUE(receivePkt(message));
    EXPECT_EQ(std::vector<uint8_t>(message, message + receivedbytes),
              (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(digitalRead(dio0), LOW);
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    EXPECT_EQ(devices::spi().unreadable, 0U);
    close(s);
    s = -1;
  }
}

TEST_F(LinuxBoard, NamesEachDeviceItCannotHaveOnceAndCarriesOn) {
  struct Case {
    const char *what;
    devices::Layout layout;
    int heldline; // -1: none
    std::vector<const char *> lines;
  };
  devices::Layout noaccess = devices::pi4();
  noaccess.chips[0]->openerror = EACCES;
  noaccess.chips[1]->openerror = EACCES;
  noaccess.spiopenerror = EACCES;
  const Case cases[] = {
      {"no devices",
       devices::nodevices(),
       -1,
       {"cannot open /dev/gpiochip0: No such file or directory; check that the board has the GPIO "
        "character device",
        "cannot open /dev/spidev0.0: No such file or directory; enable SPI"}},
      {"no rights",
       noaccess,
       -1,
       {"cannot open /dev/gpiochip0: Permission denied", "in the gpio group",
        "cannot open /dev/spidev0.0: Permission denied", "in the spi group"}},
      {"a line held by another program",
       devices::pi4(),
       25,
       {"cannot request GPIO 25 (wiringPi pin 6) on /dev/gpiochip0: Device or resource busy; the "
        "line is held by a kernel driver (SPI's holds CE0 and CE1 while /dev/spidev0.0 exists) or "
        "by another program (gpioinfo names it): choose a free pin"}},
      {"no chip with a known label, and too few lines on the first",
       {{devices::GpioChip{"some-other-gpio", 8}}},
       -1,
       {"cannot request GPIO 25 (wiringPi pin 6) on /dev/gpiochip0: Invalid argument; no GPIO "
        "chip has the label of a Raspberry Pi's header controller, and this one has no such line: "
        "check that this is a Raspberry Pi",
        "cannot request GPIO 17 (wiringPi pin 0)"}},
  };
  for (const Case &c : cases) {
    devices::install(c.layout);
    if (c.heldline != -1) {
      devices::hold(0, static_cast<unsigned>(c.heldline));
    }
    const std::string said = errors([] {
      wiringPiSetup();
      pinMode(ssPin, OUTPUT);
      pinMode(dio0, INPUT);
      pinMode(RST, OUTPUT);
      wiringPiSPISetup(0, 500000);
      for (int i = 0; i < 3; i++) {
        digitalWrite(ssPin, LOW);
        unsigned char b[2] = {0x42, 0};
        wiringPiSPIDataRW(0, b, 2);
        digitalRead(dio0);
      }
    });
    for (const char *line : c.lines) {
      EXPECT_NE(said.find(line), std::string::npos) << c.what << ":\n" << said;
    }
    size_t count = 0;
    for (const char ch : said) {
      count += ch == '\n' ? 1 : 0;
    }
    EXPECT_EQ(count, c.what == std::string("no rights") ? 2U : c.lines.size()) << said;
  }
}

class LinuxBoardDeathTest : public LinuxBoard {};

TEST_F(LinuxBoardDeathTest, WithoutARadioTheGatewayEndsAsAlways) {
  devices::install(devices::nodevices());
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        startup();
      },
      ::testing::ExitedWithCode(1),
      "spidev0.0.*\nUnrecognized transceiver.\nVersion: 0x0\nlorarelay: SPI channel 0 "
      "\\(/dev/spidev0.0\\) is not available, so no transceiver could be asked; enable SPI "
      "\\(sudo raspi-config nonint do_spi 0, or dtparam=spi=on[^\n]*\n$");
}

// A controller that is there but does not answer fails every transfer, as an SPI block that a
// board does not drive does: the first failure is named, once, and then that SPI is not there to
// ask a transceiver, not the wiring.
TEST_F(LinuxBoardDeathTest, FailingTransfersAreNamedOnce) {
  devices::Layout stuck = devices::pi4();
  stuck.spitransfererror = ETIMEDOUT;
  devices::install(stuck);
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        startup();
      },
      ::testing::ExitedWithCode(1),
      "^lorarelay: an SPI transfer on /dev/spidev0.0 failed: Connection timed out; check that the "
      "SPI controller is enabled and works \\(dtparam=spi=on\\) and the transceiver's wiring "
      "and power\nUnrecognized transceiver.\nVersion: 0x0\nlorarelay: SPI channel 0 "
      "\\(/dev/spidev0.0\\) is not available[^\n]*\n$");
}

} // namespace
