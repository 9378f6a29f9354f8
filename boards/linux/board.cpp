// The board calls of the gateway on the kernel's own interfaces: the GPIO character device (uAPI
// v2 line requests) and spidev. Nothing between: no wiringPi, no libgpiod.
//
// Pins arrive as wiringPi numbers and are mapped to the BCM GPIO numbers of the 40-pin header.
// The wait for an edge is poll() on the line request's descriptor, whose request gains rising-edge
// detection at the first wait; the kernel time-stamps each edge on CLOCK_MONOTONIC, the clock of
// micros(), and queues the edges while no one waits.
// A device that cannot be had is named in one line on standard error, once, and the calls that
// need it then do nothing, so a board with no radio ends as the gateway always has: with
// "Unrecognized transceiver.".

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board.h"
#include "pins.h"
#include "warn.h"

namespace {

constexpr const char *CONSUMER = "lorarelay";

// Labels of the header's GPIO controller: Pi 1 to 3, Pi 4, Pi 5.
constexpr std::array<const char *, 3> HEADER_CHIP_LABELS = {"pinctrl-bcm2835", "pinctrl-bcm2711",
                                                            "pinctrl-rp1"};
constexpr int CHIPS_TRIED = 16;

constexpr uint8_t SPI_BITS = 8;

int chipfd = -1;
char chippath[32] = "/dev/gpiochip0";
// False where no chip carries a known label and gpiochip0 is used in its place.
bool chiplabelled = false;
// The line request of each wiringPi pin, one line per request, so a value is always bit 0.
std::array<int, BCM_OF_WIRINGPI.size()> linefd = [] {
  std::array<int, BCM_OF_WIRINGPI.size()> fds{};
  fds.fill(-1);
  return fds;
}();
int spifd = -1;
int openchannel = -1;
uint32_t spispeed = 0;
char spipath[32] = "";
// A bus that fails fails every transfer: the first failure is said, the others not.
bool saidspifailure = false;
// Per pin: rising-edge detection asked for (and had, or refused: errno), and the kernel's time
// stamp of the latest edge reported.
struct Edge {
  bool asked = false;
  int refused = 0;
  uint64_t stamp_ns = 0;
};
std::array<Edge, BCM_OF_WIRINGPI.size()> edges{};

int bcmof(int pin) { return bcmofwiringpi(pin); }

bool headerchip(const char *label) {
  for (const char *known : HEADER_CHIP_LABELS) {
    if (strcmp(label, known) == 0) {
      return true;
    }
  }
  return false;
}

// The first chip whose label is the header's controller; gpiochip0 when none says so. On a Pi 5
// with a kernel before 6.6.45 the controller is gpiochip4, so a fixed number is not enough.
void openchip() {
  for (int n = 0; n < CHIPS_TRIED; n++) {
    char path[sizeof chippath];
    snprintf(path, sizeof path, "/dev/gpiochip%d", n);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd == -1) {
      continue;
    }
    gpiochip_info info{};
    if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
      info.label[sizeof info.label - 1] = '\0';
      if (headerchip(info.label)) {
        chipfd = fd;
        chiplabelled = true;
        memcpy(chippath, path, sizeof path);
        return;
      }
    }
    close(fd);
  }
  snprintf(chippath, sizeof chippath, "/dev/gpiochip0");
  chiplabelled = false;
  chipfd = open(chippath, O_RDWR | O_CLOEXEC);
  if (chipfd == -1) {
    warn("cannot open %s: %s; check that the board has the GPIO character device (Linux 5.10 or "
         "later) and that the user is root or in the gpio group",
         chippath, strerror(errno));
  }
}

// The line request of a pin, or -1 where the pin has none.
int requestof(int pin) { return bcmof(pin) == -1 ? -1 : linefd[static_cast<size_t>(pin)]; }

uint64_t directionflag(int mode) {
  return mode == OUTPUT ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
}

uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
}

timespec timespecof(uint64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The request's line, an input, gains rising-edge detection; the event clock stays the default,
// CLOCK_MONOTONIC. A line that cannot have it (a GPIO expander without interrupts, ENXIO, or a
// controller that refuses it, EINVAL) is said once, and the wait fails from then on.
bool edgedetection(int pin, int fd) {
  Edge &edge = edges[static_cast<size_t>(pin)];
  if (!edge.asked) {
    edge.asked = true;
    gpio_v2_line_config config{};
    config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
    if (ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) == -1) {
      edge.refused = errno;
      warn("GPIO %d on %s has no edge detection: %s; it is polled every millisecond instead",
           bcmof(pin), chippath, strerror(errno));
    }
  }
  errno = edge.refused;
  return edge.refused == 0;
}

} // namespace

extern "C" {

// A second set-up starts afresh: the lines requested before are released.
int wiringPiSetup(void) {
  edges = {};
  for (int &fd : linefd) {
    if (fd != -1) {
      close(fd);
      fd = -1;
    }
  }
  if (chipfd != -1) {
    close(chipfd);
    chipfd = -1;
  }
  openchip();
  return chipfd == -1 ? -1 : 0;
}

// A pin's first mode requests its line; a later one reconfigures that request, since the kernel
// refuses a line that is already requested. A negative pin is no line: one not wired, or the SPI
// device's own chip select, which the kernel drives for each transfer; it is not requested.
void pinMode(int pin, int mode) {
  const int bcm = bcmof(pin);
  if (pin < 0) {
    return;
  }
  if (bcm == -1) {
    warn("wiringPi pin %d is not on the 40-pin header; choose another with LORARELAY_PIN_SS, "
         "LORARELAY_PIN_DIO0 or LORARELAY_PIN_RST",
         pin);
    return;
  }
  if (chipfd == -1) {
    return;
  }
  int &fd = linefd[static_cast<size_t>(pin)];
  // A new direction has no edge detection: the next wait asks for it again.
  edges[static_cast<size_t>(pin)] = {};
  if (fd != -1) {
    gpio_v2_line_config config{};
    config.flags = directionflag(mode);
    if (ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) == -1) {
      warn("cannot set the direction of GPIO %d on %s: %s", bcm, chippath, strerror(errno));
    }
    return;
  }
  gpio_v2_line_request request{};
  request.offsets[0] = static_cast<uint32_t>(bcm);
  request.num_lines = 1;
  strncpy(request.consumer, CONSUMER, sizeof request.consumer - 1);
  request.config.flags = directionflag(mode);
  if (ioctl(chipfd, GPIO_V2_GET_LINE_IOCTL, &request) == -1) {
    const int error = errno;
    const char *what = "check that the user is root or in the gpio group";
    if (error == EBUSY) {
      what = "the line is held by a kernel driver (SPI's holds CE0 and CE1 while /dev/spidev0.0 "
             "exists) or by another program (gpioinfo names it): choose a free pin";
    } else if (error == EINVAL) {
      what = chiplabelled ? "the chip has no such line: choose a pin of the 40-pin header"
                          : "no GPIO chip has the label of a Raspberry Pi's header controller, "
                            "and this one has no such line: check that this is a Raspberry Pi";
    }
    warn("cannot request GPIO %d (wiringPi pin %d) on %s: %s; %s", bcm, pin, chippath,
         strerror(error), what);
    return;
  }
  fd = request.fd;
}

void digitalWrite(int pin, int value) {
  const int fd = requestof(pin);
  if (fd == -1) {
    return;
  }
  gpio_v2_line_values values{};
  values.mask = 1;
  values.bits = value != LOW ? 1 : 0;
  ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

int digitalRead(int pin) {
  const int fd = requestof(pin);
  if (fd == -1) {
    return LOW;
  }
  gpio_v2_line_values values{};
  values.mask = 1;
  if (ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) == -1) {
    return LOW;
  }
  return (values.bits & 1) != 0 ? HIGH : LOW;
}

// Sleeps at least the time asked, resuming after a signal with the time that was left.
void delay(unsigned int howLong) {
  timespec left{static_cast<time_t>(howLong / 1000), static_cast<long>(howLong % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// Asleep on the absolute clock until shortly before the end, which a signal does not move, then
// reading the clock for the last stretch, which a sleep's wake-up would overshoot.
void delayMicroseconds(unsigned int howLong) {
  constexpr uint64_t SPIN_NS = 100000;
  const uint64_t end = monotonic_ns() + static_cast<uint64_t>(howLong) * 1000;
  if (howLong * 1000ULL > SPIN_NS) {
    const timespec wake = timespecof(end - SPIN_NS);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  while (monotonic_ns() < end) {
  }
}

unsigned int micros(void) { return static_cast<unsigned int>(monotonic_ns() / 1000); }

int waitForInterrupt(int pin, int mS) {
  const int fd = requestof(pin);
  if (fd == -1) {
    errno = EINVAL;
    return -1;
  }
  if (!edgedetection(pin, fd)) {
    return -1;
  }
  pollfd ready{fd, POLLIN, 0};
  const int n = poll(&ready, 1, mS);
  if (n <= 0) {
    return n;
  }
  // Every queued event in one read, of whole records; the latest edge is the one that counts.
  std::array<gpio_v2_line_event, 16> events{};
  const ssize_t got = read(fd, events.data(), sizeof events);
  if (got < static_cast<ssize_t>(sizeof events[0])) {
    return 0;
  }
  const auto count = static_cast<size_t>(got) / sizeof events[0];
  edges[static_cast<size_t>(pin)].stamp_ns = events[count - 1].timestamp_ns;
  return 1;
}

unsigned int interruptMicros(int pin) {
  return bcmof(pin) == -1
             ? 0
             : static_cast<unsigned int>(edges[static_cast<size_t>(pin)].stamp_ns / 1000);
}

// Channel N is /dev/spidev0.N, SPI0 with its chip select CEN, in mode 0 (the SX127x and SX126x
// sample on the rising edge of a clock that idles low), 8 bits per word, most significant bit
// first. The kernel frames each transfer with CEN: low from before the first byte to after the
// last. Where the gateway drives a GPIO as the chip select instead, CEN toggles too and is left
// unconnected.
int wiringPiSPISetup(int channel, int speed) {
  if (channel != 0 && channel != 1) {
    warn("SPI channel %d is none of SPI0's two (0: /dev/spidev0.0, 1: /dev/spidev0.1); set "
         "LORARELAY_SPI_DEVICE to one of them",
         channel);
    return -1;
  }
  char path[32];
  snprintf(path, sizeof path, "/dev/spidev0.%d", channel);
  if (spifd != -1) {
    close(spifd);
  }
  memcpy(spipath, path, sizeof path);
  saidspifailure = false;
  spifd = open(path, O_RDWR | O_CLOEXEC);
  if (spifd == -1) {
    warn("cannot open %s: %s; enable SPI (raspi-config, Interface options, SPI) and check that the "
         "user is root or in the spi group",
         path, strerror(errno));
    return -1;
  }
  uint8_t mode = SPI_MODE_0;
  uint8_t bits = SPI_BITS;
  spispeed = static_cast<uint32_t>(speed);
  if (ioctl(spifd, SPI_IOC_WR_MODE, &mode) == -1 ||
      ioctl(spifd, SPI_IOC_WR_BITS_PER_WORD, &bits) == -1 ||
      ioctl(spifd, SPI_IOC_WR_MAX_SPEED_HZ, &spispeed) == -1) {
    warn("cannot set up %s (mode 0, 8 bits, %d Hz): %s", path, speed, strerror(errno));
    close(spifd);
    spifd = -1;
    return -1;
  }
  openchannel = channel;
  return spifd;
}

// One full-duplex transfer in place: the bytes clocked in replace those clocked out.
int wiringPiSPIDataRW(int channel, unsigned char *data, int len) {
  if (spifd == -1 || channel != openchannel || len < 0) {
    return -1;
  }
  spi_ioc_transfer transfer{};
  transfer.tx_buf = reinterpret_cast<uintptr_t>(data);
  transfer.rx_buf = reinterpret_cast<uintptr_t>(data);
  transfer.len = static_cast<uint32_t>(len);
  transfer.speed_hz = spispeed;
  transfer.bits_per_word = SPI_BITS;
  if (ioctl(spifd, SPI_IOC_MESSAGE(1), &transfer) == -1) {
    if (!saidspifailure) {
      saidspifailure = true;
      warn("an SPI transfer on %s failed: %s; check that the SPI controller is enabled and works "
           "(dtparam=spi=on) and the transceiver's wiring and power",
           spipath, strerror(errno));
    }
    return -1;
  }
  return len;
}
}
