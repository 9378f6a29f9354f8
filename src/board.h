// The hardware calls the gateway makes, and nothing else. The names, signatures and C linkage are
// those of the wiringPi library, so a board that is wiringPi itself links in with no glue; the
// simulated board implements the same calls. Exactly one board is linked into each program.
#pragma once

extern "C" {

// Pin directions and levels, with wiringPi's values (and its macro names, so that its header
// and this one can meet in one file).
#ifndef INPUT
#define INPUT 0
#define OUTPUT 1
#endif
#ifndef LOW
#define LOW 0
#define HIGH 1
#endif

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void delay(unsigned int howLong);
int wiringPiSPISetup(int channel, int speed);
int wiringPiSPIDataRW(int channel, unsigned char *data, int len);
}
