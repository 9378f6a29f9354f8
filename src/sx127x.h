// The SX1272/SX1276 driver's own calls beside the radio interface (radio.h, sx127xradio): single
// register accesses and the chip select, which start-up and the tests of the chip's model use.
#pragma once

#include <cstdint>
#include <vector>

#include "radio.h"
#include "statelist.h"

// The chip select: low selects the chip for one access, high ends it. With the SPI device's own
// chip select (LORARELAY_PIN_SS CE0 or CE1) the kernel frames each transfer, and these do nothing.
void selectreceiver();
void unselectreceiver();
uint8_t readregister(uint8_t addr);
void writeregister(uint8_t addr, uint8_t value);
// Reads length bytes from the FIFO, from the FIFO pointer on, in one burst access.
void readfifo(uint8_t *to, uint8_t length);
// The driver's state, its two files'.
std::vector<StateVariable> sx127xstate();
