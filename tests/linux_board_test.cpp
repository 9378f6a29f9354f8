// The Linux board on stand-in kernel devices: the pin table, the choice of the header's GPIO chip,
// the line requests and SPI transfers as the kernel takes them, the error lines, and the whole
// gateway start-up and packet retrieval through it.

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "devices.h"
#include "fixture.h"

namespace {

// These tests put a set of simulated kernel devices in place, call the board's wiringPi-style
// functions or the gateway's whole start-up on it, and check the outcome. What the kernel side was
// asked is read back through devices::, what reached the transceiver through sim::, and what a
// user would be told from standard error. A layout must be installed before the board is set up,
// since installing one discards every earlier request, descriptor and recorded sleep. Time is the
// simulated board's own, so waits and time stamps can be compared exactly.
class LinuxBoard : public Gateway {
protected:
  void SetUp() override {
    Gateway::SetUp();
    // The board is powered here for tests that call pin and SPI functions directly; those that use
    // start() power it on again, with the gateway's pins wired.
    sim::power_on(sim::Chip::sx1276);
  }
  // Runs a board call with the devices given, returning what it wrote on standard error.
  template <typename Call> static std::string errors(Call call) {
    // Standard error is captured apart from standard output, so a call may itself use start(),
    // which captures the latter.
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
  // Each pin is requested alone and in table order, so request i must belong to row i.
  for (const auto &[pin, bcm] : table) {
    pinMode(pin, OUTPUT);
  }
  const auto requests = devices::requests();
  // This has to stop the test on a mismatch, because the loop below uses the request's index to
  // read the table.
  ASSERT_EQ(requests.size(), std::size(table));
  for (size_t i = 0; i < requests.size(); i++) {
    EXPECT_EQ(requests[i].offsets, std::vector<unsigned>{table[i].second})
        << "wiringPi pin " << table[i].first;
    EXPECT_EQ(requests[i].consumer, "lorarelay");
  }
  // A pin off the header is reported and dropped before the kernel is asked, so the number of
  // requests stays as it was.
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
  // The first chip opens but has an unknown label; the second has a known label but refuses to
  // open. The board must then fall back to gpiochip0.
  devices::Layout unknown{
      {devices::GpioChip{"some-other-gpio", 32}, devices::GpioChip{"pinctrl-bcm2711", 58, EACCES}}};
  // In the older Pi 5 layout four other controllers come first, so picking chip 0 without looking
  // at labels would fail that case.
  const Case cases[] = {
      {"Pi 3", devices::pi3(), 0},    {"Pi 4", devices::pi4(), 0},
      {"Pi 5", devices::pi5(), 0},    {"Pi 5, kernel before 6.6.45", devices::pi5old(), 4},
      {"no known label", unknown, 0},
  };
  for (const Case &c : cases) {
    // Installing clears the request list, so the one request counted below comes from this case
    // alone; the setup call must follow it to search the new chips.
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
  // Going back to low shows that the pin follows each write, and was not merely left high.
  digitalWrite(ssPin, LOW);
  EXPECT_EQ(sim::pin_level(ssPin), 0);
  // A second mode for a pin reconfigures its request: the kernel would refuse a second one.
  const std::string said = errors([] {
    pinMode(dio0, OUTPUT);
    digitalWrite(dio0, HIGH);
    pinMode(dio0, INPUT);
  });
  EXPECT_EQ(said, "");
  // Five pinMode calls on three pins leave three requests. Asking again for a line already held
  // would have failed with EBUSY.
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
  // The refused channel must not reach the kernel either: the message count below stays at 1.
  EXPECT_EQ(wiringPiSPIDataRW(1, buffer, 2), -1) << "only the channel that was set up";
  EXPECT_EQ(devices::spi().messages, 1U);
  EXPECT_EQ(devices::spi().transfers, 1U);
  // Sending and receiving share one buffer, so the reply replaces the bytes sent.
  EXPECT_TRUE(devices::spi().fullduplex);
  // A transfer counts as readable only in mode 0, with 8-bit words and a clock of at most 10 MHz;
  // 500 kHz is within that.
  EXPECT_EQ(devices::spi().unreadable, 0U);
}

// Channel N is spidev0.N; with the device's own chip select (CE0 or CE1) the gateway's chip
// select is no line: nothing is requested for it, writing it does nothing, and the kernel frames
// each transfer with the CE of the device opened, and only that one.
TEST_F(LinuxBoard, OpensEitherSpiDeviceAndLeavesItsOwnChipSelectToTheKernel) {
  for (const int channel : {0, 1}) {
    SCOPED_TRACE(channel);
    devices::install(devices::pi4());
    const std::string said = errors([channel] {
      ASSERT_EQ(wiringPiSetup(), 0);
      pinMode(SS_DEVICE, OUTPUT);
      digitalWrite(SS_DEVICE, HIGH);
      pinMode(NO_PIN, OUTPUT);
      ASSERT_GE(wiringPiSPISetup(channel, 500000), 0);
      for (int i = 0; i < 3; i++) {
        digitalWrite(SS_DEVICE, LOW);
        unsigned char buffer[2] = {0x42, 0x00};
        EXPECT_EQ(wiringPiSPIDataRW(channel, buffer, 2), 2);
        digitalWrite(SS_DEVICE, HIGH);
      }
      unsigned char buffer[2] = {0x42, 0x00};
      EXPECT_EQ(wiringPiSPIDataRW(1 - channel, buffer, 2), -1) << "only the device set up";
      EXPECT_EQ(digitalRead(SS_DEVICE), LOW);
    });
    EXPECT_EQ(said, "");
    EXPECT_TRUE(devices::requests().empty()) << "no line for the chip select";
    const auto spi = devices::spi();
    EXPECT_EQ(spi.device, channel);
    EXPECT_EQ(spi.framed[static_cast<size_t>(channel)], 3U);
    EXPECT_EQ(spi.framed[static_cast<size_t>(1 - channel)], 0U);
    EXPECT_EQ(spi.speed, 500000U);
  }
  devices::Layout nospi = devices::pi4();
  nospi.spidev = false;
  devices::install(nospi);
  EXPECT_EQ(errors([] { EXPECT_EQ(wiringPiSPISetup(1, 500000), -1); }),
            "lorarelay: cannot open /dev/spidev0.1: No such file or directory; enable SPI "
            "(raspi-config, Interface options, SPI) and check that the user is root or in the spi "
            "group\n");
  EXPECT_EQ(errors([] { EXPECT_EQ(wiringPiSPISetup(2, 500000), -1); }),
            "lorarelay: SPI channel 2 is none of SPI0's two (0: /dev/spidev0.0, 1: "
            "/dev/spidev0.1); set LORARELAY_SPI_DEVICE to one of them\n");
}

// The edge request follows the input waited on, whichever pin it is: an SX126x's DIO1 (here
// BCM 16, as the MeshAdv-Pi wires it) gains rising-edge detection as DIO0 does.
TEST_F(LinuxBoard, AnyInputWaitedOnGainsEdgeDetection) {
  devices::install(devices::pi4());
  ASSERT_EQ(wiringPiSetup(), 0);
  pinMode(27, INPUT);
  pinMode(28, INPUT);
  EXPECT_EQ(waitForInterrupt(27, 5), 0) << "no edge";
  const auto requests = devices::requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].offsets, std::vector<unsigned>{16});
  EXPECT_EQ(requests[0].flags, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
  EXPECT_EQ(requests[1].flags, GPIO_V2_LINE_FLAG_INPUT) << "only the line waited on";
}

// A board whose chip select is the SPI device's own, as the Adafruit RFM9x bonnet's CE1: the
// gateway opens spidev0.1, requests the lines of DIO0 and RESET only, and the chip, which the
// kernel's CE1 selects for each transfer, is found and hears a frame; a chip on CE0 would not be.
TEST_F(LinuxBoard, TheGatewayDrivesAChipOnItsSpiDevicesOwnChipSelect) {
  for (const int chipon : {sim::CE1, sim::CE0}) {
    SCOPED_TRACE(chipon == sim::CE1 ? "chip on CE1" : "chip on CE0");
    devices::install(devices::pi4());
    ASSERT_EQ(GatewayState::load({{"LORARELAY_BOARD_PRESET", "adafruit-rfm9x"},
                                  {"LORARELAY_SPI_DEVICE", "spidev0.1"},
                                  {"LORARELAY_PIN_SS", "CE1"},
                                  {"LORARELAY_PIN_DIO0", "3"},
                                  {"LORARELAY_PIN_RST", "6"}}),
              "");
    sim::power_on(sim::Chip::sx1276, {}, {chipon, dio0, RST});
    if (chipon == sim::CE0) {
      EXPECT_EXIT(startup(), testing::ExitedWithCode(1), "");
      continue;
    }
    testing::internal::CaptureStdout();
    startup();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 27), "SX1276 detected, starting.\n");
    const auto requests = devices::requests();
    ASSERT_EQ(requests.size(), 2U) << "DIO0 and RESET, no line for the chip select";
    EXPECT_EQ(requests[0].offsets, std::vector<unsigned>{22});
    EXPECT_EQ(requests[1].offsets, std::vector<unsigned>{25});
    EXPECT_EQ(devices::spi().device, 1);
    EXPECT_GT(devices::spi().framed[1], 0U);
    EXPECT_EQ(devices::spi().framed[0], 0U);
    ASSERT_EQ(sim::transmit(frame({4, 5, 6})), sim::Heard::heard);
    Packet packet;
    ASSERT_TRUE(heardpacket(packet));
    EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + packet.size),
              (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    closesockets();
  }
}

TEST_F(LinuxBoard, ADelaySleepsTheWholeTimeEvenWhenASignalCutsItShort) {
  devices::install(devices::pi4());
  delay(100);
  // This is armed after the first delay, since it cuts short whichever sleep comes next.
  devices::interruptnextsleep();
  delay(7);
  // The list holds the times asked for, not slept. The 7 ms sleep is interrupted with 7000000 -
  // 3500000 = 3500000 ns left, and delay() must ask for just that remainder.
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
    Packet packet;
    ASSERT_TRUE(heardpacket(packet));
    EXPECT_EQ(std::vector<uint8_t>(packet.data, packet.data + packet.size),
              (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(digitalRead(dio0), LOW);
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
    EXPECT_EQ(devices::spi().unreadable, 0U);
    closesockets();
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
  // Both chips refuse, so the search by label has nothing it can open.
  noaccess.chips[0]->openerror = EACCES;
  noaccess.chips[1]->openerror = EACCES;
  noaccess.spiopenerror = EACCES;
  // Each case lists text that must appear. In the last one the chip has 8 lines: GPIO 25 and GPIO
  // 17 lie beyond them and are named, while DIO0's GPIO 4 is granted and gives no message.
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
      // The hold must come after install(), which would otherwise wipe it.
      devices::hold(0, static_cast<unsigned>(c.heldline));
    }
    const std::string said = errors([] {
      wiringPiSetup();
      pinMode(ssPin, OUTPUT);
      pinMode(dio0, INPUT);
      pinMode(RST, OUTPUT);
      wiringPiSPISetup(0, 500000);
      // Using the pins and SPI three times over would repeat any message that is printed per use
      // rather than once.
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
    // The exact count rules out repeated and unexpected lines. The case without rights lists four
    // fragments but prints two lines, each matched by two fragments.
    EXPECT_EQ(count, c.what == std::string("no rights") ? 2U : c.lines.size()) << said;
  }
}

// DIO0's request gains rising-edge detection at the first wait, on the kernel's default event
// clock; each edge wakes the wait with the kernel's time stamp, which is the packet's end; edges
// that came while no one waited are still there at the next wait.
TEST_F(LinuxBoard, WaitsForDioZerosEdgeWithTheKernelsTimeStamp) {
  devices::install(devices::pi4());
  start();
  ASSERT_EQ(devices::requests().size(), 3U);
  const uint64_t before = sim::now_ns();
  EXPECT_EQ(waitForInterrupt(dio0, 25), 0) << "nothing on the air";
  EXPECT_EQ(sim::now_ns() - before, 25000000U) << "the whole timeout";
  const auto requests = devices::requests();
  ASSERT_EQ(requests.size(), 3U) << "the same request, reconfigured";
  EXPECT_EQ(requests[1].offsets, std::vector<unsigned>{4});
  EXPECT_EQ(requests[1].flags, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
  // The frame's reception ended 300 us ago: the edge carries that moment, not the wake-up's.
  const uint64_t ended = sim::now_ns() - 300000;
  ASSERT_EQ(sim::transmit(frame({1, 2}), ended), sim::Heard::heard);
  EXPECT_EQ(waitForInterrupt(dio0, 1000), 1);
  EXPECT_EQ(interruptMicros(dio0), static_cast<unsigned>(ended / 1000));
  EXPECT_EQ(micros(), static_cast<unsigned>(sim::now_ns() / 1000)) << "one clock";
  EXPECT_EQ(devices::requests()[1].events, 1U);
  Packet packet;
  ASSERT_TRUE(heardpacket(packet));
  EXPECT_EQ(waitForInterrupt(dio0, 0), 0) << "the edge was reported once";
  // No edge is missed between waits.
  ASSERT_EQ(sim::transmit(frame({3})), sim::Heard::heard);
  const uint64_t at = sim::now_ns();
  sim::advance(5000000);
  EXPECT_EQ(waitForInterrupt(dio0, 0), 1);
  EXPECT_EQ(interruptMicros(dio0), static_cast<unsigned>(at / 1000));
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
  closesockets();
}

// A line without interrupts (a GPIO expander) refuses edge detection: said once, the wait fails
// from then on and the gateway polls DIO0 instead.
TEST_F(LinuxBoard, ALineWithoutEdgeDetectionIsSaidOnceAndTheWaitFails) {
  devices::Layout expander = devices::pi4();
  expander.chips[0]->edges = false;
  devices::install(expander);
  const std::string said = errors([this] {
    start();
    EXPECT_EQ(waitForInterrupt(dio0, 10), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(waitForInterrupt(dio0, 10), -1);
  });
  EXPECT_EQ(said.substr(0, said.find('\n') + 1),
            "lorarelay: GPIO 4 on /dev/gpiochip0 has no edge detection: No such device or "
            "address; it is polled every millisecond instead\n")
      << "said at start-up";
  EXPECT_EQ(said.find("edge detection", said.find('\n')), std::string::npos) << "and only once";
  EXPECT_EQ(devices::requests()[1].flags, GPIO_V2_LINE_FLAG_INPUT) << "the input stays as it was";
  closesockets();
}

// The stand-in kernel's rules for flags and events, which the board relies on.
TEST_F(LinuxBoard, TheStandInKernelChecksFlagsAndGivesWholeEvents) {
  devices::install(devices::pi4());
  const int chip = open("/dev/gpiochip0", O_RDWR);
  ASSERT_NE(chip, -1);
  struct Case {
    uint64_t flags;
    int error;
  };
  const Case cases[] = {
      {GPIO_V2_LINE_FLAG_EDGE_RISING, EINVAL}, // edges need an input
      {GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, EINVAL},
      {GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT, EINVAL},
      {GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN, EINVAL},
      {GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN,
       EINVAL},
      {uint64_t{1} << 40, EINVAL},
      {GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, 0},
  };
  int line = -1;
  for (const Case &c : cases) {
    gpio_v2_line_request request{};
    request.offsets[0] = 4;
    request.num_lines = 1;
    request.config.flags = c.flags;
    // A successful call leaves errno alone, so an earlier case's error would otherwise still be
    // there.
    errno = 0;
    EXPECT_EQ(ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request), c.error == 0 ? 0 : -1) << c.flags;
    EXPECT_EQ(errno, c.error) << c.flags;
    line = c.error == 0 ? request.fd : line;
  }
  ASSERT_NE(line, -1);
  ASSERT_EQ(devices::requests().size(), 1U);
  // A loose wire's rise on DIO0's line is an edge like any other.
  pollfd ready{line, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 0);
  const uint64_t at = sim::now_ns();
  sim::force_dio0(1);
  EXPECT_EQ(poll(&ready, 1, 0), 1);
  EXPECT_EQ(ready.revents, POLLIN);
  // One byte less than a record is refused without taking the event off the queue, so the next
  // read still gets it.
  char tooshort[sizeof(gpio_v2_line_event) - 1];
  EXPECT_EQ(read(line, tooshort, sizeof tooshort), -1);
  EXPECT_EQ(errno, EINVAL);
  // There is room for two events but one is queued, so the read returns the size of one instead of
  // waiting to fill the buffer.
  std::array<gpio_v2_line_event, 2> events{};
  EXPECT_EQ(read(line, events.data(), sizeof events), static_cast<ssize_t>(sizeof events[0]));
  EXPECT_EQ(events[0].id, GPIO_V2_LINE_EVENT_RISING_EDGE);
  EXPECT_EQ(events[0].offset, 4U);
  EXPECT_EQ(events[0].timestamp_ns, at);
  EXPECT_EQ(events[0].seqno, 1U);
  sim::force_dio0(std::nullopt);
  close(line);
  close(chip);
}

// GoogleTest runs suites whose names end in DeathTest before the others, hence the separate name
// for the same fixture.
class LinuxBoardDeathTest : public LinuxBoard {};

TEST_F(LinuxBoardDeathTest, WithoutARadioTheGatewayEndsAsAlways) {
  devices::install(devices::nodevices());
  // The exit check runs the statement in a child process and matches its standard error only.
  // Standard output is therefore sent there too, which also lets the pattern fix the order of
  // lines from both streams.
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
  // Opening the device and setting its mode, word size and speed still succeed; only the transfers
  // fail.
  stuck.spitransfererror = ETIMEDOUT;
  devices::install(stuck);
  // The pattern is anchored at both ends and spells out the lines between, so a second report of a
  // failed transfer would break the match.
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
