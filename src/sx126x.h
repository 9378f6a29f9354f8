// The SX1262/SX1268/LLCC68 driver's own call beside the radio interface (radio.h, sx126xradio).
#pragma once

#include <vector>

#include "statelist.h"

// The driver's state, its two files'.
std::vector<StateVariable> sx126xstate();
