// The hardware calls the gateway makes, and nothing else. The names, signatures and C linkage are
// those of the wiringPi library, so a board that is wiringPi itself links in with no glue; the
// simulated board implements the same calls. Exactly one board is linked into each program. One
// call is the gateway's own, where wiringPi has nothing: interruptMicros().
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
// Sleeps at least howLong microseconds, ending as close after them as the board can.
void delayMicroseconds(unsigned int howLong);
// The board's monotonic clock in microseconds, wrapping at 32 bits (about 71.6 minutes); its
// origin is the board's (wiringPi counts from its set-up, the Linux board from boot).
unsigned int micros(void);
// Waits up to mS milliseconds (-1: for ever) for a rising edge on an input pin: 1 when one came
// (edges that came since the last wait count: none is missed between waits), 0 when the time ran
// out, negative when the pin has no edge detection, or when a signal ended the wait (errno EINTR).
int waitForInterrupt(int pin, int mS);
int wiringPiSPISetup(int channel, int speed);
int wiringPiSPIDataRW(int channel, unsigned char *data, int len);

// The gateway's own call: the micros() time of the latest rising edge that waitForInterrupt(pin)
// reported by returning 1. The Linux board answers with the kernel's time stamp of the edge; the
// simulated one with the modelled moment; a board with no time stamp of its own (wiringPi) with
// the time at which the wait returned.
unsigned int interruptMicros(int pin);
}
