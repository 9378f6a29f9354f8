// The two numberings of a 40-pin Raspberry Pi header's GPIO lines: the wiringPi pin numbers the
// settings take, and the BCM GPIO numbers of the SoC's lines, which the kernel and the boards'
// documents use.
#pragma once

#include <array>
#include <cstddef>

// wiringPi pin -> BCM GPIO on 40-pin boards; -1 where wiringPi has no such pin there.
constexpr std::array<int, 32> BCM_OF_WIRINGPI = {17, 18, 27, 22, 23, 24, 25, 4,  2,  3,  8,
                                                 7,  10, 9,  11, 14, 15, -1, -1, -1, -1, 5,
                                                 6,  13, 19, 26, 12, 16, 20, 21, 0,  1};

// The BCM GPIO of a wiringPi pin, or -1.
constexpr int bcmofwiringpi(int pin) {
  return pin >= 0 && pin < static_cast<int>(BCM_OF_WIRINGPI.size())
             ? BCM_OF_WIRINGPI[static_cast<size_t>(pin)]
             : -1;
}

// The wiringPi pin of a BCM GPIO, or -1 where the header has none.
constexpr int wiringpiofbcm(int bcm) {
  for (size_t pin = 0; pin < BCM_OF_WIRINGPI.size(); pin++) {
    if (bcm >= 0 && BCM_OF_WIRINGPI[pin] == bcm) {
      return static_cast<int>(pin);
    }
  }
  return -1;
}
