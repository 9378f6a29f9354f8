// What both drivers share: the low-data-rate rule, the start at a moment, the event line's wait
// and time stamp, and the lines of a chip not found. The drivers call these; nothing here calls a
// driver (radiochoice.cpp picks one).

#include "radio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "settings.h"
#include "warn.h"

bool lowdatarate(int sf, int bw) {
  // Symbols last 2^sf / bw ms (bw in kHz); longer than 16 ms, the chip needs the low-data-rate
  // optimisation (from SF11 at 125 kHz, SF12 at 250 kHz).
  return (1U << static_cast<unsigned>(sf)) > 16U * static_cast<unsigned>(bw);
}

uint32_t microseconds() { return micros(); }

int32_t startat(StartWrite &write, void (*start)(const Txpk &), const Txpk &t, uint32_t at,
                int32_t latemost_us) {
  // Asleep on the board's clock until the start is due that ends as the moment comes.
  const auto left = static_cast<int32_t>(at - write.us - micros());
  if (left > 0) {
    delayMicroseconds(static_cast<unsigned>(left));
  }
  const uint32_t writing = micros();
  const auto late = static_cast<int32_t>(writing + write.us - at);
  if (late > latemost_us) {
    return late;
  }
  start(t);
  const uint32_t took = micros() - writing;
  write.us = write.measured ? std::min(write.us, took) : took;
  write.measured = true;
  return late;
}

int waitonline(EventLine &line, int pin, int ms) {
  const int result = waitForInterrupt(pin, ms);
  if (result == 1) {
    line.rose = true;
  }
  // A signal (a datagram on the socket, with downlink on) ends the wait like its time running out.
  if (result < 0 && errno != EINTR) {
    return -1;
  }
  return result > 0 ? 1 : 0;
}

namespace {

constexpr uint32_t POLL_GAP_MOST_US = 2000;

} // namespace

uint32_t packetend(const EventLine &line, int pin, uint32_t polled) {
  const uint32_t edge = interruptMicros(pin);
  if (line.rose && static_cast<int32_t>(edge - line.lastlowpoll) >= 0 &&
      static_cast<int32_t>(polled - edge) >= 0) {
    return edge;
  }
  const uint32_t gap = polled - line.lastlowpoll;
  return gap <= POLL_GAP_MOST_US ? line.lastlowpoll + gap / 2 : polled;
}

void unrecognised(const char *version, bool transferred, bool silent) {
  printf("Unrecognized transceiver.\n");
  printf("Version: %s\n", version);
  if (!transferred) {
    fatal(1,
          "SPI channel %d (/dev/spidev0.%d) is not available, so no transceiver could be "
          "asked; enable SPI (sudo raspi-config nonint do_spi 0, or dtparam=spi=on in "
          "/boot/firmware/config.txt) and reboot, or mend what the line above names",
          spichannel, spichannel);
  }
  if (silent) {
    fatal(1,
          "no transceiver answered on SPI channel %d (/dev/spidev0.%d); check the wiring of "
          "MISO, MOSI, SCK and NSS, the module's power, and LORARELAY_PIN_SS and "
          "LORARELAY_PIN_RST",
          spichannel, spichannel);
  }
  exit(1);
}
