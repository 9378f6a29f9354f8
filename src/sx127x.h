// The SX1272/SX1276 driver's own calls beside the radio interface (radio.h): single register
// accesses and the chip select, which start-up and the tests of the chip's model use.
#pragma once

#include <cstdint>

#include "radio.h"
#include "statelist.h"

// The chip select: low selects the chip for one access, high ends it.
void selectreceiver();
void unselectreceiver();
uint8_t readregister(uint8_t addr);
void writeregister(uint8_t addr, uint8_t value);
// Reads length bytes from the FIFO, from the FIFO pointer on, in one burst access.
void readfifo(uint8_t *to, uint8_t length);
std::vector<StateVariable> radiostate();
