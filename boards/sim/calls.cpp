// The board calls of the gateway (board.h), each handed to the simulated board in board.cpp.

#include "board.h"
#include "sim.h"

extern "C" {

int wiringPiSetup(void) {
  sim::air_start();
  return 0;
}

void pinMode(int pin, int mode) { sim::pin_mode(pin, mode); }

void digitalWrite(int pin, int value) { sim::pin_write(pin, value); }

int digitalRead(int pin) { return sim::pin_read(pin); }

// Widened to 64 bits before the multiplication: 5000 ms is 5,000,000,000 ns, more than 32 bits
// hold.
void delay(unsigned int howLong) { sim::sleep_for(static_cast<uint64_t>(howLong) * 1000000); }

void delayMicroseconds(unsigned int howLong) {
  sim::sleep_for(static_cast<uint64_t>(howLong) * 1000);
}

// Wraps to 0 after 2^32 us, about 71.6 minutes of the board's clock, so intervals have to be taken
// as unsigned differences.
unsigned int micros(void) { return static_cast<unsigned int>(sim::now_ns() / 1000); }

int waitForInterrupt(int pin, int mS) { return sim::wait_for_edge(pin, mS); }

// Cut to 32 bits of microseconds just as micros() is, so the two can be subtracted.
unsigned int interruptMicros(int /*pin*/) {
  return static_cast<unsigned int>(sim::reported_edge_ns() / 1000);
}

int wiringPiSPISetup(int channel, int speed) {
  if ((channel != 0 && channel != 1) || speed <= 0) {
    return -1;
  }
  sim::spi_open(static_cast<uint32_t>(speed), channel);
  return 0;
}

int wiringPiSPIDataRW(int channel, unsigned char *data, int len) {
  if (channel != 0 && channel != 1) {
    return -1;
  }
  // spi_transfer returns nothing, so len comes back even for a transfer the chip ignored.
  sim::spi_transfer(data, len, channel);
  return len;
}
}
