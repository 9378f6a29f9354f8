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

void delay(unsigned int howLong) { sim::wait(howLong); }

int wiringPiSPISetup(int channel, int speed) {
  if (channel != 0 || speed <= 0) {
    return -1;
  }
  sim::spi_open(static_cast<uint32_t>(speed));
  return 0;
}

int wiringPiSPIDataRW(int channel, unsigned char *data, int len) {
  if (channel != 0) {
    return -1;
  }
  sim::spi_transfer(data, len);
  return len;
}
}
