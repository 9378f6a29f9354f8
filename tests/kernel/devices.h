// A stand-in for the kernel devices the Linux board uses: GPIO character devices and spidev. It
// takes the place of open, ioctl, close, read, poll, clock_gettime and clock_nanosleep at link time
// (--wrap), keeps the kernel's rules for line requests and their edge events, and hosts the
// simulated transceiver behind the header's lines and /dev/spidev0.0 or /dev/spidev0.1, wired as
// the README's table wires a module to a Raspberry Pi unless the test wires it otherwise.
// CLOCK_MONOTONIC is the simulated board's clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devices {

struct GpioChip {
  std::string label;
  unsigned lines = 0;
  int openerror = 0; // errno of open(), 0: opens
  bool edges = true; // its lines have interrupts, so edge detection; false: ENXIO, as an expander
};

// What /dev holds: gpiochipN at index N (none where empty), and spidev0.0 and spidev0.1, as SPI0
// enabled gives them.
struct Layout {
  std::vector<std::optional<GpioChip>> chips;
  bool spidev = true;
  int spiopenerror = 0;
  int spitransfererror = 0; // errno of every SPI message, 0: they go through
};

Layout pi3();
Layout pi4();
Layout pi5();    // kernels from 6.6.45: the header's controller is gpiochip0
Layout pi5old(); // earlier kernels: gpiochip4
Layout nodevices();

// Puts a fresh set of devices in place, nothing requested; the program starts with pi4().
void install(const Layout &layout);

// Another program holds this line, so requesting it fails with EBUSY.
void hold(int chip, unsigned offset);

struct LineRequest {
  int chip;
  std::vector<unsigned> offsets;
  std::string consumer;
  uint64_t flags;      // as last configured
  unsigned events = 0; // line events read from it
};
// Every line request granted since install(), in order.
std::vector<LineRequest> requests();

struct Spi {
  bool open = false;
  int device = -1; // N of the /dev/spidev0.N opened last
  // Transfers framed by CE0 and CE1: the chip select of the device's own, low from before the
  // first byte to after the last.
  std::array<unsigned, 2> framed{};
  uint8_t mode = 0;
  uint8_t bits = 0;
  uint32_t speed = 0;
  unsigned messages = 0;   // SPI_IOC_MESSAGE calls
  unsigned transfers = 0;  // transfers in them
  unsigned unreadable = 0; // transfers the chip could not follow (mode, word size, clock)
  bool fullduplex = true;  // every transfer received into the buffer it sent from
};
Spi spi();

// Sleeps asked of clock_nanosleep since install(), in nanoseconds; the next one can be cut
// short by a signal (EINTR, half the time left).
std::vector<int64_t> sleeps();
void interruptnextsleep();

} // namespace devices
